#include "stress/traffic.hpp"

#include <asio/co_spawn.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <cstring>

namespace mirvane::testing {

std::uint64_t ByteStream::next() {
    // splitmix64: fast and good enough to tell any two bytes apart.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void ByteStream::fill(char* out, std::size_t size) {
    while (size > 0 && left_ > 0) {
        *out++ = static_cast<char>(word_);
        word_ >>= 8;
        --left_;
        --size;
    }
    for (; size >= 8; size -= 8, out += 8) {
        std::uint64_t word = next();
        std::memcpy(out, &word, 8);
    }
    if (size > 0) {
        word_ = next();
        left_ = 8;
        fill(out, size);
    }
}

void StreamHash::mix(std::uint64_t word) {
    state_ = (state_ ^ word) * 0x9E3779B97F4A7C15ull;
    state_ ^= state_ >> 29;
}

void StreamHash::update(const char* data, std::size_t size) {
    bytes_ += size;
    while (size > 0 && filled_ > 0) {
        word_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(*data++)) << (8 * filled_);
        --size;
        if (++filled_ == 8) {
            mix(word_);
            word_ = 0;
            filled_ = 0;
        }
    }
    for (; size >= 8; size -= 8, data += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, data, 8);
        mix(word);
    }
    for (; size > 0; --size) {
        word_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(*data++)) << (8 * filled_);
        ++filled_;
    }
}

std::uint64_t StreamHash::digest() const {
    StreamHash copy = *this;
    copy.mix(copy.word_ ^ (static_cast<std::uint64_t>(copy.filled_) << 59));
    copy.mix(bytes_);
    return copy.state_;
}

void spawn(asio::io_context& context, asio::awaitable<void> task) {
    auto rethrow = [](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
    };
    asio::co_spawn(context, std::move(task), rethrow);
}

namespace {

std::chrono::steady_clock::time_point caseDeadline = std::chrono::steady_clock::time_point::max();

}  // namespace

void setCaseDeadline(std::chrono::steady_clock::time_point deadline) {
    caseDeadline = deadline;
}

bool runUntil(asio::io_context& context, const std::function<bool()>& done,
              std::chrono::milliseconds limit) {
    auto deadline = std::min(std::chrono::steady_clock::now() + limit, caseDeadline);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (context.stopped()) context.restart();
        context.run_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool runWhileMoving(asio::io_context& context, const std::function<bool()>& done,
                    const std::function<std::uint64_t()>& progress, std::chrono::milliseconds stall,
                    std::chrono::milliseconds limit) {
    std::uint64_t last = progress();
    auto lastChange = std::chrono::steady_clock::now();
    bool stalled = false;
    auto doneOrStalled = [&] {
        if (done()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (std::uint64_t current = progress(); current != last) {
            last = current;
            lastChange = now;
        } else if (now - lastChange > stall) {
            stalled = true;
        }
        return stalled;
    };
    return runUntil(context, doneOrStalled, limit) && !stalled;
}

TargetServer::TargetServer(asio::io_context& context, Handler handler)
    : acceptor_(context), handler_(std::move(handler)) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    port_ = acceptor_.local_endpoint().port();
    spawn(context, acceptLoop());
}

asio::awaitable<void> TargetServer::acceptLoop() {
    for (;;) {
        auto [error, socket] = co_await acceptor_.async_accept(kUseTuple);
        if (error == asio::error::operation_aborted) co_return;
        if (error) continue;
        ++accepted_;
        asio::awaitable<void> served = handler_(std::move(socket));
        spawn(static_cast<asio::io_context&>(acceptor_.get_executor().context()),
              std::move(served));
    }
}

asio::awaitable<std::error_code> connectTo(tcp::socket& socket, std::uint16_t port) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    auto [error] = co_await socket.async_connect(endpoint, kUseTuple);
    co_return error;
}

asio::awaitable<void> pause(tcp::socket& socket, std::chrono::microseconds duration) {
    asio::steady_timer timer(socket.get_executor());
    timer.expires_after(duration);
    co_await timer.async_wait(kUseTuple);
}

asio::awaitable<void> waitForFlag(tcp::socket& socket, const bool& flag) {
    while (!flag) co_await pause(socket, std::chrono::milliseconds(1));
}

asio::awaitable<bool> sendStream(tcp::socket& socket, ByteStream stream, std::uint64_t size,
                                 StreamHash& hash, std::mt19937_64& random, Pacing pacing) {
    std::vector<char> chunk(pacing.maxChunk);
    while (size > 0) {
        std::size_t n = 1 + random() % pacing.maxChunk;
        if (n > size) n = static_cast<std::size_t>(size);
        stream.fill(chunk.data(), n);
        hash.update(chunk.data(), n);
        auto buffer = asio::buffer(chunk.data(), n);
        auto [error, written] = co_await asio::async_write(socket, buffer, kUseTuple);
        if (error) co_return false;
        size -= n;
        if (pacing.pauseOneIn > 0 && random() % pacing.pauseOneIn == 0) {
            auto duration = std::chrono::microseconds(random() % (pacing.maxPause.count() + 1));
            co_await pause(socket, duration);
        }
    }
    co_return true;
}

asio::awaitable<void> receiveStream(tcp::socket& socket, ByteStream expected, Received& received) {
    std::vector<char> chunk(64 * 1024);
    std::vector<char> want(chunk.size());
    for (;;) {
        auto [error, n] = co_await socket.async_read_some(asio::buffer(chunk), kUseTuple);
        if (error) {
            received.endOfStream = error == asio::error::eof;
            break;
        }
        received.hash.update(chunk.data(), n);
        expected.fill(want.data(), n);
        if (std::memcmp(chunk.data(), want.data(), n) != 0)
            for (std::size_t i = 0; i < n; ++i) received.mismatched += chunk[i] != want[i];
        received.bytes += n;
    }
    received.finished = true;
}

asio::awaitable<void> flood(tcp::socket& socket, const bool& stop, std::uint64_t& sent) {
    std::vector<char> block(64 * 1024, 'f');
    while (!stop) {
        auto [error, n] = co_await asio::async_write(socket, asio::buffer(block), kUseTuple);
        sent += n;
        if (error) co_return;
    }
}

asio::awaitable<void> drain(tcp::socket& socket, std::uint64_t& count) {
    std::vector<char> chunk(64 * 1024);
    for (;;) {
        auto [error, n] = co_await socket.async_read_some(asio::buffer(chunk), kUseTuple);
        if (error) co_return;
        count += n;
    }
}

asio::awaitable<void> echoUntilEnd(tcp::socket socket) {
    std::vector<char> chunk(64 * 1024);
    for (;;) {
        auto [error, n] = co_await socket.async_read_some(asio::buffer(chunk), kUseTuple);
        if (error) break;
        auto data = asio::buffer(chunk.data(), n);
        auto [writeError, written] = co_await asio::async_write(socket, data, kUseTuple);
        if (writeError) break;
    }
    std::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

void resetSocket(tcp::socket& socket) {
    std::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

}  // namespace mirvane::testing
