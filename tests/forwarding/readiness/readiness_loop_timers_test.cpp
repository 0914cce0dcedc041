// The epoll loop's timers, in process on a loop of their own: each runs once
// per arming, never before its deadline, in deadline order, and an expiry may
// arm or disarm any timer, itself included.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "forwarding/readiness/readiness_loop_linux.hpp"

namespace mirvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A timer whose expiry runs what the test gives it.
struct Probe {
    void expired(ReadinessLoop& loop) { onExpiry(loop); }

    std::function<void(ReadinessLoop&)> onExpiry = [](ReadinessLoop&) {};
    LoopTimer timer{*this};
};

// Runs a loop on this thread with setUp as its first task, until an expiry
// stops it; false when it had to be stopped from another thread after a long
// while (a timer never expired). Not a timer of the loop's own: a fault in
// the timers could keep that one from expiring too.
bool runLoop(const std::function<void(ReadinessLoop&)>& setUp) {
    std::error_code error;
    std::unique_ptr<ReadinessLoop> loop = ReadinessLoop::open(error);
    if (loop == nullptr) {
        ADD_FAILURE() << error.message();
        return false;
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool over = false;
    bool gaveUp = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (changed.wait_for(lock, 20s, [&] { return over; })) return;
        gaveUp = true;
        loop->requestStop();
    });
    loop->post(setUp);
    loop->run();
    {
        std::lock_guard lock(mutex);
        over = true;
    }
    changed.notify_one();
    watchdog.join();
    return !gaveUp;
}

TEST(ReadinessLoopTimers, ManyTimersArmedRearmedAndDisarmedRunOncePerArmingInDeadlineOrder) {
    constexpr int kTimers = 3000;
    std::mt19937 random(20240611);
    auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
    auto someTime = [&] { return std::chrono::microseconds(random() % 40000); };

    std::vector<Probe> probes(kTimers);
    // What the test expects of each: armed and not yet expired.
    std::vector<bool> armed(kTimers, false);
    int stillArmed = 0;
    int expiries = 0;
    std::vector<Clock::time_point> order;
    bool early = false;
    bool unexpected = false;

    auto arm = [&](ReadinessLoop& loop, int i) {
        loop.arm(probes[i].timer, someTime());
        if (!armed[i]) ++stillArmed;
        armed[i] = true;
    };
    auto disarm = [&](ReadinessLoop& loop, int i) {
        loop.disarm(probes[i].timer);
        if (armed[i]) --stillArmed;
        armed[i] = false;
    };
    for (int i = 0; i < kTimers; ++i) {
        probes[i].onExpiry = [&, i](ReadinessLoop& loop) {
            ++expiries;
            order.push_back(probes[i].timer.deadline());
            early = early || probes[i].timer.deadline() > Clock::now();
            unexpected = unexpected || !armed[i] || probes[i].timer.armed();
            armed[i] = false;
            --stillArmed;
            // Some arm themselves again, some arm or disarm another.
            if (chance(20)) arm(loop, i);
            if (chance(10)) disarm(loop, static_cast<int>(random() % kTimers));
            if (chance(10)) arm(loop, static_cast<int>(random() % kTimers));
            if (stillArmed == 0) loop.requestStop();
        };
    }

    ASSERT_TRUE(runLoop([&](ReadinessLoop& loop) {
        for (int i = 0; i < kTimers; ++i) arm(loop, i);
        // Some move to a new deadline, earlier or later, some are taken back,
        // and some that were never armed are disarmed to no effect.
        for (int i = 0; i < kTimers; ++i) {
            if (chance(30)) arm(loop, i);
            if (chance(10)) disarm(loop, i);
            if (chance(5)) disarm(loop, i);
        }
    })) << stillArmed
        << " timers never expired";

    EXPECT_FALSE(early) << "a timer expired before its deadline";
    EXPECT_FALSE(unexpected) << "a timer expired that was not armed, or was still armed";
    EXPECT_GT(expiries, kTimers / 2);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "expiries out of deadline order";
    for (const Probe& probe : probes) EXPECT_FALSE(probe.timer.armed());
}

TEST(ReadinessLoopTimers, ArmingAnArmedTimerMovesItsDeadlineEarlierOrLater) {
    Probe movedEarlier;
    Probe movedLater;
    Probe last;
    std::vector<const Probe*> expired;
    for (Probe* probe : {&movedEarlier, &movedLater, &last})
        probe->onExpiry = [&, probe](ReadinessLoop&) { expired.push_back(probe); };
    last.onExpiry = [&](ReadinessLoop& loop) {
        expired.push_back(&last);
        loop.requestStop();
    };

    ASSERT_TRUE(runLoop([&](ReadinessLoop& loop) {
        loop.arm(movedEarlier.timer, 50s);
        loop.arm(movedLater.timer, 1ms);
        loop.arm(last.timer, 40ms);
        loop.arm(movedEarlier.timer, 2ms);
        loop.arm(movedLater.timer, 50s);
    }));

    EXPECT_EQ(expired, (std::vector<const Probe*>{&movedEarlier, &last}));
    EXPECT_TRUE(movedLater.timer.armed());
}

// Timers all past their deadlines run in one turn; what one of them does to
// the others takes effect within that turn.
TEST(ReadinessLoopTimers, AnExpiryMayDisarmOrArmAnyTimerItselfIncludedEvenWhenDueInTheSameTurn) {
    Probe first;
    Probe disarmedWhileDue;
    Probe armedByFirst;
    Probe neverArmed;
    std::vector<std::string> ran;
    first.onExpiry = [&](ReadinessLoop& loop) {
        ran.push_back(ran.empty() ? "first" : "first again");
        if (ran.size() > 1) return;
        loop.disarm(disarmedWhileDue.timer);
        loop.disarm(neverArmed.timer);
        loop.arm(first.timer, 1ms);
        loop.arm(armedByFirst.timer, 5ms);
    };
    disarmedWhileDue.onExpiry = [&](ReadinessLoop&) { ran.push_back("disarmed"); };
    neverArmed.onExpiry = [&](ReadinessLoop&) { ran.push_back("never armed"); };
    armedByFirst.onExpiry = [&](ReadinessLoop& loop) {
        ran.push_back("armed by first");
        loop.requestStop();
    };

    ASSERT_TRUE(runLoop([&](ReadinessLoop& loop) {
        loop.arm(first.timer, 1ms);
        loop.arm(disarmedWhileDue.timer, 2ms);
        // Both are due by the end of this task, so one turn finds both.
        std::this_thread::sleep_for(5ms);
    }));

    EXPECT_EQ(ran, (std::vector<std::string>{"first", "first again", "armed by first"}));
    for (const Probe* probe : {&first, &disarmedWhileDue, &armedByFirst, &neverArmed})
        EXPECT_FALSE(probe->timer.armed());
}

}  // namespace
}  // namespace mirvane
