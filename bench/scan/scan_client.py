"""The Python side of the scan benchmark: scans every account of server
BENCH through the server (or, with --pst FILE, that PST in one ScanPST call)
and reads every property of every record, as a report program would. Prints
one JSON line with its counts and walk time.

With VNEX_SCAN_ANSWER=early in the environment, each handler answers its
event first (Connection.answer_event()), as a report that changes nothing
may: the server goes on with the next records while the handler reads."""

import json
import os
import sys
import time

import vnexchange

PROPS = ("UID", "Owner", "Owner2", "Ext", "Filename", "Modified", "Created", "LastAccess", "Size", "FileType")
EARLY = os.environ.get("VNEX_SCAN_ANSWER") == "early"


def main(socket, accounts):
    conn = vnexchange.connect(socket, start=False)
    totals = {"folders": 0, "records": 0, "walk": 0.0}

    class Events:
        def read(self, count):
            n = 0
            for i in range(1, count + 1):
                f = self.Files(i)
                if f is None:
                    break
                for p in PROPS:
                    getattr(f, p)
                n += 1
            totals["records"] += n

        def OnNewFileset(self, DirIndex, Path):
            if EARLY:
                conn.answer_event()
            self.read(100)
            self.last = time.monotonic()

        def OnNewFolder(self, Path, *rest):
            if EARLY:
                conn.answer_event()
            if self.first is None:
                self.first = time.monotonic()
            totals["folders"] += 1
            self.read(100)
            self.last = time.monotonic()

    for account in accounts:
        f = conn.DispatchWithEvents("VnExchange.Folder", Events)
        f.first = f.last = None
        f.ScanBackground(account, "BENCH", False, False, 0, 0)
        conn.pump_until(lambda: f.State == 0, timeout=3600)
        if f.first is not None:
            totals["walk"] += f.last - f.first
    print(json.dumps(totals))


def main_pst(socket, path):
    conn = vnexchange.connect(socket, start=False)
    totals = {"folders": 0, "records": 0, "walk": 0.0}

    class Events:
        def read(self):
            for i in range(1, 101):
                f = self.Files(i)
                if f is None:
                    break
                for p in PROPS:
                    getattr(f, p)
                totals["records"] += 1

        def OnNewFileset(self, DirIndex, Path):
            if EARLY:
                conn.answer_event()
            self.read()

        def OnNewFolder(self, Path, *rest):
            if EARLY:
                conn.answer_event()
            totals["folders"] += 1
            self.read()

    f = conn.DispatchWithEvents("VnExchange.Folder", Events)
    f.Abbreviated = False
    start = time.monotonic()
    f.ScanPST(path, "PST:\\bench\\", 0, 1)
    totals["walk"] = time.monotonic() - start
    print(json.dumps(totals))


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[2] == "--pst":
        main_pst(sys.argv[1], sys.argv[3])
    else:
        main(sys.argv[1], sys.argv[2:])
