#include "forwarding/portable/relay_directions.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <optional>

#include "forwarding/shared/relay_buffer.hpp"

// Each direction is a small state machine driven by readiness rather than a
// coroutine: an idle direction then costs only its pending wait, with no
// coroutine frame and no buffer. Reads and writes are tried at once and
// waited for only when the socket has nothing to give or no room.
//
// This is the relay of the Windows build (and of a Linux build without the
// epoll engine). A wait for data is a zero-byte overlapped receive on Windows
// (Asio's async_wait for reading on a stream socket) and an epoll wait on
// Linux, neither of which needs a buffer. What a non-blocking write leaves
// over goes out with async_write, which completes on both. A direction reads
// up to 32 KiB into a pooled buffer and writes it out.
namespace mirvane {
namespace {

using asio::ip::tcp;
using ConnectionPtr = std::shared_ptr<RelayedConnection>;

// How many steps a direction takes in a row before letting the other
// connections on its loop run.
constexpr int kStepsBeforeYield = 16;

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

    tcp::socket& source() { return connection->source(direction); }
    tcp::socket& destination() { return connection->destination(direction); }
};

// What a direction does after a step. Steps only decide; pumpDirection alone
// hands the pump on to the wait, write or end that carries the decision out.
enum class Next {
    step,         // take another step
    waitForData,  // the source has nothing now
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

// Ends the direction.
void endPump(Pump& pump, DirectionEnd how) {
    pump.ended = true;
    pump.connection->endDirection(pump.direction, how);
}

// Waits until the source has data (or has ended), then pumps again.
void waitForDataThenPump(Pump pump) {
    tcp::socket& source = pump.source();
    asio::cancellation_slot stop = pump.connection->stopSlot(pump.direction);
    source.async_wait(
        tcp::socket::wait_read,
        asio::bind_cancellation_slot(stop, [pump = std::move(pump)](std::error_code error) mutable {
            if (error) return endPump(pump, asyncEnd(error, DirectionEnd::sourceFailed));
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
                                    std::error_code error, std::size_t written) mutable {
                              buffer.release();
                              pump.connection->sendWaits(pump.direction, false);
                              if (error && written > 0)
                                  pump.connection->relayedBytes(pump.direction, written);
                              if (!error) pump.connection->sent(pump.direction, written);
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

// One copy step: reads once and writes it all out, or leaves the rest to be sent.
StepResult copyStep(Pump& pump) {
    RelayBuffer buffer;
    std::error_code error;
    std::size_t n = pump.source().read_some(asio::buffer(buffer.data(), buffer.size()), error);
    if (error == asio::error::would_block) return {Next::waitForData};
    // Interrupted before it read anything: the next step reads again, as the
    // other relays do, rather than taking it for a failed source.
    if (error == asio::error::interrupted) return {Next::step};
    if (error) return endWith(readEnd(error));
    std::size_t written = pump.destination().write_some(asio::buffer(buffer.data(), n), error);
    // Full or interrupted: what is left is sent by a completed write.
    if (error && error != asio::error::would_block && error != asio::error::interrupted)
        return endWith(DirectionEnd::destinationFailed);
    if (written > 0) pump.connection->sent(pump.direction, written);
    if (written < n) {
        asio::const_buffer rest = asio::buffer(buffer.data() + written, n - written);
        return {Next::sendRest, Unsent{std::move(buffer), rest}};
    }
    return {Next::step};
}

// Moves what the source holds to the destination until the source is drained,
// the destination is full, either fails, or the direction has had its turn;
// then hands the pump to whatever comes next.
void pumpDirection(Pump pump) {
    if (pump.connection->stopped(pump.direction)) return endPump(pump, DirectionEnd::cancelled);
    for (int step = 0; step < kStepsBeforeYield; ++step) {
        StepResult result = copyStep(pump);
        switch (result.next) {
            case Next::step:
                continue;
            case Next::waitForData:
                // The loop has one thread, so readiness arriving between the
                // failed read and the wait is still delivered to the wait.
                return waitForDataThenPump(std::move(pump));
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
    waitForDataThenPump(Pump(std::move(connection), Direction::targetToClient));
}

}  // namespace mirvane
