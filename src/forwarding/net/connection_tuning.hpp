#pragma once

#include <asio/ip/tcp.hpp>

namespace mirvane {

// Keep-alive timing of every relayed connection.
inline constexpr int kKeepAliveIdleSeconds = 15;
inline constexpr int kKeepAliveIntervalSeconds = 15;
inline constexpr int kKeepAliveProbes = 9;

// Gives a relayed connection its options (relaySocketOptions, in the socket
// seam): Nagle off, keep-alive on with the timing above. Failures are
// ignored: the connection still relays without them.
void tuneConnection(asio::ip::tcp::socket& socket);

}  // namespace mirvane
