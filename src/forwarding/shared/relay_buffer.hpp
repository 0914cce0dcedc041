#pragma once

#include <cstddef>
#include <memory>

namespace mirvane {

inline constexpr std::size_t kRelayBufferBytes = 32 * 1024;

// A 32 KiB relay buffer, borrowed from its thread's pool only while data is in
// flight and given back when destroyed. An idle connection holds none.
class RelayBuffer {
  public:
    RelayBuffer();
    ~RelayBuffer();
    RelayBuffer(RelayBuffer&& other) noexcept = default;
    RelayBuffer& operator=(RelayBuffer&&) = delete;
    RelayBuffer(const RelayBuffer&) = delete;
    RelayBuffer& operator=(const RelayBuffer&) = delete;

    char* data() { return block_.get(); }
    // Gives the block back to the pool now rather than at destruction.
    void release();
    static constexpr std::size_t size() { return kRelayBufferBytes; }

  private:
    std::unique_ptr<char[]> block_;
};

// Blocks kept for reuse by each thread; more than this are freed at once, so
// a burst of traffic does not leave memory behind.
inline constexpr std::size_t kRelayPoolBlocksPerThread = 32;

// Relay buffers borrowed on the calling thread and not yet given back: what the
// connections of that thread's event loop hold while their data is in flight.
// Signed, as a buffer given back on another thread counts off there.
long relayBuffersLentOnThisThread();

}  // namespace mirvane
