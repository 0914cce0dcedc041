#include <asio/post.hpp>
#include <asio/write.hpp>

#include "forwarding/relay_buffer.hpp"
#include "forwarding/relay_directions.hpp"

// Each direction is a small state machine driven by readiness rather than a
// coroutine: an idle direction then costs only its pending wait, with no
// coroutine frames and no buffer. Reads and writes are tried at once and
// waited for only when the socket has nothing to give or no room.
namespace mirvane {
namespace {

using asio::ip::tcp;
using ConnectionPtr = std::shared_ptr<RelayedConnection>;

// How many buffers a direction moves in a row before letting the other
// connections on its loop run.
constexpr int kStepsBeforeYield = 16;

void pumpDirection(ConnectionPtr connection, Direction direction);

// Waits until the source has data (or has ended), then pumps again.
void waitUntilReadable(ConnectionPtr connection, Direction direction) {
    tcp::socket& source = connection->source(direction);
    source.async_wait(tcp::socket::wait_read, [connection = std::move(connection),
                                               direction](std::error_code error) mutable {
        if (error) {
            endDirection(*connection, direction);
        } else {
            pumpDirection(std::move(connection), direction);
        }
    });
}

// Writes the part of a buffer the destination did not take at once, keeping
// the buffer until it is out; the direction reads again only after that.
void finishWrite(ConnectionPtr connection, Direction direction, RelayBuffer buffer,
                 std::size_t written, std::size_t size) {
    tcp::socket& destination = connection->destination(direction);
    auto rest = asio::buffer(buffer.data() + written, size - written);
    asio::async_write(destination, rest,
                      [connection = std::move(connection), direction, buffer = std::move(buffer)](
                          std::error_code error, std::size_t) mutable {
                          buffer.release();
                          if (error) {
                              endDirection(*connection, direction);
                          } else {
                              pumpDirection(std::move(connection), direction);
                          }
                      });
}

// Moves what the source holds to the destination, buffer by buffer, until the
// source is drained, the destination is full, or either fails.
void pumpDirection(ConnectionPtr connection, Direction direction) {
    tcp::socket& source = connection->source(direction);
    tcp::socket& destination = connection->destination(direction);
    for (int step = 0; step < kStepsBeforeYield; ++step) {
        RelayBuffer buffer;
        std::error_code error;
        std::size_t n = source.read_some(asio::buffer(buffer.data(), buffer.size()), error);
        if (error == asio::error::would_block) {
            // The loop has one thread, so readiness arriving between this read
            // and the wait is still delivered to the wait.
            buffer.release();
            return waitUntilReadable(std::move(connection), direction);
        }
        if (error) return endDirection(*connection, direction);
        std::size_t written = destination.write_some(asio::buffer(buffer.data(), n), error);
        if (error && error != asio::error::would_block) return endDirection(*connection, direction);
        if (written < n)
            return finishWrite(std::move(connection), direction, std::move(buffer), written, n);
    }
    auto executor = source.get_executor();
    asio::post(executor, [connection = std::move(connection), direction]() mutable {
        pumpDirection(std::move(connection), direction);
    });
}

}  // namespace

void relayBothDirections(ConnectionPtr connection) {
    std::error_code ignored;
    connection->clientConn.non_blocking(true, ignored);
    connection->targetConn.non_blocking(true, ignored);
    // A client often sends right after connecting; a target usually speaks
    // only when spoken to, so that direction starts by waiting.
    pumpDirection(connection, Direction::clientToTarget);
    waitUntilReadable(std::move(connection), Direction::targetToClient);
}

}  // namespace mirvane
