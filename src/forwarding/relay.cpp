#include "forwarding/relay.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include "forwarding/forwarder_service.hpp"
#include "forwarding/socket_platform.hpp"
#include "forwarding/stream_copy.hpp"

namespace mirvane {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

void tuneConnection(tcp::socket& socket) {
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    setKeepAliveTiming(socket, 15, 15, 9, ignored);
}

asio::awaitable<void> handleClient(ForwarderService& service, tcp::socket clientConn) {
    tuneConnection(clientConn);
    tcp::socket targetConn(clientConn.get_executor());
    auto [connectError] = co_await targetConn.async_connect(service.target_, kUseTuple);
    if (!connectError) {
        tuneConnection(targetConn);
        auto bothDirections =
            copyStream(clientConn, targetConn) && copyStream(targetConn, clientConn);
        co_await std::move(bothDirections);
        std::error_code ignored;
        targetConn.close(ignored);
    }
    service.clientCount.fetch_sub(1, std::memory_order_relaxed);
    std::error_code ignored;
    clientConn.close(ignored);
}

}  // namespace mirvane
