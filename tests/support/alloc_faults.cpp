// Linked into a test build of the forwarder: SIGUSR1 makes every C++
// allocation fail for one second, as when the system runs out of memory
// while clients keep connecting. Deallocation stays the system's.
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <new>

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
    std::signal(SIGUSR1, startFailing);
    return true;
}();

void* allocate(std::size_t size) {
    if (now() < __atomic_load_n(&failUntil, __ATOMIC_ACQUIRE)) throw std::bad_alloc();
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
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
