/*
 * Half-closes each direction as it ends and closes both sockets after the second.
 */
#include "forwarding/relay_connection.hpp"

namespace mirvane {

using asio::ip::tcp;

// Member order matters: clientConn is initialised first, so targetConn can take its executor.
RelayedConnection::RelayedConnection(tcp::socket client, std::atomic<std::int64_t>& clientCount)
    : clientConn(std::move(client)),
      targetConn(clientConn.get_executor()),
      clientCount_(clientCount) {}

void RelayedConnection::endDirection(Direction direction) {
    std::error_code ignored;
    destination(direction).shutdown(tcp::socket::shutdown_send, ignored);
    source(direction).shutdown(tcp::socket::shutdown_receive, ignored);
    // Counting from 2, the first end leaves 1 and both sockets open; the second reaches 0.
    if (--directionsRunning_ == 0) close();
}

void RelayedConnection::close() {
    std::error_code ignored;
    targetConn.close(ignored);
    clientCount_.fetch_sub(1, std::memory_order_relaxed);
    clientConn.close(ignored);
}

}  // namespace mirvane
