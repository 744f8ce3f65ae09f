#!/usr/bin/env bash
# Creates a self-signed certificate for the server's HTTPS port: one PEM file
# holding the private key and the certificate, readable by its owner only (the
# form the server's "server.https.certificate" option names).
#
#   scripts/make-https-cert.sh [options] PEM_FILE
#
#   --name NAME    host name the certificate is for (default: this machine's
#                  host name); "localhost" and 127.0.0.1 are always added
#   --ip ADDRESS   another IPv4 or IPv6 address to add (may be repeated)
#   --days N       validity in days (default 3650)
#   --if-missing   do nothing when PEM_FILE exists (for a first start)
#   --force        replace an existing PEM_FILE
#   -h, --help     this text
#
# Browsers warn about a self-signed certificate until it is trusted; clients
# such as curl can trust it with --cacert PEM_FILE (the file also holds the
# key, so hand out only the certificate: openssl x509 -in PEM_FILE). See the
# README for installing a certificate of your own CA instead.
set -euo pipefail
self="${BASH_SOURCE[0]}"
usage() { sed -n '2,/^set -euo/p' "$self" | sed -e '$d' -e 's/^# \{0,1\}//'; }
die() { echo "make-https-cert: $*" >&2; exit 1; }

name=$(hostname 2>/dev/null || echo localhost)
ips=()
days=3650
if_missing=0
force=0
pem=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --name) name="${2:?--name needs a host name}"; shift 2 ;;
    --ip) ips+=("${2:?--ip needs an address}"); shift 2 ;;
    --days) days="${2:?--days needs a number}"; shift 2 ;;
    --if-missing) if_missing=1; shift ;;
    --force) force=1; shift ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "make-https-cert: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) [[ -z "$pem" ]] || die "only one PEM_FILE"; pem="$1"; shift ;;
  esac
done
[[ -n "$pem" ]] || { usage >&2; exit 2; }
[[ "$days" =~ ^[0-9]+$ && "$days" -ge 1 && "$days" -le 36500 ]] || die "--days needs a number of days (1..36500)"
[[ "$name" =~ ^[A-Za-z0-9.-]+$ ]] || die "--name needs a host name (letters, digits, dots, dashes)"
for ip in "${ips[@]}"; do
  [[ "$ip" =~ ^[0-9A-Fa-f.:]+$ ]] || die "--ip needs an IPv4 or IPv6 address, not '$ip'"
done
command -v openssl >/dev/null || die "openssl is missing (Debian package openssl)"

pem=$(realpath -m "$pem")
case "$pem" in
  /|/etc|/usr/*|/bin/*|/sbin/*|/lib*|/proc/*|/sys/*|/dev/*|/boot/*) die "refusing to write $pem" ;;
esac
[[ ! -d "$pem" ]] || die "$pem is a directory"
if [[ -e "$pem" ]]; then
  [[ $if_missing == 1 ]] && exit 0
  [[ $force == 1 ]] || die "$pem exists (--force replaces it)"
fi
dir=$(dirname "$pem")
[[ -d "$dir" ]] || die "directory $dir does not exist"

san="DNS:$name,DNS:localhost,IP:127.0.0.1"
for ip in "${ips[@]}"; do san+=",IP:$ip"; done

# Key and certificate are made in a private temporary file next to the target
# and moved into place whole, so a reader never sees half a file.
umask 077
tmp=$(mktemp "$dir/.https-cert.XXXXXX")
trap 'rm -f "$tmp" "$tmp.key" "$tmp.crt"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -sha256 -days "$days" \
  -subj "/CN=$name" -addext "subjectAltName=$san" -addext "basicConstraints=critical,CA:TRUE" \
  -keyout "$tmp.key" -out "$tmp.crt" 2>/dev/null || die "openssl could not create the certificate"
cat "$tmp.key" "$tmp.crt" >"$tmp"
chmod 600 "$tmp"
mv -f "$tmp" "$pem"
echo "make-https-cert: wrote $pem for $san, valid $days days"
