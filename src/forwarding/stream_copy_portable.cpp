#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "forwarding/relay_buffer.hpp"
#include "forwarding/stream_copy.hpp"

namespace mirvane {
namespace {

using asio::ip::tcp;

constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

// The completion-based copy for systems whose sockets report completed reads
// rather than readiness: the buffer is lent to the system for each read.
asio::awaitable<void> copyStream(tcp::socket& source, tcp::socket& destination) {
    RelayBuffer buffer;
    for (;;) {
        auto [readError, n] =
            co_await source.async_read_some(asio::buffer(buffer.data(), buffer.size()), kUseTuple);
        if (readError) break;
        auto [writeError, written] =
            co_await asio::async_write(destination, asio::buffer(buffer.data(), n), kUseTuple);
        if (writeError) break;
    }
    std::error_code ignored;
    destination.shutdown(tcp::socket::shutdown_send, ignored);
    source.shutdown(tcp::socket::shutdown_receive, ignored);
}

}  // namespace mirvane
