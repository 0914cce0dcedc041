#pragma once

#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <system_error>
#include <utility>

// The relays' seam to zero-copy transfers. Linux builds link
// splice_pipe_linux.cpp; Windows links splice_pipe_off.cpp, which never has a
// pipe, so a direction never leaves the copy path.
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
    SplicePipe(SplicePipe&& other) noexcept
        : readFd_(std::exchange(other.readFd_, -1)),
          writeFd_(std::exchange(other.writeFd_, -1)),
          held_(std::exchange(other.held_, 0)) {}
    SplicePipe& operator=(SplicePipe&& other) = delete;
    SplicePipe(const SplicePipe&) = delete;
    SplicePipe& operator=(const SplicePipe&) = delete;

    // Takes a pipe from the pool or opens one; false when none can be had.
    bool acquire();
    // Returns the pipe to the pool if it is empty, else closes it.
    void release();

    // Moves what the source holds, up to a pipe's worth, into the empty pipe.
    // Fails with would_block when the source has nothing, eof when it has
    // ended, interrupted when the call is to be repeated.
    std::size_t fillFrom(asio::ip::tcp::socket::native_handle_type source, std::error_code& error);
    // Moves what the pipe holds into the destination, as much as it takes.
    // Fails with would_block when it has no room, interrupted as above.
    std::size_t drainTo(asio::ip::tcp::socket::native_handle_type destination,
                        std::error_code& error);

    // Bytes moved into the pipe and not yet out of it.
    std::size_t held() const { return held_; }

  private:
    int readFd_ = -1;
    int writeFd_ = -1;
    std::size_t held_ = 0;
};

// Bytes a pipe holds at most: the most one splice moves.
inline constexpr std::size_t kSplicePipeBytes = 256 * 1024;

}  // namespace mirvane
