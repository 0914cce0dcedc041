#pragma once

#include <ctime>

namespace mirvane {

// Prepares the process for serving many connections: closed standard streams
// are held open on a null device, a peer that vanishes must not kill it
// through SIGPIPE, and the open-file limit is raised as far as the system
// allows. It also holds back the requests to stop (Ctrl+C, a termination
// request, the terminal going away) for waitForRequest, from every thread
// started afterwards. Failures are ignored. Call it first, before any thread.
void prepareProcess();

// How many processors the process may run on: those its affinity allows, which
// a container, a cpuset or taskset may make fewer than the system has. At
// least one.
unsigned usableProcessorCount();

// Converts a time to the local calendar time, safely from any thread.
std::tm toLocalTime(std::time_t time);

// How the process was asked to stop: a signal number, or a console event.
struct StopRequest {
    int reason = 0;
};

// What the process is asked to do: stop as stop says, or read its
// configuration again.
struct ProcessRequest {
    bool reload = false;
    StopRequest stop;
};

// Blocks the calling thread until the process is asked to stop or, where the
// system has a signal for it (SIGUSR1 on Linux), to reload, without using
// processor time. A request the process was started to ignore (as under
// nohup) stays ignored.
ProcessRequest waitForRequest();

// Whether a request to stop has come and waits for waitForRequest to take
// it, so that work in between (a reload waiting for its file to settle) can
// give way to it at once.
bool stopRequested();

// Ends the process as the request would have ended it had it not been
// held back, so the exit status tells what stopped it.
[[noreturn]] void endAsRequested(StopRequest request);

}  // namespace mirvane
