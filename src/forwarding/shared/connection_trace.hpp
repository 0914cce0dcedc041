#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "forwarding/net/socket_platform.hpp"
#include "forwarding/shared/relay_policy.hpp"
#include "forwarding/shared/slot_rules.hpp"

namespace mirvane {

// What the connection log needs of one connection while it runs. Made only
// for a slot that logs, so a relay without a log pays nothing for it.
class ConnectionTrace {
  public:
    ConnectionTrace(std::shared_ptr<const SlotRules> rules, asio::ip::tcp::endpoint client)
        : rules_(std::move(rules)), client_(client), started_(std::chrono::steady_clock::now()) {}

    // Bytes from source that were passed on to the other peer.
    void relayed(Peer source, std::size_t bytes) { bytes_[index(source)] += bytes; }

    // Hands the connection's record to the log.
    void end(ConnectionEnd end) const;

  private:
    std::shared_ptr<const SlotRules> rules_;
    asio::ip::tcp::endpoint client_;
    std::chrono::steady_clock::time_point started_;
    std::uint64_t bytes_[2] = {0, 0};
};

// An accepted client, looked at by its slot's rules.
struct Admission {
    // The rules the connection is relayed under.
    std::shared_ptr<const SlotRules> rules;
    // Set when the slot logs its connections.
    std::unique_ptr<ConnectionTrace> trace;
    bool admitted = true;
};

// Looks at an accepted client by its slot's current rules. A client that is
// not admitted is logged as such (when the slot logs) and must be closed at
// once by the caller, with a reset, before any connection to the target.
// A client whose address cannot be had (it has already gone) is admitted
// only by a slot that admits everyone.
Admission admit(const SlotRulesCell& rules, NativeSocket client);

}  // namespace mirvane
