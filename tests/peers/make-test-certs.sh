#!/usr/bin/env bash
# Makes the certificates the secure-endpoint tests use, with the openssl
# command, in the directory given:
#   ca.pem ca.key                 a CA
#   server.pem server.key         localhost / 127.0.0.1, signed by the CA
#   server2.pem server2.key       the same names, another key and serial
#   client.pem client.key         a client, SANs DNS:scraper.test and
#                                 email:prometheus@scraper.test, by the CA
#   expired.pem expired.key       a client, by the CA, expired in 2020
#   other-ca.pem                  another CA
#   other-client.pem .key         a client signed by the other CA
# Every key is EC P-256, every certificate SHA-256.
set -euo pipefail
cd "$1"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
ca() {  # name subject
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 30 -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign
}
sign() {  # name ca subject extensions
  key "$1.key"
  openssl req -new -key "$1.key" -subj "/CN=$3" -out "$1.csr"
  printf '%s\n' "$4" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial \
    -days 30 -out "$1.pem" -extfile "$1.ext" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
server_ext='subjectAltName=DNS:localhost,IP:127.0.0.1
extendedKeyUsage=serverAuth'
client_ext='subjectAltName=DNS:scraper.test,email:prometheus@scraper.test
extendedKeyUsage=clientAuth'

ca ca "quillmark test CA"
ca other-ca "another CA"
sign server ca localhost "$server_ext"
sign server2 ca localhost "$server_ext"
sign client ca scraper.test "$client_ext"
sign other-client other-ca scraper.test "$client_ext"

# A certificate whose validity ended long ago: openssl ca takes dates.
key expired.key
openssl req -new -key expired.key -subj /CN=scraper.test -out expired.csr
mkdir -p expired.db
: >expired.db/index.txt
echo 1000 >expired.db/serial
cat >expired.db/ca.cnf <<CNF
[ca]
default_ca = test
[test]
database = expired.db/index.txt
new_certs_dir = expired.db
serial = expired.db/serial
default_md = sha256
policy = any
[any]
commonName = supplied
[client]
$client_ext
CNF
openssl ca -batch -config expired.db/ca.cnf -extensions client -notext \
  -cert ca.pem -keyfile ca.key -in expired.csr -out expired.pem \
  -startdate 20200101000000Z -enddate 20200102000000Z 2>/dev/null
rm -rf expired.csr expired.db
