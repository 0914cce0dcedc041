#pragma once

#include <asio/cancellation_signal.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "forwarding/shared/connection_count.hpp"
#include "forwarding/shared/relay_ending.hpp"
#include "forwarding/shared/relay_policy.hpp"

namespace mirvane {

enum class Direction { clientToTarget, targetToClient };

// One relayed connection: both sockets, shared by its two directions, and the
// sequence that closes them. Both directions run on the connection's one event
// loop thread, so nothing here needs synchronisation.
//
// It watches both sockets for errors from the moment it connects, so a peer
// that resets or times out is noticed even while no direction reads from it.
// Once a socket has failed, the other peer gets what was already sent to it,
// then a reset (relay_policy.hpp). Where the system does not show how much of
// what was sent a peer has yet to acknowledge (Windows before 10 1703, and
// wine), the reset follows a short wait once everything is with the system
// (BlindLinger).
class RelayedConnection : public std::enable_shared_from_this<RelayedConnection>,
                          public RelayEnding<RelayedConnection, NoLoop> {
  public:
    // Takes over an accepted connection, counted from its accept on; the
    // target connection is opened later, on the same event loop.
    RelayedConnection(asio::ip::tcp::socket client, CountedConnection counted);
    RelayedConnection(const RelayedConnection&) = delete;
    RelayedConnection& operator=(const RelayedConnection&) = delete;

    // The socket a direction reads from.
    asio::ip::tcp::socket& source(Direction d) {
        return d == Direction::clientToTarget ? clientConn : targetConn;
    }
    // The socket a direction writes to.
    asio::ip::tcp::socket& destination(Direction d) {
        return d == Direction::clientToTarget ? targetConn : clientConn;
    }

    // Connects to the target while watching the client, then calls
    // onConnected with whether the relay may start; when it may not, the
    // connection has closed.
    template <typename Handler>
    void connect(const asio::ip::tcp::endpoint& target, Handler onConnected);

    // Where a direction's pending wait or send listens for being stopped.
    asio::cancellation_slot stopSlot(Direction d) { return stop_[index(d)].slot(); }
    // True once a direction is to end at its next step.
    bool stopped(Direction d) const { return stopped_[index(d)]; }

    // Told when a direction starts and stops waiting for room at its
    // destination, and when it has handed bytes to the system (sent). While
    // a send waits, one was made since the last look, or sent bytes are not
    // yet acknowledged, the connection looks every kVanishedPeerLookInterval
    // whether a peer has vanished (relay_policy.hpp), and fails that socket
    // if so; an idle connection with nothing queued has no look scheduled.
    void sendWaits(Direction d, bool waits);
    void sent(Direction d, std::size_t bytes);
    // Counts bytes a direction passed on, for the connection log only.
    void relayedBytes(Direction d, std::size_t bytes) { relayed(sourcePeer(d), bytes); }

    // Takes the end of a direction: half-closes it after a clean end of
    // stream (its destination's sending side, its source's receiving side)
    // while neither socket has failed, and closes once everything has ended.
    void endDirection(Direction direction, DirectionEnd end);

    // Closes the target connection, then uncounts and closes the client
    // connection; after a failure the healthy one is closed with a reset.
    void close();

    asio::ip::tcp::socket clientConn;
    asio::ip::tcp::socket targetConn;

  private:
    using Ending = RelayEnding<RelayedConnection, NoLoop>;
    friend Ending;

    static int index(Direction d) { return d == Direction::clientToTarget ? 0 : 1; }
    static Peer sourcePeer(Direction d) {
        return d == Direction::clientToTarget ? Peer::client : Peer::target;
    }
    // The direction that writes to peer.
    static Direction toward(Peer peer) {
        return peer == Peer::client ? Direction::targetToClient : Direction::clientToTarget;
    }
    Peer peerOf(const asio::ip::tcp::socket& socket) const {
        return &socket == &clientConn ? Peer::client : Peer::target;
    }
    asio::ip::tcp::socket& socketTo(Peer peer) {
        return peer == Peer::client ? clientConn : targetConn;
    }
    void watch(asio::ip::tcp::socket& socket);
    void fail(asio::ip::tcp::socket& socket) { Ending::fail(noLoop_, peerOf(socket)); }
    void stopDirection(Direction d);
    void checkLinger() { Ending::checkLinger(noLoop_); }
    void scheduleSendLook();
    void lookAtSends();
    // Fails a socket whose peer vanished and stops both directions there.
    void giveUp(asio::ip::tcp::socket& vanished);
    void drain();
    void settle() { Ending::settle(noLoop_); }
    void checkBlindLinger();
    void scheduleBlindLingerCheck();

    // What the closing rules (RelayEnding) have this relay do.
    NativeSocket endingSocket(Peer peer) { return socketTo(peer).native_handle(); }
    bool endingLoopStops(NoLoop&) const { return false; }
    void abandonConnect(NoLoop&);
    void stopReadingFrom(NoLoop&, Peer source) {
        stopDirection(source == Peer::client ? Direction::clientToTarget
                                             : Direction::targetToClient);
    }
    void halfClose(Peer source);
    void beginLingerChecks(NoLoop&);
    void scheduleLingerCheck(NoLoop&);
    void giveUpSends(NoLoop&) {
        stopDirection(Direction::clientToTarget);
        stopDirection(Direction::targetToClient);
    }
    void drainHealthy(NoLoop&) {
        if (!draining_) drain();
    }
    void closeBoth(NoLoop&) { close(); }

    CountedConnection counted_;
    NoLoop noLoop_;
    asio::cancellation_signal stop_[2];
    bool stopped_[2] = {false, false};
    // Per direction: waiting for room now, the sends made (counted, so that
    // a look or linger check tells whether one was made since the last), and
    // whether the direction has ended.
    bool waitingToSend_[2] = {false, false};
    unsigned sends_[2] = {0, 0};
    std::uint64_t bytesSent_[2] = {0, 0};
    unsigned sendsAtLastLook_[2] = {0, 0};
    bool ended_[2] = {false, false};
    bool sendLookScheduled_ = false;
    bool draining_ = false;
    // The linger of a healthy peer whose unacknowledged bytes the system
    // does not show. Once the direction to it has handed everything to the
    // system, it is reset after the time those bytes are given to arrive
    // (relay_policy.hpp, by how much it was ever sent); a peer that takes
    // nothing for kLingerWithoutProgress (the direction to it stuck on a
    // send) or lingers kLingerLimit in all is reset as ever.
    struct BlindLinger {
        std::chrono::steady_clock::time_point started;
        std::chrono::steady_clock::time_point progressed;
        unsigned sendsSeen = 0;
        // When the direction to the peer was found to have handed everything
        // over, and how long that is given to arrive.
        std::optional<std::chrono::steady_clock::time_point> handedOver;
        std::chrono::milliseconds deliveryTime{0};
        // Backs off as the shared linger's checks do (relay_policy.hpp).
        std::chrono::milliseconds nextCheckIn = kLingerFirstCheck;
    };
    std::optional<BlindLinger> blindLinger_;
    // Times the looks at sends, then, once a socket has failed, the linger.
    std::optional<asio::steady_timer> timer_;
};

template <typename Handler>
void RelayedConnection::connect(const asio::ip::tcp::endpoint& target, Handler onConnected) {
    connectStarted();
    // A client that resets while its target is being connected ends the
    // attempt at once; its clean end of stream is still passed on.
    watch(clientConn);
    targetConn.async_connect(target,
                             [self = shared_from_this(),
                              onConnected = std::move(onConnected)](std::error_code error) mutable {
                                 if (!self->connectCompleted(self->noLoop_, error))
                                     return onConnected(false);
                                 self->watch(self->targetConn);
                                 onConnected(true);
                             });
}

// Connects an accepted connection to the target and starts relaying both of
// its directions; returns once they have started. The connection then closes
// itself (RelayedConnection) once both directions have ended, or at once when
// the target cannot be reached. False when memory ran out setting it up: the
// connection is then closed.
bool handleClient(asio::ip::tcp::socket clientConn, const asio::ip::tcp::endpoint& target,
                  CountedConnection counted, std::unique_ptr<ConnectionTrace> trace);

}  // namespace mirvane
