#include "forwarding/ring/ring_relay_linux.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <cerrno>
#include <chrono>
#include <new>
#include <optional>
#include <utility>

#include "forwarding/net/socket_platform.hpp"
#include "forwarding/net/splice_pipe.hpp"
#include "forwarding/shared/relay_buffer.hpp"
#include "forwarding/shared/relay_ending.hpp"
#include "forwarding/shared/relay_policy.hpp"

// The relay on a completion ring. Each connection is one object whose two
// directions each have at most one operation in flight: a receive, or the
// send of what that receive returned. A direction waiting for data holds no
// buffer: its receive takes a 32 KiB one from the ring's pool only when data
// arrives, and gives it back once that data has been sent in full. While its
// source says it holds more, the direction splices (below); where it can have
// no pipe, it reads into a bulk buffer of its own instead, until a receive
// empties the source.
//
// A burst goes on by splice: once a receive says its source holds more, the
// direction moves the rest socket to pipe to socket on the loop's own thread,
// non-blocking, and the ring only waits for the source's data or the
// destination's room. Against the bulk copy this measured 0.24-0.39 CPU s/GiB
// instead of 0.42-0.52 for one stream either way, and 0.29-0.37 instead of
// 0.38-0.46 for eight (paired iperf3 runs); one stream was as fast or faster,
// eight 5-10 % slower, on two cores the senders and receivers share. A burst
// ends, and the direction copies again, once a splice moves less than a relay
// buffer's worth. A splice submitted to the ring itself is not used: the
// kernel hands it to a worker thread that blocks until data arrives. The
// ring's zero-copy send lost in every case measured: loopback and local peers
// get a copy of the data anyway, so it only adds a notification per send.
namespace mirvane {
namespace {

// Gives a socket the relay's options, ahead of its next operations on the ring.
void tuneSocket(RingLoop& loop, int fd) {
    for (const SocketOptionSetting& option : relaySocketOptions())
        loop.setSocketOption(fd, option.level, option.name, option.value);
}

class RingConnection;

// Splice steps (a pipe's worth each) one direction takes before the loop's
// other connections have their turn.
constexpr int kSpliceStepsPerTurn = 16;

// The mask of an owner's operation kind among those it has in flight.
constexpr unsigned bit(unsigned kind) {
    return 1u << kind;
}

// The relayed connections of one accept loop, and a look at their peers
// every kVanishedPeerLookInterval while there are any: a peer that vanished
// with data still on its way to it would otherwise hold its connection for a
// quarter of an hour or more (relay_policy.hpp).
class RingConnections final : public RingCompletion {
  public:
    void add(RingLoop& loop, RingConnection& connection);
    void remove(RingConnection& connection);
    // The loop stops: every connection and the look cancel what they have in flight.
    void stop(RingLoop& loop);

  private:
    enum Kind : unsigned { kLookDue };

    void complete(RingLoop& loop, unsigned kind, int result, unsigned flags) override;
    void scheduleLook(RingLoop& loop);

    RingConnection* first_ = nullptr;
    bool lookScheduled_ = false;
    __kernel_timespec interval_{kVanishedPeerLookInterval.count(), 0};
};

// One direction of a relayed connection: reads its source, writes all of it
// to its destination, and reads again only then.
class RingDirection final : public RingCompletion {
  public:
    // Relays from the peer from to the other one of connection.
    RingDirection(RingConnection& connection, Peer from, bool sourceSpeaksFirst)
        : connection_(connection), from_(from), readAtOnce_(sourceSpeaksFirst) {}

    // Submits the next receive, or ends when the loop is stopping.
    void receive(RingLoop& loop);
    // Stops the direction: its operation in flight is cancelled, and it
    // ends once that completes, whatever it returns; it submits nothing more.
    void cancel(RingLoop& loop);
    // Stops the direction from reading its source again: a receive or a wait
    // for data in flight is cancelled, while what it holds is still sent.
    void stopReading(RingLoop& loop);
    Peer from() const { return from_; }
    int source() const;
    int destination() const;

  private:
    enum Kind : unsigned { kReceived, kSent, kNothing, kReadable, kWritable };

    void complete(RingLoop& loop, unsigned kind, int result, unsigned flags) override;
    void received(RingLoop& loop, int result, unsigned flags);
    void sent(RingLoop& loop, int result);
    void send(RingLoop& loop);
    void readNext(RingLoop& loop);
    void splice(RingLoop& loop);
    void waitUntil(RingLoop& loop, Kind ready);
    void stopSplicing();
    void chooseBuffer();
    void releaseBuffer(RingLoop& loop);
    void end(RingLoop& loop, DirectionEnd how);

    RingConnection& connection_;
    // The operation in flight.
    Kind inFlight_ = kNothing;
    // Ends at its next step, submitting nothing more.
    bool cancelled_ = false;
    // Ends once what it holds is sent.
    bool readingStopped_ = false;
    const Peer from_;
    // The data of the last receive, and how much of it is sent.
    char* data_ = nullptr;
    unsigned length_ = 0;
    unsigned sent_ = 0;
    int providedId_ = -1;
    // Whether the source said it held more data after the last receive: the
    // next one then reads into a bulk buffer. A source that has not yet
    // shown any data gets none, so a silent connection holds no buffer.
    bool sourceHasMore_ = false;
    // Whether the next receive reads at once rather than first waiting for
    // data to arrive, which spares a read that would find nothing.
    bool readAtOnce_;
    // Held while the source streams; null when the ring had none to lend.
    char* bulkBuffer_ = nullptr;
    // The ring had no receive buffer left for the last receive: the next one
    // reads into a buffer of the direction's own.
    bool ringBuffersRanOut_ = false;
    std::optional<RelayBuffer> ownBuffer_;
    // Held while a streaming source is spliced: the loop's thread moves its
    // bytes socket to pipe to socket, and the ring only reports when the
    // source has data or the destination room.
    SplicePipe pipe_;
    // The last splice ended the burst (spliceEndsBurst).
    bool burstOver_ = false;
};

// An accepted connection and the one it opened to the target. Owns both
// sockets; once both are closed and none of its operations is in flight, the
// loop deletes it at the end of that turn.
//
// While it connects and relays it watches both sockets for errors, so a peer
// that resets or times out is noticed even while no direction reads from it
// (one waits to send to a peer that does not read, say). Once a socket has
// failed, the other peer gets what was already sent to it, then a reset
// (relay_policy.hpp).
class RingConnection final : public RingCompletion,
                             public LoopRetiree,
                             public RelayEnding<RingConnection, RingLoop> {
  public:
    // Takes over an accepted connection, counted from its accept on.
    RingConnection(CountedConnection counted, int clientConn) : counted_(std::move(counted)) {
        sockets_[kClient] = clientConn;
    }

    // The connection's socket to a peer; -1 while it has none.
    int socketOf(Peer peer) const { return sockets_[index(peer)]; }
    // Told of every send to a peer, for the look for vanished peers.
    void sendingTo(Peer peer) { looks_[index(peer)].sent(); }

    // Joins the loop's connections, whose sends it looks at.
    void join(RingLoop& loop, RingConnections& connections);
    // Fails a socket whose peer is gone (peerVanished).
    void lookForVanishedPeers(RingLoop& loop);

    // Makes both sockets non-blocking, once: a splice takes the sockets' own
    // mode, and one that waited would hold up every connection of the loop.
    // The ring's own operations wait for data or room as before.
    void makeNonBlocking();

    // Opens the connection to the target; a failure closes the client at
    // once. False when the system had no descriptor or memory left for the
    // target's socket.
    bool connect(RingLoop& loop, const sockaddr* target, socklen_t length);

    // The loop stops: cancels every operation of the connection in flight;
    // it closes once they have all completed.
    void stop(RingLoop& loop);

  private:
    friend class RelayEnding<RingConnection, RingLoop>;

    enum Kind : unsigned { kConnected, kClientWatch, kTargetWatch, kDrained, kLingerCheck };

    void complete(RingLoop& loop, unsigned kind, int result, unsigned flags) override;
    void connected(RingLoop& loop, int result);
    void watch(RingLoop& loop, Peer peer, Kind kind);
    void watched(RingLoop& loop, Peer peer, int result);
    void drain(RingLoop& loop);
    void drained(RingLoop& loop, int result, unsigned flags);
    void cancel(RingLoop& loop, Kind kind);
    RingDirection& from(Peer source) {
        return source == Peer::client ? clientToTarget_ : targetToClient_;
    }
    // Closes both sockets and hands the connection to the loop to delete.
    void close(RingLoop& loop);

    // What the closing rules (RelayEnding) have this relay do.
    int endingSocket(Peer peer) const { return socketOf(peer); }
    bool endingLoopStops(RingLoop& loop) const { return loop.stopping(); }
    void abandonConnect(RingLoop& loop) { cancel(loop, kConnected); }
    void stopReadingFrom(RingLoop& loop, Peer source) { from(source).stopReading(loop); }
    void halfClose(Peer source) {
        sendingTo(otherPeer(source));
        ::shutdown(socketOf(otherPeer(source)), SHUT_WR);
        ::shutdown(socketOf(source), SHUT_RD);
    }
    void beginLingerChecks(RingLoop& loop) { scheduleLingerCheck(loop); }
    void scheduleLingerCheck(RingLoop& loop);
    void giveUpSends(RingLoop& loop) {
        clientToTarget_.cancel(loop);
        targetToClient_.cancel(loop);
    }
    void drainHealthy(RingLoop& loop) {
        if ((inFlight_ & bit(kDrained)) == 0) drain(loop);
    }
    void closeBoth(RingLoop& loop);

    friend class RingConnections;

    CountedConnection counted_;
    RingConnections* connections_ = nullptr;
    RingConnection* previous_ = nullptr;
    RingConnection* next_ = nullptr;
    // Both sockets, owned, by peer: the client's from the accept, the
    // target's once it is opened.
    static constexpr int kClient = index(Peer::client);
    static constexpr int kTarget = index(Peer::target);
    int sockets_[2] = {-1, -1};
    VanishedPeerLook looks_[2];
    bool nonBlocking_ = false;
    // A client often sends right after connecting; a target usually speaks
    // only when spoken to.
    RingDirection clientToTarget_{*this, Peer::client, true};
    RingDirection targetToClient_{*this, Peer::target, false};
    // The connection's own operations in flight, by kind.
    unsigned inFlight_ = 0;
    // The linger check's wait, read by the ring when it takes the submission.
    __kernel_timespec lingerInterval_{};
};

// The accept loop of one service on one ring.
class RingAcceptor final : public RingCompletion, public LoopAcceptor<RingLoop> {
  public:
    RingAcceptor(const ServedSlot& slot, const RingListenerWatch& watch);

    // Waits until the listener has a connection waiting, through the slot's
    // watch; exclusive, so one ring is woken per arriving connection, not
    // all of them.
    void arm(RingLoop& loop);

  private:
    enum Kind : unsigned { kReady, kPauseOver, kNothing };

    // Waits 100 ms before the next accept, after a temporary shortage.
    void pause(RingLoop& loop);

    void complete(RingLoop& loop, unsigned kind, int result, unsigned flags) override;
    void stop(RingLoop& loop) override;
    void stopAccepting(RingLoop& loop) override;
    void ready(RingLoop& loop, int result);
    // Relays an accepted client its slot admits; false when the target's
    // socket could not be had.
    bool relay(RingLoop& loop, int client);

    const ServedSlot& slot_;
    const int watch_;
    // The rules of the last connection accepted: its target's address is
    // read by the ring when it takes the connect, after this turn.
    std::shared_ptr<const SlotRules> rules_;
    bool retired_ = false;
    __kernel_timespec pause_{};
    // The wait or the pause in flight.
    Kind inFlight_ = kNothing;
    RingConnections connections_;
};

// --- RingDirection ------------------------------------------------------------

void RingDirection::receive(RingLoop& loop) {
    if (cancelled_ || readingStopped_ || loop.stopping()) return end(loop, DirectionEnd::cancelled);
    chooseBuffer();
    inFlight_ = kReceived;
    io_uring_sqe* sqe = loop.prepare(*this, kReceived);
    if (bulkBuffer_ != nullptr) {
        io_uring_prep_recv(sqe, source(), bulkBuffer_, kBulkBufferBytes, 0);
    } else if (ownBuffer_) {
        io_uring_prep_recv(sqe, source(), ownBuffer_->data(), RelayBuffer::size(), 0);
    } else {
        io_uring_prep_recv(sqe, source(), nullptr, kRelayBufferBytes, 0);
        sqe->flags |= IOSQE_BUFFER_SELECT;
        sqe->buf_group = loop.bufferGroup();
    }
    if (!readAtOnce_) sqe->ioprio |= IORING_RECVSEND_POLL_FIRST;
}

void RingDirection::chooseBuffer() {
    if (sourceHasMore_ && bulkBuffer_ == nullptr) bulkBuffer_ = borrowBulkBuffer();
    if (!sourceHasMore_) returnBulkBuffer(bulkBuffer_);
    // A direction must always have a way forward, even when every buffer of
    // the ring is held by directions whose destinations do not drain.
    if (ringBuffersRanOut_ && bulkBuffer_ == nullptr) {
        try {
            if (!ownBuffer_) ownBuffer_.emplace();
        } catch (const std::bad_alloc&) {
            // Neither memory nor a ring buffer: the receive tries the ring's
            // buffers again, and received() ends the direction should they
            // still be out rather than spin.
        }
    } else {
        ownBuffer_.reset();
    }
}

void RingDirection::cancel(RingLoop& loop) {
    // Also while no operation is in flight, as when the direction is between
    // two steps of its own: the next step finds it cancelled.
    cancelled_ = true;
    if (inFlight_ != kNothing) loop.cancel(*this, inFlight_);
}

void RingDirection::stopReading(RingLoop& loop) {
    if (inFlight_ == kReceived || inFlight_ == kReadable) return cancel(loop);
    readingStopped_ = true;
}

void RingDirection::complete(RingLoop& loop, unsigned kind, int result, unsigned flags) {
    inFlight_ = kNothing;
    switch (kind) {
        case kReceived:
            return received(loop, result, flags);
        case kSent:
            return sent(loop, result);
        default:
            // A cancelled wait ends the direction; any other report, even of
            // an error, is found out by the next splice.
            if (result == -ECANCELED || cancelled_) return end(loop, DirectionEnd::cancelled);
            return splice(loop);
    }
}

void RingDirection::received(RingLoop& loop, int result, unsigned flags) {
    if ((flags & IORING_CQE_F_BUFFER) != 0) {
        providedId_ = static_cast<int>(flags >> IORING_CQE_BUFFER_SHIFT);
        data_ = loop.providedBuffer(static_cast<unsigned>(providedId_));
    } else if (bulkBuffer_ != nullptr) {
        data_ = bulkBuffer_;
    } else if (ownBuffer_) {
        data_ = ownBuffer_->data();
    }
    // Out of ring buffers: once more into a buffer of the direction's own.
    // Out again means that buffer could not be had either.
    const bool ranOutBefore = ringBuffersRanOut_;
    ringBuffersRanOut_ = result == -ENOBUFS;
    if (ringBuffersRanOut_ && !ranOutBefore) return receive(loop);
    if (result <= 0 || cancelled_ || loop.stopping()) {
        releaseBuffer(loop);
        if (cancelled_ || loop.stopping()) return end(loop, DirectionEnd::cancelled);
        if (result == 0) return end(loop, DirectionEnd::endOfStream);
        return end(loop, DirectionEnd::sourceFailed);
    }
    sourceHasMore_ = (flags & IORING_CQE_F_SOCK_NONEMPTY) != 0;
    readAtOnce_ = sourceHasMore_;
    length_ = static_cast<unsigned>(result);
    sent_ = 0;
    send(loop);
}

void RingDirection::send(RingLoop& loop) {
    inFlight_ = kSent;
    connection_.sendingTo(otherPeer(from_));
    io_uring_sqe* sqe = loop.prepare(*this, kSent);
    // MSG_WAITALL: the kernel finishes a partial send itself before completing.
    io_uring_prep_send(sqe, destination(), data_ + sent_, length_ - sent_,
                       MSG_NOSIGNAL | MSG_WAITALL);
}

void RingDirection::sent(RingLoop& loop, int result) {
    if (result <= 0 || cancelled_) {
        releaseBuffer(loop);
        return end(loop, cancelled_ ? DirectionEnd::cancelled : DirectionEnd::destinationFailed);
    }
    sent_ += static_cast<unsigned>(result);
    connection_.relayed(from_, static_cast<std::size_t>(result));
    if (sent_ < length_ && !loop.stopping()) return send(loop);
    releaseBuffer(loop);
    readNext(loop);
}

// A source that still holds data is spliced from now on, where a pipe can be
// had; otherwise it is received from.
void RingDirection::readNext(RingLoop& loop) {
    if (!sourceHasMore_ || !pipe_.acquire()) return receive(loop);
    connection_.makeNonBlocking();
    splice(loop);
}

// Moves the source's bytes through the pipe, each step filling the empty
// pipe then emptying it into the destination, until the source runs dry,
// the destination is full, or the direction's share of the turn is used.
void RingDirection::splice(RingLoop& loop) {
    for (int step = 0; step < kSpliceStepsPerTurn; ++step) {
        // Checked before every step, the drain of the pipe included: a stop
        // or a give-up handled in the same turn must not leave a wait behind.
        if (cancelled_ || loop.stopping()) return end(loop, DirectionEnd::cancelled);
        std::error_code error;
        if (pipe_.held() > 0) {
            connection_.sendingTo(otherPeer(from_));
            connection_.relayed(from_, pipe_.drainTo(destination(), error));
            if (error == asio::error::would_block) return waitUntil(loop, kWritable);
            if (error && error != asio::error::interrupted)
                return end(loop, DirectionEnd::destinationFailed);
            continue;
        }
        // The burst is over: the direction copies again, waiting for data
        // holding no buffer.
        if (burstOver_) {
            stopSplicing();
            return receive(loop);
        }
        if (readingStopped_) return end(loop, DirectionEnd::cancelled);
        const std::size_t moved = pipe_.fillFrom(source(), error);
        if (error == asio::error::interrupted) continue;
        // Run dry: the pipe goes back to the pool, and the direction waits for
        // data holding nothing, as a silent one does.
        if (error == asio::error::would_block) {
            stopSplicing();
            return receive(loop);
        }
        // A splice stops at the urgent mark, though the stream goes on: a
        // receive steps over the urgent byte and reads the rest.
        if (error == asio::error::eof && atUrgentMark(source())) {
            stopSplicing();
            readAtOnce_ = true;
            return receive(loop);
        }
        if (error == asio::error::eof) return end(loop, DirectionEnd::endOfStream);
        if (error) return end(loop, DirectionEnd::sourceFailed);
        burstOver_ = spliceEndsBurst(moved);
    }
    // The loop's other connections first; the ring reports at once what is
    // ready already.
    waitUntil(loop, pipe_.held() > 0 ? kWritable : kReadable);
}

void RingDirection::waitUntil(RingLoop& loop, Kind ready) {
    inFlight_ = ready;
    io_uring_sqe* sqe = loop.prepare(*this, ready);
    io_uring_prep_poll_add(sqe, ready == kReadable ? source() : destination(),
                           ready == kReadable ? POLLIN : POLLOUT);
}

void RingDirection::stopSplicing() {
    burstOver_ = false;
    sourceHasMore_ = false;
    readAtOnce_ = false;
    // Empty here: back to the pool. One that still holds bytes is closed.
    pipe_.release();
}

void RingDirection::releaseBuffer(RingLoop& loop) {
    if (providedId_ >= 0) loop.giveBack(static_cast<unsigned>(providedId_));
    providedId_ = -1;
    data_ = nullptr;
}

void RingDirection::end(RingLoop& loop, DirectionEnd how) {
    returnBulkBuffer(bulkBuffer_);
    ownBuffer_.reset();
    stopSplicing();
    connection_.endDirection(loop, from_, how);
}

int RingDirection::source() const {
    return connection_.socketOf(from_);
}

int RingDirection::destination() const {
    return connection_.socketOf(otherPeer(from_));
}

// --- RingConnections ----------------------------------------------------------

void RingConnections::add(RingLoop& loop, RingConnection& connection) {
    connection.next_ = first_;
    if (first_ != nullptr) first_->previous_ = &connection;
    first_ = &connection;
    if (!lookScheduled_) scheduleLook(loop);
}

void RingConnections::remove(RingConnection& connection) {
    if (connection.previous_ != nullptr) {
        connection.previous_->next_ = connection.next_;
    } else {
        first_ = connection.next_;
    }
    if (connection.next_ != nullptr) connection.next_->previous_ = connection.previous_;
}

void RingConnections::scheduleLook(RingLoop& loop) {
    if (loop.stopping()) return;
    lookScheduled_ = true;
    io_uring_prep_timeout(loop.prepare(*this, kLookDue), &interval_, 0, 0);
}

void RingConnections::stop(RingLoop& loop) {
    if (lookScheduled_) loop.cancel(*this, kLookDue);
    for (RingConnection* connection = first_; connection != nullptr; connection = connection->next_)
        connection->stop(loop);
}

void RingConnections::complete(RingLoop& loop, unsigned, int, unsigned) {
    lookScheduled_ = false;
    // A look never ends a connection at once, but take the next one first all the same.
    for (RingConnection* connection = first_; connection != nullptr;) {
        RingConnection* next = connection->next_;
        connection->lookForVanishedPeers(loop);
        connection = next;
    }
    if (first_ != nullptr) scheduleLook(loop);
}

// --- RingConnection -----------------------------------------------------------

bool RingConnection::connect(RingLoop& loop, const sockaddr* target, socklen_t length) {
    sockets_[kTarget] = ::socket(target->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int error = sockets_[kTarget] < 0 ? errno : 0;
    if (sockets_[kTarget] < 0 || loop.stopping()) {
        close(loop);
        return !isShortage(error);
    }
    connectStarted();
    inFlight_ |= bit(kConnected);
    io_uring_sqe* sqe = loop.prepare(*this, kConnected);
    io_uring_prep_connect(sqe, sockets_[kTarget], target, length);
    // A client that resets while its target is being connected ends the
    // attempt at once; its clean end of stream is still passed on.
    watch(loop, Peer::client, kClientWatch);
    return true;
}

void RingConnection::stop(RingLoop& loop) {
    for (Kind kind : {kConnected, kClientWatch, kTargetWatch, kDrained, kLingerCheck})
        cancel(loop, kind);
    clientToTarget_.cancel(loop);
    targetToClient_.cancel(loop);
}

void RingConnection::makeNonBlocking() {
    if (std::exchange(nonBlocking_, true)) return;
    for (int fd : sockets_) ::fcntl(fd, F_SETFL, O_NONBLOCK);
}

void RingConnection::join(RingLoop& loop, RingConnections& connections) {
    connections_ = &connections;
    connections.add(loop, *this);
}

void RingConnection::lookForVanishedPeers(RingLoop& loop) {
    // Once a socket has failed, the linger bounds what is left.
    if (!relaying() || lingering() || closed()) return;
    for (Peer vanished : {Peer::client, Peer::target}) {
        if (!looks_[index(vanished)].peerVanished(socketOf(vanished))) continue;
        failVanished(loop, vanished);
        // The system still holds the connection open, so neither a send to
        // the vanished peer nor a receive from it would ever end by itself.
        from(otherPeer(vanished)).cancel(loop);
        stopReadingFrom(loop, vanished);
        return;
    }
}

void RingConnection::complete(RingLoop& loop, unsigned kind, int result, unsigned flags) {
    inFlight_ &= ~bit(kind);
    switch (kind) {
        case kConnected:
            return connected(loop, result);
        case kClientWatch:
            return watched(loop, Peer::client, result);
        case kTargetWatch:
            return watched(loop, Peer::target, result);
        case kDrained:
            return drained(loop, result, flags);
        default:
            return checkLinger(loop);
    }
}

void RingConnection::connected(RingLoop& loop, int result) {
    if (!connectCompleted(loop, std::error_code(result < 0 ? -result : 0, asio::system_category())))
        return;
    tuneSocket(loop, sockets_[kTarget]);
    watch(loop, Peer::target, kTargetWatch);
    // The client is read only now, so nothing it sends, not even its end of
    // stream, arrives before there is somewhere to pass it on.
    clientToTarget_.receive(loop);
    targetToClient_.receive(loop);
}

void RingConnection::watch(RingLoop& loop, Peer peer, Kind kind) {
    inFlight_ |= bit(kind);
    io_uring_sqe* sqe = loop.prepare(*this, kind);
    io_uring_prep_poll_add(sqe, socketOf(peer), POLLERR);
}

void RingConnection::watched(RingLoop& loop, Peer peer, int result) {
    // The ring also wakes a watch for hang-ups: the peer's end of stream, or
    // both of the relay's own shut-downs. Neither is a failure, and neither
    // goes away, so the watch is not set again.
    if (result > 0 && (result & POLLERR) != 0) fail(loop, peer);
    settle(loop);
}

void RingConnection::scheduleLingerCheck(RingLoop& loop) {
    const auto due = nextLingerCheck();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(due);
    lingerInterval_.tv_sec = seconds.count();
    lingerInterval_.tv_nsec = std::chrono::nanoseconds(due - seconds).count();
    inFlight_ |= bit(kLingerCheck);
    io_uring_prep_timeout(loop.prepare(*this, kLingerCheck), &lingerInterval_, 0, 0);
}

void RingConnection::drain(RingLoop& loop) {
    inFlight_ |= bit(kDrained);
    io_uring_sqe* sqe = loop.prepare(*this, kDrained);
    io_uring_prep_recv(sqe, socketOf(*healthy()), nullptr, kRelayBufferBytes, 0);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = loop.bufferGroup();
    sqe->ioprio |= IORING_RECVSEND_POLL_FIRST;
}

void RingConnection::drained(RingLoop& loop, int result, unsigned flags) {
    if ((flags & IORING_CQE_F_BUFFER) != 0) loop.giveBack(flags >> IORING_CQE_BUFFER_SHIFT);
    // An end of stream, an error or no buffer to read into ends the draining.
    if (result <= 0) drainEnded();
    settle(loop);
}

void RingConnection::cancel(RingLoop& loop, Kind kind) {
    if ((inFlight_ & bit(kind)) != 0) loop.cancel(*this, kind);
}

void RingConnection::closeBoth(RingLoop& loop) {
    // Nothing more to deliver or watch for.
    cancel(loop, kClientWatch);
    cancel(loop, kTargetWatch);
    cancel(loop, kDrained);
    cancel(loop, kLingerCheck);
    if (inFlight_ == 0) close(loop);
}

void RingConnection::close(RingLoop& loop) {
    if (!beginClose()) return;
    if (connections_ != nullptr) connections_->remove(*this);
    const bool abort = closesWithReset();
    closeRelayedSockets(
        counted_,
        [&] {
            if (sockets_[kTarget] >= 0) closeSocket(sockets_[kTarget], abort);
        },
        [&] { closeSocket(sockets_[kClient], abort); });
    loop.retire(*this);
}

// --- RingAcceptor -------------------------------------------------------------

RingAcceptor::RingAcceptor(const ServedSlot& slot, const RingListenerWatch& watch)
    : slot_(slot), watch_(watch.descriptor()) {
    pause_.tv_nsec = std::chrono::nanoseconds(kAcceptRetryPause).count();
}

void RingAcceptor::arm(RingLoop& loop) {
    if (loop.stopping() || retired_) return;
    inFlight_ = kReady;
    io_uring_sqe* sqe = loop.prepare(*this, kReady);
    // Single-shot: an exclusive wait wakes one waiter per event, and the
    // ring that took it waits again only once it has accepted.
    io_uring_prep_poll_add(sqe, watch_, EPOLLIN | EPOLLEXCLUSIVE);
}

void RingAcceptor::complete(RingLoop& loop, unsigned kind, int result, unsigned) {
    inFlight_ = kNothing;
    if (kind == kReady) return ready(loop, result);
    arm(loop);
}

void RingAcceptor::stop(RingLoop& loop) {
    if (inFlight_ != kNothing) loop.cancel(*this, inFlight_);
    connections_.stop(loop);
}

void RingAcceptor::stopAccepting(RingLoop& loop) {
    retired_ = true;
    if (inFlight_ == kNothing) return;
    loop.cancel(*this, inFlight_);
    // A wait prepared this turn reaches the kernel before the watch is
    // closed (once every loop has let the listener go): submitted later, it
    // could find the descriptor's number taken by another slot's.
    loop.submitNow();
}

// Takes one connection per wake-up, and opens its target socket before the
// next accept, as the epoll engine does: when descriptors run short the
// accept fails and waits instead of taking connections that then have no
// target. One, as the watch is level-triggered: with more waiting, the wait
// submitted next completes at once, in the turn the loop makes anyway,
// whereas a second accept would end every wake-up with one that finds the
// queue empty, a system call per connection for nothing at light load.
void RingAcceptor::ready(RingLoop& loop, int result) {
    // Once retired the listener's number may belong to another socket.
    if (loop.stopping() || retired_) return;
    // The wait itself failed: tried again after a pause, never in a spin.
    if (result < 0) return pause(loop);
    const int client = ::accept4(slot_.listener.handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) {
        // No descriptor left for the target socket: another ring's accept
        // took the last one. Waiting as after a failed accept keeps the rings
        // from taking turns at accepting clients that each find no target
        // socket, which would empty the accept queue.
        if (!relay(loop, client)) return pause(loop);
        return arm(loop);
    }
    const int error = errno;
    // Another ring took the connection first.
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return arm(loop);
    // A listener that is itself unusable (shut down as its slot is retired,
    // say) would report itself ready for ever.
    if (isTemporaryAcceptError(std::error_code(error, asio::system_category()))) pause(loop);
}

bool RingAcceptor::relay(RingLoop& loop, int client) {
    Admission admission = admit(*slot_.rules, client);
    if (!admission.admitted) {
        closeSocket(client, true);
        return true;
    }
    auto* connection =
        new (std::nothrow) RingConnection(CountedConnection(slot_.connections), client);
    // Out of memory: this client is closed, and the accept waits as after
    // any other shortage; the relays already running go on.
    if (connection == nullptr) {
        closeSocket(client);
        return false;
    }
    connection->traceWith(std::move(admission.trace));
    connection->join(loop, connections_);
    if (!slot_.acceptedArriveTuned) tuneSocket(loop, client);
    rules_ = std::move(admission.rules);
    return connection->connect(loop, rules_->target.data(),
                               static_cast<socklen_t>(rules_->target.size()));
}

void RingAcceptor::pause(RingLoop& loop) {
    if (loop.stopping() || retired_) return;
    inFlight_ = kPauseOver;
    io_uring_sqe* sqe = loop.prepare(*this, kPauseOver);
    io_uring_prep_timeout(sqe, &pause_, 0, 0);
}

}  // namespace

RingListenerWatch::RingListenerWatch(const ServedSlot& slot, std::error_code& error) {
    const int listener = slot.listener.handle();
    // An accept that finds the queue emptied by another ring must return
    // rather than hold up this one's connections.
    const int flags = ::fcntl(listener, F_GETFL);
    if (flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0) {
        error = {errno, asio::system_category()};
        return;
    }
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    // Level-triggered: the watch stays readable while connections wait, so a
    // ring that waits again after taking one is told of the next at once.
    epoll_event event{};
    event.events = EPOLLIN;
    if (epoll_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener, &event) != 0)
        error = {errno, asio::system_category()};
}

RingListenerWatch::~RingListenerWatch() {
    if (epoll_ >= 0) ::close(epoll_);
}

LoopAcceptor<RingLoop>* acceptOnRing(RingLoop& loop, const ServedSlot& slot,
                                     RingListenerWatch& watch) {
    auto acceptor = std::make_unique<RingAcceptor>(slot, watch);
    RingAcceptor* accepting = acceptor.get();
    acceptor->arm(loop);
    loop.keep(std::move(acceptor));
    return accepting;
}

}  // namespace mirvane
