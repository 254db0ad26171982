"""Hostile and broken clients: each gets an error or is dropped, and the
server keeps serving everybody else."""

import json
import os
import signal
import socket
import subprocess
import sys
import time
import unittest

import vnexchange
from harness import World


class Raw:
    """A client that speaks the wire by hand."""

    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.settimeout(10)
        self.s.connect(path)
        self.buf = b""

    def send(self, data):
        self.s.sendall(data if isinstance(data, bytes) else data.encode())

    def call(self, method, params=None, rid=1):
        msg = {"jsonrpc": "2.0", "id": rid, "method": method}
        if params is not None:
            msg["params"] = params
        self.send(json.dumps(msg) + "\n")
        return self.reply()

    def reply(self):
        while b"\n" not in self.buf:
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError("server closed the connection")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def close(self):
        self.s.close()


class HostileInput(World):
    def raw(self):
        vnexchange.connect(self.socket).close()  # makes sure the server runs
        r = Raw(self.socket)
        self.addCleanup(r.close)
        return r

    def test_bad_lines_get_errors_and_the_connection_goes_on(self):
        r = self.raw()
        cases = [
            (b"this is not json\n", -32700),
            (b"[1,2,3]\n", -32600),
            (b'"just a string"\n', -32600),
            (b'{"jsonrpc":"1.0","id":1,"method":"hello"}\n', -32600),
            (b'{"jsonrpc":"2.0","id":{"x":1},"method":"hello"}\n', -32600),
            (b'{"jsonrpc":"2.0","id":2,"method":"nosuch"}\n', -32601),
            (b'{"jsonrpc":"2.0","id":3,"method":"create","params":[1]}\n', -32602),
            (b'{"jsonrpc":"2.0","id":4,"method":"create","params":{"progid":5}}\n', -32602),
            (b'{"jsonrpc":"2.0","id":5,"method":"create","params":{"progid":"VnExchange.Nope"}}\n', -32000),
            (b'{"jsonrpc":"2.0","id":6,"method":"create","params":{"progid":"File"}}\n', -32000),
            (b'{"jsonrpc":"2.0","id":7,"method":"invoke","params":{"object":999,"member":"State"}}\n', -32602),
            (b'{"jsonrpc":"2.0","id":8,"method":"release","params":{"object":"x"}}\n', -32602),
            (b'{"jsonrpc":"2.0","id":9,"method":"unadvise","params":{"cookie":77}}\n', -32602),
            (b'\xff\xfe\x00garbage\n', -32700),
        ]
        for line, code in cases:
            with self.subTest(line=line):
                r.send(line)
                reply = r.reply()
                self.assertEqual(reply["error"]["code"], code, reply)
        self.assertEqual(r.call("hello", {"protocol": 1})["result"]["version"], "6.0.203")

    def test_member_errors_on_a_real_object(self):
        r = self.raw()
        obj = r.call("create", {"progid": "VnExchange.Folder"})["result"]
        self.assertEqual(obj["class"], "Folder")
        oid = obj["id"]
        cases = [
            ({"object": oid, "member": "NoSuchMember", "kind": "get"}, "Unknown name"),
            ({"object": oid, "member": "Version", "kind": "put", "args": ["1"]}, "Member not found: put Version"),
            ({"object": oid, "member": "PainLevel", "kind": "put", "args": ["lots"]}, "Type mismatch (argument 1)"),
            ({"object": oid, "member": "Files", "kind": "get", "args": []}, "Argument not optional (argument 1)"),
            ({"object": oid, "member": "Clear", "kind": "call", "args": [1, 2]}, "Invalid number of parameters"),
            ({"object": oid, "member": "Account", "kind": "put", "args": [{"$t": "bytes", "v": "AA=="}]},
             "Type mismatch (argument 1)"),
            ({"object": oid, "member": "Account", "kind": "put", "args": [{"$t": "bogus"}]}, None),
            ({"object": oid, "member": "Account", "kind": "sideways"}, None),
        ]
        for params, description in cases:
            with self.subTest(params=params):
                reply = r.call("invoke", params)
                self.assertIn("error", reply)
                if description:
                    self.assertEqual(reply["error"]["data"]["description"], description)
        ok = r.call("invoke", {"object": oid, "dispid": 1, "kind": "get"})
        self.assertEqual(ok["result"]["value"], "6.0.203")
        self.assertEqual(r.call("release", {"object": oid})["result"], {"refs": 0})
        self.assertIn("error", r.call("invoke", {"object": oid, "member": "State", "kind": "get"}))

    def test_oversized_line_is_refused_and_the_connection_goes_on(self):
        r = self.raw()
        big = b'{"jsonrpc":"2.0","id":1,"method":"hello","params":{"pad":"' + b"x" * (17 << 20) + b'"}}\n'
        r.send(big)
        self.assertEqual(r.reply()["error"]["message"], "Request too large")
        self.assertEqual(r.call("ping")["result"], {"pong": True, "objects": 0, "peakObjects": 0})

    def test_clients_killed_mid_call_cost_only_their_objects(self):
        vnexchange.connect(self.socket).close()
        script = (
            "import socket,sys,time\n"
            "s=socket.socket(socket.AF_UNIX);s.connect(sys.argv[1])\n"
            "s.sendall(b'{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"create\",\"params\":{\"progid\":\"VnExchange.Folder\"}}\\n')\n"
            "s.recv(4096)\n"
            "s.sendall(b'{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"invoke\",\"params\":{\"object\":1,\"mem')\n"
            "print('ready',flush=True);time.sleep(60)\n"
        )
        victims = []
        for _ in range(5):
            p = subprocess.Popen([sys.executable, "-c", script, self.socket], stdout=subprocess.PIPE)
            self.assertEqual(p.stdout.readline().strip(), b"ready")
            victims.append(p)
        for p in victims:
            p.send_signal(signal.SIGKILL)
            p.wait()
        # A client that vanishes right after sending a whole request.
        s = socket.socket(socket.AF_UNIX)
        s.connect(self.socket)
        s.sendall(b'{"jsonrpc":"2.0","id":1,"method":"create","params":{"progid":"VnExchange.Folder"}}\n')
        s.close()
        pid = self.server_pid()
        self.assertIsNotNone(pid)
        c = self.connect()
        f = c.Dispatch("VnExchange.Folder")
        f.Account = "still here"
        self.assertEqual(f.Account, "still here")
        self.assertEqual(self.server_pid(), pid)

    def test_socket_is_private(self):
        vnexchange.connect(self.socket).close()
        self.assertEqual(os.stat(self.socket).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(os.path.dirname(self.socket)).st_mode & 0o777, 0o700)


class Activation(World):
    def test_embedded_server_exits_when_idle(self):
        # A server of its own, with a short idle time, on another socket. That
        # time runs from its start too: where the machine is too busy for us
        # to get in within it, the server rightly leaves first, and the case
        # runs again with twice the time.
        sock = os.path.join(self.home, "run", "idle.sock")
        times = (0.3, 0.6, 1.2, 2.4, 4.8)
        for idle in times:
            p = subprocess.Popen([self.server, "--embedding", "--socket", sock, "--idle-timeout", str(idle)])
            try:
                deadline = time.monotonic() + 5
                while not os.path.exists(sock) and time.monotonic() < deadline:
                    time.sleep(0.01)
                c = None
                try:
                    c = vnexchange.connect(sock, start=False)
                    c.Dispatch("VnExchange.Folder").Account = "x"
                except (OSError, EOFError, vnexchange.VnExchangeError):
                    if c is not None:
                        c.close()
                    if idle != times[-1] and p.wait(timeout=5) == 0:
                        continue  # idle before we got in
                    raise
                time.sleep(2 * idle)
                self.assertIsNone(p.poll(), "exited while a connection was open")
                c.close()
                self.assertEqual(p.wait(timeout=5), 0)
                self.assertFalse(os.path.exists(sock))
                return
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()

    def test_regserver_writes_the_class_table_and_type_library(self):
        path = os.path.join(os.environ["XDG_DATA_HOME"], "vnexchange", "registration.json")
        with open(path, encoding="utf-8") as fh:
            reg = json.load(fh)
        self.assertEqual(reg["server"], os.path.realpath(self.server))
        progids = {c.get("progid") for c in reg["classes"]}
        self.assertIn("VnExchange.Folder", progids)
        folder = next(c for c in reg["typelib"]["classes"] if c["name"] == "Folder")
        names = [m["name"] for m in folder["interface"]["members"]]
        self.assertEqual(names, ["Version", "StartPathType", "dirIndexAbove", "Account", "Homeserver", "Logging",
                                 "LastError", "PainLevel", "Options", "State", "AvgSize", "DirLevel", "Owner",
                                 "Abbreviated", "Size", "Files", "FileCount", "AttachmentCount", "MessageCount",
                                 "ScanBackground", "Cancel", "ScanPST", "Clear"])
        self.assertEqual([m["dispid"] for m in folder["interface"]["members"]], list(range(1, 24)))
        events = [m["name"] for m in folder["events"]["members"]]
        self.assertEqual(events, ["NewFolder", "NewFileset", "NewState"])
        self.assertEqual(len(folder["events"]["members"][0]["params"]), 15)
        scanpst = folder["interface"]["members"][21]
        self.assertEqual([p["byref"] for p in scanpst["params"]], [False, True, False, False])
        file_cls = next(c for c in reg["typelib"]["classes"] if c["name"] == "File")
        self.assertFalse(file_cls["creatable"])
        self.assertEqual([m["name"] for m in file_cls["interface"]["members"]],
                         ["UID", "Owner", "Owner2", "Ext", "Filename", "Modified", "Created", "LastAccess", "Size",
                          "FileType"])
        enums = {e["name"]: {v["name"]: v["value"] for v in e["values"]} for e in reg["typelib"]["enums"]}
        self.assertEqual(enums["fState"], {"Initializing": -1, "Closed": 0, "Scanning": 1, "LoggingIn": 2})
        self.assertEqual(enums["STARTPATH_TYPE"], {"sptMailboxes": 0, "sptPublicFolders": 1, "sptAll": 32})


if __name__ == "__main__":
    unittest.main()
