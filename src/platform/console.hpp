#pragma once

#include <string_view>

namespace mirvane {

// Writes UTF-8 text to standard output in one piece. Failures are ignored: a
// console that is gone must never stop the forwarder.
void writeConsole(std::string_view text);

}  // namespace mirvane
