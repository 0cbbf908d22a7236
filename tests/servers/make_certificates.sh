#!/bin/sh
# Makes the certificates of the TLS tests in folder $1 with openssl:
#   ca.pem                 a test certificate authority
#   good.pem / good.key    for 127.0.0.1 and localhost, valid now
#   wrongname.pem / .key   valid now, for mail.other.test only
#   expired.pem / .key     for 127.0.0.1, expired yesterday
set -eu
dir=$1
cd "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 \
    -subj "/CN=Tarvolin Test CA" 2>/dev/null
make() { # name common-name alt-names days
    openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\n' "$3" > "$1.ext"
    openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial \
        -out "$1.pem" -days "$4" -extfile "$1.ext" 2>/dev/null
}
make good 127.0.0.1 "IP:127.0.0.1,DNS:localhost" 30
make wrongname mail.other.test "DNS:mail.other.test" 30
make expired 127.0.0.1 "IP:127.0.0.1,DNS:localhost" -1
