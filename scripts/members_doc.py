#!/usr/bin/env python3
"""Writes docs/members.md, every class, member, event and enumeration of the
type library for script authors, from the type library that vnexchanged
registers and the notes in docs/members.notes.

  scripts/members_doc.py [--server build/server/vnexchanged] [--check]

--check writes nothing and exits 1 when docs/members.md is not what the
type library and the notes give (a test runs it). Fails as well when an
entry of the type library has no note or a note names nothing in it."""

import argparse
import difflib
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
NOTES = os.path.join(ROOT, "docs", "members.notes")
OUT = os.path.join(ROOT, "docs", "members.md")

PY_TYPES = {"Empty": "None", "Null": "None", "Integer": "int", "Long": "int", "Double": "float",
            "Currency": "Decimal", "Date": "datetime", "String": "str", "Boolean": "bool",
            "Variant": "any", "Byte()": "bytes", "Variant()": "list"}


def read_typelib(server):
    """The type library as `vnexchanged --regserver` registers it, in a
    folder of our own."""
    with tempfile.TemporaryDirectory(prefix="vnex-members-") as d:
        env = dict(os.environ, XDG_DATA_HOME=d, HOME=d)
        subprocess.run([server, "--regserver"], env=env, check=True, capture_output=True)
        with open(os.path.join(d, "vnexchange", "registration.json"), encoding="utf-8") as f:
            return json.load(f)["typelib"]


def read_notes(path):
    notes, key, lines = {}, None, []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("== "):
                if key is not None:
                    notes[key] = " ".join(l.strip() for l in lines if l.strip())
                key, lines = line[3:].strip(), []
                if key in notes:
                    raise SystemExit("%s: %s has two notes" % (path, key))
            elif key is not None:
                lines.append(line)
            elif line.strip() and not line.startswith("#"):
                raise SystemExit("%s: text before the first entry: %r" % (path, line))
    if key is not None:
        notes[key] = " ".join(l.strip() for l in lines if l.strip())
    return notes


def type_text(t):
    vt = (t or {}).get("vt", "Empty")
    name = (t or {}).get("name")
    if vt == "Object":
        return "`%s`" % name if name else "object"
    if name:
        return "%s (`%s`)" % (vt, name)
    return vt


def py_type(t):
    vt = (t or {}).get("vt", "Empty")
    if vt == "Object":
        return (t or {}).get("name") or "object"
    return PY_TYPES.get(vt, "any")


def access(m):
    kinds = m.get("kinds", [])
    if "get" in kinds and "put" in kinds:
        return "read, write"
    return "read" if "get" in kinds else "write"


def python_form(cls, m):
    """How a Python script uses the member."""
    var = cls["name"][0].lower() + cls["name"][1:]
    params = m.get("params", [])
    kinds = m.get("kinds", [])
    if not params and "call" not in kinds:
        return "`%s.%s`" % (var, m["name"])
    args = ", ".join("[%s]" % p["name"] if p.get("optional") else p["name"] for p in params)
    call = "%s.%s(%s)" % (var, m["name"], args)
    byref = [p["name"] for p in params if p.get("byref")]
    if byref:
        return "`%s` → `(%s, %s)`" % (call, py_type(m.get("type")), ", ".join(byref))
    rt = py_type(m.get("type"))
    return "`%s`" % call + ("" if rt == "None" else " → `%s`" % rt)


def params_text(m):
    out = []
    for p in m.get("params", []):
        flags = [f for f, on in (("by reference", p.get("byref")), ("optional", p.get("optional"))) if on]
        out.append("`%s` %s%s" % (p["name"], type_text(p.get("type")), " (%s)" % ", ".join(flags) if flags else ""))
    return ", ".join(out)


def render(lib, notes):
    used, missing = set(), []

    def note(key):
        used.add(key)
        if key not in notes:
            missing.append(key)
            return ""
        return notes[key]

    def cell(text):
        return text.replace("|", "\\|")

    out = ["# Members and events of the VnExchange type library", "",
           "Written by `scripts/members_doc.py` from the type library of `vnexchanged` and",
           "`docs/members.notes`; edit the notes, not this file, then run the script (a test fails",
           "when this file is out of date). Names are case-insensitive; the Python client takes",
           "arguments by position or by name. Types: String `str`, Boolean `bool`, Integer (16 bits)",
           "and Long (32 bits) `int`, Currency `decimal.Decimal`, Date `datetime.datetime`. How the wire",
           "carries them: [protocol.md](protocol.md).", ""]
    for c in lib.get("classes", []):
        name = c["name"]
        how = ("creatable: `%s`" % c["progid"]) if c.get("creatable") and c.get("progid") else \
            "not creatable: the server hands it out"
        out += ["## %s" % name, "", note(name), "", "Interface `%s`, %s%s." % (
            c["interface"]["name"], how, "; a record: its properties travel with it" if c.get("snapshot") else ""), ""]
        out += ["| # | Member | Access | Type | Arguments | In Python | |", "|---|---|---|---|---|---|---|"]
        for m in c["interface"]["members"]:
            kind = "method" if "call" in m.get("kinds", []) else access(m)
            out.append("| %s | `%s` | %s | %s | %s | %s | %s |" % (
                m.get("dispid"), m["name"], kind, type_text(m.get("type")) if m.get("type", {}).get("vt") != "Empty"
                else "–", params_text(m) or "–", python_form(c, m), cell(note("%s.%s" % (name, m["name"])))))
        out.append("")
        ev = c.get("events")
        if ev:
            out += ["Events (`%s`; every argument is by reference: a handler's changes go back to the"
                    " component):" % ev["name"], ""]
            for e in ev.get("members", []):
                key = "%s.%s" % (name, e["name"])
                args = ", ".join(p["name"] for p in e.get("params", []))
                out += ["### %s(%s)" % (e["name"], args), "", note(key), ""]
                if e.get("params"):
                    out += ["| # | Argument | Type | |", "|---|---|---|---|"]
                    for i, p in enumerate(e["params"], 1):
                        out.append("| %d | `%s` | %s | %s |" % (i, p["name"], type_text(p.get("type")),
                                                             cell(note("%s.%s" % (key, p["name"])))))
                    out.append("")
    out += ["## Enumerations", ""]
    for e in lib.get("enums", []):
        out += ["`%s`:" % e["name"], "", "| Name | Value | |", "|---|---|---|"]
        for v in e.get("values", []):
            out.append("| `%s` | %d | %s |" % (v["name"], v["value"], cell(note("%s.%s" % (e["name"], v["name"])))))
        out.append("")
    problems = ["no note for %s" % k for k in missing]
    problems += ["the note %s names nothing in the type library" % k for k in sorted(set(notes) - used)]
    return "\n".join(out).rstrip("\n") + "\n", problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--server", default=os.path.join(ROOT, "build", "server", "vnexchanged"))
    ap.add_argument("--check", action="store_true", help="only compare with docs/members.md")
    args = ap.parse_args()
    text, problems = render(read_typelib(args.server), read_notes(NOTES))
    if problems:
        for p in problems:
            print("docs/members.notes: " + p, file=sys.stderr)
        return 1
    try:
        with open(OUT, encoding="utf-8") as f:
            old = f.read()
    except FileNotFoundError:
        old = ""
    if args.check:
        if old == text:
            return 0
        sys.stderr.writelines(difflib.unified_diff(old.splitlines(True), text.splitlines(True),
                                                   "docs/members.md", "from the type library"))
        print("docs/members.md is out of date: run scripts/members_doc.py", file=sys.stderr)
        return 1
    if old != text:
        with open(OUT, "w", encoding="utf-8") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
