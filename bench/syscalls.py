"""System calls the forwarder makes per connection and per request.

Runs the forwarder under strace -f -c three times against a local echo server:
idle, then 2000 one-request connections made one at a time, then 20000
requests over one connection; prints the busy runs less the idle one, per
connection and per request, by call. Loopback only; ports 27100-27102.

Usage: python3 bench/syscalls.py BINARY [LAUNCHER ...]   (needs strace)
"""
import os, re, signal, socket, subprocess, sys, tempfile, threading, time

def echo_server():
    srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(('127.0.0.1', 0)); srv.listen(512)
    def serve(c):
        with c:
            while True:
                d = c.recv(65536)
                if not d: return
                c.sendall(d)
    def loop():
        while True:
            c, _ = srv.accept()
            threading.Thread(target=serve, args=(c,), daemon=True).start()
    threading.Thread(target=loop, daemon=True).start()
    return srv.getsockname()[1]

def total_calls(binary, launcher, traffic, port_base):
    with tempfile.TemporaryDirectory() as d:
        target = echo_server()
        listen = port_base
        open(os.path.join(d, 'transfer_config.txt'), 'w').write(
            f'forwarder0_listen_port={listen}\nforwarder0_target_port={target}\n')
        out = os.path.join(d, 'strace.txt')
        p = subprocess.Popen(['strace', '-f', '-c', '-o', out] + launcher + [binary], cwd=d,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                socket.create_connection(('127.0.0.1', listen)).close(); break
            except OSError: time.sleep(0.1)
        time.sleep(0.5)
        traffic(listen)
        time.sleep(0.5)
        # The forwarder is strace's child: stop it, and strace prints its summary.
        child = int(subprocess.check_output(['pgrep', '-P', str(p.pid)]).split()[0])
        os.kill(child, signal.SIGTERM)
        p.wait(timeout=30)
        text = open(out).read()
    calls = {}
    for line in text.splitlines():
        m = re.match(r'\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)$', line)
        if m and m.group(2) != 'total': calls[m.group(2)] = int(m.group(1))
    return calls

def connections(n):
    def run(port):
        for _ in range(n):
            with socket.create_connection(('127.0.0.1', port)) as c:
                c.sendall(b'x' * 64)
                got = 0
                while got < 64: got += len(c.recv(64))
    return run

def requests(n):
    def run(port):
        with socket.create_connection(('127.0.0.1', port)) as c:
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for _ in range(n):
                c.sendall(b'x' * 64)
                got = 0
                while got < 64: got += len(c.recv(64))
    return run

binary, launcher = os.path.abspath(sys.argv[1]), sys.argv[2:]
base = total_calls(binary, launcher, lambda port: None, 27100)
conn = total_calls(binary, launcher, connections(2000), 27101)
req = total_calls(binary, launcher, requests(20000), 27102)
def per(run, n):
    names = set(run) | set(base)
    diff = {k: (run.get(k, 0) - base.get(k, 0)) / n for k in names}
    top = sorted(((v, k) for k, v in diff.items() if v >= 0.05), reverse=True)
    return sum(diff.values()), ', '.join(f'{k} {v:.1f}' for v, k in top)
t, detail = per(conn, 2000); print(f'per connection: {t:.1f} ({detail})')
t, detail = per(req, 20000); print(f'per request: {t:.1f} ({detail})')
