#include "forwarding/relay.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>

#include "forwarding/connection_tuning.hpp"
#include "forwarding/relay_connection.hpp"
#include "forwarding/relay_directions.hpp"

namespace mirvane {
namespace {

using asio::ip::tcp;

constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<void> handleClient(tcp::socket clientConn, const tcp::endpoint& target,
                                   std::atomic<std::int64_t>& clientCount) {
    auto connection = std::make_shared<RelayedConnection>(std::move(clientConn), clientCount);
    auto [connectError] = co_await connection->targetConn.async_connect(target, kUseTuple);
    if (connectError) {
        connection->close();
        co_return;
    }
    tuneConnection(connection->targetConn);
    relayBothDirections(std::move(connection));
}

}  // namespace mirvane
