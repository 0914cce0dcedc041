#pragma once

#include <asio/ip/tcp.hpp>

#include "forwarding/shared/connection_count.hpp"

namespace mirvane {

// Connects an accepted connection to the target and starts relaying both of
// its directions; returns once they have started. The connection then closes
// itself (RelayedConnection) once both directions have ended, or at once when
// the target cannot be reached. False when memory ran out setting it up: the
// connection is then closed.
bool handleClient(asio::ip::tcp::socket clientConn, const asio::ip::tcp::endpoint& target,
                  CountedConnection counted);

}  // namespace mirvane
