#include "forwarding/net/listener.hpp"

#include <utility>

namespace mirvane {
namespace {

using asio::ip::tcp;

// Opens a dual-stack IPv6 socket where the system can, else an IPv4 one.
// v6_only is set off explicitly since some systems default it to on.
std::error_code openEitherFamily(ListeningSocket& opened) {
    NativeSocket socket = kNoSocket;
    if (!openStreamSocket(tcp::v6(), socket)) {
        ListeningSocket dualStack(socket, tcp::v6());
        if (!acceptIpv4Too(socket)) {
            opened = std::move(dualStack);
            return {};
        }
    }
    if (std::error_code error = openStreamSocket(tcp::v4(), socket)) return error;
    opened = ListeningSocket(socket, tcp::v4());
    return {};
}

}  // namespace

ListeningSocket& ListeningSocket::operator=(ListeningSocket&& other) noexcept {
    if (this != &other) {
        if (isOpen()) closeSocket(socket_);
        ipv6_ = other.ipv6_;
        socket_ = other.release();
    }
    return *this;
}

ListeningSocket::~ListeningSocket() {
    if (isOpen()) closeSocket(socket_);
}

NativeSocket ListeningSocket::release() {
    return std::exchange(socket_, kNoSocket);
}

std::error_code openListener(std::uint16_t port, ListeningSocket& listener) {
    ListeningSocket opened;
    std::error_code error = openEitherFamily(opened);
    if (!error) error = setListenerAddressUse(opened.handle());
    if (!error) error = bindAndListen(opened.handle(), tcp::endpoint(opened.protocol(), port));
    // On a failure nothing stays open.
    if (!error) listener = std::move(opened);
    return error;
}

}  // namespace mirvane
