#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace mirvane {

class ForwarderService;

// Serves one accepted connection: connects to the service's target, relays both
// directions until both have ended, then closes the target and the client.
asio::awaitable<void> handleClient(ForwarderService& service, asio::ip::tcp::socket clientConn);

// Switches Nagle off and keep-alive on (15 s idle, 15 s interval, 9 probes).
void tuneConnection(asio::ip::tcp::socket& socket);

}  // namespace mirvane
