#include "app/banner.hpp"

#include <gtest/gtest.h>

namespace mirvane {
namespace {

TEST(Banner, IsTwoRulesAroundTheTitleThenAnEmptyLine) {
    const std::string rule(50, '=');
    const std::string banner = bannerText();
    ASSERT_TRUE(banner.starts_with(rule + "\n           Mirvane "));
    ASSERT_TRUE(banner.ends_with("          \n" + rule + "\n\n"));
    const std::string title =
        banner.substr(rule.size() + 1, banner.find('\n', rule.size() + 1) - rule.size());
    EXPECT_EQ(title.find("\n"), title.size() - 1);
    EXPECT_GT(title.size(), std::string("           Mirvane           \n").size());
}

}  // namespace
}  // namespace mirvane
