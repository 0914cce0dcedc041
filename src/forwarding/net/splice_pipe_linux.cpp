#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <vector>

#include "forwarding/net/splice_pipe.hpp"

namespace mirvane {
namespace {

// Empty pipes kept for reuse by each event loop thread; more are closed, so a
// burst of bulk transfers leaves at most this many descriptors behind.
constexpr std::size_t kPooledPipesPerThread = 8;

struct PipeEnds {
    int readFd;
    int writeFd;
};

// A thread's pooled pipes, closed when the thread ends. Its room is taken
// once, up front: a pipe comes back from a destructor, where growing the pool
// could throw and end the process, so a pool that did not get its room closes
// what comes back instead.
struct PipePool {
    PipePool() {
        try {
            pipes.reserve(kPooledPipesPerThread);
        } catch (const std::bad_alloc&) {
        }
    }
    PipePool(const PipePool&) = delete;
    PipePool& operator=(const PipePool&) = delete;
    ~PipePool() {
        for (const PipeEnds& ends : pipes) {
            ::close(ends.readFd);
            ::close(ends.writeFd);
        }
    }
    std::vector<PipeEnds> pipes;
};

// The calling thread's pool.
std::vector<PipeEnds>& threadPool() {
    thread_local PipePool pool;
    return pool.pipes;
}

// Opens a non-blocking pipe, as large as the system grants up to kSplicePipeBytes.
bool openPipe(PipeEnds& ends) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    // A larger pipe moves more per splice; the default size is kept if refused.
    ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kSplicePipeBytes));
    ends = {fds[0], fds[1]};
    return true;
}

// The bytes one splice call moved, or its failure as an error code; a call
// that moved nothing has met the end of its input.
std::size_t spliceResult(ssize_t n, std::error_code& error) {
    if (n > 0) return static_cast<std::size_t>(n);
    error = n == 0 ? std::error_code(asio::error::eof)
                   : std::error_code(errno, asio::error::get_system_category());
    return 0;
}

}  // namespace

SplicePipe::~SplicePipe() {
    release();
}

bool SplicePipe::acquire() {
    if (readFd_ >= 0) return true;
    auto& pool = threadPool();
    PipeEnds ends{};
    if (!pool.empty()) {
        ends = pool.back();
        pool.pop_back();
    } else if (!openPipe(ends)) {
        return false;
    }
    readFd_ = ends.readFd;
    writeFd_ = ends.writeFd;
    held_ = 0;
    return true;
}

void SplicePipe::release() {
    if (readFd_ < 0) return;
    auto& pool = threadPool();
    if (held_ == 0 && pool.size() < std::min(kPooledPipesPerThread, pool.capacity())) {
        pool.push_back({readFd_, writeFd_});
    } else {
        ::close(readFd_);
        ::close(writeFd_);
    }
    readFd_ = writeFd_ = -1;
    held_ = 0;
}

std::size_t SplicePipe::fillFrom(asio::ip::tcp::socket::native_handle_type source,
                                 std::error_code& error) {
    ssize_t n = ::splice(source, nullptr, writeFd_, nullptr, kSplicePipeBytes,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    std::size_t moved = spliceResult(n, error);
    held_ += moved;
    return moved;
}

std::size_t SplicePipe::drainTo(asio::ip::tcp::socket::native_handle_type destination,
                                std::error_code& error) {
    ssize_t n =
        ::splice(readFd_, nullptr, destination, nullptr, held_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    std::size_t moved = spliceResult(n, error);
    held_ -= moved;
    return moved;
}

}  // namespace mirvane
