// The fully static build runs in a root that holds nothing but itself and its
// working directory, as in a minimal container: no C library, no loader, no
// /proc, no /etc. It relays on io_uring, and on epoll where a seccomp filter
// refuses io_uring, as container runtimes' default profiles do.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace mirvane::testing {
namespace {

struct Confinement {
    const char* name;
    // Runs before chroot, so what it sets up holds inside the root.
    std::vector<std::string> launcher;
    bool rings;
};

class StaticBuild : public ::testing::TestWithParam<Confinement> {};

TEST_P(StaticBuild, RelaysFromARootThatHoldsNothingElse) {
    if (::geteuid() != 0) GTEST_SKIP() << "chroot needs root";
    Server target("127.0.0.1", echoHandler);
    TempDir root;
    std::filesystem::copy_file(MIRVANE_STATIC_BINARY, root.path() / "mirvane");
    const std::uint16_t port = freePort();
    root.write("transfer_config.txt",
               configText({{"forwarder0_listen_port", std::to_string(port)},
                           {"forwarder0_target_port", std::to_string(target.port())}}));
    // Inside the root the binary is /mirvane, and / is its working directory.
    ::setenv("MIRVANE_TEST_BINARY", "/mirvane", 1);
    ForwarderOptions options;
    options.launcher = GetParam().launcher;
    options.launcher.insert(options.launcher.end(), {"/usr/sbin/chroot", root.path().string()});
    ForwarderProcess forwarder(root.path(), options);
    ::unsetenv("MIRVANE_TEST_BINARY");
    ASSERT_TRUE(forwarder.waitUntilRunning()) << forwarder.output();
    EXPECT_EQ(forwarder.ringDescriptors() > 0, GetParam().rings);

    for (const char* host : {"127.0.0.1", "::1"}) {
        Client client(host, port);
        const std::string data = randomBytes(200000);
        std::string back;
        ASSERT_TRUE(client.sendAll(data)) << host;
        client.shutdownWrite();
        ASSERT_TRUE(client.readToEnd(back)) << host;
        EXPECT_TRUE(sameBytes(data, back)) << host;
    }
    EXPECT_EQ(forwarder.drainOutput(50ms), "");
}

INSTANTIATE_TEST_SUITE_P(
    Confined, StaticBuild,
    ::testing::Values(Confinement{"AsItIs", {}, true},
                      Confinement{"IoUringRefused", {MIRVANE_WITHOUT_IO_URING, "EPERM"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirvane::testing
