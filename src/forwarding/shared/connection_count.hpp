#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace mirvane {

// How many connections of one slot are open: accepted and not closed yet.
// Connections on every loop count in it, so it is atomic; nothing orders
// other memory by it.
class ConnectionCount {
  public:
    std::int64_t current() const { return count_.load(std::memory_order_relaxed); }

  private:
    friend class CountedConnection;
    std::atomic<std::int64_t> count_{0};
};

// One connection's place in its slot's count, held by the connection from its
// accept on: counted when made, uncounted when it ends or, at the latest, goes.
class CountedConnection {
  public:
    explicit CountedConnection(ConnectionCount& count) : count_(&count) {
        count_->count_.fetch_add(1, std::memory_order_relaxed);
    }
    CountedConnection(CountedConnection&& other) noexcept
        : count_(std::exchange(other.count_, nullptr)) {}
    CountedConnection& operator=(CountedConnection&&) = delete;
    ~CountedConnection() { end(); }

    // Uncounts the connection now, once its sockets are closing (see
    // closeRelayedSockets); later calls do nothing.
    void end() {
        if (count_ != nullptr)
            std::exchange(count_, nullptr)->count_.fetch_sub(1, std::memory_order_relaxed);
    }

  private:
    ConnectionCount* count_;
};

// Closes a relayed connection's two sockets in the one order every relay
// keeps: the target's first, then the count drops, then the client's. A client
// that sees its connection end thus never finds it still counted, and a
// target never outlives its client. closeTarget and closeClient close one
// socket each, in the relay's own terms.
template <typename CloseTarget, typename CloseClient>
void closeRelayedSockets(CountedConnection& counted, CloseTarget closeTarget,
                         CloseClient closeClient) {
    closeTarget();
    counted.end();
    closeClient();
}

}  // namespace mirvane
