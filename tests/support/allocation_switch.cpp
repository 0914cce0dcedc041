// Linked into an in-process test with failing_allocations.cpp: the test
// switches the failure on and off itself.
#include "support/allocation_switch.hpp"

#include <atomic>

#include "support/failing_allocations.hpp"

namespace {

std::atomic<bool> allocationsFail{false};

}  // namespace

namespace mirvane::testing {

void setAllocationsFail(bool fail) {
    allocationsFail.store(fail, std::memory_order_relaxed);
}

bool allocationFailsNow() {
    return allocationsFail.load(std::memory_order_relaxed);
}

}  // namespace mirvane::testing
