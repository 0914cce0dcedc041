#include "forwarding/portable/relay_connection.hpp"

#include <array>
#include <new>

#include "forwarding/net/socket_platform.hpp"
#include "forwarding/portable/relay_directions.hpp"

namespace mirvane {

using asio::ip::tcp;

namespace {

bool pendingError(tcp::socket& socket) {
    return takePendingError(socket.native_handle());
}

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
    if (!watchesForErrors()) return;
    socket.async_wait(tcp::socket::wait_error,
                      [self = shared_from_this(), &socket](std::error_code error) {
                          // Also woken by hang-ups (the relay's own two
                          // shut-downs among them), which are no failure.
                          if (!error && !self->closed_ && pendingError(socket)) self->fail(socket);
                          self->settle();
                      });
    // An error that came before the watch was set still wakes it: queuing a
    // wait re-arms the socket's registration, which reports what is pending.
}

void RelayedConnection::fail(tcp::socket& socket) {
    bool& failed = &socket == &clientConn ? clientFailed_ : targetFailed_;
    if (failed || closed_) return;
    failed = true;
    std::error_code ignored;
    if (connecting_) {
        targetConn.cancel(ignored);
        return;
    }
    // Nothing more is read from the healthy side: its input is only drained
    // from now on, and a send of what it sent earlier goes to the failed
    // side, so that direction is stopped whatever it is doing. What the
    // failed side sent before it failed is still read and passed on, as is a
    // send to the healthy side while it lingers.
    for (Direction d : {Direction::clientToTarget, Direction::targetToClient})
        if (&source(d) != &socket || (clientFailed_ && targetFailed_)) stopDirection(d);
    if (!linger_) {
        linger_.emplace(Linger::Clock::now());
        if (!timer_) timer_.emplace(clientConn.get_executor());
        checkLinger();
    }
}

void RelayedConnection::stopDirection(Direction d) {
    stopped_[index(d)] = true;
    stop_[index(d)].emit(asio::cancellation_type::terminal);
}

tcp::socket* RelayedConnection::healthy() {
    if (!relaying_ || clientFailed_ == targetFailed_) return nullptr;
    return clientFailed_ ? &targetConn : &clientConn;
}

void RelayedConnection::checkLinger() {
    if (closed_) return;
    if (!lingerOver_) {
        tcp::socket* socket = healthy();
        lingerOver_ = socket == nullptr ||
                      linger_->over(Linger::Clock::now(), undeliveredBytes(socket->native_handle()),
                                    directionsRunning_ > 0);
        if (lingerOver_) {
            // A send to a peer that stopped taking data is given up.
            stopDirection(Direction::clientToTarget);
            stopDirection(Direction::targetToClient);
        }
    }
    if (!lingerOver_) {
        timer_->expires_after(kLingerCheckInterval);
        timer_->async_wait([self = shared_from_this()](std::error_code error) {
            if (!error) self->checkLinger();
        });
    }
    settle();
}

void RelayedConnection::sendWaits(Direction d, bool waits) {
    waitingToSend_[index(d)] = waits;
    if (!waits) return;
    sendWaits_[index(d)].begin();
    if (!sendLookScheduled_ && !linger_ && !closed_) scheduleSendLook();
}

void RelayedConnection::scheduleSendLook() {
    if (!timer_) timer_.emplace(clientConn.get_executor());
    sendLookScheduled_ = true;
    timer_->expires_after(kWaitingSendCheckInterval);
    timer_->async_wait([self = shared_from_this()](std::error_code error) {
        self->sendLookScheduled_ = false;
        if (!error) self->lookAtWaitingSends();
    });
}

void RelayedConnection::lookAtWaitingSends() {
    // Once a socket has failed, the linger bounds what is left.
    if (closed_ || linger_) return;
    bool waiting = false;
    for (Direction d : {Direction::clientToTarget, Direction::targetToClient}) {
        const int i = index(d);
        const bool waitedSinceLastLook = sendWaits_[i].waitedSinceLastLook(waitingToSend_[i]);
        waiting = waiting || waitingToSend_[i];
        if (waitedSinceLastLook && peerVanished(destination(d).native_handle()))
            return giveUp(destination(d));
    }
    if (waiting && !linger_) scheduleSendLook();
}

void RelayedConnection::giveUp(tcp::socket& vanished) {
    fail(vanished);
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
    tcp::socket* socket = healthy();
    draining_ = true;
    socket->async_wait(tcp::socket::wait_read,
                       [self = shared_from_this(), socket](std::error_code error) {
                           self->draining_ = false;
                           if (error || self->closed_) return;
                           // Read and discarded, a little at a time, until nothing is left.
                           std::array<char, 4096> discard;
                           for (;;) {
                               std::error_code readError;
                               socket->read_some(asio::buffer(discard), readError);
                               if (readError == asio::error::would_block) break;
                               if (readError) {
                                   self->drainOver_ = true;
                                   break;
                               }
                           }
                           self->settle();
                       });
}

void RelayedConnection::endDirection(Direction direction, DirectionEnd end) {
    // The other direction still running means its destination, this one's
    // source, has not been half-closed by the relay.
    if (end == DirectionEnd::endOfStream)
        end = endOfStreamOrReset(source(direction).native_handle(), directionsRunning_ == 2);
    if (end == DirectionEnd::sourceFailed) fail(source(direction));
    if (end == DirectionEnd::destinationFailed) fail(destination(direction));
    if (halfClosesOnEnd(end, clientFailed_ || targetFailed_, directionsRunning_ == 2)) {
        std::error_code ignored;
        destination(direction).shutdown(tcp::socket::shutdown_send, ignored);
        source(direction).shutdown(tcp::socket::shutdown_receive, ignored);
    }
    --directionsRunning_;
    settle();
}

void RelayedConnection::settle() {
    if (closed_ || directionsRunning_ > 0) return;
    if (healthy() != nullptr && !lingerOver_) {
        if (!draining_ && !drainOver_) drain();
        return;
    }
    close();
}

void RelayedConnection::close() {
    if (closed_) return;
    closed_ = true;
    // After a failure the healthy peer gets a reset, not an end of stream,
    // and a socket whose peer vanished drops what it still holds.
    const bool abort = relaying_ && (clientFailed_ || targetFailed_);
    if (timer_) timer_->cancel();
    closeRelayedSockets(
        counted_, [&] { closeAsioSocket(targetConn, abort); },
        [&] { closeAsioSocket(clientConn, abort); });
}

bool handleClient(tcp::socket clientConn, const tcp::endpoint& target, CountedConnection counted) {
    std::shared_ptr<RelayedConnection> connection;
    try {
        connection = std::make_shared<RelayedConnection>(std::move(clientConn), std::move(counted));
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
