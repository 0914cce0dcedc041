#include "forwarding/event_loops.hpp"

#include <algorithm>
#include <asio/ip/tcp.hpp>

namespace mirvane {

EventLoops::EventLoops(std::size_t count)
    : rings_(startRingEngine(std::max<std::size_t>(count, 1))) {
    // With rings, one Asio loop remains; it only holds the listening sockets
    // and never runs.
    count = rings_ ? 1 : std::max<std::size_t>(count, 1);
    for (std::size_t i = 0; i < count; ++i) {
        // Each loop is driven by exactly one thread.
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        // A socket object makes the loop set up its own descriptors (epoll,
        // event and timer descriptors on Linux) now rather than on its first
        // connection, which may come at a moment when the process has no
        // descriptor left to give it. The socket itself is never opened.
        asio::ip::tcp::socket prepare(*contexts_.back());
        guards_.push_back(asio::make_work_guard(*contexts_.back()));
    }
}

EventLoops::~EventLoops() {
    stop();
}

asio::io_context& EventLoops::nextConnectionContext() {
    asio::io_context& context = *contexts_[next_];
    next_ = (next_ + 1) % contexts_.size();
    return context;
}

void EventLoops::start() {
    if (rings_) return;
    for (auto& context : contexts_) {
        asio::io_context* loop = context.get();
        threads_.emplace_back([loop] { loop->run(); });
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
