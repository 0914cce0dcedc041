#pragma once

#include <asio/ip/tcp.hpp>
#include <memory>
#include <mutex>

#include "forwarding/shared/access_list.hpp"
#include "forwarding/shared/connection_log.hpp"

namespace mirvane {

// What a slot does with each connection it accepts: whom it admits, where it
// relays to, and where it logs the connection's end. Never changed once
// made: a reload makes new rules, and a connection keeps those it was
// accepted under until its end.
struct SlotRules {
    // The N of the slot's forwarderN_ keys.
    int slot = 0;
    asio::ip::tcp::endpoint target;
    AccessList allow;
    // Null when connections are not logged.
    std::shared_ptr<ConnectionLog> log;

    // Whether an accepted client's address is needed at all: the common
    // case, everyone admitted and nothing logged, costs no system call.
    bool looksAtClients() const { return !allow.admitsEveryone() || log != nullptr; }
};

// The current rules of one listener of a slot, read by every loop at each
// accept and replaced by a reload from another thread.
class SlotRulesCell {
  public:
    std::shared_ptr<const SlotRules> load() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return rules_;
    }
    void store(std::shared_ptr<const SlotRules> rules) {
        std::lock_guard<std::mutex> lock(mutex_);
        rules_.swap(rules);
    }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<const SlotRules> rules_;
};

}  // namespace mirvane
