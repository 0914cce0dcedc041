// Linked into a test build of the forwarder with failing_allocations.cpp:
// SIGRTMIN makes every C++ allocation fail for one second, as when the system
// runs out of memory while clients keep connecting.
#include <csignal>
#include <ctime>

#include "support/failing_allocations.hpp"

namespace {

constexpr long long kFailingNanoseconds = 1'000'000'000;

// Allocation fails until this moment (CLOCK_MONOTONIC, nanoseconds).
long long failUntil = 0;

long long now() {
    timespec time{};
    ::clock_gettime(CLOCK_MONOTONIC, &time);
    return time.tv_sec * 1'000'000'000LL + time.tv_nsec;
}

void startFailing(int) {
    __atomic_store_n(&failUntil, now() + kFailingNanoseconds, __ATOMIC_RELEASE);
}

// Installed before main runs.
const bool installed = [] {
    std::signal(SIGRTMIN, startFailing);
    return true;
}();

}  // namespace

bool mirvane::testing::allocationFailsNow() {
    return now() < __atomic_load_n(&failUntil, __ATOMIC_ACQUIRE);
}
