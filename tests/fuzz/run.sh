#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under the address and
# undefined-behaviour sanitizers and runs them all at once for a bounded time,
# each on its seed corpus. Exits non-zero on any finding (crash, broken
# invariant, leak, hang), and prints the executions each target ran.
#
#   tests/fuzz/run.sh [seconds per target, default 60]
#   FUZZ_BUILD=folder   build folder (default: build-fuzz in the source tree)
#
# New inputs and findings go to a scratch folder, not into the committed
# corpus; a finding's input is kept there and its path printed.
set -euo pipefail

seconds=${1:-60}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${FUZZ_BUILD:-$source_dir/build-fuzz}
targets=(receive writers names reply)

CC=clang CXX=clang++ cmake -S "$source_dir" -B "$build_dir" -DTESKNET_FUZZ=ON \
    -DTESKNET_SANITIZE=address,undefined >/dev/null
cmake --build "$build_dir" -j"$(nproc)" >/dev/null
# The TLS target exists when the build has TLS.
if [ -x "$build_dir/tests/fuzz/fuzz_tls_records" ]; then targets+=(tls_records); fi

scratch=$(mktemp -d)
# Every target at once, each for the whole time: the run lasts one target's
# time whatever the number of targets and cores.
pids=()
for name in "${targets[@]}"; do
    mkdir -p "$scratch/$name"
    "$build_dir/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=20 \
        -print_final_stats=1 -artifact_prefix="$scratch/$name-" \
        "$scratch/$name" "$source_dir/tests/fuzz/corpus/$name" >"$scratch/$name.log" 2>&1 &
    pids+=($!)
done
passed=0
failed=0
for i in "${!targets[@]}"; do
    name=${targets[$i]}
    log="$scratch/$name.log"
    if wait "${pids[$i]}"; then
        verdict=held
        passed=$((passed + 1))
    else
        verdict=FAILED
        failed=$((failed + 1))
        tail -n 80 "$log"
    fi
    executions=$(grep -o 'number_of_executed_units: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
    echo "fuzz_$name: ${executions:-unknown} executions in $seconds s: $verdict"
done

if [ "$failed" -eq 0 ]; then
    rm -rf "$scratch"
else
    echo "findings and logs kept in $scratch"
fi
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
