#include "forwarding/splice_pipe_linux.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace mirvane {
namespace {

// Empty pipes kept for reuse by each event loop thread; more are closed, so a
// burst of bulk transfers leaves at most this many descriptors behind.
constexpr std::size_t kPooledPipesPerThread = 8;

struct PipeEnds {
    int readFd;
    int writeFd;
};

// A thread's pooled pipes, closed when the thread ends.
struct PipePool {
    PipePool() = default;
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

}  // namespace

SplicePipe::~SplicePipe() {
    release();
}

SplicePipe::SplicePipe(SplicePipe&& other) noexcept
    : held(std::exchange(other.held, 0)),
      readFd_(std::exchange(other.readFd_, -1)),
      writeFd_(std::exchange(other.writeFd_, -1)) {}

bool SplicePipe::acquire() {
    if (valid()) return true;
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
    held = 0;
    return true;
}

void SplicePipe::release() {
    if (!valid()) return;
    auto& pool = threadPool();
    if (held == 0 && pool.size() < kPooledPipesPerThread) {
        pool.push_back({readFd_, writeFd_});
    } else {
        ::close(readFd_);
        ::close(writeFd_);
    }
    readFd_ = writeFd_ = -1;
    held = 0;
}

}  // namespace mirvane
