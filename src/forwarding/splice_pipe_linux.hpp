#pragma once

#include <cstddef>

namespace mirvane {

// A kernel pipe that carries one direction's bytes from socket to socket
// without copying them through user space. Borrowed from its thread's pool
// only while bytes are in flight; an empty pipe goes back to the pool, while
// one still holding bytes (after a failed write) is closed, so no bytes can
// ever leak into another connection.
class SplicePipe {
  public:
    SplicePipe() = default;
    ~SplicePipe();
    SplicePipe(SplicePipe&& other) noexcept;
    SplicePipe& operator=(SplicePipe&& other) = delete;
    SplicePipe(const SplicePipe&) = delete;
    SplicePipe& operator=(const SplicePipe&) = delete;

    // Takes a pipe from the pool or opens one; false when none can be had.
    bool acquire();
    // Returns the pipe to the pool if it is empty, else closes it.
    void release();

    bool valid() const { return readFd_ >= 0; }
    int readFd() const { return readFd_; }
    int writeFd() const { return writeFd_; }
    // Bytes moved into the pipe and not yet out of it.
    std::size_t held = 0;

  private:
    int readFd_ = -1;
    int writeFd_ = -1;
};

// Bytes a pipe holds at most: the most one splice moves.
inline constexpr std::size_t kSplicePipeBytes = 256 * 1024;

}  // namespace mirvane
