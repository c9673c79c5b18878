#!/usr/bin/env bash
# The tesknet demo: builds the library and the two programs in build-demo/
# (without the tests, so GoogleTest is not needed), then, in a private network
# namespace of its own (nothing but a loopback, so no free port 80 on the
# machine is needed and no other host is touched), serves demo/www from a
# real HTTP server on 127.0.0.1:80, lets http_fetch download /pics/glow.png
# from "localhost", checks that thing.png is byte-identical to the served
# file, and runs dns_check against a hosts file that maps its test host.
#
# Usage: demo/run.sh        (as root; other users need unprivileged user
#                            namespaces, which the script then uses itself)
# Exits non-zero when the build or the check fails.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

scratch=""
server_pid=""
stop_server() {
    if [[ -n "$server_pid" ]]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
        server_pid=""
    fi
    if [[ -n "$scratch" ]]; then rm -rf "$scratch"; fi
}

inside() {
    scratch="$(mktemp -d)"
    trap stop_server EXIT

    ip link set lo up
    printf '127.0.0.1 localhost\n198.41.0.4 a.root-servers.net\n' >"$scratch/hosts"
    mount --bind "$scratch/hosts" /etc/hosts

    python3 -m http.server 80 --bind 127.0.0.1 --directory "$root/demo/www" \
        >"$scratch/server.log" 2>&1 &
    server_pid=$!
    local tries=0
    until (exec 3<>/dev/tcp/127.0.0.1/80) 2>/dev/null; do
        tries=$((tries + 1))
        if ((tries > 200)) || ! kill -0 "$server_pid" 2>/dev/null; then
            echo "demo: the HTTP server did not start on 127.0.0.1:80:" >&2
            cat "$scratch/server.log" >&2
            return 1
        fi
        sleep 0.05
    done

    mkdir "$scratch/work"
    (cd "$scratch/work" && "$root/build-demo/http_fetch")
    local fetched=ok
    cmp "$scratch/work/thing.png" "$root/demo/www/pics/glow.png" || fetched=failed
    local fetched_size
    fetched_size="$(wc -c <"$scratch/work/thing.png" || echo 0)"

    echo "dns_check says:"
    "$root/build-demo/dns_check" </dev/null || true
    echo
    stop_server

    echo "demo: started python3 -m http.server on 127.0.0.1:80 in a private network namespace"
    echo "demo: http_fetch downloaded http://localhost/pics/glow.png into an empty folder"
    if [[ "$fetched" == ok ]]; then
        echo "demo: thing.png ($fetched_size bytes) is identical to demo/www/pics/glow.png"
    else
        echo "demo: FAILED: thing.png differs from demo/www/pics/glow.png" >&2
    fi
    echo "demo: dns_check ran with a hosts file mapping a.root-servers.net to 198.41.0.4"
    echo "demo: stopped the server; nothing outside the namespace was touched"
    [[ "$fetched" == ok ]]
}

if [[ "${1:-}" == "--inside-namespace" ]]; then
    inside
    exit
fi

cmake -S . -B build-demo -DBUILD_TESTING=OFF -DTESKNET_BUILD_EXAMPLES=OFF
cmake --build build-demo -j"$(nproc)" --target http_fetch dns_check

if [[ "$(id -u)" -eq 0 ]]; then
    namespace=(unshare --net --mount)
else
    namespace=(unshare --user --map-root-user --net --mount)
fi
if ! "${namespace[@]}" true 2>/dev/null; then
    echo "demo: cannot make a private network namespace with: ${namespace[*]}" >&2
    echo "demo: run it as root, or as a user on a system that allows unprivileged" >&2
    echo "demo: user namespaces (sysctl user.max_user_namespaces > 0, and on Debian/Ubuntu" >&2
    echo "demo: kernel.unprivileged_userns_clone=1 or no AppArmor restriction on them)," >&2
    echo "demo: with unshare (util-linux), ip (iproute2) and python3 installed" >&2
    exit 1
fi
exec "${namespace[@]}" bash "${BASH_SOURCE[0]}" --inside-namespace
