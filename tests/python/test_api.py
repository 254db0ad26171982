"""The client as a script author uses it: names from the type library,
keyword arguments, by-reference results, constants, help and dir, and the
scan loop."""

import datetime
import decimal
import inspect
import os
import pydoc
import re
import subprocess
import sys
import unittest

import vnexchange
from harness import World
from test_scan import BOX, TOP, MaildirServer, message, register_server


class Members(World):
    def test_keyword_arguments_bind_by_name_in_any_case(self):
        f = self.connect().Dispatch("VnExchange.Folder")
        self.assertIsNone(f.Files(index=1))
        cases = [
            (lambda: f.Files(Nope=1), TypeError, "unexpected keyword argument 'Nope'"),
            (lambda: f.Files(1, Index=1), TypeError, "multiple values for argument 'Index'"),
            (lambda: f.ScanBackground("ann", Abbreviated=True), TypeError, "missing required argument 'Homeserver'"),
        ]
        for call, error, text in cases:
            with self.subTest(text):
                with self.assertRaises(error) as e:
                    call()
                self.assertIn(text, str(e.exception))
        # Arguments by name reach the server at their positions.
        f.ScanBackground(dirIndexAbove=decimal.Decimal(12), startpathtype=32, Logging=False, Abbreviated=True,
                         Homeserver="", Account="")
        self.assertEqual((f.StartPathType, f.dirIndexAbove, f.LastError),
                         (32, decimal.Decimal(12), "No account or homeserver specified"))

    def test_by_reference_arguments_come_back_after_the_result(self):
        c = self.connect()
        f = c.Dispatch("VnExchange.Folder")
        result = f.ScanPST(os.path.join(self.root, "missing.pst"), DisplayPath="PST:\\gone\\", dirIndexAbove=0,
                           CurrLevel=1)
        self.assertEqual(result, (None, "PST:\\gone\\"))
        files = c.Dispatch("VnExchange.Files")
        out = files.Copy("nosuchuid", "a.txt", os.path.join(self.root, "a.txt"), Action=1)
        # Copy returns its result and then every argument, by reference all seven.
        self.assertEqual(len(out), 8)
        self.assertIs(out[0], False)
        self.assertEqual(out[1:4], ("nosuchuid", "a.txt", os.path.join(self.root, "a.txt")))

    def test_names_are_case_insensitive_and_unknown_ones_fail(self):
        f = self.connect().Dispatch("VnExchange.Folder")
        f.account = "bob"
        self.assertEqual((f.ACCOUNT, f.Account), ("bob", "bob"))
        with self.assertRaises(AttributeError):
            f.NoSuchMember
        with self.assertRaises(vnexchange.VnExchangeError):
            f.version = "7"  # read-only on the server

    def test_dir_help_and_constants_come_from_the_type_library(self):
        c = self.connect()
        f = c.Dispatch("VnExchange.Folder")
        listed = dir(f)
        for name in ("Account", "ScanBackground", "ScanPST", "Files", "FileCount", "Cancel", "scan",
                     "wait_until_closed"):
            self.assertIn(name, listed)
        self.assertFalse([n for n in listed if n.startswith("_")])
        sig = inspect.signature(f.ScanBackground)
        self.assertEqual(list(sig.parameters), ["Account", "Homeserver", "Abbreviated", "Logging", "StartPathType",
                                                "dirIndexAbove"])
        self.assertIs(sig.parameters["Abbreviated"].annotation, bool)
        self.assertIs(sig.parameters["dirIndexAbove"].annotation, decimal.Decimal)
        text = pydoc.render_doc(f.ScanBackground, renderer=pydoc.plaintext)
        self.assertIn("ScanBackground(Account: str, Homeserver: str, Abbreviated: bool, Logging: bool, "
                      "StartPathType: int, dirIndexAbove: decimal.Decimal)", text)
        self.assertIn("ByRef DisplayPath: String", f.ScanPST.__doc__)
        self.assertIn("returns (result, DisplayPath)", f.ScanPST.__doc__)
        copy = inspect.signature(c.Dispatch("VnExchange.Files").Copy)
        self.assertIs(copy.parameters["Action"].default, vnexchange.Missing)
        self.assertIn("LastError: String (read-only)", type(f).__doc__)
        self.assertIn("NewFolder(ByRef Path: String", type(f).__doc__)
        k = c.constants
        self.assertEqual((k.sptMailboxes, k.sptPublicFolders, k.sptAll, k.Closed, k.Initializing), (0, 1, 32, 0, -1))
        self.assertEqual(k.fState.Scanning, 1)
        with self.assertRaises(AttributeError):
            k.sptNothing

    def test_records_carry_their_properties_as_plain_attributes(self):
        # A record's properties are attributes of the instance: read without a
        # round trip or a name lookup; a write goes to the server and the next
        # read asks it.
        writer = os.environ.get("VNEX_WRITE_PST")
        self.assertTrue(writer, "VNEX_WRITE_PST names the program that writes the test PST")
        pst = os.path.join(self.root, "five.pst")
        subprocess.run([writer, pst, "5"], check=True)
        c = self.connect()
        f = c.Dispatch("VnExchange.Folder")
        f.Abbreviated = False
        seen = []
        for event in f.scan_pst(pst, "PST:\\five\\"):
            seen += event.files
        self.assertGreaterEqual(len(seen), 5)
        r = next(x for x in seen if x.FileType == 30)
        self.assertEqual({k for k in vars(r) if not k.startswith("_")},
                         {"UID", "Owner", "Owner2", "Ext", "Filename", "Modified", "Created", "LastAccess", "Size",
                          "FileType"})
        self.assertIsInstance(r.Size, decimal.Decimal)
        self.assertTrue(r.Modified is None or isinstance(r.Modified, datetime.datetime))
        self.assertEqual(r.filename, r.Filename)
        r.Size = 7
        self.assertNotIn("Size", vars(r))
        self.assertEqual(r.Size, decimal.Decimal(7))   # as the server holds it
        del seen, r, event
        self.assertEqual(c._call("ping", {})["objects"], 1)

    def test_scan_pst_takes_abbreviated_and_logging_as_scan_does(self):
        # Given, they go into the properties ScanPST reads; left out, those stand.
        pst = os.path.join(self.root, "abbreviated.pst")
        subprocess.run([os.environ["VNEX_WRITE_PST"], pst, "5"], check=True)
        c = self.connect()
        f = c.Dispatch("VnExchange.Folder")

        def messages(**settings):
            return sum(r.FileType == 30 for event in f.scan_pst(pst, "PST:\\five\\", **settings)
                       for r in event.files)

        self.assertEqual(messages(), 0)
        self.assertEqual(messages(Abbreviated=False), 5)
        self.assertIs(f.Abbreviated, False)
        self.assertEqual(messages(), 5)
        self.assertEqual(messages(Abbreviated=True, Logging=True), 0)
        self.assertEqual((f.Abbreviated, f.Logging), (True, True))


class RecordsInRows(World):
    """Protocol 2 sends an event's records as rows: the same values as the
    objects of protocol 1, and a record the handler keeps still works."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pst = os.path.join(cls.root, "rows.pst")
        subprocess.run([os.environ["VNEX_WRITE_PST"], cls.pst, "250"], check=True)

    def records(self, protocol):
        c = vnexchange.connect(self.socket, protocol=protocol)
        self.addCleanup(c.close)
        self.assertEqual(c.protocol, protocol)
        f = c.Dispatch("VnExchange.Folder")
        f.Abbreviated = False
        out = []
        for event in f.scan_pst(self.pst, "PST:\\rows\\"):
            out += [{k: v for k, v in vars(r).items() if not k.startswith("_")} for r in event.files]
        return out

    def test_rows_give_what_objects_give(self):
        old, new = self.records(1), self.records(2)
        self.assertEqual(len(new), 275)
        self.assertEqual(old, new)
        types = {k: type(v) for k, v in new[0].items()}
        self.assertEqual((types["Size"], types["Modified"], types["FileType"], types["UID"]),
                         (decimal.Decimal, datetime.datetime, int, str))

    def test_a_record_the_handler_keeps_can_be_written_later(self):
        c = vnexchange.connect(self.socket, protocol=2)
        self.addCleanup(c.close)

        class Events:
            kept = []

            def OnNewFolder(self, *args):
                r = self.Files(2)
                if r is not None and not Events.kept:
                    Events.kept.append(r)
                self.Files(3)      # read and dropped: stays a copy

        f = c.DispatchWithEvents("VnExchange.Folder", Events)
        f.Abbreviated = False
        f.ScanPST(self.pst, "PST:\\rows\\", 0, 1)
        r = Events.kept[0]
        self.assertEqual(c._call("ping", {})["objects"], 2)   # the folder and the kept record
        name = r.Filename
        r.Filename = name + " (renamed)"
        self.assertEqual(r.Filename, name + " (renamed)")
        del r, Events.kept[:]
        self.assertEqual(c._call("ping", {})["objects"], 1)


    def test_records_of_a_kept_event_can_be_written_later(self):
        c = vnexchange.connect(self.socket, protocol=2)
        self.addCleanup(c.close)
        f = c.Dispatch("VnExchange.Folder")
        f.Abbreviated = False
        kept = []
        for event in f.scan_pst(self.pst, "PST:\\rows\\"):
            if event.files and not kept:
                kept.append(event)
        r = kept[0].files[0]
        r.Filename = "kept"
        self.assertEqual(r.Filename, "kept")


    def test_a_handler_that_answers_first_reads_the_same_records(self):
        # The server goes on while the handler reads; the records are the
        # event's own all the same, and one kept past the answer stays a copy.
        for protocol in (1, 2):
            with self.subTest(protocol=protocol):
                c = vnexchange.connect(self.socket, protocol=protocol)
                self.addCleanup(c.close)

                class Events:
                    seen, kept, again = [], [], []

                    def read(self):
                        Events.again.append((c.answer_event(), c.answer_event()))
                        for i in range(1, 101):
                            r = self.Files(i)
                            if r is None:
                                break
                            Events.seen.append({k: v for k, v in vars(r).items() if not k.startswith("_")})
                            if not Events.kept:
                                Events.kept.append(r)

                    def OnNewFolder(self, Path, *rest):
                        self.read()
                        return {"Path": Path + "x\\"}

                    def OnNewFileset(self, *args):
                        self.read()

                f = c.DispatchWithEvents("VnExchange.Folder", Events)
                f.Abbreviated = False
                with self.assertWarns(RuntimeWarning):
                    f.ScanPST(self.pst, "PST:\\rows\\", 0, 1)
                self.assertEqual(Events.seen, self.records(protocol))
                self.assertEqual(set(Events.again), {(True, False)})
                self.assertFalse(c.answer_event())                    # no handler runs
                r = Events.kept[0]
                if protocol == 1:                                     # an object of its own
                    r.Filename = "kept"
                    self.assertEqual(r.Filename, "kept")
                else:                                                 # a copy of a slot that has moved on
                    with self.assertRaisesRegex(vnexchange.VnExchangeError, "event that has been answered"):
                        r.Filename = "kept"
                    self.assertEqual(c._call("ping", {})["objects"], 1)


class ScanLoop(World):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        srv = MaildirServer(os.path.join(cls.root, "srv"))
        srv.deliver("ann", ["Inbox"], message("hello", [("report.final.PDF", 300), ("README", 100)]))
        for i in range(120):
            srv.deliver("ann", ["Bulk"], message("bulk %d" % i))
        srv.deliver("ann", ["Projects"], message("p"))
        srv.deliver("ann", ["Projects", "2025"], message("q"))
        register_server("EXCH1", srv.root)

    def test_every_event_with_its_records_and_changed_arguments(self):
        c = self.connect()
        f = c.Dispatch("VnExchange.Folder")
        events = []
        for ev in f.scan("ann", "EXCH1", Abbreviated=False, StartPathType=c.constants.sptMailboxes):
            events.append((ev.name, ev.Path, [r.Filename for r in ev.files]))
            if ev.name == "NewFolder" and ev.path == TOP + "Projects\\":
                ev.Path = "X:\\Renamed\\"
        self.assertEqual(f.State, 0)
        self.assertEqual(f.LastError, "")
        folders = [p for name, p, _ in events if name == "NewFolder"]
        self.assertEqual(folders[:2], [BOX, TOP])
        self.assertIn("X:\\Renamed\\2025\\", folders)   # the changed Path went back to the scan
        filesets = [(p, len(recs)) for name, p, recs in events if name == "NewFileset"]
        self.assertEqual(filesets, [(TOP + "Bulk\\", 100)])
        bulk = next(recs for name, p, recs in events if name == "NewFolder" and p == TOP + "Bulk\\")
        self.assertEqual(len(bulk), 20)
        inbox = next(recs for name, p, recs in events if name == "NewFolder" and p == TOP + "Inbox\\")
        self.assertEqual(inbox, ["hello", "report.final.PDF", "README"])
        # Records given out and dropped went back to the server.
        del ev
        self.assertEqual(c._call("ping", {})["objects"], 1)

    def test_a_loop_that_answers_first_reads_the_same_records(self):
        def scan(answer_first):
            c = self.connect()
            f = c.Dispatch("VnExchange.Folder")
            out = []
            for ev in f.scan("ann", "EXCH1", Abbreviated=False, StartPathType=c.constants.sptMailboxes):
                if answer_first:
                    self.assertEqual((ev.answer(), ev.answer()), (True, False))
                    with self.assertRaisesRegex(vnexchange.VnExchangeError, "has been answered"):
                        ev.Path = "X:\\Renamed\\"
                out.append((ev.name, ev.Path, [{k: v for k, v in vars(r).items() if not k.startswith("_")}
                                                for r in ev.files]))
            self.assertEqual(f.State, 0)
            del ev
            self.assertEqual(c._call("ping", {})["objects"], 1)
            return out

        late, early = scan(False), scan(True)
        self.assertEqual(sum(len(recs) for _, _, recs in early), 125)
        self.assertEqual(early, late)

    def test_leaving_the_loop_cancels_the_scan(self):
        c = self.connect()
        f = c.Dispatch("VnExchange.Folder")
        seen = 0
        for ev in f.scan("ann", "EXCH1", False, False, 0, 0):
            seen += 1
            if seen == 2:
                break
        self.assertEqual(seen, 2)
        self.assertEqual(f.State, 0)   # cancelled and ended before the loop gave control back
        again = [ev.name for ev in f.scan("ann", "EXCH1")]
        self.assertGreater(len(again), 4)

    def test_wait_until_closed_with_a_handler_class(self):
        class Events:
            paths = []

            def OnNewFolder(self, Path, *rest):
                Events.paths.append(Path)

        f = self.connect().DispatchWithEvents("VnExchange.Folder", Events)
        f.ScanBackground("ann", "EXCH1", True, False, 0, 0)
        self.assertTrue(f.wait_until_closed(timeout=60))
        self.assertIn(TOP + "Inbox\\", Events.paths)


class ReadmeExample(World):
    def test_the_readme_example_scans_the_sample_server(self):
        here = os.path.dirname(os.path.abspath(__file__))
        with open(os.path.join(here, "..", "..", "README.md"), encoding="utf-8") as fh:
            readme = fh.read()
        blocks = re.findall(r"```python\n(.*?)```", readme, re.S)
        self.assertTrue(blocks, "the README has a Python example")
        vnex = os.environ.get("VNEX")
        self.assertTrue(vnex, "VNEX names the command-line client")
        subprocess.run([vnex, "sample", "server", os.path.join(self.root, "sample"), "--name", "VNEXDEMO"],
                       check=True, capture_output=True)
        out = subprocess.run([sys.executable, "-c", blocks[0]], capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        lines = out.stdout.splitlines()
        self.assertTrue(any(l.startswith("ex:\\\\VNEXDEMO\\Mailboxes\\jdoe\\") for l in lines), out.stdout)
        m = re.search(r"^(\d+) messages, (\d+) attachments, (\d+) bytes$", out.stdout, re.M)
        self.assertIsNotNone(m, out.stdout)
        self.assertGreater(int(m.group(1)), 10)
        self.assertGreater(int(m.group(2)), 0)


if __name__ == "__main__":
    unittest.main()
