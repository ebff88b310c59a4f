#!/bin/sh
# Makes a certificate authority for trying out TLS intake, and certificates
# it signs for test senders:
#   scripts/tls_test_authority.sh DIR [SENDER...]
# writes DIR/ca.pem and DIR/ca.key (the authority, kept when they exist) and
# for each SENDER the client certificate DIR/SENDER.pem with its key
# DIR/SENDER.key (common name SENDER). Keys are readable by their owner
# only. For tests only: production certificates come from the hospital's
# authority.
set -eu
[ $# -ge 1 ] || { echo "usage: $0 DIR [SENDER...]" >&2; exit 2; }
dir=$1
shift
mkdir -p "$dir"
umask 077
newkey="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
if [ ! -f "$dir/ca.pem" ]; then
  openssl req -x509 $newkey -keyout "$dir/ca.key" -out "$dir/ca.pem" \
    -subj "/CN=kv_hl7socket test authority" -days 365 \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
fi
for sender in "$@"; do
  openssl req -new $newkey -keyout "$dir/$sender.key" -out "$dir/$sender.csr" \
    -subj "/CN=$sender" 2>/dev/null
  openssl x509 -req -in "$dir/$sender.csr" -CA "$dir/ca.pem" \
    -CAkey "$dir/ca.key" -CAcreateserial -days 365 \
    -out "$dir/$sender.pem" 2>/dev/null
  rm "$dir/$sender.csr"
done
chmod 644 "$dir"/*.pem
echo "test authority $dir/ca.pem"
