#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent: does nothing (and needs no network) when everything is there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git python3 procps
  zlib1g-dev libdeflate-dev libjemalloc-dev libfmt-dev nlohmann-json3-dev libcli11-dev
  libgtest-dev libgmock-dev
  libgmime-3.0-dev
  libldap-dev slapd ldap-utils libicu-dev
  pff-tools pst-utils
  clang libclang-rt-dev
  dovecot-imapd openssl libssl-dev
  libical3 libxapian30 libwrap0 libjansson4 libnsl2 libpcre3 libxml2 libsasl2-modules
  libcourier-unicode4 libidn12 libgamin0 libgdbm6 libltdl7 libgnutls30
  libsqlite3-dev libpq-dev postgresql chromium
  tmux
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Cyrus IMAP (a server with OBJECTID, for the IMAP tests). Debian's cyrus-imapd
# conflicts with dovecot-imapd, so its packages are unpacked into a folder of
# their own, from which the tests run it; only the libraries above are installed.
cyrus=/opt/vnex-peers/cyrus
cyrus_missing=0
if [ ! -x "$cyrus/usr/lib/cyrus/bin/imapd" ] || [ ! -x "$cyrus/usr/lib/cyrus/bin/master" ]; then cyrus_missing=1; fi

# Courier-IMAP (a server with UTF8=ACCEPT). Its courier-imap package
# conflicts with dovecot-imapd and the others start services, so the five are
# unpacked the same way; the tests run them in a private mount namespace.
courier=/opt/vnex-peers/courier
courier_missing=0
for f in usr/bin/imapd usr/lib/courier/courier/imaplogin usr/sbin/couriertcpd usr/lib/courier/courier-authlib/authdaemond usr/sbin/makeuserdb; do
  if [ ! -e "$courier/$f" ]; then courier_missing=1; fi
done

if [ ${#missing[@]} -eq 0 ] && [ $cyrus_missing -eq 0 ] && [ $courier_missing -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # slapd, dovecot and postgresql start system instances on install; the tests run their own private ones.
  if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now slapd dovecot postgresql >/dev/null 2>&1 || true; fi
fi
if [ $cyrus_missing -eq 1 ]; then
  echo "setup: unpacking cyrus-common and cyrus-imapd into $cyrus"
  debs=$(mktemp -d)
  (cd "$debs" && apt-get download -qq cyrus-common cyrus-imapd)
  $SUDO mkdir -p "$cyrus"
  for deb in "$debs"/*.deb; do $SUDO dpkg-deb -x "$deb" "$cyrus"; done
  rm -rf "$debs"
fi
if [ $courier_missing -eq 1 ]; then
  echo "setup: unpacking courier-imap and its courier packages into $courier"
  debs=$(mktemp -d)
  (cd "$debs" && apt-get download -qq courier-imap courier-base courier-authlib courier-authdaemon courier-authlib-userdb)
  $SUDO mkdir -p "$courier"
  for deb in "$debs"/*.deb; do $SUDO dpkg-deb -x "$deb" "$courier"; done
  rm -rf "$debs"
fi
