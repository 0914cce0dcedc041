#!/usr/bin/env python3
"""Loopback helpers shared by the package test and the Windows smoke test: free
ports, an echo server, and an echo check through a forwarder.

Imported as a module, or run as a command by shell scripts:
  loopback.py free-port | has-ipv6 | echo-server PORT_FILE SECONDS | echo-check HOST PORT BYTES
"""
import errno
import os
import random
import socket
import sys
import threading
import time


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


def free_port(taken=()):
    """A port outside the ephemeral range that nothing binds right now and not in taken; never 0."""
    for _ in range(200):
        port = random.randint(20000, 32000)
        if port not in taken and binds_everywhere(port):
            return port
    raise RuntimeError("no free port between 20000 and 32000 after 200 tries")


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
            while data := conn.recv(65536):
                conn.sendall(data)
            conn.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class EchoServer:
    """Echoes each connection on 127.0.0.1 until its end of stream, on threads of its own."""

    def __init__(self, port=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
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
            threading.Thread(target=echo_connection, args=(conn,), daemon=True).start()

    def close(self):
        """Stops accepting; connections being served finish on their own."""
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def send_and_end(client, payload):
    """Sends the whole payload, then ends this side's stream."""
    try:
        client.sendall(payload)
        client.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def echo_through(host, port, size, timeout=15):
    """Sends size random bytes to host:port, ends the stream and reads the echo to its end.

    Returns an empty text when the same bytes came back, else what went wrong."""
    payload = os.urandom(size)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    received = bytearray()
    try:
        with socket.socket(family, socket.SOCK_STREAM) as client:
            client.settimeout(timeout)
            client.connect((host, port))
            sender = threading.Thread(target=send_and_end, args=(client, payload), daemon=True)
            sender.start()
            while data := client.recv(65536):
                received += data
            sender.join(timeout)
    except OSError as error:
        return f"echo through {host}:{port}: {error} after {len(received)} bytes back"
    if bytes(received) == payload:
        return ""
    first = next((i for i, (a, b) in enumerate(zip(payload, received)) if a != b),
                 min(len(payload), len(received)))
    return (f"echo through {host}:{port}: sent {size} bytes, got {len(received)} back,"
            f" first difference at offset {first}")


def main(args):
    """Runs the command the arguments name; returns the exit status."""
    if args[:1] == ["free-port"]:
        print(free_port())
        return 0
    if args[:1] == ["has-ipv6"]:
        return 0 if ipv6_loopback() else 1
    if args[:1] == ["echo-server"] and len(args) == 3:
        server = EchoServer()
        with open(args[1] + ".tmp", "w") as out:
            out.write(str(server.port))
        os.rename(args[1] + ".tmp", args[1])
        time.sleep(float(args[2]))
        server.close()
        return 0
    if args[:1] == ["echo-check"] and len(args) == 4:
        host, port, size = args[1], int(args[2]), int(args[3])
        failure = echo_through(host, port, size, timeout=3)
        if failure:
            print(failure, file=sys.stderr)
            return 1
        print(f"echo through {host}:{port}: {size} bytes back and forth")
        return 0
    print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
