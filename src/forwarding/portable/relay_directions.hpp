#pragma once

#include <memory>

#include "forwarding/portable/relay_connection.hpp"

namespace mirvane {

// Starts relaying both directions of a connected pair. Each direction copies
// its source to its destination in order, unchanged, until the source ends or
// fails or a write fails, and then ends (RelayedConnection::endDirection). The connection stays
// alive until both have ended.
void relayBothDirections(std::shared_ptr<RelayedConnection> connection);

}  // namespace mirvane
