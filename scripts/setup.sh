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

if [ ${#missing[@]} -eq 0 ] && [ $cyrus_missing -eq 0 ]; then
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
