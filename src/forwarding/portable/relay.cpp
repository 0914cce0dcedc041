#include "forwarding/portable/relay.hpp"

#include <memory>

#include "forwarding/net/socket_platform.hpp"
#include "forwarding/portable/relay_connection.hpp"
#include "forwarding/portable/relay_directions.hpp"

namespace mirvane {

using asio::ip::tcp;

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
