#pragma once

#include <asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace mirvane {

// A fixed set of event loops, one thread each. Accept loops run on the first
// loop and deal accepted connections out round-robin; a connection then lives
// on its loop for good, so its two directions never need a lock.
class EventLoops {
  public:
    explicit EventLoops(std::size_t count);
    ~EventLoops();
    EventLoops(const EventLoops&) = delete;
    EventLoops& operator=(const EventLoops&) = delete;

    // The loop that runs every accept loop.
    asio::io_context& acceptContext() { return *contexts_.front(); }

    // The loop for the next accepted connection. Called only from the accept
    // context's thread, so the round-robin counter needs no synchronisation.
    asio::io_context& nextConnectionContext();

    // Starts one thread per loop; they run until stop().
    void start();

    // Stops every loop and joins its thread.
    void stop();

    // One loop per processor core.
    static std::size_t defaultCount();

  private:
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::size_t next_ = 0;
};

}  // namespace mirvane
