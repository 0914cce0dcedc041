#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "forwarding/net/connection_tuning.hpp"
#include "forwarding/net/socket_platform.hpp"

namespace mirvane {
namespace {

constexpr SocketOptionSetting kRelaySocketOptions[] = {
    {IPPROTO_TCP, TCP_NODELAY, 1},
    {SOL_SOCKET, SO_KEEPALIVE, 1},
    {IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSeconds},
    {IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSeconds},
    {IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes},
};

// Sets every relay option on a connected or a listening socket alike; false
// when one failed.
bool setRelayOptions(int fd) {
    bool all = true;
    for (const SocketOptionSetting& option : kRelaySocketOptions)
        all &= ::setsockopt(fd, option.level, option.name, &option.value, sizeof option.value) == 0;
    return all;
}

}  // namespace

std::span<const SocketOptionSetting> relaySocketOptions() {
    return kRelaySocketOptions;
}

void tuneConnection(asio::ip::tcp::socket& socket) {
    setRelayOptions(socket.native_handle());
}

bool tuneListenerForAcceptedConnections(asio::ip::tcp::acceptor& acceptor) {
    // Linux copies these from the listening socket into each accepted one,
    // and starts its keep-alive timer.
    return setRelayOptions(acceptor.native_handle());
}

void setListenerAddressUse(asio::ip::tcp::acceptor& acceptor, std::error_code& error) {
    // On Linux SO_REUSEADDR skips TIME_WAIT leftovers but never lets two
    // sockets listen on the same port.
    acceptor.set_option(asio::socket_base::reuse_address(true), error);
}

std::error_code shareListener(asio::ip::tcp::acceptor& listener, asio::ip::tcp::acceptor& share) {
    int fd = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return {errno, asio::system_category()};
    std::error_code error;
    share.assign(listener.local_endpoint().protocol(), fd, error);
    if (error) ::close(fd);
    return error;
}

int listenBacklog() {
    // The kernel silently caps the backlog at net.core.somaxconn.
    return INT_MAX;
}

bool isTemporaryAcceptError(const std::error_code& error) {
    // Only a listening socket that is itself unusable ends the accept loop:
    // closed or never a socket (EBADF, ENOTSOCK), not listening (EINVAL), a
    // bad address buffer (EFAULT), or its wait cancelled because the listener
    // was closed. Every other failure passes with time or belongs to one
    // pending connection: a shortage (EMFILE, ENFILE, ENOBUFS, ENOMEM), an
    // interruption or timeout, a connection aborted or reset by its peer, a
    // network error the kernel hands on from the new connection (EPROTO,
    // ENETDOWN, EHOSTUNREACH, ...), a firewall refusal (EPERM), and anything
    // unknown. All of those get the same 100 ms pause, not an immediate retry,
    // so that no error the kernel keeps returning can make the loop spin; a
    // pending network error is rare enough that the pause costs nothing.
    // Categories compared by address, as their operator== does, without a
    // call on the category object: under UBSan such a call can be the
    // process's first dynamic type check, which needs a descriptor of its
    // own, and this runs exactly when descriptors have run out.
    if (&error.category() != &asio::system_category()) return true;
    switch (error.value()) {
        case EBADF:
        case ENOTSOCK:
        case EINVAL:
        case EFAULT:
        case ECANCELED:  // asio::error::operation_aborted
            return false;
        default:
            return true;
    }
}

std::optional<std::size_t> undeliveredBytes(int socket) {
    int queued = 0;
    if (::ioctl(socket, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
    return static_cast<std::size_t>(queued);
}

std::optional<std::chrono::milliseconds> sinceLastAcknowledgement(int socket) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    return std::chrono::milliseconds(info.tcpi_last_ack_recv);
}

bool watchesForErrors() {
    // An epoll wait for errors costs its registration only.
    return true;
}

bool takePendingError(int socket) {
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0;
}

bool closedByFailure(int socket) {
    tcp_info info{};
    socklen_t length = sizeof info;
    // An ended stream leaves the connection in CLOSE_WAIT, or in TIME_WAIT or
    // a FIN state when its other side ended too; only a failure closes it.
    return ::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
           info.tcpi_state == TCP_CLOSE;
}

void closeWithReset(int socket) {
    const linger abort{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(socket);
}

}  // namespace mirvane
