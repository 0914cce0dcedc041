#pragma once

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace mirvane {

// What the accept loops on the rings need of a started service.
struct RingService {
    // The listening socket's own handle: a descriptor wherever rings exist.
    asio::ip::tcp::acceptor::native_handle_type listenerFd;
    asio::ip::tcp::endpoint target;
    // Whether accepted connections already carry the relay's socket options.
    bool acceptedArriveTuned;
    // Counts each accepted connection; the connection uncounts itself once closed.
    std::atomic<std::int64_t>& clientCount;
};

// Event loops that submit their socket operations to io_uring completion rings,
// one ring and one thread per loop, where the system offers such rings.
class RingEngine {
  public:
    virtual ~RingEngine() = default;

    // Accepts on the listening socket on every ring and relays each connection
    // on the ring that accepted it.
    virtual void serve(const RingService& service) = 0;

    // Ends every ring thread, closing the connections it still relays.
    virtual void stop() = 0;
};

// Starts count ring threads. Null where the system refuses a ring, lacks an
// operation the relay needs, or cannot start a thread: the caller then relays
// with its epoll loops instead, and nothing tells the two apart from outside.
std::unique_ptr<RingEngine> startRingEngine(std::size_t count);

// Starts count epoll loops, one thread each, that relay the same way. Null
// where the system has no epoll or thread to give: the caller then relays on
// its Asio loops.
std::unique_ptr<RingEngine> startReadinessEngine(std::size_t count);

}  // namespace mirvane
