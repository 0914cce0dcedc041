#pragma once

#include <asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "forwarding/ring_engine.hpp"

namespace mirvane {

// A fixed set of event loops, one thread each. A connection lives on one loop
// for good, so its two directions never need a lock. The loops are completion
// rings where the system offers them, else Asio's epoll loops.
class EventLoops {
  public:
    explicit EventLoops(std::size_t count);
    ~EventLoops();
    EventLoops(const EventLoops&) = delete;
    EventLoops& operator=(const EventLoops&) = delete;

    std::size_t size() const { return contexts_.size(); }
    asio::io_context& at(std::size_t index) { return *contexts_[index]; }

    // The loop that opens listeners, and accepts for all loops where a
    // listener cannot be shared between them.
    asio::io_context& acceptContext() { return *contexts_.front(); }

    // The loop for the next connection accepted on the accept context. Called
    // only from that context's thread, so the counter needs no synchronisation.
    asio::io_context& nextConnectionContext();

    // Starts one thread per loop; they run until stop().
    void start();

    // Stops every loop and joins its thread.
    void stop();

    // One loop per processor core, at most 8.
    static std::size_t defaultCount();

    // Starts the service's accept loops on the rings; false when there are
    // none and the Asio loops serve it.
    bool serveOnRings(const RingService& service);

  private:
    std::unique_ptr<RingEngine> rings_;
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::size_t next_ = 0;
};

}  // namespace mirvane
