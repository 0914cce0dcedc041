#include "forwarding/accept_loop.hpp"

#include <asio/bind_allocator.hpp>
#include <chrono>

#include "forwarding/connection_tuning.hpp"
#include "forwarding/relay.hpp"
#include "forwarding/socket_platform.hpp"

namespace mirvane {

using asio::ip::tcp;

namespace {

constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

}  // namespace

void* OneOperationMemory::allocate(std::size_t size) {
    if (!used_ && size <= sizeof storage_) {
        used_ = true;
        return storage_;
    }
    return ::operator new(size);
}

void OneOperationMemory::deallocate(void* memory) {
    if (memory == storage_) {
        used_ = false;
    } else {
        ::operator delete(memory);
    }
}

AcceptLoop::AcceptLoop(tcp::acceptor& listener, asio::io_context& home,
                       AcceptedConnections connections)
    : listener_(listener), pause_(home), connections_(std::move(connections)) {}

void AcceptLoop::start() {
    std::error_code ignored;
    listener_.non_blocking(true, ignored);
    acceptPending();
}

void AcceptLoop::waitForConnection() {
    listener_.async_wait(
        tcp::acceptor::wait_read,
        asio::bind_allocator(OneOperationAllocator<void>(memory_), [this](std::error_code error) {
            if (!error) acceptPending();
        }));
}

void AcceptLoop::acceptPending() {
    for (;;) {
        if (!connections_.running()) return;
        std::error_code error;
        asio::io_context& context = connections_.nextContext();
        bool started = false;
        try {
            // A socket whose registration with its loop runs out of memory
            // is closed by the accept itself.
            tcp::socket clientConn = listener_.accept(context, error);
            if (error == asio::error::would_block) return waitForConnection();
            if (error) {
                if (!isTemporaryAcceptError(error)) return;
                return pause();
            }
            if (!connections_.arriveTuned) tuneConnection(clientConn);
            connections_.clientCount.fetch_add(1, std::memory_order_relaxed);
            started =
                handleClient(std::move(clientConn), connections_.target, connections_.clientCount);
        } catch (const std::bad_alloc&) {
        }
        // No memory or descriptor left for this connection: it is closed,
        // and the loop waits as after any other shortage.
        if (!started) return pause();
    }
}

void AcceptLoop::pause() {
    try {
        pause_.expires_after(kAcceptRetryPause);
        pause_.async_wait(asio::bind_allocator(OneOperationAllocator<void>(memory_),
                                               [this](std::error_code error) {
                                                   if (!error) acceptPending();
                                               }));
    } catch (const std::bad_alloc&) {
        // The timer queue could not grow: wait for the next connection
        // instead, which needs no memory beyond the loop's own.
        waitForConnection();
    }
}

}  // namespace mirvane
