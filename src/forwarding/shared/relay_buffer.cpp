#include "forwarding/shared/relay_buffer.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace mirvane {
namespace {

// Blocks of one size that one event loop thread lends and keeps for reuse,
// so taking and giving back needs no lock; the most recently given back is
// lent first, as it is likely still in cache. Its room is taken once, up
// front: a block comes back on destructor paths, where growing the pool
// could throw and end the process, so a pool that did not get its room
// frees what comes back instead.
class BlockPool {
  public:
    BlockPool(std::size_t blockBytes, std::size_t keptAtMost, std::size_t lentAtMost)
        : blockBytes_(blockBytes), keptAtMost_(keptAtMost), lentAtMost_(lentAtMost) {
        try {
            kept_.reserve(keptAtMost);
        } catch (const std::bad_alloc&) {
        }
    }

    // A block, or null when as many as allowed are lent or memory is short.
    char* borrow() {
        if (lent_ > 0 && static_cast<std::size_t>(lent_) >= lentAtMost_) return nullptr;
        std::unique_ptr<char[]> block;
        if (kept_.empty()) {
            block.reset(new (std::nothrow) char[blockBytes_]);
            if (!block) return nullptr;
        } else {
            block = std::move(kept_.back());
            kept_.pop_back();
        }
        ++lent_;
        return block.release();
    }

    void giveBack(char* block) {
        std::unique_ptr<char[]> returned(block);
        --lent_;
        if (kept_.size() < std::min(keptAtMost_, kept_.capacity()))
            kept_.push_back(std::move(returned));
    }

    long lent() const { return lent_; }

  private:
    const std::size_t blockBytes_;
    const std::size_t keptAtMost_;
    const std::size_t lentAtMost_;
    std::vector<std::unique_ptr<char[]>> kept_;
    long lent_ = 0;
};

BlockPool& relayPool() {
    thread_local BlockPool pool(kRelayBufferBytes, kRelayPoolBlocksPerThread,
                                std::numeric_limits<std::size_t>::max());
    return pool;
}

BlockPool& bulkPool() {
    thread_local BlockPool pool(kBulkBufferBytes, kBulkBuffersKept, kBulkBuffersLent);
    return pool;
}

}  // namespace

RelayBuffer::RelayBuffer() : block_(relayPool().borrow()) {
    if (block_ == nullptr) throw std::bad_alloc();
}

RelayBuffer::RelayBuffer(RelayBuffer&& other) noexcept
    : block_(std::exchange(other.block_, nullptr)) {}

RelayBuffer::~RelayBuffer() {
    release();
}

void RelayBuffer::release() {
    if (block_ != nullptr) relayPool().giveBack(std::exchange(block_, nullptr));
}

long relayBuffersLentOnThisThread() {
    return relayPool().lent();
}

char* borrowBulkBuffer() {
    return bulkPool().borrow();
}

void returnBulkBuffer(char*& buffer) {
    if (buffer != nullptr) bulkPool().giveBack(std::exchange(buffer, nullptr));
}

}  // namespace mirvane
