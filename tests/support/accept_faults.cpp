// Linked into a test build of the forwarder: its accept(2) fails with a
// series of errors, one per call, while a connection is waiting, before it
// accepts for real. The errors are those that the kernel may return for a
// pending connection or a passing shortage, which the accept loop must
// survive; there are more of them than the forwarder has event loops, so
// every loop meets at least one.
#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <iterator>

namespace {

constexpr int kFaults[] = {ENOMEM,       ENETDOWN,   ENOPROTOOPT, EHOSTDOWN, ENONET,
                           EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH, EPERM,     ENOBUFS};

std::atomic<std::size_t> nextFault{0};

using AcceptCall = int (*)(int, sockaddr*, socklen_t*);

// The system's accept, or the sanitizer's wrapper around it.
AcceptCall realAccept() {
    static const auto real = reinterpret_cast<AcceptCall>(::dlsym(RTLD_NEXT, "accept"));
    return real;
}

bool connectionWaiting(int listener) {
    pollfd waiting{listener, POLLIN, 0};
    return ::poll(&waiting, 1, 0) == 1;
}

}  // namespace

extern "C" int accept(int listener, sockaddr* address, socklen_t* length) {
    if (connectionWaiting(listener)) {
        const std::size_t fault = nextFault.fetch_add(1);
        if (fault < std::size(kFaults)) {
            errno = kFaults[fault];
            return -1;
        }
    }
    return realAccept()(listener, address, length);
}
