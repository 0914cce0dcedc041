#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <system_error>

#include "forwarding/net/socket_platform.hpp"

namespace mirvane {

// A listening socket, owned: it closes when this goes, unless released first.
class ListeningSocket {
  public:
    ListeningSocket() = default;
    ListeningSocket(NativeSocket socket, const asio::ip::tcp& protocol)
        : socket_(socket), ipv6_(protocol == asio::ip::tcp::v6()) {}
    ListeningSocket(ListeningSocket&& other) noexcept
        : socket_(other.release()), ipv6_(other.ipv6_) {}
    ListeningSocket& operator=(ListeningSocket&& other) noexcept;
    ~ListeningSocket();

    NativeSocket handle() const { return socket_; }
    asio::ip::tcp protocol() const { return ipv6_ ? asio::ip::tcp::v6() : asio::ip::tcp::v4(); }
    bool isOpen() const { return socket_ != kNoSocket; }

    // Hands the socket over to the caller, who closes it from then on.
    NativeSocket release();

    // Closes the socket now, if open.
    void close() {
        if (isOpen()) closeSocket(release());
    }

  private:
    NativeSocket socket_ = kNoSocket;
    bool ipv6_ = false;
};

// Opens a listening socket on every local address: one IPv6 socket that also
// takes IPv4 connections where the system can, else an IPv4 socket.
std::error_code openListener(std::uint16_t port, ListeningSocket& listener);

}  // namespace mirvane
