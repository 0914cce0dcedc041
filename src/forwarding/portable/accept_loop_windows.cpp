#include <asio/bind_allocator.hpp>

#include "forwarding/portable/accept_loop.hpp"

namespace mirvane {

using asio::ip::tcp;

// Each accept takes one connection, and a lane makes its next one only once
// it has set up what it took: with one accept pending, a burst of clients
// waits in the listen queue a completion each. Sixteen take a burst in one
// pass, for a socket (about 1 KiB) and an operation each made beforehand.
std::size_t AcceptLoop::acceptLanes() {
    return 16;
}

// The system accepts into a socket made beforehand (AcceptEx), whose taking
// over by the loop needs no memory, so the accept itself is the wait; a
// readiness wait would go through Asio's select thread instead.
void AcceptLoop::waitForConnection(Lane& lane) {
    try {
        listener_.async_accept(
            connections_.nextContext(),
            asio::bind_allocator(OneOperationAllocator<void>(lane.memory),
                                 [this, &lane](std::error_code error, tcp::socket clientConn) {
                                     // Cancelled: the loop may be gone.
                                     if (error == asio::error::operation_aborted) return;
                                     Next next = Next::pause;
                                     try {
                                         next = take(error, clientConn);
                                     } catch (const std::bad_alloc&) {
                                     }
                                     carryOut(lane, next);
                                 }));
    } catch (const std::bad_alloc&) {
        pause(lane);
    }
}

}  // namespace mirvane
