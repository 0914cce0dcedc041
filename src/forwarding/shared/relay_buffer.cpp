#include "forwarding/shared/relay_buffer.hpp"

#include <algorithm>
#include <new>
#include <vector>

namespace mirvane {
namespace {

// Each event loop thread has its own pool, so taking and returning a block
// needs no lock. Its room is taken once, up front: a block comes back from a
// destructor, where growing the pool could throw and end the process, so a
// pool that did not get its room frees what comes back instead.
struct ThreadPool {
    ThreadPool() {
        try {
            blocks.reserve(kRelayPoolBlocksPerThread);
        } catch (const std::bad_alloc&) {
        }
    }
    std::vector<std::unique_ptr<char[]>> blocks;
    long lent = 0;
};

ThreadPool& threadPool() {
    thread_local ThreadPool pool;
    return pool;
}

}  // namespace

RelayBuffer::RelayBuffer() {
    auto& pool = threadPool();
    if (pool.blocks.empty()) {
        block_ = std::make_unique_for_overwrite<char[]>(kRelayBufferBytes);
    } else {
        block_ = std::move(pool.blocks.back());
        pool.blocks.pop_back();
    }
    ++pool.lent;
}

RelayBuffer::~RelayBuffer() {
    release();
}

void RelayBuffer::release() {
    if (!block_) return;
    auto& pool = threadPool();
    --pool.lent;
    if (pool.blocks.size() < std::min(kRelayPoolBlocksPerThread, pool.blocks.capacity())) {
        pool.blocks.push_back(std::move(block_));
    } else {
        block_.reset();
    }
}

long relayBuffersLentOnThisThread() {
    return threadPool().lent;
}

}  // namespace mirvane
