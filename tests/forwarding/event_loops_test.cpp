#include "forwarding/event_loops.hpp"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include "support/test_support.hpp"

namespace mirvane {
namespace {

TEST(EventLoops, EachLoopSetsUpItsDescriptorsWhenBuiltNotOnItsFirstConnection) {
    const int before = testing::openDescriptors(::getpid());
    EventLoops loops(2);
    const int built = testing::openDescriptors(::getpid());
    // At least an epoll descriptor per loop (Linux adds event and timer descriptors).
    EXPECT_GE(built - before, 2);
    loops.start();
    asio::ip::tcp::socket socket(loops.at(loops.size() - 1));
    socket.open(asio::ip::tcp::v4());
    EXPECT_EQ(testing::openDescriptors(::getpid()), built + 1);
}

}  // namespace
}  // namespace mirvane
