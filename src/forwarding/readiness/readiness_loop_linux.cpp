#include "forwarding/readiness/readiness_loop_linux.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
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

// --- Timers: a binary heap of the timers themselves. Position n (from 1, in
// level order) is reached from the root by the bits of n below its highest,
// highest first: 0 to the left child, 1 to the right. The last position is
// where a timer is added and where the one that fills a gap comes from, so
// the tree stays complete and no deeper than log2 of the timers armed.

void ReadinessLoop::arm(LoopTimer& timer, Clock::duration after) {
    const Clock::time_point deadline = Clock::now() + after;
    if (timer.armed_) {
        const bool later = deadline > timer.deadline_;
        timer.deadline_ = deadline;
        later ? moveLater(timer) : moveEarlier(timer);
        return;
    }
    timer.deadline_ = deadline;
    timer.armed_ = true;
    timer.left_ = timer.right_ = nullptr;
    LoopTimer** link = timerLink(++timerCount_, timer.parent_);
    *link = &timer;
    moveEarlier(timer);
}

void ReadinessLoop::disarm(LoopTimer& timer) {
    if (!timer.armed_) return;
    timer.armed_ = false;
    // The last timer leaves its place first, so that it never stands in
    // for itself nor is found still a child of the timer it replaces.
    LoopTimer* lastParent = nullptr;
    LoopTimer** lastLink = timerLink(timerCount_--, lastParent);
    LoopTimer* const last = *lastLink;
    *lastLink = nullptr;
    if (last != &timer) {
        last->parent_ = timer.parent_;
        last->left_ = timer.left_;
        last->right_ = timer.right_;
        if (last->left_ != nullptr) last->left_->parent_ = last;
        if (last->right_ != nullptr) last->right_->parent_ = last;
        if (timer.parent_ == nullptr) {
            earliest_ = last;
        } else {
            (timer.parent_->left_ == &timer ? timer.parent_->left_ : timer.parent_->right_) = last;
        }
        // The last timer is due no earlier than its old ancestors, but it may
        // be due earlier than the ancestors of its new place.
        moveLater(*last);
        moveEarlier(*last);
    }
    timer.parent_ = timer.left_ = timer.right_ = nullptr;
}

LoopTimer** ReadinessLoop::timerLink(std::size_t position, LoopTimer*& parent) {
    parent = nullptr;
    LoopTimer** link = &earliest_;
    for (int bit = std::bit_width(position) - 2; bit >= 0; --bit) {
        parent = *link;
        link = ((position >> bit) & 1U) != 0 ? &parent->right_ : &parent->left_;
    }
    return link;
}

// Exchanges timer and its parent in the tree; their deadlines stay theirs.
void ReadinessLoop::swapWithParent(LoopTimer& timer) {
    LoopTimer& parent = *timer.parent_;
    LoopTimer* const childLeft = timer.left_;
    LoopTimer* const childRight = timer.right_;
    if (parent.left_ == &timer) {
        timer.left_ = &parent;
        timer.right_ = parent.right_;
        if (timer.right_ != nullptr) timer.right_->parent_ = &timer;
    } else {
        timer.right_ = &parent;
        timer.left_ = parent.left_;
        if (timer.left_ != nullptr) timer.left_->parent_ = &timer;
    }
    timer.parent_ = parent.parent_;
    if (timer.parent_ == nullptr) {
        earliest_ = &timer;
    } else {
        (timer.parent_->left_ == &parent ? timer.parent_->left_ : timer.parent_->right_) = &timer;
    }
    parent.parent_ = &timer;
    parent.left_ = childLeft;
    parent.right_ = childRight;
    if (childLeft != nullptr) childLeft->parent_ = &parent;
    if (childRight != nullptr) childRight->parent_ = &parent;
}

void ReadinessLoop::moveEarlier(LoopTimer& timer) {
    while (timer.parent_ != nullptr && timer.deadline_ < timer.parent_->deadline_)
        swapWithParent(timer);
}

void ReadinessLoop::moveLater(LoopTimer& timer) {
    for (;;) {
        LoopTimer* earlier = &timer;
        for (LoopTimer* child : {timer.left_, timer.right_})
            if (child != nullptr && child->deadline_ < earlier->deadline_) earlier = child;
        if (earlier == &timer) return;
        swapWithParent(*earlier);
    }
}

int ReadinessLoop::millisecondsToNextTimer() const {
    if (earliest_ == nullptr) return -1;
    const auto left = earliest_->deadline_ - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Rounded up, so the loop never wakes just before a deadline and waits again.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<decltype(left.count())>(milliseconds, INT_MAX));
}

void ReadinessLoop::runExpiredTimers() {
    const Clock::time_point now = Clock::now();
    // An expiry may arm or disarm any timer, itself included, so the earliest
    // is looked up afresh after each; one armed again runs no sooner than the
    // next turn, as its new deadline is after now.
    while (earliest_ != nullptr && earliest_->deadline_ <= now) {
        LoopTimer& timer = *earliest_;
        disarm(timer);
        timer.expiry_(timer.owner_, *this);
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
