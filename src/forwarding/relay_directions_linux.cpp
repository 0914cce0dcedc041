#include <fcntl.h>

#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cerrno>

#include "forwarding/relay_buffer.hpp"
#include "forwarding/relay_directions.hpp"
#include "forwarding/splice_pipe_linux.hpp"

// Each direction is a small state machine driven by readiness rather than a
// coroutine: an idle direction then costs only its pending wait, with no
// coroutine frames, no buffer and no pipe. Reads and writes are tried at once
// and waited for only when the socket has nothing to give or no room.
//
// A direction moves bytes one of two ways. The copy path reads up to 32 KiB
// into a pooled buffer and writes it out. The splice path moves a backlog
// socket to pipe to socket, up to a pipe's worth per pair of calls, without
// copying through user space; a direction takes it once a read fills the whole
// buffer and leaves it when a splice finds less than a buffer's worth waiting.
//
// Splicing is built in only when kSpliceBulkTransfers is set (CMake option
// MIRVANE_SPLICE): on loopback copying relays more, and splicing saves the
// forwarder's own processor time only with many parallel streams (figures in
// the README), so it pays only where that processor is the bottleneck.
namespace mirvane {
namespace {

using asio::ip::tcp;
using ConnectionPtr = std::shared_ptr<RelayedConnection>;

constexpr bool kSpliceBulkTransfers = MIRVANE_SPLICE_BULK;

// How many steps a direction takes in a row before letting the other
// connections on its loop run.
constexpr int kStepsBeforeYield = 16;

enum class Path { copy, splice };

// One direction's state, carried from each step to its continuation.
struct Pump {
    Pump(ConnectionPtr owner, Direction way) : connection(std::move(owner)), direction(way) {}
    Pump(Pump&&) = default;

    ConnectionPtr connection;
    Direction direction;
    Path path = Path::copy;
    SplicePipe pipe;
    // The last splice into the pipe found less than a buffer's worth.
    bool burstOver = false;

    tcp::socket& source() { return connection->source(direction); }
    tcp::socket& destination() { return connection->destination(direction); }
};

enum class Step { moved, drained, destinationFull, ended };

void pumpDirection(Pump pump);

// Half-closes the direction; its pipe, if any, is released with the pump.
void endPump(Pump& pump) {
    pump.connection->endDirection(pump.direction);
}

// Waits until the source has data (or has ended), then pumps again.
void waitUntilReadable(Pump pump) {
    pump.pipe.release();
    tcp::socket& source = pump.source();
    source.async_wait(tcp::socket::wait_read,
                      [pump = std::move(pump)](std::error_code error) mutable {
                          if (error) return endPump(pump);
                          pumpDirection(std::move(pump));
                      });
}

// Waits until the destination has room for what the pipe holds, then pumps again.
void waitUntilWritable(Pump pump) {
    tcp::socket& destination = pump.destination();
    destination.async_wait(tcp::socket::wait_write,
                           [pump = std::move(pump)](std::error_code error) mutable {
                               if (error) return endPump(pump);
                               pumpDirection(std::move(pump));
                           });
}

// Writes the part of a buffer the destination did not take at once, keeping
// the buffer until it is out; the direction reads again only after that.
void finishWrite(Pump pump, RelayBuffer buffer, std::size_t written, std::size_t size) {
    tcp::socket& destination = pump.destination();
    auto rest = asio::buffer(buffer.data() + written, size - written);
    asio::async_write(destination, rest,
                      [pump = std::move(pump), buffer = std::move(buffer)](std::error_code error,
                                                                           std::size_t) mutable {
                          buffer.release();
                          if (error) return endPump(pump);
                          pumpDirection(std::move(pump));
                      });
}

// Moves what the pipe holds into the destination.
Step drainPipe(Pump& pump) {
    ssize_t n = ::splice(pump.pipe.readFd(), nullptr, pump.destination().native_handle(), nullptr,
                         pump.pipe.held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n < 0 && errno == EINTR) return Step::moved;
    if (n < 0 && errno == EAGAIN) return Step::destinationFull;
    if (n <= 0) return Step::ended;
    pump.pipe.held -= static_cast<std::size_t>(n);
    if (pump.pipe.held == 0 && pump.burstOver) {
        pump.path = Path::copy;
        pump.pipe.release();
    }
    return Step::moved;
}

// One splice step: fills the empty pipe from the source, or drains it.
Step spliceStep(Pump& pump) {
    if (pump.pipe.held > 0) return drainPipe(pump);
    if (!pump.pipe.acquire()) {
        // No pipe to be had (descriptors exhausted): copy instead.
        pump.path = Path::copy;
        return Step::moved;
    }
    ssize_t n = ::splice(pump.source().native_handle(), nullptr, pump.pipe.writeFd(), nullptr,
                         kSplicePipeBytes, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n < 0 && errno == EINTR) return Step::moved;
    if (n < 0 && errno == EAGAIN) {
        pump.path = Path::copy;
        return Step::drained;
    }
    if (n <= 0) return Step::ended;
    pump.pipe.held = static_cast<std::size_t>(n);
    pump.burstOver = pump.pipe.held < RelayBuffer::size();
    return drainPipe(pump);
}

// One copy step: reads once and writes it all out, or hands the rest to an
// asynchronous write (returned as destinationFull with the pump moved away).
Step copyStep(Pump& pump, bool& handedOff) {
    RelayBuffer buffer;
    std::error_code error;
    std::size_t n = pump.source().read_some(asio::buffer(buffer.data(), buffer.size()), error);
    if (error == asio::error::would_block) return Step::drained;
    if (error) return Step::ended;
    std::size_t written = pump.destination().write_some(asio::buffer(buffer.data(), n), error);
    if (error && error != asio::error::would_block) return Step::ended;
    if (written < n) {
        handedOff = true;
        finishWrite(std::move(pump), std::move(buffer), written, n);
        return Step::destinationFull;
    }
    if (kSpliceBulkTransfers && n == buffer.size()) pump.path = Path::splice;
    return Step::moved;
}

// Moves what the source holds to the destination until the source is drained,
// the destination is full, either fails, or the direction has had its turn.
void pumpDirection(Pump pump) {
    for (int step = 0; step < kStepsBeforeYield; ++step) {
        bool handedOff = false;
        Step result = pump.path == Path::splice ? spliceStep(pump) : copyStep(pump, handedOff);
        switch (result) {
            case Step::moved:
                continue;
            case Step::drained:
                // The loop has one thread, so readiness arriving between the
                // failed read and the wait is still delivered to the wait.
                return waitUntilReadable(std::move(pump));
            case Step::destinationFull:
                if (!handedOff) waitUntilWritable(std::move(pump));
                return;
            case Step::ended:
                return endPump(pump);
        }
    }
    auto executor = pump.source().get_executor();
    asio::post(executor, [pump = std::move(pump)]() mutable { pumpDirection(std::move(pump)); });
}

}  // namespace

void relayBothDirections(ConnectionPtr connection) {
    std::error_code ignored;
    connection->clientConn.non_blocking(true, ignored);
    connection->targetConn.non_blocking(true, ignored);
    // A client often sends right after connecting; a target usually speaks
    // only when spoken to, so that direction starts by waiting.
    pumpDirection(Pump(connection, Direction::clientToTarget));
    waitUntilReadable(Pump(std::move(connection), Direction::targetToClient));
}

}  // namespace mirvane
