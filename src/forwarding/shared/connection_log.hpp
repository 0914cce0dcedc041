#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace mirvane {

// How a connection ended, as the connection log names it.
enum class ConnectionEnd : std::uint8_t {
    clean,              // both directions ended with an end of stream
    clientReset,        // the client's socket failed (reset, timed out)
    targetReset,        // the target's socket failed
    clientVanished,     // the client stopped acknowledging and was given up
    targetVanished,     // the target stopped acknowledging and was given up
    targetRefused,      // the target refused the connection
    targetUnreachable,  // the target could not be reached for any other reason
    notAllowed,         // the client's address is not on the slot's allow list
    stopped,            // the forwarder stopped while the connection was open
};

// The word a log line uses for an end: "clean", "client-reset", ...
std::string_view connectionEndName(ConnectionEnd end);

// One ended connection.
struct ConnectionRecord {
    std::chrono::system_clock::time_point ended;
    std::chrono::steady_clock::duration duration{};
    // The N of the slot's forwarderN_ keys.
    int slot = 0;
    asio::ip::tcp::endpoint client;
    asio::ip::tcp::endpoint target;
    std::uint64_t bytesToTarget = 0;
    std::uint64_t bytesToClient = 0;
    ConnectionEnd end = ConnectionEnd::clean;
};

// Renders one record as a log line, with its line feed:
// "2026-12-18 02:00:00 slot=0 client=127.0.0.1:50000 target=127.0.0.1:11004
//  to_target=5 to_client=7 duration_ms=12 end=clean" (one line). An IPv4
// client seen through the dual-stack listener is shown as IPv4; IPv6
// addresses are bracketed.
std::string formatConnectionRecord(const ConnectionRecord& record);

// Appends one line per ended connection to a file, on a thread of its own:
// a relay hands its record over and goes on, never waiting for the disk, and
// nothing else waits on the file for longer than a second either: the file is
// opened on that thread too. Records are batched, so a busy forwarder writes
// every few dozen milliseconds, not once per connection. A failure to open or
// write the file is reported once on the console (and again only after a
// write has succeeded since); it never stops a relay. Records that could not
// be written, or that would pile up past a bound while the file cannot keep
// up, are counted, and the count is written once writing works again: the
// file holds every record whole or not at all, and the dropped counts it
// holds are exactly the records missing from it.
class ConnectionLog {
  public:
    // Starts the writer for the file at path (relative to the working
    // directory unless absolute), created if missing and appended to.
    explicit ConnectionLog(std::string path);
    // As close().
    ~ConnectionLog();
    ConnectionLog(const ConnectionLog&) = delete;
    ConnectionLog& operator=(const ConnectionLog&) = delete;

    // Hands a record over; from any thread, never blocks on the file.
    void record(const ConnectionRecord& record) noexcept;

    // Closes the file and opens path afresh, so that a rotated log is
    // followed by a new one; from any thread, without waiting for the file.
    // An empty path turns the log off: the file is closed, and records still
    // handed over are let go.
    void reopen(std::string path);

    // Returns once every record handed over before the call is written (or
    // its write failed).
    void flush();

    // Writes what was recorded and ends the writer, waiting for it at most
    // kCloseBound: a writer held up by its file (a FIFO nobody reads, a hung
    // network mount) is left behind for the process's end to take. Records
    // that did not reach the file by then are counted on the console.
    void close();
    static constexpr std::chrono::seconds kCloseBound{1};

  private:
    // What the relays and the writer thread share, and the writer thread.
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace mirvane
