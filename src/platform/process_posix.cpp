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

// The signals that ask the process to stop and that it stops on in order,
// and the one that asks it to read its configuration again: never SIGHUP,
// which a closing terminal sends too.
constexpr int kRequestSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1};
constexpr int kReloadSignal = SIGUSR1;

// The request signals the process was not started to ignore. Linux keeps a
// blocked signal pending even when its action is to ignore it, so one that
// is ignored (SIGHUP under nohup, SIGINT for a background job) must stay out
// of the set, or waiting would turn it into a request.
sigset_t requestSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kRequestSignals) {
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
    // mask and only waitForRequest ever takes these signals.
    const sigset_t requests = requestSignals();
    ::pthread_sigmask(SIG_BLOCK, &requests, nullptr);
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

ProcessRequest waitForRequest() {
    const sigset_t requests = requestSignals();
    int signal = 0;
    // Without any signal to wait for, the process serves until killed.
    while (::sigwait(&requests, &signal) != 0 || signal == 0) ::pause();
    return {signal == kReloadSignal, {signal}};
}

bool stopRequested() {
    sigset_t stops = requestSignals();
    sigdelset(&stops, kReloadSignal);
    sigset_t pending;
    if (::sigpending(&pending) != 0) return false;
    for (int signal : kRequestSignals)
        if (sigismember(&stops, signal) == 1 && sigismember(&pending, signal) == 1) return true;
    return false;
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
