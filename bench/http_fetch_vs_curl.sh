#!/usr/bin/env bash
# Rows of the benchmark table: http_fetch against curl in the same run.
# - Without arguments (its fixed download): both fetch the same 8 MiB
#   /pics/glow.png from the same python3 http.server on 127.0.0.1:80, median
#   wall time of three runs each. http_fetch is then fixed to port 80 and to
#   the host it was built with (localhost by default).
# - `http_fetch URL -o FILE` against `curl -s -o FILE URL`: a 1 GiB file from
#   nginx on 127.0.0.1:8080 (python3 http.server when nginx is not
#   installed), median wall time and the largest peak resident memory of
#   three runs each; the same through TLS when the build has it.
# Everything runs in a private network namespace with nothing but a
# loopback: no free port on the machine is needed and no other host is
# touched. Needs root and GNU time (/usr/bin/time); prints "skipped" rows
# otherwise.
#
# Usage: bench/http_fetch_vs_curl.sh PATH/TO/http_fetch
set -euo pipefail

readonly SIZE=$((8 * 1024 * 1024))
readonly URL_SIZE=${HTTP_FETCH_BENCH_BYTES:-$((1024 * 1024 * 1024))}
readonly RUNS=3
row() { printf '| 8 | %s | %s | %s | %s |\n' "$@"; }

median_ms() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }

# "MILLISECONDS KIB": wall time and peak resident memory of the command, the
# memory as GNU time reports it for the command alone.
measured() {
    local start=$EPOCHREALTIME
    /usr/bin/time -f %M -o "$scratch/rss" "$@" >/dev/null 2>&1 || true
    local end=$EPOCHREALTIME
    echo "$(((${end/./} - ${start/./}) / 1000)) $(tail -n 1 "$scratch/rss")"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f×", a / b; else print "n/a" }'; }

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
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
    url_mode "$fetch"
}

# A CA and a certificate it signed for localhost and 127.0.0.1, in $1.
make_certificates() {
    local pki=$1
    mkdir -p "$pki"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
        -subj /CN=bench-ca -keyout "$pki/ca.key" -out "$pki/ca.pem" >/dev/null 2>&1 &&
        openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
            -keyout "$pki/server.key" -out "$pki/server.csr" >/dev/null 2>&1 &&
        printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$pki/ext" &&
        openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" \
            -CAcreateserial -days 2 -extfile "$pki/ext" -out "$pki/server.pem" >/dev/null 2>&1
}

# Two rows for URL (wall time, peak memory): http_fetch with the arguments
# after the URL, curl with --cacert when they name one.
compare() {
    local name=$1 url=$2 fetch=$3
    shift 3
    local extra=("$@") curl_extra=()
    if ((${#extra[@]} > 0)); then curl_extra=(--cacert "${extra[1]}"); fi
    local fetch_ms=() curl_ms=() fetch_kib=0 curl_kib=0 i ms kib
    local verdict="both identical to the served file"
    for ((i = 0; i < RUNS; i++)); do
        read -r ms kib < <(measured "$fetch" "$url" -o "$scratch/out/fetch.bin" "${extra[@]}")
        fetch_ms+=("$ms")
        ((kib > fetch_kib)) && fetch_kib=$kib
        cmp -s "$scratch/out/fetch.bin" "$scratch/www/big.bin" || verdict="http_fetch's copy DIFFERS"
        rm -f "$scratch/out/fetch.bin"
        read -r ms kib < <(measured curl -s "${curl_extra[@]}" -o "$scratch/out/curl.bin" "$url")
        curl_ms+=("$ms")
        ((kib > curl_kib)) && curl_kib=$kib
        cmp -s "$scratch/out/curl.bin" "$scratch/www/big.bin" || verdict="curl's copy differs"
        rm -f "$scratch/out/curl.bin"
    done
    local fetch_median curl_median
    fetch_median="$(median_ms "${fetch_ms[@]}")"
    curl_median="$(median_ms "${curl_ms[@]}")"
    row "$name, wall time, median of $RUNS ($verdict)" "http_fetch: $fetch_median ms" \
        "curl: $curl_median ms" "$(ratio "$fetch_median" "$curl_median")"
    row "$name, peak resident memory, largest of $RUNS" "http_fetch: $fetch_kib KiB" \
        "curl: $curl_kib KiB" "$(ratio "$fetch_kib" "$curl_kib")"
}

url_mode() {
    local fetch="$1" label
    rm -rf "$scratch/www" "$scratch/fetch" "$scratch/curl"
    mkdir -p "$scratch/www" "$scratch/out"
    head -c "$URL_SIZE" /dev/urandom >"$scratch/www/big.bin"
    local mib=$((URL_SIZE / 1024 / 1024))
    local probe tls_block="" pki="$scratch/pki"
    probe=$("$fetch" https://localhost:1/ -o "$scratch/out/probe" 2>&1 || true)
    if [[ $probe != *"not built"* ]] && command -v nginx >/dev/null && make_certificates "$pki"; then
        tls_block="
    server {
        listen 127.0.0.1:8443 ssl;
        ssl_certificate $pki/server.pem;
        ssl_certificate_key $pki/server.key;
        root $scratch/www;
    }"
    fi
    if command -v nginx >/dev/null; then
        label="nginx"
        chmod 755 "$scratch"
        mkdir -p "$scratch/nginx"
        cat >"$scratch/nginx/nginx.conf" <<CONF
user root;
worker_processes 1;
pid $scratch/nginx/nginx.pid;
error_log $scratch/nginx/error.log;
events { worker_connections 64; }
http {
    access_log off;
    sendfile on;
    server { listen 127.0.0.1:8080; root $scratch/www; }$tls_block
}
CONF
        nginx -p "$scratch/nginx" -c "$scratch/nginx/nginx.conf" -g 'daemon off;' \
            >"$scratch/nginx/stdout" 2>&1 &
    else
        label="python3 http.server"
        python3 -m http.server 8080 --bind 127.0.0.1 --directory "$scratch/www" \
            >"$scratch/server.log" 2>&1 &
    fi
    server_pid=$!
    local name="http_fetch URL vs curl -o: $mib MiB from $label on 127.0.0.1:8080"
    local tries=0
    until (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; do
        tries=$((tries + 1))
        if ((tries > 200)) || ! kill -0 "$server_pid" 2>/dev/null; then
            row "$name" "failed: the HTTP server did not start" "" ""
            return 0
        fi
        sleep 0.05
    done
    # Read once, so that both clients find the file in the page cache.
    cat "$scratch/www/big.bin" >/dev/null

    compare "$name" http://localhost:8080/big.bin "$fetch"
    if [[ $probe == *"not built"* ]]; then
        row "http_fetch URL vs curl -o through TLS" "skipped: this build has no TLS" "" ""
    elif [[ -z $tls_block ]]; then
        row "http_fetch URL vs curl -o through TLS" "skipped: needs nginx and openssl" "" ""
    else
        local tries=0
        until (exec 3<>/dev/tcp/127.0.0.1/8443) 2>/dev/null || ((++tries > 200)); do sleep 0.05; done
        compare "http_fetch URL vs curl -o: $mib MiB over https from nginx on 127.0.0.1:8443" \
            https://localhost:8443/big.bin \
            "$fetch" --cacert "$pki/ca.pem"
    fi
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
for tool in curl python3 unshare ip /usr/bin/time; do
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
