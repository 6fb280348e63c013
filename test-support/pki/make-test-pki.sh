#!/usr/bin/env bash
# Makes a throw-away code-signing PKI in the given directory, in well under a second:
#   root              trusted root (its certificate and CRL go into bundle.pem)
#   inter             intermediate under root
#   inter-revoked     intermediate under root, revoked on the root's CRL
#   inter-nocrl       intermediate under root whose CRL is left out of the bundle; besides its
#                     current CRL, a stale one (inter-nocrl-stale.crl, next update in 2020) and
#                     one under its name signed by another key (inter-nocrl-forged.crl)
#   inter-server      intermediate under root limited to server authentication
#   other-root        a root that is not in the bundle
#   tsa               time-stamping authority under root
#   tsa-under-server  time-stamping authority under inter-server (tsa-under-server-chain.pem)
#   no-usage          a leaf under inter without extended key usage (no-usage-chain.pem)
# and code-signing leaves (one shared RSA key, leaf.key), each with <name>.pem and
# <name>-chain.pem (leaf then its intermediate):
#   varnu             CN "Varnu Inc."
#   varnu-lowercase   CN "varnu inc."
#   varnu-blank       CN "Varnu Inc. " (trailing blank)
#   varnu-org         no CN, O "Varnu Inc."
#   no-code-signing   CN "Varnu Inc.", extended key usage server authentication only
#   expired           CN "Varnu Inc.", valid only during 2020
#   revoked           CN "Varnu Inc.", revoked on inter's CRL
#   under-revoked     CN "Varnu Inc." under inter-revoked
#   under-nocrl       CN "Varnu Inc." under inter-nocrl
#   untrusted         CN "Varnu Inc." under other-root
#   under-server      CN "Varnu Inc." under inter-server
# bundle.pem holds the root and the CRLs of root, inter, inter-revoked and inter-server: give it as
# SSL_CERT_FILE. tsa-chain.pem and tsa.key feed osslsigncode's built-in time-stamping authority.
set -euo pipefail

out=${1:?usage: make-test-pki.sh <directory>}
mkdir -p "$out"
cd "$out"

# The CA configuration names its CA through CA_NAME; requests read the same file.
export CA_NAME=root
ca_start=190101000000Z
ca_end=491231235959Z

cat >openssl.cnf <<'EOF'
[ca]
default_ca = ca_default

[ca_default]
dir = ./db/$ENV::CA_NAME
database = $dir/index.txt
serial = $dir/serial
crlnumber = $dir/crlnumber
new_certs_dir = $dir/new
certificate = ./$ENV::CA_NAME.pem
private_key = ./$ENV::CA_NAME.key
default_md = sha256
policy = policy_any
unique_subject = no
copy_extensions = none
email_in_dn = no

[policy_any]
commonName = optional
organizationName = optional
organizationalUnitName = optional

[req]
distinguished_name = req_dn
prompt = no
[req_dn]
CN = unused

[ca_root]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[ca_sub]
basicConstraints = critical, CA:true, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[code_signing]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[server_only]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[time_stamping]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[ca_sub_server]
basicConstraints = critical, CA:true, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[no_usage]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[crl_ext]
authorityKeyIdentifier = keyid
EOF

ec_key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

ca_db() {
  mkdir -p "db/$1/new"
  : >"db/$1/index.txt"
  printf '%s\n' "$2" >"db/$1/serial"
  echo 1000 >"db/$1/crlnumber"
}

# issue <issuer> <name> <subject> <extensions> [start] [end]
issue() {
  local issuer=$1 name=$2 subject=$3 ext=$4 start=${5:-$ca_start} end=${6:-$ca_end} key
  key=$name.key
  [ -f "$key" ] || key=leaf.key
  openssl req -new -config openssl.cnf -key "$key" -subj "$subject" -out "$name.csr" 2>/dev/null
  CA_NAME=$issuer openssl ca -batch -notext -config openssl.cnf -extensions "$ext" \
    -startdate "$start" -enddate "$end" -preserveDN -in "$name.csr" -out "$name.pem" 2>/dev/null
  rm -f "$name.csr"
}

# Roots and intermediates: EC keys, which take no time to make.
for ca in root other-root inter inter-revoked inter-nocrl inter-server inter-nocrl-forged tsa \
  tsa-under-server; do
  ec_key "$ca.key"
done
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out leaf.key 2>/dev/null

serial=10
# The forged CA takes inter-nocrl's name and signs a CRL under it with a key of its own.
for ca in root other-root inter-nocrl-forged; do
  ca_db "$ca" "${serial}00"
  serial=$((serial + 1))
  subject="/CN=Kiv Test ${ca^}"
  [ "$ca" = inter-nocrl-forged ] && subject="/CN=Kiv Test Inter-nocrl"
  openssl req -new -config openssl.cnf -key "$ca.key" -subj "$subject" -out "$ca.csr"
  CA_NAME=$ca openssl ca -batch -notext -selfsign -config openssl.cnf -extensions ca_root \
    -startdate "$ca_start" -enddate "$ca_end" -keyfile "$ca.key" -in "$ca.csr" \
    -out "$ca.pem" 2>/dev/null
  rm -f "$ca.csr"
done
for ca in inter inter-revoked inter-nocrl; do
  ca_db "$ca" "${serial}00"
  serial=$((serial + 1))
  issue root "$ca" "/CN=Kiv Test ${ca^}" ca_sub
done
ca_db inter-server "${serial}00"
issue root inter-server "/CN=Kiv Test Inter-server" ca_sub_server
issue root tsa "/CN=Kiv Test Time Stamping" time_stamping
issue inter-server tsa-under-server "/CN=Kiv Test Time Stamping Under Server" time_stamping

issue inter varnu "/O=Varnu Inc./CN=Varnu Inc." code_signing
issue inter varnu-lowercase "/CN=varnu inc." code_signing
issue inter varnu-blank "/CN=Varnu Inc. " code_signing
issue inter varnu-org "/OU=Varnu Inc./O=Kiv Test Org" code_signing
issue inter no-code-signing "/CN=Varnu Inc." server_only
issue inter expired "/CN=Varnu Inc." code_signing 200101000000Z 201231235959Z
issue inter revoked "/CN=Varnu Inc." code_signing
issue inter-revoked under-revoked "/CN=Varnu Inc." code_signing
issue inter-nocrl under-nocrl "/CN=Varnu Inc." code_signing
issue other-root untrusted "/CN=Varnu Inc." code_signing
issue inter-server under-server "/CN=Varnu Inc." code_signing
issue inter no-usage "/CN=Kiv Test No Usage" no_usage

CA_NAME=inter openssl ca -config openssl.cnf -revoke revoked.pem 2>/dev/null
CA_NAME=root openssl ca -config openssl.cnf -revoke inter-revoked.pem 2>/dev/null

for ca in root inter inter-revoked inter-nocrl inter-server inter-nocrl-forged; do
  CA_NAME=$ca openssl ca -gencrl -config openssl.cnf -crlexts crl_ext \
    -crl_lastupdate "$ca_start" -crl_nextupdate "$ca_end" -out "$ca.crl" 2>/dev/null
done
CA_NAME=inter-nocrl openssl ca -gencrl -config openssl.cnf -crlexts crl_ext \
  -crl_lastupdate 200101000000Z -crl_nextupdate 201231235959Z -out inter-nocrl-stale.crl 2>/dev/null

chain_of() { cat "$1.pem" "$2.pem" >"$1-chain.pem"; }
for leaf in varnu varnu-lowercase varnu-blank varnu-org no-code-signing expired revoked no-usage; do
  chain_of "$leaf" inter
done
chain_of under-revoked inter-revoked
chain_of under-nocrl inter-nocrl
chain_of untrusted other-root
chain_of under-server inter-server
cat tsa.pem root.pem >tsa-chain.pem
cat tsa-under-server.pem inter-server.pem root.pem >tsa-under-server-chain.pem

cat root.pem root.crl inter.crl inter-revoked.crl inter-server.crl >bundle.pem
