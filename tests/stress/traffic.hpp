#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace mirvane::testing {

using asio::ip::tcp;

inline constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A reproducible byte stream: both ends of a direction draw the same bytes from
// the same seed, so the receiver knows every byte it should get.
class ByteStream {
  public:
    explicit ByteStream(std::uint64_t seed) : state_(seed) {}
    void fill(char* out, std::size_t size);

  private:
    std::uint64_t next();
    std::uint64_t state_;
    std::uint64_t word_ = 0;
    unsigned left_ = 0;
};

// A 64-bit hash of a byte stream that does not depend on how it was chunked.
class StreamHash {
  public:
    void update(const char* data, std::size_t size);
    std::uint64_t digest() const;
    std::uint64_t bytes() const { return bytes_; }

  private:
    void mix(std::uint64_t word);
    std::uint64_t state_ = 0x243F6A8885A308D3ull;
    std::uint64_t word_ = 0;
    unsigned filled_ = 0;
    std::uint64_t bytes_ = 0;
};

// What one end received of one direction.
struct Received {
    std::uint64_t bytes = 0;
    std::uint64_t mismatched = 0;
    StreamHash hash;
    bool endOfStream = false;
    bool finished = false;
};

// How a sender cuts its stream: random chunk sizes up to maxChunk, and before
// one chunk in pauseOneIn a random pause of up to maxPause.
struct Pacing {
    std::size_t maxChunk = 64 * 1024;
    std::uint32_t pauseOneIn = 0;
    std::chrono::microseconds maxPause{0};
};

// Spawns a coroutine on the context; an exception it throws escapes from run.
void spawn(asio::io_context& context, asio::awaitable<void> task);

// Runs the context until done() holds; false when the time limit, or the
// deadline of the whole case (setCaseDeadline), passes first.
bool runUntil(asio::io_context& context, const std::function<bool()>& done,
              std::chrono::milliseconds limit);

// Runs the context until done() holds; false when progress() has not changed
// for stall, or the time limit (or the case's deadline) passes first.
bool runWhileMoving(asio::io_context& context, const std::function<bool()>& done,
                    const std::function<std::uint64_t()>& progress, std::chrono::milliseconds stall,
                    std::chrono::milliseconds limit);

// Ends every runUntil by this time, however long each may wait, so a stress
// case as a whole stays well within CTest's timeout.
void setCaseDeadline(std::chrono::steady_clock::time_point deadline);

// A loopback server on a port of the system's choosing; each accepted
// connection is served by the handler as a coroutine on the context.
class TargetServer {
  public:
    using Handler = std::function<asio::awaitable<void>(tcp::socket)>;
    TargetServer(asio::io_context& context, Handler handler);
    std::uint16_t port() const { return port_; }
    std::uint64_t accepted() const { return accepted_; }

  private:
    asio::awaitable<void> acceptLoop();
    tcp::acceptor acceptor_;
    Handler handler_;
    std::uint16_t port_ = 0;
    std::uint64_t accepted_ = 0;
};

// Connects to 127.0.0.1:port.
asio::awaitable<std::error_code> connectTo(tcp::socket& socket, std::uint16_t port);

// Sends size bytes of the stream in paced chunks, hashing them; false when a write fails.
asio::awaitable<bool> sendStream(tcp::socket& socket, ByteStream stream, std::uint64_t size,
                                 StreamHash& hash, std::mt19937_64& random, Pacing pacing);

// Reads until end of stream or an error, checking every byte against the stream.
asio::awaitable<void> receiveStream(tcp::socket& socket, ByteStream expected, Received& received);

// Writes blocks until a write fails or stop is set; adds what was written to sent.
asio::awaitable<void> flood(tcp::socket& socket, const bool& stop, std::uint64_t& sent);

// Reads and discards until end of stream or an error; adds what was read to count.
asio::awaitable<void> drain(tcp::socket& socket, std::uint64_t& count);

// Echoes until end of stream, then ends its own side and closes.
asio::awaitable<void> echoUntilEnd(tcp::socket socket);

// Waits for the given time on the socket's executor.
asio::awaitable<void> pause(tcp::socket& socket, std::chrono::microseconds duration);

// Waits, in short steps, until flag is set.
asio::awaitable<void> waitForFlag(tcp::socket& socket, const bool& flag);

// Closes with a reset instead of an orderly end.
void resetSocket(tcp::socket& socket);

}  // namespace mirvane::testing
