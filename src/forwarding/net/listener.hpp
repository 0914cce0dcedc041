#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <system_error>

namespace mirvane {

// Opens a listening socket on every local address: one IPv6 socket that also
// takes IPv4 connections where the system can, else an IPv4 socket.
std::error_code openListener(asio::ip::tcp::acceptor& acceptor, std::uint16_t port);

}  // namespace mirvane
