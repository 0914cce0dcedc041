#include "forwarding/shared/connection_trace.hpp"

#include <new>

namespace mirvane {

void ConnectionTrace::end(ConnectionEnd end) const {
    ConnectionRecord record;
    record.ended = std::chrono::system_clock::now();
    record.duration = std::chrono::steady_clock::now() - started_;
    record.slot = rules_->slot;
    record.client = client_;
    record.target = rules_->target;
    record.bytesToTarget = bytes_[index(Peer::client)];
    record.bytesToClient = bytes_[index(Peer::target)];
    record.end = end;
    rules_->log->record(record);
}

Admission admit(const SlotRulesCell& cell, NativeSocket client) {
    Admission admission{cell.load(), nullptr, true};
    const SlotRules& rules = *admission.rules;
    if (!rules.looksAtClients()) return admission;
    asio::ip::tcp::endpoint address;
    const bool known = !peerEndpoint(client, address);
    admission.admitted =
        rules.allow.admitsEveryone() || (known && rules.allow.admits(address.address()));
    if (rules.log == nullptr) return admission;
    if (!admission.admitted) {
        ConnectionTrace(admission.rules, address)
            .end(known ? ConnectionEnd::notAllowed : ConnectionEnd::clientReset);
        return admission;
    }
    // Out of memory, the connection is relayed all the same, unlogged.
    admission.trace.reset(new (std::nothrow) ConnectionTrace(admission.rules, address));
    return admission;
}

}  // namespace mirvane
