#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include "app/process.hpp"

namespace mirvane {

void prepareProcess() {
    std::signal(SIGPIPE, SIG_IGN);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::tm toLocalTime(std::time_t time) {
    std::tm local{};
    ::localtime_r(&time, &local);
    return local;
}

void waitForever() {
    for (;;) ::pause();
}

}  // namespace mirvane
