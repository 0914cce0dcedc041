#pragma once

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstdint>

namespace mirvane {

enum class Direction { clientToTarget, targetToClient };

// One relayed connection: both sockets, shared by its two directions, and the
// sequence that closes them. Both directions run on the connection's one event
// loop thread, so nothing here needs synchronisation.
class RelayedConnection {
  public:
    // Takes over an accepted connection that clientCount already counts; the
    // target connection is opened later, on the same event loop.
    RelayedConnection(asio::ip::tcp::socket client, std::atomic<std::int64_t>& clientCount);
    RelayedConnection(const RelayedConnection&) = delete;
    RelayedConnection& operator=(const RelayedConnection&) = delete;

    // The socket a direction reads from.
    asio::ip::tcp::socket& source(Direction d) {
        return d == Direction::clientToTarget ? clientConn : targetConn;
    }
    // The socket a direction writes to.
    asio::ip::tcp::socket& destination(Direction d) {
        return d == Direction::clientToTarget ? targetConn : clientConn;
    }

    // Half-closes a direction that has ended (its destination's sending side
    // and its source's receiving side); once both have ended, closes.
    void endDirection(Direction direction);

    // Closes the target connection, then uncounts and closes the client connection.
    void close();

    asio::ip::tcp::socket clientConn;
    asio::ip::tcp::socket targetConn;

  private:
    std::atomic<std::int64_t>& clientCount_;
    int directionsRunning_ = 2;
};

}  // namespace mirvane
