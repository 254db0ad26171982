"""Python client for the VnExchange automation server.

Standard library only. It feels like COM automation from Python (pywin32):

    import vnexchange
    conn = vnexchange.connect()
    folder = conn.Dispatch("VnExchange.Folder")
    print(folder.Version, folder.State, conn.constants.sptAll)
    help(folder.ScanBackground)              # the signature from the type library

    for event in folder.scan("alice", "EXCH1", Abbreviated=False):
        if event.name == "NewFolder":
            print(event.Path, event.Size)
        for record in event.files:
            print(record.Filename, record.Size)

or with a handler class, as DispatchWithEvents has it:

    class Events:
        def OnNewFolder(self, Path, Size, *rest):
            print(Path, Size)
            return {"Path": Path.upper()}     # by-reference arguments changed

    folder = conn.DispatchWithEvents("VnExchange.Folder", Events)
    folder.ScanBackground("alice", "EXCH1", True, False, 0, 0)
    folder.wait_until_closed(timeout=60)

The component never raises NewState (that is how it is built): the end of a
background scan shows in State, which scan() and wait_until_closed() read.
Arguments go by position or by name; a method with arguments by reference
returns (result, out1, ...), as pywin32 does.

A handler that changes nothing may call conn.answer_event() first, and a
scan() loop event.answer(): the server then goes on with its scan while the
records that came with the event are read (copies from then on, which
cannot be kept for later).

Types: bool, int, float, str, bytes, decimal.Decimal (currency),
datetime.datetime (dates), None (empty and no object), proxies for objects.
"""

import base64
import datetime
import decimal
import inspect
import json
import os
import select
import shutil
import socket as _socket
import stat as _stat
import struct
import subprocess
import sys
import time
import traceback
import types
import warnings
import weakref

# The highest wire version this client speaks; the server may answer with a
# lower one (1: records as objects; 2: an event's records as rows).
PROTOCOL_VERSION = 2
PROTOCOLS = (1, 2)
_OLE_EPOCH = datetime.datetime(1899, 12, 30)
_timedelta = datetime.timedelta

__all__ = [
    "connect", "Dispatch", "DispatchWithEvents", "pump", "pump_until", "constants",
    "Connection", "VnExchangeError", "Currency", "Missing", "Event", "default_socket_path",
]

Currency = decimal.Decimal


class VnExchangeError(Exception):
    """A call failed: code and message of the reply, and the automation error
    (number, description, source) where the server gave one."""

    def __init__(self, code, message, data=None):
        super().__init__(message)
        self.code = code
        self.message = message
        self.data = data or {}

    @property
    def description(self):
        return self.data.get("description", self.message)

    @property
    def number(self):
        return self.data.get("number")


def default_socket_path():
    rt = os.environ.get("XDG_RUNTIME_DIR")
    if rt and rt.startswith("/"):
        return os.path.join(rt, "vnexchange", "vnexchanged.sock")
    return "/tmp/vnexchange-%d/vnexchanged.sock" % os.geteuid()


def _data_home():
    d = os.environ.get("XDG_DATA_HOME")
    if d and d.startswith("/"):
        return d
    home = os.environ.get("HOME")
    if not home:
        try:
            import pwd
            home = pwd.getpwuid(os.geteuid()).pw_dir
        except (ImportError, KeyError):
            home = None
    # Never a shared folder: what the registration names is run as this user.
    if not (home and home.startswith("/")):
        return None
    return os.path.join(home, ".local", "share")


def _registration_path():
    d = _data_home()
    return os.path.join(d, "vnexchange", "registration.json") if d else None


def _owners_only(st):
    return st.st_uid in (os.geteuid(), 0)


def _untrusted(path, program):
    """Why `path` may not be trusted by this user (None when it may): a
    regular file of this user or root that nobody else may write, in folders
    that nobody else may change (a sticky folder such as /tmp excepted)."""
    real = os.path.realpath(path)
    try:
        st = os.stat(real)
    except OSError as e:
        return "%s cannot be inspected: %s" % (real, e.strerror)
    if not _stat.S_ISREG(st.st_mode):
        return "%s is not a regular file" % real
    if not _owners_only(st):
        return "%s belongs to another user (uid %d)" % (real, st.st_uid)
    if st.st_mode & 0o022:
        return "%s may be changed by other users" % real
    if program and not os.access(real, os.X_OK):
        return "%s is not executable" % real
    d = os.path.dirname(real)
    while True:
        try:
            st = os.stat(d)
        except OSError as e:
            return "the folder %s cannot be inspected: %s" % (d, e.strerror)
        if not _owners_only(st):
            return "the folder %s belongs to another user (uid %d)" % (d, st.st_uid)
        if st.st_mode & 0o022 and not st.st_mode & _stat.S_ISVTX:
            return "the folder %s may be changed by other users" % d
        if d == "/":
            return None
        d = os.path.dirname(d)


def _find_server():
    """The real path of the server to start, checked as _untrusted() says;
    None when there is none. Raises when the registration or the program it
    names may not be trusted."""
    reg = _registration_path()
    if reg and os.path.exists(reg):
        why = _untrusted(reg, False)
        if why:
            raise VnExchangeError(-1, "The registration %s is not used: %s" % (reg, why))
        try:
            with open(os.path.realpath(reg), encoding="utf-8") as f:
                path = json.load(f).get("server")
        except (OSError, ValueError):
            path = None
        if path and os.access(path, os.X_OK):
            why = _untrusted(path, True)
            if why:
                raise VnExchangeError(-1, "The registered server %s is not started: %s" % (path, why))
            return os.path.realpath(path)
    path = shutil.which("vnexchanged")
    if path and os.path.isabs(path):
        why = _untrusted(path, True)
        if why:
            raise VnExchangeError(-1, "%s is not started: %s" % (path, why))
        return os.path.realpath(path)
    return None


def _check_socket_folder(path):
    """Nothing is sent to a socket in a folder that another user may have
    made or may change (the server's folder is the user's own, 0700)."""
    d = os.path.dirname(path) or "."
    try:
        st = os.stat(d)
    except FileNotFoundError:
        return  # nobody listens there; a server we start makes it
    except OSError as e:
        raise VnExchangeError(-1, "Cannot inspect the socket folder %s: %s" % (d, e.strerror))
    if not _stat.S_ISDIR(st.st_mode):
        raise VnExchangeError(-1, "The socket folder %s is not a folder" % d)
    if not _owners_only(st):
        raise VnExchangeError(-1, "The socket folder %s belongs to another user (uid %d)" % (d, st.st_uid))
    if st.st_mode & 0o022 and not st.st_mode & _stat.S_ISVTX:
        raise VnExchangeError(-1, "The socket folder %s may be changed by other users" % d)


def _peer_uid(sock):
    creds = sock.getsockopt(_socket.SOL_SOCKET, _socket.SO_PEERCRED, struct.calcsize("3i"))
    return struct.unpack("3i", creds)[1]


# ---- values on the wire -------------------------------------------------

_dates = {}  # the records of a message share its dates: each is made once


def _ole_to_datetime(days):
    d = _dates.get(days)
    if d is None:
        if len(_dates) > 4096:
            _dates.clear()  # the same dict: makers hold its get
        if days >= 0:  # the usual date, without a call more
            try:
                d = _OLE_EPOCH + _timedelta(days=days)
            except OverflowError:
                return None
        else:
            d = _ole_days_to_datetime(days)
        _dates[days] = d
    return d


def _ole_days_to_datetime(days):
    if days >= 0:
        linear = days
    else:  # negative dates keep a positive time of day behind the day number
        whole = int(days)
        linear = whole + (whole - days)
    try:
        return _OLE_EPOCH + _timedelta(days=linear)
    except OverflowError:
        return None


def _datetime_to_ole(dt):
    if dt.tzinfo is not None:
        dt = dt.astimezone().replace(tzinfo=None)
    delta = dt - _OLE_EPOCH
    linear = delta.days + (delta.seconds + delta.microseconds / 1e6) / 86400.0
    if linear >= 0:
        return linear
    day = int(linear // 1)
    frac = linear - day
    return day - frac if frac else float(day)


class _Missing:
    """An optional argument left out (sent as "missing")."""
    __slots__ = ()

    def __repr__(self):
        return "Missing"

    def __bool__(self):
        return False


Missing = _Missing()

# What each automation type reads as in Python (for signatures and docs).
_PY_TYPES = {"Empty": None, "Null": None, "Integer": int, "Long": int, "Double": float,
             "Currency": decimal.Decimal, "Date": datetime.datetime, "String": str, "Boolean": bool,
             "Variant": object, "Byte()": bytes, "Variant()": list}


def _annotation(t):
    vt = (t or {}).get("vt", "Empty")
    if vt == "Object":
        return t.get("name") or "object"
    if t.get("name"):  # an enumeration
        return int
    return _PY_TYPES.get(vt, object)


def _type_text(t):
    """The type as the type library names it: `String`, `Long (fState)`, `File`."""
    vt = (t or {}).get("vt", "Empty")
    name = (t or {}).get("name")
    if vt == "Object":
        return name or "Object"
    return "%s (%s)" % (vt, name) if name else vt


class _Member:
    """One member of an interface, as the type library describes it."""

    def __init__(self, j, owner):
        self.name = j["name"]
        self.dispid = j.get("dispid")
        self.kinds = tuple(j.get("kinds", ()))
        self.params = j.get("params", [])
        self.type = j.get("type") or {}
        self.owner = owner
        self.index = {p["name"].lower(): i for i, p in enumerate(self.params)}
        self.byref = tuple(i for i, p in enumerate(self.params) if p.get("byref"))
        self.is_call = "call" in self.kinds
        # A plain property reads as an attribute; the rest are called.
        self.is_property = not self.params and not self.is_call

    def bind(self, args, kw):
        """Positional and keyword arguments as one positional list; names
        match case-insensitively, gaps are Missing."""
        out = list(args)
        for k, v in kw.items():
            i = self.index.get(k.lower())
            if i is None:
                raise TypeError("%s() got an unexpected keyword argument %r" % (self.name, k))
            if i < len(args):
                raise TypeError("%s() got multiple values for argument %r" % (self.name, self.params[i]["name"]))
            while len(out) <= i:
                out.append(Missing)
            out[i] = v
        for i, v in enumerate(out):
            if v is Missing and not self.params[i].get("optional"):
                raise TypeError("%s() missing required argument %r" % (self.name, self.params[i]["name"]))
        return out

    def signature(self, with_self=True):
        P = inspect.Parameter
        ps = [P("self", P.POSITIONAL_OR_KEYWORD)] if with_self else []
        for p in self.params:
            ps.append(P(p["name"], P.POSITIONAL_OR_KEYWORD, annotation=_annotation(p.get("type")),
                        default=Missing if p.get("optional") else P.empty))
        result = _annotation(self.type)
        if self.byref:
            result = tuple
        return inspect.Signature(ps, return_annotation=result)

    def describe(self):
        """The member in one line: `ScanPST(PSTPath: String, ByRef DisplayPath: String, ...)`."""
        parts = []
        for p in self.params:
            text = "%s%s: %s" % ("ByRef " if p.get("byref") else "", p["name"], _type_text(p.get("type")))
            parts.append("[%s]" % text if p.get("optional") else text)
        if self.is_property:
            access = "/".join(k for k in ("get", "put") if k in self.kinds)
            return "%s: %s (%s)" % (self.name, _type_text(self.type), "read/write" if access == "get/put"
                                    else {"get": "read-only", "put": "write-only"}.get(access, access))
        head = "%s(%s)" % (self.name, ", ".join(parts))
        if self.type.get("vt", "Empty") != "Empty":
            head += " -> " + _type_text(self.type)
        return head

    def doc(self):
        kind = "property" if not self.is_call else "method"
        lines = [self.describe(), "",
                 "A %s of %s (dispatch id %s), as the type library declares it." % (kind, self.owner, self.dispid)]
        if self.params and not self.is_call:
            lines.append("Called with its index arguments: obj.%s(%s)." %
                         (self.name, ", ".join(p["name"] for p in self.params)))
        if any(p.get("optional") for p in self.params):
            lines.append("Optional arguments may be left out or given by name.")
        if self.byref:
            lines.append("Arguments by reference come back changed: the call returns (result, %s)." %
                         ", ".join(self.params[i]["name"] for i in self.byref))
        return "\n".join(lines)


class _Property:
    """A plain property: read from the server, unless the object came with a
    snapshot of it (an attribute of the instance, which wins)."""

    def __init__(self, member):
        self.member = member
        self.__doc__ = member.doc()

    def __get__(self, obj, cls=None):
        if obj is None:
            return self
        return obj._invoke(self.member.name, "get", ())[0]

    def __repr__(self):
        return "<property %s>" % self.member.describe()


def _make_method(m):
    name, lname, byref = m.name, m.name.lower(), m.byref
    kind = "call" if m.is_call else "get"

    def method(self, *args, **kw):
        if kw:
            args = m.bind(args, kw)
        conn = self._conn
        pf = conn._prefetch
        if pf is not None and kind == "get" and pf.member == lname and len(args) == 1 and pf.oid == self._oid:
            i = args[0]
            if type(i) is int and pf.first <= i <= pf.last:
                return pf.take(conn, i)
        value, out = self._invoke(name, kind, args)
        if not byref:
            return value
        return (value,) + tuple(out[i] if i in out else (args[i] if i < len(args) and args[i] is not Missing
                                                         else None) for i in byref)

    method.__name__ = method.__qualname__ = name
    method.__doc__ = m.doc()
    method.__signature__ = m.signature()
    return method


def _make_setter(m):
    def setter(self, *args):
        """Writes the property at the given index arguments: SetX(index..., value)."""
        self._invoke(m.name, "put", args)
    setter.__name__ = setter.__qualname__ = "Set" + m.name
    return setter


class _Prefetch:
    """What came with an event for its handler (Files(1..100)): decoded when
    read. Records come as objects (protocol 1) or as rows (protocol 2)."""

    __slots__ = ("oid", "member", "first", "last", "raw", "rows", "make", "taken", "live", "answered")

    def __init__(self, conn, oid, pf):
        self.oid = oid
        self.member = pf["member"].lower()
        self.first, self.last = pf.get("first", 0), pf.get("last", -1)
        self.raw = pf.get("values") or {}
        rows = pf.get("rows")
        self.rows = {r[0]: r for r in rows} if rows else None
        self.make = conn._row_maker(pf) if rows else None
        self.taken = {}
        self.live = True  # while the event's handler runs and its event is not answered
        self.answered = False

    def take(self, conn, i):
        taken = self.taken
        v = taken.get(i, Missing)
        if v is Missing:
            row = self.rows.pop(i, None) if self.rows else None
            if row is not None:
                v = self.make(row, self)
            elif self.raw:
                raw = self.raw.pop(str(i), None)
                v = None if raw is None else conn.decode(raw)
            else:
                v = None
            taken[i] = v
        return v

    def release(self, conn):
        """Gives back the references of what the handler did not read (rows hold none)."""
        for raw in self.raw.values():
            conn._release_refs_in(raw)
        self.raw = {}


def _cell_date(conn, v):
    t = type(v)
    if t is float or t is int:
        return _ole_to_datetime(v)
    return v if v is None else conn.decode(v)


def _cell_currency(conn, v):
    return decimal.Decimal(v) if type(v) is str else (v if v is None else conn.decode(v))


def _cell_plain(conn, v):
    t = type(v)
    return conn.decode(v) if t is dict or t is list else v


_CELLS = {"Date": _cell_date, "Currency": _cell_currency}

# What a cell of a declared type is in its plain form; anything else (a
# tagged value, an array, a cell of another type) takes the general way.
_PLAIN_CELL = {"String": "type(c{0}) is not str", "Integer": "type(c{0}) is not int",
               "Long": "type(c{0}) is not int", "Boolean": "type(c{0}) is not bool",
               "Double": "type(c{0}) is not float and type(c{0}) is not int"}


def _make_row_maker(conn, class_name, columns, types):
    """Makes records of one class from rows of these columns: a copy of the
    record's properties, without a reference to the record on the server.

    Rows of a scan come by the hundred thousand, so the usual row (every
    cell in the plain form of its declared type) is made by a function
    written for these columns: one unpacking, one test per cell, the dates
    from their cache, one dict. Any other row goes the general way."""
    cls = conn._pyclass(class_name)._Row
    columns = tuple(columns)
    types = tuple(types)
    converted = [(i, _CELLS[t]) for i, t in enumerate(types[:len(columns)]) if t in _CELLS]
    plain = [i for i in range(len(columns)) if i >= len(types) or types[i] not in _CELLS]
    new = object.__new__

    def general(row, pf):
        vals = row[1:len(columns) + 1]
        n = len(vals)  # a short row leaves the rest to be read from the server
        for i, f in converted:
            if i < n:
                vals[i] = f(conn, vals[i])
        for i in plain:
            if i < n:
                vals[i] = _cell_plain(conn, vals[i])
        p = new(cls)
        d = p.__dict__
        d.update(zip(columns, vals))
        d["_row"] = (pf, row[0])
        return p

    # The written function names the columns only through K0, K1, ... (bound
    # below), never in its text: names that came from the server are data.
    n = len(columns)
    cells = ["c%d" % i for i in range(n)]
    body = ["def make(row, pf):",
            "    try:",
            "        pos, %s = row" % "".join(c + ", " for c in cells)]
    tests = []
    for i in range(n):
        t = types[i] if i < len(types) else None
        if t == "Date":
            body.append("        v{0} = dget(c{0})".format(i))  # a tagged value or array is unhashable
            body.append("        if v{0} is None and c{0} is not None:".format(i))
            body.append("            v{0} = ole(c{0}) if type(c{0}) is float else date(c{0})".format(i))
        elif t == "Currency":
            body.append("        if type(c{0}) is not str: return general(row, pf)".format(i))
            body.append("        v{0} = Dec(c{0})".format(i))
        else:
            test = _PLAIN_CELL.get(t, "type(c{0}) is dict or type(c{0}) is list").format(i)
            if t in _PLAIN_CELL:
                test = "(%s and c%d is not None)" % (test, i)
            tests.append(test)
            body.append("        v{0} = c{0}".format(i))
    if tests:
        body.insert(3, "        if %s: return general(row, pf)" % " or ".join(tests))
    body += ["    except (TypeError, ValueError):",
             "        return general(row, pf)",
             "    p = new(cls)",
             "    d = p.__dict__"]
    body += ["    d[K%d] = v%d" % (i, i) for i in range(n)]
    body += ["    d['_row'] = (pf, pos)",
             "    return p"]
    # The date cache is read without a call; a date not in it is converted
    # (and kept) by _cell_date, as every other date is.
    ns = {"general": general, "new": new, "cls": cls, "dget": _dates.get, "Dec": decimal.Decimal,
          "ole": _ole_to_datetime, "date": lambda v: _cell_date(conn, v)}
    ns.update(("K%d" % i, c) for i, c in enumerate(columns))
    exec("\n".join(body), ns)
    return ns["make"]


class Connection:
    """One connection to the server: one apartment there. Closing it releases
    every object it holds."""

    def __init__(self, sock, path, protocol=PROTOCOL_VERSION):
        self._sock = sock
        self.path = path
        self._buf = b""
        self._next_id = 1
        self._waiting = set()   # ids of calls waiting for their reply
        self._replies = {}      # replies read while another call waited
        self._pending_releases = {}
        self._sinks = {}  # cookie -> weak reference to the events proxy or a scan's collector
        self._prefetch = None  # a _Prefetch while a handler runs
        self._serving = None  # [id, answered, prefetch] of the event whose handler runs
        self._classes = {}
        self._pyclasses = {}
        self._row_makers = {}
        self._proxies = weakref.WeakValueDictionary()
        self._closed = False
        hello = self._call("hello", {"protocol": protocol, "client": "python"})
        self.protocol = hello.get("protocol")
        if self.protocol not in PROTOCOLS or self.protocol > protocol:
            raise VnExchangeError(-1, "Protocol %r is not supported" % self.protocol)
        self.server_version = hello.get("version")
        lib = self._call("typelib", {})
        self.typelib = lib
        for c in lib.get("classes", []):
            self._classes[c["name"]] = c
        self.enums = {e["name"]: {v["name"]: v["value"] for v in e["values"]} for e in lib.get("enums", [])}
        self.constants = Constants(self.enums)

    # -- framing --
    def _send(self, message):
        """Sends `message`, preceded by the pending releases in the same
        write: a handler's records go back before the server goes on with
        its scan, so that neither side holds more than an event's worth."""
        if self._closed:
            raise VnExchangeError(-1, "The connection is closed")
        data = (json.dumps(message, separators=(",", ":")) + "\n").encode("utf-8")
        releases = self._take_releases()
        if releases is not None:
            data = (json.dumps(releases, separators=(",", ":")) + "\n").encode("utf-8") + data
        try:
            self._sock.sendall(data)
        except OSError as e:
            self._closed = True
            raise VnExchangeError(-1, "The server went away: %s" % e)

    def _read_message(self, timeout=None):
        """Next message, or None when `timeout` runs out first."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            end = self._buf.find(b"\n")
            if end >= 0:
                break
            if self._closed:
                raise VnExchangeError(-1, "The connection is closed")
            chunk = self._recv_soon()
            if chunk is None:
                wait = None if deadline is None else max(0.0, deadline - time.monotonic())
                r, _, _ = select.select([self._sock], [], [], wait)
                if not r:
                    return None
                chunk = self._recv_soon()
                if chunk is None:
                    continue
            if not chunk:
                self._closed = True
                raise VnExchangeError(-1, "The server closed the connection")
            self._buf += chunk
        line = self._buf[:end]
        self._buf = self._buf[end + 1:]
        return json.loads(line)

    def _recv_soon(self):
        """What the server sent, looking for it for a moment before giving up:
        replies follow requests closely, and a process put to sleep is slow to
        wake. None when nothing came."""
        until = time.monotonic() + 0.0001
        while True:
            try:
                return self._sock.recv(1 << 20, _socket.MSG_DONTWAIT)
            except (BlockingIOError, InterruptedError):
                if time.monotonic() >= until:
                    return None

    def _take_releases(self):
        """The pending releases as one notification (None when none); clears them."""
        if not self._pending_releases:
            return None
        pending, self._pending_releases = self._pending_releases, {}
        return {"jsonrpc": "2.0", "method": "release",
                "params": {"objects": [[oid, count] for oid, count in pending.items()]}}

    def _flush_releases(self):
        if self._pending_releases and not self._closed:
            self._send(self._take_releases())

    def _begin(self, method, params):
        """Sends a call; its reply is waited for with _finish()."""
        rid = self._next_id
        self._next_id += 1
        self._send({"jsonrpc": "2.0", "id": rid, "method": method, "params": params})
        self._waiting.add(rid)
        return rid

    def _step(self, timeout=None):
        """Reads and handles one message: serves a request, or keeps a reply
        for the call that waits for it. False when `timeout` ran out first."""
        msg = self._read_message(timeout)
        if msg is None:
            return False
        if "method" in msg:
            self._serve_request(msg)
        elif msg.get("id") in self._waiting:
            # An outer call's reply may be read by a call made inside an event
            # handler: kept for the outer call.
            self._replies[msg["id"]] = msg
        return True

    def _finish(self, rid):
        try:
            while rid not in self._replies:
                self._step()
        finally:
            self._waiting.discard(rid)
        msg = self._replies.pop(rid)
        if "error" in msg:
            e = msg["error"]
            raise VnExchangeError(e.get("code"), e.get("message"), e.get("data"))
        return msg.get("result")

    def _call(self, method, params):
        return self._finish(self._begin(method, params))

    def _serve_request(self, msg):
        rid = msg.get("id")
        if msg.get("method") != "event":
            if rid is not None:
                self._send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32601, "message": "Method not found"}})
            return
        p = msg.get("params", {})
        ref = self._sinks.get(p.get("cookie"))
        target = ref() if ref else None
        if isinstance(target, _Collector):
            target.held.append((rid, p))  # answered when the scan's loop moves on
            return
        handler = getattr(target, "On" + p.get("event", ""), None) if target is not None else None
        changed = None
        error = None
        pf = p.get("prefetch")
        if handler is not None:
            args = [self.decode(a) for a in p.get("args", [])]
            saved = self._prefetch
            mine = None
            if pf:
                # What the handler reads first came with the event (Files(1..100));
                # any call that may change it drops the copy (see CDispatch._invoke).
                mine = self._prefetch = _Prefetch(self, target._oid, pf)
            serving = [rid, False, mine]
            outer, self._serving = self._serving, serving
            try:
                changed = handler(*args)
            except Exception:  # a failing handler changes nothing
                traceback.print_exc()
                error = "handler raised " + traceback.format_exc(limit=1).strip().splitlines()[-1]
            finally:
                self._serving = outer
                if mine is not None:
                    self._keep_rows(mine)
                self._drop_prefetch()
                self._prefetch = saved
            if serving[1]:  # answered by answer_event(): the server has gone on
                if isinstance(changed, dict) and changed:
                    warnings.warn("On%s returned changed arguments after answer_event(); they were not sent"
                                  % p.get("event", ""), RuntimeWarning, stacklevel=2)
                return
        elif pf:
            for v in (pf.get("values") or {}).values():
                self._release_refs_in(v)
        if rid is None:
            return
        self._answer_event(rid, changed, error)

    def answer_event(self):
        """Answers the event whose handler runs now, with no changed
        arguments, before the handler returns: the server goes on with its
        work (a scan: its next records) while the handler finishes its own.
        For a handler that only reads, this lets the two run side by side.
        After it, what came with the event stays readable as copies until
        the handler returns, but a record of it can no longer be kept for
        later, written to or passed on, what the handler returns is not sent,
        and a call the handler makes may have the server's next event served
        inside it. False when no handler runs, its event was answered
        already, or the event came without the records that the handler
        reads first (it is then answered when the handler returns, as
        usual: reading them from the server after the answer could give the
        next event's)."""
        s = self._serving
        if s is None or s[1] or s[2] is None or self._closed:
            return False
        s[1] = True
        s[2].live = False
        s[2].answered = True
        if s[0] is not None:  # a notification wants no answer
            self._answer_event(s[0], None)
        return True

    def _answer_event(self, rid, changed, error=None):
        if error:
            self._send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32000, "message": error}})
            return
        result = None
        if isinstance(changed, dict) and changed:
            result = {"args": {str(k): self.encode(v) for k, v in changed.items()}}
        self._send({"jsonrpc": "2.0", "id": rid, "result": result})

    def _keep_rows(self, pf, held=(), kept=()):
        """Records that came as rows and that something still holds when the
        event ends (a handler kept them) get their server object now, while
        it can still be read from its slot, so that they can be written or
        passed on later. What is only read costs nothing. The references
        counted: the prefetch's own, the loop's, getrefcount's argument, and
        one more for those in `held` (ids of records an Event lists). Those
        in `kept` are kept whatever their count."""
        if pf.answered:  # the server has gone on: its slots hold other records now
            pf.taken = {}
            return
        kept = {id(r) for r in kept}
        getrefcount = sys.getrefcount
        for rec in pf.taken.values():
            if not kept and getrefcount(rec) <= 3:
                continue  # read and let go: the usual record
            if isinstance(rec, CDispatch) and rec._oid is None and "_live" not in rec.__dict__ and \
                    (id(rec) in kept or sys.getrefcount(rec) > (4 if id(rec) in held else 3)):
                try:
                    rec._resolve()
                except VnExchangeError:
                    pass  # no longer in its slot: it stays a copy
        pf.taken = {}  # the records point at the prefetch: no cycle to wait for the collector
        pf.live = False

    def _drop_prefetch(self):
        pf, self._prefetch = self._prefetch, None
        if pf is not None:
            pf.release(self)

    def pump(self, timeout=0.0):
        """Serves the server's events for up to `timeout` seconds."""
        self._flush_releases()
        deadline = time.monotonic() + timeout
        while self._step(max(0.0, deadline - time.monotonic())):
            pass

    def pump_until(self, predicate, timeout=None):
        """Serves events until predicate() is true; False if `timeout` ran out."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while not predicate():
            if deadline is not None and time.monotonic() >= deadline:
                return False
            self.pump(0.05 if deadline is None else min(0.05, max(0.0, deadline - time.monotonic())))
        return True

    def close(self):
        if self._closed:
            return
        self._closed = True
        try:
            self._sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- values --
    def encode(self, v):
        if v is None:
            return None
        if v is Missing:
            return {"$t": "missing"}
        if isinstance(v, bool):
            return v
        if isinstance(v, int):
            if -2**31 <= v < 2**31:
                return v
            return {"$t": "cy", "v": str(v)} if abs(v) < 922337203685477 else float(v)
        if isinstance(v, float):
            if v != v or v in (float("inf"), float("-inf")):
                return {"$t": "r8", "v": "nan" if v != v else ("inf" if v > 0 else "-inf")}
            return v
        if isinstance(v, decimal.Decimal):
            return {"$t": "cy", "v": format(v, "f")}
        if isinstance(v, datetime.datetime):
            return {"$t": "date", "v": _datetime_to_ole(v)}
        if isinstance(v, datetime.date):
            return {"$t": "date", "v": _datetime_to_ole(datetime.datetime(v.year, v.month, v.day))}
        if isinstance(v, (bytes, bytearray)):
            return {"$t": "bytes", "v": base64.b64encode(bytes(v)).decode("ascii")}
        if isinstance(v, str):
            return v
        if isinstance(v, (list, tuple)):
            return [self.encode(x) for x in v]
        if isinstance(v, CDispatch):
            return {"$t": "obj", "id": v._oid if v._oid is not None else v._resolve()._oid}
        raise TypeError("cannot send a value of type %s" % type(v).__name__)

    def decode(self, j):
        t = type(j)
        if t is dict:
            f = _TAGGED.get(j.get("$t"))
            if f is None:
                raise VnExchangeError(-1, "unknown value from the server: %r" % (j,))
            return f(self, j)
        if t is list:
            return [self.decode(x) for x in j]
        return j

    def _release_refs_in(self, j):
        """Gives back the references that a value not decoded holds."""
        if type(j) is dict:
            if j.get("$t") == "obj" and j.get("id") is not None:
                self._release_later(j["id"], 1)
        elif type(j) is list:
            for x in j:
                self._release_refs_in(x)

    def _row_maker(self, pf):
        key = (pf.get("class"), tuple(pf.get("columns") or ()), tuple(pf.get("types") or ()))
        make = self._row_makers.get(key)
        if make is None:
            make = self._row_makers[key] = _make_row_maker(self, *key)
        return make

    def _pyclass(self, name):
        cls = self._pyclasses.get(name)
        if cls is None:
            cls = self._pyclasses[name] = _make_class(self, self._classes.get(name, {"name": name}))
        return cls

    def _proxy(self, j):
        oid = j.get("id")
        if oid is None:
            return None
        cls = self._pyclass(j.get("class"))
        props = j.get("props")
        if props is not None and cls._snapshot:
            # A record: its properties become plain attributes. Each arrival
            # is a proxy of its own holding the one reference that came with it.
            p = object.__new__(cls)
            d = p.__dict__
            for k, v in props.items():
                t = type(v)
                d[k] = _TAGGED[v.get("$t")](self, v) if t is dict else (self.decode(v) if t is list else v)
            d["_oid"] = oid
            d["_refs"] = 1
            return p
        p = self._proxies.get(oid)
        if p is None:
            p = object.__new__(cls)
            p.__dict__.update(_oid=oid, _refs=1)
            self._proxies[oid] = p
        else:
            p.__dict__["_refs"] += 1
        if props:
            p.__dict__.update({k: self.decode(v) for k, v in props.items()})
        return p

    def _release_later(self, oid, count):
        if not self._closed:
            self._pending_releases[oid] = self._pending_releases.get(oid, 0) + count

    # -- objects --
    def Dispatch(self, progid):
        return self.decode(self._call("create", {"progid": progid}))

    def DispatchWithEvents(self, progid, handler_class):
        """Creates the object with handler_class's On<Event> methods connected
        to its events; the result is both the handler and the object."""
        j = self._call("create", {"progid": progid})
        base = self._pyclass(j.get("class"))
        cls = type(handler_class.__name__ + "WithEvents", (handler_class, base), {})
        inst = object.__new__(cls)
        inst.__dict__.update(_oid=j["id"], _refs=1)
        self._proxies[j["id"]] = inst
        init = getattr(handler_class, "__init__", None)
        if init is not None and init is not object.__init__:
            try:
                init(inst)
            except TypeError:
                pass
        r = self._call("advise", {"object": inst._oid, "prefetch": True})
        inst.__dict__["_cookie"] = r["cookie"]
        self._sinks[r["cookie"]] = weakref.ref(inst)
        return inst


_TAGGED = {
    "i2": lambda c, j: int(j["v"]),
    "cy": lambda c, j: decimal.Decimal(j["v"]),
    "date": lambda c, j: _ole_to_datetime(j["v"]),
    "bytes": lambda c, j: base64.b64decode(j["v"]),
    "r8": lambda c, j: float(j["v"]),
    "null": lambda c, j: None,
    "missing": lambda c, j: None,
    "obj": lambda c, j: c._proxy(j),
}


class Constants:
    """The enumerations of the type library: conn.constants.sptAll, and by
    enumeration, conn.constants.fState.Closed."""

    def __init__(self, enums):
        for ename, values in enums.items():
            for name, value in values.items():
                self.__dict__.setdefault(name, value)
        for ename, values in enums.items():
            self.__dict__.setdefault(ename, types.SimpleNamespace(**values))

    def __repr__(self):
        return "<VnExchange constants: %s>" % ", ".join(sorted(self.__dict__))


class CDispatch:
    """A proxy for one server object. Properties read and write as
    attributes; methods and parameterised properties are called, with
    positional or keyword arguments. Each class of the type library gets a
    subclass of its own (see _make_class)."""

    _conn = None
    _oid = None  # none for a record that came as a row: a copy, see _resolve()
    _info = {"name": "?"}
    _members = {}
    _snapshot = False

    def _resolve(self):
        """The record on the server that a row copy stands for, read again
        from its slot while its event is handled (and kept from then on)."""
        d = self.__dict__
        live = d.get("_live")
        if live is not None:
            return live
        pf, pos = d["_row"]
        name = type(self)._info.get("name")
        if not pf.live:
            raise VnExchangeError(-1, "This %s is a copy that came with an event that has %s; to change "
                                      "it or pass it on, read it with Files(%d) while the event is handled%s"
                                  % (name, "been answered" if pf.answered else "ended", pos,
                                     " and before it is answered" if pf.answered else ""))
        conn = self._conn
        r = conn._call("invoke", {"object": pf.oid, "member": pf.member, "kind": "get", "args": [pos]})
        live = conn.decode(r.get("value"))
        if live is None or ("UID" in d and live.__dict__.get("UID", d["UID"]) != d["UID"]):
            raise VnExchangeError(-1, "This %s is no longer at Files(%d)" % (name, pos))
        d["_live"] = live
        return live

    def _invoke(self, name, kind, args=()):
        """Invokes a member; returns (value, {argument index: new value})."""
        if self._oid is None:
            return self._resolve()._invoke(name, kind, args)
        conn = self._conn
        if kind != "get" and conn._prefetch is not None:
            conn._drop_prefetch()  # a put or a method may change what was sent
        args = list(args)
        while args and args[-1] is Missing:
            args.pop()
        r = conn._call("invoke", {"object": self._oid, "member": name, "kind": kind,
                                  "args": [conn.encode(a) for a in args]})
        byref = {int(k): conn.decode(v) for k, v in (r.get("byref") or {}).items()}
        return conn.decode(r.get("value")), byref

    def __getattr__(self, name):
        # Only names that are not spelled as the type library spells them get here.
        if name.startswith("__"):
            raise AttributeError(name)
        m = type(self)._members.get(name.lower())
        if m is None or m.name == name:
            raise AttributeError("%s has no member %s" % (type(self)._info.get("name"), name))
        return getattr(self, m.name)

    def __setattr__(self, name, value):
        m = None if name[:1] == "_" else type(self)._members.get(name.lower())
        if m is None:  # handlers keep their own state on the proxy
            object.__setattr__(self, name, value)
            return
        self._invoke(m.name, "put", (value,))
        # A snapshot is no longer what the server holds: read it from there next.
        self.__dict__.pop(m.name, None)
        live = self.__dict__.get("_live")
        if live is not None:
            live.__dict__.pop(m.name, None)

    def __dir__(self):
        names = {m.name for m in type(self)._members.values()}
        names.update(n for n in dir(type(self)) if not n.startswith("_"))
        names.update(n for n in self.__dict__ if not n.startswith("_"))
        return sorted(names)

    def __eq__(self, other):
        if self._oid is None or not isinstance(other, CDispatch) or other._oid is None:
            return self is other
        return self._oid == other._oid and self._conn is other._conn

    def __hash__(self):
        return hash((id(self._conn), self._oid)) if self._oid is not None else id(self)

    def __repr__(self):
        return "<VnExchange.%s object %s>" % (type(self)._info.get("name"), self.__dict__.get("_oid"))



class _Counted:
    """Proxies that hold references on the server give them back when they go."""

    def __del__(self):
        try:
            conn = self._conn
            d = self.__dict__
            cookie = d.get("_cookie")
            if cookie is not None:
                conn._sinks.pop(cookie, None)
            refs = d.get("_refs")
            if refs:
                conn._release_later(d["_oid"], refs)
        except Exception:
            pass


class Event:
    """One event of a scan, handed out by Folder.scan() while the component
    waits for it. Its arguments read as attributes (`event.Path`) or from
    `event.args`; assigning one (`event.Path = ...`) sends it back changed, as
    a handler's by-reference arguments are. `event.files` are the records
    the folder holds now (Files(1), Files(2), ... up to the first empty one).
    A loop that changes nothing may call `event.answer()` first: the server
    goes on with its scan while the loop reads `event.files`."""

    def __init__(self, folder, name, params, args):
        object.__setattr__(self, "name", name)
        object.__setattr__(self, "folder", folder)
        object.__setattr__(self, "args", dict(zip(params, args)))
        object.__setattr__(self, "changed", {})
        object.__setattr__(self, "_lower", {p.lower(): p for p in params})
        object.__setattr__(self, "_files", None)
        object.__setattr__(self, "_answer", None)  # set by the scan's loop while the event waits

    def answer(self):
        """Answers the event now, with no changed arguments, instead of when
        the loop moves on: the server goes on with its scan meanwhile. The
        records stay readable in `files` (taken first; copies from then on,
        which cannot be kept for later, written or passed on), and changing
        an argument after it is an error. False when it was answered
        already."""
        a = self.__dict__["_answer"]
        if a is None:
            return False
        self.files
        object.__setattr__(self, "_answer", None)
        object.__setattr__(self, "_answered", True)
        a()
        return True

    @property
    def files(self):
        if self._files is None:
            out = []
            for i in range(1, 101):
                r = self.folder.Files(i)
                if r is None:
                    break
                out.append(r)
            object.__setattr__(self, "_files", out)
        return self._files

    def __getattr__(self, name):
        key = self.__dict__["_lower"].get(name.lower())
        if key is None:
            raise AttributeError("event %s has no argument %s" % (self.__dict__["name"], name))
        return self.__dict__["args"][key]

    def __setattr__(self, name, value):
        key = self._lower.get(name.lower())
        if key is None:
            raise AttributeError("event %s has no argument %s" % (self.name, name))
        if self.__dict__.get("_answered"):
            raise VnExchangeError(-1, "The %s event has been answered: %s can no longer be changed" % (self.name, key))
        self.args[key] = value
        self.changed[key] = value

    def __repr__(self):
        return "<event %s %r>" % (self.name, self.args)


class _Collector:
    """The sink of a scan run by Folder.scan(): keeps the events, unanswered,
    for the loop that hands them out."""

    def __init__(self):
        self.held = []


class _FolderHelpers:
    """What script authors run most, on top of the type library's members."""

    def wait_until_closed(self, timeout=None):
        """Serves this connection's events until State is Closed (0); False
        when `timeout` seconds ran out first. The component never raises
        NewState (that is how it is built): State is read between events."""
        return self._conn.pump_until(lambda: self.State == 0, timeout)

    def scan(self, Account, Homeserver, Abbreviated=True, Logging=False, StartPathType=0, dirIndexAbove=0):
        """Runs ScanBackground and yields every event of the scan as an Event,
        while the component waits for it:

            for event in folder.scan("ann", "EXCH1", Abbreviated=False):
                if event.name == "NewFolder":
                    print(event.Path, event.Size)
                for record in event.files:  # NewFolder and NewFileset alike
                    print(record.Filename, record.Size)

        The loop ends when State is Closed. Breaking out of it cancels the
        scan. The component never raises NewState (that is how it is built):
        State is read whenever no event came for a moment."""
        return self._scan_events(lambda: self.ScanBackground(Account, Homeserver, Abbreviated, Logging,
                                                             StartPathType, dirIndexAbove), None)

    def scan_pst(self, PSTPath, DisplayPath="PST:\\", dirIndexAbove=0, CurrLevel=1, Abbreviated=None, Logging=None):
        """Runs ScanPST and yields every event as scan() does; the loop ends
        when the call returns. Breaking out of it cancels the scan.
        ScanPST takes Abbreviated and Logging from the properties of those
        names: given here, they are stored there first (as scan() and the
        C++ client do); left out, the component's settings stand."""
        if Abbreviated is not None:
            self.Abbreviated = Abbreviated
        if Logging is not None:
            self.Logging = Logging
        conn = self._conn
        args = [conn.encode(a) for a in (PSTPath, DisplayPath, dirIndexAbove, CurrLevel)]
        return self._scan_events(None, lambda: conn._begin("invoke", {"object": self._oid, "member": "ScanPST",
                                                                      "kind": "call", "args": args}))

    def _scan_events(self, start, begin):
        conn = self._conn
        collector = _Collector()
        r = conn._call("advise", {"object": self._oid, "prefetch": True})
        cookie = r["cookie"]
        pf = r.get("prefetch")
        conn._sinks[cookie] = lambda: collector
        events = {m["name"]: [p["name"] for p in m.get("params", [])]
                  for m in type(self)._info.get("events", {}).get("members", [])}
        call = [None]  # the id of the ScanPST call while it runs

        def next_event():
            """The next event held for us, or None once the scan has ended."""
            while not collector.held:
                if call[0] is not None:
                    if call[0] in conn._replies:
                        rid, call[0] = call[0], None
                        conn._finish(rid)
                        return None
                    conn._step()
                elif not conn._step(0.05) and not collector.held and self.State == 0:
                    return None
            return collector.held.pop(0)

        try:
            if start is not None:
                start()
            else:
                call[0] = begin()
            while True:
                held = next_event()
                if held is None:
                    break
                erid, p = held
                name = p.get("event", "")
                ev = Event(self, name, events.get(name, []), [conn.decode(a) for a in p.get("args", [])])
                saved = conn._prefetch
                mine = None
                if pf and p.get("prefetch"):
                    mine = conn._prefetch = _Prefetch(conn, self._oid, p["prefetch"])
                answered = []

                def answer(erid=erid, mine=mine, answered=answered):  # holds no reference to the event
                    answered.append(True)
                    if mine is not None:
                        mine.live = False
                        mine.answered = True
                    if erid is not None and not conn._closed:
                        conn._answer_event(erid, None)
                object.__setattr__(ev, "_answer", answer)
                try:
                    yield ev
                finally:
                    object.__setattr__(ev, "_answer", None)
                    if mine is not None:
                        files = ev.__dict__["_files"] or ()
                        # A kept event (references beyond the generator's, the
                        # loop's and getrefcount's) keeps its records too.
                        conn._keep_rows(mine, {id(r) for r in files}, files if sys.getrefcount(ev) > 3 else ())
                    conn._drop_prefetch()
                    conn._prefetch = saved
                    if erid is not None and not conn._closed and not answered:
                        conn._answer_event(erid, ev.changed)
        finally:
            if not conn._closed:
                # Stopped early: the scan is cancelled and its remaining events answered.
                if call[0] is not None or (start is not None and self.State != 0):
                    try:
                        self.Cancel()
                        while True:
                            held = next_event()
                            if held is None:
                                break
                            erid, p = held
                            for v in (p.get("prefetch", {}).get("values") or {}).values():
                                conn._release_refs_in(v)
                            if erid is not None:
                                conn._answer_event(erid, None)
                    except VnExchangeError:
                        pass
                conn._sinks.pop(cookie, None)
                conn._call("unadvise", {"cookie": cookie})


_HELPERS = {"Folder": _FolderHelpers}


def _make_class(conn, info):
    """A Python class for one class of the type library: a property per
    plain property, a method (with its signature) per method and
    parameterised property."""
    name = info.get("name") or "Object"
    members = {}
    ns = {"_conn": conn, "_info": info, "_members": members, "_snapshot": bool(info.get("snapshot")),
          "__module__": __name__, "__qualname__": name}
    lines = []
    for j in info.get("interface", {}).get("members", []):
        m = _Member(j, info.get("progid") or name)
        members[m.name.lower()] = m
        ns[m.name] = _Property(m) if m.is_property else _make_method(m)
        if m.params and "put" in m.kinds:
            ns["Set" + m.name] = _make_setter(m)
        lines.append("    " + m.describe())
    doc = ["%s%s, from the type library." % (info.get("progid") or name,
                                              " (a record: its properties arrive with it)" if ns["_snapshot"] else "")]
    if lines:
        doc += ["", "Members:"] + lines
    ev = info.get("events")
    if ev:
        doc += ["", "Events (On<Event> methods of a DispatchWithEvents handler):"]
        doc += ["    " + _Member(e, name).describe() for e in ev.get("members", [])]
    ns["__doc__"] = "\n".join(doc)
    helpers = _HELPERS.get(name)
    # Records that came as rows are instances of the class itself; what the
    # server counts references for, of its subclass that gives them back.
    row = type(name, (helpers, CDispatch) if helpers else (CDispatch,), ns)
    row._Row = row
    return type(name, (_Counted, row), {"__module__": __name__, "__qualname__": name, "__doc__": ns["__doc__"]})


# ---- module-level convenience, as in pywin32 --------------------------------

_default = None
_started = []  # servers this process started; they exit by themselves when idle


def connect(socket=None, start=True, timeout=10.0, protocol=PROTOCOL_VERSION):
    """Connects to the server on `socket` (default: the per-user socket),
    starting `vnexchanged --embedding` when none listens and `start` is true.
    Nothing is sent to a socket whose folder another user owns or may change,
    nor to a server of another user; only a server program that may be
    trusted (as _untrusted() says) is started. `protocol` is the highest wire
    version to speak (the server may choose a lower one)."""
    path = socket or default_socket_path()
    _check_socket_folder(path)
    deadline = time.monotonic() + timeout
    started = False
    while True:
        s = _socket.socket(_socket.AF_UNIX, _socket.SOCK_STREAM)
        try:
            s.connect(path)
            # The server checks that its clients are its own user; we check
            # the same of the server before anything is sent.
            uid = _peer_uid(s)
            if uid != os.geteuid():
                s.close()
                raise VnExchangeError(-1, "The server on %s belongs to another user (uid %d)" % (path, uid))
            return Connection(s, path, protocol)
        except (FileNotFoundError, ConnectionRefusedError):
            s.close()
            if not start:
                raise VnExchangeError(-1, "No server listens on %s" % path)
            if not started:
                server = _find_server()
                if not server:
                    raise VnExchangeError(-1, "vnexchanged is neither registered nor on PATH")
                _started.append(subprocess.Popen(
                    [server, "--embedding", "--socket", path], stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True))
                started = True
            if time.monotonic() > deadline:
                raise VnExchangeError(-1, "The server did not start within %s s" % timeout)
            time.sleep(0.02)


def _conn(conn):
    global _default
    if conn is not None:
        return conn
    if _default is None or _default._closed:
        _default = connect()
    return _default


def Dispatch(progid, conn=None):
    return _conn(conn).Dispatch(progid)


def DispatchWithEvents(progid, handler_class, conn=None):
    return _conn(conn).DispatchWithEvents(progid, handler_class)


def pump(timeout=0.0, conn=None):
    _conn(conn).pump(timeout)


def pump_until(predicate, timeout=None, conn=None):
    return _conn(conn).pump_until(predicate, timeout)
