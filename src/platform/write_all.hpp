#pragma once

#include <cstdint>
#include <string_view>
#include <system_error>

namespace mirvane {

// An open descriptor (POSIX) or handle (Windows), as an integer.
using FileHandle = std::intptr_t;

// Writes all of text to an open file or pipe (or terminal, on POSIX),
// finishing what a signal or a partial write cut short. Fails with the
// system's reason, or when the file takes nothing and gives none, which would
// otherwise loop for ever.
std::error_code writeAll(FileHandle file, std::string_view text);

}  // namespace mirvane
