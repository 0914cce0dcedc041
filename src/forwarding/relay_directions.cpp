#include "forwarding/relay_directions.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <optional>

#include "forwarding/relay_buffer.hpp"
#include "forwarding/splice_pipe.hpp"

// Each direction is a small state machine driven by readiness rather than a
// coroutine: an idle direction then costs only its pending wait, with no
// coroutine frame, no buffer and no pipe. Reads and writes are tried at once
// and waited for only when the socket has nothing to give or no room.
//
// The same machine serves Linux and Windows. A wait for data is an epoll wait
// on Linux and a zero-byte overlapped receive on Windows (Asio's async_wait
// for reading on a stream socket), neither of which needs a buffer. What a
// non-blocking write leaves over goes out with async_write, which completes
// on both; a wait for room is needed only by the splice path, since on Windows
// it would go through Asio's select thread.
//
// A direction moves bytes one of two ways. The copy path reads up to 32 KiB
// into a pooled buffer and writes it out. The splice path moves a backlog
// socket to pipe to socket, up to a pipe's worth per pair of calls, without
// copying through user space; a direction takes it once a read fills the whole
// buffer and leaves it when a splice finds less than a buffer's worth waiting.
//
// Splicing is built in only on Linux with the CMake option MIRVANE_SPLICE
// (splice_pipe.hpp): on loopback copying relays more, and splicing saves the
// forwarder's own processor time only with many parallel streams (figures in
// the README), so it pays only where that processor is the bottleneck.
namespace mirvane {
namespace {

using asio::ip::tcp;
using ConnectionPtr = std::shared_ptr<RelayedConnection>;

// How many steps a direction takes in a row before letting the other
// connections on its loop run.
constexpr int kStepsBeforeYield = 16;

enum class Path { copy, splice };

// One direction's state, carried from each step to its continuation.
struct Pump {
    Pump(ConnectionPtr owner, Direction way) : connection(std::move(owner)), direction(way) {}
    Pump(Pump&&) = default;
    // A pump dropped before its direction ended was lost to a shortage of
    // memory (its next wait could not be queued): the connection ends.
    ~Pump() {
        if (connection && !ended) connection->close();
    }

    ConnectionPtr connection;
    Direction direction;
    bool ended = false;
    Path path = Path::copy;
    SplicePipe pipe;
    // The last splice into the pipe found less than a buffer's worth.
    bool burstOver = false;

    tcp::socket& source() { return connection->source(direction); }
    tcp::socket& destination() { return connection->destination(direction); }
};

// What a direction does after a step. Steps only decide; pumpDirection alone
// hands the pump on to the wait, write or end that carries the decision out.
enum class Next {
    step,         // take another step
    waitForData,  // the source has nothing now
    waitForRoom,  // the destination cannot take what the pipe holds
    sendRest,     // the destination took part of a buffer: send the rest
    end,          // the source ended or either side failed
};

// Bytes a non-blocking write left over, with the buffer that holds them.
struct Unsent {
    RelayBuffer buffer;
    asio::const_buffer rest;
};

struct StepResult {
    Next next;
    std::optional<Unsent> unsent = std::nullopt;
    // How the direction ended, for Next::end.
    DirectionEnd end = DirectionEnd::endOfStream;
};

StepResult endWith(DirectionEnd how) {
    return {Next::end, std::nullopt, how};
}

// How a read that failed ended the direction.
DirectionEnd readEnd(const std::error_code& error) {
    return error == asio::error::eof ? DirectionEnd::endOfStream : DirectionEnd::sourceFailed;
}

// How a wait or send that failed ended it: stopped by the relay, or failed.
DirectionEnd asyncEnd(const std::error_code& error, DirectionEnd failure) {
    return error == asio::error::operation_aborted ? DirectionEnd::cancelled : failure;
}

void pumpDirection(Pump pump);

// Ends the direction; its pipe, if any, is released with the pump.
void endPump(Pump& pump, DirectionEnd how) {
    pump.ended = true;
    pump.connection->endDirection(pump.direction, how);
}

// Waits until the source has data (or has ended), or until the destination
// has room for what the pipe holds, then pumps again.
void waitThenPump(Pump pump, tcp::socket::wait_type readiness) {
    const bool forData = readiness == tcp::socket::wait_read;
    tcp::socket& socket = forData ? pump.source() : pump.destination();
    RelayedConnection& connection = *pump.connection;
    const Direction direction = pump.direction;
    if (!forData) connection.sendWaits(direction, true);
    socket.async_wait(readiness,
                      asio::bind_cancellation_slot(
                          connection.stopSlot(direction),
                          [pump = std::move(pump), forData](std::error_code error) mutable {
                              if (!forData) pump.connection->sendWaits(pump.direction, false);
                              if (error)
                                  return endPump(
                                      pump,
                                      asyncEnd(error, forData ? DirectionEnd::sourceFailed
                                                              : DirectionEnd::destinationFailed));
                              pumpDirection(std::move(pump));
                          }));
}

// Writes what the destination did not take at once, keeping the buffer until
// it is out; the direction reads again only after that.
void sendRest(Pump pump, Unsent unsent) {
    tcp::socket& destination = pump.destination();
    asio::const_buffer rest = unsent.rest;
    asio::cancellation_slot stop = pump.connection->stopSlot(pump.direction);
    pump.connection->sendWaits(pump.direction, true);
    asio::async_write(destination, rest,
                      asio::bind_cancellation_slot(
                          stop, [pump = std::move(pump), buffer = std::move(unsent.buffer)](
                                    std::error_code error, std::size_t) mutable {
                              buffer.release();
                              pump.connection->sendWaits(pump.direction, false);
                              if (error)
                                  return endPump(pump,
                                                 asyncEnd(error, DirectionEnd::destinationFailed));
                              pumpDirection(std::move(pump));
                          }));
}

// Lets the other connections on the loop run, then pumps again.
void yieldThenPump(Pump pump) {
    auto executor = pump.source().get_executor();
    asio::post(executor, [pump = std::move(pump)]() mutable { pumpDirection(std::move(pump)); });
}

// Goes back to copying; an empty pipe returns to its pool.
void leaveSplicePath(Pump& pump) {
    pump.path = Path::copy;
    pump.pipe.release();
}

// Moves what the pipe holds into the destination.
StepResult drainPipe(Pump& pump) {
    std::error_code error;
    pump.pipe.drainTo(pump.destination(), error);
    if (error == asio::error::interrupted) return {Next::step};
    if (error == asio::error::would_block) return {Next::waitForRoom};
    if (error) return endWith(DirectionEnd::destinationFailed);
    if (pump.pipe.held() == 0 && pump.burstOver) leaveSplicePath(pump);
    return {Next::step};
}

// One splice step: fills the empty pipe from the source, or drains it.
StepResult spliceStep(Pump& pump) {
    if (pump.pipe.held() > 0) return drainPipe(pump);
    if (!pump.pipe.acquire()) {
        // No pipe to be had (descriptors exhausted): copy instead.
        pump.path = Path::copy;
        return {Next::step};
    }
    std::error_code error;
    std::size_t n = pump.pipe.fillFrom(pump.source(), error);
    if (error == asio::error::interrupted) return {Next::step};
    if (error == asio::error::would_block) {
        leaveSplicePath(pump);
        return {Next::waitForData};
    }
    if (error) return endWith(readEnd(error));
    pump.burstOver = n < RelayBuffer::size();
    return drainPipe(pump);
}

// One copy step: reads once and writes it all out, or leaves the rest to be sent.
StepResult copyStep(Pump& pump) {
    RelayBuffer buffer;
    std::error_code error;
    std::size_t n = pump.source().read_some(asio::buffer(buffer.data(), buffer.size()), error);
    if (error == asio::error::would_block) return {Next::waitForData};
    if (error) return endWith(readEnd(error));
    std::size_t written = pump.destination().write_some(asio::buffer(buffer.data(), n), error);
    if (error && error != asio::error::would_block) return endWith(DirectionEnd::destinationFailed);
    if (written < n) {
        asio::const_buffer rest = asio::buffer(buffer.data() + written, n - written);
        return {Next::sendRest, Unsent{std::move(buffer), rest}};
    }
    if (n == buffer.size() && spliceBulkTransfers()) pump.path = Path::splice;
    return {Next::step};
}

// Moves what the source holds to the destination until the source is drained,
// the destination is full, either fails, or the direction has had its turn;
// then hands the pump to whatever comes next.
void pumpDirection(Pump pump) {
    if (pump.connection->stopped(pump.direction)) return endPump(pump, DirectionEnd::cancelled);
    for (int step = 0; step < kStepsBeforeYield; ++step) {
        StepResult result = pump.path == Path::splice ? spliceStep(pump) : copyStep(pump);
        switch (result.next) {
            case Next::step:
                continue;
            case Next::waitForData:
                // The loop has one thread, so readiness arriving between the
                // failed read and the wait is still delivered to the wait.
                return waitThenPump(std::move(pump), tcp::socket::wait_read);
            case Next::waitForRoom:
                return waitThenPump(std::move(pump), tcp::socket::wait_write);
            case Next::sendRest:
                return sendRest(std::move(pump), std::move(*result.unsent));
            case Next::end:
                return endPump(pump, result.end);
        }
    }
    yieldThenPump(std::move(pump));
}

}  // namespace

void relayBothDirections(ConnectionPtr connection) {
    std::error_code ignored;
    connection->clientConn.non_blocking(true, ignored);
    connection->targetConn.non_blocking(true, ignored);
    // A client often sends right after connecting; a target usually speaks
    // only when spoken to, so that direction starts by waiting.
    pumpDirection(Pump(connection, Direction::clientToTarget));
    waitThenPump(Pump(std::move(connection), Direction::targetToClient), tcp::socket::wait_read);
}

}  // namespace mirvane
