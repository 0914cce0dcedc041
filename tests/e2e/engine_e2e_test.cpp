// Which relay engine the forwarder runs: io_uring wherever this system grants
// what that engine needs, the epoll engine where it refuses io_uring, and the
// same start-up text and relaying either way.
#include <gtest/gtest.h>
#include <liburing.h>
#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "support/test_support.hpp"

namespace mirvane::testing {
namespace {

// Whether the binary under test has the io_uring engine and may use it.
const bool kBuildHasRings = builtTo("MIRVANE_TEST_EXPECT_RINGS", MIRVANE_EXPECT_RINGS);

// Asks the kernel, apart from the forwarder, for what the io_uring relay
// needs: a ring, the socket, timeout and cancel operations, and a ring of
// provided receive buffers.
bool systemGrantsRings() {
    io_uring ring{};
    if (io_uring_queue_init(8, &ring, 0) != 0) return false;
    bool granted = false;
    if (io_uring_probe* probe = io_uring_get_probe_ring(&ring)) {
        granted = true;
        for (int op : {IORING_OP_ACCEPT, IORING_OP_CONNECT, IORING_OP_RECV, IORING_OP_SEND,
                       IORING_OP_READ, IORING_OP_TIMEOUT, IORING_OP_ASYNC_CANCEL})
            granted = granted && io_uring_opcode_supported(probe, op);
        io_uring_free_probe(probe);
    }
    alignas(4096) static io_uring_buf buffers[8];
    io_uring_buf_reg registration{};
    registration.ring_addr = reinterpret_cast<std::uintptr_t>(buffers);
    registration.ring_entries = 8;
    granted = granted && io_uring_register_buf_ring(&ring, &registration, 0) == 0;
    io_uring_queue_exit(&ring);
    return granted;
}

// The processors this test may run on, which the forwarder it starts inherits.
std::vector<int> usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> processors;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return processors;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) processors.push_back(cpu);
    return processors;
}

// The process's own threads, not the kernel's io_uring workers among them,
// which come and go with the rings' work rather than with the loops.
int threadsOf(pid_t pid) {
    int threads = 0;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (!name.starts_with("iou-")) ++threads;
    }
    return threads;
}

class Engine : public ::testing::Test {
  protected:
    // Starts the forwarder relaying to the echo target, run through the
    // launcher when one is given.
    void start(std::vector<std::string> launcher = {}) {
        dir.write("transfer_config.txt",
                  configText({{"forwarder0_listen_port", std::to_string(listenPort)},
                              {"forwarder0_target_port", std::to_string(target.port())}}));
        ForwarderOptions options;
        options.launcher = std::move(launcher);
        forwarder = std::make_unique<ForwarderProcess>(dir.path(), options);
        ASSERT_TRUE(forwarder->waitUntilRunning()) << forwarder->output();
    }

    // The start-up text after the banner, without its timestamps.
    std::string startUpText() const { return maskTimestamps(afterBanner(forwarder->output())); }

    // A request, half-closed, comes back whole, then end of stream.
    void expectEcho() {
        Client client("127.0.0.1", listenPort);
        ASSERT_TRUE(client.connected());
        const std::string data = randomBytes(1024 * 1024 + 3);
        std::thread writer([&] {
            client.sendAll(data);
            client.shutdownWrite();
        });
        std::string echoed;
        EXPECT_TRUE(client.readToEnd(echoed));
        writer.join();
        EXPECT_TRUE(echoed == data) << echoed.size() << " of " << data.size() << " bytes";
    }

    Server target{"127.0.0.1", echoHandler};
    TempDir dir;
    const std::uint16_t listenPort = freePort();
    std::unique_ptr<ForwarderProcess> forwarder;
};

TEST_F(Engine, RingsRelayWheneverThisSystemGrantsWhatTheyNeed) {
    start();
    const int rings = forwarder->ringDescriptors();
    if (kBuildHasRings && systemGrantsRings()) {
        EXPECT_GT(rings, 0) << "this system grants io_uring, yet the forwarder did not use it";
    } else {
        EXPECT_EQ(rings, 0);
    }
    expectEcho();
}

TEST_F(Engine, RunsOneLoopForEachProcessorItMayRunOnAtMostEight) {
    const std::vector<int> processors = usableProcessors();
    if (processors.size() < 2) GTEST_SKIP() << "with one processor, restricting it changes nothing";
    if (!std::filesystem::exists("/usr/bin/taskset")) GTEST_SKIP() << "taskset is not installed";
    start();
    const int onAll = threadsOf(forwarder->pid());
    forwarder.reset();
    start({"/usr/bin/taskset", "-c", std::to_string(processors.front())});
    const int onOne = threadsOf(forwarder->pid());
    const int loopsOnAll = static_cast<int>(std::min<std::size_t>(processors.size(), 8));
    EXPECT_EQ(onAll - onOne, loopsOnAll - 1)
        << onAll << " threads on " << processors.size() << " processors, " << onOne << " on one";
    expectEcho();
}

TEST_F(Engine, WhereIoUringIsRefusedEpollRelaysBehindTheSameStartUpText) {
    start();
    const std::string usual = startUpText();
    forwarder.reset();
    for (const char* refusal : {"ENOSYS", "EPERM"}) {
        SCOPED_TRACE(refusal);
        start({MIRVANE_WITHOUT_IO_URING, refusal});
        EXPECT_EQ(startUpText(), usual);
        EXPECT_EQ(forwarder->ringDescriptors(), 0);
        expectEcho();
        EXPECT_EQ(forwarder->drainOutput(50ms), "");
        EXPECT_TRUE(forwarder->alive());
        forwarder.reset();
    }
}

}  // namespace
}  // namespace mirvane::testing
