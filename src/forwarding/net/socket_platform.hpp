#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <system_error>

// NativeSocket, the socket as the system knows it: a descriptor on Linux, a
// SOCKET on Windows (native_socket_linux.hpp, native_socket_windows.hpp; the
// build makes this platform's the one included here). Asio's socket handles
// convert to it.
#include "forwarding/net/native_socket.hpp"

namespace mirvane {

// No socket: -1 on Linux, INVALID_SOCKET (all bits set) on Windows.
inline constexpr NativeSocket kNoSocket = static_cast<NativeSocket>(-1);

// One integer socket option, as the system names it.
struct SocketOptionSetting {
    int level;
    int name;
    int value;
};

// The options every relayed connection gets, in this system's terms: Nagle
// off, keep-alive on with the relay's timing (connection_tuning.hpp). The one
// list that every engine applies, whether through a listener that passes it
// on, to each connection on its own, or through a ring.
std::span<const SocketOptionSetting> relaySocketOptions();

// Gives any socket the relay's options (relaySocketOptions); false when one
// failed. The connection still relays without them.
bool tuneSocket(NativeSocket socket);

// Gives the listener the relay's connection options where the system passes a
// listener's options on to the connections it accepts, sparing those calls on
// every connection. False where it does not, or an option failed: then tune
// each accepted connection.
bool tuneListenerForAcceptedConnections(NativeSocket listener);

// Opens a TCP socket of the family, not inherited by child processes, made for
// the event loops of this system (overlapped on Windows).
std::error_code openStreamSocket(const asio::ip::tcp& protocol, NativeSocket& socket);

// Lets an IPv6 listener take IPv4 connections too; some systems default to not.
std::error_code acceptIpv4Too(NativeSocket listener);

// Lets a listener bind over connections of an earlier run still lingering in
// their closing states, while still failing when another socket holds the port.
std::error_code setListenerAddressUse(NativeSocket listener);

// Binds a socket to the endpoint and listens with the largest backlog.
std::error_code bindAndListen(NativeSocket listener, const asio::ip::tcp::endpoint& endpoint);

// A second handle to the same listening socket, so that several loops accept
// from one queue of pending connections. Fails where the system cannot share
// a listener between loops.
std::error_code duplicateListener(NativeSocket listener, NativeSocket& copy);

// The address and port of a connected socket's peer.
std::error_code peerEndpoint(NativeSocket socket, asio::ip::tcp::endpoint& peer);

// The error a socket holds for its last failed operation (a connect, say),
// taking it; none when it holds none.
std::error_code pendingError(NativeSocket socket);

// An error a socket operation reported, in Asio's portable terms where the
// system reports it in terms of its own: Windows completes an overlapped
// connect whose connection was reset with ERROR_NETNAME_DELETED, which Asio
// maps to a reset for reads and writes but not for a connect. Elsewhere the
// error is returned as it is.
std::error_code portableSocketError(const std::error_code& error);

// Stops a listening socket taking connections at once, before it is closed:
// where the system allows (Linux), its port can be listened on again by a
// socket with setListenerAddressUse right away, and waits for a connection on
// it end. Elsewhere only closing it does that, and this does nothing.
void stopListening(NativeSocket listener);

// Closes a socket; with a reset instead of an orderly end when asked.
void closeSocket(NativeSocket socket, bool withReset = false);

// True for the failures that mean the process or system ran out of
// descriptors, buffers or memory, rather than anything about one connection.
bool isShortage(int error);

// The largest listen backlog the system grants.
int listenBacklog();

// False only for accept failures that mean the listening socket itself is
// unusable (closed, not a socket, not listening, or its accept cancelled);
// every other failure is temporary and the accept loop pauses and retries.
bool isTemporaryAcceptError(const std::error_code& error);

// Bytes sent on a connected socket that its peer has not acknowledged yet,
// or none when the system cannot tell.
std::optional<std::size_t> undeliveredBytes(NativeSocket socket);

// Has the system keep as little as it can of what is sent on a connected
// socket: where it shows no unacknowledged bytes (undeliveredBytes), a send
// that completes then has left little (Windows: nothing) still on its way.
void bufferLittleToSend(NativeSocket socket);

// How long ago a connected socket last received an acknowledgement from its
// peer, or none when the system cannot tell.
std::optional<std::chrono::milliseconds> sinceLastAcknowledgement(NativeSocket socket);

// Takes the error the system holds for a socket; false when it holds none.
bool takePendingError(NativeSocket socket);

// True when the system has closed a connection that failed (reset, timed
// out), as opposed to one whose peer ended its stream.
bool closedByFailure(NativeSocket socket);

// True when the next byte to read from a connected socket is its peer's
// urgent byte (MSG_OOB). A read stops short there, and a splice moves
// nothing, though the stream goes on after it: neither means the socket is
// empty or has ended.
bool atUrgentMark(NativeSocket socket);

}  // namespace mirvane
