// winsock2.h first: the other two build on its types.
#include <winsock2.h>

#include <mstcpip.h>
#include <ws2tcpip.h>

#include "forwarding/socket_option.hpp"
#include "forwarding/socket_platform.hpp"

namespace mirvane {
namespace {

// Per-socket keep-alive options of Windows 10 1709 and later, at IPPROTO_TCP
// level; MinGW's headers do not all define them yet.
constexpr int kTcpKeepIdle = 3;
constexpr int kTcpKeepCount = 16;
constexpr int kTcpKeepInterval = 17;

// The older way, for systems without the options above: idle time and
// interval in milliseconds; the probe count stays the system's own.
void setKeepAliveValues(asio::ip::tcp::socket& socket, int idleSeconds, int intervalSeconds,
                        std::error_code& error) {
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(idleSeconds) * 1000;
    values.keepaliveinterval = static_cast<ULONG>(intervalSeconds) * 1000;
    DWORD returned = 0;
    if (::WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0,
                   &returned, nullptr, nullptr) != 0) {
        error.assign(::WSAGetLastError(), asio::system_category());
    } else {
        error.clear();
    }
}

}  // namespace

void setKeepAliveTiming(asio::ip::tcp::socket& socket, int idleSeconds, int intervalSeconds,
                        int probeCount, std::error_code& error) {
    using KeepIdle = IntegerSocketOption<IPPROTO_TCP, kTcpKeepIdle>;
    using KeepInterval = IntegerSocketOption<IPPROTO_TCP, kTcpKeepInterval>;
    using KeepCount = IntegerSocketOption<IPPROTO_TCP, kTcpKeepCount>;
    socket.set_option(KeepIdle(idleSeconds), error);
    if (error) {
        setKeepAliveValues(socket, idleSeconds, intervalSeconds, error);
        return;
    }
    socket.set_option(KeepInterval(intervalSeconds), error);
    if (!error) socket.set_option(KeepCount(probeCount), error);
}

bool tuneListenerForAcceptedConnections(asio::ip::tcp::acceptor&) {
    // Accepted sockets are tuned one by one here.
    return false;
}

void setListenerAddressUse(asio::ip::tcp::acceptor& acceptor, std::error_code& error) {
    // Exclusive use makes any other bind to this port fail while we listen.
    // Windows' SO_REUSEADDR would do the opposite: let another socket bind the
    // port and take its connections over.
    using ExclusiveAddressUse = IntegerSocketOption<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    acceptor.set_option(ExclusiveAddressUse(true), error);
}

std::error_code shareListener(asio::ip::tcp::acceptor&, asio::ip::tcp::acceptor&) {
    // A socket joins one completion port only, so one loop accepts for all.
    return asio::error::operation_not_supported;
}

int listenBacklog() {
    // SOMAXCONN asks Winsock for its largest reasonable backlog.
    return SOMAXCONN;
}

bool isTemporaryAcceptError(const std::error_code& error) {
    // Only a listening socket that is itself unusable ends the accept loop:
    // not a socket or closed (WSAENOTSOCK, WSAEBADF), not listening
    // (WSAEINVAL), a bad address buffer (WSAEFAULT), Winsock not started
    // (WSANOTINITIALISED), or the accept cancelled because the listener was
    // closed. Every other failure passes with time or belongs to one pending
    // connection (shortages, resets, aborts, network errors, anything
    // unknown) and gets the 100 ms pause, so that no repeated error can make
    // the loop spin.
    if (error == asio::error::operation_aborted) return false;
    if (error.category() != asio::system_category()) return true;
    switch (error.value()) {
        case WSAENOTSOCK:
        case WSAEBADF:
        case WSAEINVAL:
        case WSAEFAULT:
        case WSANOTINITIALISED:
            return false;
        default:
            return true;
    }
}

using NativeSocket = asio::ip::tcp::socket::native_handle_type;

std::optional<std::size_t> undeliveredBytes(NativeSocket) {
    // Windows reports no send queue that a relay could wait on.
    return std::nullopt;
}

std::optional<std::chrono::milliseconds> sinceLastAcknowledgement(NativeSocket) {
    return std::nullopt;
}

bool watchesForErrors() {
    // Asio waits for a socket's errors through its select thread, which
    // scales with the number of sockets and sees no reset anyway: a
    // receive or send reports it.
    return false;
}

bool takePendingError(NativeSocket socket) {
    const SOCKET handle = socket;
    int error = 0;
    int length = sizeof error;
    return ::getsockopt(handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) ==
               0 &&
           error != 0;
}

bool closedByFailure(NativeSocket) {
    // A receive on Windows reports a reset itself.
    return false;
}

void closeWithReset(NativeSocket socket) {
    const SOCKET handle = socket;
    const linger abort{1, 0};
    ::setsockopt(handle, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
                 sizeof abort);
    ::closesocket(handle);
}

}  // namespace mirvane
