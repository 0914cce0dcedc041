#include "forwarding/net/socket_platform.hpp"
#include "forwarding/portable/failure_watch.hpp"

namespace mirvane {

void watchForFailure(asio::ip::tcp::socket& socket, FailureWatchDone done) {
    // An epoll wait for errors costs its registration only. It is also woken
    // by hang-ups (the relay's own two shut-downs among them), which are no
    // failure: only an error the socket holds is one. An error that came
    // before the wait was queued still wakes it, as queuing re-arms the
    // socket's registration, which reports what is pending.
    socket.async_wait(asio::ip::tcp::socket::wait_error, [&socket, done = std::move(done)](
                                                             std::error_code error) {
        done(!error && socket.is_open() && takePendingError(socket.native_handle()));
    });
}

}  // namespace mirvane
