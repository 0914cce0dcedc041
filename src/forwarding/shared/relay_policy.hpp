#pragma once

#include <algorithm>
#include <asio/error.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <system_error>

#include "forwarding/net/connection_tuning.hpp"
#include "forwarding/net/socket_platform.hpp"

namespace mirvane {

// After an accept fails for a reason that passes (no descriptor or memory
// left, a connection reset while queued, ...), its accept loop waits this long
// before it accepts again, so a shortage is not met with a busy loop.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// The two peers of a relayed connection, and an index for arrays by peer.
enum class Peer { client, target };
constexpr int index(Peer peer) {
    return peer == Peer::client ? 0 : 1;
}
constexpr Peer otherPeer(Peer peer) {
    return peer == Peer::client ? Peer::target : Peer::client;
}

// How one direction of a relay ended; it decides how the connection closes.
enum class DirectionEnd {
    // The source ended its stream: the direction half-closes, as ever.
    endOfStream,
    // Reading the source failed (a reset, a keep-alive or retransmission
    // timeout, ...), or writing to the destination did.
    sourceFailed,
    destinationFailed,
    // The relay stopped the direction itself.
    cancelled,
};

// How a read that returned no data ended. A reset whose error another
// operation on the socket took first reads as an end of stream too. While the
// relay has not ended its own side of that connection, the kernel shows a
// reset one closed rather than half-closed; once it has, a closed one may just
// have ended in order both ways, so that is taken as an end of stream.
inline DirectionEnd endOfStreamOrReset(NativeSocket source, bool relayStillSendsToSource) {
    return relayStillSendsToSource && closedByFailure(source) ? DirectionEnd::sourceFailed
                                                              : DirectionEnd::endOfStream;
}

// Whether a direction that ended half-closes its sockets: its destination's
// sending side, so that peer reads the end of stream after everything sent,
// and its source's receiving side. Only after a clean end of stream while
// neither socket has failed (a failure closes with a reset, below), and only
// while the other direction still runs: the last direction to end is
// followed at once by the close of both sockets, and with both streams ended
// and nothing left unread, closing sends the very end of stream its
// half-close would have, without the two calls.
inline bool halfClosesOnEnd(DirectionEnd end, bool eitherSocketFailed, bool otherDirectionRuns) {
    return end == DirectionEnd::endOfStream && !eitherSocketFailed && otherDirectionRuns;
}

// What a connect to the target made, from the error its completion carried
// (none when it succeeded).
enum class ConnectOutcome {
    connected,
    // The connection was made, and failed before the relay took the
    // connect's completion: the target may have answered and then reset
    // before the loop came to it, and the completion then reports that reset
    // as its error. It is a connected target that failed: what it sent
    // still waits in its socket and is passed on, then the client gets a
    // reset, as it would directly.
    connectedThenFailed,
    // No connection was made.
    refused,
    unreachable,
};

// The system tells a connect's outcome by the error it leaves: a reset
// (ECONNRESET) or a reset after the target's end of stream (EPIPE) comes only
// from a connection that was made, while a reset answering the connection
// request is a refusal (ECONNREFUSED). Every other error leaves it unknown
// whether a connection was made, and is taken for none: an aborted
// connection (ECONNABORTED) comes from this side in any state, and a connect
// that finds its connection closed and its error already taken reports that
// too, once the system has dropped whatever had arrived; a host or network
// that cannot be reached, or a timeout, fails a connection request.
inline ConnectOutcome connectOutcome(const std::error_code& error) {
    const std::error_code portable = portableSocketError(error);
    if (!portable) return ConnectOutcome::connected;
    if (portable == asio::error::connection_reset || portable == asio::error::broken_pipe)
        return ConnectOutcome::connectedThenFailed;
    if (portable == asio::error::connection_refused) return ConnectOutcome::refused;
    return ConnectOutcome::unreachable;
}

// Once one socket of a relay has failed, the other peer must not take that
// for a clean end: it gets no end of stream but, once it has taken what was
// already sent to it, a reset, as it would have from its peer directly.
// Meanwhile its input is read and discarded, so a peer that writes before it
// reads still gets to read. It is given up on when what it has not yet
// acknowledged stops shrinking for kLingerWithoutProgress (a peer that has
// stopped reading or vanished), or after kLingerLimit in all: long enough
// for a reading peer behind a slow link to take a full socket buffer, short
// enough that a stuck one holds nothing for long.
//
// The first look comes after kLingerFirstCheck, and each further one waits
// twice as long as the one before, up to kLingerLastCheckInterval: most
// lingering peers take what is left within milliseconds, while thousands of
// peers that have stopped reading, as when a busy target restarts under slow
// clients, cost a look each per second rather than a hundred.
//
// Where the system does not show what a peer has yet to acknowledge, a
// lingering peer is reset a while after the last of what was relayed to it
// was handed to the system. When no more than kLingerSmallDelivery was ever
// sent to it, which any peer's receive window takes whether it reads or not,
// that is kLingerUnseenDelivery: longer than a round trip on all but the
// longest links, and short enough that the reset still follows the failure
// it passes on. Anything more may wait on a peer that is not reading just
// then, and is given kLingerWithoutProgress, as a send queue that does not
// shrink is where it is shown.
inline constexpr std::chrono::milliseconds kLingerFirstCheck{10};
inline constexpr std::chrono::milliseconds kLingerLastCheckInterval{1000};
inline constexpr std::chrono::seconds kLingerWithoutProgress{5};
inline constexpr std::chrono::seconds kLingerLimit{60};
inline constexpr std::chrono::milliseconds kLingerUnseenDelivery{250};
inline constexpr std::uint64_t kLingerSmallDelivery = 64 * 1024;

// A peer that has acknowledged nothing for kPeerVanishedAfter while data waits
// for it is gone, and its socket counts as failed. Keep-alive finds a
// vanished peer in that time only while nothing waits to be sent: with data
// waiting the system retransmits or probes for a closed window instead, and
// gives up only after a quarter of an hour or more. A live peer that merely
// stopped reading still answers those window probes, which come at least every
// two minutes, so it is left alone however long it does not read.
inline constexpr std::chrono::seconds kPeerVanishedAfter{
    kKeepAliveIdleSeconds + kKeepAliveIntervalSeconds * kKeepAliveProbes};

// How often a relay looks, with peerVanished, at each socket that may hold
// data its peer has not acknowledged.
inline constexpr std::chrono::seconds kVanishedPeerLookInterval{10};

inline bool peerVanished(NativeSocket socket) {
    const std::optional<std::size_t> undelivered = undeliveredBytes(socket);
    if (!undelivered || *undelivered == 0) return false;
    const std::optional<std::chrono::milliseconds> silence = sinceLastAcknowledgement(socket);
    return silence && *silence >= kPeerVanishedAfter;
}

// The look for a vanished peer at one socket of a relay. Only a socket that
// has been sent something (data or an end of stream) since a look last found
// its send queue empty can hold anything unacknowledged, so every other one,
// the idle connections among them, costs the look no system call.
class VanishedPeerLook {
  public:
    // Every send to the socket, and its half-close, calls this.
    void sent() { mayHoldUnacknowledged_ = true; }

    bool peerVanished(NativeSocket socket) {
        if (!mayHoldUnacknowledged_) return false;
        const std::optional<std::size_t> undelivered = undeliveredBytes(socket);
        if (undelivered == std::size_t{0}) mayHoldUnacknowledged_ = false;
        if (!undelivered || *undelivered == 0) return false;
        const std::optional<std::chrono::milliseconds> silence = sinceLastAcknowledgement(socket);
        return silence && *silence >= kPeerVanishedAfter;
    }

  private:
    bool mayHoldUnacknowledged_ = false;
};

// Tells when a lingering socket is done, from how many bytes it still has to
// deliver at each check (none when that cannot be told), and when to check next.
class Linger {
  public:
    using Clock = std::chrono::steady_clock;

    explicit Linger(Clock::time_point now) : started_(now), progressed_(now) {}

    // True once the socket has delivered everything, or is given up on.
    // While a direction still passes on what arrived before the failure
    // (relaying), an empty send queue only means it has not been written yet.
    bool over(Clock::time_point now, std::optional<std::size_t> undelivered, bool relaying) {
        nextCheckIn_ =
            std::min(nextCheckIn_ * 2, std::chrono::milliseconds(kLingerLastCheckInterval));
        if (relaying && undelivered == std::size_t{0}) return false;
        if (!undelivered || *undelivered == 0) return true;
        if (*undelivered < lastUndelivered_) progressed_ = now;
        lastUndelivered_ = *undelivered;
        return now - progressed_ >= kLingerWithoutProgress || now - started_ >= kLingerLimit;
    }

    // How long after the last check the next one is due.
    std::chrono::milliseconds nextCheckIn() const { return nextCheckIn_; }

  private:
    Clock::time_point started_;
    Clock::time_point progressed_;
    std::size_t lastUndelivered_ = static_cast<std::size_t>(-1);
    std::chrono::milliseconds nextCheckIn_ = kLingerFirstCheck;
};

}  // namespace mirvane
