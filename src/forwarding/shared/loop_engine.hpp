#pragma once

#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "forwarding/shared/engine.hpp"

namespace mirvane {

// An engine of count loops of one kind, each opened and run by a thread of
// its own. Loop provides:
//   static std::unique_ptr<Loop> open(std::error_code&);  on its thread
//   void run();  until stopped
//   void post(std::function<void(Loop&)>);  from any thread
//   void requestStop();  from any thread
// and acceptOn starts a slot's accepts on one loop, on that loop's thread.
template <typename Loop, void (*acceptOn)(Loop&, const ServedSlot&)>
class LoopEngine final : public Engine {
  public:
    // Null where one of the loops or threads cannot be had: the engines are
    // all or nothing, so that every loop takes its share of connections.
    static std::unique_ptr<Engine> start(std::size_t count) {
        auto engine = std::make_unique<LoopEngine>();
        try {
            for (std::size_t i = 0; i < count; ++i)
                if (!engine->addLoop()) return nullptr;
        } catch (...) {
            // No thread or memory to be had.
            return nullptr;
        }
        return engine;
    }

    ~LoopEngine() override { stop(); }

    std::error_code serve(ServedSlot slot) override {
        // Kept where it is until the loops have stopped: each loop's accept
        // refers to it. A deque never moves what it holds as it grows.
        const ServedSlot& served = slots_.emplace_back(std::move(slot));
        for (LoopThread& entry : loops_)
            entry.loop->post([&served](Loop& loop) { acceptOn(loop, served); });
        return {};
    }

    void stop() override {
        for (LoopThread& entry : loops_) entry.loop->requestStop();
        for (LoopThread& entry : loops_) entry.thread.join();
        loops_.clear();
        slots_.clear();
    }

  private:
    // One loop and the thread that opened it and runs it. The engine
    // destroys the loop only once the thread has ended: another thread may
    // still be waking the loop to stop it after the loop's own thread has
    // seen the stop and returned.
    struct LoopThread {
        std::unique_ptr<Loop> loop;
        std::thread thread;
    };

    // Starts one more loop on a thread of its own; false when the loop
    // cannot be opened there.
    bool addLoop() {
        // Room first: once the thread runs, keeping it must not fail.
        loops_.reserve(loops_.size() + 1);
        std::promise<std::unique_ptr<Loop>> opened;
        std::future<std::unique_ptr<Loop>> result = opened.get_future();
        LoopThread entry;
        // The thread owns the promise, so it outlives the thread's last use of it.
        entry.thread = std::thread([opened = std::move(opened)]() mutable {
            std::unique_ptr<Loop> loop;
            try {
                std::error_code error;
                loop = Loop::open(error);
            } catch (...) {
                // Out of memory: no loop on this thread.
            }
            Loop* running = loop.get();
            opened.set_value(std::move(loop));
            if (running != nullptr) running->run();
        });
        entry.loop = result.get();
        if (entry.loop == nullptr) {
            entry.thread.join();
            return false;
        }
        loops_.push_back(std::move(entry));
        return true;
    }

    std::vector<LoopThread> loops_;
    std::deque<ServedSlot> slots_;
};

}  // namespace mirvane
