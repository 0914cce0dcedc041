#include "forwarding/net/listener.hpp"

#include <asio/ip/v6_only.hpp>

#include "forwarding/net/socket_platform.hpp"

namespace mirvane {
namespace {

using asio::ip::tcp;

// Opens a dual-stack IPv6 socket; v6_only is set off explicitly since some
// systems default it to on.
std::error_code openDualStack(tcp::acceptor& acceptor) {
    std::error_code error;
    acceptor.open(tcp::v6(), error);
    if (!error) acceptor.set_option(asio::ip::v6_only(false), error);
    if (error && acceptor.is_open()) {
        std::error_code ignored;
        acceptor.close(ignored);
    }
    return error;
}

}  // namespace

std::error_code openListener(tcp::acceptor& acceptor, std::uint16_t port) {
    std::error_code error = openDualStack(acceptor);
    tcp::endpoint endpoint(tcp::v6(), port);
    if (error) {
        endpoint = tcp::endpoint(tcp::v4(), port);
        error.clear();
        acceptor.open(tcp::v4(), error);
        if (error) return error;
    }
    setListenerAddressUse(acceptor, error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(listenBacklog(), error);
    if (error) {
        std::error_code ignored;
        acceptor.close(ignored);
    }
    return error;
}

}  // namespace mirvane
