"""A mailbox scan through the server, as a report program drives it: a local
mail server written here in the Maildir++ layout, events with by-reference
arguments changed by the handlers, records read inside the handlers."""

import decimal
import json
import os
import subprocess
import time
import unittest
import zlib

import vnexchange
from harness import World

BOX = "ex:\\\\EXCH1\\Mailboxes\\ann\\"
TOP = BOX + "Top of Information Store\\"


def checksum(path):
    return decimal.Decimal(zlib.crc32(path.lower().encode("utf-8")))


def message(subject, attachments=(), date="Tue, 14 Nov 2023 22:13:20 +0000"):
    lines = ["From: Ann Example <ann@example.org>", "To: bob@example.org", "Subject: " + subject,
             "Date: " + date, "MIME-Version: 1.0"]
    if not attachments:
        return "\n".join(lines + ["Content-Type: text/plain", "", "Hello.", ""])
    out = lines + ['Content-Type: multipart/mixed; boundary="b0"', "", "--b0", "Content-Type: text/plain", "",
                   "Hello.", ""]
    for name, size in attachments:
        import base64
        out += ["--b0", "Content-Type: application/octet-stream",
                'Content-Disposition: attachment; filename="%s"' % name,
                "Content-Transfer-Encoding: base64", "", base64.b64encode(b"x" * size).decode(), ""]
    return "\n".join(out + ["--b0--", ""])


class MaildirServer:
    """Writes R/mailboxes/<account>/ as Dovecot lays out Maildir++."""

    def __init__(self, root):
        self.root = root
        self.n = 0

    def folder(self, account, path):
        base = os.path.join(self.root, "mailboxes", account)
        d = base if path == ["Inbox"] else os.path.join(base, "." + ".".join(path))
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        return d

    def deliver(self, account, path, text):
        d = self.folder(account, path)
        self.n += 1
        data = text.encode("utf-8")
        name = "%d.M%dP%d.testhost,S=%d:2,S" % (1700000000 + self.n, self.n, os.getpid(), len(data))
        with open(os.path.join(d, "cur", name), "wb") as f:
            f.write(data)


def register_server(name, root):
    """Makes `root` the local mail server `name` in this world's profile store."""
    store = os.path.join(os.environ["XDG_CONFIG_HOME"], "vnexchange")
    os.makedirs(store, exist_ok=True)
    with open(os.path.join(store, "profiles.json"), "w") as f:
        json.dump({"format": "vnexchange-profiles", "version": 1, "profiles": [],
                   "mail_servers": [{"name": name, "address": "maildir:" + root}]}, f)


class MailboxScan(World):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        root = os.path.join(cls.root, "srv")
        srv = MaildirServer(root)
        srv.deliver("ann", ["Inbox"], message("hello", [("report.final.PDF", 300), ("README", 100)]))
        for i in range(120):
            srv.deliver("ann", ["Bulk"], message("bulk %d" % i))
        srv.deliver("ann", ["Projects"], message("p"))
        srv.deliver("ann", ["Projects", "2025"], message("q"))
        srv.deliver("ann", ["Calendar"], message("never reported"))
        register_server("EXCH1", root)

    def scan(self, handler_class, abbreviated=True, account="ann", server="EXCH1", scope=0):
        conn = self.connect()
        f = conn.DispatchWithEvents("VnExchange.Folder", handler_class)
        f.ScanBackground(account, server, abbreviated, False, scope, 7)
        self.assertEqual(f.State, -1)  # Initializing: the scan waits for its timer
        self.assertTrue(conn.pump_until(lambda: f.State == 0, timeout=60))
        return f

    def test_events_records_and_by_reference_changes(self):
        class Events:
            def __init__(self):
                self.folders, self.filesets, self.records = [], [], {}

            def OnNewFolder(self, Path, Size, AvgSize, Show, dirIndexAbove, DirLevel, CreateDate, UpdateDate,
                            DateMostRecent, DirIndex, Owner, Attributes, CntFiles, CntMsgs, SizeOnDisk):
                self.folders.append(dict(Path=Path, Size=Size, DirLevel=DirLevel, DirIndex=DirIndex,
                                         dirIndexAbove=dirIndexAbove, CntFiles=CntFiles, CntMsgs=CntMsgs,
                                         Attributes=Attributes, Show=Show, FileCount=self.FileCount))
                recs = [self.Files(i) for i in range(1, 4)]
                self.records[Path] = [r for r in recs if r is not None]
                if Path == TOP + "Projects\\":
                    return {"Path": "X:\\Renamed\\", "DirLevel": 40}

            def OnNewFileset(self, DirIndex, Path):
                self.filesets.append((Path, self.FileCount, [self.Files(i).UID for i in range(1, 101)]))

        f = self.scan(Events, abbreviated=False)
        paths = [e["Path"] for e in f.folders]
        self.assertEqual(paths[:2], [BOX, TOP])
        self.assertIn(TOP + "Inbox\\", paths)
        self.assertIn("X:\\Renamed\\2025\\", paths)          # the handler's Path went on
        self.assertNotIn(TOP + "Calendar\\", paths)
        root = f.folders[0]
        self.assertEqual((root["DirLevel"], root["Attributes"], root["CntFiles"], root["CntMsgs"]), (2, 30, 0, 0))
        self.assertEqual(root["DirIndex"], checksum(BOX))
        self.assertEqual(root["dirIndexAbove"], 7)
        self.assertIs(root["Show"], True)
        renamed_child = next(e for e in f.folders if e["Path"] == "X:\\Renamed\\2025\\")
        self.assertEqual(renamed_child["DirLevel"], 41)
        self.assertEqual(renamed_child["dirIndexAbove"], checksum("X:\\Renamed\\"))
        # 120 messages: one fileset of 100 when the 101st is due, 20 left for NewFolder.
        self.assertEqual(len(f.filesets), 1)
        self.assertEqual(f.filesets[0][0], TOP + "Bulk\\")
        self.assertEqual(f.filesets[0][1], 101)
        self.assertEqual(len(set(f.filesets[0][2])), 100)
        bulk = next(e for e in f.folders if e["Path"] == TOP + "Bulk\\")
        self.assertEqual((bulk["CntMsgs"], bulk["FileCount"]), (120, 120))
        # The inbox: a message record and its two attachment records, read from snapshots.
        msg, a1, a2 = f.records[TOP + "Inbox\\"]
        self.assertEqual((msg.FileType, msg.Filename, msg.Ext), (30, "hello", ""))
        self.assertEqual((a1.FileType, a1.Filename, a1.Ext, a1.Size), (0, "report.final.PDF", "PDF", 300))
        self.assertEqual((a2.Filename, a2.Ext, a2.Size), ("README", "", 100))
        self.assertTrue(a1.UID.startswith(msg.UID + "-"))
        self.assertEqual(msg.Owner2, "Ann Example")
        self.assertIsInstance(msg.Modified, __import__("datetime").datetime)
        self.assertIsInstance(msg.Size, decimal.Decimal)
        a1.Filename = "changed"                                # writes go to the server
        self.assertEqual(a1.Filename, "changed")
        self.assertEqual(f.LastError, "")

    def test_cancel_and_a_failing_handler(self):
        class Events:
            calls = 0

            def OnNewFolder(self, Path, *rest):
                Events.calls += 1
                if Events.calls == 2:
                    self.Cancel()
                    raise RuntimeError("a handler that fails changes nothing")

        f = self.scan(Events)
        self.assertEqual(Events.calls, 2)
        self.assertEqual(f.State, 0)

    def test_clear_inside_a_handler(self):
        class Events:
            seen = []

            def OnNewFolder(self, Path, *rest):
                if Path == TOP + "Inbox\\":
                    before = self.Files(1)
                    self.Clear()             # served inside the scan; the file list goes
                    Events.seen.append((before is not None, self.Files(1), self.State))

        f = self.scan(Events)
        self.assertEqual(Events.seen, [(True, None, 0)])
        self.assertEqual(f.State, 0)

    def test_refused_and_failed_scans(self):
        class Events:
            seen = []

            def OnNewFolder(self, *args):
                Events.seen.append(args[0])

        conn = self.connect()
        f = conn.DispatchWithEvents("VnExchange.Folder", Events)
        f.ScanBackground("", "EXCH1", True, False, 0, 0)
        self.assertEqual((f.State, f.LastError), (0, "No account or homeserver specified"))
        f = self.scan(Events, server="NOWHERE")
        self.assertTrue(f.LastError.startswith("Not logged in "), f.LastError)
        self.assertEqual(Events.seen, [])

    def test_a_client_that_disconnects_mid_scan(self):
        class Events:
            def OnNewFolder(self, *args):
                pass

        conn = vnexchange.connect(self.socket)
        f = conn.DispatchWithEvents("VnExchange.Folder", Events)
        f.ScanBackground("ann", "EXCH1", False, False, 0, 0)
        conn.close()  # gone before the scan's timer fires: the scan runs and ends alone
        time.sleep(0.2)
        c2 = self.connect()
        g = c2.Dispatch("VnExchange.Folder")
        g.Account = "another client"
        self.assertEqual(g.Account, "another client")



class LongSynchronousScan(World):
    def test_records_go_back_with_the_event_replies(self):
        # 3000 messages and 300 attachments in one ScanPST call. The handler
        # reads only what came with its event and calls nothing, so only the
        # event replies can carry the releases of the records it dropped
        # (protocol 1); records that come as rows hold no reference at all
        # (protocol 2).
        writer = os.environ.get("VNEX_WRITE_PST")
        self.assertTrue(writer, "VNEX_WRITE_PST names the program that writes the test PST")
        pst = os.path.join(self.root, "many.pst")
        subprocess.run([writer, pst, "3000"], check=True)
        for protocol, least, most in ((1, 100, 201), (2, 1, 1)):
            with self.subTest(protocol=protocol):
                conn = vnexchange.connect(self.socket, protocol=protocol)
                self.addCleanup(conn.close)
                self.assertEqual(conn.protocol, protocol)
                seen = {"records": 0, "events": 0}

                class Events:
                    def read(self):
                        seen["events"] += 1
                        for i in range(1, 101):
                            r = self.Files(i)
                            if r is None:
                                break
                            r.UID
                            seen["records"] += 1

                    def OnNewFolder(self, *args):
                        self.read()

                    def OnNewFileset(self, *args):
                        self.read()

                f = conn.DispatchWithEvents("VnExchange.Folder", Events)
                f.Abbreviated = False
                f.ScanPST(pst, "PST:\\many\\", 0, 1)
                self.assertEqual(seen["records"], 3300)
                self.assertGreaterEqual(seen["events"], 33)
                ping = conn._call("ping", {})
                # The folder and the records of at most two events.
                self.assertLessEqual(ping["peakObjects"], most, "records stayed alive through the scan")
                self.assertGreaterEqual(ping["peakObjects"], least)
                self.assertEqual(ping["objects"], 1)


if __name__ == "__main__":
    unittest.main()
