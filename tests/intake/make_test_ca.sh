#!/bin/sh
# Makes the certificates of the TLS intake tests in directory $1:
#   ca.pem/ca.key            the test authority
#   other-ca.pem/other-ca.key  a foreign authority
#   server.pem/server.key    CN=localhost by ca, a year
#   renewed.pem/renewed.key  CN=renewed by ca, a year
#   soon.pem/soon.key        CN=soon by ca, ten days
#   expired.pem/expired.key  CN=expired by ca, ended yesterday
#   lab.pem/lab.key          client CN=lab,O=Hospital by ca
#   intruder.pem/intruder.key  client CN=intruder by ca
#   twonames.pem/twonames.key  client CN=lab and CN=rogue by ca
#   foreign.pem/foreign.key  client CN=lab by other-ca
set -e
cd "$1"
newkey="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
authority() {  # name subject
  openssl req -x509 $newkey -keyout "$1.key" -out "$1.pem" -subj "$2" \
    -days 30 2>/dev/null
}
issue() {  # name subject days authority
  openssl req -new $newkey -keyout "$1.key" -out "$1.csr" -subj "$2" \
    2>/dev/null
  openssl x509 -req -in "$1.csr" -CA "$4.pem" -CAkey "$4.key" \
    -CAcreateserial -days "$3" -out "$1.pem" 2>/dev/null
  rm "$1.csr"
}
authority ca "/CN=Test CA"
authority other-ca "/CN=Other CA"
issue server "/CN=localhost" 365 ca
issue renewed "/CN=renewed" 365 ca
issue soon "/CN=soon" 10 ca
issue expired "/CN=expired" -1 ca
issue lab "/O=Hospital/CN=lab" 365 ca
issue intruder "/CN=intruder" 365 ca
issue twonames "/O=Hospital/CN=lab/CN=rogue" 365 ca
issue foreign "/CN=lab" 365 other-ca
echo made
