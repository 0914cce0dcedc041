#pragma once

#include <memory>
#include <optional>

#include "forwarding/net/socket_platform.hpp"
#include "forwarding/shared/connection_trace.hpp"
#include "forwarding/shared/relay_policy.hpp"

namespace mirvane {

// How a relayed connection ends, the same in every relay: when a direction
// half-closes, which peer failed and which stays healthy, what a failure
// stops, how long the healthy peer lingers while its input is drained, and
// when both sockets close (relay_policy.hpp holds the values). The relay,
// Relay, derives from this and carries the rules out on its own loop, Loop,
// through these calls, each made only when the rules say so:
//
//   NativeSocket endingSocket(Peer)         the connection's socket to a peer
//   bool endingLoopStops(Loop&)             the loop is stopping
//   void abandonConnect(Loop&)              a socket failed while the target
//                                           was being connected: end the attempt
//   void stopReadingFrom(Loop&, Peer)       the direction from that peer, if it
//                                           runs, ends once what it holds is sent
//   void halfClose(Peer source)             shut down the sending side of the
//                                           other peer's socket, the receiving side of source's
//   void beginLingerChecks(Loop&)           call checkLinger now or soon, and again
//   void scheduleLingerCheck(Loop&)         after nextLingerCheck()
//   void giveUpSends(Loop&)                 end every running direction at once
//   void drainHealthy(Loop&)                read and discard the healthy peer's
//                                           input unless already doing so, even
//                                           while the direction to it still
//                                           sends; call drainEnded at its end or
//                                           error
//   void closeBoth(Loop&)                   close both sockets (closeRelayedSockets),
//                                           at once or once the relay's own
//                                           operations are done, calling beginClose
//
// A relay whose every call runs on its connection's own executor, with no
// loop to pass along, uses NoLoop.
struct NoLoop {};

template <typename Relay, typename Loop>
class RelayEnding {
  public:
    // --- What the relay reports.

    void connectStarted() { connecting_ = true; }

    // The connect completed, with why the error its completion carried (none
    // when it succeeded). True when the relay is to start both directions:
    // a connection was made (connectOutcome) and the client has not failed
    // meanwhile. One that failed before its completion was taken starts with
    // the target failed, as if it had failed once relaying: what it sent is
    // passed on, then the client gets a reset. False when the connection
    // ended instead (connectFailed).
    bool connectCompleted(Loop& loop, std::error_code why) {
        const ConnectOutcome outcome = connectOutcome(why);
        const bool made =
            outcome == ConnectOutcome::connected || outcome == ConnectOutcome::connectedThenFailed;
        if (!made || failed_[index(Peer::client)] || closed_ || relay().endingLoopStops(loop)) {
            connectFailed(loop, why);
            return false;
        }
        connecting_ = false;
        relaying_ = true;
        if (outcome == ConnectOutcome::connectedThenFailed) fail(loop, Peer::target);
        return true;
    }

    // No connection to the target was made (why, when known), or the attempt
    // was given up: nothing is relayed, and the client closes.
    void connectFailed(Loop& loop, std::error_code why = {}) {
        // A connect the loop's stop cut short says nothing of the target.
        if (relay().endingLoopStops(loop)) cutShort_ = true;
        if (end_ == ConnectionEnd::clean && !cutShort_)
            end_ = connectOutcome(why) == ConnectOutcome::refused
                       ? ConnectionEnd::targetRefused
                       : ConnectionEnd::targetUnreachable;
        connecting_ = false;
        running_[0] = running_[1] = false;
        settle(loop);
    }

    // A direction ended as end says, reading from source. A clean end of
    // stream is checked for a reset that read as one, and passed on as a
    // half-close while the other direction runs.
    void endDirection(Loop& loop, Peer source, DirectionEnd end) {
        // The other direction still running means its destination, this
        // one's source, has not been half-closed by the relay.
        const bool otherRuns = running_[index(otherPeer(source))];
        if (end == DirectionEnd::endOfStream)
            end = endOfStreamOrReset(relay().endingSocket(source), otherRuns);
        if (end == DirectionEnd::sourceFailed) fail(loop, source);
        if (end == DirectionEnd::destinationFailed) fail(loop, otherPeer(source));
        if (halfClosesOnEnd(end, eitherFailed(), otherRuns)) relay().halfClose(source);
        // A direction the relay stopped itself (its loop stopping, say) did
        // not end clean, though it ended.
        if (end == DirectionEnd::cancelled) cutShort_ = true;
        running_[index(source)] = false;
        settle(loop);
    }

    // The socket to peer failed (reset, timed out, or its peer vanished).
    void fail(Loop& loop, Peer peer) {
        if (failed_[index(peer)] || closed_) return;
        failed_[index(peer)] = true;
        if (end_ == ConnectionEnd::clean)
            end_ = peer == Peer::client ? ConnectionEnd::clientReset : ConnectionEnd::targetReset;
        if (connecting_) return relay().abandonConnect(loop);
        if (!relaying_) return;
        // Nothing more is read from the healthy side: its input is only
        // drained from now on. What the failed side sent before it failed is
        // still read and passed on (its read then fails by itself), as is a
        // send to the healthy side while it lingers; a send to the failed
        // side fails by itself.
        for (Peer source : {Peer::client, Peer::target})
            if (source != peer || (failed_[0] && failed_[1])) relay().stopReadingFrom(loop, source);
        if (closed_ || linger_) return;
        linger_.emplace(Linger::Clock::now());
        relay().beginLingerChecks(loop);
    }

    // A look at the lingering peer, backing off from kLingerFirstCheck after
    // its partner's failure until it has taken what was sent to it or is given up on.
    void checkLinger(Loop& loop) {
        if (closed_) return;
        if (!lingerOver_) {
            const std::optional<Peer> side = healthy();
            lingerOver_ =
                relay().endingLoopStops(loop) || !side ||
                linger_->over(Linger::Clock::now(), undeliveredBytes(relay().endingSocket(*side)),
                              directionsRunning() > 0);
            // A send to a peer that stopped taking data is given up.
            if (lingerOver_) relay().giveUpSends(loop);
            if (closed_) return;
        }
        if (!lingerOver_) relay().scheduleLingerCheck(loop);
        settle(loop);
    }

    // Closes once both directions have ended, after the lingering of a
    // healthy peer whose partner failed. That peer's input is drained from
    // the moment nothing more of it is relayed, while what was sent to it is
    // still being passed on: a peer that sends before it reads would
    // otherwise stall behind its own unread upload.
    void settle(Loop& loop) {
        if (closed_) return;
        const std::optional<Peer> side = healthy();
        const bool lingers = side && !lingerOver_ && !relay().endingLoopStops(loop);
        if (lingers && !running_[index(*side)] && !drainOver_) relay().drainHealthy(loop);
        if (closed_ || directionsRunning() > 0 || lingers) return;
        relay().closeBoth(loop);
    }

    // A look found that peer stopped acknowledging what was sent to it.
    void failVanished(Loop& loop, Peer peer) {
        if (end_ == ConnectionEnd::clean && !closed_)
            end_ = peer == Peer::client ? ConnectionEnd::clientVanished
                                        : ConnectionEnd::targetVanished;
        fail(loop, peer);
    }

    void drainEnded() { drainOver_ = true; }

    // Marks the connection closed, and logs it when its slot logs; false
    // when it already was.
    bool beginClose() {
        if (closed_) return false;
        closed_ = true;
        if (trace_) {
            trace_->end(endKind());
            trace_.reset();
        }
        return true;
    }

    // --- The connection log; nothing happens unless the slot logs.

    void traceWith(std::unique_ptr<ConnectionTrace> trace) { trace_ = std::move(trace); }
    // Bytes from source that were sent on to the other peer.
    void relayed(Peer source, std::size_t bytes) {
        if (trace_) trace_->relayed(source, bytes);
    }

    // --- What the relay asks.

    bool connecting() const { return connecting_; }
    bool relaying() const { return relaying_; }
    bool closed() const { return closed_; }
    bool failed(Peer peer) const { return failed_[index(peer)]; }
    bool lingering() const { return linger_.has_value(); }
    bool lingerOver() const { return lingerOver_; }
    bool drainOver() const { return drainOver_; }
    int directionsRunning() const { return int{running_[0]} + int{running_[1]}; }
    // Whether the healthy peer's input is to be drained now.
    bool drainsHealthy() const {
        const std::optional<Peer> side = healthy();
        return side && !running_[index(*side)] && !drainOver_ && !lingerOver_ && !closed_;
    }
    // When the next look at a lingering peer is due.
    std::chrono::milliseconds nextLingerCheck() const {
        return linger_ ? linger_->nextCheckIn() : kLingerFirstCheck;
    }

    // The peer that lingers: the one whose partner failed while relaying.
    std::optional<Peer> healthy() const {
        if (!relaying_ || failed_[0] == failed_[1]) return std::nullopt;
        return failed_[0] ? Peer::target : Peer::client;
    }

    // After a failure the healthy peer gets a reset, not an end of stream,
    // and a socket whose peer vanished drops what it still holds.
    bool closesWithReset() const { return relaying_ && eitherFailed(); }

  protected:
    // A connection that goes without being closed (its engine stopped) is
    // logged as stopped.
    ~RelayEnding() {
        if (trace_) trace_->end(ConnectionEnd::stopped);
    }

  private:
    Relay& relay() { return static_cast<Relay&>(*this); }
    bool eitherFailed() const { return failed_[0] || failed_[1]; }

    // How the connection ended, as it closes: the first failure, or clean
    // when both directions ended with an end of stream; anything else was
    // cut short by the forwarder (it stopped, or ran out of resources).
    ConnectionEnd endKind() const {
        if (end_ != ConnectionEnd::clean) return end_;
        return relaying_ && directionsRunning() == 0 && !cutShort_ ? ConnectionEnd::clean
                                                                   : ConnectionEnd::stopped;
    }

    // Per direction, by its source: still relaying.
    bool running_[2] = {true, true};
    bool connecting_ = false;
    bool relaying_ = false;
    bool closed_ = false;
    bool failed_[2] = {false, false};
    bool lingerOver_ = false;
    bool drainOver_ = false;
    // Some direction was stopped by the relay rather than ended by its source.
    bool cutShort_ = false;
    std::optional<Linger> linger_;
    // The first failure, or clean while there was none.
    ConnectionEnd end_ = ConnectionEnd::clean;
    std::unique_ptr<ConnectionTrace> trace_;
};

}  // namespace mirvane
