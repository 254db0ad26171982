#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent: does nothing (and needs no network) when everything is there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git python3 procps
  zlib1g-dev libfmt-dev nlohmann-json3-dev libcli11-dev
  libgtest-dev libgmock-dev
  libgmime-3.0-dev
  libldap-dev slapd ldap-utils libicu-dev
  pff-tools pst-utils
  clang libclang-rt-dev
  dovecot-imapd openssl libssl-dev
  libsqlite3-dev libpq-dev postgresql chromium
  tmux
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
# slapd, dovecot and postgresql start system instances on install; the tests run their own private ones.
if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now slapd dovecot postgresql >/dev/null 2>&1 || true; fi
