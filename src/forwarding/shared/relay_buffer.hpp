#pragma once

#include <cstddef>

namespace mirvane {

inline constexpr std::size_t kRelayBufferBytes = 32 * 1024;

// A splice that moved less than a relay buffer's worth ends a burst: the
// direction copies again once the pipe is empty.
constexpr bool spliceEndsBurst(std::size_t moved) {
    return moved < kRelayBufferBytes;
}

// A 32 KiB relay buffer, borrowed from its thread's pool only while data is in
// flight and given back when destroyed. An idle connection holds none.
class RelayBuffer {
  public:
    // Throws std::bad_alloc when memory is short.
    RelayBuffer();
    ~RelayBuffer();
    RelayBuffer(RelayBuffer&& other) noexcept;
    RelayBuffer& operator=(RelayBuffer&&) = delete;
    RelayBuffer(const RelayBuffer&) = delete;
    RelayBuffer& operator=(const RelayBuffer&) = delete;

    char* data() { return block_; }
    // Gives the block back to the pool now rather than at destruction.
    void release();
    static constexpr std::size_t size() { return kRelayBufferBytes; }

  private:
    char* block_;
};

// Relay buffers kept for reuse by each thread; more than this are freed at
// once, so a burst of traffic does not leave memory behind.
inline constexpr std::size_t kRelayPoolBlocksPerThread = 32;

// Relay buffers borrowed on the calling thread and not yet given back: what the
// connections of that thread's event loop hold while their data is in flight.
// Signed, as a buffer given back on another thread counts off there.
long relayBuffersLentOnThisThread();

// A streaming source is read this much at a time: each read and send costs
// about the same whatever its size, so on loopback a 256 KiB read moves a byte
// for about half the processor time of a 32 KiB read. A loop thread lends at
// most kBulkBuffersLent at once (16 MiB) and keeps kBulkBuffersKept once given
// back; directions beyond them read into the relay buffers.
inline constexpr std::size_t kBulkBufferBytes = 256 * 1024;
inline constexpr std::size_t kBulkBuffersLent = 64;
inline constexpr std::size_t kBulkBuffersKept = 8;

// A bulk buffer from the calling thread's pool, or null when that thread
// lends as many as it may or memory is short.
char* borrowBulkBuffer();
// Gives a bulk buffer back to the calling thread's pool (none: nothing to do)
// and clears the holder's pointer.
void returnBulkBuffer(char*& buffer);

}  // namespace mirvane
