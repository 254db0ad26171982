"""What the Python client trusts: the socket's folder and the process that
listens on it, the registration and the program it names. The listeners of
another user run as `nobody` where the tests run as root (as CI does)."""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

import vnexchange

NOBODY = 65534

# Listens on argv[1], says "ready", then reports how many bytes the first
# client sent before it hung up (or "none" when no client came).
LISTENER = r"""
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1]); s.listen(1)
print("ready", flush=True)
s.settimeout(5)
try:
    c, _ = s.accept()
except socket.timeout:
    print("none", flush=True); sys.exit(0)
c.settimeout(1)
got = b""
try:
    while True:
        b = c.recv(65536)
        if not b:
            break
        got += b
except socket.timeout:
    pass
c.close()
print(len(got), flush=True)
"""


def as_another_user():
    if os.geteuid() == 0:
        return True
    if os.environ.get("CI") == "true":
        raise AssertionError("CI runs as root: the cases of another user must run")
    return False


class Trust(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vnex-trust-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.saved = dict(os.environ)
        self.addCleanup(self._restore)
        data = os.path.join(self.root, "data")
        os.makedirs(os.path.join(data, "vnexchange"), mode=0o700)
        os.environ.update({"HOME": self.root, "XDG_DATA_HOME": data,
                           "XDG_RUNTIME_DIR": os.path.join(self.root, "run"), "PATH": "/usr/bin:/bin"})

    def _restore(self):
        os.environ.clear()
        os.environ.update(self.saved)

    def listen_as_nobody(self, path):
        """A listener of user nobody on `path`; returns the process."""
        os.chmod(self.root, 0o711)  # nobody must reach the folder
        p = subprocess.Popen(["/usr/bin/setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                              sys.executable, "-c", LISTENER, path], stdout=subprocess.PIPE, text=True)
        self.addCleanup(p.wait)
        self.addCleanup(p.kill)
        self.assertEqual(p.stdout.readline().strip(), "ready")
        return p

    def test_nothing_goes_to_a_socket_of_another_user(self):
        if not as_another_user():
            self.skipTest("needs root to listen as another user")
        theirs = os.path.join(self.root, "theirs")   # a folder they made, as in /tmp/vnexchange-<uid>
        os.mkdir(theirs, 0o755)
        os.chown(theirs, NOBODY, NOBODY)
        shared = os.path.join(self.root, "shared")   # a folder as /tmp is: sticky, open to all
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        for folder, expected in ((theirs, "The socket folder %s belongs to another user (uid 65534)" % theirs),
                                 (shared, "belongs to another user (uid 65534)")):
            path = os.path.join(folder, "vnexchanged.sock")
            listener = self.listen_as_nobody(path)
            with self.assertRaises(vnexchange.VnExchangeError) as e:
                vnexchange.connect(path, start=False, timeout=2)
            self.assertIn(expected, str(e.exception))
            # A client that connects and sends nothing, so that a listener the
            # client never reached does not wait for one.
            kick = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                kick.connect(path)
            except OSError:
                pass
            kick.close()
            # The listener gets no call: the client hung up before sending one.
            out = listener.communicate(timeout=10)[0].strip()
            self.assertIn(out, ("none", "0"), "the other user's listener received %s bytes" % out)

    def test_a_socket_folder_others_may_change_is_refused(self):
        folder = os.path.join(self.root, "open")
        os.mkdir(folder)
        os.chmod(folder, 0o777)
        with self.assertRaises(vnexchange.VnExchangeError) as e:
            vnexchange.connect(os.path.join(folder, "s.sock"), start=True, timeout=1)
        self.assertIn("may be changed by other users", str(e.exception))

    def test_no_program_is_run_that_another_user_may_change(self):
        bindir = os.path.join(self.root, "bin")
        os.mkdir(bindir, 0o755)
        marker = os.path.join(self.root, "started")
        program = os.path.join(bindir, "vnexchanged")
        with open(program, "w") as f:
            f.write("#!/bin/sh\necho $$ >> '%s'\nexit 1\n" % marker)
        os.chmod(program, 0o755)
        reg = os.path.join(self.root, "data", "vnexchange", "registration.json")
        with open(reg, "w") as f:
            json.dump({"server": program}, f)
        os.chmod(reg, 0o600)
        cases = [("registration others may write", reg, None, 0o666, "is not used"),
                 ("registration folder others may write", os.path.dirname(reg), None, 0o777, "is not used"),
                 ("program its group may write", program, None, 0o775, "is not started"),
                 ("program folder others may write", bindir, None, 0o777, "is not started")]
        if as_another_user():
            cases += [("registration of another user", reg, NOBODY, None, "belongs to another user (uid 65534)"),
                      ("program of another user", program, NOBODY, None, "belongs to another user (uid 65534)")]
        sock = os.path.join(self.root, "run", "s.sock")
        for what, path, owner, mode, expected in cases:
            st = os.stat(path)
            if owner is not None:
                os.chown(path, owner, -1)
            if mode is not None:
                os.chmod(path, mode)
            try:
                with self.assertRaises(vnexchange.VnExchangeError, msg=what) as e:
                    vnexchange.connect(sock, start=True, timeout=1)
                self.assertIn(expected, str(e.exception), what)
                self.assertFalse(os.path.exists(marker), what + ": the program was run")
            finally:
                os.chown(path, st.st_uid, -1)
                os.chmod(path, st.st_mode & 0o7777)
        # The user's own: it is run (and fails to listen, being no server).
        with self.assertRaises(vnexchange.VnExchangeError):
            vnexchange.connect(sock, start=True, timeout=1)
        self.assertTrue(os.path.exists(marker))


if __name__ == "__main__":
    unittest.main()
