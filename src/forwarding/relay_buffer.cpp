#include "forwarding/relay_buffer.hpp"

#include <vector>

namespace mirvane {
namespace {

// Each event loop thread has its own pool, so taking and returning a block
// needs no lock.
std::vector<std::unique_ptr<char[]>>& threadPool() {
    thread_local std::vector<std::unique_ptr<char[]>> pool;
    return pool;
}

}  // namespace

RelayBuffer::RelayBuffer() {
    auto& pool = threadPool();
    if (pool.empty()) {
        block_ = std::make_unique_for_overwrite<char[]>(kRelayBufferBytes);
    } else {
        block_ = std::move(pool.back());
        pool.pop_back();
    }
}

RelayBuffer::~RelayBuffer() {
    release();
}

void RelayBuffer::release() {
    if (!block_) return;
    auto& pool = threadPool();
    if (pool.size() < kRelayPoolBlocksPerThread) {
        pool.push_back(std::move(block_));
    } else {
        block_.reset();
    }
}

}  // namespace mirvane
