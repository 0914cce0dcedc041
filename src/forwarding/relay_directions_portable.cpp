#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "forwarding/relay_buffer.hpp"
#include "forwarding/relay_directions.hpp"

namespace mirvane {
namespace {

using asio::ip::tcp;

constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Copies one direction with completed reads, for systems whose sockets report
// finished reads rather than readiness: the buffer is lent to each read.
asio::awaitable<void> copyDirection(std::shared_ptr<RelayedConnection> connection,
                                    Direction direction) {
    tcp::socket& source = connection->source(direction);
    tcp::socket& destination = connection->destination(direction);
    RelayBuffer buffer;
    for (;;) {
        auto [readError, n] =
            co_await source.async_read_some(asio::buffer(buffer.data(), buffer.size()), kUseTuple);
        if (readError) break;
        auto [writeError, written] =
            co_await asio::async_write(destination, asio::buffer(buffer.data(), n), kUseTuple);
        if (writeError) break;
    }
    connection->endDirection(direction);
}

}  // namespace

void relayBothDirections(std::shared_ptr<RelayedConnection> connection) {
    auto executor = connection->clientConn.get_executor();
    asio::co_spawn(executor, copyDirection(connection, Direction::clientToTarget), asio::detached);
    asio::co_spawn(executor, copyDirection(std::move(connection), Direction::targetToClient),
                   asio::detached);
}

}  // namespace mirvane
