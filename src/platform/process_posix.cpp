#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>

#include "platform/process.hpp"

namespace mirvane {
namespace {

// The signals that ask the process to stop and that it stops on in order.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The stop signals the process was not started to ignore. Linux keeps a
// blocked signal pending even when its action is to ignore it, so one that
// is ignored (SIGHUP under nohup, SIGINT for a background job) must stay out
// of the set, or waiting would turn it into a stop.
sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kStopSignals) {
        struct sigaction action {};
        if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler != SIG_IGN)
            sigaddset(&set, signal);
    }
    return set;
}

}  // namespace

void prepareProcess() {
    // A standard stream that was closed would be reused by the next socket or
    // file the program opens, and console lines would then be written into it.
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", O_RDWR);
    std::signal(SIGPIPE, SIG_IGN);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Blocked here, before any thread exists, so every thread inherits the
    // mask and only waitForStopRequest ever takes these signals.
    const sigset_t stop = stopSignals();
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

unsigned usableProcessorCount() {
    // The kernel refuses a set smaller than its own processor mask, so the set
    // grows until it fits: hosts may number their processors past 1024.
    for (int processors = CPU_SETSIZE; processors <= (1 << 20); processors *= 2) {
        cpu_set_t* set = CPU_ALLOC(processors);
        if (set == nullptr) break;
        const std::size_t size = CPU_ALLOC_SIZE(processors);
        const bool known = ::sched_getaffinity(0, size, set) == 0;
        const int error = errno;
        const int count = known ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (known) return static_cast<unsigned>(std::max(count, 1));
        if (error != EINVAL) break;
    }
    return std::max(std::thread::hardware_concurrency(), 1u);
}

std::tm toLocalTime(std::time_t time) {
    std::tm local{};
    ::localtime_r(&time, &local);
    return local;
}

StopRequest waitForStopRequest() {
    const sigset_t stop = stopSignals();
    int signal = 0;
    // Without any stop signal to wait for, the process serves until killed.
    while (::sigwait(&stop, &signal) != 0 || signal == 0) ::pause();
    return {signal};
}

void endAsRequested(StopRequest request) {
    std::signal(request.reason, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, request.reason);
    ::raise(request.reason);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::_exit(128 + request.reason);
}

}  // namespace mirvane
