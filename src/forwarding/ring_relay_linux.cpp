#include "forwarding/ring_relay_linux.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>

#include "forwarding/connection_tuning.hpp"
#include "forwarding/relay_buffer.hpp"
#include "forwarding/socket_platform.hpp"

// The relay on a completion ring. Each connection is one object whose two
// directions each have at most one operation in flight: a receive, or the
// send of what that receive returned. A direction waiting for data holds no
// buffer: its receive takes a 32 KiB one from the ring's pool only when data
// arrives, and gives it back once that data has been sent in full. While its
// source says it holds more, the direction reads into a bulk buffer of its
// own instead, until a receive empties the source.
//
// Sends copy. The ring's zero-copy send lost in every case measured (one
// stream either way, eight streams): loopback and local peers get a copy of
// the data anyway, so zero-copy only adds a notification per send and more
// processor time per byte. Splicing through a pipe does cut the processor
// time per byte, but the ring hands each splice to a kernel worker thread
// that blocks until data arrives; the epoll engine's splice path (a build
// option) is the one that splices.
namespace mirvane {
namespace {

constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

constexpr int kOn = 1;

// Switches Nagle off and keep-alive on with the relay's timing, ahead of the
// socket's next operations on the ring.
void tuneSocket(RingLoop& loop, int fd) {
    loop.setSocketOption(fd, IPPROTO_TCP, TCP_NODELAY, kOn);
    loop.setSocketOption(fd, SOL_SOCKET, SO_KEEPALIVE, kOn);
    loop.setSocketOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSeconds);
    loop.setSocketOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
    loop.setSocketOption(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes);
}

class RingConnection;

// One direction of a relayed connection: reads its source, writes all of it
// to its destination, and reads again only then.
class RingDirection final : public RingCompletion {
  public:
    RingDirection(RingConnection& connection, int& source, int& destination, bool sourceSpeaksFirst)
        : connection_(connection),
          source_(source),
          destination_(destination),
          readAtOnce_(sourceSpeaksFirst) {}

    // Submits the next receive, or ends when the loop is stopping.
    void receive(RingLoop& loop);

  private:
    enum Kind : unsigned { kReceived, kSent };

    void complete(RingLoop& loop, unsigned kind, int result, unsigned flags) override;
    void received(RingLoop& loop, int result, unsigned flags);
    void sent(RingLoop& loop, int result);
    void send(RingLoop& loop);
    void chooseBuffer(RingLoop& loop);
    void releaseBuffer(RingLoop& loop);
    void returnBulkBuffer(RingLoop& loop);
    void end(RingLoop& loop);

    RingConnection& connection_;
    const int& source_;
    const int& destination_;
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
};

// An accepted connection and the one it opened to the target. Owns both
// sockets and itself: it deletes itself once both are closed.
class RingConnection final : public RingCompletion {
  public:
    // Takes over an accepted connection that clientCount already counts.
    RingConnection(std::atomic<std::int64_t>& clientCount, int clientConn)
        : clientCount_(clientCount), clientConn_(clientConn) {}

    // Opens the connection to the target; a failure closes the client at
    // once. False when the system had no descriptor or memory left for the
    // target's socket.
    bool connect(RingLoop& loop, const sockaddr* target, socklen_t length);

    // Half-closes an ended direction (its destination's sending side, its
    // source's receiving side); once both have ended, closes the target,
    // uncounts the connection and closes the client.
    void endDirection(int source, int destination);

  private:
    void complete(RingLoop& loop, unsigned kind, int result, unsigned flags) override;
    void close();

    std::atomic<std::int64_t>& clientCount_;
    int clientConn_;
    int targetConn_ = -1;
    // A client often sends right after connecting; a target usually speaks
    // only when spoken to.
    RingDirection clientToTarget_{*this, clientConn_, targetConn_, true};
    RingDirection targetToClient_{*this, targetConn_, clientConn_, false};
    int directionsRunning_ = 2;
};

// The accept loop of one service on one ring.
class RingAcceptor final : public RingCompletion {
  public:
    explicit RingAcceptor(const RingService& service);

    // Accepts the next connection. One at a time, as the epoll engine does:
    // each accepted connection opens its target socket before the next is
    // accepted, so when descriptors run short the accept fails and waits
    // instead of taking connections that then have no target.
    void arm(RingLoop& loop);

  private:
    enum Kind : unsigned { kAccepted, kPauseOver };

    // Waits 100 ms before the next accept, after a temporary shortage.
    void pause(RingLoop& loop);

    void complete(RingLoop& loop, unsigned kind, int result, unsigned flags) override;
    void accepted(RingLoop& loop, int result);

    const RingService service_;
    sockaddr_storage target_{};
    socklen_t targetLength_ = 0;
    __kernel_timespec pause_{};
};

// --- RingDirection ------------------------------------------------------------

void RingDirection::receive(RingLoop& loop) {
    if (loop.stopping()) return end(loop);
    chooseBuffer(loop);
    io_uring_sqe* sqe = loop.prepare(*this, kReceived);
    if (bulkBuffer_ != nullptr) {
        io_uring_prep_recv(sqe, source_, bulkBuffer_, kBulkBufferBytes, 0);
    } else if (ownBuffer_) {
        io_uring_prep_recv(sqe, source_, ownBuffer_->data(), RelayBuffer::size(), 0);
    } else {
        io_uring_prep_recv(sqe, source_, nullptr, kRelayBufferBytes, 0);
        sqe->flags |= IOSQE_BUFFER_SELECT;
        sqe->buf_group = loop.bufferGroup();
    }
    if (!readAtOnce_) sqe->ioprio |= IORING_RECVSEND_POLL_FIRST;
}

void RingDirection::chooseBuffer(RingLoop& loop) {
    if (sourceHasMore_ && bulkBuffer_ == nullptr) bulkBuffer_ = loop.borrowBulkBuffer();
    if (!sourceHasMore_) returnBulkBuffer(loop);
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

void RingDirection::complete(RingLoop& loop, unsigned kind, int result, unsigned flags) {
    if (kind == kReceived) {
        received(loop, result, flags);
    } else {
        sent(loop, result);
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
    if (result <= 0 || loop.stopping()) {
        releaseBuffer(loop);
        return end(loop);
    }
    sourceHasMore_ = (flags & IORING_CQE_F_SOCK_NONEMPTY) != 0;
    readAtOnce_ = sourceHasMore_;
    length_ = static_cast<unsigned>(result);
    sent_ = 0;
    send(loop);
}

void RingDirection::send(RingLoop& loop) {
    io_uring_sqe* sqe = loop.prepare(*this, kSent);
    // MSG_WAITALL: the kernel finishes a partial send itself before completing.
    io_uring_prep_send(sqe, destination_, data_ + sent_, length_ - sent_,
                       MSG_NOSIGNAL | MSG_WAITALL);
}

void RingDirection::sent(RingLoop& loop, int result) {
    if (result <= 0) {
        releaseBuffer(loop);
        return end(loop);
    }
    sent_ += static_cast<unsigned>(result);
    if (sent_ < length_ && !loop.stopping()) return send(loop);
    releaseBuffer(loop);
    receive(loop);
}

void RingDirection::releaseBuffer(RingLoop& loop) {
    if (providedId_ >= 0) loop.giveBack(static_cast<unsigned>(providedId_));
    providedId_ = -1;
    data_ = nullptr;
}

void RingDirection::returnBulkBuffer(RingLoop& loop) {
    if (bulkBuffer_ != nullptr) loop.returnBulkBuffer(bulkBuffer_);
    bulkBuffer_ = nullptr;
}

void RingDirection::end(RingLoop& loop) {
    returnBulkBuffer(loop);
    ownBuffer_.reset();
    connection_.endDirection(source_, destination_);
}

// --- RingConnection -----------------------------------------------------------

bool RingConnection::connect(RingLoop& loop, const sockaddr* target, socklen_t length) {
    targetConn_ = ::socket(target->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int error = targetConn_ < 0 ? errno : 0;
    if (targetConn_ < 0 || loop.stopping()) {
        close();
        return error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM;
    }
    io_uring_sqe* sqe = loop.prepare(*this, 0);
    io_uring_prep_connect(sqe, targetConn_, target, length);
    return true;
}

void RingConnection::complete(RingLoop& loop, unsigned, int result, unsigned) {
    if (result < 0) return close();
    tuneSocket(loop, targetConn_);
    // The client is read only now, so nothing it sends, not even its end of
    // stream, arrives before there is somewhere to pass it on.
    clientToTarget_.receive(loop);
    targetToClient_.receive(loop);
}

void RingConnection::endDirection(int source, int destination) {
    ::shutdown(destination, SHUT_WR);
    ::shutdown(source, SHUT_RD);
    if (--directionsRunning_ == 0) close();
}

void RingConnection::close() {
    if (targetConn_ >= 0) ::close(targetConn_);
    clientCount_.fetch_sub(1, std::memory_order_relaxed);
    ::close(clientConn_);
    delete this;
}

// --- RingAcceptor -------------------------------------------------------------

RingAcceptor::RingAcceptor(const RingService& service) : service_(service) {
    const auto& endpoint = service.target;
    std::memcpy(&target_, endpoint.data(), endpoint.size());
    targetLength_ = static_cast<socklen_t>(endpoint.size());
    pause_.tv_nsec = std::chrono::nanoseconds(kAcceptRetryPause).count();
}

void RingAcceptor::arm(RingLoop& loop) {
    if (loop.stopping()) return;
    io_uring_sqe* sqe = loop.prepare(*this, kAccepted);
    io_uring_prep_accept(sqe, service_.listenerFd, nullptr, nullptr, SOCK_CLOEXEC);
}

void RingAcceptor::complete(RingLoop& loop, unsigned kind, int result, unsigned) {
    if (kind == kAccepted) return accepted(loop, result);
    arm(loop);
}

void RingAcceptor::accepted(RingLoop& loop, int result) {
    if (!service_.running()) {
        if (result >= 0) ::close(result);
        return;
    }
    if (result >= 0) {
        service_.clientCount.fetch_add(1, std::memory_order_relaxed);
        auto* connection = new (std::nothrow) RingConnection(service_.clientCount, result);
        // Out of memory: this client is closed, and the accept waits as after
        // any other shortage; the relays already running go on.
        if (connection == nullptr) {
            service_.clientCount.fetch_sub(1, std::memory_order_relaxed);
            ::close(result);
            return pause(loop);
        }
        if (!service_.acceptedArriveTuned) tuneSocket(loop, result);
        const bool hadRoom =
            connection->connect(loop, reinterpret_cast<const sockaddr*>(&target_), targetLength_);
        // No descriptor left for the target socket: the other ring's accept
        // took the last one. Waiting as after a failed accept keeps the two
        // rings from taking turns at accepting clients that each find no
        // target socket, which would empty the accept queue.
        if (!hadRoom) return pause(loop);
        arm(loop);
        return;
    }
    if (loop.stopping()) return;
    const std::error_code error(-result, asio::system_category());
    if (isTemporaryAcceptError(error)) pause(loop);
}

void RingAcceptor::pause(RingLoop& loop) {
    if (loop.stopping()) return;
    io_uring_sqe* sqe = loop.prepare(*this, kPauseOver);
    io_uring_prep_timeout(sqe, &pause_, 0, 0);
}

}  // namespace

void acceptOnRing(RingLoop& loop, const RingService& service) {
    auto acceptor = std::make_unique<RingAcceptor>(service);
    acceptor->arm(loop);
    loop.keep(std::move(acceptor));
}

}  // namespace mirvane
