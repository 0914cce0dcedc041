#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "forwarding/shared/posted_tasks.hpp"
#include "forwarding/shared/retirees.hpp"

namespace mirvane {

class ReadinessLoop;

// Something registered with a loop for one descriptor: told what that
// descriptor has become ready for since it was last told.
class ReadinessHandler {
  public:
    virtual void ready(ReadinessLoop& loop, std::uint32_t events) = 0;

  protected:
    ~ReadinessHandler() = default;
};

// A deadline on a loop: once it has passed, the loop calls its owner's
// expired(loop) on the loop's thread. A member of its owner rather than a
// base class with a virtual call: the undefined-behaviour checker of the test
// builds looks up each new pairing of an object's type with a base class
// through a pipe of its own, and an accept pause first fires when the process
// has no descriptor left for that pipe.
class LoopTimer {
  public:
    template <typename Owner>
    explicit LoopTimer(Owner& owner)
        : owner_(&owner),
          expiry_([](void* at, ReadinessLoop& loop) { static_cast<Owner*>(at)->expired(loop); }) {}
    LoopTimer(const LoopTimer&) = delete;
    LoopTimer& operator=(const LoopTimer&) = delete;

    bool armed() const { return armed_; }
    // When it expires, or last expired.
    std::chrono::steady_clock::time_point deadline() const { return deadline_; }

  private:
    friend class ReadinessLoop;
    void* owner_;
    void (*expiry_)(void*, ReadinessLoop&);
    std::chrono::steady_clock::time_point deadline_{};
    bool armed_ = false;
    // Its place in the loop's heap of armed timers.
    LoopTimer* parent_ = nullptr;
    LoopTimer* left_ = nullptr;
    LoopTimer* right_ = nullptr;
};

// Work put off to the loop's next turn. Readiness is reported once per
// change, so a handler that stops for fairness while its sockets still have
// more to give must be resumed by the loop: no new report would come.
class LoopTask {
  public:
    virtual void resume(ReadinessLoop& loop) = 0;

  protected:
    ~LoopTask() = default;

  private:
    friend class ReadinessLoop;
    bool queued_ = false;
    LoopTask* nextQueued_ = nullptr;
};

// Something that lives as long as the loop and is told when the loop stops.
class LoopResident {
  public:
    virtual ~LoopResident() = default;
    // The loop is stopping: end everything, on the loop's thread.
    virtual void stop(ReadinessLoop& loop) = 0;
};

// One epoll loop with its own thread. Every socket is registered once,
// edge-triggered, for everything the relay waits for: a turn is one
// epoll_wait, and a socket costs no system call per wait.
class ReadinessLoop {
  public:
    // Sets up the loop's epoll and wake descriptors; an error when the
    // system has none to give.
    static std::unique_ptr<ReadinessLoop> open(std::error_code& error);
    ~ReadinessLoop();
    ReadinessLoop(const ReadinessLoop&) = delete;
    ReadinessLoop& operator=(const ReadinessLoop&) = delete;

    // Runs until stopped; on one thread only.
    void run();

    // Runs task on the loop's thread (callable from any thread).
    void post(std::function<void(ReadinessLoop&)> task);

    // Makes run() return after stopping every resident (callable from any thread).
    void requestStop();
    bool stopping() const { return stopping_; }

    // Registers fd for events, reported to handler; false with errno set
    // when the system refuses.
    bool watch(int fd, std::uint32_t events, ReadinessHandler& handler);
    void unwatch(int fd);

    // Sets timer to expire after the duration given, from now, whether or
    // not it was armed. Never fails: it allocates nothing.
    void arm(LoopTimer& timer, std::chrono::steady_clock::duration after);
    // Takes the timer back; nothing when it is not armed.
    void disarm(LoopTimer& timer);
    void resumeNextTurn(LoopTask& task);
    // Takes back a task that is done before its turn came.
    void forget(LoopTask& task);
    void retire(LoopRetiree& retiree);
    // Keeps resident until the loop ends, and tells it when the loop stops.
    void keep(std::unique_ptr<LoopResident> resident);

  private:
    class Wake;

    ReadinessLoop() = default;
    int millisecondsToNextTimer() const;
    void runExpiredTimers();
    LoopTimer** timerLink(std::size_t position, LoopTimer*& parent);
    void swapWithParent(LoopTimer& timer);
    void moveEarlier(LoopTimer& timer);
    void moveLater(LoopTimer& timer);
    void runResumed();

    int epollFd_ = -1;
    int wakeFd_ = -1;
    std::unique_ptr<Wake> wake_;
    bool stopping_ = false;
    // The armed timers, as a binary min-heap by deadline whose nodes are the
    // timers themselves: a complete binary tree linked through their own
    // fields, so arming allocates nothing and cannot fail, and arming,
    // re-arming and disarming take O(log n) with thousands of connections
    // lingering, each with a timer of its own.
    LoopTimer* earliest_ = nullptr;
    std::size_t timerCount_ = 0;
    LoopTask* queuedFirst_ = nullptr;
    LoopTask* queuedLast_ = nullptr;
    LoopRetirees retired_;
    std::vector<std::unique_ptr<LoopResident>> residents_;

    PostedTasks<ReadinessLoop> posted_;
};

}  // namespace mirvane
