#!/usr/bin/env bash
# cmake --install puts the programs, the type library, the Python client, the
# manual page and the bash completion where the system looks for them; the
# page and the completion follow vnex's own --help.
set -euo pipefail
build=$1
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
DESTDIR=$dest cmake --install "$build" --prefix /usr >/dev/null
root=$dest/usr
for f in bin/vnex bin/vnexchanged share/vnexchange/VnExchange.typelib.json share/man/man1/vnex.1 \
         share/bash-completion/completions/vnex; do
  [ -e "$root/$f" ] || fail "$f was not installed"
done
[ -x "$root/bin/vnex" ] || fail "vnex is not executable"
"$root/bin/vnex" --version | grep -q '^vnex ' || fail "the installed vnex does not run"
python3 -c 'import json,sys; lib=json.load(open(sys.argv[1])); assert "Folder" in json.dumps(lib)' \
  "$root/share/vnexchange/VnExchange.typelib.json" || fail "the type library is not the server's"
py=$(ls -d "$root"/lib/python3*/dist-packages | head -n 1)
PYTHONPATH=$py python3 -c 'import vnexchange' || fail "the Python client does not import from $py"
page=$root/share/man/man1/vnex.1
for s in NAME SYNOPSIS COMMANDS "EXIT STATUS"; do grep -q "^\.SH \"\?$s" "$page" || fail "the page has no $s"; done
grep -q '^\.SS "vnex scan"' "$page" || fail "the page has no vnex scan"
grep -q 'all\\-accounts' "$page" || fail "the page lacks --all-accounts"
grep -q '^\\fB130\\fR' "$page" || fail "the page lacks exit code 130"
# The completion, as bash runs it.
out=$(bash -c 'source "$1"
  COMP_WORDS=(vnex sc); COMP_CWORD=1; _vnex; echo "${COMPREPLY[*]}"
  COMP_WORDS=(vnex scan --all-a); COMP_CWORD=2; _vnex; echo "${COMPREPLY[*]}"
  COMP_WORDS=(vnex scan --scope p); COMP_CWORD=3; _vnex; echo "${COMPREPLY[*]}"
  COMP_WORDS=(vnex mapi-server r); COMP_CWORD=2; _vnex; echo "${COMPREPLY[*]}"' _ "$root/share/bash-completion/completions/vnex")
expected=$'scan\n--all-accounts\npublic\nremove'
[ "$out" = "$expected" ] || fail "completion gave: $out"
echo "install: ok"
