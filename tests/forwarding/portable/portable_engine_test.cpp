#include "forwarding/portable/portable_engine.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "forwarding/service/engine_choice.hpp"
#include "support/test_support.hpp"

namespace mirvane {
namespace {

TEST(PortableEngine, EachLoopSetsUpItsDescriptorsWhenBuiltNotOnItsFirstConnection) {
    const int before = testing::openDescriptors(::getpid());
    PortableEngine loops(2);
    const int built = testing::openDescriptors(::getpid());
    // At least an epoll descriptor per loop (Linux adds event and timer descriptors).
    EXPECT_GE(built - before, 2);
    loops.start();
    asio::ip::tcp::socket socket(loops.at(loops.size() - 1));
    socket.open(asio::ip::tcp::v4());
    EXPECT_EQ(testing::openDescriptors(::getpid()), built + 1);
}

// Exit code of a child that checks the loops: 0 when the check holds.
int failed(const char* why) {
    std::fprintf(stderr, "%s\n", why);
    return 1;
}

// With descriptors for one loop but not for eight: the loops that could be
// made are made and each one runs what is posted to it.
int checkLoopsWithFourDescriptors() {
    if (!testing::leaveFreeDescriptors(4)) return failed("could not limit the descriptors");
    PortableEngine loops(8);
    if (loops.size() == 0 || loops.size() >= 8) return failed("not some of the loops");
    if (loops.shortfall().value() != EMFILE) return failed("the shortfall is not EMFILE");
    loops.start();
    std::atomic<std::size_t> ran{0};
    for (std::size_t i = 0; i < loops.size(); ++i)
        asio::post(loops.at(i), [&ran] { ran.fetch_add(1); });
    for (int wait = 0; wait < 500 && ran.load() < loops.size(); ++wait) ::usleep(10000);
    if (ran.load() != loops.size()) return failed("a loop did not run");
    loops.stop();
    return 0;
}

// With no descriptor left: no loop, the reason kept, and starting is harmless.
int checkLoopsWithNoDescriptor() {
    if (!testing::leaveFreeDescriptors(0)) return failed("could not limit the descriptors");
    PortableEngine loops(2);
    if (loops.size() != 0) return failed("a loop without descriptors");
    if (loops.shortfall().value() != EMFILE) return failed("the shortfall is not EMFILE");
    loops.start();
    loops.stop();
    return 0;
}

TEST(PortableEngine, MakesAndRunsTheLoopsThatTheDescriptorsAllow) {
#ifdef MIRVANE_TEST_UNDER_UBSAN
    GTEST_SKIP() << "UBSan needs a descriptor of its own to check a dynamic type";
#endif
    EXPECT_EXIT(std::_Exit(checkLoopsWithFourDescriptors()), ::testing::ExitedWithCode(0), "");
}

TEST(PortableEngine, WithNoDescriptorLeftMakesNoLoopAndKeepsTheReason) {
#ifdef MIRVANE_TEST_UNDER_UBSAN
    GTEST_SKIP() << "UBSan needs a descriptor of its own to check a dynamic type";
#endif
    EXPECT_EXIT(std::_Exit(checkLoopsWithNoDescriptor()), ::testing::ExitedWithCode(0), "");
}

TEST(PortableEngine, AllLoopsAskedForRunWhenNothingIsShort) {
    PortableEngine loops(3);
    EXPECT_EQ(loops.size(), 3u);
    EXPECT_FALSE(loops.shortfall());
}

TEST(EngineChoice, SomeEngineStartsWithEveryLoopWhenNothingIsShort) {
    ChosenEngine chosen = startEngine(3);
    ASSERT_NE(chosen.engine, nullptr);
    EXPECT_FALSE(chosen.shortfall);
    chosen.engine->stop();
}

}  // namespace
}  // namespace mirvane
