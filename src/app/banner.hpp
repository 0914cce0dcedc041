#pragma once

#include <string>

namespace mirvane {

// The start-up banner: the title between two rules, then an empty line.
std::string bannerText();

}  // namespace mirvane
