#!/usr/bin/env bash
# http_fetch URL against real web servers: python3 -m http.server and, when
# installed, nginx, both started here on 127.0.0.1 inside the private network
# and mount namespace the caller made (unshare --net --mount). Checks that
# files of 0 B, 1 B and LARGE_BYTES arrive with the same sha256, that a
# redirect (absolute and relative), a chunked reply (nginx's SSI), an IPv6
# host ([::1]:8080) and a redirect loop end as they should, and that no
# failure leaves a file. When http_fetch has TLS and openssl is installed,
# nginx also serves https on 8443 with a certificate of a CA made here:
# trusted with --cacert, refused without, and its redirect to http refused.
# Prints one line per check and exits non-zero when any failed.
#
# Usage: real_servers_fetch.sh LARGE_BYTES HTTP_FETCH [LAUNCHER...]
set -uo pipefail

large_bytes=$1
shift
fetch=("$@")
scratch=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
    rm -rf "$scratch"
}
trap cleanup EXIT
chmod 755 "$scratch"
failed=0

ip link set lo up
printf '127.0.0.1 localhost\n' >"$scratch/hosts"
mount --bind "$scratch/hosts" /etc/hosts

www=$scratch/www
mkdir -p "$www/sub" "$www/ssi"
: >"$www/empty.bin"
printf '\x89' >"$www/one.bin"
head -c "$large_bytes" /dev/urandom >"$www/large.bin"
printf 'a<!--# echo var="document_uri" -->b\n' >"$www/ssi/page.html"

wait_for_port() {
    local tries=0
    until (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; do
        tries=$((tries + 1))
        if ((tries > 400)); then return 1; fi
        sleep 0.05
    done
}

python3 -m http.server 8000 --bind 127.0.0.1 --directory "$www" >"$scratch/python.log" 2>&1 &
pids+=($!)
servers=(python=8000)

tls=""
probe=$("${fetch[@]}" https://localhost:1/ -o "$scratch/probe" 2>&1 || true)
if [[ $probe != *"not built"* ]] && command -v openssl >/dev/null; then
    pki=$scratch/pki
    mkdir -p "$pki"
    if openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
        -subj /CN=test-ca -keyout "$pki/ca.key" -out "$pki/ca.pem" >/dev/null 2>&1 &&
        openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
            -keyout "$pki/server.key" -out "$pki/server.csr" >/dev/null 2>&1 &&
        printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$pki/ext" &&
        openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" \
            -CAcreateserial -days 2 -extfile "$pki/ext" -out "$pki/server.pem" >/dev/null 2>&1; then
        tls="
    server {
        listen 127.0.0.1:8443 ssl;
        ssl_certificate $pki/server.pem;
        ssl_certificate_key $pki/server.key;
        root $www;
        location = /to-plain { return 301 http://localhost:8080/one.bin; }
    }"
    else
        echo "skipped: the test certificates could not be made"
    fi
else
    echo "skipped: https (no TLS in this build, or no openssl)"
fi

if command -v nginx >/dev/null; then
    mkdir -p "$scratch/nginx/logs"
    cat >"$scratch/nginx/nginx.conf" <<CONF
user root;
worker_processes 1;
pid $scratch/nginx/nginx.pid;
error_log $scratch/nginx/logs/error.log;
events { worker_connections 64; }
http {
    access_log off;
    absolute_redirect off;
    server {
        listen 127.0.0.1:8080;
        listen [::1]:8080;
        root $www;
        location = /moved { return 301 http://localhost:8080/one.bin; }
        location = /sub/relative { return 302 ../large.bin; }
        location = /loop { return 302 /loop; }
        location /ssi/ { ssi on; }
    }$tls
}
CONF
    nginx -p "$scratch/nginx" -c "$scratch/nginx/nginx.conf" -g 'daemon off;' \
        >"$scratch/nginx/logs/stdout" 2>&1 &
    pids+=($!)
    servers+=(nginx=8080)
else
    echo "skipped: nginx is not installed"
fi

for server in "${servers[@]}"; do
    port=${server#*=}
    if ! wait_for_port "$port"; then
        echo "FAILED: ${server%=*} did not start"
        cat "$scratch/python.log" "$scratch/nginx/logs/"* 2>/dev/null
        exit 1
    fi
done

# fetch NAME EXPECTED_STATUS EXPECTED_FILE_OR_- URL [ARGUMENTS...]
fetch() {
    local name=$1 expected=$2 source=$3
    shift 3
    local work=$scratch/work
    rm -rf "$work" && mkdir "$work"
    local status=0
    (cd "$work" && "${fetch[@]}" "$@" -o got >"$scratch/out" 2>"$scratch/err") || status=$?
    local verdict=ok
    if [[ $status -ne $expected ]]; then
        verdict="exit status $status, not $expected: $(head -c 300 "$scratch/err")"
    elif [[ $source == - ]]; then
        if [[ -n $(ls -A "$work") ]]; then verdict="left $(ls -A "$work")"; fi
    elif [[ $(ls -A "$work") != got ]]; then
        verdict="left $(ls -A "$work" | tr '\n' ' ')"
    elif [[ $source == chunked ]]; then
        [[ $(cat "$work/got") == "a/ssi/page.htmlb" ]] || verdict="body $(head -c 100 "$work/got")"
    elif [[ $(sha256sum <"$work/got") != $(sha256sum <"$www/$source") ]]; then
        verdict="sha256 differs from $source"
    fi
    if [[ $verdict == ok ]]; then
        echo "ok: $name"
    else
        echo "FAILED: $name: $verdict"
        failed=1
    fi
}

for server in "${servers[@]}"; do
    name=${server%=*}
    base=http://localhost:${server#*=}
    for file in empty.bin one.bin large.bin; do
        fetch "$name $file" 0 "$file" "$base/$file"
    done
    fetch "$name missing file" 5 - "$base/missing.bin"
done
if [[ " ${servers[*]} " == *" nginx=8080 "* ]]; then
    base=http://localhost:8080
    fetch "nginx absolute redirect" 0 one.bin "$base/moved"
    fetch "nginx relative redirect" 0 large.bin "$base/sub/relative"
    fetch "nginx redirect loop" 7 - "$base/loop"
    fetch "nginx chunked (SSI)" 0 chunked "$base/ssi/page.html"
    fetch "nginx on [::1]" 0 large.bin "http://[::1]:8080/large.bin"
    if [[ -n $tls ]] && wait_for_port 8443; then
        fetch "nginx https" 0 large.bin https://localhost:8443/large.bin --cacert "$pki/ca.pem"
        fetch "nginx https, CA not trusted" 4 - https://localhost:8443/one.bin
        fetch "nginx https to http" 7 - https://localhost:8443/to-plain --cacert "$pki/ca.pem"
    fi
fi
exit "$failed"
