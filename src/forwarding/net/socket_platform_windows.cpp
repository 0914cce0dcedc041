// winsock2.h first: the other two build on its types.
#include <winsock2.h>

#include <mstcpip.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "forwarding/net/connection_tuning.hpp"
#include "forwarding/net/socket_platform.hpp"

namespace mirvane {
namespace {

// Per-socket keep-alive options of Windows 10 1709 and later, at IPPROTO_TCP
// level; MinGW's headers do not all define them yet.
constexpr int kTcpKeepIdle = 3;
constexpr int kTcpKeepCount = 16;
constexpr int kTcpKeepInterval = 17;

constexpr SocketOptionSetting kRelaySocketOptions[] = {
    {IPPROTO_TCP, TCP_NODELAY, 1},
    {SOL_SOCKET, SO_KEEPALIVE, 1},
    {IPPROTO_TCP, kTcpKeepIdle, kKeepAliveIdleSeconds},
    {IPPROTO_TCP, kTcpKeepInterval, kKeepAliveIntervalSeconds},
    {IPPROTO_TCP, kTcpKeepCount, kKeepAliveProbes},
};

// The older way, for systems without the per-socket keep-alive options: idle
// time and interval in milliseconds; the probe count stays the system's own.
void setKeepAliveValues(SOCKET socket) {
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(kKeepAliveIdleSeconds) * 1000;
    values.keepaliveinterval = static_cast<ULONG>(kKeepAliveIntervalSeconds) * 1000;
    DWORD returned = 0;
    ::WSAIoctl(socket, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
               nullptr);
}

std::error_code lastError() {
    return {::WSAGetLastError(), asio::system_category()};
}

// A connection's TCP statistics, Windows 10 1703 and later (SIO_TCP_INFO,
// TCP_INFO_v0), which MinGW's headers define only for builds that require
// that version.
constexpr DWORD kSioTcpInfo = _WSAIORW(IOC_VENDOR, 39);

struct TcpInfoV0 {
    int state;
    ULONG mss;
    ULONG64 connectionTimeMs;
    BOOLEAN timestampsEnabled;
    ULONG rttUs;
    ULONG minRttUs;
    ULONG bytesInFlight;
    ULONG cwnd;
    ULONG sndWnd;
    ULONG rcvWnd;
    ULONG rcvBuf;
    ULONG64 bytesOut;
    ULONG64 bytesIn;
    ULONG bytesReordered;
    ULONG bytesRetrans;
    ULONG fastRetrans;
    ULONG dupAcksIn;
    ULONG timeoutEpisodes;
    UCHAR synRetrans;
};

}  // namespace

std::span<const SocketOptionSetting> relaySocketOptions() {
    return kRelaySocketOptions;
}

bool tuneSocket(NativeSocket socket) {
    const SOCKET handle = socket;
    for (const SocketOptionSetting& option : kRelaySocketOptions) {
        const auto* value = reinterpret_cast<const char*>(&option.value);
        if (::setsockopt(handle, option.level, option.name, value, sizeof option.value) == 0)
            continue;
        // A system older than the per-socket keep-alive options takes the
        // timing in one older call instead.
        if (option.level == IPPROTO_TCP && option.name == kTcpKeepIdle) {
            setKeepAliveValues(handle);
            return true;
        }
        return false;
    }
    return true;
}

bool tuneListenerForAcceptedConnections(NativeSocket) {
    // Accepted sockets are tuned one by one here.
    return false;
}

std::error_code openStreamSocket(const asio::ip::tcp& protocol, NativeSocket& socket) {
    // Overlapped, so that a completion port can take it; never inherited by
    // a child process.
    const SOCKET handle = ::WSASocketW(protocol.family(), SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                       WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    socket = handle;
    return handle == INVALID_SOCKET ? lastError() : std::error_code();
}

std::error_code acceptIpv4Too(NativeSocket listener) {
    const DWORD off = 0;
    return ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off),
                        sizeof off) == 0
               ? std::error_code()
               : lastError();
}

std::error_code setListenerAddressUse(NativeSocket listener) {
    // Exclusive use makes any other bind to this port fail while we listen.
    // Windows' SO_REUSEADDR would do the opposite: let another socket bind the
    // port and take its connections over.
    const BOOL on = TRUE;
    return ::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                        reinterpret_cast<const char*>(&on), sizeof on) == 0
               ? std::error_code()
               : lastError();
}

std::error_code bindAndListen(NativeSocket listener, const asio::ip::tcp::endpoint& endpoint) {
    if (::bind(listener, endpoint.data(), static_cast<int>(endpoint.size())) != 0 ||
        ::listen(listener, listenBacklog()) != 0)
        return lastError();
    return {};
}

std::error_code duplicateListener(NativeSocket, NativeSocket&) {
    // A socket joins one completion port only, so one loop accepts for all.
    return asio::error::operation_not_supported;
}

std::error_code peerEndpoint(NativeSocket socket, asio::ip::tcp::endpoint& peer) {
    int length = static_cast<int>(peer.capacity());
    if (::getpeername(socket, peer.data(), &length) != 0)
        return {::WSAGetLastError(), asio::system_category()};
    peer.resize(static_cast<std::size_t>(length));
    return {};
}

std::error_code pendingError(NativeSocket socket) {
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
        error = ::WSAGetLastError();
    return {error, asio::system_category()};
}

std::error_code portableSocketError(const std::error_code& error) {
    // An overlapped operation reports the status it ended with as a system
    // error: a connection reset (STATUS_CONNECTION_RESET) reads as
    // ERROR_NETNAME_DELETED. Asio maps it for reads, writes and waits, but
    // hands a connect's on as it is.
    if (error.category() == asio::system_category() && error.value() == ERROR_NETNAME_DELETED)
        return asio::error::connection_reset;
    return error;
}

void stopListening(NativeSocket) {
    // A listening socket cannot be shut down here; closing it frees its port.
}

void closeSocket(NativeSocket socket, bool withReset) {
    const SOCKET handle = socket;
    if (withReset) {
        const linger abort{1, 0};
        ::setsockopt(handle, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
                     sizeof abort);
    }
    ::closesocket(handle);
}

bool isShortage(int error) {
    return error == WSAEMFILE || error == WSAENOBUFS || error == ERROR_NOT_ENOUGH_MEMORY;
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

std::optional<std::size_t> undeliveredBytes(NativeSocket socket) {
    // Windows counts the bytes sent and not yet acknowledged, but not those
    // still waiting to be sent: those wait only behind a peer's closed
    // window (Nagle is off), which then counts as one byte still to go, so
    // that a peer that takes nothing is never taken for one that took all.
    // Earlier systems, and wine, refuse the request: then nothing is known.
    DWORD version = 0;
    TcpInfoV0 info{};
    DWORD returned = 0;
    if (::WSAIoctl(socket, kSioTcpInfo, &version, sizeof version, &info, sizeof info, &returned,
                   nullptr, nullptr) != 0 ||
        returned < sizeof info)
        return std::nullopt;
    return std::max<std::size_t>(info.bytesInFlight, info.sndWnd == 0 ? 1 : 0);
}

void bufferLittleToSend(NativeSocket socket) {
    // With no send buffer, Windows completes a send only once its bytes are
    // acknowledged, and TCP acknowledges in order. Wine keeps the system's
    // smallest buffer instead (a few KiB), whose sends complete as it empties.
    const int none = 0;
    ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&none), sizeof none);
}

std::optional<std::chrono::milliseconds> sinceLastAcknowledgement(NativeSocket) {
    return std::nullopt;
}

bool takePendingError(NativeSocket socket) {
    const SOCKET handle = socket;
    int error = 0;
    int length = sizeof error;
    return ::getsockopt(handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) ==
               0 &&
           error != 0;
}

bool closedByFailure(NativeSocket socket) {
    // A receive reports a reset itself, unless another operation on the
    // socket took the report first (wine's wait for a failure can). A send
    // still fails then, where after an orderly end of the peer's stream it
    // succeeds; one of no bytes sends nothing.
    const char none = 0;
    return ::send(socket, &none, 0, 0) == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK;
}

bool atUrgentMark(NativeSocket socket) {
    // Windows answers the opposite question: whether no urgent data waits.
    u_long noUrgentData = 1;
    return ::ioctlsocket(socket, SIOCATMARK, &noUrgentData) == 0 && noUrgentData == 0;
}

}  // namespace mirvane
