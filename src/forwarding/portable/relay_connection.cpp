#include "forwarding/portable/relay_connection.hpp"

#include <algorithm>
#include <array>
#include <new>

#include "forwarding/net/socket_platform.hpp"
#include "forwarding/portable/failure_watch.hpp"
#include "forwarding/portable/relay_directions.hpp"

namespace mirvane {

using asio::ip::tcp;

namespace {

// How many reads a drain takes before it waits its turn again.
constexpr int kDrainReadsPerTurn = 16;

void closeAsioSocket(tcp::socket& socket, bool withReset) {
    std::error_code ignored;
    if (withReset) socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

}  // namespace

RelayedConnection::RelayedConnection(tcp::socket client, CountedConnection counted)
    : clientConn(std::move(client)),
      targetConn(clientConn.get_executor()),
      counted_(std::move(counted)) {}

void RelayedConnection::watch(tcp::socket& socket) {
    watchForFailure(socket, [self = shared_from_this(), &socket](bool failed) {
        if (failed && !self->closed()) self->fail(socket);
        self->settle();
    });
}

void RelayedConnection::abandonConnect(NoLoop&) {
    std::error_code ignored;
    targetConn.cancel(ignored);
}

void RelayedConnection::stopDirection(Direction d) {
    stopped_[index(d)] = true;
    stop_[index(d)].emit(asio::cancellation_type::terminal);
}

void RelayedConnection::beginLingerChecks(NoLoop&) {
    if (!timer_) timer_.emplace(clientConn.get_executor());
    const std::optional<Peer> side = healthy();
    // Where the system shows what the peer has yet to acknowledge, the shared
    // rules time the linger by it.
    if (!side || undeliveredBytes(endingSocket(*side))) return checkLinger();
    // What the direction to it still sends is then known to be on its way
    // (nearly: wine) once its send completes.
    bufferLittleToSend(endingSocket(*side));
    const auto now = std::chrono::steady_clock::now();
    blindLinger_.emplace(BlindLinger{now, now, sends_[index(toward(*side))], std::nullopt, {}});
    checkBlindLinger();
}

void RelayedConnection::checkBlindLinger() {
    if (closed()) return;
    BlindLinger& linger = *blindLinger_;
    const std::optional<Peer> side = healthy();
    const auto now = std::chrono::steady_clock::now();
    // Given up on at once when the healthy peer failed too.
    bool over = !side;
    if (side) {
        const int to = index(toward(*side));
        if (!ended_[to]) {
            // Still passing on what the failed peer sent before it failed: a
            // send that went out, or a direction not held up by this peer, is progress.
            if (sends_[to] != linger.sendsSeen || !waitingToSend_[to]) linger.progressed = now;
            linger.sendsSeen = sends_[to];
        } else if (!linger.handedOver) {
            // Everything is with the system: it is given its time to arrive.
            // An end of stream instead of the reset would let a cut stream
            // pass for a whole one.
            linger.handedOver = now;
            linger.deliveryTime = bytesSent_[to] <= kLingerSmallDelivery
                                      ? kLingerUnseenDelivery
                                      : std::chrono::milliseconds(kLingerWithoutProgress);
        }
        over = (linger.handedOver && now - *linger.handedOver >= linger.deliveryTime) ||
               now - linger.progressed >= kLingerWithoutProgress ||
               now - linger.started >= kLingerLimit;
    }
    if (!over) return scheduleBlindLingerCheck();
    // Without a send queue to look at, the shared rules end the linger at
    // their first check: every direction still running is given up, and the
    // connection closes, with a reset, once they have ended.
    checkLinger();
}

void RelayedConnection::scheduleBlindLingerCheck() {
    BlindLinger& linger = *blindLinger_;
    std::chrono::milliseconds& due = linger.nextCheckIn;
    std::chrono::milliseconds wait = due;
    // Looked at again when its bytes' time to arrive is up, not a backed-off check later.
    if (linger.handedOver) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *linger.handedOver + linger.deliveryTime - std::chrono::steady_clock::now());
        wait = std::clamp(left, std::chrono::milliseconds(1), due);
    }
    timer_->expires_after(wait);
    due = std::min(due * 2, std::chrono::milliseconds(kLingerLastCheckInterval));
    timer_->async_wait([self = shared_from_this()](std::error_code error) {
        if (!error) self->checkBlindLinger();
    });
}

void RelayedConnection::scheduleLingerCheck(NoLoop&) {
    timer_->expires_after(nextLingerCheck());
    timer_->async_wait([self = shared_from_this()](std::error_code error) {
        if (!error) self->checkLinger();
    });
}

void RelayedConnection::sendWaits(Direction d, bool waits) {
    waitingToSend_[index(d)] = waits;
    if (waits && !sendLookScheduled_ && !lingering() && !closed()) scheduleSendLook();
}

void RelayedConnection::sent(Direction d, std::size_t bytes) {
    relayedBytes(d, bytes);
    // A reply that fits the socket buffer is never waited for: only a look
    // after it finds its peer gone before it is acknowledged.
    ++sends_[index(d)];
    bytesSent_[index(d)] += bytes;
    if (!sendLookScheduled_ && !lingering() && !closed()) scheduleSendLook();
}

void RelayedConnection::scheduleSendLook() {
    if (!timer_) timer_.emplace(clientConn.get_executor());
    sendLookScheduled_ = true;
    timer_->expires_after(kVanishedPeerLookInterval);
    timer_->async_wait([self = shared_from_this()](std::error_code error) {
        self->sendLookScheduled_ = false;
        if (!error) self->lookAtSends();
    });
}

void RelayedConnection::lookAtSends() {
    // Once a socket has failed, the linger bounds what is left.
    if (closed() || lingering()) return;
    bool again = false;
    for (Direction d : {Direction::clientToTarget, Direction::targetToClient}) {
        const int i = index(d);
        const bool sentSinceLastLook = sends_[i] != sendsAtLastLook_[i];
        sendsAtLastLook_[i] = sends_[i];
        // Only a socket with bytes unacknowledged can show a vanished peer,
        // and only such a socket, a waiting send or a recent one calls for
        // another look.
        const NativeSocket socket = destination(d).native_handle();
        const std::optional<std::size_t> undelivered = undeliveredBytes(socket);
        const bool queued = undelivered && *undelivered > 0;
        if (queued && peerVanished(socket)) return giveUp(destination(d));
        again = again || waitingToSend_[i] || sentSinceLastLook || queued;
    }
    if (again) scheduleSendLook();
}

void RelayedConnection::giveUp(tcp::socket& vanished) {
    failVanished(noLoop_, peerOf(vanished));
    // The system still holds the connection open, so a wait for data from
    // the vanished peer would never end by itself; a send of what it sent
    // earlier still goes out first.
    for (Direction d : {Direction::clientToTarget, Direction::targetToClient}) {
        if (&source(d) != &vanished) continue;
        if (waitingToSend_[index(d)]) {
            stopped_[index(d)] = true;
        } else {
            stopDirection(d);
        }
    }
}

void RelayedConnection::drain() {
    tcp::socket* socket = &socketTo(*healthy());
    draining_ = true;
    socket->async_wait(tcp::socket::wait_read,
                       [self = shared_from_this(), socket](std::error_code error) {
                           self->draining_ = false;
                           if (error || self->closed()) return;
                           // Read and discarded, a little at a time, until
                           // nothing is left or the turn is over: a peer that
                           // sends faster than this reads must not hold the
                           // loop, whose timers end the linger.
                           std::array<char, 4096> discard;
                           for (int read = 0; read < kDrainReadsPerTurn; ++read) {
                               std::error_code readError;
                               socket->read_some(asio::buffer(discard), readError);
                               if (readError == asio::error::would_block) break;
                               if (readError) {
                                   self->drainEnded();
                                   break;
                               }
                           }
                           self->settle();
                       });
}

void RelayedConnection::endDirection(Direction direction, DirectionEnd end) {
    ended_[index(direction)] = true;
    Ending::endDirection(noLoop_, sourcePeer(direction), end);
}

void RelayedConnection::halfClose(Peer source) {
    std::error_code ignored;
    socketTo(otherPeer(source)).shutdown(tcp::socket::shutdown_send, ignored);
    socketTo(source).shutdown(tcp::socket::shutdown_receive, ignored);
}

void RelayedConnection::close() {
    if (!beginClose()) return;
    const bool abort = closesWithReset();
    if (timer_) timer_->cancel();
    closeRelayedSockets(
        counted_, [&] { closeAsioSocket(targetConn, abort); },
        [&] { closeAsioSocket(clientConn, abort); });
}

bool handleClient(tcp::socket clientConn, const tcp::endpoint& target, CountedConnection counted,
                  std::unique_ptr<ConnectionTrace> trace) {
    std::shared_ptr<RelayedConnection> connection;
    try {
        connection = std::make_shared<RelayedConnection>(std::move(clientConn), std::move(counted));
        connection->traceWith(std::move(trace));
        RelayedConnection& connecting = *connection;
        connecting.connect(target, [connection](bool connected) {
            if (!connected) return;
            try {
                tuneSocket(connection->targetConn.native_handle());
                relayBothDirections(connection);
            } catch (const std::bad_alloc&) {
                // A direction that could not start ends the connection.
                connection->close();
            }
        });
        return true;
    } catch (const std::bad_alloc&) {
        // Never taken over, the client socket closes with this frame, and is
        // uncounted with it.
        if (connection) connection->close();
        return false;
    }
}

}  // namespace mirvane
