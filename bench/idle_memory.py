#!/usr/bin/env python3
"""Resident memory per idle relayed connection, for Linux binaries and Windows .exe files under wine.

usage: idle_memory.py [--connections N] [--reps R] BINARY [BINARY ...]

Each BINARY (a path ending in .exe runs under wine in a throw-away prefix) is
started R times, the binaries taking turns, in a temp directory whose
transfer_config.txt relays one slot on 127.0.0.1 to a backend in this process.
N clients each send one byte and wait for the backend's one-byte answer, which
proves the connection is relayed end to end; then everything stays idle. The
forwarder's VmRSS is read from /proc before the clients connect and after they
have been idle for a while, and the difference divided by N is printed, with the
median and range over the repetitions. Under wine the wineserver's VmRSS is
printed too: wine keeps each socket's kernel-side state (and pending
asynchronous I/O) there, where Windows keeps it in the kernel.

It asserts nothing. Loopback only; every process it starts is ended by its PID
(and wine's server by `wineserver -k` for its own prefix).
"""
import argparse
import asyncio
import os
import random
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HANDSHAKES_IN_FLIGHT = 100
STEP_TIMEOUT = 30
SETTLE_SECONDS = 2.0
RUNNING_LINE = "应用程序正在运行。".encode()


def log(text):
    print(text, file=sys.stderr, flush=True)


def rss_kib(pid):
    """VmRSS of a process in KiB (0 once it is gone)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def free_port():
    """A port below the ephemeral range that nothing binds right now."""
    for _ in range(200):
        port = random.randint(20000, 32000)
        try:
            with socket.socket() as s:
                s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
    raise SystemExit("no free port found")


class Wine:
    """A throw-away wine prefix, its server found among this user's processes by the prefix."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="mirvane-idle-wine-")
        self.env = dict(os.environ, WINEPREFIX=os.path.join(self.dir, "prefix"), WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(name, None)
        log("wine: preparing a prefix")
        subprocess.run(["wineboot", "-i"], env=self.env, capture_output=True, timeout=180, check=True)

    def server_pid(self):
        """PID of the wineserver serving this prefix, or None."""
        marker = ("WINEPREFIX=" + self.env["WINEPREFIX"]).encode()
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open(f"/proc/{name}/comm") as f:
                    if not f.read().startswith("wineserver"):
                        continue
                with open(f"/proc/{name}/environ", "rb") as f:
                    if marker in f.read().split(b"\0"):
                        return int(name)
            except OSError:
                continue
        return None

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True, timeout=30)
        subprocess.run(["wineserver", "-w"], env=self.env, capture_output=True, timeout=30)
        shutil.rmtree(self.dir, ignore_errors=True)


class Forwarder:
    """The binary in a temp dir, slot 0 relaying 127.0.0.1:listen to 127.0.0.1:target."""

    def __init__(self, binary, listen, target, wine):
        self.dir = tempfile.mkdtemp(prefix="mirvane-idle-")
        lines = [f"forwarder0_listen_port={listen}", "forwarder0_target_ip=127.0.0.1",
                 f"forwarder0_target_port={target}", "forwarder0_enabled=true"]
        lines += [f"forwarder{i}_enabled=false" for i in range(1, 4)]
        with open(os.path.join(self.dir, "transfer_config.txt"), "w") as f:
            f.write("\n".join(lines) + "\n")
        self.out_path = os.path.join(self.dir, "output.log")
        command = ["wine", binary] if wine else [binary]
        with open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen(command, cwd=self.dir, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.DEVNULL, env=wine.env if wine else None)

    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read()

    def wait_until_running(self, limit=60):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if RUNNING_LINE in self.output():
                return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.1)
        return False

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, 9)
        self.proc.wait(timeout=30)
        shutil.rmtree(self.dir, ignore_errors=True)


async def hold_idle(forwarder, listen, backend, connections, server_pid):
    """Opens the idle connections and returns the figures read around them."""
    answered = 0

    async def serve(reader, writer):
        nonlocal answered
        try:
            if await reader.read(1):
                writer.write(b"y")
                await writer.drain()
                answered += 1
            while await reader.read(4096):
                pass
        except OSError:
            pass
        finally:
            writer.close()

    server = await asyncio.start_server(serve, "127.0.0.1", backend, backlog=4096)
    gate = asyncio.Semaphore(HANDSHAKES_IN_FLIGHT)
    clients, failures = [], 0

    async def client():
        nonlocal failures
        async with gate:
            writer = None
            try:
                connecting = asyncio.open_connection("127.0.0.1", listen)
                reader, writer = await asyncio.wait_for(connecting, STEP_TIMEOUT)
                writer.write(b"x")
                await writer.drain()
                await asyncio.wait_for(reader.readexactly(1), STEP_TIMEOUT)
                clients.append(writer)
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
                failures += 1
                if writer:
                    writer.close()

    await asyncio.sleep(SETTLE_SECONDS)
    before = rss_kib(forwarder.proc.pid), rss_kib(server_pid) if server_pid else 0
    started = time.monotonic()
    await asyncio.gather(*(client() for _ in range(connections)))
    connect_s = time.monotonic() - started
    await asyncio.sleep(SETTLE_SECONDS)
    after = rss_kib(forwarder.proc.pid), rss_kib(server_pid) if server_pid else 0
    for writer in clients:
        writer.close()
    await asyncio.sleep(0.5)
    server.close()
    ok = len(clients)
    return {"ok": ok, "answered": answered, "failures": failures, "connect_s": connect_s,
            "rss0": before[0], "rss1": after[0], "server0": before[1], "server1": after[1],
            "per_conn": (after[0] - before[0]) / ok if ok else float("nan"),
            "server_per_conn": (after[1] - before[1]) / ok if ok else float("nan")}


def measure(binary, connections, wine):
    listen, backend = free_port(), free_port()
    forwarder = Forwarder(binary, listen, backend, wine)
    try:
        if not forwarder.wait_until_running():
            raise SystemExit(f"{binary} did not start:\n{forwarder.output().decode(errors='replace')}")
        server_pid = wine.server_pid() if wine else None
        return asyncio.run(hold_idle(forwarder, listen, backend, connections, server_pid))
    finally:
        forwarder.stop()


def spread(values):
    values = sorted(values)
    return f"{statistics.median(values):.2f} ({values[0]:.2f}–{values[-1]:.2f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--connections", type=int, default=1000)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("binaries", nargs="+")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    wine = Wine() if any(b.endswith(".exe") for b in args.binaries) else None
    results = {b: [] for b in args.binaries}
    try:
        for rep in range(args.reps):
            for binary in args.binaries:
                figures = measure(os.path.abspath(binary), args.connections,
                                  wine if binary.endswith(".exe") else None)
                results[binary].append(figures)
                log(f"rep {rep + 1} {binary}: {figures['ok']}/{args.connections} relayed in "
                    f"{figures['connect_s']:.1f} s, RSS {figures['rss0']} -> {figures['rss1']} KiB "
                    f"({figures['per_conn']:.2f} KiB/conn), wineserver {figures['server0']} -> "
                    f"{figures['server1']} KiB")
    finally:
        if wine:
            wine.close()
    print(f"| binary | relayed | RSS before, KiB | KiB per idle connection, median (range) "
          f"| wineserver KiB per connection |")
    print("|---|---|---|---|---|")
    for binary, runs in results.items():
        relayed = min(r["ok"] for r in runs)
        base = statistics.median(r["rss0"] for r in runs)
        server = spread([r["server_per_conn"] for r in runs]) if binary.endswith(".exe") else "–"
        print(f"| `{binary}` | {relayed}/{args.connections} | {base:.0f} "
              f"| {spread([r['per_conn'] for r in runs])} | {server} |")


if __name__ == "__main__":
    main()
