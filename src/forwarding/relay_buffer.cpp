#include "forwarding/relay_buffer.hpp"

#include <vector>

namespace mirvane {
namespace {

// Each event loop thread has its own pool, so taking and returning a block
// needs no lock.
struct ThreadPool {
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
    if (pool.blocks.size() < kRelayPoolBlocksPerThread) {
        pool.blocks.push_back(std::move(block_));
    } else {
        block_.reset();
    }
}

long relayBuffersLentOnThisThread() {
    return threadPool().lent;
}

}  // namespace mirvane
