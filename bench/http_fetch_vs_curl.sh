#!/usr/bin/env bash
# One row of the benchmark table: http_fetch against curl, both fetching the
# same 8 MiB /pics/glow.png from the same python3 http.server on 127.0.0.1:80,
# median wall time of three runs each. http_fetch is fixed to port 80 and to
# the host it was built with (localhost by default), so everything runs in a
# private network namespace with nothing but a loopback: no free port 80 on
# the machine is needed and no other host is touched. Needs root; prints a
# "skipped" row otherwise.
#
# Usage: bench/http_fetch_vs_curl.sh PATH/TO/http_fetch
set -euo pipefail

readonly SIZE=$((8 * 1024 * 1024))
readonly RUNS=3
row() { printf '| 8 | %s | %s | %s | %s |\n' "$@"; }

median_ms() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }

elapsed_ms() {
    local start=$EPOCHREALTIME
    "$@" >/dev/null 2>&1 || true
    local end=$EPOCHREALTIME
    echo $(((${end/./} - ${start/./}) / 1000))
}

scratch=""
server_pid=""

inside() {
    local fetch="$1"
    scratch="$(mktemp -d)"
    cleanup() {
        if [[ -n "$server_pid" ]]; then
            kill "$server_pid" 2>/dev/null || true
            wait "$server_pid" 2>/dev/null || true
        fi
        rm -rf "$scratch"
    }
    trap cleanup EXIT

    ip link set lo up
    printf '127.0.0.1 localhost\n' >"$scratch/hosts"
    mount --bind "$scratch/hosts" /etc/hosts
    mkdir -p "$scratch/www/pics" "$scratch/fetch" "$scratch/curl"
    head -c "$SIZE" /dev/urandom >"$scratch/www/pics/glow.png"

    python3 -m http.server 80 --bind 127.0.0.1 --directory "$scratch/www" \
        >"$scratch/server.log" 2>&1 &
    server_pid=$!
    local tries=0
    until (exec 3<>/dev/tcp/127.0.0.1/80) 2>/dev/null; do
        tries=$((tries + 1))
        if ((tries > 200)) || ! kill -0 "$server_pid" 2>/dev/null; then
            row "http_fetch vs curl, 8 MiB" "failed: the HTTP server did not start" "" ""
            return 0
        fi
        sleep 0.05
    done

    local fetch_ms=() curl_ms=() i
    for ((i = 0; i < RUNS; i++)); do
        fetch_ms+=("$(cd "$scratch/fetch" && elapsed_ms "$fetch")")
        curl_ms+=("$(elapsed_ms curl -s -o "$scratch/curl/glow.png" http://localhost/pics/glow.png)")
    done
    local verdict="identical to the served file"
    cmp -s "$scratch/fetch/thing.png" "$scratch/www/pics/glow.png" || verdict="DIFFERS from the served file"
    cmp -s "$scratch/curl/glow.png" "$scratch/www/pics/glow.png" || verdict="curl's copy differs"

    local fetch_median curl_median
    fetch_median="$(median_ms "${fetch_ms[@]}")"
    curl_median="$(median_ms "${curl_ms[@]}")"
    local ratio="n/a"
    if ((curl_median > 0)); then
        ratio="$(awk -v a="$fetch_median" -v b="$curl_median" 'BEGIN { printf "%.1f×", a / b }')"
    fi
    row "http_fetch vs curl: 8 MiB from python3 http.server on 127.0.0.1:80, median of $RUNS ($verdict)" \
        "http_fetch: $fetch_median ms" "curl: $curl_median ms" "$ratio"
}

if [[ "${1:-}" == "--inside-namespace" ]]; then
    inside "$2"
    exit
fi

fetch="$(realpath "${1:?usage: $0 PATH/TO/http_fetch}")"
name="http_fetch vs curl, 8 MiB"
if [[ "$(id -u)" -ne 0 ]]; then
    row "$name" "skipped: needs root for a private network namespace" "" ""
    exit 0
fi
for tool in curl python3 unshare ip; do
    if ! command -v "$tool" >/dev/null; then
        row "$name" "skipped: $tool is not installed" "" ""
        exit 0
    fi
done
if ! unshare --net --mount true 2>/dev/null; then
    row "$name" "skipped: cannot make a private network namespace" "" ""
    exit 0
fi
exec unshare --net --mount bash "${BASH_SOURCE[0]}" --inside-namespace "$fetch"
