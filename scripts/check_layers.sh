#!/usr/bin/env bash
# Checks that includes only point down the layers: each folder below may
# include from itself and from the folders listed after it, nothing else.
# The most specific folder that matches a file decides. tests/, bench/ and
# fuzz/ sit above everything and are not checked.
set -euo pipefail
cd "$(dirname "$0")/.."

rules='
platform/base        platform/base
platform/automation  platform/base platform/automation
platform/ldap        platform/base platform/ldap
platform/os          platform/base platform/os platform/ldap
platform             platform
mapi/pst             platform/base mapi/pst
mapi                 platform mapi
common               platform mapi common
scan                 platform mapi common scan
actions              platform mapi common actions
directory            platform mapi common directory
server               platform mapi common scan actions directory server
client               platform mapi common client
'

# Prints the allowed prefixes of the most specific rule for a file.
allowed_for() {
  local file=$1 best="" bestlen=0 folder rest
  while read -r folder rest; do
    [ -z "$folder" ] && continue
    case "$file" in
      "$folder"/*)
        if [ ${#folder} -gt $bestlen ]; then best=$rest; bestlen=${#folder}; fi ;;
    esac
  done <<<"$rules"
  printf '%s' "$best"
}

bad=0
while IFS= read -r file; do
  allowed=$(allowed_for "$file")
  [ -z "$allowed" ] && continue
  while IFS= read -r inc; do
    case "$inc" in */*) ;; *) continue ;; esac  # same-folder include
    ok=0
    for prefix in $allowed; do
      case "$inc" in "$prefix"/*) ok=1; break ;; esac
    done
    if [ $ok = 0 ]; then
      echo "$file includes \"$inc\" (allowed: $allowed)"
      bad=1
    fi
  done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+)".*/\1/p' "$file")
done < <(find platform mapi common scan actions directory server client -type f \
           \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' -o -name '*.h.in' \) | sort)

if [ $bad = 0 ]; then echo "layers: every include points down"; fi
exit $bad
