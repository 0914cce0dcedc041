#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "forwarding/portable/accept_loop.hpp"
#include "forwarding/shared/engine.hpp"

namespace mirvane {

// Asio's event loops, one thread each: the relay of Windows, and of a Linux
// host that gives neither rings nor epoll to the other engines.
//
// It serves with as many loops as the system lets it make: a loop whose
// reactor or thread cannot be made (no descriptor, memory or thread left) is
// left out instead of ending the program, and so are the ones that would have
// come after it.
class PortableEngine final : public Engine {
  public:
    // Makes up to count loops (at least one is asked for).
    explicit PortableEngine(std::size_t count);
    ~PortableEngine() override;

    // The loops there are; none when not even one could be made.
    std::size_t size() const { return contexts_.size(); }

    // Why fewer loops were made or started than were asked for; empty when
    // all of them run.
    std::error_code shortfall() const { return shortfall_; }

    asio::io_context& at(std::size_t index) { return *contexts_[index]; }

    // Starts one thread per loop; they run until stop(). Loops whose thread
    // cannot be started are dropped.
    void start();

    // Accepts on the listener on every loop where the system lets loops share
    // it (each serving what it accepts), else on the first loop, which deals
    // connections out to all of them.
    std::error_code serve(ServedSlot slot) override;

    // Closes the slot's listener handles, each on its own loop.
    void retire(std::uint64_t id) override;

    // Stops every loop, joins its thread and closes what it served.
    void stop() override;

  private:
    // A slot served, with its listener handles and the accept loop on each.
    struct Slot {
        explicit Slot(ServedSlot slot) : served(std::move(slot)) {}
        ServedSlot served;
        bool retired = false;
        std::vector<asio::ip::tcp::acceptor> acceptors;
        // Declared after the handles they accept from, so they go first.
        std::vector<std::unique_ptr<AcceptLoop>> acceptLoops;
    };

    // Makes one more loop with its reactor; false, with the reason kept in
    // shortfall_, when the system refuses.
    bool addLoop();
    // Drops the loops from index on; they have no thread and no work yet.
    void dropLoopsFrom(std::size_t index);
    // Gives every other loop its own handle to the slot's listener, or none
    // when the system cannot share it.
    void shareListener(Slot& slot);
    // Starts accepting from one listener handle on the loop home.
    void runServer(Slot& slot, asio::ip::tcp::acceptor& acceptor, asio::io_context& home);
    // The loop for the next connection dealt out by a loop that accepts for all.
    asio::io_context& nextConnectionContext();

    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::size_t next_ = 0;
    std::error_code shortfall_;
    // Declared after the loops: their sockets belong to those loops.
    std::deque<Slot> slots_;
};

// Starts up to count loops; null, with the reason in shortfall, when not one
// of them could be made. Fewer than count also leave the reason there.
std::unique_ptr<Engine> startPortableEngine(std::size_t count, std::error_code& shortfall);

}  // namespace mirvane
