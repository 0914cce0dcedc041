#include "forwarding/net/socket_platform.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cerrno>
#include <type_traits>

#include "forwarding/net/native_socket.hpp"

namespace mirvane {
namespace {

using asio::ip::tcp;

// The seam holds sockets in the system's own type, which the socket calls of
// Linux take directly; no library's internals decide it.
static_assert(std::is_same_v<NativeSocket, int>, "a socket on Linux is a file descriptor");
static_assert(kNoSocket == -1, "Linux's calls return -1 for no descriptor");

std::error_code systemError(int value) {
    return {value, asio::system_category()};
}

TEST(AcceptErrors, OnlyAnUnusableListenerEndsTheAcceptLoop) {
    const std::error_code permanent[] = {
        systemError(EBADF),  systemError(ENOTSOCK),          systemError(EINVAL),
        systemError(EFAULT), asio::error::operation_aborted,
    };
    for (const std::error_code& error : permanent)
        EXPECT_FALSE(isTemporaryAcceptError(error)) << error.message();
}

TEST(AcceptErrors, ShortagesResetsAndNetworkErrorsOfOneConnectionAreRetried) {
    const std::error_code temporary[] = {
        // Shortages of descriptors or memory.
        systemError(EMFILE),
        systemError(ENFILE),
        systemError(ENOBUFS),
        systemError(ENOMEM),
        // Interrupted, would block, timed out.
        systemError(EINTR),
        systemError(EAGAIN),
        systemError(ETIMEDOUT),
        // The pending connection was aborted or reset by its peer.
        systemError(ECONNABORTED),
        systemError(ECONNRESET),
        // Network errors already pending on the new connection, and a firewall refusal.
        systemError(EPROTO),
        systemError(ENETDOWN),
        systemError(ENOPROTOOPT),
        systemError(EHOSTDOWN),
        systemError(ENONET),
        systemError(EHOSTUNREACH),
        systemError(EOPNOTSUPP),
        systemError(ENETUNREACH),
        systemError(EPERM),
        // Anything unknown, in any category.
        systemError(4095),
        asio::error::eof,
        std::make_error_code(std::errc::io_error),
    };
    for (const std::error_code& error : temporary)
        EXPECT_TRUE(isTemporaryAcceptError(error)) << error.message();
}

TEST(AcceptErrors, TheFailuresOfARealUnusableListenerArePermanent) {
    asio::io_context context(1);

    // Bound but never listening: the system refuses to accept on it.
    tcp::acceptor notListening(context);
    notListening.open(tcp::v4());
    notListening.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket peer(context);
    std::error_code error;
    notListening.accept(peer, error);
    ASSERT_TRUE(error);
    EXPECT_FALSE(isTemporaryAcceptError(error)) << error.message();

    // Closed while an accept waits on it.
    tcp::acceptor listening(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::error_code waited;
    listening.async_accept([&waited](std::error_code result, tcp::socket) { waited = result; });
    listening.close();
    context.run();
    ASSERT_TRUE(waited);
    EXPECT_FALSE(isTemporaryAcceptError(waited)) << waited.message();

    // Accepting on it after it was closed.
    listening.accept(peer, error);
    ASSERT_TRUE(error);
    EXPECT_FALSE(isTemporaryAcceptError(error)) << error.message();
}

}  // namespace
}  // namespace mirvane
