#include "forwarding/portable/relay.hpp"

#include <memory>

#include "forwarding/net/connection_tuning.hpp"
#include "forwarding/portable/relay_connection.hpp"
#include "forwarding/portable/relay_directions.hpp"

namespace mirvane {

using asio::ip::tcp;

bool handleClient(tcp::socket clientConn, const tcp::endpoint& target,
                  std::atomic<std::int64_t>& clientCount) {
    std::shared_ptr<RelayedConnection> connection;
    try {
        connection = std::make_shared<RelayedConnection>(std::move(clientConn), clientCount);
        RelayedConnection& connecting = *connection;
        connecting.connect(target, [connection](bool connected) {
            if (!connected) return;
            try {
                tuneConnection(connection->targetConn);
                relayBothDirections(connection);
            } catch (const std::bad_alloc&) {
                // A direction that could not start ends the connection.
                connection->close();
            }
        });
        return true;
    } catch (const std::bad_alloc&) {
        if (connection) {
            connection->close();
        } else {
            // Never taken over: the client socket closes with this frame.
            clientCount.fetch_sub(1, std::memory_order_relaxed);
        }
        return false;
    }
}

}  // namespace mirvane
