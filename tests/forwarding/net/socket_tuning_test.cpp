#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "forwarding/net/connection_tuning.hpp"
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
    tcp::acceptor listener(context);
    ASSERT_FALSE(openListener(listener, 0));
    ASSERT_TRUE(tuneListenerForAcceptedConnections(listener));
    const auto port = listener.local_endpoint().port();
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        tcp::socket client(context);
        client.connect(tcp::endpoint(asio::ip::make_address(host), port));
        tcp::socket accepted = listener.accept();
        expectRelayOptions(accepted.native_handle());
    }
}

TEST(SocketTuning, TuningAConnectedSocketSetsTheRelayOptions) {
    asio::io_context context;
    tcp::acceptor listener(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket outgoing(context);
    outgoing.connect(listener.local_endpoint());
    tuneConnection(outgoing);
    expectRelayOptions(outgoing.native_handle());
}

}  // namespace
}  // namespace mirvane
