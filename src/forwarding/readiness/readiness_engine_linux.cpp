#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "forwarding/readiness/readiness_loop_linux.hpp"
#include "forwarding/readiness/readiness_relay_linux.hpp"
#include "forwarding/shared/ring_engine.hpp"

namespace mirvane {
namespace {

// One epoll loop and the thread that runs it. The engine destroys the loop
// only once the thread has ended: another thread may still be waking the
// loop to stop it after the loop's own thread has seen the stop and returned.
struct LoopThread {
    std::unique_ptr<ReadinessLoop> loop;
    std::thread thread;
};

class LinuxReadinessEngine final : public RingEngine {
  public:
    ~LinuxReadinessEngine() override { stop(); }

    // Starts one more loop and its thread; false when the system refuses
    // either, with error saying why.
    bool addLoop(std::error_code& error) {
        // Room first: once the thread runs, keeping it must not fail.
        loops_.reserve(loops_.size() + 1);
        LoopThread entry;
        entry.loop = ReadinessLoop::open(error);
        if (!entry.loop) return false;
        ReadinessLoop* loop = entry.loop.get();
        entry.thread = std::thread([loop] { loop->run(); });
        loops_.push_back(std::move(entry));
        return true;
    }

    void serve(const RingService& service) override {
        for (LoopThread& entry : loops_)
            entry.loop->post(
                [service](ReadinessLoop& loop) { acceptOnReadinessLoop(loop, service); });
    }

    void stop() override {
        for (LoopThread& entry : loops_) entry.loop->requestStop();
        for (LoopThread& entry : loops_) entry.thread.join();
        loops_.clear();
    }

  private:
    std::vector<LoopThread> loops_;
};

}  // namespace

std::unique_ptr<RingEngine> startReadinessEngine(std::size_t count) {
    auto engine = std::make_unique<LinuxReadinessEngine>();
    try {
        std::error_code error;
        for (std::size_t i = 0; i < count; ++i)
            if (!engine->addLoop(error)) return nullptr;
    } catch (...) {
        // No thread or memory to be had: the Asio loops serve instead.
        return nullptr;
    }
    return engine;
}

}  // namespace mirvane
