#!/usr/bin/env bash
# Peak memory of update checks (bench_update) against a local HTTPS update server: a signed
# 200 MiB package that is downloaded, verified and checked, and a 300 MiB download refused at a
# 64 MiB limit. Usage: bench/update_memory.sh BUILD_DIR
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:?usage: update_memory.sh BUILD_DIR}" && pwd)"
work="$(mktemp -d)"
server_pid=""
trap '[[ -n $server_pid ]] && kill "$server_pid"; rm -rf "$work"' EXIT
cd "$work"
printf 'subjectAltName=IP:127.0.0.1\n' >ext
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=bench CA' \
    -keyout ca.key -out ca.pem 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 -keyout server.key \
    -out server.csr 2>/dev/null
openssl x509 -req -days 2 -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -extfile ext \
    -out server.pem 2>/dev/null
minisign -G -W -p release.pub -s release.key >/dev/null
mkdir -p www tree/DEBIAN tree/usr/share/tessaron
printf 'Package: tessaron\nVersion: 0.2.0\nArchitecture: amd64\nMaintainer: T <t@t>\nDescription: bench\n' \
    >tree/DEBIAN/control
head -c $((200 * 1024 * 1024)) /dev/urandom >tree/usr/share/tessaron/payload
dpkg-deb -Znone --root-owner-group -b tree www/big.deb >/dev/null
head -c $((300 * 1024 * 1024)) /dev/urandom >www/huge.bin
for f in big.deb huge.bin; do
    minisign -S -s release.key -m "www/$f" -x "$f.minisig" >/dev/null
done
manifest() { # NAME FILE
    printf '{"version":"0.2.0","url":"https://127.0.0.1:%s/%s","signature":"%s"}' "$port" "$2" \
        "$(base64 -w0 "$2.minisig")" >"www/$1"
}
python3 "$root/desktop/shell/tests/update/update_server.py" --root www --cert server.pem --key server.key \
    --log requests.log >port &
server_pid=$!
while [[ ! -s port ]]; do sleep 0.1; done
port="$(head -1 port)"
manifest good.json big.deb
manifest refused.json huge.bin
export SSL_CERT_FILE="$work/ca.pem"
echo "== 200 MiB signed package, limit 512 MiB"
"$build/bench/bench_update" "https://127.0.0.1:$port/good.json" release.pub $((512 * 1024 * 1024))
echo "== 300 MiB download, limit 64 MiB"
"$build/bench/bench_update" "https://127.0.0.1:$port/refused.json" release.pub $((64 * 1024 * 1024))
