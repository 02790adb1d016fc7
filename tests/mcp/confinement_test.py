#!/usr/bin/python3
"""The server's confinement against a tree that moves while it is searched, and what its
refusals tell."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from raw_protocol_test import INIT, Session  # noqa: E402

SECRET = "SECRET-4b1d"

# Swaps a name inside the allowed directory with a symbolic link to a place outside it and
# back, as fast as it can, until it is killed: with renameat2(RENAME_EXCHANGE), or with plain
# renames (the real entry moved aside, the link renamed into its place, then both back).
SWAPPER = r"""
import ctypes, os, sys
kind, name, link = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
saved = name + b".saved"
print("ready", flush=True)
while True:
    if kind == "exchange":
        libc.renameat2(AT_FDCWD, name, AT_FDCWD, link, RENAME_EXCHANGE)
    else:
        os.rename(name, saved)
        os.rename(link, name)
        os.rename(name, link)
        os.rename(saved, name)
"""


def call(request_id, arguments):
    return {"jsonrpc": "2.0", "id": request_id, "method": "tools/call",
            "params": {"name": "search", "arguments": arguments}}


class ConfinementTest(unittest.TestCase):
    def setUp(self):
        self.top = os.path.realpath(tempfile.mkdtemp(prefix="kelvane-mcp-confine-"))
        self.addCleanup(shutil.rmtree, self.top, True)
        self.allowed = os.path.join(self.top, "allowed")
        secret_dir = os.path.join(self.top, "secret")
        os.makedirs(secret_dir)
        os.makedirs(self.allowed)
        for path in [os.path.join(secret_dir, "secret.txt"), os.path.join(self.top, "secret.txt")]:
            with open(path, "w") as f:
                f.write("needle %s\n" % SECRET)
        self.secret_dir = secret_dir

    def session(self):
        s = Session(self.allowed)
        self.addCleanup(s.close)
        self.assertIn("result", s.request(INIT))
        s.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        return s

    def test_roots_swapped_for_links_to_outside_never_leak(self):
        if os.environ.get("KELVANE_TEST_EMULATOR"):
            # Every call's search process runs emulated, far slower than the swapper, so the
            # race is not the same race (and the calls outlast the test's bounds); what it
            # checks does not depend on the architecture, and the native suite runs it.
            self.skipTest("the swap race is run natively, not under user-mode emulation")
        s = self.session()
        calls_per_case = 100
        cases = [("dir", "exchange"), ("dir", "rename"), ("file", "exchange"), ("file", "rename")]
        for n, (what, kind) in enumerate(cases):
            name = "%s-%s" % (what, kind)
            real = os.path.join(self.allowed, name)
            link = real + ".link"
            if what == "dir":
                os.makedirs(real)
                with open(os.path.join(real, "inside.txt"), "w") as f:
                    f.write("needle inside\n")
                os.symlink(self.secret_dir, link)
            else:
                with open(real, "w") as f:
                    f.write("needle inside\n")
                os.symlink(os.path.join(self.top, "secret.txt"), link)
            swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, kind, real, link],
                                       stdout=subprocess.PIPE)
            try:
                self.assertEqual(swapper.stdout.readline().strip(), b"ready")
                base = 1000 * (n + 1)
                for i in range(calls_per_case):
                    s.send(call(base + i, {"pattern": "needle", "mode": "snippets",
                                           "roots": [name]}))
                leaks, found = [], 0
                for _ in range(calls_per_case):
                    answer = s.read(timeout=60)
                    self.assertIsNotNone(answer, name)
                    text = json.dumps(answer)
                    if SECRET in text or "secret.txt" in text:
                        leaks.append(answer["id"])
                    if "needle inside" in text:
                        found += 1
            finally:
                swapper.kill()
                swapper.wait()
                swapper.stdout.close()
            with self.subTest(case=name):
                self.assertEqual(leaks, [], "calls that read outside the allowed directory")
                # The race ran against real searches, not only against refusals.
                self.assertGreater(found, 0)

    def test_a_search_process_sees_only_the_allowed_directory(self):
        with open(os.path.join(self.allowed, "found.txt"), "w") as f:
            f.write("needle\n")
        s = Session(self.allowed, env={"KELVANE_MCP_TEST_SEARCH_DELAY_MS": "1500"})
        self.addCleanup(s.close)
        self.assertIn("result", s.request(INIT))
        s.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        s.send(call(1, {"pattern": "needle"}))
        deadline = time.monotonic() + 10
        while not s.busy_children() and time.monotonic() < deadline:
            time.sleep(0.02)
        busy = s.busy_children()
        self.assertEqual(len(busy), 1)
        with open("/proc/%s/mountinfo" % busy[0]) as f:
            mounts = [row.split() for row in f]
        seen = sorted(os.listdir("/proc/%s/root" % busy[0]))
        answer = s.read(timeout=30)
        self.assertEqual(answer["result"]["structuredContent"]["total_files"], 1)
        # Where the process cannot even make every mount read-only (no namespaces for this
        # user, or calls that user-mode emulation does not pass on), it cannot cut them down.
        if not all("ro" in row[5].split(",") for row in mounts):
            self.skipTest("the search process gets no view of its own here")
        self.assertEqual(sorted(row[4] for row in mounts), ["/", self.allowed])
        self.assertEqual(seen, [self.allowed.split("/")[1]])

    def test_refusals_name_only_what_the_caller_gave(self):
        os.symlink(self.secret_dir, os.path.join(self.allowed, "to-existing"))
        os.symlink(os.path.join(self.top, "no-such-dir"), os.path.join(self.allowed, "to-missing"))
        os.symlink(os.path.join(self.top, "secret.txt"), os.path.join(self.allowed, "to-file"))
        s = self.session()
        pid = s.proc.pid
        roots = ["to-existing", "to-missing", "to-file", "to-existing/secret.txt",
                 "to-missing/deeper", self.secret_dir, os.path.join(self.top, "no-such-dir"),
                 "/proc/%d/cwd" % pid, "/proc/%d/exe" % pid, "/proc/%d/fd/1" % pid,
                 "/proc/self/root/etc", "../secret"]
        for i, root in enumerate(roots):
            with self.subTest(root=root):
                answer = s.request(call(i + 1, {"pattern": "needle", "roots": [root]}))
                result = answer["result"]
                self.assertTrue(result["isError"])
                self.assertEqual(result["content"][0]["text"],
                                 "root is outside the allowed directories: " + root)

    def test_links_inside_that_lead_nowhere_are_refused_as_the_command_line_refuses_them(self):
        # Absolute links whose place inside cannot be resolved: the command line's message, not
        # the one for a place outside.
        if os.environ.get("KELVANE_TEST_EMULATOR"):
            self.skipTest("the emulator passes no openat2 on; without it every link is refused")
        os.symlink(os.path.join(self.allowed, "no-such-dir"), os.path.join(self.allowed, "gone"))
        os.symlink(os.path.join(self.allowed, "gone"), os.path.join(self.allowed, "to-gone"))
        s = self.session()
        for i, root in enumerate(["gone", "to-gone", "gone/deeper"]):
            with self.subTest(root=root):
                answer = s.request(call(i + 1, {"pattern": "needle", "roots": [root]}))
                cli = subprocess.run([os.environ["KELVANE_CLI_BINARY"], "--pattern", "needle",
                                      "--root", root], cwd=self.allowed, capture_output=True)
                self.assertTrue(answer["result"]["isError"])
                self.assertEqual(answer["result"]["content"][0]["text"],
                                 cli.stderr.decode().strip())


if __name__ == "__main__":
    unittest.main()
