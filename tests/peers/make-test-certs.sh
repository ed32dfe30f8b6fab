#!/usr/bin/env bash
# Makes the certificates the secure-endpoint tests use, with the openssl
# command, in the directory given:
#   ca.pem ca.key                 a CA
#   server.pem server.key         localhost / 127.0.0.1, signed by the CA
#   server2.pem server2.key       the same names, another key and serial
#   server2-encrypted.key         server2.key under the passphrase "secret"
#   rsa-server.pem .key           localhost / 127.0.0.1, RSA 2048, by the CA
#   client.pem client.key         a client, SANs DNS:scraper.test and
#                                 email:prometheus@scraper.test, by the CA
#   self-signed.pem .key          a client with the same SANs, signed by
#                                 its own key
#   expired.pem expired.key       a client, by the CA, expired in 2020
#   other-ca.pem                  another CA
#   other-client.pem .key         a client signed by the other CA
# Every other key is EC P-256, every certificate SHA-256. Server
# certificates last a year, so a TLS scanner finds no early expiry to fault.
set -euo pipefail
cd "$1"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
ca() {  # name subject
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 730 -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign
}
sign() {  # name ca subject extensions [key-algorithm]
  if [ "${5:-}" = RSA ]; then
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null
  else
    key "$1.key"
  fi
  openssl req -new -key "$1.key" -subj "/CN=$3" -out "$1.csr"
  printf '%s\n' "$4" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial \
    -days 365 -out "$1.pem" -extfile "$1.ext" 2>/dev/null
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
sign rsa-server ca localhost "$server_ext" RSA
sign client ca scraper.test "$client_ext"
sign other-client other-ca scraper.test "$client_ext"
openssl pkey -in server2.key -aes256 -passout pass:secret -out server2-encrypted.key
key self-signed.key
printf '%s\n' "$client_ext" >self-signed.ext
openssl req -x509 -new -key self-signed.key -out self-signed.pem -days 365 \
  -subj /CN=scraper.test -extensions v3_client -config <(
    printf '[req]\ndistinguished_name = dn\n[dn]\n[v3_client]\n'
    cat self-signed.ext
  )
rm -f self-signed.ext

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
