#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mirvane::testing {

using namespace std::chrono_literals;

// How long a test waits for the next thing it expects (a byte, an end of
// stream, a descriptor coming back) before it fails saying what it awaited:
// ample on a loaded machine, yet a relay that never delivers fails in seconds
// rather than at CTest's timeout. Sanitizer builds run slower and wait longer.
#if defined(MIRVANE_TEST_UNDER_TSAN)
inline constexpr std::chrono::milliseconds kQuietLimit = 16s;
#elif defined(MIRVANE_TEST_UNDER_ASAN)
inline constexpr std::chrono::milliseconds kQuietLimit = 8s;
#else
inline constexpr std::chrono::milliseconds kQuietLimit = 2s;
#endif

// The longest any single read waits in all, however slowly bytes trickle in.
inline constexpr std::chrono::milliseconds kReadLimit = 120s;

// A fresh directory under the system's temp dir, removed with its contents at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    void write(const std::string& name, std::string_view content) const;
    std::string read(const std::string& name) const;

  private:
    std::filesystem::path path_;
};

// A port outside the ephemeral range that nothing on this machine binds right
// now; never 0: throws (failing the test) when none can be found.
std::uint16_t freePort();

// What the forwarder under test is built to do, as a test registration that
// points at another forwarder says in `variable` ("0" or "1"); without one,
// what the build of the tests says of the product (`built`).
bool builtTo(const char* variable, bool built);

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// Replaces every "[YYYY-MM-DD HH:MM:SS]" stamp with "[T]".
std::string maskTimestamps(const std::string& text);

// A configuration file text of the given entries, one "key=value" line each;
// slots not named keep their built-in settings (slot 0 enabled, the rest not).
std::string configText(const std::vector<std::pair<std::string, std::string>>& entries);

// A connected blocking TCP socket whose reads and writes give up once nothing
// has moved for a while (quiet), so no test can hang on a stalled relay.
class Client {
  public:
    // Connects to host:port; check connected() afterwards.
    Client(const std::string& host, std::uint16_t port);
    // Takes over an accepted connection.
    explicit Client(int fd);
    ~Client();
    Client(Client&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Sends all of data; false when a send fails or the peer takes nothing for kQuietLimit.
    bool sendAll(std::string_view data);
    void shutdownWrite();
    enum class End { endOfStream, error, timeout };
    // Reads until the stream ends, fails, or nothing arrives for quiet (or kReadLimit passes).
    End readUntilEnd(std::string& out, std::chrono::milliseconds quiet = kQuietLimit);
    // Reads until the peer ends the stream; a failure says what arrived and
    // why no end of stream came.
    ::testing::AssertionResult readToEnd(std::string& out,
                                         std::chrono::milliseconds quiet = kQuietLimit);
    // Reads exactly n bytes; a failure says how many came and why no more.
    ::testing::AssertionResult readExactly(std::size_t n, std::string& out,
                                           std::chrono::milliseconds quiet = kQuietLimit);
    // Closes with a reset instead of an orderly end.
    void reset();

  private:
    int fd_ = -1;
};

// A loopback TCP server on a port of the system's choosing; each connection is
// given to the handler on a thread of its own. When the server goes, it shuts
// down the connections its handlers still hold, so none outlives the test.
class Server {
  public:
    using Handler = std::function<void(Client&)>;
    Server(const std::string& host, Handler handler, std::uint16_t port = 0);
    // False when the port could not be bound.
    bool listening() const { return port_ != 0; }
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    std::uint16_t port() const { return port_; }
    int accepted() const;

  private:
    void acceptLoop();
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    Handler handler_;
    std::thread acceptThread_;
    std::vector<std::thread> connectionThreads_;
    mutable std::mutex mutex_;
    int accepted_ = 0;
    // Connections whose handler has not finished yet.
    std::set<int> open_;
};

// A loopback listener with a backlog of 0 and its accept queue filled by one
// connection: the system drops every further connection attempt unanswered,
// as an unreachable host does, until that one is accepted and an attempt's
// retransmission gets through.
class FullListener {
  public:
    FullListener();
    ~FullListener();
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    bool full() const { return filler_ && filler_->connected(); }
    std::uint16_t port() const { return port_; }
    // The next connection of the queue, waiting at most limit for it.
    Client accept(std::chrono::milliseconds limit);

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::unique_ptr<Client> filler_;
};

// Echoes every byte back; ends its side once the client has ended its own.
void echoHandler(Client& connection);

// Random bytes for checking that data arrives unchanged.
std::string randomBytes(std::size_t size);

// Succeeds when actual holds exactly the expected bytes; otherwise says how
// long each is and at which offset they first differ.
::testing::AssertionResult sameBytes(std::string_view expected, std::string_view actual);

// Open descriptors of a process, how many of them are pipes, and their
// numbers, from /proc.
struct Descriptors {
    int open = 0;
    int pipes = 0;
    int rings = 0;
    std::vector<int> numbers;
};
Descriptors descriptorsOf(pid_t pid);
// Copies of a child process's connected TCP sockets (not its listeners),
// taken through a pidfd so their options can be read here; the caller
// closes them.
std::vector<int> connectedSocketsOf(pid_t pid);
inline int openDescriptors(pid_t pid) {
    return descriptorsOf(pid).open;
}
inline int openPipeDescriptors(pid_t pid) {
    return descriptorsOf(pid).pipes;
}

// Leaves exactly `count` descriptors free in this process: fills every free
// slot below a lowered open-file limit, then closes the last `count` taken.
// For a child of a death test, which ends with the process.
bool leaveFreeDescriptors(int count);

// The banner's four lines are well formed; returns the output after them.
std::string afterBanner(const std::string& output);

// How the forwarder is started: where its standard output goes, how many
// descriptors it inherits beyond its standard streams (opened on /dev/null,
// as a test runner or a job server may leave some open), and an optional
// open-file limit (soft and hard) set in the child before it runs.
struct ForwarderOptions {
    enum class Stdout { captured, closed, readerGone };
    Stdout stdoutMode = Stdout::captured;
    int inheritedDescriptors = 0;
    int openFileLimit = 0;  // 0 keeps the inherited limit
    // A program and its arguments that run the forwarder (its path is
    // appended); empty runs it directly.
    std::vector<std::string> launcher;
};

// The forwarder binary running in a directory, its standard output captured.
class ForwarderProcess {
  public:
    explicit ForwarderProcess(const std::filesystem::path& workDir,
                              const ForwarderOptions& options = {});
    ~ForwarderProcess();
    ForwarderProcess(const ForwarderProcess&) = delete;
    ForwarderProcess& operator=(const ForwarderProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Reads standard output until it holds the running line; false on time limit.
    bool waitUntilRunning(std::chrono::milliseconds limit = 10s);
    // Everything read from standard output so far.
    const std::string& output() const { return output_; }
    // Reads what more the process wrote within the time limit.
    std::string drainOutput(std::chrono::milliseconds limit);
    // Open descriptors of the process.
    int openDescriptors() const { return descriptorsOf(pid_).open; }
    // Open descriptors other than pipes. The relay keeps a small bounded pool
    // of empty pipes for splicing, so connections are accounted for by this.
    int openNonPipeDescriptors() const {
        Descriptors descriptors = descriptorsOf(pid_);
        return descriptors.open - descriptors.pipes;
    }
    // Open io_uring instances (the relay's completion rings).
    int ringDescriptors() const { return descriptorsOf(pid_).rings; }
    // Polls until the process has at most `count` non-pipe descriptors open;
    // a failure says how many are still open.
    ::testing::AssertionResult waitForDescriptors(
        int count, std::chrono::milliseconds limit = kQuietLimit) const;
    bool alive() const;
    // Sends the signal and waits for the process to end; its wait status.
    int stop(int signal);
    // Waits at most limit for the process to end (after a signal the test
    // sent); its wait status, or none when it had not ended by then: it is
    // killed then.
    std::optional<int> waitForExit(std::chrono::milliseconds limit);
    // Processor time used so far (user plus system), from /proc.
    std::chrono::milliseconds cpuTime() const;
    // Resident memory in KiB (VmRSS), from /proc.
    long residentKiB() const;
    // Address space in KiB (VmSize), from /proc: what the process has
    // reserved, touched or not.
    long virtualKiB() const;

  private:
    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    std::string output_;
};

// The running line that ends start-up.
inline constexpr std::string_view kRunningLine = "\n应用程序正在运行。关闭窗口即可终止。\n";

}  // namespace mirvane::testing
