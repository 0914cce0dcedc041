#include "forwarding/service/event_loops.hpp"

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <exception>
#include <new>

namespace mirvane {
namespace {

// The error behind a failure to make a loop or its thread.
std::error_code errorOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& error) {
        return error.code();
    } catch (...) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

// Runs a loop until it is stopped. A handler that could not queue its next
// operation for want of memory throws out of run(); it has ended its own
// connection on the way (a lost direction closes it), and the loop goes on
// serving the others.
void runLoop(asio::io_context& loop) {
    for (;;) {
        try {
            loop.run();
            return;
        } catch (const std::bad_alloc&) {
        }
    }
}

}  // namespace

EventLoops::EventLoops(std::size_t count)
    : rings_(startRingEngine(std::max<std::size_t>(count, 1))) {
    if (!rings_) rings_ = startReadinessEngine(std::max<std::size_t>(count, 1));
    // With rings, one Asio loop remains; it only holds the listening sockets
    // and never runs.
    count = rings_ ? 1 : std::max<std::size_t>(count, 1);
    try {
        // Reserved up front, so that adding a loop's entries cannot fail
        // half way through.
        contexts_.reserve(count);
        guards_.reserve(count);
        threads_.reserve(count);
    } catch (...) {
        shortfall_ = errorOf(std::current_exception());
        return;
    }
    // A shortage that stops one loop would stop the next one too.
    for (std::size_t i = 0; i < count; ++i)
        if (!addLoop()) break;
}

EventLoops::~EventLoops() {
    stop();
}

bool EventLoops::addLoop() {
    try {
        // Each loop is driven by exactly one thread.
        auto context = std::make_unique<asio::io_context>(1);
        // A socket object makes the loop set up its own descriptors (epoll,
        // event and timer descriptors on Linux) now rather than on its first
        // connection, which may come at a moment when the process has no
        // descriptor left to give it. The socket itself is never opened.
        asio::ip::tcp::socket prepare(*context);
        guards_.push_back(asio::make_work_guard(*context));
        contexts_.push_back(std::move(context));
        return true;
    } catch (...) {
        shortfall_ = errorOf(std::current_exception());
        return false;
    }
}

void EventLoops::dropLoopsFrom(std::size_t index) {
    // A work guard cannot be moved over another, so they go from the back.
    while (guards_.size() > index) guards_.pop_back();
    while (contexts_.size() > index) contexts_.pop_back();
}

asio::io_context& EventLoops::nextConnectionContext() {
    asio::io_context& context = *contexts_[next_];
    next_ = (next_ + 1) % contexts_.size();
    return context;
}

void EventLoops::start() {
    if (rings_) return;
    for (std::size_t i = 0; i < contexts_.size(); ++i) {
        asio::io_context* loop = contexts_[i].get();
        try {
            threads_.emplace_back([loop] { runLoop(*loop); });
        } catch (...) {
            shortfall_ = errorOf(std::current_exception());
            dropLoopsFrom(i);
            return;
        }
    }
}

void EventLoops::stop() {
    if (rings_) rings_->stop();
    guards_.clear();
    for (auto& context : contexts_) context->stop();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
}

bool EventLoops::serveOnRings(const RingService& service) {
    if (!rings_) return false;
    rings_->serve(service);
    return true;
}

std::size_t EventLoops::defaultCount() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
}

}  // namespace mirvane
