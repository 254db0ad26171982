"""docs/members.md is what the type library and docs/members.notes give."""

import os
import subprocess
import sys
import unittest

from harness import _server_binary

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "members_doc.py")


class MembersDoc(unittest.TestCase):
    def test_members_md_is_up_to_date(self):
        out = subprocess.run([sys.executable, SCRIPT, "--check", "--server", _server_binary()],
                             capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stderr)


if __name__ == "__main__":
    unittest.main()
