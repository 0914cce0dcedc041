#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <system_error>

namespace mirvane {

// What tells whether a file changed: its size and the time of its last
// write, in nanoseconds since 1970 and as finely as the file system keeps it.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    bool operator==(const FileStamp&) const = default;
};

// Streams a file's bytes to sink in chunks until the end of the file, a read
// error, or sink returning false. A missing file reports no_such_file_or_directory.
std::error_code streamFile(const char* path, const std::function<bool(std::string_view)>& sink);

// streamFile, also telling the file's stamp, taken through the open file
// just before its first byte is read (before) and just after its last
// (after): a file that changed while it was read has two different stamps.
std::error_code streamStampedFile(const char* path,
                                  const std::function<bool(std::string_view)>& sink,
                                  FileStamp& before, FileStamp& after);

// Creates a new file holding exactly text. Never touches a file that already
// exists (that is an error); a file it created but could not fill is removed.
std::error_code createNewFile(const char* path, std::string_view text);

// True when the error says the file does not exist.
bool isMissingFile(const std::error_code& error);

}  // namespace mirvane
