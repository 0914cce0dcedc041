#pragma once

#include <asio/ip/tcp.hpp>

namespace mirvane {

class ForwarderService;

enum class Direction { clientToTarget, targetToClient };

// One relayed connection: both sockets, shared by its two directions. Both
// directions run on the connection's one event loop thread, so nothing here
// needs synchronisation.
struct RelayedConnection {
    RelayedConnection(ForwarderService& owner, asio::ip::tcp::socket client)
        : service(owner), clientConn(std::move(client)), targetConn(clientConn.get_executor()) {}

    // The socket a direction reads from.
    asio::ip::tcp::socket& source(Direction d) {
        return d == Direction::clientToTarget ? clientConn : targetConn;
    }
    // The socket a direction writes to.
    asio::ip::tcp::socket& destination(Direction d) {
        return d == Direction::clientToTarget ? targetConn : clientConn;
    }

    ForwarderService& service;
    asio::ip::tcp::socket clientConn;
    asio::ip::tcp::socket targetConn;
    int directionsRunning = 2;
};

// Half-closes a direction that has ended (its destination's sending side and
// its source's receiving side); once both have ended, closes the target
// connection, then uncounts and closes the client connection.
void endDirection(RelayedConnection& connection, Direction direction);

// Closes the target connection, then uncounts and closes the client connection.
void closeRelayedConnection(RelayedConnection& connection);

}  // namespace mirvane
