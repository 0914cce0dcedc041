#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "forwarding/relay_buffer.hpp"
#include "forwarding/stream_copy.hpp"

namespace mirvane {
namespace {

using asio::ip::tcp;

constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Writes all of data: at once when the socket takes it, otherwise waiting for
// room. False when the write fails.
asio::awaitable<bool> writeAll(tcp::socket& destination, const char* data, std::size_t size) {
    std::error_code error;
    std::size_t written = destination.write_some(asio::buffer(data, size), error);
    if (error && error != asio::error::would_block) co_return false;
    if (written == size) co_return true;
    auto rest = asio::buffer(data + written, size - written);
    auto [writeError, ignored] = co_await asio::async_write(destination, rest, kUseTuple);
    co_return !writeError;
}

enum class RelayStep { relayed, drained, ended };

// Relays what the source holds right now, in a buffer borrowed for this step
// alone, so a direction waiting for data holds no buffer.
asio::awaitable<RelayStep> relayAvailable(tcp::socket& source, tcp::socket& destination) {
    RelayBuffer buffer;
    std::error_code error;
    std::size_t n = source.read_some(asio::buffer(buffer.data(), buffer.size()), error);
    if (error == asio::error::would_block) co_return RelayStep::drained;
    if (error) co_return RelayStep::ended;
    bool written = co_await writeAll(destination, buffer.data(), n);
    co_return written ? RelayStep::relayed : RelayStep::ended;
}

}  // namespace

asio::awaitable<void> copyStream(tcp::socket& source, tcp::socket& destination) {
    // Reads and writes are tried at once and waited for only when the socket
    // has nothing to give or no room.
    std::error_code ignored;
    source.non_blocking(true, ignored);
    destination.non_blocking(true, ignored);
    for (;;) {
        RelayStep step = co_await relayAvailable(source, destination);
        if (step == RelayStep::ended) break;
        if (step == RelayStep::drained) {
            // Each loop has one thread, so readiness that arrives between the
            // failed read and this wait is still delivered to the wait.
            auto [waitError] = co_await source.async_wait(tcp::socket::wait_read, kUseTuple);
            if (waitError) break;
        }
    }
    destination.shutdown(tcp::socket::shutdown_send, ignored);
    source.shutdown(tcp::socket::shutdown_receive, ignored);
}

}  // namespace mirvane
