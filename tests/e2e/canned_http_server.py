#!/usr/bin/env python3
"""One HTTP exchange against a canned server, inside a private network namespace.

Run it under `unshare --net --mount` (it changes the namespace it runs in):
it brings up the loopback, bind-mounts a hosts file that maps HOST to
127.0.0.1, listens on 127.0.0.1:80, then runs the client command given after
`--` in WORKDIR with its standard output sent to STDOUT_FILE (and its
standard error to STDERR_FILE when given). The server takes
one connection, sends the bytes of REPLY_FILE, and then either closes its
sending side (default) or keeps the connection open (--keep-open) until the
client closes it. Everything the client sent, until it closed, goes to
RECORD_FILE. With --no-server nothing listens, so the connection is refused.

With --tiny-disk, WORKDIR is a 64 KiB tmpfs while the client runs (a disk
that fills up), and the names left in it go to WORKDIR/../tiny-disk-listing.

With --max-rss FILE, the largest resident set of the client (or of the small
set-up commands, whichever is larger) goes to FILE in KiB.

The client's exit status goes to STATUS_FILE; this script exits non-zero only
when the exchange itself could not be set up. Every wait is bounded.
"""

import argparse
import os
import resource
import socket
import subprocess
import sys
import tempfile
import threading

WAIT_SECONDS = 60


def prepare_namespace(host: str) -> None:
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    hosts = tempfile.NamedTemporaryFile("w", suffix=".hosts", delete=False)
    hosts.write(f"127.0.0.1 {host}\n")
    hosts.close()
    subprocess.run(["mount", "--bind", hosts.name, "/etc/hosts"], check=True)


def serve_one(listener: socket.socket, reply_path: str, keep_open: bool, record_path: str) -> None:
    listener.settimeout(WAIT_SECONDS)
    try:
        connection, _ = listener.accept()
    except socket.timeout:
        return
    received = bytearray()
    with connection:
        connection.settimeout(WAIT_SECONDS)
        try:
            while b"\r\n\r\n" not in received:
                data = connection.recv(65536)
                if not data:
                    break
                received += data
            # Read in pieces, so that this process (and the client forked
            # from it) stays small whatever the size of the reply.
            with open(reply_path, "rb") as reply:
                while piece := reply.read(1 << 20):
                    connection.sendall(piece)
            if not keep_open:
                connection.shutdown(socket.SHUT_WR)
            while True:
                data = connection.recv(65536)
                if not data:
                    break
                received += data
        except OSError:
            pass
    with open(record_path, "wb") as record:
        record.write(received)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="localhost")
    parser.add_argument("--reply", help="file holding the bytes to answer with")
    parser.add_argument("--record", help="file that receives the request bytes")
    parser.add_argument("--keep-open", action="store_true")
    parser.add_argument("--no-server", action="store_true")
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--stdout", required=True)
    parser.add_argument("--stderr", help="file that receives the client's standard error")
    parser.add_argument("--status", required=True)
    parser.add_argument("--tiny-disk", action="store_true")
    parser.add_argument("--max-rss", help="file that receives the client's peak RSS in KiB")
    parser.add_argument("client", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    client = options.client[1:] if options.client[:1] == ["--"] else options.client

    prepare_namespace(options.host)
    server = None
    if not options.no_server:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 80))
        listener.listen(1)
        server = threading.Thread(
            target=serve_one, args=(listener, options.reply, options.keep_open, options.record), daemon=True)
        server.start()

    if options.tiny_disk:
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", options.workdir],
                       check=True)
    with open(options.stdout, "wb") as out, open(options.stderr or os.devnull, "wb") as err:
        completed = subprocess.run(client, cwd=options.workdir, stdout=out,
                                   stderr=err if options.stderr else None,
                                   stdin=subprocess.DEVNULL, timeout=WAIT_SECONDS * 2)
    if options.tiny_disk:
        listing = os.path.join(os.path.dirname(os.path.abspath(options.workdir)), "tiny-disk-listing")
        with open(listing, "w") as names:
            names.write("".join(name + "\n" for name in sorted(os.listdir(options.workdir))))
        subprocess.run(["umount", options.workdir], check=True)
    if server is not None:
        server.join(WAIT_SECONDS)
        if server.is_alive():
            print("canned server: the exchange did not finish", file=sys.stderr)
            return 2
    with open(options.status, "w") as status:
        status.write(f"{completed.returncode}\n")
    if options.max_rss:
        with open(options.max_rss, "w") as max_rss:
            max_rss.write(f"{resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
