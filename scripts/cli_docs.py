#!/usr/bin/env python3
"""Writes the manual page and the bash completion of vnex from its own --help
texts, so that neither can drift from the program.

    cli_docs.py VNEX man OUT.1
    cli_docs.py VNEX bash OUT
"""
import re
import subprocess
import sys


def help_text(vnex, path):
    r = subprocess.run([vnex] + path + ["--help"], capture_output=True, text=True, check=True)
    return r.stdout


def sections(text):
    """The description (first lines), and the 'Options:', 'Subcommands:' and
    'Exit codes:' sections as lists of lines."""
    out = {"description": []}
    current = "description"
    for line in text.splitlines():
        if re.match(r"^[A-Z][A-Za-z ]*:$", line):
            current = line[:-1]
            out[current] = []
        elif line.startswith("Usage:"):
            current = "usage"
            out["usage"] = [line[len("Usage: "):]]
        else:
            out.setdefault(current, []).append(line)
    return out


def entries(lines):
    """(head, text) pairs of a two-column section; continuation lines join the text."""
    result = []
    for line in lines:
        if not line.strip():
            continue
        m = re.match(r"^  (\S.*?)(?:\s{2,}(.*))?$", line)
        if line.startswith("   ") and result:
            head, text = result[-1]
            result[-1] = (head, (text + " " + line.strip()).strip())
        elif m:
            result.append((m.group(1).strip(), (m.group(2) or "").strip()))
    return result


def walk(vnex, path=None):
    """Every command as (path, sections), depth first."""
    path = path or []
    s = sections(help_text(vnex, path))
    yield path, s
    for head, _ in entries(s.get("Subcommands", [])):
        yield from walk(vnex, path + [head.split()[0]])


def option_names(head):
    names = []
    for part in head.split(","):
        word = part.strip().split()[0] if part.strip() else ""
        if word.startswith("-"):
            names.append(word)
    return names


def choices(head):
    m = re.search(r":\{([^}]*)\}", head)
    return m.group(1).split(",") if m else []


def roff(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return re.sub(r"^([.'])", r"\\&\1", text)


def man(vnex):
    commands = list(walk(vnex))
    top = commands[0][1]
    version = subprocess.run([vnex, "--version"], capture_output=True, text=True).stdout.split()[-1]
    out = ['.TH VNEX 1 "" "vnex %s" "User Commands"' % version, ".SH NAME",
           "vnex \\- " + roff(" ".join(l.strip() for l in top["description"] if l.strip())),
           ".SH SYNOPSIS", ".B vnex", "[\\fIOPTIONS\\fR] \\fICOMMAND\\fR [\\fIARGS\\fR]",
           ".SH DESCRIPTION",
           roff("vnex drives the VnExchange server (vnexchanged): it scans mail servers and PST files, "
                "lists directory accounts and servers, acts on attachments and keeps results. "
                "Every command below answers --help with the same text."),
           ".SH OPTIONS"]
    for head, text in entries(top.get("Options", [])):
        out += [".TP", "\\fB" + roff(head) + "\\fR", roff(text)]
    out.append(".SH COMMANDS")
    for path, s in commands[1:]:
        out.append('.SS "vnex %s"' % " ".join(path))
        desc = " ".join(l.strip() for l in s["description"] if l.strip())
        if desc:
            out.append(roff(desc))
        if s.get("usage"):
            out += [".PP", "Usage: " + roff(s["usage"][0])]
        for head, text in entries(s.get("Options", [])):
            if head.startswith("-h,--help"):
                continue
            out += [".TP", "\\fB" + roff(head) + "\\fR", roff(text)]
    out.append(".SH EXIT STATUS")
    for head, text in entries(top.get("Exit codes", [])):
        m = re.match(r"(\d+)\s+(.*)", head + " " + text)
        if m:
            out += [".TP", "\\fB%s\\fR" % m.group(1), roff(m.group(2).strip())]
    out += [".SH SEE ALSO", "vnexchanged(1); the README of the project for the whole story."]
    return "\n".join(out) + "\n"


def bash(vnex):
    subs, opts, vals = {}, {}, {}
    for path, s in walk(vnex):
        key = " ".join(["vnex"] + path)  # bash keys cannot be empty
        subs[key] = " ".join(h.split()[0] for h, _ in entries(s.get("Subcommands", [])))
        names = []
        for head, _ in entries(s.get("Options", [])):
            n = option_names(head)
            names += n
            for name in n:
                if choices(head):
                    vals[key + " " + name] = " ".join(choices(head))
        opts[key] = " ".join(names)
    lines = ["# bash completion for vnex (written from its --help by scripts/cli_docs.py)",
             "declare -A _vnex_subs=(", *['  [%s]=%s' % (quote(k), quote(v)) for k, v in subs.items()], ")",
             "declare -A _vnex_opts=(", *['  [%s]=%s' % (quote(k), quote(v)) for k, v in opts.items()], ")",
             "declare -A _vnex_vals=(", *['  [%s]=%s' % (quote(k), quote(v)) for k, v in vals.items()], ")",
             r'''_vnex() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} path=vnex i w
  for ((i = 1; i < COMP_CWORD; i++)); do
    w=${COMP_WORDS[i]}
    [[ $w == -* ]] && continue
    if [[ " ${_vnex_subs[$path]} " == *" $w "* ]]; then path="$path $w"; fi
  done
  local key="$path $prev"
  if [[ -n ${_vnex_vals[$key]+x} ]]; then
    COMPREPLY=($(compgen -W "${_vnex_vals[$key]}" -- "$cur"))
  elif [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "${_vnex_opts[$path]}" -- "$cur"))
  elif [[ -n ${_vnex_subs[$path]} ]]; then
    COMPREPLY=($(compgen -W "${_vnex_subs[$path]}" -- "$cur"))
  fi
}
complete -o default -F _vnex vnex''']
    return "\n".join(lines) + "\n"


def quote(s):
    return "'" + s.replace("'", "'\\''") + "'"


def main():
    vnex, kind, out = sys.argv[1:4]
    text = man(vnex) if kind == "man" else bash(vnex)
    with open(out, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
