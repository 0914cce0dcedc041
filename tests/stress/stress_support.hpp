#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "stress/traffic.hpp"
#include "support/test_support.hpp"

namespace mirvane::testing {

// Sanitizer builds run several times slower, so their loads are cut down by
// this factor; the release build runs the full sizes. kCaseBudget bounds all
// the waits of one case together, well within CTest's timeout (300 s for the
// release build, 600 s for the sanitizer builds).
#if defined(MIRVANE_TEST_UNDER_TSAN)
inline constexpr std::uint64_t kLoadDivisor = 16;
inline constexpr bool kUnderSanitizer = true;
inline constexpr std::chrono::seconds kCaseBudget{300};
#elif defined(MIRVANE_TEST_UNDER_ASAN)
inline constexpr std::uint64_t kLoadDivisor = 4;
inline constexpr bool kUnderSanitizer = true;
inline constexpr std::chrono::seconds kCaseBudget{300};
#else
inline constexpr std::uint64_t kLoadDivisor = 1;
inline constexpr bool kUnderSanitizer = false;
inline constexpr std::chrono::seconds kCaseBudget{150};
#endif

// How long a stress case lets its traffic stand still before it gives up
// waiting for it to finish.
inline constexpr std::chrono::milliseconds kStallLimit = 5 * kQuietLimit;

// A load size for this build: the full size divided by kLoadDivisor, at least minimum.
inline std::uint64_t scaled(std::uint64_t full, std::uint64_t minimum = 1) {
    std::uint64_t size = full / kLoadDivisor;
    return size < minimum ? minimum : size;
}

// What one stress case did, for the summary printed after the whole label.
struct Figures {
    std::string test;
    std::uint64_t connections = 0;
    std::uint64_t bytesToTarget = 0;
    std::uint64_t bytesToClient = 0;
    std::uint64_t faults = 0;
    std::uint64_t bytesLostOrCorrupted = 0;
    long descriptorsLeft = 0;
    long pooledPipeDescriptors = 0;
    std::string notes;
};

// Prints the figures and appends them to the file the summary reads.
void recordFigures(const Figures& figures);

// Raises this process's soft open-file limit to its hard limit; returns the limit.
long raiseOwnOpenFileLimit();

// The forwarder with slot 0 listening on a free port and relaying to a target.
class StressForwarder {
  public:
    StressForwarder(std::uint16_t targetPort, const ForwarderOptions& options = {});
    bool running() const { return running_; }
    std::uint16_t listenPort() const { return listenPort_; }
    ForwarderProcess& process() { return *process_; }
    // Descriptors other than pipes open beyond the baseline now, in one look.
    long othersBeyondBaseline() const;
    // Descriptors other than pipes open beyond the baseline once they have
    // settled (0 when all came back); whileWaiting runs between looks, e.g. to
    // serve the test's peers. Pipes are counted apart: the forwarder may keep
    // a bounded pool of them for reuse.
    long descriptorsLeftAfter(std::chrono::milliseconds limit = 20s,
                              const std::function<void()>& whileWaiting = {});
    // Pipe descriptors open beyond the baseline.
    long pipesBeyondBaseline() const;
    // Start-up output and anything printed since; it must print nothing after start-up.
    std::string printedAfterStartup();

  private:
    TempDir dir_;
    std::uint16_t listenPort_ = 0;
    std::unique_ptr<ForwarderProcess> process_;
    bool running_ = false;
    int baselineOthers_ = 0;
    int baselinePipes_ = 0;
};

// Pooled pipe descriptors a forwarder may keep open: a bound, not one per connection.
inline constexpr long kPooledPipeDescriptorsAtMost = 64;

// Waits for the forwarder's descriptors to come back and records, and checks,
// what is left: no socket or other descriptor, and at most a bounded pool of pipes.
void settleDescriptors(StressForwarder& forwarder, Figures& figures,
                       std::chrono::milliseconds limit = 20s,
                       const std::function<void()>& whileWaiting = {});

// The frame of a stress case: the test's own event loop for its peers, a
// target server on it, and the forwarder relaying slot 0 to that target, with
// this process allowed as many descriptors as it may have. Whatever the case
// did, the forwarder must end it alive, having printed nothing after start-up.
class StressTest : public ::testing::Test {
  protected:
    StressTest();
    ~StressTest() override;
    void TearDown() override;

    // Starts the target with the handler and the forwarder relaying to it;
    // a fatal failure when the forwarder does not start.
    void startRelay(TargetServer::Handler handler, const ForwarderOptions& options = {});
    // Runs the test's event loop for the whole duration.
    void serveFor(std::chrono::milliseconds duration);
    // Runs the test's event loop until done() holds; false when the time limit passes first.
    bool serveUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
    // Waits, serving the peers, for the forwarder's descriptors to come back
    // and checks and records in figures what is left (settleDescriptors).
    void settle(Figures& figures, std::chrono::milliseconds limit = 20s);

    long ownOpenFileLimit_ = 0;
    asio::io_context context_{1};
    std::unique_ptr<TargetServer> target_;
    std::unique_ptr<StressForwarder> forwarder_;
};

// Connections waiting in the accept queue of the loopback listener on port
// (from /proc/net); -1 when no such listener is found.
int acceptQueueLength(std::uint16_t port);

// Sets a process's open-file limit (soft and hard); false when refused.
bool limitOpenFiles(pid_t pid, int limit);

// Formats a byte count as MiB with one decimal.
std::string mebibytes(std::uint64_t bytes);

// Milliseconds elapsed since start, as a number.
long long millisecondsSince(std::chrono::steady_clock::time_point start);

}  // namespace mirvane::testing
