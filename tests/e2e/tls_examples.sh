#!/usr/bin/env bash
# The TLS examples against OpenSSL's own programs, with certificates made
# here: tls_client fetches the status page of `openssl s_server -www`, and
# tls_echo_server answers a line from Python's ssl module, each client
# verifying the server's certificate against a CA made for the run.
#
#   tls_examples.sh TLS_CLIENT TLS_ECHO_SERVER
set -euo pipefail
client="$1"
server="$2"
work="$(mktemp -d)"
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT
cd "$work"
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -days 2 -subj /CN=example-ca 2>/dev/null
openssl req "${ec[@]}" -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >local.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
    -days 2 -extfile local.ext 2>/dev/null

# Waits up to 10 s for a line matching $2 in the file $1 and prints it.
wait_for() {
    for _ in $(seq 1000); do
        if grep -m1 -E "$2" "$1"; then return 0; fi
        sleep 0.01
    done
    echo "nothing like '$2' in $1:" >&2
    cat "$1" >&2
    return 1
}

openssl s_server -accept 127.0.0.1:0 -cert server.pem -key server.key -www -naccept 1 \
    >s_server.log 2>&1 </dev/null &
pids+=($!)
port="$(wait_for s_server.log '^ACCEPT 127.0.0.1:' | sed 's/.*://')"
"$client" localhost "$port" ca.pem | tee client.out
grep -q '^TLSv1.3 ' client.out
grep -q '^HTTP/1.0 200 ok' client.out
echo "tls_client: fetched the page over TLS"

"$server" server.pem server.key 0 1 >server.log 2>&1 &
pids+=($!)
port="$(wait_for server.log '^listening on port ' | sed 's/.*port //')"
# Python's own TLS client, verifying against the run's CA.
answer="$(python3 - "$port" <<'PYTHON'
import socket, ssl, sys
context = ssl.create_default_context(cafile="ca.pem")
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10) as plain:
    with context.wrap_socket(plain, server_hostname="localhost") as tls:
        tls.sendall(b"hello, echo\r\n")
        print(tls.makefile("rb").readline().decode().rstrip("\r\n"))
PYTHON
)"
[[ "$answer" == "hello, echo" ]] || { echo "echoed: '$answer'" >&2; exit 1; }
echo "tls_echo_server: echoed the line over TLS"
