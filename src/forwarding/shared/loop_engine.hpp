#pragma once

#include <atomic>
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

// A slot's accepts on one loop, as its engine sees them; the loop owns it.
template <typename Loop>
class LoopAcceptor {
  public:
    // Stops accepting for good and lets go of the listener, on the loop's
    // thread; the connections it accepted go on to their end.
    virtual void stopAccepting(Loop& loop) = 0;

  protected:
    ~LoopAcceptor() = default;
};

// What the loops serving one slot share where their accepts each work on
// the listener alone: nothing.
struct NothingShared {
    NothingShared(const ServedSlot&, std::error_code&) {}
};

// An engine of count loops of one kind, each opened and run by a thread of
// its own. Loop provides:
//   static std::unique_ptr<Loop> open(std::error_code&);  on its thread
//   void run();  until stopped
//   void post(std::function<void(Loop&)>);  from any thread
//   void requestStop();  from any thread
// Shared is what the loops serving one slot share: made once, before any of
// them accepts on it, by Shared(const ServedSlot&, std::error_code&), and
// dropped with the listener. acceptOn starts a slot's accepts on one loop, on
// that loop's thread, returning them (null when they could not start).
template <typename Loop, typename Shared,
          LoopAcceptor<Loop>* (*acceptOn)(Loop&, const ServedSlot&, Shared&)>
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
        std::error_code error;
        auto shared = std::make_unique<Shared>(slot, error);
        if (error) {
            shared.reset();
            slot.listener.close();
            return error;
        }
        // Kept where it is until the loops have stopped, retired or not: each
        // loop's accepts and connections refer to it. A deque never moves
        // what it holds as it grows.
        Served& served = slots_.emplace_back(std::move(slot), std::move(shared), loops_.size());
        for (std::size_t i = 0; i < loops_.size(); ++i)
            loops_[i].loop->post([&served, i](Loop& loop) {
                served.acceptors[i] = acceptOn(loop, served.slot, *served.shared);
            });
        return {};
    }

    void retire(std::uint64_t id) override {
        Served* served = find(id);
        if (served == nullptr) return;
        served->retired = true;
        // At once, so that another slot may listen on the port as soon as
        // this returns, though the loops let the socket go only a moment later.
        stopListening(served->slot.listener.handle());
        // Each loop lets go of the listener on its own thread; the last one
        // closes it, when no accept of any loop can still take from it.
        auto remaining = std::make_shared<std::atomic<std::size_t>>(loops_.size());
        for (std::size_t i = 0; i < loops_.size(); ++i)
            loops_[i].loop->post([served, i, remaining](Loop& loop) {
                if (served->acceptors[i] != nullptr) served->acceptors[i]->stopAccepting(loop);
                if (remaining->fetch_sub(1) != 1) return;
                served->shared.reset();
                served->slot.listener.close();
            });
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

    // A slot served, and its accepts on each loop, each written and read
    // only on its own loop's thread.
    struct Served {
        Served(ServedSlot served, std::unique_ptr<Shared> sharing, std::size_t loops)
            : slot(std::move(served)), shared(std::move(sharing)), acceptors(loops) {}
        ServedSlot slot;
        // Null once the listener is closed.
        std::unique_ptr<Shared> shared;
        std::vector<LoopAcceptor<Loop>*> acceptors;
        bool retired = false;
    };

    Served* find(std::uint64_t id) {
        for (Served& served : slots_)
            if (served.slot.id == id && !served.retired) return &served;
        return nullptr;
    }

    std::vector<LoopThread> loops_;
    std::deque<Served> slots_;
};

}  // namespace mirvane
