#!/usr/bin/env python3
"""Runs examples/http_get against a web server of its own on 127.0.0.1.

Serves a small file from a scratch folder with http.server on a port the
system chooses, runs `HTTP_GET 127.0.0.1 PORT /hello.txt` and checks that the
example printed the status line "HTTP/1.0 200 OK", the Content-Length field
and the body's exact size, with exit status 0; then asks for a missing file
and checks for the 404 status line and exit status 1. Exits 0 when both
hold. Every wait is bounded.
"""

import functools
import http.server
import os
import subprocess
import sys
import tempfile
import threading

BODY = b"hello from the example's server\n"


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass


def run(example: str, port: int, path: str, status: int) -> str:
    done = subprocess.run([example, "127.0.0.1", str(port), path], capture_output=True,
                          text=True, timeout=30)
    print(done.stdout, end="")
    print(done.stderr, end="", file=sys.stderr)
    if done.returncode != status:
        sys.exit(f"http_get exited with status {done.returncode}, not {status}")
    return done.stdout


def main() -> None:
    example = sys.argv[1]
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "hello.txt"), "wb") as file:
            file.write(BODY)
        handler = functools.partial(QuietHandler, directory=folder)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            port = server.server_address[1]
            found = run(example, port, "/hello.txt", 0)
            missing = run(example, port, "/missing.txt", 1)
        finally:
            server.shutdown()
            server.server_close()

    lines = found.splitlines()
    if not lines or lines[0] != "HTTP/1.0 200 OK":
        sys.exit(f"expected the status line HTTP/1.0 200 OK, got {lines[:1]}")
    if f"Content-Length: {len(BODY)}" not in lines:
        sys.exit(f"expected the Content-Length field among {lines[1:]}")
    if lines[-1] != f"{len(BODY)} bytes of body":
        sys.exit(f"expected the {len(BODY)}-byte body to be counted, got {lines[-1:]}")
    if not missing.startswith("HTTP/1.0 404"):
        sys.exit(f"expected a 404 status line for a missing file, got {missing.splitlines()[:1]}")
    print("http_get printed the status lines of both replies")


if __name__ == "__main__":
    main()
