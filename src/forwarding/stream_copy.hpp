#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace mirvane {

// Copies source to destination in order, unchanged, until the source ends or
// fails or a write fails; then half-closes: the destination's sending side and
// the source's receiving side. Never closes either socket.
asio::awaitable<void> copyStream(asio::ip::tcp::socket& source, asio::ip::tcp::socket& destination);

}  // namespace mirvane
