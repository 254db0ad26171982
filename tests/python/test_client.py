"""The Python client against a scripted peer: replies that arrive while a
handler's own call waits must reach the call they answer."""

import json
import signal
import socket
import threading
import unittest

import vnexchange

TYPELIB = {"name": "T", "version": "1", "enums": [], "classes": [{
    "name": "Bell", "progid": "T.Bell", "creatable": True, "snapshot": False,
    "interface": {"name": "_Bell", "members": [
        {"name": "Count", "dispid": 1, "kinds": ["get"], "type": {"vt": "Long"}, "params": []}]},
    "events": {"name": "__Bell", "members": [
        {"name": "Rung", "dispid": 1, "kinds": ["call"], "type": {"vt": "Empty"},
         "params": [{"name": "Path", "type": {"vt": "String"}, "optional": False, "byref": True}]}]}}]}


class ScriptedPeer(threading.Thread):
    def __init__(self, sock):
        super().__init__(daemon=True)
        self.f = sock.makefile("rwb")
        self.log = []

    def recv(self):
        msg = json.loads(self.f.readline())
        self.log.append(msg)
        return msg

    def send(self, msg):
        self.f.write((json.dumps(msg) + "\n").encode())
        self.f.flush()

    def reply(self, msg, result):
        self.send({"jsonrpc": "2.0", "id": msg["id"], "result": result})

    def greet(self, protocol, typelib, cls, advised):
        """Answers the client's hello and typelib, then its create and advise."""
        self.reply(self.recv(), {"protocol": protocol, "version": "test"})
        self.reply(self.recv(), typelib)
        self.reply(self.recv(), {"$t": "obj", "id": 1, "class": cls})
        self.reply(self.recv(), advised)

    def run(self):
        self.greet(1, TYPELIB, "Bell", {"cookie": 9, "interface": "__Bell"})
        outer = self.recv()               # the client's call A: get Count
        self.send({"jsonrpc": "2.0", "id": 100, "method": "event",
                   "params": {"cookie": 9, "event": "Rung", "dispid": 1, "args": ["p"]}})
        inner = self.recv()               # the handler's call B
        self.reply(outer, {"value": 1})   # A's reply first, read while B waits
        self.reply(inner, {"value": 2})
        self.event_reply = self.recv()


def paired(test, peer_class):
    """A connection to a scripted peer of `peer_class`, run in a thread. A
    lost reply would hang a call: the test fails after 20 s instead."""
    signal.alarm(20)
    test.addCleanup(signal.alarm, 0)
    a, b = socket.socketpair()
    test.addCleanup(b.close)
    peer = peer_class(b)
    peer.start()
    return vnexchange.Connection(a, "<pair>"), peer


class RepliesOutOfTurn(unittest.TestCase):
    def test_an_outer_reply_read_by_a_nested_call_reaches_the_outer_call(self):
        conn, peer = paired(self, ScriptedPeer)

        class Events:
            seen = []

            def OnRung(self, Path):
                Events.seen.append(self.Count)    # call B, made inside the event
                return {"Path": Path + "!"}

        bell = conn.DispatchWithEvents("T.Bell", Events)
        self.assertEqual(bell.Count, 1)           # call A gets its own reply
        self.assertEqual(Events.seen, [2])
        peer.join(5)
        self.assertEqual(peer.event_reply["result"], {"args": {"Path": "p!"}})
        conn.close()


class EarlyAnswerPeer(ScriptedPeer):
    """Sends one event and notes what comes back, in order."""

    def run(self):
        self.greet(1, TYPELIB, "Bell", {"cookie": 9, "interface": "__Bell",
                                        "prefetch": {"member": "Count", "first": 1, "last": 1}})
        outer = self.recv()
        self.send({"jsonrpc": "2.0", "id": 100, "method": "event",
                   "params": {"cookie": 9, "event": "Rung", "dispid": 1, "args": ["p"],
                              "prefetch": {"member": "Count", "first": 1, "last": 1, "values": {}}}})
        self.first = self.recv()          # the answer, before the handler's own call
        inner = self.recv()
        # The next event, served inside that call; it has no records with it,
        # so it is answered only when its handler returns.
        self.send({"jsonrpc": "2.0", "id": 101, "method": "event",
                   "params": {"cookie": 9, "event": "Rung", "dispid": 1, "args": ["q"]}})
        self.second = self.recv()
        self.reply(inner, {"value": 2})
        self.reply(outer, {"value": 1})
        self.rest = self.f.readline()     # nothing more until the client closes


class EarlyAnswer(unittest.TestCase):
    def test_the_answer_goes_before_the_handler_ends_and_its_changes_are_not_sent(self):
        conn, peer = paired(self, EarlyAnswerPeer)

        class Events:
            seen = []

            def OnRung(self, Path):
                Events.seen.append(conn.answer_event())
                if Path == "p":
                    Events.seen.append(self.Count)
                    return {"Path": "changed too late"}
                return {"Path": "kept"}

        bell = conn.DispatchWithEvents("T.Bell", Events)
        with self.assertWarns(RuntimeWarning):
            self.assertEqual(bell.Count, 1)
        self.assertEqual(Events.seen, [True, False, 2])
        conn.close()
        peer.join(5)
        self.assertEqual(peer.first, {"jsonrpc": "2.0", "id": 100, "result": None})
        self.assertEqual(peer.second, {"jsonrpc": "2.0", "id": 101, "result": {"args": {"Path": "kept"}}})
        self.assertEqual(peer.rest, b"")   # answered once: the changes were not sent after


REC_TYPELIB = {"name": "T", "version": "1", "enums": [], "classes": [
    {"name": "Box", "progid": "T.Box", "creatable": True, "snapshot": False,
     "interface": {"name": "_Box", "members": [
         {"name": "Items", "dispid": 1, "kinds": ["get"], "type": {"vt": "Object", "name": "Rec"},
          "params": [{"name": "Index", "type": {"vt": "Long"}, "optional": False, "byref": False}]}]},
     "events": {"name": "__Box", "members": [{"name": "Full", "dispid": 1, "kinds": ["call"],
                                             "type": {"vt": "Empty"}, "params": []}]}},
    {"name": "Rec", "creatable": False, "snapshot": True, "interface": {"name": "_Rec", "members": [
        {"name": n, "dispid": i, "kinds": ["get", "put"], "type": {"vt": t}, "params": []}
        for i, (n, t) in enumerate([("Name", "String"), ("When", "Date"), ("Size", "Currency"),
                                    ("Kind", "Integer")], 1)]}}]}

COLUMNS = ["Name", "When", "Size", "Kind"]
TYPES = ["String", "Date", "Currency", "Integer"]


class RowPeer(ScriptedPeer):
    """Sends one event whose prefetch holds rows, a gap and a plain value."""

    def run(self):
        self.greet(2, REC_TYPELIB, "Box", {"cookie": 3, "interface": "__Box",
                                           "prefetch": {"member": "Items", "first": 1, "last": 9}})
        self.send({"jsonrpc": "2.0", "id": 50, "method": "event", "params": {
            "cookie": 3, "event": "Full", "dispid": 1, "args": [], "prefetch": {
                "member": "Items", "first": 1, "last": 9, "class": "Rec", "columns": COLUMNS, "types": TYPES,
                "rows": [[1, "a", 45000.5, "12.5", 30],
                         [2, "b\u00e9", {"$t": "r8", "v": "nan"}, "0", None],
                         [4, {"$t": "null"}, 0, {"$t": "cy", "v": "7"}, 0],
                         [6, None, -1.25, None, {"$t": "i2", "v": 7}],
                         [7, "c", {"$t": "date", "v": 45000.5, "iso": "2023-03-15T12:00:00"}, "3", 1],
                         [8, "d", None, "-0.5", 2],
                         [9, "e", 45000.5]],
                "values": {"5": "plain"}}}})
        for msg in (self.recv(), self.recv()):  # the client's ping, then its answer to the event
            if msg.get("method") == "ping":
                ping = msg
            else:
                self.event_reply = msg
        self.reply(ping, {"pong": True})


class RowsOfAnEvent(unittest.TestCase):
    def test_cells_decode_by_their_declared_types(self):
        import datetime
        import decimal
        conn, peer = paired(self, RowPeer)
        self.assertEqual(conn.protocol, 2)
        got = {}

        class Events:
            def OnFull(self):
                for i in range(0, 11):
                    r = self.Items(i) if 1 <= i <= 9 else None
                    got[i] = None if r is None or isinstance(r, str) else \
                        {k: v for k, v in vars(r).items() if not k.startswith("_")}
                    if isinstance(r, str):
                        got[i] = r

        box = conn.DispatchWithEvents("T.Box", Events)
        conn._call("ping", {})  # the event comes first and is served inside this call
        self.assertEqual(got[1], {"Name": "a", "When": datetime.datetime(2023, 3, 15, 12, 0),
                                  "Size": decimal.Decimal("12.5"), "Kind": 30})
        self.assertEqual(got[2]["Name"], "b\u00e9")
        self.assertNotEqual(got[2]["When"], got[2]["When"])       # NaN, from its tag
        self.assertEqual((got[2]["Size"], got[2]["Kind"]), (decimal.Decimal(0), None))
        self.assertEqual(got[4], {"Name": None, "When": datetime.datetime(1899, 12, 30),
                                  "Size": decimal.Decimal(7), "Kind": 0})
        self.assertIsNone(got[3])                                  # a gap: no record
        self.assertEqual(got[5], "plain")
        # A negative date keeps its time of day after the day; every cell
        # reads as its tagged form does, whichever cell of the row it is.
        self.assertEqual(got[6], {"Name": None, "When": datetime.datetime(1899, 12, 29, 6, 0), "Size": None,
                                  "Kind": 7})
        self.assertEqual(got[7], {"Name": "c", "When": datetime.datetime(2023, 3, 15, 12, 0),
                                  "Size": decimal.Decimal(3), "Kind": 1})
        self.assertEqual(got[8], {"Name": "d", "When": None, "Size": decimal.Decimal("-0.5"), "Kind": 2})
        # A short row makes up nothing: what it lacks is read from the server.
        self.assertEqual(got[9], {"Name": "e", "When": datetime.datetime(2023, 3, 15, 12, 0)})
        self.assertEqual(peer.event_reply["result"], None)
        # Rows hold no reference: nothing to release.
        self.assertFalse([m for m in peer.log if m.get("method") == "release"])
        conn.close()


if __name__ == "__main__":
    unittest.main()
