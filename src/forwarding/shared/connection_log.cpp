#include "forwarding/shared/connection_log.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/append_file.hpp"
#include "platform/error_text.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"

namespace mirvane {
namespace {

// How long the writer lets records gather after writing a batch: a busy
// forwarder then wakes it a few dozen times a second, not once per
// connection, and a line still reaches the file within moments.
constexpr std::chrono::milliseconds kLogBatchPause{20};
// How many records may wait for the writer. Beyond it (a disk that stalls
// while connections keep ending) records are dropped and counted rather than
// taking memory without limit; about 100 bytes each.
constexpr std::size_t kMaxPendingRecords = 65536;
// A queue that grew past this in a burst gives its memory back once written.
constexpr std::size_t kKeptQueueCapacity = 4096;

// "YYYY-MM-DD HH:MM:SS" in local time. Consecutive records mostly end within
// the same second, so the last one is kept rather than asking the time zone
// rules again for every line.
class TimestampCache {
  public:
    const std::string& text(std::chrono::system_clock::time_point time) {
        const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
        if (!valid_ || seconds != seconds_) {
            text_ = formatTimestamp(toLocalTime(seconds));
            seconds_ = seconds;
            valid_ = true;
        }
        return text_;
    }

  private:
    bool valid_ = false;
    std::time_t seconds_{};
    std::string text_;
};

template <typename Integer>
void appendNumber(std::string& out, Integer value) {
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

// "a.b.c.d:port"; "[v6]:port"; an IPv4 peer of a dual-stack listener, seen as
// ::ffff:a.b.c.d, as the IPv4 address it is.
void appendEndpoint(std::string& out, const asio::ip::tcp::endpoint& endpoint) {
    const asio::ip::address address = endpoint.address();
    std::optional<asio::ip::address_v4> v4;
    if (address.is_v4()) {
        v4 = address.to_v4();
    } else if (address.to_v6().is_v4_mapped()) {
        v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    if (v4) {
        const asio::ip::address_v4::bytes_type bytes = v4->to_bytes();
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (i > 0) out.push_back('.');
            appendNumber(out, bytes[i]);
        }
    } else {
        out.push_back('[');
        out.append(address.to_v6().to_string());
        out.push_back(']');
    }
    out.push_back(':');
    appendNumber(out, endpoint.port());
}

void appendRecord(std::string& out, const ConnectionRecord& record, TimestampCache& timestamps) {
    out.append(timestamps.text(record.ended));
    out.append(" slot=");
    appendNumber(out, record.slot);
    out.append(" client=");
    appendEndpoint(out, record.client);
    out.append(" target=");
    appendEndpoint(out, record.target);
    out.append(" to_target=");
    appendNumber(out, record.bytesToTarget);
    out.append(" to_client=");
    appendNumber(out, record.bytesToClient);
    out.append(" duration_ms=");
    // A steady clock never runs backwards, but a record made up by hand might.
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(record.duration).count();
    appendNumber(out, milliseconds < 0 ? 0 : milliseconds);
    out.append(" end=");
    out.append(connectionEndName(record.end));
    out.push_back('\n');
}

}  // namespace

std::string_view connectionEndName(ConnectionEnd end) {
    switch (end) {
        case ConnectionEnd::clean:
            return "clean";
        case ConnectionEnd::clientReset:
            return "client-reset";
        case ConnectionEnd::targetReset:
            return "target-reset";
        case ConnectionEnd::clientVanished:
            return "client-vanished";
        case ConnectionEnd::targetVanished:
            return "target-vanished";
        case ConnectionEnd::targetRefused:
            return "target-refused";
        case ConnectionEnd::targetUnreachable:
            return "target-unreachable";
        case ConnectionEnd::notAllowed:
            return "not-allowed";
        case ConnectionEnd::stopped:
            return "stopped";
    }
    return "unknown";
}

std::string formatConnectionRecord(const ConnectionRecord& record) {
    std::string line;
    line.reserve(160);
    TimestampCache timestamps;
    appendRecord(line, record, timestamps);
    return line;
}

// The producers (relays on any thread) and the writer meet under mutex: a
// producer only appends to pending and wakes the writer when it sleeps with
// nothing to do; the writer takes the whole queue at once and opens, formats
// and writes without the lock, so a file that blocks holds up nobody else.
// The writer thread shares ownership, so that it can be left behind.
struct ConnectionLog::State {
    std::mutex mutex;
    // The writer waits on it for work; flush and close cut its pause short
    // through it as well.
    std::condition_variable work;
    // Flush and close wait on it for done to catch up, or the writer to end.
    std::condition_variable written;

    std::vector<ConnectionRecord> pending;
    // Records dropped before the writer saw them: past the bound, or when
    // memory ran short.
    std::uint64_t dropped = 0;
    // Records handed over, counting the dropped; and how many of those the
    // writer has finished with, written or not.
    std::uint64_t handed = 0;
    std::uint64_t done = 0;
    // Of the records done, those not in the file and not yet counted in it,
    // as of the writer's last batch.
    std::uint64_t owed = 0;
    // Set while the writer waits for work with nothing to do: the producer
    // that clears it wakes the writer, the rest need not.
    bool writerIdle = false;
    int flushWaiters = 0;
    std::optional<std::string> reopenPath;
    // The path last asked for, for what close reports.
    std::string namedPath;
    bool stopping = false;
    bool writerEnded = false;
    bool closed = false;

    // The writer thread's own.
    std::string path;
    AppendFile file;
    // Failed since the last successful write, and so already reported.
    bool failureReported = false;
    // Records lost in writes that failed, written as a count once one works.
    std::uint64_t droppedInFailedWrites = 0;
    // The rest of a line a write cut short, and the records it stands for (1,
    // or a dropped line's count): it goes first in the next write, so that
    // the cut line is completed before any other begins.
    std::string cutRest;
    std::uint64_t cutRecords = 0;
    TimestampCache timestamps;
    std::string text;

    std::thread writer;

    void run();
    void open();
    void switchTo(std::string newPath);
    void reportFailure(const std::error_code& error);
    void writeBatch(const std::vector<ConnectionRecord>& batch, std::uint64_t droppedEarlier);
    void giveUpCutLine();
};

void ConnectionLog::State::reportFailure(const std::error_code& error) {
    if (failureReported) return;
    failureReported = true;
    std::string message = "连接日志写入失败: ";
    message.append(path).append(": ").append(errorText(error));
    logMessage(message);
}

void ConnectionLog::State::open() {
    if (path.empty()) return;
    if (std::error_code error = file.open(path)) reportFailure(error);
}

// A cut line that can no longer be completed where it began: its records
// count as dropped.
void ConnectionLog::State::giveUpCutLine() {
    droppedInFailedWrites += cutRecords;
    cutRest.clear();
    cutRecords = 0;
}

void ConnectionLog::State::switchTo(std::string newPath) {
    // A line the old file holds cut is completed there if it can be; what of
    // it this write took is not written again.
    if (!cutRest.empty()) {
        const WriteResult result = file.append(cutRest);
        cutRest.erase(0, result.written);
        if (cutRest.empty()) cutRecords = 0;
    }
    AppendFile old;
    old.swap(file);
    path = std::move(newPath);
    open();
    // A reload that names the same file again goes on where the cut is;
    // anywhere else the rest of the line would start a broken one.
    if (!cutRest.empty() && !file.sameFileAs(old)) giveUpCutLine();
    old.close();
}

void ConnectionLog::State::writeBatch(const std::vector<ConnectionRecord>& batch,
                                      std::uint64_t droppedEarlier) {
    std::uint64_t lost = droppedInFailedWrites + droppedEarlier;
    droppedInFailedWrites = 0;
    if (batch.empty() && lost == 0 && cutRest.empty()) return;
    // Logging was turned off: what still arrives is let go quietly.
    if (path.empty()) {
        cutRest.clear();
        cutRecords = 0;
        return;
    }
    // A file that could not be opened may open now: its folder may have been
    // made, a FIFO found a reader, or a full disk freed.
    if (!file.isOpen()) open();
    if (!file.isOpen()) {
        droppedInFailedWrites = lost + batch.size();
        return;
    }
    // Where each line of the text ends, and how many records it stands for.
    struct Line {
        std::size_t end;
        std::uint64_t records;
    };
    std::vector<Line> lines;
    WriteResult result;
    try {
        text.clear();
        text.reserve(cutRest.size() + batch.size() * 128 + 64);
        lines.reserve(batch.size() + 2);
        if (!cutRest.empty()) {
            text.append(cutRest);
            lines.push_back({text.size(), cutRecords});
        }
        if (lost > 0) {
            text.append(timestamps.text(std::chrono::system_clock::now()));
            text.append(" dropped=");
            appendNumber(text, lost);
            text.push_back('\n');
            lines.push_back({text.size(), lost});
        }
        for (const ConnectionRecord& record : batch) {
            appendRecord(text, record, timestamps);
            lines.push_back({text.size(), 1});
        }
    } catch (const std::bad_alloc&) {
        reportFailure(std::make_error_code(std::errc::not_enough_memory));
        droppedInFailedWrites = lost + batch.size();
        return;
    }
    result = file.append(text);
    if (result.error) {
        reportFailure(result.error);
        // Lines wholly written are in the file; the one the failure cut is
        // completed first next time; the rest are counted as dropped. A cut
        // line that nothing of could be written stays the one to complete.
        std::string rest;
        std::uint64_t restRecords = 0;
        std::uint64_t unwritten = 0;
        std::size_t begin = 0;
        const bool hadCut = !cutRest.empty();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const Line& line = lines[i];
            if (line.end <= result.written) {
                // Whole in the file.
            } else if (begin < result.written || (i == 0 && hadCut)) {
                const std::size_t from = std::max(begin, result.written);
                rest.assign(text, from, line.end - from);
                restRecords = line.records;
            } else {
                unwritten += line.records;
            }
            begin = line.end;
        }
        cutRest = std::move(rest);
        cutRecords = restRecords;
        droppedInFailedWrites = unwritten;
        return;
    }
    cutRest.clear();
    cutRecords = 0;
    failureReported = false;
    // A burst's text is not kept for the quiet that follows.
    if (text.capacity() > kKeptQueueCapacity * 128) std::string().swap(text);
}

void ConnectionLog::State::run() {
    // Opened here rather than by whoever made the log: an open may wait
    // without a bound (a hung network mount).
    open();
    std::vector<ConnectionRecord> batch;
    std::unique_lock lock(mutex);
    for (;;) {
        writerIdle = true;
        work.wait(lock, [&] { return handed != done || reopenPath || stopping; });
        writerIdle = false;
        // Once asked to stop, one more round writes what is queued and what
        // earlier failures still owe.
        const bool lastRound = stopping;

        batch.swap(pending);
        const std::uint64_t droppedEarlier = std::exchange(dropped, 0);
        const std::uint64_t taken = handed;
        std::optional<std::string> newPath = std::exchange(reopenPath, std::nullopt);
        lock.unlock();

        if (newPath) switchTo(std::move(*newPath));
        writeBatch(batch, droppedEarlier);
        batch.clear();
        if (batch.capacity() > kKeptQueueCapacity) std::vector<ConnectionRecord>().swap(batch);

        lock.lock();
        done = taken;
        owed = droppedInFailedWrites + cutRecords;
        written.notify_all();
        if (lastRound && handed == done && !reopenPath) break;
        // Let the next records gather, unless someone waits for them.
        work.wait_for(lock, kLogBatchPause, [&] { return stopping || flushWaiters > 0; });
    }
    writerEnded = true;
    written.notify_all();
}

ConnectionLog::ConnectionLog(std::string path) : state_(std::make_shared<State>()) {
    state_->namedPath = path;
    state_->path = std::move(path);
    state_->writer = std::thread([state = state_] { state->run(); });
}

ConnectionLog::~ConnectionLog() {
    close();
}

void ConnectionLog::close() {
    std::unique_lock lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    state_->stopping = true;
    state_->writerIdle = false;
    state_->work.notify_one();
    const bool ended =
        state_->written.wait_for(lock, kCloseBound, [&] { return state_->writerEnded; });
    const std::uint64_t unwritten = state_->handed - state_->done + state_->owed;
    const std::string path = state_->namedPath;
    lock.unlock();
    if (ended) {
        state_->writer.join();
    } else {
        // Stuck in the file: it keeps its share of the state and ends with
        // the process.
        state_->writer.detach();
    }
    if (unwritten > 0 && !path.empty()) {
        logMessage("连接日志写入失败: " + path + ": 停止时仍有 " + std::to_string(unwritten) +
                   " 条记录未写入");
    }
}

void ConnectionLog::record(const ConnectionRecord& record) noexcept {
    bool wake = false;
    {
        std::lock_guard lock(state_->mutex);
        ++state_->handed;
        if (state_->pending.size() >= kMaxPendingRecords) {
            ++state_->dropped;
        } else {
            try {
                state_->pending.push_back(record);
            } catch (const std::bad_alloc&) {
                ++state_->dropped;
            }
        }
        wake = std::exchange(state_->writerIdle, false);
    }
    if (wake) state_->work.notify_one();
}

void ConnectionLog::reopen(std::string path) {
    {
        std::lock_guard lock(state_->mutex);
        state_->namedPath = path;
        state_->reopenPath = std::move(path);
        state_->writerIdle = false;
    }
    state_->work.notify_one();
}

void ConnectionLog::flush() {
    std::unique_lock lock(state_->mutex);
    const std::uint64_t target = state_->handed;
    if (state_->done >= target) return;
    ++state_->flushWaiters;
    state_->writerIdle = false;
    state_->work.notify_one();
    state_->written.wait(lock, [&] { return state_->done >= target || state_->writerEnded; });
    --state_->flushWaiters;
}

}  // namespace mirvane
