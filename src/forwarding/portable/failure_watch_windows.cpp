// winsock2.h first: windows.h would otherwise pull in the older winsock.h.
#include <winsock2.h>

#include <winternl.h>

#include <asio/windows/overlapped_ptr.hpp>
#include <cstdint>
#include <memory>

#include "forwarding/portable/failure_watch.hpp"

namespace mirvane {
namespace {

// The socket driver's own readiness wait (what WSAPoll and select are built
// on, and what wepoll and libuv use for scale): unlike a zero-byte receive,
// which completes at once while data or an end of stream waits unread, it
// waits for the one event asked for, and completes through the completion
// port of the handle it is issued on, Asio's here. Neither the control code
// nor the structures are in the SDK headers.
constexpr ULONG kAfdPoll = 0x00012024;
// The connection was reset or aborted (a keep-alive or retransmission
// timeout), and the socket's own handle was closed.
constexpr ULONG kAfdPollAbort = 0x0010;
constexpr ULONG kAfdPollLocalClose = 0x0020;
constexpr ULONG kAfdPollConnectFail = 0x0100;

struct AfdPollHandleInfo {
    HANDLE handle;
    ULONG events;
    NTSTATUS status;
};

struct AfdPollInfo {
    LARGE_INTEGER timeout;
    ULONG numberOfHandles;
    ULONG exclusive;
    AfdPollHandleInfo handles[1];
};

}  // namespace

void watchForFailure(asio::ip::tcp::socket& socket, FailureWatchDone done) {
    // Filled in by the system when the wait completes, so it lives with the handler.
    auto poll = std::make_shared<AfdPollInfo>();
    poll->timeout.QuadPart = INT64_MAX;
    poll->numberOfHandles = 1;
    poll->exclusive = FALSE;
    const SOCKET handle = socket.native_handle();
    poll->handles[0].handle = reinterpret_cast<HANDLE>(handle);
    poll->handles[0].events = kAfdPollAbort | kAfdPollConnectFail | kAfdPollLocalClose;
    asio::windows::overlapped_ptr wait(
        socket.get_executor(), [poll, done = std::move(done)](std::error_code error, std::size_t) {
            const bool failed = !error && poll->numberOfHandles == 1 &&
                                (poll->handles[0].events & (kAfdPollAbort | kAfdPollConnectFail));
            done(failed);
        });
    OVERLAPPED* overlapped = wait.get();
    // Issued on the socket's own handle, so closing the socket ends it. With
    // the handle on a completion port, the context is the OVERLAPPED that
    // Asio takes the completion by, and its first two fields are the status block.
    const NTSTATUS status =
        ::NtDeviceIoControlFile(reinterpret_cast<HANDLE>(handle), nullptr, nullptr, overlapped,
                                reinterpret_cast<PIO_STATUS_BLOCK>(&overlapped->Internal), kAfdPoll,
                                poll.get(), sizeof *poll, poll.get(), sizeof *poll);
    if (NT_SUCCESS(status)) {
        // Pending or done at once: either way the completion port delivers it.
        wait.release();
        return;
    }
    // Refused: no failure can be told this way; the relay's reads and writes
    // still meet it.
    wait.complete(
        std::error_code(static_cast<int>(::RtlNtStatusToDosError(status)), asio::system_category()),
        0);
}

}  // namespace mirvane
