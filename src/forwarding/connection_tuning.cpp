#include "forwarding/connection_tuning.hpp"

#include "forwarding/socket_platform.hpp"

namespace mirvane {

void tuneConnection(asio::ip::tcp::socket& socket) {
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    setKeepAliveTiming(socket, kKeepAliveIdleSeconds, kKeepAliveIntervalSeconds, kKeepAliveProbes,
                       ignored);
}

}  // namespace mirvane
