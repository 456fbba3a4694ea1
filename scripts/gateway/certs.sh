#!/usr/bin/env bash
# Test certificates made with strongSwan's pki tool (package strongswan-pki), for the
# interop tests and the demo. Everything lands in DIR:
#
#   ca.crt                  root CA (RSA), ca.key
#   int.crt                 intermediate CA (ECDSA P-256) under the root, int.key
#   gw-rsa.crt/.key         gateway, RSA, by the intermediate; SANs NAME and IP; serverAuth
#   gw-ecdsa.crt/.key       gateway, ECDSA P-256, the same names
#   gw-rsa.chain, gw-ecdsa.chain   the gateway's leaf and the intermediate
#   client-rsa.crt/.key     client, RSA, SAN CLIENT; each client .crt holds the leaf and the
#   client-ecdsa.crt/.key   intermediate, the chain a client sends
#   other-ca.crt            another root, and gw-other.crt/.key: the gateway's names under it
#   gw-expired.crt/.key     the gateway's names, expired a year ago
#   gw-wrongname.crt/.key   SAN other.test only
#
# usage: certs.sh DIR NAME IP CLIENT     (e.g. certs.sh /tmp/c gw.test 172.31.234.1 client.test)
set -eu

dir=$1 name=$2 ip=$3 client=$4
mkdir -p "$dir"
cd "$dir"
pki=${PKI:-pki}

key() { "$pki" --gen --type "$1" ${2:+--size "$2"} --outform pem >"$3" 2>/dev/null; chmod 600 "$3"; }
# issue KEY TYPE CACERT CAKEY OUT [pki --issue options...]
issue() {
  local k=$1 t=$2 cacert=$3 cakey=$4 out=$5
  shift 5
  "$pki" --pub --in "$k" --type "$t" 2>/dev/null |
    "$pki" --issue --cacert "$cacert" --cakey "$cakey" --outform pem "$@" >"$out" 2>/dev/null
}

key rsa 2048 ca.key
"$pki" --self --ca --lifetime 3650 --in ca.key --type rsa --dn "CN=Kestrune Test Root" --outform pem >ca.crt 2>/dev/null
key ecdsa 256 int.key
issue int.key ecdsa ca.crt ca.key int.crt --ca --lifetime 3650 --dn "CN=Kestrune Test Intermediate"

key rsa 2048 gw-rsa.key
issue gw-rsa.key rsa int.crt int.key gw-rsa.crt --dn "CN=$name" --san "$name" --san "$ip" --flag serverAuth
key ecdsa 256 gw-ecdsa.key
issue gw-ecdsa.key ecdsa int.crt int.key gw-ecdsa.crt --dn "CN=$name" --san "$name" --san "$ip" --flag serverAuth
cat gw-rsa.crt int.crt >gw-rsa.chain
cat gw-ecdsa.crt int.crt >gw-ecdsa.chain

for t in rsa ecdsa; do
  if [ "$t" = rsa ]; then key rsa 2048 "client-$t.key"; else key ecdsa 256 "client-$t.key"; fi
  issue "client-$t.key" "$t" int.crt int.key "client-$t.leaf" --dn "CN=$client" --san "$client" --flag clientAuth
  cat "client-$t.leaf" int.crt >"client-$t.crt"
  rm "client-$t.leaf"
done

key ecdsa 256 other-ca.key
"$pki" --self --ca --lifetime 3650 --in other-ca.key --type ecdsa --dn "CN=Another Root" --outform pem >other-ca.crt 2>/dev/null
key ecdsa 256 gw-other.key
issue gw-other.key ecdsa other-ca.crt other-ca.key gw-other.crt --dn "CN=$name" --san "$name" --san "$ip"

key ecdsa 256 gw-expired.key
issue gw-expired.key ecdsa int.crt int.key gw-expired.crt --dn "CN=$name" --san "$name" --san "$ip" \
  --dateform "%Y-%m-%d" --not-before "$(date -u -d '-2 years' +%Y-%m-%d)" --not-after "$(date -u -d '-1 year' +%Y-%m-%d)"

key ecdsa 256 gw-wrongname.key
issue gw-wrongname.key ecdsa int.crt int.key gw-wrongname.crt --dn "CN=other.test" --san other.test
