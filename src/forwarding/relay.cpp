#include "forwarding/relay.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>

#include "forwarding/forwarder_service.hpp"
#include "forwarding/relay_directions.hpp"
#include "forwarding/socket_platform.hpp"

namespace mirvane {
namespace {

using asio::ip::tcp;

constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

void tuneConnection(tcp::socket& socket) {
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    setKeepAliveTiming(socket, kKeepAliveIdleSeconds, kKeepAliveIntervalSeconds, kKeepAliveProbes,
                       ignored);
}

void closeRelayedConnection(RelayedConnection& connection) {
    std::error_code ignored;
    connection.targetConn.close(ignored);
    connection.service.uncountConnection();
    connection.clientConn.close(ignored);
}

void endDirection(RelayedConnection& connection, Direction direction) {
    std::error_code ignored;
    connection.destination(direction).shutdown(tcp::socket::shutdown_send, ignored);
    connection.source(direction).shutdown(tcp::socket::shutdown_receive, ignored);
    if (--connection.directionsRunning == 0) closeRelayedConnection(connection);
}

asio::awaitable<void> handleClient(ForwarderService& service, tcp::socket clientConn) {
    if (!service.acceptedConnectionsArriveTuned()) tuneConnection(clientConn);
    auto connection = std::make_shared<RelayedConnection>(service, std::move(clientConn));
    auto [connectError] =
        co_await connection->targetConn.async_connect(service.targetEndpoint(), kUseTuple);
    if (connectError) {
        closeRelayedConnection(*connection);
        co_return;
    }
    tuneConnection(connection->targetConn);
    relayBothDirections(std::move(connection));
}

}  // namespace mirvane
