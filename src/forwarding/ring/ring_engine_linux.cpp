#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "forwarding/shared/ring_engine.hpp"
#include "forwarding/ring/ring_loop_linux.hpp"
#include "forwarding/ring/ring_relay_linux.hpp"

namespace mirvane {
namespace {

// One ring loop and the thread that set it up and runs it. The engine owns
// the loop and destroys it only once the thread has ended: another thread
// may still be waking the loop to stop it after the loop's own thread has
// seen the stop and returned.
struct RingThread {
    std::unique_ptr<RingLoop> loop;
    std::thread thread;
};

class LinuxRingEngine final : public RingEngine {
  public:
    ~LinuxRingEngine() override { stop(); }

    // Starts one more ring thread; false when its ring cannot be set up.
    bool addRing() {
        // Room first: once the thread runs, keeping it must not fail.
        rings_.reserve(rings_.size() + 1);
        std::promise<std::unique_ptr<RingLoop>> opened;
        std::future<std::unique_ptr<RingLoop>> result = opened.get_future();
        RingThread ring;
        // The thread owns the promise, so it outlives the thread's last use of it.
        ring.thread = std::thread([opened = std::move(opened)]() mutable {
            std::unique_ptr<RingLoop> loop;
            try {
                std::error_code error;
                loop = RingLoop::open(error);
            } catch (...) {
                // Out of memory: no ring on this thread.
            }
            RingLoop* running = loop.get();
            opened.set_value(std::move(loop));
            if (running != nullptr) running->run();
        });
        ring.loop = result.get();
        if (ring.loop == nullptr) {
            ring.thread.join();
            return false;
        }
        rings_.push_back(std::move(ring));
        return true;
    }

    void serve(const RingService& service) override {
        for (RingThread& ring : rings_)
            ring.loop->post([service](RingLoop& loop) { acceptOnRing(loop, service); });
    }

    void stop() override {
        for (RingThread& ring : rings_) ring.loop->requestStop();
        for (RingThread& ring : rings_) ring.thread.join();
        rings_.clear();
    }

  private:
    std::vector<RingThread> rings_;
};

}  // namespace

std::unique_ptr<RingEngine> startRingEngine(std::size_t count) {
    auto engine = std::make_unique<LinuxRingEngine>();
    try {
        for (std::size_t i = 0; i < count; ++i)
            if (!engine->addRing()) return nullptr;
    } catch (...) {
        // No thread or memory to be had: the epoll loops serve instead.
        return nullptr;
    }
    return engine;
}

}  // namespace mirvane
