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
                          if (!error && !self->closed() && pendingError(socket)) self->fail(socket);
                          self->settle();
                      });
    // An error that came before the watch was set still wakes it: queuing a
    // wait re-arms the socket's registration, which reports what is pending.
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
    checkLinger();
}

void RelayedConnection::scheduleLingerCheck(NoLoop&) {
    timer_->expires_after(nextLingerCheck());
    timer_->async_wait([self = shared_from_this()](std::error_code error) {
        if (!error) self->checkLinger();
    });
}

void RelayedConnection::sendWaits(Direction d, bool waits) {
    waitingToSend_[index(d)] = waits;
    if (!waits) return;
    sendWaits_[index(d)].begin();
    if (!sendLookScheduled_ && !lingering() && !closed()) scheduleSendLook();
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
    if (closed() || lingering()) return;
    bool waiting = false;
    for (Direction d : {Direction::clientToTarget, Direction::targetToClient}) {
        const int i = index(d);
        const bool waitedSinceLastLook = sendWaits_[i].waitedSinceLastLook(waitingToSend_[i]);
        waiting = waiting || waitingToSend_[i];
        if (waitedSinceLastLook && peerVanished(destination(d).native_handle()))
            return giveUp(destination(d));
    }
    if (waiting && !lingering()) scheduleSendLook();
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
    tcp::socket* socket = &socketTo(*healthy());
    draining_ = true;
    socket->async_wait(tcp::socket::wait_read,
                       [self = shared_from_this(), socket](std::error_code error) {
                           self->draining_ = false;
                           if (error || self->closed()) return;
                           // Read and discarded, a little at a time, until nothing is left.
                           std::array<char, 4096> discard;
                           for (;;) {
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
