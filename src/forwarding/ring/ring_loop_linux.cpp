#include "forwarding/ring/ring_loop_linux.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "forwarding/shared/relay_buffer.hpp"

namespace mirvane {
namespace {

// Submissions queued per turn before the queue is flushed early, and room
// for the completions of thousands of connections between two turns.
constexpr unsigned kSubmissionEntries = 512;
constexpr unsigned kCompletionEntries = 8192;

// Receive buffers the kernel may fill at once per ring. A direction whose
// receive finds none left reads into a buffer of its own for that once, so
// destinations that are slow to drain can never leave a direction stuck.
constexpr unsigned kProvidedBuffers = 64;

constexpr std::uintptr_t kKindMask = 7;

// How long a loop whose ring refuses to submit or wait waits before it tries
// again, rather than spinning on an error that persists.
constexpr std::chrono::milliseconds kRingFaultPause{100};

// How long a stopping loop waits for its cancelled operations to complete
// before it cancels whatever is left (RingLoop::submitAndWait).
constexpr std::chrono::milliseconds kStopSweepAfter{500};

// Interrupted, completions overflowing, or briefly out of kernel memory: the
// next turn retries at once, after taking the completions already there.
bool passesAtOnce(int error) {
    return error == EINTR || error == EAGAIN || error == EBUSY || error == ETIME;
}
static_assert(alignof(RingCompletion) > kKindMask, "the kind lives in the low address bits");

std::error_code systemError(int code) {
    return {code, std::system_category()};
}

// Sets the ring up with the cheapest way of running completions this kernel
// offers: only on this thread and only when it waits for them (6.1 and
// later), else on this thread at the next system call, else as the kernel
// likes.
int initRing(io_uring& ring) {
    const unsigned flagSets[] = {IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN,
                                 IORING_SETUP_COOP_TASKRUN, 0};
    int result = -EINVAL;
    for (unsigned flags : flagSets) {
        io_uring_params params{};
        params.flags = flags | IORING_SETUP_CQSIZE;
        params.cq_entries = kCompletionEntries;
        result = io_uring_queue_init_params(kSubmissionEntries, &ring, &params);
        if (result != -EINVAL) return result;
    }
    return result;
}

// True when the kernel knows every operation the relay submits.
bool supportsRelayOperations(io_uring& ring) {
    io_uring_probe* probe = io_uring_get_probe_ring(&ring);
    if (probe == nullptr) return false;
    bool supported = true;
    for (int op : {IORING_OP_POLL_ADD, IORING_OP_CONNECT, IORING_OP_RECV, IORING_OP_SEND,
                   IORING_OP_READ, IORING_OP_TIMEOUT, IORING_OP_ASYNC_CANCEL})
        supported = supported && io_uring_opcode_supported(probe, op);
    io_uring_free_probe(probe);
    return supported;
}

// Fills a submission that sets an integer socket option. Debian 12's
// headers predate the command (Linux 6.7), so its number and fields are
// placed here as the kernel's interface defines them: level and name share
// the address field, the length takes the file index, the value's address
// the third address.
void prepareSetSocketOption(io_uring_sqe* sqe, int fd, int level, int name, const int& value) {
    constexpr std::uint32_t kSetSocketOptionCommand = 3;  // SOCKET_URING_OP_SETSOCKOPT
    io_uring_prep_rw(IORING_OP_URING_CMD, sqe, fd, nullptr, 0, 0);
    sqe->cmd_op = kSetSocketOptionCommand;
    const std::uint32_t levelAndName[2] = {static_cast<std::uint32_t>(level),
                                           static_cast<std::uint32_t>(name)};
    static_assert(sizeof levelAndName == sizeof sqe->addr);
    std::memcpy(&sqe->addr, levelAndName, sizeof levelAndName);
    sqe->file_index = sizeof value;
    sqe->addr3 = reinterpret_cast<std::uintptr_t>(&value);
}

}  // namespace

std::unique_ptr<RingLoop> RingLoop::open(std::error_code& error) {
    std::unique_ptr<RingLoop> loop(new RingLoop());
    error = loop->setUp();
    if (error) loop.reset();
    return loop;
}

std::error_code RingLoop::setUp() {
    if (int result = initRing(ring_); result < 0) return systemError(-result);
    ringReady_ = true;
    if (!supportsRelayOperations(ring_)) return systemError(ENOSYS);
    // Rings of provided buffers need Linux 5.19.
    if (std::error_code error = provideBuffers()) return error;
    socketOptionsOnRing_ = ringSetsSocketOptions();
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wakeFd_ < 0) return systemError(errno);
    armWake();
    return {};
}

std::error_code RingLoop::provideBuffers() {
    const std::size_t ringBytes = kProvidedBuffers * sizeof(io_uring_buf);
    void* ring =
        ::mmap(nullptr, ringBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ring == MAP_FAILED) return systemError(errno);
    bufferRing_ = static_cast<io_uring_buf_ring*>(ring);
    // Pages of the buffers become resident only once the kernel writes them.
    void* buffers = ::mmap(nullptr, kProvidedBuffers * kRelayBufferBytes, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buffers == MAP_FAILED) return systemError(errno);
    buffers_ = static_cast<char*>(buffers);

    io_uring_buf_reg registration{};
    registration.ring_addr = reinterpret_cast<std::uintptr_t>(bufferRing_);
    registration.ring_entries = kProvidedBuffers;
    registration.bgid = kBufferGroup;
    if (int result = io_uring_register_buf_ring(&ring_, &registration, 0); result < 0)
        return systemError(-result);
    buffersRegistered_ = true;
    io_uring_buf_ring_init(bufferRing_);
    const int mask = io_uring_buf_ring_mask(kProvidedBuffers);
    for (unsigned id = 0; id < kProvidedBuffers; ++id)
        io_uring_buf_ring_add(bufferRing_, providedBuffer(id), kRelayBufferBytes,
                              static_cast<unsigned short>(id), mask, static_cast<int>(id));
    io_uring_buf_ring_advance(bufferRing_, kProvidedBuffers);
    return {};
}

// Tries the ring's socket option command once on a socket of its own; runs
// before any other operation, so the one completion is the probe's.
bool RingLoop::ringSetsSocketOptions() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    static const int kOn = 1;
    io_uring_sqe* sqe = nextSubmission();
    prepareSetSocketOption(sqe, fd, IPPROTO_TCP, TCP_NODELAY, kOn);
    io_uring_sqe_set_data64(sqe, 0);
    io_uring_cqe* cqe = nullptr;
    bool set = false;
    if (io_uring_submit_and_wait(&ring_, 1) == 1 && io_uring_peek_cqe(&ring_, &cqe) == 0) {
        set = cqe->res == 0;
        io_uring_cqe_seen(&ring_, cqe);
    }
    ::close(fd);
    return set;
}

RingLoop::~RingLoop() {
    if (ringReady_) io_uring_queue_exit(&ring_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (buffers_ != nullptr) ::munmap(buffers_, kProvidedBuffers * kRelayBufferBytes);
    if (bufferRing_ != nullptr) ::munmap(bufferRing_, kProvidedBuffers * sizeof(io_uring_buf));
}

char* RingLoop::providedBuffer(unsigned id) {
    return buffers_ + static_cast<std::size_t>(id) * kRelayBufferBytes;
}

void RingLoop::giveBack(unsigned id) {
    io_uring_buf_ring_add(bufferRing_, providedBuffer(id), kRelayBufferBytes,
                          static_cast<unsigned short>(id), io_uring_buf_ring_mask(kProvidedBuffers),
                          0);
    io_uring_buf_ring_advance(bufferRing_, 1);
}

io_uring_sqe* RingLoop::nextSubmission() {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    while (sqe == nullptr) {
        // A full queue is handed to the kernel now rather than at the turn's end.
        io_uring_submit(&ring_);
        sqe = io_uring_get_sqe(&ring_);
    }
    return sqe;
}

io_uring_sqe* RingLoop::prepare(RingCompletion& owner, unsigned kind) {
    io_uring_sqe* sqe = nextSubmission();
    ++pending_;
    io_uring_sqe_set_data64(sqe, reinterpret_cast<std::uintptr_t>(&owner) | kind);
    return sqe;
}

void RingLoop::cancel(RingCompletion& owner, unsigned kind) {
    io_uring_sqe* sqe = nextSubmission();
    io_uring_prep_cancel64(sqe, reinterpret_cast<std::uintptr_t>(&owner) | kind, 0);
    // The cancellation's own completion is dropped.
    io_uring_sqe_set_data64(sqe, 0);
}

void RingLoop::setSocketOption(int fd, int level, int name, const int& value) {
    if (!socketOptionsOnRing_) {
        ::setsockopt(fd, level, name, &value, sizeof value);
        return;
    }
    // Queued in order, it runs before the operations queued after it; only a
    // failure would complete, and an owner-less completion is dropped.
    io_uring_sqe* sqe = nextSubmission();
    prepareSetSocketOption(sqe, fd, level, name, value);
    io_uring_sqe_set_data64(sqe, 0);
    io_uring_sqe_set_flags(sqe, IOSQE_CQE_SKIP_SUCCESS);
}

void RingLoop::keep(std::unique_ptr<RingCompletion> owner) {
    kept_.push_back(std::move(owner));
}

void RingLoop::armWake() {
    io_uring_sqe* sqe = prepare(*this, kWakeKind);
    io_uring_prep_read(sqe, wakeFd_, &wakeCount_, sizeof wakeCount_, 0);
}

void RingLoop::post(std::function<void(RingLoop&)> task) {
    tasks_.add(std::move(task));
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

// Each owner cancels its own operations by their user data, which the kernel
// finds at once. A cancel of any operation instead searches the table of
// pending ones afresh for each one it cancels: with 6,000 connections open
// that stop took 2.7 s instead of 0.12 s. It is kept as the last resort of
// a stop that waits too long (submitAndWait).
void RingLoop::requestStop() {
    post([](RingLoop& loop) {
        loop.stopping_ = true;
        for (auto& owner : loop.kept_) owner->stop(loop);
    });
}

int RingLoop::submitAndWait() {
    if (!stopping_ || swept_) return io_uring_submit_and_wait(&ring_, 1);
    // A stopping loop whose operations bring nothing for this long still has
    // one that no owner cancelled: a cancel of every operation left ends it.
    __kernel_timespec patience{0, std::chrono::nanoseconds(kStopSweepAfter).count()};
    io_uring_cqe* cqe = nullptr;
    const int result = io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &patience, nullptr);
    if (result != -ETIME) return result;
    swept_ = true;
    io_uring_sqe* sqe = nextSubmission();
    io_uring_prep_cancel64(sqe, 0, IORING_ASYNC_CANCEL_ANY);
    io_uring_sqe_set_data64(sqe, 0);
    return 0;
}

void RingLoop::complete(RingLoop&, unsigned, int, unsigned) {
    tasks_.runAll(*this);
    if (!stopping_) armWake();
}

void RingLoop::run() {
    while (!stopping_ || pending_ > 0) {
        const int result = submitAndWait();
        drainCompletions();
        retired_.deleteAll();
        if (result >= 0 || passesAtOnce(-result)) continue;
        // The ring itself refuses (a fault, not a shortage): nothing it holds
        // can complete any more, so a stopping loop ends now, and a running one
        // tries again only after a pause instead of spinning on the error.
        if (stopping_) return;
        std::this_thread::sleep_for(kRingFaultPause);
    }
}

void RingLoop::drainCompletions() {
    unsigned head = 0;
    unsigned seen = 0;
    io_uring_cqe* cqe = nullptr;
    io_uring_for_each_cqe(&ring_, head, cqe) {
        ++seen;
        dispatch(*cqe);
    }
    io_uring_cq_advance(&ring_, seen);
}

void RingLoop::dispatch(const io_uring_cqe& cqe) {
    const std::uint64_t data = io_uring_cqe_get_data64(&cqe);
    if (data == 0) return;
    const unsigned flags = cqe.flags;
    // An operation that says more completions will follow stays pending.
    if ((flags & IORING_CQE_F_MORE) == 0) --pending_;
    auto* owner = reinterpret_cast<RingCompletion*>(data & ~kKindMask);
    owner->complete(*this, static_cast<unsigned>(data & kKindMask), cqe.res, flags);
}

}  // namespace mirvane
