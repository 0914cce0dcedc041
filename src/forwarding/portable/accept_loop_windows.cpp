#include <asio/bind_allocator.hpp>

#include "forwarding/portable/accept_loop.hpp"

namespace mirvane {

using asio::ip::tcp;

// The system accepts into a socket made beforehand (AcceptEx), whose taking
// over by the loop needs no memory, so the accept itself is the wait; a
// readiness wait would go through Asio's select thread instead.
void AcceptLoop::waitForConnection() {
    try {
        listener_.async_accept(
            connections_.nextContext(),
            asio::bind_allocator(OneOperationAllocator<void>(memory_),
                                 [this](std::error_code error, tcp::socket clientConn) {
                                     // Cancelled: the loop may be gone.
                                     if (error == asio::error::operation_aborted) return;
                                     Next next = Next::pause;
                                     try {
                                         next = take(error, clientConn);
                                     } catch (const std::bad_alloc&) {
                                     }
                                     carryOut(next);
                                 }));
    } catch (const std::bad_alloc&) {
        pause();
    }
}

}  // namespace mirvane
