// Linked into a test build of the forwarder: its accept(2) and accept4(2) fail with a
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
using Accept4Call = int (*)(int, sockaddr*, socklen_t*, int);

// The system's calls, or the sanitizer's wrappers around them.
AcceptCall realAccept() {
    static const auto real = reinterpret_cast<AcceptCall>(::dlsym(RTLD_NEXT, "accept"));
    return real;
}
Accept4Call realAccept4() {
    static const auto real = reinterpret_cast<Accept4Call>(::dlsym(RTLD_NEXT, "accept4"));
    return real;
}

bool connectionWaiting(int listener) {
    pollfd waiting{listener, POLLIN, 0};
    return ::poll(&waiting, 1, 0) == 1;
}

// True, with errno set, when this call is to fail.
bool nextCallFails(int listener) {
    if (!connectionWaiting(listener)) return false;
    const std::size_t fault = nextFault.fetch_add(1);
    if (fault >= std::size(kFaults)) return false;
    errno = kFaults[fault];
    return true;
}

}  // namespace

extern "C" int accept(int listener, sockaddr* address, socklen_t* length) {
    if (nextCallFails(listener)) return -1;
    return realAccept()(listener, address, length);
}

extern "C" int accept4(int listener, sockaddr* address, socklen_t* length, int flags) {
    if (nextCallFails(listener)) return -1;
    return realAccept4()(listener, address, length, flags);
}
