#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <system_error>

#include "forwarding/net/listener.hpp"
#include "forwarding/shared/connection_count.hpp"
#include "forwarding/shared/slot_rules.hpp"

namespace mirvane {

// One started slot, as an engine serves it.
struct ServedSlot {
    // Names the slot to retire; the caller's own numbering.
    std::uint64_t id = 0;
    // The engine owns it from serve on, and closes it when it stops.
    ListeningSocket listener;
    // The listener's own rules, read at each accept. A reload that keeps
    // the port replaces them in place; one that moves the slot serves the
    // new port under a cell of its own, so that until it is retired this
    // listener serves by the rules it was started with.
    std::shared_ptr<const SlotRulesCell> rules;
    // Whether accepted connections already carry the relay's socket options.
    bool acceptedArriveTuned = false;
    // Where the slot's connections count themselves; it outlives the
    // engine's stop, after which no connection is left.
    ConnectionCount& connections;
};

// Relays every connection of the slots it serves on its own threads: a fixed
// set of event loops, each connection on one loop for good, so its two
// directions never need a lock. Chosen once at start-up (service/engine_choice.hpp).
class Engine {
  public:
    virtual ~Engine() = default;

    // Takes the slot's listener and accepts on it on every loop that can;
    // an error, with the listener closed, when none of them can.
    virtual std::error_code serve(ServedSlot slot) = 0;

    // Stops accepting on the slot served under id and closes its listener,
    // so that its port is free; the connections it accepted go on to their
    // end. Returns at once: this process can listen on the port again right
    // away where the system allows (stopListening), others a moment later.
    virtual void retire(std::uint64_t id) = 0;

    // Ends every loop and its thread, closing the connections still relayed
    // and the listeners. Nothing is served after it.
    virtual void stop() = 0;
};

}  // namespace mirvane
