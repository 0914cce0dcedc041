/*
 * Runs the forwarder as a separate process between clients and a target server that live in the
 * test process, and measures what it leaves open. A case calls startRelay, which starts the target
 * and then the forwarder configured with its port, and the forwarder's descriptors at rest become
 * the baseline. After its traffic the case settles, comparing the descriptors with that baseline,
 * and records its figures as a printed line and a tab-separated row. Since the test's own ends are
 * served by the same event loop, waiting has to keep that loop running.
 */
#include "stress/stress_support.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#ifndef MIRVANE_STRESS_FIGURES
#error "MIRVANE_STRESS_FIGURES must name the figures file"
#endif

namespace mirvane::testing {

void recordFigures(const Figures& given) {
    // A run on another build than the product's, or under a launcher, names
    // them in its cases.
    Figures f = given;
    // The launcher is put in front after the binary, so a name reads launcher, binary, case.
    if (const char* binary = std::getenv("MIRVANE_TEST_BINARY"))
        f.test = std::filesystem::path(binary).filename().string() + ": " + f.test;
    if (const char* launcher = std::getenv("MIRVANE_TEST_LAUNCHER")) {
        const std::string words = launcher;
        // Only the first word of the launcher command is used: "/usr/bin/tool --flag" becomes
        // "tool". Without a space, find returns npos and substr takes the whole text.
        const std::string program = words.substr(0, words.find(' '));
        f.test = std::filesystem::path(program).filename().string() + ": " + f.test;
    }
    std::printf(
        "[figures] %s: connections %llu, to target %s, to client %s, faults %llu, "
        "lost or corrupted %llu, descriptors left %ld, pooled pipe fds %ld; %s\n",
        f.test.c_str(), static_cast<unsigned long long>(f.connections),
        mebibytes(f.bytesToTarget).c_str(), mebibytes(f.bytesToClient).c_str(),
        static_cast<unsigned long long>(f.faults),
        static_cast<unsigned long long>(f.bytesLostOrCorrupted), f.descriptorsLeft,
        f.pooledPipeDescriptors, f.notes.c_str());
    // Appends, so every case adds its row to the same file. The order of the columns is the one
    // readRows in the summary program expects, with the notes last.
    std::ofstream out(MIRVANE_STRESS_FIGURES, std::ios::app);
    out << f.test << '\t' << f.connections << '\t' << f.bytesToTarget << '\t' << f.bytesToClient
        << '\t' << f.faults << '\t' << f.bytesLostOrCorrupted << '\t' << f.descriptorsLeft << '\t'
        << f.pooledPipeDescriptors << '\t' << f.notes << '\n';
}

// Raises the soft limit to the hard one, which needs no privilege, and reads it back so that the
// result is the limit in force. Returns -1 if the limit cannot be read at first.
long raiseOwnOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return static_cast<long>(limit.rlim_cur);
}

StressForwarder::StressForwarder(std::uint16_t targetPort, const ForwarderOptions& options) {
    // The port is chosen and the configuration written before the process starts. The baseline is
    // taken only after the wait for startup, so that the forwarder's standing descriptors are not
    // counted as left over.
    listenPort_ = freePort();
    dir_.write("transfer_config.txt",
               configText({{"forwarder0_listen_port", std::to_string(listenPort_)},
                           {"forwarder0_target_ip", "127.0.0.1"},
                           {"forwarder0_target_port", std::to_string(targetPort)}}));
    process_ = std::make_unique<ForwarderProcess>(dir_.path(), options);
    running_ = process_->waitUntilRunning(30s);
    // Both counts from one look: a pipe open for a moment (UBSan opens one
    // for its first type checks) must be in both or in neither.
    const Descriptors baseline = descriptorsOf(process_->pid());
    baselineOthers_ = baseline.open - baseline.pipes;
    baselinePipes_ = baseline.pipes;
}

// Pipes are subtracted on both sides. With a baseline of 12 open and 4 pipes, a later 30 open and
// 10 pipes gives 20 - 8 = 12 beyond it.
long StressForwarder::othersBeyondBaseline() const {
    const Descriptors now = descriptorsOf(process_->pid());
    return now.open - now.pipes - baselineOthers_;
}

long StressForwarder::pipesBeyondBaseline() const {
    return openPipeDescriptors(process_->pid()) - baselinePipes_;
}

long StressForwarder::descriptorsLeftAfter(std::chrono::milliseconds limit,
                                           const std::function<void()>& whileWaiting) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // One walk of /proc per look: with thousands of connections open, a walk
    // costs more than the serving between looks.
    while (othersBeyondBaseline() > 0 && std::chrono::steady_clock::now() < deadline) {
        if (whileWaiting) {
            // Lets the caller run its event loop between looks, since the ends held in this
            // process may have to close before the forwarder can.
            whileWaiting();
        } else {
            std::this_thread::sleep_for(10ms);
        }
    }
    // Looks once more, so a close during the last wait still counts. The result can be negative if
    // fewer are open than at the baseline.
    return othersBeyondBaseline();
}

std::string StressForwarder::printedAfterStartup() {
    return process_->drainOutput(50ms);
}

void settleDescriptors(StressForwarder& forwarder, Figures& figures,
                       std::chrono::milliseconds limit, const std::function<void()>& whileWaiting) {
    figures.descriptorsLeft = forwarder.descriptorsLeftAfter(limit, whileWaiting);
    figures.pooledPipeDescriptors = forwarder.pipesBeyondBaseline();
    // Sockets must return exactly to the baseline, while pipes may stay open up to a fixed bound
    // because the forwarder keeps some pooled.
    EXPECT_EQ(figures.descriptorsLeft, 0) << "sockets or other descriptors left open";
    EXPECT_LE(figures.pooledPipeDescriptors, kPooledPipeDescriptorsAtMost);
}

StressTest::StressTest() : ownOpenFileLimit_(raiseOwnOpenFileLimit()) {
    setCaseDeadline(std::chrono::steady_clock::now() + kCaseBudget);
}

StressTest::~StressTest() {
    // Moves the deadline out of reach so that it does not carry over beyond this case.
    setCaseDeadline(std::chrono::steady_clock::time_point::max());
}

void StressTest::TearDown() {
    // A case that never got as far as creating the forwarder has nothing to check.
    if (!forwarder_) return;
    EXPECT_EQ(forwarder_->printedAfterStartup(), "");
    EXPECT_TRUE(forwarder_->process().alive());
}

void StressTest::startRelay(TargetServer::Handler handler, const ForwarderOptions& options) {
    // The target comes first because its port goes into the forwarder's configuration.
    target_ = std::make_unique<TargetServer>(context_, std::move(handler));
    forwarder_ = std::make_unique<StressForwarder>(target_->port(), options);
    // A fatal failure returns only from this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the case as well.
    ASSERT_TRUE(forwarder_->running()) << forwarder_->process().output();
}

void StressTest::serveFor(std::chrono::milliseconds duration) {
    runUntil(
        context_, [] { return false; }, duration);
}

bool StressTest::serveUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return runUntil(context_, done, limit);
}

void StressTest::settle(Figures& figures, std::chrono::milliseconds limit) {
    settleDescriptors(*forwarder_, figures, limit, [this] { serveFor(50ms); });
}

int acceptQueueLength(std::uint16_t port) {
    // Each line after the header: "sl local_address rem_address st tx_queue:rx_queue ...";
    // for a listener (st 0A) rx_queue counts the connections waiting to be accepted.
    for (const char* table : {"/proc/net/tcp6", "/proc/net/tcp"}) {
        std::istringstream lines(readFile(table));
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            // The port follows the last colon in hexadecimal: a local address ending in :1F90 is
            // port 8080.
            const std::size_t colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue;
            if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
            // The part after the colon is the receive queue, also hexadecimal, so
            // 00000000:0000000A means 10 waiting. If neither table lists a listener on the port,
            // the result is -1.
            return std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16);
        }
    }
    return -1;
}

bool limitOpenFiles(pid_t pid, int limit) {
    rlimit value{};
    // Sets the hard limit along with the soft one, so the process cannot raise it again without
    // privilege.
    value.rlim_cur = value.rlim_max = static_cast<rlim_t>(limit);
    return ::prlimit(pid, RLIMIT_NOFILE, &value, nullptr) == 0;
}

std::string mebibytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

long long millisecondsSince(std::chrono::steady_clock::time_point start) {
    // The cast drops the fraction, so 1999 microseconds count as 1 ms.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

}  // namespace mirvane::testing
