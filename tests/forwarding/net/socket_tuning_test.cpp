#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "forwarding/net/listener.hpp"
#include "forwarding/net/socket_platform.hpp"

namespace mirvane {
namespace {

using asio::ip::tcp;

int intOption(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    ::getsockopt(fd, level, name, &value, &length);
    return value;
}

// Both sockets of a relay: no-delay, keep-alive after 15 s idle, every 15 s, 9 probes.
void expectRelayOptions(int fd) {
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 9);
}

TEST(SocketTuning, ConnectionsAcceptedOnATunedListenerCarryTheRelayOptionsOverBothFamilies) {
    asio::io_context context;
    ListeningSocket listener;
    ASSERT_FALSE(openListener(0, listener));
    ASSERT_TRUE(tuneListenerForAcceptedConnections(listener.handle()));
    sockaddr_in6 bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockname(listener.handle(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        tcp::socket client(context);
        client.connect(tcp::endpoint(asio::ip::make_address(host), ntohs(bound.sin6_port)));
        const int accepted = ::accept4(listener.handle(), nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0);
        expectRelayOptions(accepted);
        ::close(accepted);
    }
}

TEST(SocketTuning, TuningAConnectedSocketSetsTheRelayOptions) {
    asio::io_context context;
    tcp::acceptor listener(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket outgoing(context);
    outgoing.connect(listener.local_endpoint());
    ASSERT_TRUE(tuneSocket(outgoing.native_handle()));
    expectRelayOptions(outgoing.native_handle());
}

}  // namespace
}  // namespace mirvane
