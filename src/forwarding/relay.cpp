#include "forwarding/relay.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>

#include "forwarding/forwarder_service.hpp"
#include "forwarding/socket_platform.hpp"
#include "forwarding/stream_copy.hpp"

namespace mirvane {
namespace {

using asio::ip::tcp;

constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

// One relayed connection, shared by its two directions. Both run on the
// connection's one event loop thread, so the count needs no synchronisation.
struct RelayedConnection {
    RelayedConnection(ForwarderService& owner, tcp::socket client)
        : service(owner), clientConn(std::move(client)), targetConn(clientConn.get_executor()) {}

    ForwarderService& service;
    tcp::socket clientConn;
    tcp::socket targetConn;
    int directionsRunning = 2;
};

// Closes the target connection, then uncounts and closes the client connection.
void closeRelayedConnection(RelayedConnection& connection) {
    std::error_code ignored;
    connection.targetConn.close(ignored);
    connection.service.uncountConnection();
    connection.clientConn.close(ignored);
}

// Runs one direction; the direction that ends last closes the connection, so
// the connection is closed only once both directions have ended.
asio::awaitable<void> relayDirection(std::shared_ptr<RelayedConnection> connection,
                                     bool clientToTarget) {
    tcp::socket& source = clientToTarget ? connection->clientConn : connection->targetConn;
    tcp::socket& destination = clientToTarget ? connection->targetConn : connection->clientConn;
    co_await copyStream(source, destination);
    if (--connection->directionsRunning == 0) closeRelayedConnection(*connection);
}

}  // namespace

void tuneConnection(tcp::socket& socket) {
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    setKeepAliveTiming(socket, 15, 15, 9, ignored);
}

asio::awaitable<void> handleClient(ForwarderService& service, tcp::socket clientConn) {
    tuneConnection(clientConn);
    auto connection = std::make_shared<RelayedConnection>(service, std::move(clientConn));
    auto [connectError] =
        co_await connection->targetConn.async_connect(service.targetEndpoint(), kUseTuple);
    if (connectError) {
        connection->directionsRunning = 0;
        closeRelayedConnection(*connection);
        co_return;
    }
    tuneConnection(connection->targetConn);
    // Client to target runs as a task of its own; target to client runs here.
    asio::co_spawn(connection->clientConn.get_executor(), relayDirection(connection, true),
                   asio::detached);
    co_await relayDirection(std::move(connection), false);
}

}  // namespace mirvane
