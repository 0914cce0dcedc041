#pragma once

#include <asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "forwarding/shared/ring_engine.hpp"

namespace mirvane {

// A fixed set of event loops, one thread each. A connection lives on one loop
// for good, so its two directions never need a lock. The loops are completion
// rings where the system offers them, else Asio's epoll loops.
//
// Rings are all or nothing: where one of them cannot be made, none serve and
// the Asio loops do. Those serve with as many loops as the system lets it
// make: a loop whose reactor or thread cannot be made (no descriptor, memory
// or thread left) is left out instead of ending the program, and so are the
// ones that would have come after it.
class EventLoops {
  public:
    // Makes up to count loops (at least one is asked for).
    explicit EventLoops(std::size_t count);
    ~EventLoops();
    EventLoops(const EventLoops&) = delete;
    EventLoops& operator=(const EventLoops&) = delete;

    // The loops there are; none when not even one could be made.
    std::size_t size() const { return contexts_.size(); }

    // Why fewer loops were made or started than were asked for; empty when
    // all of them run.
    std::error_code shortfall() const { return shortfall_; }

    asio::io_context& at(std::size_t index) { return *contexts_[index]; }

    // The loop that opens listeners, and accepts for all loops where a
    // listener cannot be shared between them.
    asio::io_context& acceptContext() { return *contexts_.front(); }

    // The loop for the next connection accepted on the accept context. Called
    // only from that context's thread, so the counter needs no synchronisation.
    asio::io_context& nextConnectionContext();

    // Starts one thread per loop; they run until stop(). Loops whose thread
    // cannot be started are dropped.
    void start();

    // Stops every loop and joins its thread.
    void stop();

    // One loop per processor core, at most 8.
    static std::size_t defaultCount();

    // Starts the service's accept loops on the rings; false when there are
    // none and the Asio loops serve it.
    bool serveOnRings(const RingService& service);

    // True when the rings relay and the one Asio loop only holds listeners.
    bool onRings() const { return rings_ != nullptr; }

  private:
    // Makes one more loop with its reactor; false, with the reason kept in
    // shortfall_, when the system refuses.
    bool addLoop();
    // Drops the loops from index on; they have no thread and no work yet.
    void dropLoopsFrom(std::size_t index);

    std::unique_ptr<RingEngine> rings_;
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::size_t next_ = 0;
    std::error_code shortfall_;
};

}  // namespace mirvane
