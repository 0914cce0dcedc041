/*
 * Connects an accepted client to its target and, once connected, tunes the target socket and
 * starts the relay.
 */
#include "forwarding/relay.hpp"

#include <memory>

#include "forwarding/connection_tuning.hpp"
#include "forwarding/relay_connection.hpp"
#include "forwarding/relay_directions.hpp"

namespace mirvane {

using asio::ip::tcp;

asio::awaitable<void> handleClient(tcp::socket clientConn, const tcp::endpoint& target,
                                   std::atomic<std::int64_t>& clientCount) {
    auto connection = std::make_shared<RelayedConnection>(std::move(clientConn), clientCount);
    // Taken before the capture below moves the pointer away and leaves it null; the handler then
    // holds the connection.
    RelayedConnection& connecting = *connection;
    connecting.connect(target, [connection = std::move(connection)](bool connected) mutable {
        if (!connected) return;
        tuneConnection(connection->targetConn);
        relayBothDirections(std::move(connection));
    });
    co_return;
}

}  // namespace mirvane
