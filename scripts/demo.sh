#!/usr/bin/env bash
# The main job on the embedded default: installs what the product needs
# (only what is missing, nothing upgraded; apt's output goes to a log),
# builds the product alone (no tests, no benchmarks), writes a sample local
# mail server (registered as VNEXDEMO) and a sample PST file under build/,
# then scans both through the server with the command-line client.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
log="$PWD/build/demo-setup.log"
: >"$log"

step() { printf '%s\n' "== $*"; }

# What building and running the product needs (the tests need more: scripts/setup.sh).
packages=(
  build-essential cmake ninja-build pkg-config python3
  zlib1g-dev libdeflate-dev libjemalloc-dev libfmt-dev nlohmann-json3-dev libcli11-dev
  libgmime-3.0-dev libldap-dev libicu-dev libssl-dev
  libsqlite3-dev libpq-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  step "installing ${#missing[@]} packages: ${missing[*]} (log: $log)"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  if ! { $SUDO apt-get update -qq && $SUDO apt-get install -y -qq --no-install-recommends --no-upgrade "${missing[@]}"; } >>"$log" 2>&1; then
    echo "demo: the packages could not be installed; the end of $log says why:" >&2
    tail -n 20 "$log" >&2
    exit 2
  fi
else
  step "every package the product needs is installed"
fi

step "building the product into build/ (log: $log)"
if ! scripts/build.sh -DVNEX_TESTS=OFF -DVNEX_BENCH=OFF >>"$log" 2>&1; then
  echo "demo: the build failed; the end of $log says why:" >&2
  tail -n 30 "$log" >&2
  exit 2
fi

vnex=build/client/vnex
build/server/vnexchanged --regserver >/dev/null
dir="$PWD/build/sample-server"
rm -rf "$dir"
"$vnex" mapi-server remove VNEXDEMO >/dev/null 2>&1 || true
step "writing a sample mail server"
"$vnex" sample server "$dir" --name VNEXDEMO
account=$(ls "$dir/mailboxes" | head -n 1)
echo
step "vnex scan --server VNEXDEMO --account $account --scope all"
"$vnex" scan --server VNEXDEMO --account "$account" --scope all "$@"
echo
step "vnex scan --server VNEXDEMO --all-accounts"
"$vnex" scan --server VNEXDEMO --all-accounts
echo
"$vnex" sample pst build/sample.pst --overwrite >/dev/null
step "vnex pst build/sample.pst"
"$vnex" pst build/sample.pst "$@"
