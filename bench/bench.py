#!/usr/bin/env python3
"""Loopback benchmark of the forwarder beside a direct connection; prints figures.

usage: bench.py [LABEL=]PATH/TO/mirvane ...     (run it through bench/run.sh)

Several binaries (e.g. io_uring=build/bench/mirvane epoll=build/bench/mirvane_epoll)
are measured in the same repetitions, in a rotating order, each beside direct,
with the paired ratio of each to the first.

Environment: BENCH_REPS (3), BENCH_SECONDS (5), BENCH_IDLE (5000 connections),
BENCH_PORT_BASE (26400; the ~200 ports from there up, below the ephemeral range),
BENCH_TESTS (all; or a comma-separated subset of c2s,s2c,p8,ka,close,idle),
BENCH_ANCHORS (none; e.g. "haproxy nginx rinetd": other forwarders measured in the
same repetitions, as yardsticks), BENCH_JSON (a file to write every raw figure
to, for bench/chart.py).

Every test runs once per repetition against the backend directly and once
through a freshly started forwarder of each binary, so each ratio pairs runs
taken moments apart on the same (shared, 2-core) machine. It asserts nothing:
failures and oddities become notes under the table.
"""
import asyncio
import json
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

REPS = int(os.environ.get("BENCH_REPS", "3"))
SECS = int(os.environ.get("BENCH_SECONDS", "5"))
IDLE_N = int(os.environ.get("BENCH_IDLE", "5000"))
PORT_BASE = int(os.environ.get("BENCH_PORT_BASE", "26400"))
PORT_COUNT = 200
HANDSHAKES_IN_FLIGHT = 200
GIB = 2**30
CLK_TCK = os.sysconf("SC_CLK_TCK")
HTTP_FILE = "/1k.bin"
notes = []


def log(text):
    """Progress line on stderr."""
    print(text, file=sys.stderr, flush=True)


# ------------------------------------------------------------------ /proc


def listening_ports():
    """TCP ports in LISTEN state on this machine (IPv4 and IPv6)."""
    ports = set()
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(path) as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[3] == "0A":
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def wait_listen(port, proc, limit=10.0):
    """Waits until something listens on port, without connecting to it."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if port in listening_ports():
            return
        if proc.poll() is not None:
            raise RuntimeError(f"{proc.args[0]} exited ({proc.returncode}) before listening")
        time.sleep(0.02)
    raise RuntimeError(f"nothing listens on port {port} after {limit:.0f} s")


def stat_fields(pid):
    """Fields of /proc/PID/stat after the command name (index 0 is the state)."""
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    return text[text.rindex(")") + 2 :].split()


def cpu_seconds(pid, with_children=False):
    """utime+stime of a process (all its threads); optionally plus reaped children."""
    fields = stat_fields(pid)
    ticks = int(fields[11]) + int(fields[12])
    if with_children:
        ticks += int(fields[13]) + int(fields[14])
    return ticks / CLK_TCK


def rss_kib(pid):
    """VmRSS of a process in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def own_tree_cpu():
    """CPU seconds of this script and every process it started, live or reaped."""
    total = 0.0
    for pid in tree_pids(os.getpid()):
        try:
            total += cpu_seconds(pid, with_children=True)
        except (OSError, ValueError, IndexError):
            pass
    return total


def machine_busy_seconds():
    """(busy, total) CPU seconds of the whole machine since boot."""
    with open("/proc/stat") as f:
        ticks = [int(x) for x in f.readline().split()[1:9]]
    return (ticks[0] + ticks[1] + ticks[2]) / CLK_TCK, sum(ticks) / CLK_TCK


class ForeignLoad:
    """Share of the machine used by processes other than ours over a test."""

    def __init__(self):
        self.busy, self.total = machine_busy_seconds()
        self.ours = own_tree_cpu()

    def percent(self):
        """Other processes' CPU since construction, in % of all CPUs."""
        busy, total = machine_busy_seconds()
        span = total - self.total
        others = busy - self.busy - (own_tree_cpu() - self.ours)
        return max(0.0, others / span * 100) if span > 0 else 0.0


# ------------------------------------------------------------------ processes


class Ports:
    """Hands out ports from a fixed range below the ephemeral one, skipping busy ones."""

    def __init__(self, base):
        self.base, self.next = base, 0

    def take(self):
        """The next port of the range that nothing listens on."""
        busy = listening_ports()
        for _ in range(PORT_COUNT):
            port = self.base + self.next % PORT_COUNT
            self.next += 1
            if port not in busy:
                return port
        raise RuntimeError(f"no free port in {self.base}..{self.base + PORT_COUNT - 1}")


def stop(proc, grace=5.0):
    """Ends one process we started, by its PID: SIGTERM, then SIGKILL."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(grace)


FORWARDER_CONFIG = """forwarder0_listen_port={listen}
forwarder0_target_ip=127.0.0.1
forwarder0_target_port={target}
forwarder0_enabled=true
forwarder1_enabled=false
forwarder2_enabled=false
forwarder3_enabled=false
"""


HAPROXY_CONFIG = """global
    maxconn 7000  # within a 20,000-descriptor hard limit: two sockets a connection
defaults
    mode tcp
    timeout connect 5s
    timeout client 1h
    timeout server 1h
frontend fwd
    bind 0.0.0.0:{listen}
    default_backend target
backend target
    server t1 127.0.0.1:{target}
"""

NGINX_STREAM_CONFIG = """load_module {modules}/ngx_stream_module.so;
{user}daemon off;
worker_processes auto;
worker_rlimit_nofile 20000;
pid nginx.pid;
error_log error.log warn;
events {{ worker_connections 16384; multi_accept on; }}
stream {{
    server {{
        listen 0.0.0.0:{listen} reuseport backlog=4096;
        proxy_pass 127.0.0.1:{target};
        tcp_nodelay on;
        proxy_connect_timeout 5s;
        proxy_timeout 1h;
    }}
}}
"""


def nginx_modules():
    """nginx's compiled-in module directory (Debian: libnginx-mod-stream puts the module there)."""
    run = subprocess.run(["nginx", "-V"], capture_output=True, text=True, timeout=10)
    found = re.search(r"--modules-path=(\S+)", run.stderr)
    return found.group(1) if found else "modules"


def anchor_command(kind, listen, target, workdir):
    """(argv, {file: text}) that runs another forwarder relaying listen -> 127.0.0.1:target."""
    if kind == "haproxy":  # HAProxy 2.6: one thread per CPU unless told otherwise
        return ["haproxy", "-db", "-f", "haproxy.cfg"], {
            "haproxy.cfg": HAPROXY_CONFIG.format(listen=listen, target=target)}
    if kind == "nginx":  # the stream module, one worker per CPU
        user = "user nobody nogroup;\n" if os.geteuid() == 0 else ""
        text = NGINX_STREAM_CONFIG.format(modules=nginx_modules(), user=user, listen=listen,
                                          target=target)
        return ["nginx", "-p", workdir + "/", "-c", "nginx.conf", "-e", "error.log"], {
            "nginx.conf": text}
    if kind == "rinetd":
        return ["rinetd", "-f", "-c", "rinetd.conf"], {
            "rinetd.conf": f"pidlogfile {workdir}/rinetd.pid\n0.0.0.0 {listen} 127.0.0.1 {target}\n"}
    raise RuntimeError(f"unknown anchor {kind}")


ANCHORS = ("haproxy", "nginx", "rinetd")


def tree_pids(root):
    """root and its live descendants (nginx's workers are children of its master)."""
    parents = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                parents[int(name)] = int(stat_fields(name)[1])
            except (OSError, ValueError, IndexError):
                pass
    tree = [root]
    for pid in tree:
        tree.extend(child for child, parent in parents.items() if parent == pid)
    return tree


class Forwarder:
    """A forwarder in a fresh temp dir relaying listen -> 127.0.0.1:target: a mirvane
    binary (slot 0) or, for a side named after an anchor, that other forwarder."""

    def __init__(self, side, binary, listen, target):
        self.side = side
        self.port = listen
        self.dir = tempfile.mkdtemp(prefix="mirvane-bench-")
        os.chmod(self.dir, 0o755)  # nginx's workers drop to another user when started as root
        if binary in ANCHORS:
            argv, files = anchor_command(binary, listen, target, self.dir)
        else:
            argv = [binary]
            files = {"transfer_config.txt": FORWARDER_CONFIG.format(listen=listen, target=target)}
        for name, text in files.items():
            with open(os.path.join(self.dir, name), "w") as f:
                f.write(text)
        with open(os.path.join(self.dir, "output.log"), "wb") as out:
            # stdin: a pipe that stays open and silent, as an untouched console
            self.proc = subprocess.Popen(argv, cwd=self.dir, stdin=subprocess.PIPE,
                                         stdout=out, stderr=subprocess.STDOUT)
        try:
            wait_listen(listen, self.proc)
        except RuntimeError as error:
            self.stop()
            raise RuntimeError(f"forwarder did not start: {error}") from None

    def cpu(self):
        """CPU seconds the forwarder (all its processes) has used so far."""
        total = 0.0
        for pid in tree_pids(self.proc.pid):
            try:
                total += cpu_seconds(pid)
            except (OSError, ValueError, IndexError):
                pass
        return total

    def rss(self):
        """The forwarder's resident memory in KiB, summed over its processes."""
        total = 0
        for pid in tree_pids(self.proc.pid):
            try:
                total += rss_kib(pid)
            except OSError:
                pass
        return total

    def alive(self):
        """Whether the forwarder still runs."""
        return self.proc.poll() is None

    def output_tail(self):
        """The end of what the forwarder printed."""
        with open(os.path.join(self.dir, "output.log"), errors="replace") as f:
            return f.read()[-300:].strip()

    def stop(self):
        """Ends the forwarder by its PID and removes its directory."""
        stop(self.proc)
        self.proc.stdin.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Direct:
    """No forwarder: the client goes straight to the backend."""

    side = "direct"

    def __init__(self, target):
        self.port = target

    def cpu(self):
        """No forwarder, no CPU figure."""
        return None

    def alive(self):
        """Nothing to die."""
        return True

    def stop(self):
        """Nothing to stop."""


NGINX_CONFIG = """{user}daemon off;
worker_processes 1;
worker_rlimit_nofile 8192;
pid nginx.pid;
error_log error.log warn;
events {{ worker_connections 4096; multi_accept on; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_timeout 65;
    keepalive_requests 1000000;
    client_body_temp_path tmp_body;
    proxy_temp_path tmp_proxy;
    fastcgi_temp_path tmp_fastcgi;
    uwsgi_temp_path tmp_uwsgi;
    scgi_temp_path tmp_scgi;
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{port} backlog=4096;
        root www;
        location = /status {{ stub_status; }}
    }}
}}
"""


class HttpBackend:
    """nginx, one worker, serving a 1 KiB file with keep-alive, plus stub_status."""

    def __init__(self, port):
        self.port = port
        self.dir = tempfile.mkdtemp(prefix="mirvane-bench-nginx-")
        os.chmod(self.dir, 0o755)  # readable by the worker when started as root
        os.mkdir(os.path.join(self.dir, "www"), 0o755)
        with open(os.path.join(self.dir, "www", HTTP_FILE[1:]), "wb") as f:
            f.write(bytes(i % 251 for i in range(1024)))
        # as root the worker drops to a user; Debian has no group "nobody"
        user = "user nobody nogroup;\n" if os.geteuid() == 0 else ""
        with open(os.path.join(self.dir, "nginx.conf"), "w") as f:
            f.write(NGINX_CONFIG.format(user=user, port=port))
        argv = ["nginx", "-p", self.dir + "/", "-c", "nginx.conf", "-e", "error.log"]
        self.proc = subprocess.Popen(argv, cwd=self.dir, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listen(port, self.proc)

    def accepted(self):
        """Connections nginx has accepted so far (stub_status)."""
        url = f"http://127.0.0.1:{self.port}/status"
        with urllib.request.urlopen(url, timeout=5) as answer:
            text = answer.read().decode()
        return int(re.search(r"\n\s*(\d+) \d+ \d+", text).group(1))

    def stop(self):
        """Ends nginx by its PID and removes its directory."""
        stop(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


# ------------------------------------------------------------------ workloads


def iperf3(target, port, extra):
    """One iperf3 test through target to a one-off server on port."""
    argv = ["iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", str(port)]
    server = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        wait_listen(port, server)
        cpu0 = target.cpu()
        argv = ["iperf3", "-c", "127.0.0.1", "-p", str(target.port), "-t", str(SECS), "-J"]
        client = subprocess.run(argv + extra, capture_output=True, text=True, timeout=SECS + 30)
        cpu1 = target.cpu()
    finally:
        stop(server, grace=3)
    try:
        report = json.loads(client.stdout)
    except ValueError:
        raise RuntimeError(f"iperf3 printed no JSON: {client.stderr.strip()[:200]}") from None
    if report.get("error"):
        raise RuntimeError("iperf3: " + report["error"])
    received = report["end"]["sum_received"]
    figures = {"gbps": received["bits_per_second"] / 1e9}
    if cpu0 is not None and received["bytes"] > 0:
        figures["cpu_s_per_gib"] = (cpu1 - cpu0) / (received["bytes"] / GIB)
    return figures


LATENCY_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3}


def parse_wrk(text):
    """Requests/s, request count, p50 in ms and error count from wrk's report."""
    rate = re.search(r"Requests/sec:\s+([\d.]+)", text)
    count = re.search(r"(\d+) requests in", text)
    p50 = re.search(r"^\s+50%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    return {
        "rate": float(rate.group(1)) if rate else None,
        "requests": int(count.group(1)) if count else 0,
        "p50_ms": float(p50.group(1)) * LATENCY_UNITS[p50.group(2)] if p50 else None,
        "errors": (sum(map(int, errors.groups())) if errors else 0)
        + (int(non2xx.group(1)) if non2xx else 0),
        "error_text": ", ".join(m.group(0) for m in (errors, non2xx) if m),
    }


def wrk(target, http, close):
    """wrk -t2 -c64 on the 1 KiB file; with close, one connection per request."""
    argv = ["wrk", "-t2", "-c64", f"-d{SECS}s", "--latency"]
    if close:
        argv += ["-H", "Connection: close"]
    argv.append(f"http://127.0.0.1:{target.port}{HTTP_FILE}")
    accepted0, cpu0 = http.accepted(), target.cpu()
    run = subprocess.run(argv, capture_output=True, text=True, timeout=SECS + 30)
    cpu1, accepted1 = target.cpu(), http.accepted()
    result = parse_wrk(run.stdout)
    if not result["rate"]:
        raise RuntimeError(f"wrk failed ({run.returncode}): {(run.stderr or run.stdout)[:200]}")
    figures = {"rate": result["rate"], "p50_ms": result["p50_ms"], "requests": result["requests"],
               "errors": result["errors"], "backend_conns": accepted1 - accepted0 - 1}
    if result["errors"]:
        kind = "Connection: close" if close else "keep-alive"
        notes.append(f"{target.side} wrk {kind}: {result['error_text']}")
    if cpu0 is not None and result["requests"]:
        figures["cpu_us"] = (cpu1 - cpu0) / result["requests"] * 1e6
    return figures


async def hold_idle(forwarder, backend_port):
    """N clients exchange 1 byte end to end through the forwarder, then hold."""
    state = {"accepted": 0, "open": 0}

    async def serve(reader, writer):
        """Backend side: answer the first byte, then hold until end of stream."""
        state["accepted"] += 1
        state["open"] += 1
        try:
            if await reader.read(1):
                writer.write(b"y")
                await writer.drain()
            while await reader.read(4096):
                pass
        except OSError:
            pass
        finally:
            state["open"] -= 1
            writer.close()

    server = await asyncio.start_server(serve, "127.0.0.1", backend_port, backlog=4096)
    gate = asyncio.Semaphore(HANDSHAKES_IN_FLIGHT)
    clients, failures = [], {}

    async def client():
        """Client side: connect, send a byte, wait for the answer, keep the socket."""
        async with gate:
            try:
                connecting = asyncio.open_connection("127.0.0.1", forwarder.port)
                reader, writer = await asyncio.wait_for(connecting, 15)
            except (OSError, asyncio.TimeoutError) as error:
                failures[type(error).__name__] = failures.get(type(error).__name__, 0) + 1
                return
            try:
                writer.write(b"x")
                await writer.drain()
                await asyncio.wait_for(reader.readexactly(1), 15)
                clients.append(writer)
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as error:
                failures[type(error).__name__] = failures.get(type(error).__name__, 0) + 1
                writer.close()

    await asyncio.sleep(0.5)
    rss0 = forwarder.rss()
    started = time.monotonic()
    try:
        await asyncio.wait_for(asyncio.gather(*(client() for _ in range(IDLE_N))), 180)
    except asyncio.TimeoutError:
        failures["unfinished after 180 s"] = IDLE_N - len(clients)
    connect_s = time.monotonic() - started
    await asyncio.sleep(1.0)  # let the forwarder settle with every connection idle
    rss1 = forwarder.rss()
    for writer in clients:
        writer.close()
    deadline = time.monotonic() + 10
    while state["open"] and time.monotonic() < deadline:
        await asyncio.sleep(0.1)
    server.close()
    return {"ok": len(clients), "accepted": state["accepted"], "still_open": state["open"],
            "failures": failures, "connect_s": connect_s, "base_rss_kib": rss0,
            "kib_per_conn": (rss1 - rss0) / len(clients) if clients else None}


def idle(forwarder, backend_port):
    """The idle-memory test, with its shortfalls noted."""
    result = asyncio.run(hold_idle(forwarder, backend_port))
    if result["ok"] < IDLE_N or result["accepted"] < IDLE_N:
        notes.append(f"{forwarder.side} idle: {result['ok']} of {IDLE_N} connections answered end to end, backend "
                     f"accepted {result['accepted']}, failures {result['failures'] or 'none'}")
    if result["still_open"]:
        notes.append(f"{forwarder.side} idle: {result['still_open']} backend connections still open 10 s after "
                     "the clients closed")
    return result


# ------------------------------------------------------------------ driver

# key, figure, format, has a direct value
ROWS = [
    ("c2s.gbps", "single stream client→server, Gbit/s", "{:.1f}", True),
    ("s2c.gbps", "single stream server→client, Gbit/s", "{:.1f}", True),
    ("p8.gbps", "8 parallel streams, Gbit/s", "{:.1f}", True),
    ("ka.rate", "keep-alive requests/s (wrk -c64, 1 KiB)", "{:,.0f}", True),
    ("ka.p50_ms", "keep-alive p50 latency, ms (lower is better)", "{:.3f}", True),
    ("close.rate", "new connections/s (Connection: close)", "{:,.0f}", True),
    ("c2s.cpu_s_per_gib", "forwarder CPU per GiB, single stream c→s, s", "{:.2f}", False),
    ("s2c.cpu_s_per_gib", "forwarder CPU per GiB, single stream s→c, s", "{:.2f}", False),
    ("p8.cpu_s_per_gib", "forwarder CPU per GiB, 8 streams, s", "{:.2f}", False),
    ("ka.cpu_us", "forwarder CPU per keep-alive request, µs", "{:.1f}", False),
    ("close.cpu_us", "forwarder CPU per new connection, µs", "{:.1f}", False),
    ("idle.kib_per_conn", "forwarder user memory per idle connection, KiB", "{:.2f}", False),
]


def tests(ports):
    """(name, backend port, function of (target, context)) for every test chosen."""
    chosen = os.environ.get("BENCH_TESTS")
    every = [
        ("c2s", ports["iperf3"], lambda t, c: iperf3(t, ports["iperf3"], [])),
        ("s2c", ports["iperf3"], lambda t, c: iperf3(t, ports["iperf3"], ["-R"])),
        ("p8", ports["iperf3"], lambda t, c: iperf3(t, ports["iperf3"], ["-P", "8"])),
        ("ka", ports["http"], lambda t, c: wrk(t, c["http"], close=False)),
        ("close", ports["http"], lambda t, c: wrk(t, c["http"], close=True)),
        ("idle", ports["idle"], lambda t, c: idle(t, ports["idle"])),
    ]
    if not chosen:
        return every
    return [test for test in every if test[0] in chosen.split(",")]


def run_one(side, name, target_port, fn, context):
    """One test on one side ("direct" or a binary's label); a failure becomes a note."""
    load = ForeignLoad()
    started = time.monotonic()
    target = None
    try:
        if side == "direct":
            target = Direct(target_port)
        else:
            target = Forwarder(side, context["binaries"][side], context["ports"].take(),
                               target_port)
        figures = fn(target, context)
        if not target.alive():
            notes.append(f"{name}: the forwarder exited during the test: {target.output_tail()}")
    except Exception as error:  # noqa: BLE001 - one failed test must not end the run
        notes.append(f"{side} {name}: failed: {str(error).strip()[:300]}")
        figures = {}
    finally:
        if target is not None:
            target.stop()
    figures["foreign_pct"] = load.percent()
    shown = {k: round(v, 3) if isinstance(v, float) else v for k, v in figures.items()}
    log(f"  {side:8s} {name:5s} {time.monotonic() - started:5.1f} s  {shown}")
    return figures


def run_all(binaries, ports):
    """Every test, direct and through each forwarder, REPS times; raw[side][key] lists."""
    context = {"binaries": binaries, "ports": Ports(PORT_BASE + 10)}
    raw = {side: {} for side in ["direct", *binaries]}
    context["http"] = HttpBackend(ports["http"])
    try:
        for rep in range(REPS):
            log(f"repetition {rep + 1} of {REPS}")
            # rotate which side goes first, so slow drift hits all alike
            sides = list(raw)
            sides = sides[rep % len(sides):] + sides[:rep % len(sides)]
            for name, target_port, fn in tests(ports):
                for side in sides:
                    if side == "direct" and name == "idle":
                        continue
                    figures = run_one(side, name, target_port, fn, context)
                    for key, value in figures.items():
                        raw[side].setdefault(f"{name}.{key}", [None] * rep).append(value)
            for values in (v for side in raw.values() for v in side.values()):
                values.extend([None] * (rep + 1 - len(values)))
    finally:
        context["http"].stop()
    return raw


def median(values):
    """Median of the values that are there, or None."""
    values = [v for v in values if isinstance(v, (int, float))]
    return statistics.median(values) if values else None


def paired_ratios(raw, side, base, key):
    """Per-repetition ratios side ÷ base, each pair from one repetition."""
    pairs = zip(raw[side].get(key, []), raw[base].get(key, []))
    return [m / d for m, d in pairs if m is not None and d]


def ratio_cell(ratios):
    """Median of paired ratios, with their range when there are several."""
    if not ratios:
        return ""
    if len(ratios) == 1:
        return f"{ratios[0]:.2f}"
    return f"{median(ratios):.2f} ({min(ratios):.2f}–{max(ratios):.2f})"


def table(raw):
    """The markdown table of figures."""
    forwarders = [side for side in raw if side != "direct"]
    head = ["figure", "direct", *forwarders, *(f"{f} ÷ direct" for f in forwarders),
            *(f"{f} ÷ {forwarders[0]}" for f in forwarders[1:])]
    lines = ["| " + " | ".join(head) + " |", "|---" + "|---:" * (len(head) - 1) + "|"]
    for key, figure, form, has_direct in ROWS:
        # A test left out by BENCH_TESTS has no row.
        if all(key not in figures for figures in raw.values()):
            continue
        if key.startswith("idle."):
            figure += f" (N={IDLE_N})"
        cells = []
        for side in raw:
            value = median(raw[side].get(key, []))
            cells.append(form.format(value) if value is not None else
                         ("n/a" if side == "direct" and not has_direct else "failed"))
        for side in forwarders:
            cells.append(ratio_cell(paired_ratios(raw, side, "direct", key)) if has_direct else "")
        for side in forwarders[1:]:
            cells.append(ratio_cell(paired_ratios(raw, side, forwarders[0], key)))
        lines.append(f"| {figure} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def checks(raw):
    """Lines that show whether the figures can be trusted."""
    def m(side, key, form="{:,.0f}"):
        """Median of one raw figure, formatted."""
        value = median(raw[side].get(key, []))
        return form.format(value) if value is not None else "—"

    loads = [v for side in raw.values() for k, vs in side.items() if k.endswith("foreign_pct")
             for v in vs if v is not None]
    lines = []
    for kind, key in (("keep-alive", "ka"), ("Connection: close", "close")):
        counts = ", ".join(f"{side} {m(side, key + '.backend_conns')} / {m(side, key + '.requests')}"
                           for side in raw)
        lines.append(f"- backend connections accepted / wrk requests (medians), {kind}: {counts}")
    errors = "; ".join(f"{side} keep-alive {m(side, 'ka.errors')}, close {m(side, 'close.errors')}"
                       for side in raw)
    lines.append(f"- wrk errors (socket errors + non-2xx, medians): {errors}")
    for side in (s for s in raw if s != "direct"):
        lines.append(f"- {side} idle: {m(side, 'idle.ok')} of {IDLE_N} connections answered end "
                     f"to end, backend accepted {m(side, 'idle.accepted')}, opened in "
                     f"{m(side, 'idle.connect_s', '{:.2f}')} s; forwarder RSS before them "
                     f"{m(side, 'idle.base_rss_kib')} KiB")
    lines.append(f"- other processes' CPU during the tests (share of all CPUs): median "
                 f"{median(loads) or 0:.0f} %, max {max(loads, default=0):.0f} %")
    return lines


def versions():
    """The load tools' names and versions, e.g. "iperf3 3.12"."""
    found = []
    for tool in ("iperf3", "wrk", "nginx", "haproxy", "rinetd"):
        if not shutil.which(tool):
            continue
        run = subprocess.run([tool, "-v"], capture_output=True, text=True, timeout=10)
        version = re.search(r"\d+\.\d+(\.\d+)?", run.stdout + run.stderr)
        found.append(f"{tool} {version.group(0) if version else '?'}")
    return ", ".join(found)


def raise_descriptor_limit():
    """Soft descriptor limit to the hard one: the idle test holds 2N sockets here."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def parse_binaries(args):
    """{label: absolute path} from LABEL=PATH or PATH arguments, in order."""
    binaries = {}
    for arg in args:
        label, _, path = arg.rpartition("=") if "=" in arg else ("", "", arg)
        label = label or os.path.basename(path)
        if not os.access(path, os.X_OK) or label in binaries or label == "direct":
            sys.exit(f"bench.py: not a usable binary or label: {arg}")
        binaries[label] = os.path.abspath(path)
    return binaries


def commit():
    """The checkout's commit, with "+changes" when the tree differs from it."""
    def git(*args):
        run = subprocess.run(["git", *args], capture_output=True, text=True, timeout=10,
                             cwd=os.path.dirname(os.path.abspath(__file__)))
        return run.stdout.strip() if run.returncode == 0 else ""
    head = git("rev-parse", "--short", "HEAD") or "unknown"
    return head + ("+changes" if git("status", "--porcelain", "--untracked-files=no") else "")


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: bench.py [LABEL=]PATH/TO/mirvane ... (executables)")
    binaries = parse_binaries(sys.argv[1:])
    own = list(binaries)
    for anchor in os.environ.get("BENCH_ANCHORS", "").split():
        if anchor not in ANCHORS or anchor in binaries:
            sys.exit(f"bench.py: BENCH_ANCHORS takes {', '.join(ANCHORS)}, each once: {anchor}")
        if not shutil.which(anchor):
            sys.exit(f"bench.py: anchor {anchor} is not installed")
        binaries[anchor] = anchor
    global IDLE_N
    limit = raise_descriptor_limit()
    if 2 * IDLE_N + 200 > limit:
        IDLE_N = max(1, (limit - 200) // 2)
        notes.append(f"idle: descriptor limit {limit} allows only {IDLE_N} connections")
    allocator = Ports(PORT_BASE)
    ports = {name: allocator.take() for name in ("iperf3", "http", "idle")}
    load_before = open("/proc/loadavg").read().split()[0]
    shown = ", ".join(f"{label} = {path}" for label, path in binaries.items())
    log(f"benchmarking {shown}: {REPS} repetitions, {SECS} s per test, {IDLE_N} idle "
        f"connections, backend ports {ports}")
    started = time.monotonic()
    raw = run_all(binaries, ports)
    wall = time.monotonic() - started
    date = time.strftime('%Y-%m-%d %H:%M')
    if os.environ.get("BENCH_JSON"):
        meta = {"date": date, "commit": commit(), "kinds": ["direct", *binaries], "own": own,
                "binaries": binaries, "reps": REPS, "seconds": SECS, "idle": IDLE_N,
                "cpus": os.cpu_count(), "load_before": load_before, "tools": versions(),
                "kernel": os.uname().release, "wall_s": round(wall), "notes": notes}
        with open(os.environ["BENCH_JSON"], "w") as f:
            json.dump({"meta": meta, "raw": raw}, f, indent=1)
            f.write("\n")
    print(f"## mirvane benchmark, {date}, commit {commit()}\n")
    print(f"Binaries: {', '.join(f'{label} `{path}`' for label, path in binaries.items())}; "
          f"repetitions: {REPS}, {SECS} s per iperf3/wrk test, {IDLE_N} idle "
          f"connections; {os.cpu_count()} CPUs, load average {load_before} before the run; "
          f"{versions()}. Everything on 127.0.0.1: \"direct\" is the same client against the "
          "backend without the forwarder, measured in the same repetition. Figures are "
          "medians over the repetitions; a ratio is the median of the per-repetition ratios "
          "(their range in brackets), each pair from one repetition.\n")
    print(table(raw) + "\n")
    print("\n".join(checks(raw)))
    print(f"- duration: {wall:.0f} s")
    print("\nNotes: " + ("none" if not notes else "\n" + "\n".join(f"- {n}" for n in notes)))


if __name__ == "__main__":
    main()
