#!/usr/bin/env bash
# Runs the same mailbox scans with two builds, through the local provider and
# through IMAP, by way of compare_scans.sh: a local mail server tree (by
# default the one `vnex sample server` writes) is scanned as a maildir: server
# and, from a copy of it, through a private Dovecot on a free loopback port
# (master user "admin"), which is stopped by its process id at the end.
#
#   scripts/compare_mail.sh OLD_BUILD NEW_BUILD [--tree DIR] [--accounts A,B]
#                           [--out DIR] [--connections N]
#
# --tree takes a tree with mailboxes/<account>/ and public/ (read in place for
# the local scans; Dovecot gets a copy). --accounts limits the accounts
# scanned (default: every mailbox of the tree). --connections sets the IMAP
# address's connections option (default: the provider's). Exit 0 when
# nothing differs, 1 when something does, 2 on a usage or start fault.
set -uo pipefail

usage() { sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
[ $# -ge 2 ] || usage
here=$(cd "$(dirname "$0")" && pwd)
old=$(realpath "$1") new=$(realpath "$2")
shift 2
tree="" accounts="" out="" connections=""
while [ $# -gt 0 ]; do
  case "$1" in
    --tree) tree=$(realpath "$2"); shift 2 ;;
    --accounts) accounts=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --connections) connections=";connections=$2"; shift 2 ;;
    *) usage ;;
  esac
done
[ -n "$out" ] || out=$(mktemp -d /tmp/vnex-compare-mail-XXXXXX)
mkdir -p "$out"
out=$(realpath "$out")
fixture="$here/../../shared/fixtures/dovecot/dovecot.conf.in"
[ -f "$fixture" ] || { echo "no Dovecot fixture at $fixture" >&2; exit 2; }

world() {  # HOME and XDG folders under $1, then the command
  local h=$1/home; shift
  mkdir -p "$h/.config/vnexchange" "$h/.local/share" "$h/.local/state"
  env HOME="$h" XDG_CONFIG_HOME="$h/.config" XDG_DATA_HOME="$h/.local/share" XDG_STATE_HOME="$h/.local/state" "$@"
}

if [ -z "$tree" ]; then
  tree="$out/tree"
  world "$out/scratch" "$new/client/vnex" sample server "$tree" >/dev/null || exit 2
fi
[ -d "$tree/mailboxes" ] || { echo "no mailboxes/ in $tree" >&2; exit 2; }
[ -n "$accounts" ] || accounts=$(find "$tree/mailboxes" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | paste -sd,)

# The private Dovecot, over a copy (it writes ACL files into public folders
# and, as root, gives the tree to its mail user).
d="$out/dovecot"
mkdir -p "$d"/{run,state,log,idx,home,shared-dict}
chmod 755 "$d"
cp -a "$tree" "$d/tree"
if [ "$(id -u)" = 0 ]; then uid=65534 gid=65534 iu=dovecot lu=dovenull ig=dovecot nonroot="#"
else uid=$(id -u) gid=$(id -g) iu=$(id -un) lu=$(id -un) ig=$(id -gn) nonroot=""; fi
: >"$d/users"
IFS=, read -r -a accountList <<<"$accounts"
for a in "${accountList[@]}"; do
  mkdir -p "$d/home/$a"
  echo "$a:{PLAIN}${a}pw:$uid:$gid::$d/home/$a::" >>"$d/users"
done
echo "admin:{PLAIN}masterpw" >"$d/master-users"
if [ -d "$d/tree/public" ]; then
  echo "anyone lrwstipekxa" >"$d/tree/public/dovecot-acl"
  for f in "$d/tree/public"/.*/; do
    case "$f" in */./|*/../) ;; *) echo "anyone lrwstipekxa" >"$f/dovecot-acl" ;; esac
  done
fi
[ "$(id -u)" = 0 ] && chown -R "$uid:$gid" "$d/home" "$d/idx" "$d/shared-dict" "$d/tree"
dpid=""
trap '[ -n "$dpid" ] && { kill "$dpid" 2>/dev/null; wait "$dpid" 2>/dev/null; }' EXIT
for _ in 1 2 3 4 5; do
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  sed -e "s|@ROOT@|$d|g" -e "s|@PORT@|$port|g" -e "s|@INTERNAL_USER@|$iu|" -e "s|@LOGIN_USER@|$lu|" \
      -e "s|@INTERNAL_GROUP@|$ig|" -e "s|@NONROOT@|$nonroot|" -e '/auto = subscribe/d' -e 's|storage=100M|storage=20G|' \
      -e "s|^mail_location .*|mail_location = maildir:$d/tree/mailboxes/%u:INDEX=$d/idx/%u:CONTROL=$d/idx/%u|" \
      -e "s|location  = maildir:$d/public:INDEXPVT=~/public-pvt|location  = maildir:$d/tree/public:INDEX=$d/idx/public:CONTROL=$d/idx/public:INDEXPVT=~/public-pvt|" \
      -e 's|^ssl .*|ssl = no\nmail_fsync = never|' "$fixture" >"$d/dovecot.conf"
  dovecot -c "$d/dovecot.conf" -F >"$d/start.log" 2>&1 &
  dpid=$!
  for _ in $(seq 200); do
    kill -0 "$dpid" 2>/dev/null || break
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break 2
    sleep 0.05
  done
  kill "$dpid" 2>/dev/null; wait "$dpid" 2>/dev/null; dpid=""
done
[ -n "$dpid" ] || { echo "Dovecot did not start (see $d/start.log, $d/log/dovecot.log)" >&2; exit 2; }

differs=0
for kind in local imap; do
  for side in old new; do
    w="$out/$kind/$side"
    if [ $kind = local ]; then address="maildir:$tree"
    else
      address="imap://127.0.0.1:$port;tls=off;admin=admin;timeout=120$connections"
      # shellcheck disable=SC2016
      world "$w" sh -c 'umask 077; echo "127.0.0.1:$1 admin masterpw" >"$XDG_CONFIG_HOME/vnexchange/credentials"' _ "$port"
    fi
    world "$w" "${!side}/client/vnex" mapi-server add "${kind^^}" "$address" >/dev/null || exit 2
  done
  mkdir -p "$out/nopst"
  "$here/compare_scans.sh" "$old" "$new" --pst-dir "$out/nopst" --out "$out/$kind" \
    --server "${kind^^}" --accounts "$accounts" || differs=1
done
exit $differs
