#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mirvane::testing {

using namespace std::chrono_literals;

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

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// Replaces every "[YYYY-MM-DD HH:MM:SS]" stamp with "[T]".
std::string maskTimestamps(const std::string& text);

// A configuration file text of the given entries, one "key=value" line each;
// slots not named keep their built-in settings (slot 0 enabled, the rest not).
std::string configText(const std::vector<std::pair<std::string, std::string>>& entries);

// A connected blocking TCP client socket whose reads give up after a time limit.
class Client {
  public:
    // Connects to host:port; check connected() afterwards.
    Client(const std::string& host, std::uint16_t port);
    explicit Client(int fd) : fd_(fd) {}
    ~Client();
    Client(Client&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool sendAll(std::string_view data);
    void shutdownWrite();
    enum class End { endOfStream, error, timeout };
    // Reads until the stream ends, fails, or the time limit passes.
    End readUntilEnd(std::string& out, std::chrono::milliseconds limit = 10s);
    // Reads until the peer ends the stream (returns true) or fails or the time limit passes.
    bool readToEnd(std::string& out, std::chrono::milliseconds limit = 10s) {
        return readUntilEnd(out, limit) == End::endOfStream;
    }
    // Reads exactly n bytes; false on end of stream, error or time limit.
    bool readExactly(std::size_t n, std::string& out, std::chrono::milliseconds limit = 10s);
    // Closes with a reset instead of an orderly end.
    void reset();

  private:
    int fd_ = -1;
};

// A loopback TCP server on a port of the system's choosing; each connection is
// given to the handler on a thread of its own.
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
};

// Echoes every byte back; ends its side once the client has ended its own.
void echoHandler(Client& connection);

// Random bytes for checking that data arrives unchanged.
std::string randomBytes(std::size_t size);

// Succeeds when actual holds exactly the expected bytes; otherwise says how
// long each is and at which offset they first differ.
::testing::AssertionResult sameBytes(std::string_view expected, std::string_view actual);

// Open descriptors of a process, and how many of them are pipes, from /proc.
struct Descriptors {
    int open = 0;
    int pipes = 0;
    int rings = 0;
};
Descriptors descriptorsOf(pid_t pid);
inline int openDescriptors(pid_t pid) {
    return descriptorsOf(pid).open;
}
inline int openPipeDescriptors(pid_t pid) {
    return descriptorsOf(pid).pipes;
}

// The banner's four lines are well formed; returns the output after them.
std::string afterBanner(const std::string& output);

// How the forwarder is started: where its standard output goes, and an
// optional open-file limit (soft and hard) set in the child before it runs.
struct ForwarderOptions {
    enum class Stdout { captured, closed, readerGone };
    Stdout stdoutMode = Stdout::captured;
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
    // Polls until the process has at most `count` non-pipe descriptors open; false on time limit.
    bool waitForDescriptors(int count, std::chrono::milliseconds limit = 10s) const;
    bool alive() const;
    // Processor time used so far (user plus system), from /proc.
    std::chrono::milliseconds cpuTime() const;
    // Resident memory in KiB (VmRSS), from /proc.
    long residentKiB() const;

  private:
    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    std::string output_;
};

// The running line that ends start-up.
inline constexpr std::string_view kRunningLine = "\n应用程序正在运行。关闭窗口即可终止。\n";

}  // namespace mirvane::testing
