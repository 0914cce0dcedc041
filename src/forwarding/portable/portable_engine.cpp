#include "forwarding/portable/portable_engine.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <exception>
#include <new>

#include "forwarding/net/socket_platform.hpp"

namespace mirvane {
namespace {

// The error behind a failure to make a loop or its thread.
std::error_code errorOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& error) {
        return error.code();
    } catch (...) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

// Runs a loop until it is stopped. A handler that could not queue its next
// operation for want of memory throws out of run(); it has ended its own
// connection on the way (a lost direction closes it), and the loop goes on
// serving the others.
void runLoop(asio::io_context& loop) {
    for (;;) {
        try {
            loop.run();
            return;
        } catch (const std::bad_alloc&) {
        }
    }
}

}  // namespace

PortableEngine::PortableEngine(std::size_t count) {
    count = std::max<std::size_t>(count, 1);
    try {
        // Reserved up front, so that adding a loop's entries cannot fail
        // half way through.
        contexts_.reserve(count);
        guards_.reserve(count);
        threads_.reserve(count);
    } catch (...) {
        shortfall_ = errorOf(std::current_exception());
        return;
    }
    // A shortage that stops one loop would stop the next one too.
    for (std::size_t i = 0; i < count; ++i)
        if (!addLoop()) break;
}

PortableEngine::~PortableEngine() {
    stop();
}

bool PortableEngine::addLoop() {
    try {
        // Each loop is driven by exactly one thread.
        auto context = std::make_unique<asio::io_context>(1);
        // A socket object makes the loop set up its own descriptors (epoll,
        // event and timer descriptors on Linux) now rather than on its first
        // connection, which may come at a moment when the process has no
        // descriptor left to give it. The socket itself is never opened.
        asio::ip::tcp::socket prepare(*context);
        guards_.push_back(asio::make_work_guard(*context));
        contexts_.push_back(std::move(context));
        return true;
    } catch (...) {
        shortfall_ = errorOf(std::current_exception());
        return false;
    }
}

void PortableEngine::dropLoopsFrom(std::size_t index) {
    // A work guard cannot be moved over another, so they go from the back.
    while (guards_.size() > index) guards_.pop_back();
    while (contexts_.size() > index) contexts_.pop_back();
}

asio::io_context& PortableEngine::nextConnectionContext() {
    asio::io_context& context = *contexts_[next_];
    next_ = (next_ + 1) % contexts_.size();
    return context;
}

void PortableEngine::start() {
    for (std::size_t i = 0; i < contexts_.size(); ++i) {
        asio::io_context* loop = contexts_[i].get();
        try {
            threads_.emplace_back([loop] { runLoop(*loop); });
        } catch (...) {
            shortfall_ = errorOf(std::current_exception());
            dropLoopsFrom(i);
            return;
        }
    }
}

void PortableEngine::stop() {
    guards_.clear();
    for (auto& context : contexts_) context->stop();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    // The listeners, then the connections, which go with their loops: none
    // of them outlives the stop, as on the other engines.
    slots_.clear();
    contexts_.clear();
}

std::error_code PortableEngine::serve(ServedSlot served) {
    Slot& slot = slots_.emplace_back(std::move(served));
    // The first loop's handle takes the listener over.
    asio::ip::tcp::acceptor& first = slot.acceptors.emplace_back(*contexts_.front());
    const NativeSocket listener = slot.served.listener.release();
    std::error_code error;
    first.assign(slot.served.listener.protocol(), listener, error);
    if (error) {
        closeSocket(listener);
        slots_.pop_back();
        return error;
    }
    shareListener(slot);
    for (std::size_t i = 0; i < slot.acceptors.size(); ++i)
        runServer(slot, slot.acceptors[i], *contexts_[i]);
    return {};
}

void PortableEngine::retire(std::uint64_t id) {
    for (Slot& slot : slots_) {
        if (slot.served.id != id || slot.retired) continue;
        slot.retired = true;
        // At once, where the system allows, so that another slot may listen
        // on the port as soon as this returns: the loops' handles all share
        // one socket. A closed handle ends its loop's wait for connections;
        // elsewhere the port is free once every loop has closed its own.
        stopListening(slot.acceptors.front().native_handle());
        for (asio::ip::tcp::acceptor& acceptor : slot.acceptors)
            asio::post(acceptor.get_executor(), [&acceptor] {
                std::error_code ignored;
                acceptor.close(ignored);
            });
    }
}

void PortableEngine::shareListener(Slot& slot) {
    const NativeSocket listener = slot.acceptors.front().native_handle();
    for (std::size_t i = 1; i < contexts_.size(); ++i) {
        NativeSocket copy = kNoSocket;
        std::error_code error = duplicateListener(listener, copy);
        asio::ip::tcp::acceptor share(*contexts_[i]);
        if (!error) share.assign(slot.served.listener.protocol(), copy, error);
        if (error) {
            if (copy != kNoSocket && !share.is_open()) closeSocket(copy);
            while (slot.acceptors.size() > 1) slot.acceptors.pop_back();
            return;
        }
        slot.acceptors.push_back(std::move(share));
    }
}

void PortableEngine::runServer(Slot& slot, asio::ip::tcp::acceptor& acceptor,
                               asio::io_context& home) {
    // With a handle of its own, a loop serves what it accepts; the only loop
    // accepting deals connections out to all of them.
    const bool dealsConnections = slot.acceptors.size() == 1;
    AcceptedConnections connections{*slot.served.rules, slot.served.connections,
                                    slot.served.acceptedArriveTuned,
                                    [this, dealsConnections, &home]() -> asio::io_context& {
                                        return dealsConnections ? nextConnectionContext() : home;
                                    }};
    auto loop = std::make_unique<AcceptLoop>(acceptor, home, std::move(connections));
    AcceptLoop& starting = *loop;
    slot.acceptLoops.push_back(std::move(loop));
    asio::post(home, [&starting] { starting.start(); });
}

std::unique_ptr<Engine> startPortableEngine(std::size_t count, std::error_code& shortfall) {
    auto engine = std::make_unique<PortableEngine>(count);
    engine->start();
    shortfall = engine->shortfall();
    if (engine->size() == 0) return nullptr;
    return engine;
}

}  // namespace mirvane
