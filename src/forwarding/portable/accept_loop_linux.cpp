#include <asio/bind_allocator.hpp>

#include "forwarding/portable/accept_loop.hpp"

namespace mirvane {

using asio::ip::tcp;

// One lane takes a whole burst: it waits until the listener is readable, then
// accepts without waiting until nothing is pending.
std::size_t AcceptLoop::acceptLanes() {
    return 1;
}

// Asio's own accept would register the accepted socket with its loop inside
// the operation's completion, where a shortage of memory loses the operation
// and with it the accept loop; here a failed registration just closes that
// socket.
void AcceptLoop::waitForConnection(Lane& lane) {
    listener_.async_wait(tcp::acceptor::wait_read,
                         asio::bind_allocator(OneOperationAllocator<void>(lane.memory),
                                              [this, &lane](std::error_code error) {
                                                  if (error) return;
                                                  if (!acceptsWithoutWaiting_) {
                                                      std::error_code ignored;
                                                      listener_.non_blocking(true, ignored);
                                                      acceptsWithoutWaiting_ = true;
                                                  }
                                                  for (;;) {
                                                      Next next = Next::pause;
                                                      try {
                                                          tcp::socket clientConn = listener_.accept(
                                                              connections_.nextContext(), error);
                                                          if (error == asio::error::would_block)
                                                              return waitForConnection(lane);
                                                          next = take(error, clientConn);
                                                      } catch (const std::bad_alloc&) {
                                                      }
                                                      if (next != Next::acceptMore)
                                                          return carryOut(lane, next);
                                                  }
                                              }));
}

}  // namespace mirvane
