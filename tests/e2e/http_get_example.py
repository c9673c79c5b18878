#!/usr/bin/env python3
"""Runs examples/http_get against web servers of its own on 127.0.0.1.

    http_get_example.py [--launcher COMMAND] HTTP_GET

First a working server: serves a small file from a scratch folder with
http.server on a port the system chooses, runs `HTTP_GET 127.0.0.1 PORT
/hello.txt` and checks that the example printed the status line "HTTP/1.0
200 OK", the Content-Length field and the body's exact size, with exit
status 0; then asks for a missing file and checks for the 404 status line and
exit status 1.

Then servers that stall: each accepts, reads the request, sends a part of a
reply (nothing, part of a head, a head and part of the body) and then says
nothing while keeping the connection open. The example, given an idle bound
of STALL_SECONDS, must give up on its own, no sooner than that bound, with
exit status 1 and the reply reader's cause on standard error.

COMMAND (e.g. wine) runs the example when it is a program of another system.
Prints one closing line and exits 0 when everything holds. Every wait is
bounded.
"""

import argparse
import functools
import http.server
import os
import shlex
import socket
import subprocess
import sys
import tempfile
import threading
import time

BODY = b"hello from the example's server\n"
STALL_SECONDS = 1.0
# Far beyond any run's start-up time, so only a hang reaches it.
WAIT_SECONDS = 30

# What each stalling server sends before it goes silent, and the words the
# example's cause must contain.
STALLS = [
    ("silent after the request", b"",
     "no byte from the server for 1 s while waiting for the reply's head"),
    ("part of a head", b"HTTP/1.1 200 OK\r\nContent-Le",
     "no byte from the server for 1 s while waiting for the reply's head"),
    ("a head and part of the body", b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc",
     "no byte from the server for 1 s in the middle of the body"),
]


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass


def run(command: list, port: int, path: str, *extra: str) -> subprocess.CompletedProcess:
    try:
        done = subprocess.run(command + ["127.0.0.1", str(port), path, *extra],
                              capture_output=True, text=True, timeout=WAIT_SECONDS)
    except subprocess.TimeoutExpired:
        sys.exit(f"http_get {path} was still running after {WAIT_SECONDS} s")
    print(done.stdout, end="")
    print(done.stderr, end="", file=sys.stderr)
    return done


def expect_status(done: subprocess.CompletedProcess, status: int, what: str) -> None:
    if done.returncode != status:
        sys.exit(f"http_get {what} exited with status {done.returncode}, not {status}")


def check_working_server(command: list) -> None:
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "hello.txt"), "wb") as file:
            file.write(BODY)
        handler = functools.partial(QuietHandler, directory=folder)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            port = server.server_address[1]
            found = run(command, port, "/hello.txt")
            expect_status(found, 0, "/hello.txt")
            missing = run(command, port, "/missing.txt")
            expect_status(missing, 1, "/missing.txt")
        finally:
            server.shutdown()
            server.server_close()

    lines = found.stdout.splitlines()
    if not lines or lines[0] != "HTTP/1.0 200 OK":
        sys.exit(f"expected the status line HTTP/1.0 200 OK, got {lines[:1]}")
    if f"Content-Length: {len(BODY)}" not in lines:
        sys.exit(f"expected the Content-Length field among {lines[1:]}")
    if lines[-1] != f"{len(BODY)} bytes of body":
        sys.exit(f"expected the {len(BODY)}-byte body to be counted, got {lines[-1:]}")
    if not missing.stdout.startswith("HTTP/1.0 404"):
        sys.exit(f"expected a 404 status line for a missing file, got "
                 f"{missing.stdout.splitlines()[:1]}")


def serve_then_stall(listener: socket.socket, part: bytes) -> None:
    """Takes one connection, reads the request's head, sends `part`, then
    keeps the connection open and silent until the client closes it."""
    listener.settimeout(WAIT_SECONDS)
    try:
        connection, _ = listener.accept()
    except OSError:
        return
    with connection:
        connection.settimeout(WAIT_SECONDS)
        try:
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = connection.recv(4096)
                if not chunk:
                    return
                request += chunk
            connection.sendall(part)
            while connection.recv(4096):
                pass
        except OSError:
            pass


def check_stalling_server(command: list, name: str, part: bytes, cause: str) -> None:
    with socket.create_server(("127.0.0.1", 0)) as listener:
        server = threading.Thread(target=serve_then_stall, args=(listener, part), daemon=True)
        server.start()
        started = time.monotonic()
        done = run(command, listener.getsockname()[1], "/stalls", f"{STALL_SECONDS:g}")
        elapsed = time.monotonic() - started
        server.join(WAIT_SECONDS)
    expect_status(done, 1, f"against a server that sends {name} and stalls")
    if cause not in done.stderr:
        sys.exit(f"against a server that sends {name} and stalls: expected the cause "
                 f"{cause!r} on standard error, got {done.stderr!r}")
    if elapsed < STALL_SECONDS * 0.9:
        sys.exit(f"against a server that sends {name} and stalls: gave up after "
                 f"{elapsed:.2f} s, before the {STALL_SECONDS:g} s bound")


def main() -> None:
    arguments = argparse.ArgumentParser()
    arguments.add_argument("--launcher", default="")
    arguments.add_argument("http_get")
    given = arguments.parse_args()
    command = shlex.split(given.launcher) + [given.http_get]

    check_working_server(command)
    for name, part, cause in STALLS:
        check_stalling_server(command, name, part, cause)
    print("http_get printed both replies and gave up on every stalling server")


if __name__ == "__main__":
    main()
