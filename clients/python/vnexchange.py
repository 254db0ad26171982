"""Python client for the VnExchange automation server.

Standard library only. It feels like COM automation from Python:

    import vnexchange
    folder = vnexchange.Dispatch("VnExchange.Folder")
    print(folder.Version, folder.State)

    class Events:
        def OnNewFolder(self, Path, Size, *rest):
            print(Path, Size)
            return {"Path": Path.upper()}     # by-reference arguments changed

    folder = vnexchange.DispatchWithEvents("VnExchange.Folder", Events)
    folder.ScanBackground("alice", "exch1", True, False, 0, 0)
    vnexchange.pump_until(lambda: folder.State == 0, timeout=60)

Types: bool, int, float, str, bytes, decimal.Decimal (currency),
datetime.datetime (dates), None (empty and no object), proxies for objects.
"""

import base64
import datetime
import decimal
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
import weakref

PROTOCOL_VERSION = 1
_OLE_EPOCH = datetime.datetime(1899, 12, 30)

__all__ = [
    "connect", "Dispatch", "DispatchWithEvents", "pump", "pump_until",
    "Connection", "VnExchangeError", "Currency", "default_socket_path",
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

def _ole_to_datetime(days):
    if days >= 0:
        linear = days
    else:  # negative dates keep a positive time of day behind the day number
        whole = int(days)
        linear = whole + (whole - days)
    try:
        return _OLE_EPOCH + datetime.timedelta(days=linear)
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


class Connection:
    """One connection to the server: one apartment there. Closing it releases
    every object it holds."""

    def __init__(self, sock, path):
        self._sock = sock
        self.path = path
        self._buf = b""
        self._next_id = 1
        self._waiting = set()   # ids of calls waiting for their reply
        self._replies = {}      # replies read while another call waited
        self._pending_releases = {}
        self._sinks = {}  # cookie -> weak reference to the events proxy
        self._prefetch = None  # {(object id, member): {index: value}} while a handler runs
        self._classes = {}
        self._proxies = weakref.WeakValueDictionary()
        self._closed = False
        hello = self._call("hello", {"protocol": PROTOCOL_VERSION, "client": "python"})
        if hello.get("protocol") != PROTOCOL_VERSION:
            raise VnExchangeError(-1, "Protocol %r is not supported" % hello.get("protocol"))
        self.server_version = hello.get("version")
        lib = self._call("typelib", {})
        self.typelib = lib
        for c in lib.get("classes", []):
            self._classes[c["name"]] = c
        self.enums = {e["name"]: {v["name"]: v["value"] for v in e["values"]} for e in lib.get("enums", [])}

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
        while b"\n" not in self._buf:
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
        line, self._buf = self._buf.split(b"\n", 1)
        return json.loads(line.decode("utf-8"))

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

    def _call(self, method, params):
        rid = self._next_id
        self._next_id += 1
        self._send({"jsonrpc": "2.0", "id": rid, "method": method, "params": params})
        self._waiting.add(rid)
        try:
            while rid not in self._replies:
                msg = self._read_message()
                if "method" in msg:
                    self._serve_request(msg)
                elif msg.get("id") in self._waiting:
                    # An outer call's reply, read by a call made inside an event
                    # handler: kept for the outer call.
                    self._replies[msg["id"]] = msg
        finally:
            self._waiting.discard(rid)
        msg = self._replies.pop(rid)
        if "error" in msg:
            e = msg["error"]
            raise VnExchangeError(e.get("code"), e.get("message"), e.get("data"))
        return msg.get("result")

    def _serve_request(self, msg):
        rid = msg.get("id")
        if msg.get("method") != "event":
            if rid is not None:
                self._send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32601, "message": "Method not found"}})
            return
        p = msg.get("params", {})
        ref = self._sinks.get(p.get("cookie"))
        target = ref() if ref else None
        handler = getattr(target, "On" + p.get("event", ""), None) if target is not None else None
        changed = None
        error = None
        pf = p.get("prefetch")
        if handler is not None:
            args = [self.decode(a) for a in p.get("args", [])]
            if pf:
                # What the handler reads first came with the event (Files(1..100));
                # any call that may change it drops the copy (see CDispatch._invoke).
                self._prefetch = {(object.__getattribute__(target, "_oid"), pf["member"].lower()):
                                  (pf.get("first", 0), pf.get("last", -1),
                                   {int(k): self.decode(v) for k, v in pf.get("values", {}).items()})}
            try:
                changed = handler(*args)
            except Exception:  # a failing handler changes nothing
                traceback.print_exc()
                error = "handler raised " + traceback.format_exc(limit=1).strip().splitlines()[-1]
            finally:
                self._prefetch = None
        elif pf:
            for v in pf.get("values", {}).values():
                self.decode(v)  # counted references: taken, then released with the proxies
        if rid is None:
            return
        if error:
            self._send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32000, "message": error}})
            return
        result = None
        if isinstance(changed, dict) and changed:
            result = {"args": {str(k): self.encode(v) for k, v in changed.items()}}
        self._send({"jsonrpc": "2.0", "id": rid, "result": result})

    def pump(self, timeout=0.0):
        """Serves the server's events for up to `timeout` seconds."""
        self._flush_releases()
        deadline = time.monotonic() + timeout
        while True:
            msg = self._read_message(max(0.0, deadline - time.monotonic()))
            if msg is None:
                return
            if "method" in msg:
                self._serve_request(msg)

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
            return {"$t": "obj", "id": object.__getattribute__(v, "_oid")}
        raise TypeError("cannot send a value of type %s" % type(v).__name__)

    def decode(self, j):
        if isinstance(j, list):
            return [self.decode(x) for x in j]
        if not isinstance(j, dict):
            return j
        t = j.get("$t")
        if t == "i2":
            return int(j["v"])
        if t == "cy":
            return decimal.Decimal(j["v"])
        if t == "date":
            return _ole_to_datetime(j["v"])
        if t == "bytes":
            return base64.b64decode(j["v"])
        if t == "r8":
            return float(j["v"])
        if t in ("null", "missing"):
            return None
        if t == "obj":
            return self._proxy(j)
        raise VnExchangeError(-1, "unknown value from the server: %r" % (j,))

    def _proxy(self, j):
        oid = j.get("id")
        if oid is None:
            return None
        p = self._proxies.get(oid)
        if p is None:
            p = CDispatch(self, oid, j.get("class"))
            self._proxies[oid] = p
        else:
            object.__getattribute__(p, "_refs")[0] += 1
        if "props" in j:
            object.__getattribute__(p, "_props").update(
                {k.lower(): self.decode(v) for k, v in j["props"].items()})
        return p

    def _release_later(self, oid, count):
        if not self._closed:
            self._pending_releases[oid] = self._pending_releases.get(oid, 0) + count

    # -- objects --
    def Dispatch(self, progid):
        return self.decode(self._call("create", {"progid": progid}))

    def DispatchWithEvents(self, progid, handler_class):
        obj = self.Dispatch(progid)
        cls = type(handler_class.__name__ + "WithEvents", (handler_class, CDispatch), {})
        inst = CDispatch.__new__(cls)
        # The events proxy takes over the plain proxy's references.
        for slot in ("_conn", "_oid", "_class", "_props"):
            object.__setattr__(inst, slot, object.__getattribute__(obj, slot))
        object.__setattr__(inst, "_refs", object.__getattribute__(obj, "_refs"))
        object.__setattr__(obj, "_refs", [0])
        self._proxies[object.__getattribute__(inst, "_oid")] = inst
        init = getattr(handler_class, "__init__", None)
        if init is not None and init is not object.__init__:
            try:
                init(inst)
            except TypeError:
                pass
        r = self._call("advise", {"object": object.__getattribute__(inst, "_oid"), "prefetch": True})
        object.__setattr__(inst, "_cookie", r["cookie"])
        self._sinks[r["cookie"]] = weakref.ref(inst)
        return inst


class CDispatch:
    """A proxy for one server object. Properties read and write as
    attributes; methods and parameterised properties are called."""

    def __init__(self, conn, oid, class_name):
        object.__setattr__(self, "_conn", conn)
        object.__setattr__(self, "_oid", oid)
        object.__setattr__(self, "_class", conn._classes.get(class_name, {"name": class_name}))
        object.__setattr__(self, "_props", {})
        object.__setattr__(self, "_refs", [1])

    def _member(self, name):
        iface = object.__getattribute__(self, "_class").get("interface", {})
        low = name.lower()
        for m in iface.get("members", []):
            if m["name"].lower() == low:
                return m
        return None

    def _invoke(self, name, kind, args=()):
        """Invokes a member; returns (value, {argument index: new value})."""
        conn = object.__getattribute__(self, "_conn")
        if conn._prefetch is not None:
            if kind == "get" and len(args) == 1 and isinstance(args[0], int) and not isinstance(args[0], bool):
                entry = conn._prefetch.get((object.__getattribute__(self, "_oid"), name.lower()))
                if entry is not None and entry[0] <= args[0] <= entry[1]:
                    return entry[2].get(args[0]), {}
            elif kind != "get":
                conn._prefetch = None  # a put or a method may change what was sent
        r = conn._call("invoke", {"object": object.__getattribute__(self, "_oid"), "member": name,
                                  "kind": kind, "args": [conn.encode(a) for a in args]})
        byref = {int(k): conn.decode(v) for k, v in (r.get("byref") or {}).items()}
        return conn.decode(r.get("value")), byref

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        m = object.__getattribute__(self, "_member")(name)
        if m is None:
            raise AttributeError("%s has no member %s" % (object.__getattribute__(self, "_class").get("name"), name))
        props = object.__getattribute__(self, "_props")
        if "get" in m["kinds"] and not m["params"] and "call" not in m["kinds"]:
            key = m["name"].lower()
            if key in props:
                return props[key]
            return self._invoke(m["name"], "get")[0]

        def call(*args):
            kind = "call" if "call" in m["kinds"] else "get"
            return self._invoke(m["name"], kind, args)[0]
        call.__name__ = m["name"]
        return call

    def __setattr__(self, name, value):
        m = None if name.startswith("_") else object.__getattribute__(self, "_member")(name)
        if m is None:  # handlers keep their own state on the proxy
            object.__setattr__(self, name, value)
            return
        self._invoke(m["name"], "put", (value,))
        props = object.__getattribute__(self, "_props")
        if m["name"].lower() in props:
            props[m["name"].lower()] = value

    def __eq__(self, other):
        return isinstance(other, CDispatch) and object.__getattribute__(self, "_oid") == \
            object.__getattribute__(other, "_oid") and object.__getattribute__(self, "_conn") is \
            object.__getattribute__(other, "_conn")

    def __hash__(self):
        return hash((id(object.__getattribute__(self, "_conn")), object.__getattribute__(self, "_oid")))

    def __repr__(self):
        return "<VnExchange.%s object %s>" % (object.__getattribute__(self, "_class").get("name"),
                                              object.__getattribute__(self, "_oid"))

    def __del__(self):
        try:
            conn = object.__getattribute__(self, "_conn")
            cookie = self.__dict__.get("_cookie")
            if cookie is not None:
                conn._sinks.pop(cookie, None)
            refs = object.__getattribute__(self, "_refs")[0]
            if refs:
                conn._release_later(object.__getattribute__(self, "_oid"), refs)
        except Exception:
            pass


# ---- module-level convenience, as in pywin32 --------------------------------

_default = None
_started = []  # servers this process started; they exit by themselves when idle


def connect(socket=None, start=True, timeout=10.0):
    """Connects to the server on `socket` (default: the per-user socket),
    starting `vnexchanged --embedding` when none listens and `start` is true.
    Nothing is sent to a socket whose folder another user owns or may change,
    nor to a server of another user; only a server program that may be
    trusted (as _untrusted() says) is started."""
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
            return Connection(s, path)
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
