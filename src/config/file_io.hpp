#pragma once

#include <functional>
#include <string_view>
#include <system_error>

namespace mirvane {

// Streams a file's bytes to sink in chunks until the end of the file, a read
// error, or sink returning false. A missing file reports no_such_file_or_directory.
std::error_code streamFile(const char* path, const std::function<bool(std::string_view)>& sink);

// Creates a new file holding exactly text. Never touches a file that already
// exists (that is an error); a file it created but could not fill is removed.
std::error_code createNewFile(const char* path, std::string_view text);

// True when the error says the file does not exist.
bool isMissingFile(const std::error_code& error);

}  // namespace mirvane
