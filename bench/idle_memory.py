#!/usr/bin/env python3
"""Resident memory per idle relayed connection, for Linux binaries and Windows .exe files under wine.

usage: idle_memory.py [--connections N] [--reps R] [--bulk-mib M] [--idle-seconds S] [--stop]
                      BINARY [BINARY ...]

Each BINARY (a path ending in .exe runs under wine in a throw-away prefix) is
started R times, the binaries taking turns, in a temp directory whose
transfer_config.txt relays one slot on 127.0.0.1 to a backend in this process.
N clients each send one byte and wait for the backend's one-byte answer, which
proves the connection is relayed end to end; then everything stays idle. The
forwarder's VmRSS is read from /proc before the clients connect and after they
have been idle for a while, and the difference divided by N is printed, with the
median and range over the repetitions. With --idle-seconds S, the
forwarder's processor time while the connections then stay idle for S more
seconds is printed as a share of one core: what its periodic looks at its
connections cost (take S = 30 or more: the looks come every 10 s). With
--stop, the forwarder is then sent SIGTERM with every connection still open,
and the time until it has exited is printed instead of the bulk figures
below (Linux binaries only). Under wine the wineserver's VmRSS is
printed too: wine keeps each socket's kernel-side state (and pending
asynchronous I/O) there, where Windows keeps it in the kernel.

Then, in the same run, one client sends M MiB (default 64) through the
forwarder to an echo backend and reads the echo back, so both directions
carry bulk data at once; the rate (MiB each way per second) and the processor
time the forwarder (and the wineserver) used per GiB relayed are printed too.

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
import threading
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


def cpu_seconds(pid):
    """utime+stime of a process (all its threads), 0 when there is none."""
    if not pid:
        return 0.0
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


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

    def stop_server(self):
        """Ends this prefix's wineserver; the next wine process starts a fresh one."""
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True, timeout=30)
        subprocess.run(["wineserver", "-w"], env=self.env, capture_output=True, timeout=30)

    def close(self):
        self.stop_server()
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


async def hold_idle(forwarder, listen, backend, connections, server_pid, idle_seconds, stop):
    """Opens the idle connections and returns the figures read around them."""
    answered, still_open = 0, 0

    async def serve(reader, writer):
        nonlocal answered, still_open
        still_open += 1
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
            still_open -= 1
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
    idle_cpu = cpu_seconds(forwarder.proc.pid)
    await asyncio.sleep(idle_seconds)
    idle_share = (cpu_seconds(forwarder.proc.pid) - idle_cpu) / idle_seconds if idle_seconds else 0.0
    stop_s = float("nan")
    if stop:
        stopping = time.monotonic()
        forwarder.proc.send_signal(15)
        while forwarder.proc.poll() is None:
            await asyncio.sleep(0.001)
        stop_s = time.monotonic() - stopping
    for writer in clients:
        writer.close()
    # The backend's ends close once the forwarder has passed each close on.
    deadline = time.monotonic() + 30
    while still_open and time.monotonic() < deadline:
        await asyncio.sleep(0.1)
    server.close()
    ok = len(clients)
    return {"ok": ok, "answered": answered, "left_open": still_open, "failures": failures,
            "connect_s": connect_s, "idle_cpu_percent": idle_share * 100, "stop_s": stop_s,
            "rss0": before[0], "rss1": after[0], "server0": before[1], "server1": after[1],
            "per_conn": (after[0] - before[0]) / ok if ok else float("nan"),
            "server_per_conn": (after[1] - before[1]) / ok if ok else float("nan")}


def bulk_echo(listen, backend, mib, pids):
    """Sends mib MiB through the forwarder to an echo backend and reads it back."""
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", backend))
    server.listen(1)
    server.settimeout(STEP_TIMEOUT)

    def echo():
        try:
            connection, _ = server.accept()
        except OSError:
            return
        with connection:
            while data := connection.recv(1 << 18):
                connection.sendall(data)
            connection.shutdown(socket.SHUT_WR)

    echoer = threading.Thread(target=echo, daemon=True)
    echoer.start()
    chunk = os.urandom(1 << 20)
    cpu0, started = [cpu_seconds(pid) for pid in pids], time.monotonic()
    received = 0
    with socket.create_connection(("127.0.0.1", listen), timeout=STEP_TIMEOUT * 4) as client:

        def send():
            for _ in range(mib):
                client.sendall(chunk)
            client.shutdown(socket.SHUT_WR)

        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        while data := client.recv(1 << 20):
            received += len(data)
        sender.join()
    seconds = time.monotonic() - started
    cpu = [cpu_seconds(pid) - before for pid, before in zip(pids, cpu0)]
    echoer.join(STEP_TIMEOUT)
    server.close()
    gib = mib / 1024
    return {"bulk_ok": received == mib << 20, "mib_per_s": mib / seconds,
            "cpu_per_gib": cpu[0] / gib, "server_cpu_per_gib": cpu[1] / gib}


def measure(binary, connections, wine, bulk_mib, idle_seconds, stop):
    if wine:
        # A wineserver keeps the memory it once used, so each run gets its own.
        wine.stop_server()
    listen, backend = free_port(), free_port()
    forwarder = Forwarder(binary, listen, backend, wine)
    try:
        if not forwarder.wait_until_running():
            raise SystemExit(f"{binary} did not start:\n{forwarder.output().decode(errors='replace')}")
        server_pid = wine.server_pid() if wine else None
        figures = asyncio.run(
            hold_idle(forwarder, listen, backend, connections, server_pid, idle_seconds, stop))
        if stop:
            figures.update({"bulk_ok": True, "mib_per_s": float("nan"), "cpu_per_gib": float("nan"),
                            "server_cpu_per_gib": float("nan")})
        else:
            figures.update(bulk_echo(listen, backend, bulk_mib, [forwarder.proc.pid, server_pid]))
        return figures
    finally:
        forwarder.stop()


def spread(values):
    values = sorted(values)
    return f"{statistics.median(values):.2f} ({values[0]:.2f}–{values[-1]:.2f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--connections", type=int, default=1000)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--bulk-mib", type=int, default=64)
    parser.add_argument("--idle-seconds", type=float, default=0.0)
    parser.add_argument("--stop", action="store_true")
    parser.add_argument("binaries", nargs="+")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    wine = Wine() if any(b.endswith(".exe") for b in args.binaries) else None
    results = {b: [] for b in args.binaries}
    try:
        for rep in range(args.reps):
            for binary in args.binaries:
                under_wine = binary.endswith(".exe")
                figures = measure(os.path.abspath(binary), args.connections,
                                  wine if under_wine else None, args.bulk_mib, args.idle_seconds,
                                  args.stop)
                results[binary].append(figures)
                server = (f", wineserver {figures['server0']} -> {figures['server1']} KiB"
                          if under_wine else "")
                log(f"rep {rep + 1} {binary}: {figures['ok']}/{args.connections} relayed in "
                    f"{figures['connect_s']:.1f} s, RSS {figures['rss0']} -> {figures['rss1']} KiB "
                    f"({figures['per_conn']:.2f} KiB/conn){server}, idle CPU "
                    f"{figures['idle_cpu_percent']:.2f} % of a core, stop {figures['stop_s']:.3f} s, "
                    f"{figures['left_open']} backend "
                    f"ends still open 30 s after the clients closed; {args.bulk_mib} MiB echo "
                    f"{'intact' if figures['bulk_ok'] else 'NOT INTACT'} at "
                    f"{figures['mib_per_s']:.0f} MiB/s, {figures['cpu_per_gib']:.2f} s/GiB")
    finally:
        if wine:
            wine.close()
    print("| binary | relayed | RSS before, KiB | KiB per idle connection | wineserver KiB per "
          "connection | idle CPU, % of a core | stop, s | echo MiB/s each way | forwarder CPU s/GiB "
          "| wineserver CPU s/GiB |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for binary, runs in results.items():
        relayed = min(r["ok"] for r in runs)
        base = statistics.median(r["rss0"] for r in runs)
        under_wine = binary.endswith(".exe")

        def column(key):
            return spread([r[key] for r in runs])

        print(f"| `{binary}` | {relayed}/{args.connections} | {base:.0f} | {column('per_conn')} "
              f"| {column('server_per_conn') if under_wine else '–'} "
              f"| {column('idle_cpu_percent') if args.idle_seconds else '–'} "
              f"| {column('stop_s') if args.stop else '–'} | {column('mib_per_s')} "
              f"| {column('cpu_per_gib')} | {column('server_cpu_per_gib') if under_wine else '–'} |")
    print(f"Medians (ranges) of {args.reps} runs, binaries taking turns; {args.connections} idle "
          f"connections, {args.bulk_mib} MiB echoed through one connection.")


if __name__ == "__main__":
    main()
