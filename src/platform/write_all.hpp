#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace mirvane {

// An open descriptor (POSIX) or handle (Windows), as an integer.
using FileHandle = std::intptr_t;

// How far a writeAll got: every byte of the text when error is empty;
// otherwise the bytes before the failure, which are in the file, so that a
// writer can tell which of its lines are whole there and which one is cut.
struct WriteResult {
    std::size_t written = 0;
    std::error_code error;
};

// Writes all of text to an open file or pipe (or terminal, on POSIX),
// finishing what a signal or a partial write cut short. Fails with the
// system's reason, or when the file takes nothing and gives none, which would
// otherwise loop for ever.
WriteResult writeAll(FileHandle file, std::string_view text);

}  // namespace mirvane
