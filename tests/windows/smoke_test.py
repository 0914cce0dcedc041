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
                    the system's error text reaches the output as UTF-8.
Every process a scenario starts is ended by its PID.
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import loopback  # noqa: E402

EXE = os.environ.get("MIRVANE_EXE", "")
FIRST_RUN_TEXTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                               "first_run_texts.txt")
RUNNING = "应用程序正在运行。关闭窗口即可终止。\n".encode()
STAMP = re.compile(r"\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\]")
BANNER = re.compile(r"={50}\n {11}Mirvane \S.* {10}\n={50}\n\n")


def first_run_texts():
    """The sections of the first-run texts file by name: every line after "@@ name"."""
    sections = {}
    current = None
    with open(FIRST_RUN_TEXTS, encoding="utf-8", newline="\n") as texts:
        for line in texts:
            if line.startswith("@@ "):
                current = line[3:].rstrip("\n")
                sections[current] = ""
            elif current is not None:
                sections[current] += line
    return sections


class Forwarder:
    """mirvane.exe under wine in a directory, standard output to a file."""

    def __init__(self, directory, tty=False, language=None):
        env = dict(os.environ)
        if language:
            env["LC_ALL"] = env["LANG"] = language
        self.out_path = os.path.join(directory, "stdout.bin")
        self.out = open(self.out_path, "wb")
        if tty:
            # script(1) gives the process a pseudo-terminal, so wine hands it
            # a console; the shell records its PID, then becomes wine.
            pid_path = os.path.join(directory, "pid")
            command = f"echo $$ > {pid_path}; exec wine {EXE}"
            self.runner = subprocess.Popen(["script", "-qfec", command, "/dev/null"],
                                           cwd=directory, stdin=subprocess.DEVNULL,
                                           stdout=self.out, stderr=subprocess.DEVNULL, env=env)
            self.pid = self._wait_for_pid(pid_path)
        else:
            self.runner = subprocess.Popen(["wine", EXE], cwd=directory,
                                           stdin=subprocess.DEVNULL, stdout=self.out,
                                           stderr=subprocess.DEVNULL, env=env)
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


class FirstRun(Scenario):
    def test_prints_the_linux_text_writes_the_linux_file_and_relays_10004_to_11004(self):
        texts = first_run_texts()
        expected = texts["console"]
        listen_free = loopback.binds_everywhere(10004)
        target_free = loopback.binds_everywhere(11004)
        echo = loopback.EchoServer(11004) if listen_free and target_free else None
        if echo:
            self.addCleanup(echo.close)
        forwarder = self.start()
        self.assertTrue(forwarder.wait_until_running(),
                        forwarder.output().decode(errors="replace"))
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
        forwarder = self.start()
        self.assertTrue(forwarder.wait_until_running(),
                        forwarder.output().decode(errors="replace"))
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
    def test_reports_the_systems_text_in_utf8_and_leaves_the_file_alone(self):
        os.makedirs(os.path.join(self.directory, "transfer_config.txt"))
        # With no readable file it runs on the built-in settings, so it briefly
        # listens on 10004 when that port is free; only the error line is checked.
        forwarder = self.start(language="zh_CN.UTF-8")
        self.assertTrue(forwarder.wait_until_running(),
                        forwarder.output().decode(errors="replace"))
        # Wine's Chinese text for ERROR_ACCESS_DENIED: a system text that is
        # not ASCII, so a message in the ANSI code page (GBK here) would differ.
        self.assertIn("[T] 读取配置时出错: 访问被拒绝。\n", console_text(forwarder.output()))
        self.assertTrue(os.path.isdir(os.path.join(self.directory, "transfer_config.txt")))


if __name__ == "__main__":
    unittest.main()
