// Replaces the C++ allocation functions of the test binary it is linked into.
// In a translation unit of its own, so that the compiler sees no allocation
// and deallocation of the tests' own code through them.
#include "support/allocation_switch.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> allocationsFail{false};

void* allocate(std::size_t size) {
    if (allocationsFail.load(std::memory_order_relaxed)) throw std::bad_alloc();
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

}  // namespace

namespace mirvane::testing {

void setAllocationsFail(bool fail) {
    allocationsFail.store(fail, std::memory_order_relaxed);
}

}  // namespace mirvane::testing

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
