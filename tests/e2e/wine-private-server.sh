#!/bin/sh
# Runs a Windows program under Wine inside the network and mount namespace its
# caller made (the end-to-end tests do, as root), with a wineserver of its own.
# Wine's sockets are made by the wineserver, so a server started outside
# would connect from the outer namespace's loopback; a tmpfs over Wine's
# server folder makes a fresh one start here. WINEPREFIX comes from the
# caller. The background processes that the first Wine call starts get no
# standard streams, so none holds the caller's output open after the program.
# Usage: wine-private-server.sh PROGRAM.exe [ARGUMENT...]
set -eu
server_folder="/tmp/.wine-$(id -u)"
mkdir -p "$server_folder"
mount -t tmpfs -o mode=0700 tmpfs "$server_folder"
wineserver -p0 </dev/null >/dev/null 2>&1
wine wineboot </dev/null >/dev/null 2>&1 || true
# Wine now and then fails to start a program at all and exits 53, which
# neither program uses: the program did nothing, so it is started again.
for attempt in 1 2 3; do
    status=0
    wine "$@" || status=$?
    [ "$status" -eq 53 ] || break
    echo "wine-private-server.sh: Wine did not start $1 (attempt $attempt of 3)" >&2
done
wineserver -k || true
exit "$status"
