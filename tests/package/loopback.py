#!/usr/bin/env python3
"""Loopback helpers for the package test: a free port, an echo server, an echo check."""
import errno
import os
import random
import socket
import sys
import threading
import time


def free_port():
    """Prints a port outside the ephemeral range that nothing binds right now."""
    for _ in range(200):
        port = random.randint(20000, 32000)
        if binds_everywhere(port):
            print(port)
            return 0
    print("no free port found", file=sys.stderr)
    return 1


def binds_everywhere(port):
    """True when port binds on every address: dual-stack IPv6, or IPv4 where IPv6 is absent."""
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe:
            probe.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            probe.bind(("::", port))
        return True
    except OSError as error:
        if error.errno not in (errno.EAFNOSUPPORT, errno.EADDRNOTAVAIL):
            return False
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
            probe.bind(("0.0.0.0", port))
        return True
    except OSError:
        return False


def ipv6_loopback():
    """True when ::1 can be bound, so IPv6 loopback is usable here."""
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


def echo_connection(conn):
    """Echoes until the peer ends its stream, then ends ours."""
    with conn:
        conn.settimeout(20)
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                conn.sendall(data)
            conn.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def echo_server(port_file, lifetime):
    """Serves echo on 127.0.0.1 on a port of the system's choosing for at most lifetime seconds."""
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    server.settimeout(0.5)
    with open(port_file + ".tmp", "w") as out:
        out.write(str(server.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    deadline = time.monotonic() + lifetime
    while time.monotonic() < deadline:
        try:
            conn, _ = server.accept()
        except socket.timeout:
            continue
        threading.Thread(target=echo_connection, args=(conn,), daemon=True).start()
    return 0


def send_and_end(client, payload):
    """Sends the whole payload, then ends this side's stream."""
    try:
        client.sendall(payload)
        client.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def echo_check(host, port, size):
    """Sends size random bytes through host:port, ends the stream, expects them back and an end."""
    payload = os.urandom(size)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    received = bytearray()
    try:
        with socket.socket(family, socket.SOCK_STREAM) as client:
            client.settimeout(10)
            client.connect((host, port))
            sender = threading.Thread(target=send_and_end, args=(client, payload), daemon=True)
            sender.start()
            while True:
                data = client.recv(65536)
                if not data:
                    break
                received += data
            sender.join(10)
    except OSError as error:
        print(f"echo through {host}:{port}: {error}", file=sys.stderr)
        return 1
    if bytes(received) != payload:
        print(f"echo through {host}:{port}: sent {size} bytes, got {len(received)} back"
              + (" (different bytes)" if len(received) == size else ""), file=sys.stderr)
        return 1
    print(f"echo through {host}:{port}: {size} bytes back and forth")
    return 0


def main(args):
    """Dispatches on the first argument."""
    if args[:1] == ["free-port"]:
        return free_port()
    if args[:1] == ["has-ipv6"]:
        return 0 if ipv6_loopback() else 1
    if args[:1] == ["echo-server"] and len(args) == 3:
        return echo_server(args[1], float(args[2]))
    if args[:1] == ["echo-check"] and len(args) == 4:
        return echo_check(args[1], int(args[2]), int(args[3]))
    print("usage: loopback.py free-port | has-ipv6 | echo-server PORT_FILE SECONDS"
          " | echo-check HOST PORT BYTES", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
