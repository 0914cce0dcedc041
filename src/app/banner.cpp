#include "app/banner.hpp"

#include <string_view>

namespace mirvane {
namespace {

constexpr std::string_view kContact = "contact: ops@mirvane.invalid";

}  // namespace

std::string bannerText() {
    const std::string rule(50, '=');
    std::string banner;
    banner.append(rule).append("\n");
    banner.append(11, ' ').append("Mirvane ").append(kContact).append(10, ' ').append("\n");
    banner.append(rule).append("\n\n");
    return banner;
}

}  // namespace mirvane
