#include "forwarding/readiness/readiness_loop_linux.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace mirvane {
namespace {

// Reports taken per turn; more wait for the next turn, in the kernel's order.
constexpr int kEventsPerTurn = 128;

using Clock = std::chrono::steady_clock;

}  // namespace

// Wakes the loop for posted tasks.
class ReadinessLoop::Wake final : public ReadinessHandler {
  public:
    void ready(ReadinessLoop& loop, std::uint32_t) override {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(loop.wakeFd_, &count, sizeof count);
        loop.posted_.runAll(loop);
    }
};

std::unique_ptr<ReadinessLoop> ReadinessLoop::open(std::error_code& error) {
    std::unique_ptr<ReadinessLoop> loop(new ReadinessLoop);
    loop->wake_ = std::make_unique<Wake>();
    loop->epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (loop->epollFd_ >= 0) loop->wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (loop->wakeFd_ < 0 || !loop->watch(loop->wakeFd_, EPOLLIN | EPOLLET, *loop->wake_)) {
        error = {errno, std::system_category()};
        return nullptr;
    }
    return loop;
}

ReadinessLoop::~ReadinessLoop() {
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (epollFd_ >= 0) ::close(epollFd_);
}

bool ReadinessLoop::watch(int fd, std::uint32_t events, ReadinessHandler& handler) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = &handler;
    return ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) == 0;
}

void ReadinessLoop::unwatch(int fd) {
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
}

void ReadinessLoop::run() {
    epoll_event events[kEventsPerTurn];
    while (!stopping_) {
        const int timeout = queuedFirst_ != nullptr ? 0 : millisecondsToNextTimer();
        const int count = ::epoll_wait(epollFd_, events, kEventsPerTurn, timeout);
        // Only an interruption can fail a wait on a valid epoll descriptor;
        // the turn goes on to the timers either way.
        for (int i = 0; i < count; ++i)
            static_cast<ReadinessHandler*>(events[i].data.ptr)->ready(*this, events[i].events);
        runExpiredTimers();
        runResumed();
        retired_.deleteAll();
    }
    for (auto& resident : residents_) resident->stop(*this);
    retired_.deleteAll();
    residents_.clear();
}

void ReadinessLoop::post(std::function<void(ReadinessLoop&)> task) {
    posted_.add(std::move(task));
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

void ReadinessLoop::requestStop() {
    post([](ReadinessLoop& loop) { loop.stopping_ = true; });
}

void ReadinessLoop::keep(std::unique_ptr<LoopResident> resident) {
    residents_.push_back(std::move(resident));
}

// --- Timers: an unordered list, as a loop has only a few armed at once (its
// accept pauses, its look at waiting sends, and connections that linger).

void ReadinessLoop::arm(LoopTimer& timer, Clock::duration after) {
    timer.deadline_ = Clock::now() + after;
    if (timer.armed_) return;
    timer.armed_ = true;
    timer.previous_ = nullptr;
    timer.next_ = timers_;
    if (timers_ != nullptr) timers_->previous_ = &timer;
    timers_ = &timer;
}

void ReadinessLoop::disarm(LoopTimer& timer) {
    if (!timer.armed_) return;
    timer.armed_ = false;
    if (timer.previous_ != nullptr) {
        timer.previous_->next_ = timer.next_;
    } else {
        timers_ = timer.next_;
    }
    if (timer.next_ != nullptr) timer.next_->previous_ = timer.previous_;
}

int ReadinessLoop::millisecondsToNextTimer() const {
    if (timers_ == nullptr) return -1;
    Clock::time_point first = Clock::time_point::max();
    for (const LoopTimer* timer = timers_; timer != nullptr; timer = timer->next_)
        first = std::min(first, timer->deadline_);
    const auto left = first - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Rounded up, so the loop never wakes just before a deadline and waits again.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<decltype(left.count())>(milliseconds, INT_MAX));
}

void ReadinessLoop::runExpiredTimers() {
    if (timers_ == nullptr) return;
    const Clock::time_point now = Clock::now();
    // An expiry may arm or disarm any timer, so the list is walked afresh each time.
    for (bool fired = true; fired;) {
        fired = false;
        for (LoopTimer* timer = timers_; timer != nullptr; timer = timer->next_) {
            if (timer->deadline_ > now) continue;
            disarm(*timer);
            timer->expiry_(timer->owner_, *this);
            fired = true;
            break;
        }
    }
}

// --- Work put off, and what is done.

void ReadinessLoop::resumeNextTurn(LoopTask& task) {
    if (task.queued_) return;
    task.queued_ = true;
    task.nextQueued_ = nullptr;
    if (queuedLast_ != nullptr) {
        queuedLast_->nextQueued_ = &task;
    } else {
        queuedFirst_ = &task;
    }
    queuedLast_ = &task;
}

void ReadinessLoop::forget(LoopTask& task) {
    if (!task.queued_) return;
    task.queued_ = false;
    LoopTask* before = nullptr;
    LoopTask* at = queuedFirst_;
    for (; at != nullptr && at != &task; at = at->nextQueued_) before = at;
    // Not found: the turn already took it off to run it, and it will find
    // itself done (it is deleted only after the turn).
    if (at == nullptr) return;
    (before != nullptr ? before->nextQueued_ : queuedFirst_) = task.nextQueued_;
    if (queuedLast_ == &task) queuedLast_ = before;
}

void ReadinessLoop::runResumed() {
    // Only what was queued before this point runs now; what it queues again
    // waits for the next turn, after the new reports.
    LoopTask* task = queuedFirst_;
    queuedFirst_ = queuedLast_ = nullptr;
    while (task != nullptr) {
        LoopTask* next = task->nextQueued_;
        task->queued_ = false;
        task->resume(*this);
        task = next;
    }
}

void ReadinessLoop::retire(LoopRetiree& retiree) {
    retired_.add(retiree);
}

}  // namespace mirvane
