#include "forwarding/readiness/readiness_engine.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "support/test_support.hpp"

namespace mirvane {
namespace {

// With descriptors for two epoll loops but not for eight: the engine serves
// with the loops it could make, keeping the reason for the rest, instead of
// leaving the slots to another engine or to none.
int checkEngineWithFourDescriptors() {
    if (!testing::leaveFreeDescriptors(4)) return 2;
    std::error_code shortfall;
    std::unique_ptr<Engine> engine = startReadinessEngine(8, shortfall);
    if (engine == nullptr) return 3;
    if (shortfall.value() != EMFILE) return 4;
    engine->stop();
    return 0;
}

// With none left: no engine, and the reason kept for the slots' failure lines.
int checkEngineWithNoDescriptor() {
    if (!testing::leaveFreeDescriptors(0)) return 2;
    std::error_code shortfall;
    if (startReadinessEngine(2, shortfall) != nullptr) return 3;
    return shortfall.value() == EMFILE ? 0 : 4;
}

TEST(ReadinessEngine, ServesWithTheLoopsTheDescriptorsAllow) {
#ifdef MIRVANE_TEST_UNDER_UBSAN
    GTEST_SKIP() << "UBSan needs a descriptor of its own to check a dynamic type";
#endif
    EXPECT_EXIT(std::_Exit(checkEngineWithFourDescriptors()), ::testing::ExitedWithCode(0), "");
}

TEST(ReadinessEngine, WithNoDescriptorLeftStartsNoneAndKeepsTheReason) {
#ifdef MIRVANE_TEST_UNDER_UBSAN
    GTEST_SKIP() << "UBSan needs a descriptor of its own to check a dynamic type";
#endif
    EXPECT_EXIT(std::_Exit(checkEngineWithNoDescriptor()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mirvane
