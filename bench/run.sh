#!/usr/bin/env bash
# The tesknet benchmark, in one command: configures build-bench (Release, with
# TESKNET_BENCH=ON), builds, runs tesknet_bench and the http_fetch-against-curl
# row, and writes the table as markdown to standard output and to
# bench/last-run.md. The rate limiter's picture, bench/rate-limit.png, and the
# paced/unpaced picture, docs/performance-modes.png, are redrawn from this run
# when gnuplot is installed (Debian: gnuplot-nox).
# Progress goes to standard error. Takes about seven minutes on four cores,
# build included.
#
# Usage: bench/run.sh        (as root for the http_fetch row, which needs a
#                             private network namespace; skipped otherwise)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT

echo "bench: building in $build" >&2
if ! { cmake -S "$root" -B "$build" -DTESKNET_BENCH=ON -DCMAKE_BUILD_TYPE=Release &&
    cmake --build "$build" -j"$(nproc)"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "bench: the build failed" >&2
    exit 1
fi

echo "bench: http_fetch against curl" >&2
bash "$root/bench/http_fetch_vs_curl.sh" "$build/http_fetch" >"$build/http-row.md"

series="$build/rate-limit.tsv"
modes="$build/modes.tsv"
table="$build/table.md"
status=0
"$build/bench/tesknet_bench" --series "$series" --modes "$modes" --extra-rows "$build/http-row.md" >"$table" ||
    status=$?

{
    echo "Run of $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores" \
        "($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'))," \
        "Linux $(uname -r), $(free -g | awk '/^Mem:/ { print $2 }') GiB."
    echo
    cat "$table"
} | tee "$root/bench/last-run.md"

if command -v gnuplot >/dev/null; then
    gnuplot -e "datafile='$series'; outfile='$root/bench/rate-limit.png'" \
        "$root/bench/rate-limit.gnuplot"
    echo "bench: drew bench/rate-limit.png" >&2
    if [[ -s "$modes" ]]; then
        gnuplot -e "datafile='$modes'; outfile='$root/docs/performance-modes.png'" \
            "$root/bench/modes.gnuplot"
        echo "bench: drew docs/performance-modes.png" >&2
    fi
else
    echo "bench: gnuplot is not installed; bench/rate-limit.png was not redrawn" >&2
fi
exit "$status"
