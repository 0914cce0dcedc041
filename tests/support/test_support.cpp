/*
 * Gives the tests a forwarder run as a child process and the peers it talks to: blocking TCP
 * clients, threaded loopback servers and a listener that is kept full. A test typically picks a
 * port, writes a configuration into a temporary directory, starts the forwarder there, waits for
 * its running line and then moves bytes through it. Waits for data go through one poll helper with
 * a deadline, so a stalled connection turns into a reported failure rather than a hang. Descriptor
 * counts, processor time and memory are read from /proc by process id. Constructors report trouble
 * through state, such as a descriptor of -1 or a port of 0, which the test has to check.
 */
#include "support/test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#ifndef MIRVANE_BINARY
#error "MIRVANE_BINARY must name the forwarder binary"
#endif

namespace mirvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A colon selects IPv6, since no IPv4 literal holds one. host must be a numeric address, because
// inet_pton() resolves no names. length receives the size of the family's own structure, which
// bind() and connect() expect, not that of the larger storage.
sockaddr_storage makeAddress(const std::string& host, std::uint16_t port, socklen_t& length) {
    sockaddr_storage storage{};
    if (host.find(':') != std::string::npos) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        ::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr);
        length = sizeof(sockaddr_in6);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&storage);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &a4->sin_addr);
        length = sizeof(sockaddr_in);
    }
    return storage;
}

// Waits until fd is readable; false when the time limit passes first.
bool waitReadable(int fd, Clock::time_point deadline) {
    // The time left is worked out anew each round, so a signal that interrupts poll() does not
    // restart the wait.
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Less than a millisecond left truncates to 0 and counts as passed.
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        // A hang-up or socket error also makes poll() return 1; the caller's next recv() then
        // reports which it was.
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

// Makes blocking sends on fd give up once the peer has taken nothing for kQuietLimit.
void limitSendStalls(int fd) {
    // Splits milliseconds into seconds and microseconds: 2000 ms becomes 2 s and 0 us, 1500 ms
    // would become 1 s and 500000 us.
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(kQuietLimit.count() / 1000);
    limit.tv_usec = static_cast<suseconds_t>(kQuietLimit.count() % 1000 * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Tries the port on the wildcard address of both IP versions at once, so a listener on either
// makes the bind fail. The socket is closed again, so the answer holds only for that moment and
// reserves nothing.
bool canBind(std::uint16_t port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    socklen_t length = 0;
    sockaddr_storage address = makeAddress("::", port, length);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

TempDir::TempDir() {
    // mkdtemp() replaces the six X in place, so the pattern has to be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "mirvane-test-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    path_ = made != nullptr ? std::filesystem::path(made) : std::filesystem::path();
}

TempDir::~TempDir() {
    std::error_code ignored;
    // A test may have taken rights away from the directory; the owner needs them back before its
    // entries can be listed and removed. Errors go into a code that is dropped, since a destructor
    // must not throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

void TempDir::write(const std::string& name, std::string_view content) const {
    std::ofstream out(path_ / name, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string TempDir::read(const std::string& name) const {
    return readFile(path_ / name);
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // Copies up to the end of the file instead of asking for its size first, because files under
    // /proc report a size of 0.
    text << in.rdbuf();
    return text.str();
}

std::uint16_t freePort() {
    // Seeded per thread from the system, so test processes running side by side are unlikely to
    // try the same ports in the same order.
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        auto port = static_cast<std::uint16_t>(pick(random));
        if (canBind(port)) return port;
    }
    throw std::runtime_error("no free port between 20000 and 32000 after 1000 tries");
}

std::string maskTimestamps(const std::string& text) {
    // "[dddd-dd-dd dd:dd:dd]": 'd' stands for a digit.
    constexpr std::string_view shape = "[dddd-dd-dd dd:dd:dd]";
    // True when the 21 characters from at on have the shape. Only digits and punctuation are
    // compared, not ranges, so a month of 99 passes too.
    auto stampAt = [&](std::size_t at) {
        if (at + shape.size() > text.size()) return false;
        for (std::size_t i = 0; i < shape.size(); ++i) {
            char c = text[at + i];
            if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) return false;
        }
        return true;
    };
    std::string masked;
    // A match skips the whole stamp, anything else moves on by one character: "a [2024-01-02
    // 03:04:05] b" becomes "a [T] b".
    for (std::size_t at = 0; at < text.size();) {
        if (stampAt(at)) {
            masked += "[T]";
            at += shape.size();
        } else {
            masked += text[at++];
        }
    }
    return masked;
}

std::string configText(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string text;
    // Entries keep their order and repeated keys are all written; nothing is escaped, so a value
    // must not hold a line break.
    for (const auto& [key, value] : entries) text += key + "=" + value + "\n";
    return text;
}

Client::Client(const std::string& host, std::uint16_t port) {
    socklen_t length = 0;
    sockaddr_storage address = makeAddress(host, port, length);
    fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ::close(fd_);
        // Marks the client as unconnected for connected() and keeps the destructor from closing
        // the number a second time.
        fd_ = -1;
        return;
    }
    // Set only after connecting, because on Linux a send timeout set earlier would limit connect()
    // as well.
    limitSendStalls(fd_);
}

// fd may be -1 from a failed accept, as FullListener::accept() passes on; the object is then
// simply not connected.
Client::Client(int fd) : fd_(fd) {
    limitSendStalls(fd_);
}

Client::~Client() {
    if (fd_ >= 0) ::close(fd_);
}

bool Client::sendAll(std::string_view data) {
    while (!data.empty()) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE
        // and end the whole test process.
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A stall longer than the send timeout arrives here as -1 with EAGAIN, so it ends the call
        // like any other failure.
        if (n <= 0) return false;
        // A send may take only part of the data; the rest goes out in the next round.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void Client::shutdownWrite() {
    ::shutdown(fd_, SHUT_WR);
}

Client::End Client::readUntilEnd(std::string& out, std::chrono::milliseconds quiet) {
    const auto deadline = Clock::now() + kReadLimit;
    char chunk[65536];
    for (;;) {
        // Two limits apply: quiet starts again with each arrival, the deadline stays fixed. With a
        // quiet of 2 s, one byte a second keeps the loop going, but only until 120 s have passed.
        if (!waitReadable(fd_, std::min(deadline, Clock::now() + quiet))) return End::timeout;
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return End::endOfStream;
        if (n < 0) return End::error;
        out.append(chunk, static_cast<std::size_t>(n));
    }
}

::testing::AssertionResult Client::readToEnd(std::string& out, std::chrono::milliseconds quiet) {
    // out may already hold earlier data, so the messages count only the growth: 10 bytes before
    // and 15 after are reported as 5.
    const std::size_t before = out.size();
    switch (readUntilEnd(out, quiet)) {
        case End::endOfStream:
            return ::testing::AssertionSuccess()
                   << "end of stream after " << out.size() - before << " bytes";
        case End::error:
            return ::testing::AssertionFailure()
                   << "no end of stream: the connection failed (" << std::strerror(errno)
                   << ") after " << out.size() - before << " bytes";
        case End::timeout:
            break;
    }
    return ::testing::AssertionFailure()
           << "no end of stream: nothing more arrived for " << quiet.count() << " ms after "
           << out.size() - before << " bytes";
}

::testing::AssertionResult Client::readExactly(std::size_t n, std::string& out,
                                               std::chrono::milliseconds quiet) {
    const auto deadline = Clock::now() + kReadLimit;
    const std::size_t wanted = n;
    char chunk[65536];
    // n counts down as data arrives, so wanted - n is what has come so far.
    auto shortBy = [&](const std::string& why) {
        return ::testing::AssertionFailure()
               << "awaited " << wanted << " bytes, got " << wanted - n << ": " << why;
    };
    while (n > 0) {
        if (!waitReadable(fd_, std::min(deadline, Clock::now() + quiet)))
            return shortBy("nothing more arrived for " + std::to_string(quiet.count()) + " ms");
        // Never asks for more than is still missing, so bytes beyond the n wanted stay in the
        // socket for the next read. For 70000 bytes, the first call takes at most 65536.
        ssize_t got = ::recv(fd_, chunk, std::min(n, sizeof chunk), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) return shortBy("end of stream");
        if (got < 0)
            return shortBy(std::string("the connection failed (") + std::strerror(errno) + ")");
        out.append(chunk, static_cast<std::size_t>(got));
        n -= static_cast<std::size_t>(got);
    }
    return ::testing::AssertionSuccess() << wanted << " bytes";
}

void Client::reset() {
    // Lingering switched on with a time of 0 makes close() drop unsent data and send a reset.
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    fd_ = -1;
}

Server::Server(const std::string& host, Handler handler, std::uint16_t port)
    : handler_(std::move(handler)) {
    socklen_t length = 0;
    sockaddr_storage address = makeAddress(host, port, length);
    listenFd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
    int on = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listenFd_, 1024) != 0) {
        // A thread that ends at once gives the destructor something to join on this path too;
        // port_ stays 0, which listening() reports as false.
        acceptThread_ = std::thread([] {});
        return;
    }
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ =
        ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    // Started last, when port_ is set and the members the loop uses are all constructed, including
    // those declared after acceptThread_.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The order matters. Shutting the listener down wakes the blocked accept4(), and joining the
// accept thread ensures that no connection or thread is added any more. Only then are the
// connections still in open_ shut down, which wakes handlers blocked on them.
Server::~Server() {
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptThread_.join();
    ::close(listenFd_);
    {
        // Handlers still waiting on their connections see them end now.
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined after mutex_ is released, because each connection thread takes it at its end to
    // remove its descriptor; holding it here would deadlock.
    for (auto& thread : connectionThreads_) thread.join();
}

int Server::accepted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

void Server::acceptLoop() {
    for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // These two concern a single call or connection attempt. Other errors end the loop,
            // including the one caused by the destructor's shutdown.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // Guards accepted_ and open_ against accepted() and the connection threads.
        // connectionThreads_ is changed only by this thread, and the destructor reads it after
        // joining it.
        std::lock_guard<std::mutex> lock(mutex_);
        ++accepted_;
        open_.insert(fd);
        connectionThreads_.emplace_back([this, fd] {
            Client connection(fd);
            handler_(connection);
            // Closed right after this, so the destructor must not shut it down any more.
            std::lock_guard<std::mutex> lock(mutex_);
            // Removed before the client closes the descriptor: once closed, its number may be
            // given to a newly accepted connection, and a late erase would drop that one's entry.
            open_.erase(fd);
        });
    }
}

void echoHandler(Client& connection) {
    char chunk[65536];
    for (;;) {
        ssize_t n = ::recv(connection.fd(), chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!connection.sendAll(std::string_view(chunk, static_cast<std::size_t>(n)))) break;
    }
    // Ends only the sending side, after the data received has been echoed, so the peer reads the
    // last bytes and then the end of the stream.
    connection.shutdownWrite();
}

std::string randomBytes(std::size_t size) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::string bytes(size, '\0');
    // Keeps the low eight bits of each 64-bit draw, so zero bytes occur as well.
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

::testing::AssertionResult sameBytes(std::string_view expected, std::string_view actual) {
    // With both ends given, the comparison stops at the shorter input, so a missing tail counts as
    // a difference: "abc" against "ab" differs at offset 2, reported as 0x63 against the end.
    auto differ = std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end());
    if (differ.first == expected.end() && differ.second == actual.end())
        return ::testing::AssertionSuccess() << expected.size() << " bytes alike";
    const auto offset = static_cast<std::size_t>(differ.first - expected.begin());
    auto byteAt = [](std::string_view bytes, std::size_t at) {
        if (at >= bytes.size()) return std::string("the end");
        char hex[8];
        // Through unsigned char, since a negative char would be widened and print as 0xffffff..
        // instead of two digits.
        std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(bytes[at]));
        return std::string(hex);
    };
    return ::testing::AssertionFailure()
           << "expected " << expected.size() << " bytes, got " << actual.size()
           << "; first difference at offset " << offset << ": expected " << byteAt(expected, offset)
           << ", got " << byteAt(actual, offset);
}

Descriptors descriptorsOf(pid_t pid) {
    Descriptors descriptors;
    const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    // Uses the error-code forms throughout, so a process that has gone yields the counts gathered
    // so far, or zeros, instead of an exception.
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
         it.increment(error)) {
        // A descriptor closed between the listing and this look is gone: a
        // pipe UBSan opens for a moment would otherwise count as open but not
        // as a pipe.
        std::error_code linkError;
        const std::string target = std::filesystem::read_symlink(it->path(), linkError).string();
        if (linkError) continue;
        ++descriptors.open;
        // Each entry is named after the descriptor's number, and its link target tells the kind.
        descriptors.numbers.push_back(std::atoi(it->path().filename().c_str()));
        if (target.starts_with("pipe:")) ++descriptors.pipes;
        if (target == "anon_inode:[io_uring]") ++descriptors.rings;
    }
    return descriptors;
}

bool leaveFreeDescriptors(int count) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    // Lowers only the soft limit, to at most 256, which keeps the filling below short.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 256);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    std::vector<int> taken;
    // open() takes the lowest free number, so gaps are filled too and the loop ends with EMFILE
    // once none is left. With 0 to 2 in use and a limit of 256, it takes 3 to 255; a count of 3
    // then frees 255, 254 and 253.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    // Any other error means something besides this limit stopped the loop, so the number of free
    // slots would not be known.
    if (errno != EMFILE || static_cast<int>(taken.size()) < count) return false;
    for (int i = 0; i < count; ++i) {
        ::close(taken.back());
        taken.pop_back();
    }
    return true;
}

std::vector<int> connectedSocketsOf(pid_t pid) {
    std::vector<int> sockets;
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidFd < 0) return sockets;
    for (int number : descriptorsOf(pid).numbers) {
        const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, pidFd, number, 0));
        // The descriptor may have been closed since it was listed; it is skipped.
        if (copy < 0) continue;
        int type = 0;
        int listening = 1;
        socklen_t length = sizeof type;
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        // Each test drops one kind: files and pipes fail the first getsockopt(), listeners the
        // second, unconnected sockets getpeername(), and Unix sockets the family check. length can
        // serve twice because both options are an int.
        const bool connectedTcp =
            ::getsockopt(copy, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM &&
            ::getsockopt(copy, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 &&
            listening == 0 &&
            ::getpeername(copy, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
            (peer.ss_family == AF_INET || peer.ss_family == AF_INET6);
        if (connectedTcp) {
            // The copy refers to the same socket as the child's descriptor: closing it leaves the
            // connection up, but an option set through it would change the child's socket too.
            sockets.push_back(copy);
        } else {
            ::close(copy);
        }
    }
    ::close(pidFd);
    return sockets;
}

std::string afterBanner(const std::string& output) {
    const std::string rule(50, '=');
    // The rule takes offsets 0 to 49 and its line break 50, so the title starts at 51 and the
    // search begins there.
    std::size_t titleEnd = output.find('\n', rule.size() + 1);
    if (!output.starts_with(rule + "\n           Mirvane ") || titleEnd == std::string::npos)
        return "<bad banner>";
    std::string title = output.substr(rule.size() + 1, titleEnd - rule.size() - 1);
    // Requires exactly ten trailing blanks: fewer fail the first test, eleven or more the second.
    if (!title.ends_with(std::string(10, ' ')) || title.ends_with(std::string(11, ' ')))
        return "<bad banner title>";
    std::string rest = output.substr(titleEnd + 1);
    if (!rest.starts_with(rule + "\n\n")) return "<bad banner end>";
    // Skips the closing rule and two line breaks, 52 characters.
    return rest.substr(rule.size() + 2);
}

namespace {

// In the child between fork and exec: applies the options, then runs the binary.
[[noreturn]] void execForwarder(char* const* argv, const std::string& dir,
                                const ForwarderOptions& options, int stdoutWriteFd) {
    // A test that dies must not leave its forwarder behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The pipe's own descriptors are close-on-exec, but the copy made by dup2() is not, so it
    // alone reaches the forwarder.
    if (options.stdoutMode == ForwarderOptions::Stdout::closed) {
        ::close(STDOUT_FILENO);
    } else {
        ::dup2(stdoutWriteFd, STDOUT_FILENO);
    }
    // Only the standard streams go with it, as from a shell: descriptors the
    // test runner leaked to the test would count against an open-file limit.
    ::close_range(3, ~0U, 0);
    // Opened without close-on-exec, so the forwarder inherits them.
    for (int i = 0; i < options.inheritedDescriptors; ++i)
        if (::open("/dev/null", O_RDONLY) < 0) ::_exit(126);
    // Applied after the extra descriptors are opened, so a small limit cannot refuse them; those
    // already open stay open even above it. Failed preparation of descriptors or limits exits with
    // 126, a failed chdir or exec with 127.
    if (options.openFileLimit > 0) {
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.openFileLimit);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execv(argv[0], argv);
    ::_exit(127);
}

// A test run may put every forwarder under a launcher (words separated by
// spaces), as a suite does to run the product where io_uring is refused.
std::vector<std::string> launcherFromEnvironment() {
    std::vector<std::string> words;
    const char* given = std::getenv("MIRVANE_TEST_LAUNCHER");
    std::istringstream in(given != nullptr ? given : "");
    // Splits at blanks without any quoting, so a launcher argument cannot contain one. An unset
    // variable gives no words.
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

}  // namespace

FullListener::FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // On Linux a backlog of 0 still admits one finished connection, the place that filler_ takes.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    port_ = ntohs(address.sin_port);
    // The kernel completes this connection without an accept(), so the constructor does not block
    // on itself. It is made only after the listener is up; otherwise filler_ stays empty and
    // full() is false.
    filler_ = std::make_unique<Client>("127.0.0.1", port_);
}

FullListener::~FullListener() {
    if (fd_ >= 0) ::close(fd_);
}

// The first call returns the other end of filler_'s own connection, which frees the place in the
// queue. On a time limit or a poll error the result is an unconnected client.
Client FullListener::accept(std::chrono::milliseconds limit) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return Client(-1);
    return Client(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
}

bool builtTo(const char* variable, bool built) {
    const char* said = std::getenv(variable);
    if (said == nullptr) return built;
    // Only an unset variable falls back to built; an empty one is refused like any other text.
    if (std::string_view(said) != "0" && std::string_view(said) != "1")
        throw std::invalid_argument(std::string(variable) + " must be 0 or 1, not " + said);
    return std::string_view(said) == "1";
}

ForwarderProcess::ForwarderProcess(const std::filesystem::path& workDir,
                                   const ForwarderOptions& options) {
    int pipeFds[2];
    // Close-on-exec keeps the pipe out of other children started meanwhile; one holding the write
    // end would delay the end of stream the reader waits for.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    const std::string dir = workDir.string();
    // A test run may point at another build of the forwarder.
    const char* overridden = std::getenv("MIRVANE_TEST_BINARY");
    const std::string binary = overridden != nullptr ? overridden : MIRVANE_BINARY;
    // The command is built before forking: the child only calls the system.
    std::vector<std::string> command = launcherFromEnvironment();
    // The launcher from the environment comes outermost: "a b" there and "c" in the options give
    // the command a b c followed by the binary.
    command.insert(command.end(), options.launcher.begin(), options.launcher.end());
    command.push_back(binary);
    std::vector<char*> argv;
    // The pointers refer into command's strings, so command must not change from here until the
    // child has run execv().
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) execForwarder(argv.data(), dir, options, pipeFds[1]);
    ::close(pipeFds[1]);
    stdoutFd_ = pipeFds[0];
    // The reader goes away at once: every write to standard output then fails.
    if (options.stdoutMode == ForwarderOptions::Stdout::readerGone) {
        ::close(stdoutFd_);
        // poll() ignores a negative descriptor, so waiting for output in this mode just runs into
        // its time limit.
        stdoutFd_ = -1;
    }
}

ForwarderProcess::~ForwarderProcess() {
    // The guard is essential: kill() with -1 would signal every process the user may signal. pid_
    // is -1 when nothing was started or the child has already been reaped.
    if (pid_ > 0) {
        // Stopped as a user stops it, so its ports are free once it has
        // exited and the next test may listen on them at once; killed only
        // when it does not end in time.
        ::kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + 10s;
        // With WNOHANG, 0 means still running; the child's id or an error ends the loop.
        while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    if (stdoutFd_ >= 0) ::close(stdoutFd_);
}

bool ForwarderProcess::waitUntilRunning(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    // Searches all output so far, so a line split between two reads is found, and a second call
    // returns at once. Whatever was read beyond the line stays in output_.
    while (output_.find(kRunningLine) == std::string::npos) {
        if (!waitReadable(stdoutFd_, deadline)) return false;
        char chunk[4096];
        ssize_t n = ::read(stdoutFd_, chunk, sizeof chunk);
        // The end of the stream before the running line means the forwarder ended or closed its
        // output during start-up.
        if (n <= 0) return false;
        output_.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

std::string ForwarderProcess::drainOutput(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    std::string more;
    // The deadline does not move with arrivals, so a process that keeps its output open is
    // listened to for the whole limit; only the end of the stream or a read error stops earlier.
    while (waitReadable(stdoutFd_, deadline)) {
        char chunk[4096];
        ssize_t n = ::read(stdoutFd_, chunk, sizeof chunk);
        if (n <= 0) break;
        more.append(chunk, static_cast<std::size_t>(n));
    }
    output_ += more;
    return more;
}

::testing::AssertionResult ForwarderProcess::waitForDescriptors(
    int count, std::chrono::milliseconds limit) const {
    auto deadline = Clock::now() + limit;
    // count is an upper bound, so fewer descriptors succeed as well. /proc is read afresh each
    // round.
    while (openNonPipeDescriptors() > count) {
        if (Clock::now() > deadline)
            return ::testing::AssertionFailure()
                   << "awaited at most " << count << " descriptors other than pipes; "
                   << openNonPipeDescriptors() << " still open after " << limit.count() << " ms";
        std::this_thread::sleep_for(10ms);
    }
    return ::testing::AssertionSuccess();
}

// Needs a child that has not been reaped yet. The result is the raw wait status, to be taken apart
// with WIFEXITED() and its relatives.
int ForwarderProcess::stop(int signal) {
    int status = 0;
    ::kill(pid_, signal);
    ::waitpid(pid_, &status, 0);
    // Once reaped, the number may go to an unrelated process; -1 keeps the destructor from
    // signalling it.
    pid_ = -1;
    return status;
}

std::optional<int> ForwarderProcess::waitForExit(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return std::nullopt;
        }
        std::this_thread::sleep_for(1ms);
    }
    pid_ = -1;
    return status;
}

bool ForwarderProcess::alive() const {
    // kill() with signal 0 also succeeds for a child that has ended but is not yet reaped, so
    // waitpid() decides. If it has ended, this call reaps it and its status is no longer available
    // to waitForExit().
    return ::kill(pid_, 0) == 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0;
}

std::chrono::milliseconds ForwarderProcess::cpuTime() const {
    std::string stat = readFile("/proc/" + std::to_string(pid_) + "/stat");
    // Fields after the command name, which may hold blanks, start past its ')'.
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::chrono::milliseconds(-1);
    // Skips the ')' and the blank after it, so the first word read is the state.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    // state is field 3; utime and stime are fields 14 and 15.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) utime = std::stoll(field);
        if (number == 15) stime = std::stoll(field);
    }
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    // Converts clock ticks to milliseconds: at 100 ticks a second, 30 user and 20 system ticks
    // make 500 ms.
    return std::chrono::milliseconds((utime + stime) * 1000 / ticksPerSecond);
}

namespace {

// A "Name:  value kB" field of a process's status file; -1 when absent.
long statusKiB(pid_t pid, std::string_view field) {
    // field includes the colon, so it matches a whole name. std::stol() skips the blanks and stops
    // before the unit: "VmRSS:   5120 kB" gives 5120.
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field)) return std::stol(line.substr(field.size()));
    return -1;
}

}  // namespace

long ForwarderProcess::residentKiB() const {
    return statusKiB(pid_, "VmRSS:");
}

long ForwarderProcess::virtualKiB() const {
    return statusKiB(pid_, "VmSize:");
}

}  // namespace mirvane::testing
