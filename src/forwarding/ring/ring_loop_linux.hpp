#pragma once

#include <liburing.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "forwarding/shared/posted_tasks.hpp"
#include "forwarding/shared/retirees.hpp"

namespace mirvane {

class RingLoop;

// Something that submits operations to a ring and is told when each
// completes. An operation carries its owner's address and a small kind (the
// owner's own numbering, below 8), both handed back with the result.
class RingCompletion {
  public:
    virtual ~RingCompletion() = default;
    virtual void complete(RingLoop& loop, unsigned kind, int result, unsigned flags) = 0;
    // The loop is stopping: an owner the loop keeps cancels its operations
    // in flight, and has those it is responsible for cancel theirs.
    virtual void stop(RingLoop&) {}
};

// One io_uring ring with its own thread: the operations of every connection
// that thread accepted go through it, and one system call per turn of the
// loop both submits the new ones and waits for completions.

class RingLoop final : private RingCompletion {
  public:
    // Sets the ring up on the calling thread, the only one that may submit to
    // it from then on; an error when the system refuses the ring or lacks an
    // operation the relay needs.
    static std::unique_ptr<RingLoop> open(std::error_code& error);
    ~RingLoop() override;
    RingLoop(const RingLoop&) = delete;
    RingLoop& operator=(const RingLoop&) = delete;

    // Runs completions until stopped; on the thread that opened the ring.
    void run();

    // Runs task on the loop's thread (callable from any thread).
    void post(std::function<void(RingLoop&)> task);

    // Has every owner cancel its pending operations, and makes run() return
    // once all of them have completed (callable from any thread).
    void requestStop();

    // True once stopping: owners then end instead of submitting more.
    bool stopping() const { return stopping_; }

    // A submission for an operation of owner, completing with kind.
    io_uring_sqe* prepare(RingCompletion& owner, unsigned kind);

    // Cancels owner's operation of that kind, if still in flight; it then
    // completes with -ECANCELED.
    void cancel(RingCompletion& owner, unsigned kind);

    // Sets an integer option of a socket before any operation submitted after
    // it runs: through the ring where this kernel can (Linux 6.7), saving a
    // system call each, else by a plain call. A failure is not reported,
    // which is all a relay does with one. value must outlive the turn.
    void setSocketOption(int fd, int level, int name, const int& value);

    // Hands what was prepared to the kernel now, rather than at the turn's end.
    void submitNow() { io_uring_submit(&ring_); }

    // Keeps an owner of long-lived operations until the loop ends.
    void keep(std::unique_ptr<RingCompletion> owner);

    // Deletes retiree at the end of this turn, once the completions already
    // taken have been handed over.
    void retire(LoopRetiree& retiree) { retired_.add(retiree); }

    // The group of receive buffers the kernel picks from when data arrives,
    // so an idle connection holds no buffer.
    unsigned short bufferGroup() const { return kBufferGroup; }
    char* providedBuffer(unsigned id);
    // Hands a receive buffer back to the kernel for the next receive.
    void giveBack(unsigned id);

  private:
    static constexpr unsigned short kBufferGroup = 0;
    static constexpr unsigned kWakeKind = 0;

    RingLoop() = default;
    std::error_code setUp();
    std::error_code provideBuffers();
    bool ringSetsSocketOptions();
    // A free submission entry, flushing a full queue to the kernel first.
    io_uring_sqe* nextSubmission();
    void armWake();
    void complete(RingLoop& loop, unsigned kind, int result, unsigned flags) override;
    void drainCompletions();
    // Submits and waits for a completion; while stopping, not for ever.
    int submitAndWait();
    void dispatch(const io_uring_cqe& cqe);

    io_uring ring_{};
    bool ringReady_ = false;
    bool socketOptionsOnRing_ = false;
    int wakeFd_ = -1;
    std::uint64_t wakeCount_ = 0;
    io_uring_buf_ring* bufferRing_ = nullptr;
    char* buffers_ = nullptr;
    bool buffersRegistered_ = false;
    // Operations submitted and not yet finally completed.
    std::size_t pending_ = 0;
    bool stopping_ = false;
    // The stop's last resort has been taken (submitAndWait).
    bool swept_ = false;

    PostedTasks<RingLoop> tasks_;
    std::vector<std::unique_ptr<RingCompletion>> kept_;
    LoopRetirees retired_;
};

}  // namespace mirvane
