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
    // Whether an engine that could not make every loop it was asked for
    // serves with those it made (at least one), or not at all.
    enum class Loops { allOrNone, asManyAsCanBeMade };

    // Null where not even one loop, or not all of them when asked so, can be
    // had; shortfall then says why, as it does when fewer loops serve.
    static std::unique_ptr<Engine> start(std::size_t count, Loops loops,
                                         std::error_code& shortfall) {
        auto engine = std::make_unique<LoopEngine>();
        for (std::size_t i = 0; i < count; ++i) {
            if (engine->addLoop(shortfall)) continue;
            // A shortage that stops one loop would stop the next one too.
            if (loops == Loops::allOrNone || engine->loops_.empty()) return nullptr;
            break;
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

    // Starts one more loop on a thread of its own; false, with error saying
    // why, when the thread or the loop cannot be had.
    bool addLoop(std::error_code& error) {
        using Opened = std::pair<std::unique_ptr<Loop>, std::error_code>;
        try {
            // Room first: once the thread runs, keeping it must not fail.
            loops_.reserve(loops_.size() + 1);
            std::promise<Opened> opened;
            std::future<Opened> result = opened.get_future();
            LoopThread entry;
            // The thread owns the promise, so it outlives the thread's last use of it.
            entry.thread = std::thread([opened = std::move(opened)]() mutable {
                Opened loop;
                try {
                    loop.first = Loop::open(loop.second);
                } catch (...) {
                    loop.second = std::make_error_code(std::errc::not_enough_memory);
                }
                Loop* running = loop.first.get();
                opened.set_value(std::move(loop));
                if (running != nullptr) running->run();
            });
            Opened loop = result.get();
            if (loop.first == nullptr) {
                entry.thread.join();
                error = loop.second;
                return false;
            }
            entry.loop = std::move(loop.first);
            loops_.push_back(std::move(entry));
            return true;
        } catch (const std::system_error& failure) {
            // No thread to be had.
            error = failure.code();
        } catch (...) {
            error = std::make_error_code(std::errc::not_enough_memory);
        }
        return false;
    }

    std::vector<LoopThread> loops_;
    std::deque<ServedSlot> slots_;
};

}  // namespace mirvane
