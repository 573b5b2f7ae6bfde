#!/usr/bin/env bash
# Makes a throwaway PKI for the loopback HTTPS tests with the openssl CLI:
#   ca.pem / ca.key                       test CA
#   server.pem / server.key               leaf for DNS:localhost, IP:127.0.0.1, IP:::1, signed by the CA
#   otherhost.pem / otherhost.key         leaf for DNS:wrong.example only, signed by the CA
#   untrusted-ca.pem                      a second CA that no test trusts
#   untrusted-server.pem / .key           localhost leaf signed by that second CA
#   nocert.pem                            a file that exists but holds no certificate
# Usage: make_test_pki.sh OUTDIR
# Reuses OUTDIR when it already holds a complete set whose certificates are
# valid for at least another day; otherwise builds a fresh set in a scratch
# folder and moves it into place, so a half-made set is never used.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
out=$1
files=(ca.pem ca.key server.pem server.key otherhost.pem otherhost.key
       untrusted-ca.pem untrusted-server.pem untrusted-server.key nocert.pem)

complete() {
  local f
  for f in "${files[@]}"; do
    [ -s "$out/$f" ] || return 1
  done
  for f in ca.pem server.pem otherhost.pem untrusted-ca.pem untrusted-server.pem; do
    openssl x509 -in "$out/$f" -noout -checkend 86400 >/dev/null 2>&1 || return 1
  done
  # Sets made before server.pem named ::1 are made again.
  openssl x509 -in "$out/server.pem" -noout -ext subjectAltName 2>/dev/null | grep -q 'IP Address:0:0:0:0:0:0:0:1' ||
    return 1
}

if complete; then
  exit 0
fi

mkdir -p "$out"
work=$(mktemp -d "$out/.make.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

days=90
newkey() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

make_ca() {  # name subject
  newkey "$1.key"
  openssl req -x509 -new -key "$1.key" -sha256 -days "$days" -subj "$2" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" -out "$1.pem"
}

make_leaf() {  # name ca subject subjectAltName
  newkey "$1.key"
  openssl req -new -key "$1.key" -subj "$3" -out "$1.csr"
  cat >"$1.ext" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=$4
authorityKeyIdentifier=keyid
EXT
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -sha256 -days "$days" \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}

make_ca ca "/CN=OmbrelDictra throwaway test CA"
make_leaf server ca "/CN=localhost" "DNS:localhost,IP:127.0.0.1,IP:::1"
make_leaf otherhost ca "/CN=wrong.example" "DNS:wrong.example"
make_ca untrusted-ca "/CN=OmbrelDictra untrusted test CA"
make_leaf untrusted-server untrusted-ca "/CN=localhost" "DNS:localhost,IP:127.0.0.1"
printf 'This file names a CA bundle but holds no certificate.\n' >nocert.pem

openssl verify -CAfile ca.pem server.pem otherhost.pem >/dev/null
openssl verify -CAfile untrusted-ca.pem untrusted-server.pem >/dev/null
chmod 600 ./*.key

for f in "${files[@]}"; do
  mv -f "$f" "$out/$f"
done
complete
