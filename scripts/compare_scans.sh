#!/usr/bin/env bash
# Runs the same scans with two builds and names every output that differs:
# every PST file under PST_DIR (in place, read only) in each output form of
# `vnex pst`, and, with --server NAME --accounts A,B (a mail server both
# builds' profile stores name), `vnex scan` of those mailboxes. Each build
# gets a private world (home, profile store, socket) and its own servers,
# started here and stopped by their process ids; a server pinned to one CPU
# opens PST messages on its own thread, one pinned to three with two
# read-ahead workers, and both are compared.
#
#   scripts/compare_scans.sh OLD_BUILD NEW_BUILD [--pst-dir DIR] [--out DIR]
#                            [--server NAME --accounts A,B] [--cpus ONE,SEVERAL]
#
# OLD_BUILD and NEW_BUILD are build folders (with client/vnex and
# server/vnexchanged). To scan a mail server, register it in both worlds
# first: HOME=OUT/old/home vnex mapi-server add NAME maildir:/PATH (and the
# same with new). Output orders that are not defined (JSON and CSV rows) are
# compared sorted too, and the timing fields of --all-accounts rows are left
# out. Exit 0 when nothing differs, 1 when something does, 2 on a usage fault.
set -uo pipefail

usage() { sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
[ $# -ge 2 ] || usage
old=$(realpath "$1") new=$(realpath "$2")
shift 2
pstDir="$(dirname "$0")/../../shared/samples/pst"
out=""
server="" accounts="" cpus="0,0-2"
while [ $# -gt 0 ]; do
  case "$1" in
    --pst-dir) pstDir=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --server) server=$2; shift 2 ;;
    --accounts) accounts=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    *) usage ;;
  esac
done
# A folder of its own only when none was given.
[ -n "$out" ] || out=$(mktemp -d /tmp/vnex-compare-XXXXXX)
for b in "$old" "$new"; do
  [ -x "$b/client/vnex" ] && [ -x "$b/server/vnexchanged" ] || { echo "no vnex or vnexchanged in $b" >&2; exit 2; }
done
mkdir -p "$out/old" "$out/new"
IFS=, read -r -a cpuSets <<< "$cpus"

declare -A build=([old]="$old" [new]="$new")
pids=()
stop() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; pids=(); }
trap stop EXIT

# Runs "$@" in the world of side $1 (through exec, so that a background
# call's $! is the program's own process id).
world() {
  local side=$1; shift
  local h="$out/$side/home"
  mkdir -p "$h/.config" "$h/.local/share" "$h/.local/state" "$out/$side/run"
  chmod 700 "$out/$side/run"
  exec env HOME="$h" XDG_CONFIG_HOME="$h/.config" XDG_DATA_HOME="$h/.local/share" \
    XDG_STATE_HOME="$h/.local/state" XDG_RUNTIME_DIR="$out/$side/run" "$@"
}

for side in old new; do
  for c in "${cpuSets[@]}"; do
    sock="$out/$side/sock-$c"
    [ -e "$sock" ] && { echo "$sock exists: another comparison uses $out" >&2; exit 2; }
    (world "$side" taskset -c "$c" "${build[$side]}/server/vnexchanged" --socket "$sock") >"$out/$side/server-$c.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 200); do [ -S "$sock" ] && break; sleep 0.05; done
    [ -S "$sock" ] || { echo "the $side server on CPUs $c did not start (see $out/$side/server-$c.log)" >&2; exit 2; }
  done
done

# Leaves out what differs from run to run: the timing of --all-accounts rows.
steady() { sed -E 's/"(started|loggedOnAfter|seconds)":[^,}]*,?//g'; }

differs=0
# One case: name, CPU set, vnex arguments.
run() {
  local name=$1 c=$2; shift 2
  local side
  for side in old new; do
    local t0
    t0=$(date +%s%N)
    (world "$side" taskset -c "$c" "${build[$side]}/client/vnex" --socket "$out/$side/sock-$c" --no-start "$@") \
      >"$out/$side/$name.out" 2>"$out/$side/$name.err"
    echo $? >"$out/$side/$name.rc"
    echo $((($(date +%s%N) - t0) / 1000000)) >"$out/$side/$name.ms"
  done
  local o="$out/old/$name" n="$out/new/$name" verdict=""
  cmp -s "$o.rc" "$n.rc" || verdict+=" exit $(cat "$o.rc")/$(cat "$n.rc")"
  if ! cmp -s <(steady <"$o.out") <(steady <"$n.out"); then
    if cmp -s <(steady <"$o.out" | sort) <(steady <"$n.out" | sort); then verdict+=" order"; else verdict+=" output"; fi
  fi
  cmp -s "$o.err" "$n.err" || verdict+=" stderr"
  [ -n "$verdict" ] && differs=1
  printf '%-60s %-22s old %6s ms  new %6s ms\n' "$name" "${verdict:- same}" "$(cat "$o.ms")" "$(cat "$n.ms")" |
    tee -a "$out/summary.txt"
}

forms=("table:" "tablefull:--full -b" "json:--json" "jsonfull:--full --json" "csvfull:--full --csv"
       "top:--full --top 5 -b" "byext:--by extension -b")
shopt -s nullglob
for f in "$pstDir"/*.pst; do
  n=$(basename "$f" .pst)
  for c in "${cpuSets[@]}"; do
    for form in "${forms[@]}"; do
      # shellcheck disable=SC2086
      run "$n.cpus$c.${form%%:*}" "$c" pst "$f" ${form#*:}
    done
  done
  run "$n.check" "${cpuSets[0]}" pst check "$f" --json
done
if [ -n "$server" ]; then
  IFS=, read -r -a accountList <<< "$accounts"
  c=${cpuSets[-1]}
  for a in "${accountList[@]}"; do
    for form in "${forms[@]}"; do
      # shellcheck disable=SC2086
      run "$server.$a.${form%%:*}" "$c" scan --server "$server" --account "$a" --scope all ${form#*:}
    done
  done
  for j in 1 4; do
    run "$server.all.jobs$j.table" "$c" scan --server "$server" --all-accounts --jobs "$j" --full
    run "$server.all.jobs$j.json" "$c" scan --server "$server" --all-accounts --jobs "$j" --full --json
  done
fi
echo "outputs in $out"
exit $differs
