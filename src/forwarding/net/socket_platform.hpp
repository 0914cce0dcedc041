#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <system_error>

namespace mirvane {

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

// Gives the listener the relay's connection options (tuneConnection) where the system passes a
// listener's options on to the connections it accepts, sparing those calls on every connection.
// False where it does not, or an option failed: then tune each accepted connection.
bool tuneListenerForAcceptedConnections(asio::ip::tcp::acceptor& acceptor);

// Lets a listener bind over connections of an earlier run still lingering in
// their closing states, while still failing when another socket holds the port.
void setListenerAddressUse(asio::ip::tcp::acceptor& acceptor, std::error_code& error);

// Makes share a second handle, on its own event loop, to the same listening
// socket, so that several loops accept from one queue of pending connections.
// Fails where the system cannot share a listener between loops.
std::error_code shareListener(asio::ip::tcp::acceptor& listener, asio::ip::tcp::acceptor& share);

// The largest listen backlog the system grants.
int listenBacklog();

// False only for accept failures that mean the listening socket itself is
// unusable (closed, not a socket, not listening, or its accept cancelled);
// every other failure is temporary and the accept loop pauses and retries.
bool isTemporaryAcceptError(const std::error_code& error);

// Bytes sent on a connected socket that its peer has not acknowledged yet,
// or none when the system cannot tell.
std::optional<std::size_t> undeliveredBytes(asio::ip::tcp::socket::native_handle_type socket);

// How long ago a connected socket last received an acknowledgement from its
// peer, or none when the system cannot tell.
std::optional<std::chrono::milliseconds> sinceLastAcknowledgement(
    asio::ip::tcp::socket::native_handle_type socket);

// Whether a relay can wait on a connected socket for an error without a
// cost per socket beyond the wait itself.
bool watchesForErrors();

// Takes the error the system holds for a socket; false when it holds none.
bool takePendingError(asio::ip::tcp::socket::native_handle_type socket);

// True when the system has closed a connection that failed (reset, timed
// out), as opposed to one whose peer ended its stream.
bool closedByFailure(asio::ip::tcp::socket::native_handle_type socket);

// Closes a connected socket with a reset instead of an orderly end.
void closeWithReset(asio::ip::tcp::socket::native_handle_type socket);

}  // namespace mirvane
