#include <windows.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <thread>

#include "platform/process.hpp"

namespace mirvane {
namespace {

// Set by the console's control handler, waited on by waitForRequest.
HANDLE stopEvent = nullptr;
std::atomic<DWORD> stopReason{0};

// Runs on a thread of its own for Ctrl+C, Ctrl+Break and the console's
// close, log-off and shut-down. Once it returns the system ends the process
// (at once for a close), so it hands the request to the main thread and waits
// there until the main thread ends the process itself.
BOOL WINAPI onConsoleControl(DWORD event) {
    DWORD none = 0;
    stopReason.compare_exchange_strong(none, event + 1);
    ::SetEvent(stopEvent);
    ::Sleep(INFINITE);
    return TRUE;
}

}  // namespace

void prepareProcess() {
    // Windows has no SIGPIPE (a send to a vanished peer fails with an error),
    // and sockets are kernel handles that do not count against the C
    // runtime's limit on open files. Only the requests to stop need catching.
    stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stopEvent != nullptr) ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

unsigned usableProcessorCount() {
    // The mask covers one processor group; a process that spans several gets
    // empty masks, and then every processor the system has counts.
    DWORD_PTR processMask = 0;
    DWORD_PTR systemMask = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &processMask, &systemMask) &&
        processMask != 0)
        return static_cast<unsigned>(std::popcount(static_cast<std::uintptr_t>(processMask)));
    return std::max(std::thread::hardware_concurrency(), 1u);
}

std::tm toLocalTime(std::time_t time) {
    std::tm local{};
    ::localtime_s(&local, &time);
    return local;
}

ProcessRequest waitForRequest() {
    // A console has no signal to ask for a reload: a restart takes its place.
    if (stopEvent == nullptr) {
        for (;;) ::Sleep(INFINITE);
    }
    ::WaitForSingleObject(stopEvent, INFINITE);
    return {false, {static_cast<int>(stopReason.load())}};
}

bool stopRequested() {
    return stopReason.load() != 0;
}

void endAsRequested(StopRequest) {
    // The status a console process gets when Ctrl+C or a close ends it.
    ::ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

}  // namespace mirvane
