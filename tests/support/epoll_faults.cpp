// Linked into a test build of the forwarder: from SIGRTMIN until SIGUSR2 every
// epoll_ctl(EPOLL_CTL_ADD) fails with ENOSPC, as when the user's
// max_user_watches is used up or the kernel has no memory for another watch.
// Removals and the registrations made before the signal are left alone.
#include <dlfcn.h>
#include <sys/epoll.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace {

std::atomic<bool> addsFail{false};

void startFailing(int) {
    addsFail.store(true);
}
void stopFailing(int) {
    addsFail.store(false);
}

// Installed before main runs.
const bool installed = [] {
    std::signal(SIGRTMIN, startFailing);
    std::signal(SIGUSR2, stopFailing);
    return true;
}();

using EpollCtlCall = int (*)(int, int, int, epoll_event*);

// The system's call, or the sanitizer's wrapper around it.
EpollCtlCall realEpollCtl() {
    static const auto real = reinterpret_cast<EpollCtlCall>(::dlsym(RTLD_NEXT, "epoll_ctl"));
    return real;
}

}  // namespace

extern "C" int epoll_ctl(int epoll, int operation, int fd, epoll_event* event) {
    if (operation == EPOLL_CTL_ADD && addsFail.load()) {
        errno = ENOSPC;
        return -1;
    }
    return realEpollCtl()(epoll, operation, fd, event);
}
