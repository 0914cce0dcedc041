#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "forwarding/shared/connection_count.hpp"
#include "forwarding/shared/slot_rules.hpp"

namespace mirvane {

// Memory for the one operation a lane of an accept loop has pending at a
// time, its wait for a connection or its pause, so that a shortage of memory
// cannot stop it. Shared with that operation: one cancelled as its loop goes
// away still lives in it until the event loop disposes of it.
class OneOperationMemory {
  public:
    void* allocate(std::size_t size);
    void deallocate(void* memory);

  private:
    // Room for a pending accept on Windows, whose operation holds the
    // addresses the system fills in.
    alignas(std::max_align_t) unsigned char storage_[1024];
    bool used_ = false;
};

template <typename T>
struct OneOperationAllocator {
    using value_type = T;
    explicit OneOperationAllocator(std::shared_ptr<OneOperationMemory> memory)
        : memory(std::move(memory)) {}
    template <typename U>
    OneOperationAllocator(const OneOperationAllocator<U>& other) : memory(other.memory) {}
    T* allocate(std::size_t n) { return static_cast<T*>(memory->allocate(sizeof(T) * n)); }
    void deallocate(T* p, std::size_t) { memory->deallocate(p); }
    bool operator==(const OneOperationAllocator& other) const { return memory == other.memory; }
    std::shared_ptr<OneOperationMemory> memory;
};

// What an accept loop serves: where its connections go and how they are set up.
struct AcceptedConnections {
    const SlotRulesCell& rules;
    ConnectionCount& count;
    // Whether accepted connections already carry the relay's options.
    bool arriveTuned;
    // The loop each accepted connection is relayed on.
    std::function<asio::io_context&()> nextContext;
};

// Accepts from one listener handle on its own event loop, in lanes that each
// set up a connection before accepting the next (so that when descriptors run
// short the accept fails rather than the target's socket). A temporary
// failure, a shortage of memory among them, closes only the connection it hit
// and pauses its lane 100 ms.
//
// How many lanes run is the system's (acceptLanes): where a lane learns of
// pending connections and takes all of them in one pass (Linux), one; where
// each accept is an operation of its own that takes one connection (Windows'
// AcceptEx), several, so that a burst of clients is taken in one pass rather
// than one completion at a time.
class AcceptLoop {
  public:
    AcceptLoop(asio::ip::tcp::acceptor& listener, asio::io_context& home,
               AcceptedConnections connections);
    AcceptLoop(const AcceptLoop&) = delete;
    AcceptLoop& operator=(const AcceptLoop&) = delete;

    void start();

  private:
    // What a lane does after an accept.
    enum class Next { acceptMore, pause, stop };

    // One accept, or one wait for connections, pending at a time, with its
    // pause after a failure.
    struct Lane {
        explicit Lane(asio::io_context& home) : pause(home) {}
        asio::steady_timer pause;
        std::shared_ptr<OneOperationMemory> memory = std::make_shared<OneOperationMemory>();
        // Set while a failed pause falls back to waiting for a connection.
        bool pauseFailed = false;
    };

    // How many lanes accept at once, and how a lane learns of pending
    // connections and accepts them; both differ by system
    // (accept_loop_linux.cpp, accept_loop_windows.cpp).
    static std::size_t acceptLanes();
    void waitForConnection(Lane& lane);
    // Sets up one accepted connection, or weighs the accept's failure.
    Next take(const std::error_code& error, asio::ip::tcp::socket& clientConn);
    void carryOut(Lane& lane, Next next);
    void pause(Lane& lane);

    asio::ip::tcp::acceptor& listener_;
    AcceptedConnections connections_;
    // Made once, never resized: pending operations hold their lane's address.
    std::vector<std::unique_ptr<Lane>> lanes_;
    // Set once the listener accepts without waiting (Linux).
    bool acceptsWithoutWaiting_ = false;
};

}  // namespace mirvane
