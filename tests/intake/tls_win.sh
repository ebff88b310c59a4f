#!/usr/bin/env bash
# The Windows TLS port under Wine:
#   tls_win.sh <intake_tls_win_test.exe> <wine prefix> [gtest options...]
# Makes the test authority (make_test_ca.sh) and PFX files of it with
# openssl, serves an echo over TLS from Linux (socat) for the Windows client
# side, and runs the test program with KV_TLS_DIR (the files, as a Windows
# path), KV_TLS_ECHO_PORT and KV_TLS_THUMBPRINT (server.pem's SHA-1).
# Fails also when the chain check made any request to the address a client
# certificate names for its issuer.
set -uo pipefail

exe="$(realpath "$1")" prefix="$(realpath -m "$2")"
shift 2
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

work="$(mktemp -d)"
echo_pid="" aia_pid=""
cleanup() {
  [ -n "$echo_pid" ] && { kill "$echo_pid" && wait "$echo_pid"; } 2>/dev/null
  [ -n "$aia_pid" ] && { kill "$aia_pid" && wait "$aia_pid"; } 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$here/make_test_ca.sh" "$work" >/dev/null || exit 1
# Wine's PFX import takes RSA keys only: the server certificates of the PFX
# files are RSA ones, by the same authority, under the same names.
# longer: the same subject as server, valid longer (a renewal).
for name in server expired soon longer; do
  days=365 subject=/CN=localhost
  [ "$name" = expired ] && days=-1 subject=/CN=expired
  [ "$name" = soon ] && days=10 subject=/CN=soon
  [ "$name" = longer ] && days=730
  openssl req -new -newkey rsa:2048 -nodes -keyout "$work/$name.key" \
    -out "$work/$name.csr" -subj "$subject" 2>/dev/null &&
    openssl x509 -req -in "$work/$name.csr" -CA "$work/ca.pem" \
      -CAkey "$work/ca.key" -CAcreateserial -days "$days" \
      -out "$work/$name.pem" 2>/dev/null || exit 1
done
for name in server expired soon longer; do
  openssl pkcs12 -export -in "$work/$name.pem" -inkey "$work/$name.key" \
    -out "$work/$name.pfx" -passout pass:pfx-secret-7 \
    -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1 || exit 1
done
# Client certificates for the chain policy: one meant for clients, one
# meant only for servers, and one whose issuer (an intermediate not in
# ca.pem) only its authority-information address names, on a loopback
# listener that notes every connection.
aia_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
python3 -c 'import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(8)
while True:
    c, _ = s.accept()
    open(sys.argv[2], "a").write("request\n"); c.close()' \
  "$aia_port" "$work/aia.log" &
aia_pid=$!
# ext <name> <extensions...>: an extension file of the lines given.
ext() { local n="$1"; shift; printf '%s\n' "$@" >"$work/$n.ext"; }
ext client-ok "extendedKeyUsage=clientAuth"
ext server-only "extendedKeyUsage=serverAuth"
ext inter "basicConstraints=critical,CA:TRUE"
ext aia "extendedKeyUsage=clientAuth" \
  "authorityInfoAccess=caIssuers;URI:http://127.0.0.1:$aia_port/inter.cer"
# sign <name> <subject> <authority>
sign() {
  openssl req -new -newkey rsa:2048 -nodes -keyout "$work/$1.key" \
    -out "$work/$1.csr" -subj "$2" 2>/dev/null &&
    openssl x509 -req -in "$work/$1.csr" -CA "$work/$3.pem" \
      -CAkey "$work/$3.key" -CAcreateserial -days 30 \
      -extfile "$work/$1.ext" -out "$work/$1.pem" 2>/dev/null
}
sign client-ok /CN=client-ok ca && sign server-only /CN=server-only ca &&
  sign inter /CN=Intermediate ca && sign aia /CN=aia inter || exit 1

thumbprint="$(openssl x509 -in "$work/server.pem" -noout -fingerprint -sha1 |
  sed 's/.*=//; s/://g')"

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
socat "OPENSSL-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork,cert=$work/server.pem,key=$work/server.key,verify=0" EXEC:cat &
echo_pid=$!

KV_TLS_DIR="Z:$work" KV_TLS_ECHO_PORT="$port" KV_TLS_THUMBPRINT="$thumbprint" \
  KV_WINEPREFIX="$prefix" "$here/../../scripts/wine_run.sh" "$exe" "$@"
rc=$?
# The chain policy fetches nothing a certificate names.
sleep 0.5
if [ -s "$work/aia.log" ]; then
  echo "FAILED: the chain check fetched the address a certificate names" >&2
  rc=1
fi
exit "$rc"
