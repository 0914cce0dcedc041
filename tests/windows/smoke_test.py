#!/usr/bin/env python3
"""Smoke test of the Windows executable under wine, against loopback only.

scripts/windows-smoke.sh builds the executable, prepares a throw-away wine
prefix and runs this module with MIRVANE_EXE naming the executable. Run one
scenario alone with the script's arguments, e.g.
    bash scripts/windows-smoke.sh -v ConfiguredRun

Scenarios:
  FirstRun          an empty directory: console text (redirected, so UTF-8 and
                    LF-only, as on Linux) and transfer_config.txt byte for byte,
                    then a relay through the built-in port 10004 to 11004;
  ConfiguredRun     a CRLF configuration: slot 0 relays to an echo server for
                    an IPv4 and an IPv6 client, each half-closing, with keep-alive
                    timing on the relayed sockets; slot 1 on a port held by another
                    socket fails with a UTF-8 error text;
  ConsoleRun        a pseudo-terminal, so the text goes through the console;
  UnreadableConfig  a configuration that cannot be read, wine set to Chinese:
                    the system's error text reaches the output as UTF-8;
  RelayUnderLoad    eight clients echoing at once, a target that reads late,
                    a client reset while the target keeps sending, and a
                    burst of clients connecting at once;
  PeerFailures      a target that answers and then resets over an unread
                    upload, a client that resets mid-upload, and clients that
                    reset while the relay waits on a target that never reads.
  OperatorOptions   allow lists and a connection log: a listed client is
                    relayed, an unlisted one reset before its target hears of
                    it, an invalid entry refuses its slot alone, and each
                    ended connection is one line of the log.
Every process a scenario starts is ended by its PID.
"""
import fcntl
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import loopback  # noqa: E402
from first_run_texts import first_run_texts  # noqa: E402

EXE = os.environ.get("MIRVANE_EXE", "")
RUNNING = "应用程序正在运行。关闭窗口即可终止。\n".encode()
STAMP = re.compile(r"\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\]")
BANNER = re.compile(r"={50}\n {11}Mirvane \S.* {10}\n={50}\n\n")


class Forwarder:
    """mirvane.exe under wine in a directory, standard output to a file."""

    def __init__(self, directory, tty=False, language=None):
        env = dict(os.environ)
        if language:
            env["LC_ALL"] = env["LANG"] = language
        self.out_path = os.path.join(directory, "stdout.bin")
        self.out = open(self.out_path, "wb")
        # Wine's own complaints (a server it cannot reach, a crash dump) go
        # here, so a run that ends early says why; on a pseudo-terminal they
        # go to the terminal, so to the output, instead.
        self.err_path = os.path.join(directory, "stderr.txt")
        self.err = open(self.err_path, "wb")
        if tty:
            # script(1) gives the process a pseudo-terminal, so wine hands it
            # a console; the shell records its PID, then becomes wine.
            pid_path = os.path.join(directory, "pid")
            command = f"echo $$ > {pid_path}; exec wine {EXE}"
            self.runner = subprocess.Popen(["script", "-qfec", command, "/dev/null"],
                                           cwd=directory, stdin=subprocess.DEVNULL,
                                           stdout=self.out, stderr=self.err, env=env)
            self.pid = self._wait_for_pid(pid_path)
        else:
            self.runner = subprocess.Popen(["wine", EXE], cwd=directory,
                                           stdin=subprocess.DEVNULL, stdout=self.out,
                                           stderr=self.err, env=env)
            self.pid = self.runner.pid

    def _wait_for_pid(self, path):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with open(path) as recorded:
                    return int(recorded.read())
            except (OSError, ValueError):
                time.sleep(0.05)
        self.runner.kill()
        self.runner.wait()
        raise AssertionError("the pseudo-terminal run did not start within 10 s")

    def output(self):
        with open(self.out_path, "rb") as written:
            return written.read()

    def report(self):
        """The output so far, the exit status if it has ended, and what wine wrote to standard error."""
        status = self.runner.poll()
        with open(self.err_path, "rb") as errors:
            complaints = errors.read().decode(errors="replace")
        return (self.output().decode(errors="replace")
                + ("\n[still running]" if status is None else f"\n[exited with {status}]")
                + (f"\n[standard error]\n{complaints}" if complaints else ""))

    def wait_until_running(self, marker=RUNNING, limit=60):
        """True once the output holds marker; false when the process ends or the time limit passes."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if marker in self.output():
                time.sleep(0.2)
                return True
            if self.runner.poll() is not None:
                return False
            time.sleep(0.1)
        return False

    def stop(self):
        try:
            os.kill(self.pid, 9)
        except ProcessLookupError:
            pass
        try:
            self.runner.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.runner.kill()
            self.runner.wait()
        self.out.close()
        self.err.close()


def keepalive_timers(target_port, limit=5):
    """Keep-alive timers (seconds) of the forwarder's connections to target_port."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        listing = subprocess.run(["ss", "-tnoH", "state", "established",
                                  f"( dport = :{target_port} )"],
                                 capture_output=True, text=True).stdout
        timers = [int(t) for t in re.findall(r"timer:\(keepalive,(\d+)(?:\.\d+)?sec", listing)]
        if timers:
            return timers
        time.sleep(0.1)
    return []


def console_text(raw):
    return STAMP.sub("[T]", raw.decode("utf-8", errors="replace"))


class Scenario(unittest.TestCase):
    """A directory of its own for each run, and the forwarders started there stopped after it."""

    def setUp(self):
        self.assertTrue(EXE, "MIRVANE_EXE must name the executable under test")
        self.directory = tempfile.mkdtemp(prefix="mirvane-windows-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.directory])

    def start(self, **options):
        forwarder = Forwarder(self.directory, **options)
        self.addCleanup(forwarder.stop)
        return forwarder

    def start_running(self, **options):
        """A forwarder started here that has printed its start-up text; the test fails otherwise."""
        forwarder = self.start(**options)
        self.assertTrue(forwarder.wait_until_running(), forwarder.report())
        return forwarder

    def write_config(self, lines, line_end="\n"):
        with open(os.path.join(self.directory, "transfer_config.txt"), "wb") as out:
            out.write((line_end.join(lines) + line_end).encode())

    def after_banner(self, raw):
        """The console text after a well-formed banner, timestamps masked as [T]."""
        text = console_text(raw)
        match = BANNER.match(text)
        self.assertIsNotNone(match, "no banner of two 50-'=' rules around the title: "
                             + repr(text[:200]))
        return text[match.end():]

    def assert_utf8_with_lf_only(self, raw):
        raw.decode("utf-8")
        self.assertNotIn(b"\r", raw, "redirected output has CR characters")

    def assert_relays(self, host, port):
        self.assertEqual(loopback.echo_through(host, port, 300000), "")

    def loopback_server(self, backlog, timeout):
        """A listening IPv4 loopback socket on a free port, closed at the test's end;
        timeout None blocks."""
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(server.close)
        server.bind(("127.0.0.1", 0))
        server.listen(backlog)
        server.settimeout(timeout)
        return server

    def relay_to(self, target_port):
        """Starts a forwarder whose slot 0 alone relays to target_port; returns its port."""
        listen_port = loopback.free_port()
        self.write_config([f"forwarder0_listen_port={listen_port}", "forwarder0_target_ip=127.0.0.1",
                           f"forwarder0_target_port={target_port}", "forwarder0_enabled=true"]
                          + [f"forwarder{i}_enabled=false" for i in range(1, 4)])
        self.start_running()
        return listen_port


class FirstRun(Scenario):
    def test_prints_the_linux_text_writes_the_linux_file_and_relays_10004_to_11004(self):
        texts = first_run_texts()
        expected = texts["console"]
        listen_free = loopback.binds_everywhere(10004)
        target_free = loopback.binds_everywhere(11004)
        echo = loopback.EchoServer(11004) if listen_free and target_free else None
        if echo:
            self.addCleanup(echo.close)
        forwarder = self.start_running()
        raw = forwarder.output()
        self.assert_utf8_with_lf_only(raw)
        text = self.after_banner(raw)
        if listen_free:
            self.assertEqual(text, expected)
        else:
            # Another program holds 10004 here: slot 0 must fail on it, the rest is the same.
            started = "[T] 转发器 1: 服务启动成功！监听 10004 -> 转发至 127.0.0.1:11004\n"
            head, tail = expected.replace("成功启动 1 个", "成功启动 0 个").split(started)
            failed = (re.escape(head) + r"\[T\] 转发器 1: 无法启动监听服务，端口可能已被占用: 10004"
                      r" - [^\n]+\n\[T\] 转发器 1: 自动启动失败。\n" + re.escape(tail))
            self.assertRegex(text, "^" + failed + "$")
        with open(os.path.join(self.directory, "transfer_config.txt"), "rb") as written:
            self.assertEqual(written.read(), texts["transfer_config.txt"].encode())
        for host in ("127.0.0.1", "::1"):
            with self.subTest(client=host):
                if not echo:
                    self.skipTest("the built-in ports 10004 and 11004 are not both free here")
                self.assert_relays(host, 10004)
        self.assertEqual(forwarder.output(), raw, "printed after start-up")


class ConfiguredRun(Scenario):
    def test_reads_crlf_settings_relays_half_closes_keeps_alive_and_reports_a_busy_port(self):
        echo = loopback.EchoServer()
        self.addCleanup(echo.close)
        listen_port = loopback.free_port()
        busy_port = loopback.free_port({listen_port})
        holder = socket.socket(socket.AF_INET6)
        self.addCleanup(holder.close)
        holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        holder.bind(("::", busy_port))
        holder.listen(1)
        slots = [(listen_port, echo.port, "true"), (busy_port, 9, "TRUE"),
                 (listen_port + 1, 11006, "false"), (listen_port + 2, 11007, "no")]
        lines = []
        for i, (listen, target, enabled) in enumerate(slots):
            lines += [f"forwarder{i}_listen_port={listen}", f"forwarder{i}_target_ip=127.0.0.1",
                      f"forwarder{i}_target_port={target}", f"forwarder{i}_enabled={enabled}"]
        self.write_config(lines, line_end="\r\n")
        forwarder = self.start_running()
        raw = forwarder.output()
        text = self.after_banner(raw)
        with self.subTest("slot 1 on a port held by another socket reports a UTF-8 reason"):
            failure = re.search(rf"\[T\] 转发器 2: 无法启动监听服务，端口可能已被占用: {busy_port}"
                                r" - ([^\n]*)\n", text)
            self.assertIsNotNone(failure, text)
            self.assertTrue(failure.group(1), text)
            self.assert_utf8_with_lf_only(raw)
        with self.subTest("slot 0 starts, slot 1 fails, slots 2 and 3 are skipped"):
            for line in [
                "[T] 配置已从 transfer_config.txt 加载。",
                f"[T] 转发器 1: 服务启动成功！监听 {listen_port} -> 转发至 127.0.0.1:{echo.port}",
                "[T] 转发器 2: 自动启动失败。",
                f"[T] --- 转发器 3 (0.0.0.0:{listen_port + 1} -> 127.0.0.1:11006)"
                " 未启用自动启动，跳过 ---",
                f"[T] --- 转发器 4 (0.0.0.0:{listen_port + 2} -> 127.0.0.1:11007)"
                " 未启用自动启动，跳过 ---",
                "[T] 自动启动完成。成功启动 1 个转发服务。",
            ]:
                self.assertIn(line + "\n", text)
        for host in ("127.0.0.1", "::1"):
            with self.subTest(client=host):
                self.assert_relays(host, listen_port)
        with self.subTest("keep-alive after 15 s idle on the connection to the target"):
            with socket.create_connection(("127.0.0.1", listen_port), timeout=10):
                timers = keepalive_timers(echo.port)
            self.assertTrue(timers, "no keep-alive timer on the connection to the target")
            self.assertTrue(all(t <= 15 for t in timers), f"timers {timers} s")
        self.assertEqual(forwarder.output(), raw, "printed after start-up")



class FloodServer:
    """Accepts one connection on 127.0.0.1 and sends to it until a send fails."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(30)
        self.port = self.sock.getsockname()[1]
        self.failed = threading.Event()
        threading.Thread(target=self._flood, daemon=True).start()

    def _flood(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(30)
            chunk = b"z" * 65536
            try:
                while True:
                    conn.sendall(chunk)
            except socket.timeout:
                return
            except OSError:
                self.failed.set()

    def close(self):
        self.sock.close()


def late_echo(server, pause):
    """Accepts one connection, reads nothing for a while, then echoes it to its end."""
    try:
        conn, _ = server.accept()
    except OSError:
        return
    time.sleep(pause)
    loopback.echo_connection(conn)


BURST = 64
BUSY = 16
GREETING = b"hello\n"
# Room for wine on a loaded machine: a client is not answered within this only
# when the forwarder has not accepted it.
BURST_ANSWER_LIMIT = 10


def greet_each(server):
    """Greets each connection at once, then holds it until the client ends it."""
    while True:
        try:
            conn, _ = server.accept()
        except OSError:
            return
        threading.Thread(target=greet_and_hold, args=(conn,), daemon=True).start()


def greet_and_hold(conn):
    """Greets, then echoes until the client ends its stream."""
    conn.sendall(GREETING)
    loopback.echo_connection(conn)


def keep_busy(port, stop):
    """A keep-alive client: one connection, one exchange after another until stop."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as client:
            client.recv(len(GREETING))
            request = b"k" * 4096
            while not stop.is_set():
                client.sendall(request)
                received = 0
                while received < len(request):
                    received += len(client.recv(65536))
    except OSError:
        pass


class RelayUnderLoad(Scenario):
    """Connections that overlap, stall or break, each through a forwarder of its own."""

    def test_concurrent_clients_each_get_their_own_bytes_back_in_order(self):
        echo = loopback.EchoServer()
        self.addCleanup(echo.close)
        port = self.relay_to(echo.port)
        results = [None] * 8

        def one(i):
            results[i] = loopback.echo_through("127.0.0.1", port, 1_000_000, timeout=60)

        clients = [threading.Thread(target=one, args=(i,)) for i in range(len(results))]
        for client in clients:
            client.start()
        for client in clients:
            client.join(90)
        self.assertEqual(results, [""] * len(results))

    def test_a_target_that_reads_late_still_gets_every_byte_in_order(self):
        # The forwarder's writes to the target fill its buffers and wait until
        # the target reads again.
        server = self.loopback_server(1, 30)
        threading.Thread(target=late_echo, args=(server, 2.0), daemon=True).start()
        port = self.relay_to(server.getsockname()[1])
        self.assertEqual(loopback.echo_through("127.0.0.1", port, 8_000_000, timeout=60), "")

    def test_a_client_reset_while_the_target_sends_ends_the_targets_connection(self):
        flood = FloodServer()
        self.addCleanup(flood.close)
        port = self.relay_to(flood.port)
        with socket.create_connection(("127.0.0.1", port), timeout=15) as client:
            self.assertTrue(client.recv(65536))
            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.assertTrue(flood.failed.wait(20), "the target's sends still succeed 20 s after the reset")

    def test_a_burst_of_clients_connecting_at_once_is_answered_in_full(self):
        # A target with room in its own queue for the whole burst, so that
        # only the forwarder's accepting decides who is answered.
        server = self.loopback_server(BURST, None)
        threading.Thread(target=greet_each, args=(server,), daemon=True).start()
        port = self.relay_to(server.getsockname()[1])
        # Connections already relaying, as under keep-alive traffic, keep
        # the forwarder's loops busy while the burst arrives.
        stop = threading.Event()
        busy = [threading.Thread(target=keep_busy, args=(port, stop)) for _ in range(BUSY)]
        for client in busy:
            client.start()
        self.addCleanup(lambda: [stop.set()] + [client.join(30) for client in busy])
        time.sleep(1)
        start = threading.Barrier(BURST)
        answered = [False] * BURST
        took = [None] * BURST

        def one(i):
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as client:
                    client.settimeout(BURST_ANSWER_LIMIT)
                    start.wait(30)
                    began = time.monotonic()
                    client.connect(("127.0.0.1", port))
                    answered[i] = client.recv(len(GREETING)) == GREETING
                    took[i] = time.monotonic() - began
            except (OSError, threading.BrokenBarrierError):
                pass

        clients = [threading.Thread(target=one, args=(i,)) for i in range(BURST)]
        for client in clients:
            client.start()
        for client in clients:
            client.join(BURST_ANSWER_LIMIT + 40)
        self.assertEqual(answered.count(False), 0,
                         f"of {BURST} clients that connected at once, {answered.count(False)} "
                         f"got no answer within {BURST_ANSWER_LIMIT} s; the slowest answered took "
                         f"{max((t for t in took if t is not None), default=0):.1f} s")


SIOCOUTQ = 0x5411  # Linux: bytes a socket has sent that are not yet acknowledged
ANSWER_BYTES = 2 * 1024 * 1024
UPLOAD_CUT = 256 * 1024
# The forwarder gives up on a peer that takes nothing for 5 s; the rest is
# room for wine on a loaded machine.
RELEASE_LIMIT = 15
# Requests that a target which reads nothing still takes into its buffers:
# once they are there, a client's reset is passed on at once, as on Linux.
# Ten such connections in turn end well within this, whereas waiting out the
# 5 s bound on each would take ten times that.
REQUEST_BYTES = 1000
IN_TURN = 10
IN_TURN_LIMIT = 8


def answer_then_reset(server, done):
    """Answers one connection with ANSWER_BYTES, waits until they are acknowledged,
    then closes with the upload unread, which resets the connection."""
    try:
        conn, _ = server.accept()
    except OSError:
        return
    conn.settimeout(30)
    try:
        conn.sendall(b"a" * ANSWER_BYTES)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if struct.unpack("i", fcntl.ioctl(conn.fileno(), SIOCOUTQ, b"\0" * 4))[0] == 0:
                break
            time.sleep(0.005)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    finally:
        conn.close()
        done.set()


def read_until_end(sock):
    """Bytes read and how the stream ended: 'end of stream', 'reset' or an error text."""
    received = 0
    try:
        while data := sock.recv(65536):
            received += len(data)
        return received, "end of stream"
    except ConnectionResetError:
        return received, "reset"
    except OSError as error:
        return received, str(error)


def unread(sock):
    """Bytes that have arrived at a socket and wait to be read."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0" * 4))[0]


def open_to(port):
    """Connections of this machine whose far end is 127.0.0.1:port and that the
    forwarder has not closed yet (any state but TIME-WAIT, which follows a close)."""
    listing = subprocess.run(["ss", "-tnH", "state", "connected", "exclude", "time-wait",
                              f"( dport = :{port} )"], capture_output=True, text=True).stdout
    return len(listing.splitlines())


def established_to(port):
    """Established connections whose far end is 127.0.0.1:port: here, the forwarder's to the target."""
    listing = subprocess.run(["ss", "-tnH", "state", "established", f"( dport = :{port} )"],
                             capture_output=True, text=True).stdout
    return len(listing.splitlines())


def fill_then_reset(port):
    """Connects, sends until the client's, the forwarder's and the target's buffers are
    full (no room twice, 100 ms apart), then resets."""
    with socket.create_connection(("127.0.0.1", port), timeout=15) as client:
        client.setblocking(False)
        block = b"u" * 65536
        full = rounds = 0
        while full < 2 and rounds < 1000:
            rounds += 1
            try:
                client.send(block)
                full = 0
            except BlockingIOError:
                full += 1
                time.sleep(0.1)
        client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


class PeerFailures(Scenario):
    """A peer that fails rather than ends: the other peer still gets everything sent to it
    before the failure, and a reset is noticed while the relay waits on the other peer."""

    def test_a_target_that_answers_then_resets_over_an_unread_upload_delivers_the_whole_answer(self):
        server = self.loopback_server(1, 30)
        reset = threading.Event()
        threading.Thread(target=answer_then_reset, args=(server, reset), daemon=True).start()
        port = self.relay_to(server.getsockname()[1])
        client = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.addCleanup(client.close)
        uploading = threading.Event()
        uploading.set()

        def upload():
            block = b"u" * 65536
            try:
                for _ in range(256):
                    if not uploading.is_set():
                        return
                    client.sendall(block)
            except OSError:
                pass

        uploader = threading.Thread(target=upload, daemon=True)
        uploader.start()
        # The client reads only once the target has reset: the answer must
        # still be there for it, as it would be directly.
        self.assertTrue(reset.wait(30), "the target never sent its answer")
        time.sleep(0.3)
        received, end = read_until_end(client)
        uploading.clear()
        uploader.join(30)
        # Directly, the answer would end with the target's reset; the
        # uploader may take that report, leaving an end of stream to read.
        # Never with bytes missing.
        self.assertIn(end, ("reset", "end of stream"))
        self.assertEqual(received, ANSWER_BYTES,
                         f"bytes of the answer that arrived before the {end}")

    def test_clients_that_reset_while_the_relay_waits_on_a_target_that_never_reads_are_released(self):
        server = self.loopback_server(16, 30)
        held = []

        def hold():
            # Accepts and keeps every connection open, never reading.
            while True:
                try:
                    held.append(server.accept()[0])
                except OSError:
                    return

        threading.Thread(target=hold, daemon=True).start()
        self.addCleanup(lambda: [conn.close() for conn in held])
        target_port = server.getsockname()[1]
        port = self.relay_to(target_port)
        clients = [threading.Thread(target=fill_then_reset, args=(port,)) for _ in range(10)]
        for client in clients:
            client.start()
        for client in clients:
            client.join(60)
        open_at_reset = established_to(target_port)
        deadline = time.monotonic() + RELEASE_LIMIT
        while established_to(target_port) and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(established_to(target_port), 0,
                         f"connections to the target still open {RELEASE_LIMIT} s after their "
                         f"clients reset ({open_at_reset} when they did)")

    def test_a_reset_behind_a_target_that_reads_nothing_is_passed_on_once_the_request_is_there(self):
        server = self.loopback_server(IN_TURN, 15)
        target_port = server.getsockname()[1]
        port = self.relay_to(target_port)
        ends = []
        started = time.monotonic()
        deadline = started + IN_TURN_LIMIT
        while len(ends) < IN_TURN and time.monotonic() < deadline:
            with socket.create_connection(("127.0.0.1", port), timeout=15) as client:
                client.sendall(b"q" * REQUEST_BYTES)
                held = server.accept()[0]
                self.addCleanup(held.close)
                # Reads nothing until its connection has ended; the request
                # has reached it before the client resets.
                while unread(held) < REQUEST_BYTES and time.monotonic() < deadline:
                    time.sleep(0.01)
                client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            while open_to(target_port) and time.monotonic() < deadline:
                time.sleep(0.02)
            held.settimeout(5)
            ends.append(read_until_end(held))
        self.assertEqual(ends, [(REQUEST_BYTES, "reset")] * IN_TURN,
                         f"connections ended in {time.monotonic() - started:.1f} s "
                         f"(bound {IN_TURN_LIMIT} s)")

    def test_a_client_that_resets_mid_upload_resets_the_target_after_what_was_relayed(self):
        server = self.loopback_server(1, 30)
        ended = {}
        accepted = threading.Event()

        def read_all():
            try:
                conn, _ = server.accept()
            except OSError:
                return
            accepted.set()
            with conn:
                conn.settimeout(30)
                ended["received"], ended["end"] = read_until_end(conn)

        reader = threading.Thread(target=read_all, daemon=True)
        reader.start()
        port = self.relay_to(server.getsockname()[1])
        with socket.create_connection(("127.0.0.1", port), timeout=15) as client:
            client.sendall(b"u" * UPLOAD_CUT)
            # Mid-upload, not mid-connect: the target is connected and
            # reading before the client resets.
            self.assertTrue(accepted.wait(15), "the target was never connected to")
            time.sleep(0.3)
            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        reader.join(30)
        # A cut upload must not look complete to the target: directly, it
        # would read what was sent, then the reset.
        self.assertEqual((ended.get("received"), ended.get("end")), (UPLOAD_CUT, "reset"))


UPLOAD_BYTES = 54321
REPLY_BYTES = 12345


def reply_after_upload(server):
    """Serves each connection: reads it to its end, then answers REPLY_BYTES and
    closes. Different sizes each way show which count is which in the log."""
    while True:
        try:
            conn, _ = server.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(20)
            try:
                while conn.recv(65536):
                    pass
                conn.sendall(b"r" * REPLY_BYTES)
            except OSError:
                pass


def exchange(port):
    """Uploads UPLOAD_BYTES, ends the stream and reads the answer to its end.
    Returns the client's port, the bytes back and how the stream ended."""
    with socket.create_connection(("127.0.0.1", port), timeout=15) as client:
        client_port = client.getsockname()[1]
        client.sendall(b"u" * UPLOAD_BYTES)
        client.shutdown(socket.SHUT_WR)
        received, end = read_until_end(client)
    return client_port, received, end


def log_lines(path, count, limit=10):
    """The log's lines once it holds count of them (records are written in
    batches by a thread of their own), or what it holds after limit seconds."""
    deadline = time.monotonic() + limit
    lines = []
    while time.monotonic() < deadline:
        try:
            with open(path, "rb") as log:
                lines = log.read().decode("utf-8", errors="replace").splitlines()
        except FileNotFoundError:
            pass
        if len(lines) >= count:
            break
        time.sleep(0.1)
    return lines


class OperatorOptions(Scenario):
    """Per-slot allow lists and the connection log on the engine Windows runs."""

    def test_admits_listed_clients_resets_the_others_refuses_invalid_lists_and_logs_each_end(self):
        server = self.loopback_server(8, None)
        threading.Thread(target=reply_after_upload, args=(server,), daemon=True).start()
        target = server.getsockname()[1]
        # The target of the slot that admits no loopback client: it must never
        # be connected to.
        unreached = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(unreached.close)
        unreached.bind(("127.0.0.1", 0))
        unreached.listen(8)
        unreached.setblocking(False)
        ports = [loopback.free_port()]
        for _ in range(3):
            ports.append(loopback.free_port(set(ports)))
        # Slot 0 admits the loopback client, slot 1 only 10.0.0.0/8, slots 2
        # and 3 each have one invalid entry after a valid one.
        slots = [(target, "127.0.0.1"), (unreached.getsockname()[1], " 10.0.0.0/8 "),
                 (target, "127.0.0.1, 本机"), (target, "::1,,fe80::1%1")]
        lines = ["connection_log=conn.log"]
        for i, ((slot_target, allow), port) in enumerate(zip(slots, ports)):
            lines += [f"forwarder{i}_listen_port={port}", f"forwarder{i}_target_ip=127.0.0.1",
                      f"forwarder{i}_target_port={slot_target}", f"forwarder{i}_enabled=true",
                      f"forwarder{i}_allow={allow}"]
        self.write_config(lines, line_end="\r\n")
        forwarder = self.start_running()
        raw = forwarder.output()
        text = self.after_banner(raw)
        with self.subTest("an invalid entry refuses its slot alone, named in UTF-8"):
            self.assert_utf8_with_lf_only(raw)
            for line in [
                f"[T] 转发器 1: 服务启动成功！监听 {ports[0]} -> 转发至 127.0.0.1:{target}",
                f"[T] 转发器 2: 服务启动成功！监听 {ports[1]} -> 转发至 127.0.0.1:"
                f"{unreached.getsockname()[1]}",
                "[T] 转发器 3: 无效的允许列表条目: 本机\n[T] 转发器 3: 自动启动失败。",
                "[T] 转发器 4: 无效的允许列表条目: fe80::1%1\n[T] 转发器 4: 自动启动失败。",
                "[T] 自动启动完成。成功启动 2 个转发服务。",
            ]:
                self.assertIn(line + "\n", text)
            for port in ports[2:]:
                self.assertTrue(loopback.binds_everywhere(port), f"port {port} is listened on")
        with self.subTest("a listed client is relayed"):
            relayed_port, received, end = exchange(ports[0])
            self.assertEqual((received, end), (REPLY_BYTES, "end of stream"))
        with self.subTest("an unlisted client is reset and its target never connected to"):
            with socket.create_connection(("127.0.0.1", ports[1]), timeout=15) as client:
                refused_port = client.getsockname()[1]
                # Nothing sent: a send that met the reset would take its
                # report, and the read below would see a plain end.
                self.assertEqual(read_until_end(client), (0, "reset"))
            time.sleep(0.5)
            with self.assertRaises(BlockingIOError, msg="the slot's target was connected to"):
                unreached.accept()[0].close()
        with self.subTest("each ended connection is one line of the log"):
            logged = log_lines(os.path.join(self.directory, "conn.log"), 2)
            stamp = r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}"
            expected = {
                "clean": rf"{stamp} slot=0 client=127\.0\.0\.1:{relayed_port}"
                         rf" target=127\.0\.0\.1:{target} to_target={UPLOAD_BYTES}"
                         rf" to_client={REPLY_BYTES} duration_ms=\d+ end=clean",
                "not-allowed": rf"{stamp} slot=1 client=127\.0\.0\.1:{refused_port}"
                               rf" target=127\.0\.0\.1:{unreached.getsockname()[1]}"
                               r" to_target=0 to_client=0 duration_ms=\d+ end=not-allowed",
            }
            self.assertEqual(len(logged), 2, logged)
            for kind, pattern in expected.items():
                self.assertTrue(any(re.fullmatch(pattern, line) for line in logged),
                                f"no {kind} line like {pattern!r} in {logged}")
        self.assertEqual(forwarder.output(), raw, "printed after start-up")


class ConsoleRun(Scenario):
    def test_shows_every_character_of_the_start_up_text_through_the_console(self):
        self.write_config([f"forwarder{i}_enabled=false" for i in range(4)])
        forwarder = self.start(tty=True)
        running = forwarder.wait_until_running("终止。".encode())
        # The console redraws lines with escape sequences and wraps them, so
        # the comparison is of the visible characters, blanks left out.
        shown = forwarder.output().decode("utf-8", errors="replace")
        shown = re.sub(r"\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b\][^\x07]*\x07", "", shown)
        shown = re.sub(r"\s", "", STAMP.sub("[T]", shown))
        expected = "".join([
            "=" * 50, "Mirvane", "=" * 50,
            "[T]配置已从transfer_config.txt加载。",
            "[T]应用程序已启动。端口转发服务将尝试基于transfer_config.txt自动启动。",
            "[T]尝试自动启动所有已配置的端口转发服务...",
            "[T]---转发器1(0.0.0.0:10004->127.0.0.1:11004)未启用自动启动，跳过---",
            "[T]---转发器2(0.0.0.0:10005->127.0.0.1:11005)未启用自动启动，跳过---",
            "[T]---转发器3(0.0.0.0:10006->127.0.0.1:11006)未启用自动启动，跳过---",
            "[T]---转发器4(0.0.0.0:10007->127.0.0.1:11007)未启用自动启动，跳过---",
            "[T]自动启动完成。成功启动0个转发服务。",
            "[T]应用程序正在运行。关闭窗口即可终止。",
        ])
        banner_end = shown.find("Mirvane")
        contact_end = shown.find("=" * 50, banner_end)
        visible = (shown[: banner_end + len("Mirvane")] + shown[contact_end:]
                   if banner_end >= 0 else shown)
        self.assertTrue(running, "the console run never showed its running line")
        self.assertEqual(visible, expected)


class UnreadableConfig(Scenario):
    def test_reports_the_systems_text_in_utf8_leaves_the_file_alone_and_starts_no_slot(self):
        os.makedirs(os.path.join(self.directory, "transfer_config.txt"))
        forwarder = self.start_running(language="zh_CN.UTF-8")
        text = console_text(forwarder.output())
        # Wine's Chinese text for ERROR_ACCESS_DENIED: a system text that is
        # not ASCII, so a message in the ANSI code page (GBK here) would differ.
        self.assertIn("[T] 读取配置时出错: 访问被拒绝。\n", text)
        self.assertTrue(os.path.isdir(os.path.join(self.directory, "transfer_config.txt")))
        # A file that cannot be read at all starts no slot: each is skipped
        # with its built-in values.
        self.assertIn("[T] --- 转发器 1 (0.0.0.0:10004 -> 127.0.0.1:11004) 未启用自动启动，跳过 ---\n",
                      text)
        self.assertIn("[T] 自动启动完成。成功启动 0 个转发服务。\n", text)


if __name__ == "__main__":
    unittest.main()
