#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/write_all.hpp"

namespace mirvane {

// A file opened for appending: every write lands at its end, even when
// another process appends to it too, and it may be renamed or deleted while
// open, so that a log can be rotated under a running writer.
class AppendFile {
  public:
    AppendFile() = default;
    ~AppendFile() { close(); }
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Opens the file at path (UTF-8), created if missing, closing the one
    // open before. It never waits for a reader: a FIFO nobody reads fails at
    // once (as a device that is not there) instead of blocking until one
    // comes. Writes to what it opened may still block.
    std::error_code open(const std::string& path);
    bool isOpen() const { return handle_ != kClosed; }
    // Writes all of text, or fails saying how much of it went in before;
    // appending to a closed file fails.
    WriteResult append(std::string_view text);
    void close();
    // Whether both are open on the same file, whatever path reached it.
    bool sameFileAs(const AppendFile& other) const;
    void swap(AppendFile& other) noexcept { std::swap(handle_, other.handle_); }

  private:
    // Both systems use -1 for none.
    static constexpr FileHandle kClosed = -1;
    FileHandle handle_ = kClosed;
};

}  // namespace mirvane
