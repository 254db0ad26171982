"""A private world for one test class: HOME, the XDG folders and the socket
in a temporary folder, the server registered there so that connect() finds
and starts it, and stopped by its process id afterwards."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import vnexchange


def _server_binary():
    path = os.environ.get("VNEXCHANGED")
    if not path:
        here = os.path.dirname(os.path.abspath(__file__))
        path = os.path.join(here, "..", "..", "build", "server", "vnexchanged")
    return os.path.abspath(path)


def _wait_gone(pid, seconds=10):
    """Waits for the process `pid` to end, for `seconds` at most. A server that
    connect() started is a child of this process: it is reaped here, else it
    stays a zombie whose /proc entry never goes."""
    child = next((p for p in vnexchange._started if p.pid == pid), None)
    if child is not None:
        try:
            child.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            pass
        return
    deadline = time.monotonic() + seconds
    while os.path.exists("/proc/%d" % pid) and time.monotonic() < deadline:
        time.sleep(0.02)


class World(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="vnex-test-")
        cls.saved_env = dict(os.environ)
        home = os.path.join(cls.root, "home")
        for sub in ("", ".config", ".local/share", "run"):
            os.makedirs(os.path.join(home, sub), exist_ok=True)
        os.chmod(os.path.join(home, "run"), 0o700)
        os.environ.update({
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local/share"),
            "XDG_RUNTIME_DIR": os.path.join(home, "run"),
        })
        cls.home = home
        cls.server = _server_binary()
        subprocess.run([cls.server, "--regserver"], check=True, capture_output=True)
        cls.socket = vnexchange.default_socket_path()

    @classmethod
    def tearDownClass(cls):
        pid = cls.server_pid()
        if pid:
            os.kill(pid, signal.SIGTERM)
            _wait_gone(pid)
        os.environ.clear()
        os.environ.update(cls.saved_env)
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def server_pid(cls):
        """The pid of the server that listens on our socket (started by connect())."""
        out = subprocess.run(["pgrep", "-f", "--", "--socket " + cls.socket], capture_output=True, text=True)
        pids = [int(p) for p in out.stdout.split()]
        return pids[0] if pids else None

    def connect(self):
        c = vnexchange.connect(self.socket)
        self.addCleanup(c.close)
        return c
