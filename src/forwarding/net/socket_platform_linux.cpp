#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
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

std::error_code lastError() {
    return {errno, asio::system_category()};
}

}  // namespace

std::span<const SocketOptionSetting> relaySocketOptions() {
    return kRelaySocketOptions;
}

bool tuneSocket(int socket) {
    bool all = true;
    for (const SocketOptionSetting& option : kRelaySocketOptions)
        all &= ::setsockopt(socket, option.level, option.name, &option.value,
                            sizeof option.value) == 0;
    return all;
}

bool tuneListenerForAcceptedConnections(int listener) {
    // Linux copies these from the listening socket into each accepted one,
    // and starts its keep-alive timer.
    return tuneSocket(listener);
}

std::error_code openStreamSocket(const asio::ip::tcp& protocol, int& socket) {
    socket = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return socket < 0 ? lastError() : std::error_code();
}

std::error_code acceptIpv4Too(int listener) {
    const int off = 0;
    return ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0
               ? std::error_code()
               : lastError();
}

std::error_code setListenerAddressUse(int listener) {
    // On Linux SO_REUSEADDR skips TIME_WAIT leftovers but never lets two
    // sockets listen on the same port.
    const int on = 1;
    return ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? std::error_code()
                                                                                 : lastError();
}

std::error_code bindAndListen(int listener, const asio::ip::tcp::endpoint& endpoint) {
    if (::bind(listener, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 ||
        ::listen(listener, listenBacklog()) != 0)
        return lastError();
    return {};
}

std::error_code duplicateListener(int listener, int& copy) {
    copy = ::fcntl(listener, F_DUPFD_CLOEXEC, 0);
    return copy < 0 ? lastError() : std::error_code();
}

std::error_code peerEndpoint(int socket, asio::ip::tcp::endpoint& peer) {
    socklen_t length = static_cast<socklen_t>(peer.capacity());
    if (::getpeername(socket, peer.data(), &length) != 0) return {errno, asio::system_category()};
    peer.resize(length);
    return {};
}

std::error_code pendingError(int socket) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    return {error, asio::system_category()};
}

std::error_code portableSocketError(const std::error_code& error) {
    // Asio's portable errors are this system's own.
    return error;
}

void stopListening(int listener) {
    // Takes it out of the listening state: new connections are refused, and
    // a listener with SO_REUSEADDR may bind its port while this one still
    // holds it, since it no longer listens.
    ::shutdown(listener, SHUT_RDWR);
}

void closeSocket(int socket, bool withReset) {
    if (withReset) {
        const linger abort{1, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(socket);
}

bool isShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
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

void bufferLittleToSend(int) {
    // The send queue is shown (undeliveredBytes): nothing to change.
}

std::optional<std::chrono::milliseconds> sinceLastAcknowledgement(int socket) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    return std::chrono::milliseconds(info.tcpi_last_ack_recv);
}

bool takePendingError(int socket) {
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0;
}

bool atUrgentMark(int socket) {
    return ::sockatmark(socket) == 1;
}

bool closedByFailure(int socket) {
    tcp_info info{};
    socklen_t length = sizeof info;
    // An ended stream leaves the connection in CLOSE_WAIT, or in TIME_WAIT or
    // a FIN state when its other side ended too; only a failure closes it.
    return ::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
           info.tcpi_state == TCP_CLOSE;
}

}  // namespace mirvane
