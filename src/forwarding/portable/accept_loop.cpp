#include "forwarding/portable/accept_loop.hpp"

#include <asio/bind_allocator.hpp>
#include <chrono>

#include "forwarding/net/socket_platform.hpp"
#include "forwarding/portable/relay_connection.hpp"
#include "forwarding/shared/relay_policy.hpp"

namespace mirvane {

using asio::ip::tcp;

void* OneOperationMemory::allocate(std::size_t size) {
    if (!used_ && size <= sizeof storage_) {
        used_ = true;
        return storage_;
    }
    return ::operator new(size);
}

void OneOperationMemory::deallocate(void* memory) {
    if (memory == storage_) {
        used_ = false;
    } else {
        ::operator delete(memory);
    }
}

AcceptLoop::AcceptLoop(tcp::acceptor& listener, asio::io_context& home,
                       AcceptedConnections connections)
    : listener_(listener), connections_(std::move(connections)) {
    const std::size_t lanes = acceptLanes();
    lanes_.reserve(lanes);
    for (std::size_t i = 0; i < lanes; ++i) lanes_.push_back(std::make_unique<Lane>(home));
}

void AcceptLoop::start() {
    for (const std::unique_ptr<Lane>& lane : lanes_) waitForConnection(*lane);
}

AcceptLoop::Next AcceptLoop::take(const std::error_code& error, tcp::socket& clientConn) {
    if (error) return isTemporaryAcceptError(error) ? Next::pause : Next::stop;
    Admission admission = admit(connections_.rules, clientConn.native_handle());
    if (!admission.admitted) {
        std::error_code ignored;
        clientConn.set_option(asio::socket_base::linger(true, 0), ignored);
        clientConn.close(ignored);
        return Next::acceptMore;
    }
    if (!connections_.arriveTuned) tuneSocket(clientConn.native_handle());
    // No memory left to set the connection up: it is closed, and the loop
    // waits as after any other shortage.
    CountedConnection counted(connections_.count);
    const bool started = handleClient(std::move(clientConn), admission.rules->target,
                                      std::move(counted), std::move(admission.trace));
    return started ? Next::acceptMore : Next::pause;
}

void AcceptLoop::carryOut(Lane& lane, Next next) {
    if (next == Next::acceptMore) return waitForConnection(lane);
    if (next == Next::pause) pause(lane);
}

void AcceptLoop::pause(Lane& lane) {
    try {
        lane.pause.expires_after(kAcceptRetryPause);
        lane.pause.async_wait(asio::bind_allocator(OneOperationAllocator<void>(lane.memory),
                                                   [this, &lane](std::error_code error) {
                                                       if (!error) waitForConnection(lane);
                                                   }));
    } catch (const std::bad_alloc&) {
        // The timer queue could not grow: wait for the next connection
        // instead, which needs no memory beyond the lane's own. Should that
        // fail too, nothing can be queued, and the lane has ended.
        if (lane.pauseFailed) return;
        lane.pauseFailed = true;
        waitForConnection(lane);
        lane.pauseFailed = false;
    }
}

}  // namespace mirvane
