#!/usr/bin/env bash
# Cross-builds the Windows zip (preset "windows", target windows_zip), unpacks
# it and smoke-tests the mirvane.exe from it under wine in a temporary wine
# prefix, against loopback only:
#   1. first run in an empty directory: console text (redirected, so UTF-8 and
#      LF-only, as on Linux) and transfer_config.txt byte for byte, then a
#      relay through the built-in port 10004 to 11004 when both are free;
#   2. a run with a CRLF configuration: slot 0 relays to a loopback echo
#      server for an IPv4 and an IPv6 client, each half-closing; keep-alive
#      timing on the relayed sockets; slot 1 on a port held by another socket
#      fails with a UTF-8 error text;
#   3. a run on a pseudo-terminal, so the text goes through the console;
#   4. a run whose configuration cannot be read, wine set to Chinese: the
#      system's error text reaches the output as UTF-8.
# Every process it starts is ended by its PID; wine's server for the prefix is
# stopped and the prefix removed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
started=$SECONDS

scripts/setup.sh g++-mingw-w64-x86-64-posix wine wine64 python3 iproute2 zip unzip

echo "=== windows: cross build" >&2
timeout 60 cmake --preset windows >/dev/null
mkdir -p build/windows
if ! timeout 240 cmake --build --preset windows --target windows_zip >build/windows/build.log 2>&1; then
    cat build/windows/build.log
    exit 1
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/windows/CMakeCache.txt)
zip_file="$root/build/windows/mirvane-$version-windows-x86_64.zip"

work=$(mktemp -d /tmp/mirvane-windows-smoke.XXXXXX)
export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
# No Mono/Gecko installers and no desktop menu entries in the throw-away prefix.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY

cleanup() {
    timeout 30 wineserver -k >/dev/null 2>&1 || true
    timeout 30 wineserver -w >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

# The program under test is the one users download: unpacked from the zip.
entries=$(unzip -Z1 "$zip_file")
expected_entries=$(printf '%s\n' mirvane.exe README.md README.zh-CN.md LICENSE transfer_config.example.txt)
if [ "$entries" != "$expected_entries" ]; then
    echo "FAIL: $zip_file holds:"$'\n'"$entries"$'\n'"expected:"$'\n'"$expected_entries" >&2
    exit 1
fi
unzip -q "$zip_file" -d "$work/unpacked"
exe="$work/unpacked/mirvane.exe"
echo "unpacked $exe from $(basename "$zip_file") ($(stat -c %s "$zip_file") bytes; exe $(stat -c %s "$exe") bytes," \
    "imports: $(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr '\n' ' '))" >&2

echo "=== windows: wine prefix" >&2
boot_started=$SECONDS
timeout 120 wineboot -i >"$work/wineboot.log" 2>&1 || {
    cat "$work/wineboot.log"
    exit 1
}
echo "wine prefix ready in $((SECONDS - boot_started)) s ($(wine --version))" >&2

echo "=== windows: smoke test under wine" >&2
timeout 150 python3 - "$exe" "$work" "$root/tests/support/first_run_texts.hpp" <<'PYTHON'
import os, random, re, shutil, socket, subprocess, sys, threading, time

EXE, WORK, EXPECTED_SOURCE = sys.argv[1], sys.argv[2], sys.argv[3]
RUNNING = "应用程序正在运行。关闭窗口即可终止。\n"
STAMP = re.compile(r"\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\]")
BANNER = re.compile(r"={50}\n {11}Mirvane \S.* {10}\n={50}\n\n")
failures = []
skipped = []


def check(ok, what, detail=""):
    print(("ok    " if ok else "FAIL  ") + what, flush=True)
    if not ok:
        failures.append(what)
        if detail:
            print(detail, flush=True)
    return ok


def cpp_string(name):
    """The value of a `const std::string name = "..." "...";` constant of the tests' first-run texts."""
    source = open(EXPECTED_SOURCE, encoding="utf-8").read()
    body = source[source.index(f"const std::string {name} ="):]
    body = body[: body.index(";\n")]
    literals = re.findall(r'"((?:[^"\\]|\\.)*)"', body)
    text = "".join(literals)
    assert "\\" not in text.replace("\\n", ""), "only \\n escapes are expected"
    return text.replace("\\n", "\n")


def port_is_free(port):
    for family, host in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
        s = socket.socket(family)
        try:
            s.bind((host, port))
        except OSError:
            return False
        finally:
            s.close()
    return True


def free_port(taken=()):
    """A port below the ephemeral range that nothing binds right now."""
    for _ in range(200):
        port = random.randint(20000, 32000)
        if port not in taken and port_is_free(port):
            return port
    raise SystemExit("no free port found")


class EchoServer:
    """Echoes each connection until its end of stream, then ends its own side."""

    def __init__(self, port=0):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    @staticmethod
    def _echo(conn):
        with conn:
            while data := conn.recv(65536):
                conn.sendall(data)
            conn.shutdown(socket.SHUT_WR)

    def close(self):
        self.sock.close()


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

    @staticmethod
    def _wait_for_pid(path):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                return int(open(path).read())
            except (OSError, ValueError):
                time.sleep(0.05)
        raise SystemExit("the pseudo-terminal run did not start")

    def output(self):
        return open(self.out_path, "rb").read()

    def wait_until_running(self, marker, limit=60):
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


def relay(host, port, size=300000):
    """Sends random bytes through the forwarder, half-closes, reads the echo to its end."""
    data = os.urandom(size)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family) as client:
        client.settimeout(15)
        client.connect((host, port))
        sender = threading.Thread(target=lambda: (client.sendall(data),
                                                  client.shutdown(socket.SHUT_WR)))
        sender.start()
        received = bytearray()
        while chunk := client.recv(65536):
            received += chunk
        sender.join()
    return bytes(received) == data


def keepalive_timers(target_port, limit=5):
    """Keep-alive timers (seconds) of the forwarder's connections to target_port."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        listing = subprocess.run(["ss", "-tnoH", "state", "established", f"( dport = :{target_port} )"],
                                 capture_output=True, text=True).stdout
        timers = [int(t) for t in re.findall(r"timer:\(keepalive,(\d+)(?:\.\d+)?sec", listing)]
        if timers:
            return timers
        time.sleep(0.1)
    return []


def console_text(raw):
    return STAMP.sub("[T]", raw.decode("utf-8", errors="replace"))


def check_banner(text, what):
    match = BANNER.match(text)
    check(match is not None, f"{what}: banner of two 50-'=' rules around the title line", repr(text[:200]))
    return text[match.end():] if match else text


def first_run():
    print("--- first run in an empty directory (built-in settings)", flush=True)
    directory = os.path.join(WORK, "first")
    os.mkdir(directory)
    expected = cpp_string("kFirstRunConsole")
    listen_free, target_free = port_is_free(10004), port_is_free(11004)
    if not listen_free:
        skipped.append("relay on the built-in port 10004 (in use on this machine)")
        print("NOTE  port 10004 is in use on this machine: slot 0 cannot start, so its"
              " start lines are checked as a failure and the relay on 10004 is skipped", flush=True)
        expected = expected.replace(
            "[T] 转发器 1: 服务启动成功！监听 10004 -> 转发至 127.0.0.1:11004\n",
            "\0[T] 转发器 1: 自动启动失败。\n").replace("成功启动 1 个", "成功启动 0 个")
    echo = EchoServer(11004) if listen_free and target_free else None
    forwarder = Forwarder(directory)
    try:
        running = forwarder.wait_until_running(RUNNING.encode())
        check(running, "first run reaches the running line", forwarder.output().decode(errors="replace"))
        raw = forwarder.output()
        check(b"\r" not in raw, "redirected output has LF line ends only")
        try:
            raw.decode("utf-8")
            check(True, "redirected output is valid UTF-8")
        except UnicodeDecodeError as error:
            check(False, "redirected output is valid UTF-8", str(error))
        text = check_banner(console_text(raw), "first run")
        if listen_free:
            check(text == expected, "first-run console text equals the Linux text byte for byte",
                  f"expected:\n{expected}\nactual:\n{text}")
        else:
            head, tail = expected.split("\0")
            failure = re.escape(head) + r"\[T\] 转发器 1: 无法启动监听服务，端口可能已被占用: 10004 - [^\n]+\n" + re.escape(tail)
            check(re.fullmatch(failure, text) is not None,
                  "first-run console text equals the Linux text, slot 0 failing on the busy port", text)
        config = open(os.path.join(directory, "transfer_config.txt"), "rb").read()
        check(config == cpp_string("kFirstRunFile").encode(),
              "transfer_config.txt equals the Linux file byte for byte (UTF-8, LF)", repr(config))
        if echo:
            for host in ("127.0.0.1", "::1"):
                check(relay(host, 10004), f"built-in port 10004 relays a {host} client to 11004 with a half-close")
            check(forwarder.output() == raw, "nothing is printed after start-up")
        elif listen_free:
            skipped.append("relay on the built-in ports (11004 in use on this machine)")
            print("NOTE  port 11004 is in use on this machine: relay on the built-in ports skipped", flush=True)
    finally:
        forwarder.stop()
        if echo:
            echo.close()


def configured_run():
    print("--- run with a CRLF configuration file", flush=True)
    directory = os.path.join(WORK, "configured")
    os.mkdir(directory)
    echo = EchoServer()
    listen_port = free_port()
    busy_port = free_port({listen_port})
    holder = socket.socket(socket.AF_INET6)
    holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    holder.bind(("::", busy_port))
    holder.listen(1)
    slots = [(listen_port, echo.port, "true"), (busy_port, 9, "TRUE"),
             (listen_port + 1, 11006, "false"), (listen_port + 2, 11007, "no")]
    lines = []
    for i, (listen, target, enabled) in enumerate(slots):
        lines += [f"forwarder{i}_listen_port={listen}", f"forwarder{i}_target_ip=127.0.0.1",
                  f"forwarder{i}_target_port={target}", f"forwarder{i}_enabled={enabled}"]
    with open(os.path.join(directory, "transfer_config.txt"), "wb") as f:
        f.write(("\r\n".join(lines) + "\r\n").encode())
    forwarder = Forwarder(directory)
    try:
        check(forwarder.wait_until_running(RUNNING.encode()), "configured run reaches the running line",
              forwarder.output().decode(errors="replace"))
        raw = forwarder.output()
        text = check_banner(console_text(raw), "configured run")
        failure = re.search(rf"\[T\] 转发器 2: 无法启动监听服务，端口可能已被占用: {busy_port} - ([^\n]*)\n", text)
        reason = failure.group(1) if failure else ""
        try:
            raw.decode("utf-8")
            valid = True
        except UnicodeDecodeError:
            valid = False
        check(bool(reason) and valid and "\r" not in reason,
              f"slot 1 on a port held by another socket reports a UTF-8 reason: {reason!r}", text)
        expected_lines = [
            "[T] 配置已从 transfer_config.txt 加载。",
            f"[T] 转发器 1: 服务启动成功！监听 {listen_port} -> 转发至 127.0.0.1:{echo.port}",
            "[T] 转发器 2: 自动启动失败。",
            f"[T] --- 转发器 3 (0.0.0.0:{listen_port + 1} -> 127.0.0.1:11006) 未启用自动启动，跳过 ---",
            f"[T] --- 转发器 4 (0.0.0.0:{listen_port + 2} -> 127.0.0.1:11007) 未启用自动启动，跳过 ---",
            "[T] 自动启动完成。成功启动 1 个转发服务。",
        ]
        missing = [line for line in expected_lines if line + "\n" not in text]
        check(not missing, "the CRLF file is read: slot 0 starts, slot 1 fails, slots 2 and 3 are skipped",
              f"missing: {missing}\nactual:\n{text}")
        for host in ("127.0.0.1", "::1"):
            check(relay(host, listen_port), f"a {host} client is relayed to the echo server with a half-close")
        with socket.create_connection(("127.0.0.1", listen_port), timeout=10):
            timers = keepalive_timers(echo.port)
        check(bool(timers) and all(t <= 15 for t in timers),
              f"relayed connection to the target has keep-alive after 15 s idle (timers {timers} s)")
        check(forwarder.output() == raw, "nothing is printed after start-up")
    finally:
        forwarder.stop()
        holder.close()
        echo.close()


def console_run():
    print("--- run on a pseudo-terminal (output through the console)", flush=True)
    directory = os.path.join(WORK, "console")
    os.mkdir(directory)
    lines = [f"forwarder{i}_enabled=false" for i in range(4)]
    with open(os.path.join(directory, "transfer_config.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    forwarder = Forwarder(directory, tty=True)
    try:
        # The console redraws lines with escape sequences and wraps them, so
        # the comparison is of the visible characters, blanks left out.
        running = forwarder.wait_until_running("终止。".encode())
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
        visible = shown[: banner_end + len("Mirvane")] + shown[contact_end:] if banner_end >= 0 else shown
        check(running and visible == expected,
              "console shows every character of the start-up text (WriteConsoleW path)",
              f"expected:\n{expected}\nshown:\n{visible}")
    finally:
        forwarder.stop()


def unreadable_config_run():
    print("--- run whose transfer_config.txt cannot be read, wine in Chinese", flush=True)
    directory = os.path.join(WORK, "unreadable")
    os.makedirs(os.path.join(directory, "transfer_config.txt"))
    # With no readable file it runs on the built-in settings, so it briefly
    # listens on 10004 when that port is free; only the error line is checked.
    forwarder = Forwarder(directory, language="zh_CN.UTF-8")
    try:
        running = forwarder.wait_until_running(RUNNING.encode())
        text = console_text(forwarder.output())
        # Wine's Chinese text for ERROR_ACCESS_DENIED: a system text that is
        # not ASCII, so a message in the ANSI code page (GBK here) would differ.
        line = "[T] 读取配置时出错: 访问被拒绝。\n"
        check(running and line in text,
              "an unreadable file is reported with the system's text in UTF-8: " + line.strip(), text)
        check(os.path.isdir(os.path.join(directory, "transfer_config.txt")),
              "the unreadable file is left alone")
    finally:
        forwarder.stop()


first_run()
configured_run()
console_run()
unreadable_config_run()
for part in skipped:
    print(f"SKIPPED  {part}", flush=True)
if failures:
    print(f"{len(failures)} check(s) failed", flush=True)
    sys.exit(1)
PYTHON

echo "=== windows: smoke test passed in $((SECONDS - started)) s" >&2
