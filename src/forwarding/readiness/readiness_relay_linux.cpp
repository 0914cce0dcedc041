#include "forwarding/readiness/readiness_relay_linux.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/error.hpp>
#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "forwarding/net/socket_platform.hpp"
#include "forwarding/net/splice_pipe.hpp"
#include "forwarding/shared/relay_buffer.hpp"
#include "forwarding/shared/relay_ending.hpp"
#include "forwarding/shared/relay_policy.hpp"

// The relay on an epoll loop. Each socket is registered once, edge-triggered,
// for input, output and the peer's end, so the relay makes no system call to
// wait: it remembers what each socket was last reported ready for, and reads
// or writes only then. A read that returns less than it asked for has emptied
// the socket (unless the peer has ended, whose end of stream is still to be
// read), so the relay does not read again to find nothing; new data is
// reported afresh. The one exception is a peer that has sent urgent data
// (MSG_OOB, reported as EPOLLPRI): a read stops short at its mark with the
// rest of the stream still waiting, so from then on that socket is read
// until it says it is empty. The urgent byte itself is stepped over, as a
// plain reader of a direct connection would.
//
// A direction copies through a 32 KiB buffer from its loop's pool, held only
// while data is in flight, so an idle connection holds none. Once a read
// fills its whole buffer the source streams, and the direction reads into a
// 256 KiB bulk buffer instead, until a read finds less than that waiting:
// each read and send costs about the same whatever its size, so a streaming
// byte costs less processor time. A build with MIRVANE_SPLICE moves a
// streaming source through a pooled pipe instead, socket to pipe to socket
// (splice_pipe.hpp); with this engine that measured no cheaper per byte on
// loopback, and slower.
namespace mirvane {
namespace {

constexpr bool kSplicesBulk = MIRVANE_READINESS_SPLICES;

// Steps a direction takes in a row before the loop's other connections get a
// turn; the rest of its work is resumed on the next turn.
constexpr int kStepsPerTurn = 16;

// Connections one accept loop takes per report. One: the listener is
// level-triggered, so with more waiting it is reported again on the next
// turn, whose wait the loop makes anyway; taking more would end every report
// with an accept that finds the queue empty. Measured: 1.5 accepts per
// connection instead of 2.5, and no more processor time under a burst.
constexpr int kAcceptsPerTurn = 1;

constexpr std::uint32_t kSocketEvents = EPOLLIN | EPOLLPRI | EPOLLOUT | EPOLLRDHUP | EPOLLET;
constexpr std::uint32_t kEnded = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

class ReadinessConnection;

// One socket of a connection and what it was last reported ready for.
struct Side final : ReadinessHandler {
    Side(ReadinessConnection& owner, Peer of) : connection(owner), peer(of) {}
    void ready(ReadinessLoop& loop, std::uint32_t events) override;

    ReadinessConnection& connection;
    const Peer peer;
    int fd = -1;
    // Input may be waiting: reported since the last read that emptied it.
    bool readable = false;
    // The peer has ended or failed: reads go on until they say so.
    bool ended = false;
    // The peer has sent urgent data: a short read proves nothing.
    bool urgent = false;
    // Output has room: reported since the last send that filled it.
    bool writable = false;
    VanishedPeerLook look;
};

// One direction: reads its source, writes all of it to its destination, and
// reads again only then.
struct Direction {
    Direction(Side& from, Side& to) : source(from), destination(to) {}

    Side& source;
    Side& destination;
    bool running = true;
    // Ends once what it holds is sent: nothing more is read from the source.
    bool stopReading = false;
    // The source's end of stream is all it has left: ends with that once
    // what it holds is sent.
    bool sourceAtEnd = false;
    // The data of the last read, in the relay buffer or the bulk buffer,
    // and how much of it is sent.
    std::optional<RelayBuffer> buffer;
    char* bulk = nullptr;
    // The last read filled its buffer: the source streams.
    bool streaming = false;
    char* data = nullptr;
    std::size_t length = 0;
    std::size_t sent = 0;
    // Set while the source streams; the pipe then holds what is in flight.
    bool splicing = false;
    bool burstOver = false;
    SplicePipe pipe;

    bool holdsData() const { return sent < length || pipe.held() > 0; }
};

class ReadinessConnections;

// An accepted connection and the one it opened to the target, with the same
// rules as every engine (relay_policy.hpp): half-close after a clean end of
// stream, and after a failure a reset for the healthy peer once it has taken
// what was already sent to it. The loop deletes it at the end of the turn in
// which it closed.
class ReadinessConnection final : public LoopTask,
                                  public LoopRetiree,
                                  public RelayEnding<ReadinessConnection, ReadinessLoop> {
  public:
    // Takes over an accepted connection, counted from its accept on.
    ReadinessConnection(CountedConnection counted, int clientFd) : counted_(std::move(counted)) {
        client_.fd = clientFd;
    }

    // Joins the loop's connections and opens the connection to the target.
    // False when the system had no descriptor or memory for the target's
    // socket, or could not watch one of the two: the client is closed then.
    bool start(ReadinessLoop& loop, ReadinessConnections& connections,
               const asio::ip::tcp::endpoint& target);
    void ready(ReadinessLoop& loop, Side& side, std::uint32_t events);
    // Fails a socket whose peer is gone (peerVanished).
    void lookForVanishedPeers(ReadinessLoop& loop);
    // Closes at once; the loop is stopping.
    void close(ReadinessLoop& loop);
    // The linger check.
    void expired(ReadinessLoop& loop) { checkLinger(loop); }

    ReadinessConnection* previous = nullptr;
    ReadinessConnection* next = nullptr;

  private:
    friend class RelayEnding<ReadinessConnection, ReadinessLoop>;

    void resume(ReadinessLoop& loop) override;

    void connected(ReadinessLoop& loop, std::uint32_t events);
    void pumpAll(ReadinessLoop& loop);
    void pump(ReadinessLoop& loop, Direction& direction);
    // One step of a direction; false once it has to wait or has ended.
    bool step(ReadinessLoop& loop, Direction& direction);
    bool sendHeld(ReadinessLoop& loop, Direction& direction);
    bool copyIn(ReadinessLoop& loop, Direction& direction);
    bool spliceIn(ReadinessLoop& loop, Direction& direction);
    // Ends a direction: gives back what it holds, then the closing rules.
    void finishDirection(ReadinessLoop& loop, Direction& direction, DirectionEnd end);
    void stopReading(ReadinessLoop& loop, Direction& direction);
    Side& side(Peer peer) { return peer == Peer::client ? client_ : target_; }
    Direction& from(Peer source) {
        return source == Peer::client ? clientToTarget_ : targetToClient_;
    }
    void drain(ReadinessLoop& loop);

    // What the closing rules (RelayEnding) have this relay do.
    int endingSocket(Peer peer) { return side(peer).fd; }
    bool endingLoopStops(ReadinessLoop& loop) { return loop.stopping(); }
    void abandonConnect(ReadinessLoop& loop) { connectFailed(loop); }
    void stopReadingFrom(ReadinessLoop& loop, Peer source) {
        if (from(source).running) stopReading(loop, from(source));
    }
    void halfClose(Peer source) {
        side(otherPeer(source)).look.sent();
        ::shutdown(side(otherPeer(source)).fd, SHUT_WR);
        ::shutdown(side(source).fd, SHUT_RD);
    }
    void beginLingerChecks(ReadinessLoop& loop) { scheduleLingerCheck(loop); }
    void scheduleLingerCheck(ReadinessLoop& loop) { loop.arm(lingerCheck_, nextLingerCheck()); }
    void giveUpSends(ReadinessLoop& loop);
    void drainHealthy(ReadinessLoop& loop) { drain(loop); }
    void closeBoth(ReadinessLoop& loop) { close(loop); }

    CountedConnection counted_;
    ReadinessConnections* connections_ = nullptr;
    Side client_{*this, Peer::client};
    Side target_{*this, Peer::target};
    Direction clientToTarget_{client_, target_};
    Direction targetToClient_{target_, client_};
    LoopTimer lingerCheck_{*this};
};

// The connections of one accept loop, and a look at their peers every
// kVanishedPeerLookInterval while there are any: a peer that vanished with
// data still on its way to it would otherwise hold its connection for a
// quarter of an hour or more (relay_policy.hpp).
class ReadinessConnections final {
  public:
    void add(ReadinessLoop& loop, ReadinessConnection& connection) {
        connection.next = first_;
        if (first_ != nullptr) first_->previous = &connection;
        first_ = &connection;
        if (!look_.armed()) loop.arm(look_, kVanishedPeerLookInterval);
    }
    void remove(ReadinessConnection& connection) {
        (connection.previous != nullptr ? connection.previous->next : first_) = connection.next;
        if (connection.next != nullptr) connection.next->previous = connection.previous;
    }
    void closeAll(ReadinessLoop& loop) {
        while (first_ != nullptr) first_->close(loop);
        loop.disarm(look_);
    }

    // The look for vanished peers.
    void expired(ReadinessLoop& loop) {
        for (ReadinessConnection* connection = first_; connection != nullptr;) {
            ReadinessConnection* following = connection->next;
            connection->lookForVanishedPeers(loop);
            connection = following;
        }
        if (first_ != nullptr) loop.arm(look_, kVanishedPeerLookInterval);
    }

  private:
    ReadinessConnection* first_ = nullptr;
    LoopTimer look_{*this};
};

// --- ReadinessConnection: connecting --------------------------------------------

bool ReadinessConnection::start(ReadinessLoop& loop, ReadinessConnections& connections,
                                const asio::ip::tcp::endpoint& target) {
    connections_ = &connections;
    connections.add(loop, *this);
    // Registered at once: a client that resets while its target is being
    // connected ends the attempt; its data and end of stream wait until then.
    // A socket the system will not watch (no memory, or max_user_watches
    // reached) would never be relayed nor closed: a shortage like any other.
    if (!loop.watch(client_.fd, kSocketEvents, client_)) {
        close(loop);
        return false;
    }
    target_.fd = ::socket(target.data()->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (target_.fd < 0) {
        const int error = errno;
        close(loop);
        return !isShortage(error);
    }
    // Set before connecting, so they cost no call once the relay runs.
    tuneSocket(target_.fd);
    connectStarted();
    if (::connect(target_.fd, target.data(), static_cast<socklen_t>(target.size())) != 0 &&
        errno != EINPROGRESS) {
        connectFailed(loop, std::error_code(errno, asio::system_category()));
        return true;
    }
    // Registered only once connecting: an unconnected socket reports a hang-up.
    if (!loop.watch(target_.fd, kSocketEvents, target_)) {
        close(loop);
        return false;
    }
    return true;
}

void Side::ready(ReadinessLoop& loop, std::uint32_t events) {
    connection.ready(loop, *this, events);
}

void ReadinessConnection::ready(ReadinessLoop& loop, Side& side, std::uint32_t events) {
    if (closed()) return;
    if ((events & (EPOLLIN | EPOLLPRI | kEnded)) != 0) side.readable = true;
    if ((events & kEnded) != 0) side.ended = true;
    if ((events & EPOLLPRI) != 0) side.urgent = true;
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) side.writable = true;
    if (connecting()) {
        if (&side == &target_) return connected(loop, events);
        if ((events & EPOLLERR) != 0) fail(loop, side.peer);
        return;
    }
    // An error is a failure even while no direction reads the socket (one
    // waits to send to a peer that does not read, say); a hang-up is not.
    if ((events & EPOLLERR) != 0) fail(loop, side.peer);
    if (closed()) return;
    pumpAll(loop);
}

void ReadinessConnection::connected(ReadinessLoop& loop, std::uint32_t events) {
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
    // An error or a hang-up ends the connect too: the error the socket holds
    // tells whether a connection was made (connectOutcome); a hang-up with
    // none comes only from a socket that never connected.
    std::error_code why;
    if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
        why = pendingError(target_.fd);
        if (!why) why = asio::error::not_connected;
    }
    if (!connectCompleted(loop, why)) return;
    // The client is read only now, so nothing it sends, not even its end of
    // stream, arrives before there is somewhere to pass it on.
    pumpAll(loop);
}

// --- ReadinessConnection: relaying ----------------------------------------------

void ReadinessConnection::resume(ReadinessLoop& loop) {
    if (!closed()) pumpAll(loop);
}

void ReadinessConnection::pumpAll(ReadinessLoop& loop) {
    pump(loop, clientToTarget_);
    if (!closed()) pump(loop, targetToClient_);
    if (!closed()) drain(loop);
}

void ReadinessConnection::pump(ReadinessLoop& loop, Direction& direction) {
    for (int steps = 0; direction.running; ++steps) {
        if (steps == kStepsPerTurn) return loop.resumeNextTurn(*this);
        if (!step(loop, direction)) return;
    }
}

bool ReadinessConnection::step(ReadinessLoop& loop, Direction& direction) {
    if (direction.holdsData()) return sendHeld(loop, direction);
    direction.buffer.reset();
    if (!direction.streaming) returnBulkBuffer(direction.bulk);
    if (direction.stopReading || direction.sourceAtEnd) {
        finishDirection(
            loop, direction,
            direction.stopReading ? DirectionEnd::cancelled : DirectionEnd::endOfStream);
        return false;
    }
    if (!direction.source.readable) return false;
    return direction.splicing ? spliceIn(loop, direction) : copyIn(loop, direction);
}

bool ReadinessConnection::sendHeld(ReadinessLoop& loop, Direction& direction) {
    if (!direction.destination.writable) return false;
    const int fd = direction.destination.fd;
    direction.destination.look.sent();
    bool full = false;
    bool failed = false;
    if (direction.pipe.held() > 0) {
        std::error_code error;
        relayed(direction.source.peer, direction.pipe.drainTo(fd, error));
        if (error == asio::error::interrupted) return true;
        full = error == asio::error::would_block;
        failed = error && !full;
    } else {
        const ssize_t n = ::send(fd, direction.data + direction.sent,
                                 direction.length - direction.sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) return true;
        full = n < 0 && errno == EAGAIN;
        failed = n < 0 && !full;
        if (n > 0) {
            direction.sent += static_cast<std::size_t>(n);
            relayed(direction.source.peer, static_cast<std::size_t>(n));
        }
    }
    if (failed) {
        finishDirection(loop, direction, DirectionEnd::destinationFailed);
        return false;
    }
    if (full || direction.holdsData()) {
        // No room left: room is reported afresh.
        direction.destination.writable = false;
        return false;
    }
    direction.length = direction.sent = 0;
    if (direction.splicing && direction.burstOver) {
        direction.splicing = false;
        direction.pipe.release();
    }
    return true;
}

bool ReadinessConnection::copyIn(ReadinessLoop& loop, Direction& direction) {
    if (direction.streaming && direction.bulk == nullptr) direction.bulk = borrowBulkBuffer();
    if (direction.bulk == nullptr && !direction.buffer) {
        try {
            direction.buffer.emplace();
        } catch (const std::bad_alloc&) {
            // No memory to read into: this connection ends, as after any
            // failure; the others go on.
            finishDirection(loop, direction, DirectionEnd::sourceFailed);
            return false;
        }
    }
    char* const into = direction.bulk != nullptr ? direction.bulk : direction.buffer->data();
    const std::size_t room = direction.bulk != nullptr ? kBulkBufferBytes : RelayBuffer::size();
    Side& source = direction.source;
    const ssize_t n = ::recv(source.fd, into, room, 0);
    if (n < 0 && errno == EINTR) return true;
    if (n < 0 && errno == EAGAIN) {
        source.readable = false;
        direction.streaming = false;
        return false;
    }
    if (n <= 0) {
        const DirectionEnd end = n == 0 ? DirectionEnd::endOfStream : DirectionEnd::sourceFailed;
        finishDirection(loop, direction, end);
        return false;
    }
    const auto length = static_cast<std::size_t>(n);
    const bool shortRead = length < room && !source.urgent;
    if (shortRead && !source.ended) source.readable = false;
    // The peer had ended before this read, and the read took less than it
    // could: everything sent ahead of the end of stream is read (the system
    // queues data in order, and took the end after it), so no read is made
    // just to find the end.
    direction.sourceAtEnd = shortRead && source.ended && !failed(source.peer);
    direction.data = into;
    direction.length = length;
    direction.sent = 0;
    direction.streaming = length == room;
    // A streaming source is spliced from the next read on, where splicing is built in.
    if (direction.streaming && kSplicesBulk) direction.splicing = true;
    return true;
}

bool ReadinessConnection::spliceIn(ReadinessLoop& loop, Direction& direction) {
    if (!direction.pipe.acquire()) {
        // No pipe to be had (descriptors exhausted): copy instead.
        direction.splicing = false;
        return true;
    }
    Side& source = direction.source;
    std::error_code error;
    const std::size_t n = direction.pipe.fillFrom(source.fd, error);
    if (error == asio::error::interrupted) return true;
    if (error == asio::error::would_block) {
        source.readable = false;
        direction.splicing = false;
        direction.streaming = false;
        direction.pipe.release();
        return false;
    }
    // A splice stops at the urgent mark: the copy path reads on past it.
    if (error == asio::error::eof && atUrgentMark(source.fd)) {
        source.urgent = true;
        direction.splicing = false;
        direction.streaming = false;
        direction.pipe.release();
        return true;
    }
    if (error) {
        const DirectionEnd end =
            error == asio::error::eof ? DirectionEnd::endOfStream : DirectionEnd::sourceFailed;
        finishDirection(loop, direction, end);
        return false;
    }
    direction.burstOver = spliceEndsBurst(n);
    return true;
}

void ReadinessConnection::lookForVanishedPeers(ReadinessLoop& loop) {
    // Once a socket has failed, the linger bounds what is left.
    if (!relaying() || lingering() || closed()) return;
    for (Peer vanished : {Peer::client, Peer::target}) {
        if (!side(vanished).look.peerVanished(side(vanished).fd)) continue;
        failVanished(loop, vanished);
        // The system still holds the connection open, so neither a send to
        // the vanished peer nor a read from it would ever end by itself.
        Direction& toVanished = from(otherPeer(vanished));
        if (toVanished.running) finishDirection(loop, toVanished, DirectionEnd::cancelled);
        stopReadingFrom(loop, vanished);
        return;
    }
}

// --- ReadinessConnection: ending -------------------------------------------------

void ReadinessConnection::finishDirection(ReadinessLoop& loop, Direction& direction,
                                          DirectionEnd end) {
    direction.running = false;
    direction.buffer.reset();
    returnBulkBuffer(direction.bulk);
    direction.length = direction.sent = 0;
    // A pipe that still holds bytes is closed, never pooled.
    direction.pipe.release();
    endDirection(loop, direction.source.peer, end);
}

void ReadinessConnection::stopReading(ReadinessLoop& loop, Direction& direction) {
    // A direction that holds data sends it first, then ends.
    direction.stopReading = true;
    if (!direction.holdsData()) finishDirection(loop, direction, DirectionEnd::cancelled);
}

void ReadinessConnection::giveUpSends(ReadinessLoop& loop) {
    for (Direction* direction : {&clientToTarget_, &targetToClient_})
        if (direction->running && !closed())
            finishDirection(loop, *direction, DirectionEnd::cancelled);
}

void ReadinessConnection::drain(ReadinessLoop& loop) {
    if (!drainsHealthy()) return;
    Side& healthySide = side(*healthy());
    char discarded[4096];
    for (int steps = 0; healthySide.readable; ++steps) {
        if (steps == kStepsPerTurn) return loop.resumeNextTurn(*this);
        const ssize_t n = ::recv(healthySide.fd, discarded, sizeof discarded, MSG_TRUNC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            healthySide.readable = false;
            return;
        }
        // An end of stream or an error ends the draining.
        if (n <= 0) return drainEnded();
    }
}

void ReadinessConnection::close(ReadinessLoop& loop) {
    if (!beginClose()) return;
    connections_->remove(*this);
    loop.disarm(lingerCheck_);
    loop.forget(*this);
    for (Direction* direction : {&clientToTarget_, &targetToClient_}) {
        direction->pipe.release();
        returnBulkBuffer(direction->bulk);
    }
    const bool abort = closesWithReset();
    closeRelayedSockets(
        counted_,
        [&] {
            if (target_.fd >= 0) closeSocket(target_.fd, abort);
        },
        [&] { closeSocket(client_.fd, abort); });
    loop.retire(*this);
}

// --- The accept loop ------------------------------------------------------------

class ReadinessAcceptor final : public ReadinessHandler,
                                public LoopResident,
                                public LoopAcceptor<ReadinessLoop> {
  public:
    explicit ReadinessAcceptor(const ServedSlot& slot)
        : slot_(slot), listener_(slot.listener.handle()) {
        // Several loops accept from the one queue: an accept that finds it
        // emptied by another loop must return rather than block this one.
        const int flags = ::fcntl(listener_, F_GETFL);
        if ((flags & O_NONBLOCK) == 0) ::fcntl(listener_, F_SETFL, flags | O_NONBLOCK);
    }

    // Waits for the listener; level-triggered, so connections left in its
    // queue after a turn are reported again. Exclusive: one loop is woken
    // per arriving connection, not all of them. When the system cannot watch
    // it now, tries again after a pause, for as long as that lasts: a loop
    // that gave up would leave the slot's connections to the other loops,
    // or to none.
    void arm(ReadinessLoop& loop) {
        if (retired_) return;
        if (!loop.watch(listener_, EPOLLIN | EPOLLEXCLUSIVE, *this))
            loop.arm(pauseOver_, kAcceptRetryPause);
    }

    // The accept pause is over.
    void expired(ReadinessLoop& loop) { arm(loop); }

    void stop(ReadinessLoop& loop) override {
        // A retired listener's descriptor may belong to another socket by now.
        if (!retired_) stopAccepting(loop);
        connections_.closeAll(loop);
    }

    void stopAccepting(ReadinessLoop& loop) override {
        retired_ = true;
        loop.unwatch(listener_);
        loop.disarm(pauseOver_);
    }

  private:
    void ready(ReadinessLoop& loop, std::uint32_t) override {
        for (int i = 0; i < kAcceptsPerTurn && !retired_; ++i)
            if (!acceptOne(loop)) return;
    }

    // Takes one connection and opens its target socket in the same step, so
    // that when descriptors run short the accept fails and waits instead of
    // taking connections that then have no target. False when the listener
    // has no more for now or the loop pauses.
    bool acceptOne(ReadinessLoop& loop) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EINTR) return errno == EINTR;
            const std::error_code error(errno, asio::system_category());
            // A listener that is itself unusable (shut down as its slot is
            // retired, say) would report itself ready for ever.
            if (isTemporaryAcceptError(error)) {
                pause(loop);
            } else {
                loop.unwatch(listener_);
            }
            return false;
        }
        Admission admission = admit(*slot_.rules, fd);
        if (!admission.admitted) {
            closeSocket(fd, true);
            return true;
        }
        auto* connection =
            new (std::nothrow) ReadinessConnection(CountedConnection(slot_.connections), fd);
        // Out of memory: this client is closed, and the accept waits as after
        // any other shortage; the relays already running go on.
        if (connection == nullptr) {
            closeSocket(fd);
            pause(loop);
            return false;
        }
        connection->traceWith(std::move(admission.trace));
        if (!slot_.acceptedArriveTuned) tuneSocket(fd);
        if (!connection->start(loop, connections_, admission.rules->target)) {
            // No descriptor left for the target socket (another loop's accept
            // took the last one), or no watch for a socket. Waiting as after
            // a failed accept keeps the loops from taking turns at accepting
            // clients that each find no target socket, which would empty the
            // accept queue.
            pause(loop);
            return false;
        }
        return true;
    }

    // Waits kAcceptRetryPause before the next accept, after a temporary shortage.
    void pause(ReadinessLoop& loop) {
        loop.unwatch(listener_);
        loop.arm(pauseOver_, kAcceptRetryPause);
    }

    const ServedSlot& slot_;
    const int listener_;
    bool retired_ = false;
    ReadinessConnections connections_;
    LoopTimer pauseOver_{*this};
};

}  // namespace

LoopAcceptor<ReadinessLoop>* acceptOnReadinessLoop(ReadinessLoop& loop, const ServedSlot& slot,
                                                   NothingShared&) {
    auto acceptor = std::make_unique<ReadinessAcceptor>(slot);
    ReadinessAcceptor* accepting = acceptor.get();
    acceptor->arm(loop);
    loop.keep(std::move(acceptor));
    return accepting;
}

}  // namespace mirvane
