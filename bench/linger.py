#!/usr/bin/env python3
"""Processor time of many connections lingering at once, and a live relay beside them.

usage: linger.py [--connections N] [--reps R] [--stream-mib M] [--epoll LAUNCHER] BINARY [BINARY ...]

Each BINARY is started R times, the binaries taking turns, in a temp directory
whose transfer_config.txt relays one slot on 127.0.0.1 to a backend in this
process. N clients connect with a small receive buffer and never read; the
backend sends each of them 64 KiB and then resets its connection. The
forwarder then holds, for every client, data that client does not take: each
connection lingers (it is given up after some seconds without progress). The
forwarder's processor time over the next SECONDS (4) is printed as a share of
one core.

Then N more clients are made to linger the same way, and while they do, one
more client sends M MiB (default 512) through the same slot to a
discarding backend: its rate is printed beside the rate of the same stream
through an idle forwarder, measured first in each run.

With --epoll LAUNCHER each binary is also run under that launcher (the test
suite's without_io_uring, which refuses io_uring so the epoll engine runs):
pass `--epoll path/to/without_io_uring`.

It asserts nothing. Loopback only; every process it starts is ended by its PID.
"""
import argparse
import os
import resource
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

SECONDS = 4.0
ANSWER = 64 * 1024
RUNNING_LINE = "应用程序正在运行。".encode()


def log(text):
    print(text, file=sys.stderr, flush=True)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Backend:
    """Answers and resets every connection (lingering load), or discards (the stream)."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4096)
        self.port = self.listener.getsockname()[1]
        self.resetting = True
        self.answered = 0
        self.lock = threading.Lock()
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            if self.resetting:
                conn.setblocking(False)
                try:
                    conn.send(b"a" * ANSWER)
                except OSError:
                    pass
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                conn.close()
                with self.lock:
                    self.answered += 1
            else:
                threading.Thread(target=self.discard, args=(conn,), daemon=True).start()

    @staticmethod
    def discard(conn):
        with conn:
            while conn.recv(1 << 20):
                pass


def stream_rate(port, mib):
    """MiB/s of one client sending mib MiB through the forwarder."""
    block = b"s" * (1 << 20)
    with socket.create_connection(("127.0.0.1", port)) as c:
        start = time.monotonic()
        for _ in range(mib):
            c.sendall(block)
        c.shutdown(socket.SHUT_WR)
        c.recv(1)
        return mib / (time.monotonic() - start)


def linger(backend, port, connections):
    """Clients that never read, whose connections the backend answers and resets."""
    backend.resetting = True
    backend.answered = 0
    clients = []
    for _ in range(connections):
        c = socket.socket()
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        c.connect(("127.0.0.1", port))
        clients.append(c)
    deadline = time.monotonic() + 30
    while backend.answered < connections and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.2)
    backend.resetting = False
    return clients


def run_once(command, connections, stream_mib):
    backend = Backend()
    port = free_port()
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "transfer_config.txt"), "w") as f:
            f.write(f"forwarder0_listen_port={port}\nforwarder0_target_ip=127.0.0.1\n"
                    f"forwarder0_target_port={backend.port}\nforwarder0_enabled=true\n")
        forwarder = subprocess.Popen(command, cwd=work, stdout=subprocess.PIPE)
        try:
            out = b""
            while RUNNING_LINE not in out:
                chunk = forwarder.stdout.read1(4096)
                if not chunk:
                    raise RuntimeError("forwarder ended: " + out.decode(errors="replace"))
                out += chunk
            backend.resetting = False
            alone = stream_rate(port, stream_mib)
            clients = linger(backend, port, connections)
            before = cpu_seconds(forwarder.pid)
            started = time.monotonic()
            time.sleep(SECONDS)
            share = (cpu_seconds(forwarder.pid) - before) / (time.monotonic() - started)
            for c in clients:
                c.close()
            clients = linger(backend, port, connections)
            beside = stream_rate(port, stream_mib)
            for c in clients:
                c.close()
            return share, alone, beside
        finally:
            forwarder.terminate()
            forwarder.wait()
            backend.listener.close()


def spread(values):
    return f"{statistics.median(values):.3g} [{min(values):.3g}-{max(values):.3g}]"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--connections", type=int, default=5000)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--stream-mib", type=int, default=512)
    parser.add_argument("--epoll", metavar="LAUNCHER")
    parser.add_argument("binaries", nargs="+")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    variants = []
    for binary in args.binaries:
        variants.append((f"{binary} (io_uring)", [binary]))
        if args.epoll:
            variants.append((f"{binary} (epoll)", [args.epoll, "EPERM", binary]))
    results = {name: [] for name, _ in variants}
    for rep in range(args.reps):
        for name, command in variants:
            result = run_once(command, args.connections, args.stream_mib)
            log(f"rep {rep + 1} {name}: {result[0] * 100:.1f} % of a core, stream "
                f"{result[1]:.0f} MiB/s alone, {result[2]:.0f} MiB/s beside")
            results[name].append(result)
    print(f"{args.connections} connections lingering, {SECONDS:.0f} s, {args.reps} reps: "
          "median [min-max]")
    print("| forwarder | CPU, % of one core | stream alone, MiB/s | stream beside, MiB/s |")
    print("|---|---|---|---|")
    for name, rows in results.items():
        print(f"| {name} | {spread([r[0] * 100 for r in rows])} | {spread([r[1] for r in rows])} "
              f"| {spread([r[2] for r in rows])} |")


if __name__ == "__main__":
    main()
