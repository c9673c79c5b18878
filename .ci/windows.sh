#!/usr/bin/env bash
# The Windows build, checked from Linux: cross-compiles every target with
# MinGW-w64, runs the suite as Windows programs under Wine, then runs the
# end-to-end tests of a Linux build on the Windows programs. Fails on any
# failure. As root it runs in a network namespace of its own, where only
# loopback exists, so that the name-lookup tests can run too.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++-mingw-w64-x86-64 wine64 wine)
missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
if ((${#missing[@]} > 0)); then
    echo "installing: ${missing[*]}"
    sudo_if_needed=()
    if [[ $(id -u) -ne 0 ]]; then sudo_if_needed=(sudo); fi
    "${sudo_if_needed[@]}" apt-get update
    DEBIAN_FRONTEND=noninteractive "${sudo_if_needed[@]}" apt-get install -y --no-install-recommends \
        "${missing[@]}"
fi

# Everything below runs in a private network and mount namespace when one can
# be made: its loopback only, and a wineserver of its own there (Wine's
# sockets are made by the wineserver, so it must live in the namespace).
if [[ -z ${TESKNET_WINDOWS_INSIDE:-} ]] && unshare --net --mount true 2>/dev/null; then
    exec env TESKNET_WINDOWS_INSIDE=1 unshare --net --mount "$0" "$@"
fi
if [[ -n ${TESKNET_WINDOWS_INSIDE:-} ]]; then
    ip link set lo up
    mkdir -p "/tmp/.wine-$(id -u)"
    mount -t tmpfs -o mode=0700 tmpfs "/tmp/.wine-$(id -u)"
    export TESKNET_TESTS_OFFLINE=1
else
    echo "no network namespace here: the name-lookup tests are skipped"
fi

build=build-windows
mkdir -p "$build"
export WINEPREFIX="$PWD/$build/wine"
export WINEDEBUG=-all
# The first Wine call starts background processes that would hold CTest's
# output pipes open: start them first, with nothing to hold. Wine now and
# then fails to start at all (wine exits 53, "could not load kernel32.dll"):
# then it is stopped and started again in a fresh prefix, three times at
# most, and its own words are shown if it never starts.
start_wine() {
    local attempt log="$build/wine-start.log"
    for attempt in 1 2 3; do
        mkdir -p "$WINEPREFIX"
        if wineserver -p </dev/null >"$log" 2>&1 && wine wineboot </dev/null >>"$log" 2>&1; then
            return 0
        fi
        echo "Wine did not start (attempt $attempt of 3)"
        wineserver -k </dev/null >/dev/null 2>&1 || true
        wineserver -w </dev/null >/dev/null 2>&1 || true
        rm -rf "$WINEPREFIX"
    done
    cat "$log" >&2
    return 1
}
trap 'WINEPREFIX="$PWD/$build/wine" wineserver -k 2>/dev/null || true' EXIT
start_wine

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
cmake --build "$build" -j"$(nproc)"
# Wine now and then fails to start a test's .exe at all: the test prints
# nothing and fails at once. Those alone, named here, run a second time; any
# other failure fails the step.
run_suite() {
    if ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 600; then return 0; fi
    local log="$build/Testing/Temporary/LastTest.log" silent failed
    silent=$(awk '/ Testing: /{name=$3} /^Output:/{getline; getline; if ($0 == "<end of output>") empty=name}
                  /^Test Failed\./{if (empty == name) print name}' "$log" | sort -u)
    failed=$(cut -d: -f2 "$build/Testing/Temporary/LastTestsFailed.log" | sort -u)
    if [[ -z $silent || $silent != "$failed" ]]; then return 1; fi
    echo "Wine did not start these tests; running them again:" $silent
    ctest --test-dir "$build" --output-on-failure --timeout 600 \
        -R "^($(echo $silent | tr ' ' '|' | sed 's/[.]/[.]/g'))\$"
}
run_suite

# The bench builds for Windows too (it is run by hand: bench/run.sh).
cmake -S . -B "$build/bench" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DTESKNET_BENCH=ON
cmake --build "$build/bench" -j"$(nproc)" --target tesknet_bench

# dns_check.exe and http_fetch.exe end to end: the Linux build's tests (those
# of build/, which .ci/run has built already), which make a namespace per run,
# told through the environment to run the Windows programs with the launcher
# starting a wineserver in each.
# The programs run as stripped copies, as a release ships them: Wine loads the debug
# sections of these RelWithDebInfo images too (13 of their 17 MB), and for
# reasons of its own now and then twice (`http_fetch.exe --version` peaks at
# 17 or 31 MB between two builds a few bytes apart), which the memory bound
# of the large download would count as the program's.
if [[ -n ${TESKNET_WINDOWS_INSIDE:-} ]]; then
    cmake -S . -B build >/dev/null
    cmake --build build -j"$(nproc)" --target tesknet_tests
    mkdir -p "$PWD/$build/stripped"
    for program in dns_check http_fetch; do
        x86_64-w64-mingw32-strip -o "$PWD/$build/stripped/$program.exe" "$PWD/$build/$program.exe"
    done
    mkdir -p "$PWD/$build/wine-e2e"
    WINEPREFIX="$PWD/$build/wine-e2e" wine wineboot </dev/null >/dev/null 2>&1 || true
    WINEPREFIX="$PWD/$build/wine-e2e" wineserver -k 2>/dev/null || true
    WINEPREFIX="$PWD/$build/wine-e2e" \
        TESKNET_E2E_LAUNCHER="sh $PWD/tests/e2e/wine-private-server.sh" \
        TESKNET_E2E_DNS_CHECK="$PWD/$build/stripped/dns_check.exe" \
        TESKNET_E2E_HTTP_FETCH="$PWD/$build/stripped/http_fetch.exe" \
        ctest --test-dir build --output-on-failure --timeout 120 -R '^(DnsCheck|HttpFetchEndToEnd)'
else
    echo "no network namespace here: the end-to-end tests of the Windows programs are skipped"
fi
echo "windows: all passed"
