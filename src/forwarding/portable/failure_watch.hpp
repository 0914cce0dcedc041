#pragma once

#include <asio/ip/tcp.hpp>
#include <functional>

namespace mirvane {

// Called once when a failure watch ends: true when the connection failed
// (reset, timed out), false when the wait ended for any other reason (the
// socket was closed, or woke without a failure).
using FailureWatchDone = std::function<void(bool failed)>;

// Waits on the socket's own loop until its connection fails, whether or not
// the relay reads from it meanwhile, and whatever it holds unread: a direction
// that waits on the other peer holds its source's data unread, and a reset of
// that source must still end the relay. The wait differs by system
// (failure_watch_linux.cpp, failure_watch_windows.cpp); it ends at the latest
// when the socket closes.
void watchForFailure(asio::ip::tcp::socket& socket, FailureWatchDone done);

}  // namespace mirvane
