#!/usr/bin/python3
"""Raw protocol cases: the server's answers to lines no SDK would send."""
import json
import os
import select
import signal
import shutil
import subprocess
import tempfile
import time
import unittest

SERVER = os.environ["KELVANE_MCP_BINARY"]
INIT = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
        "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                   "clientInfo": {"name": "raw", "version": "1"}}}


# A search of the large tree that takes a while: a regular expression read over every line.
SLOW = {"pattern": "needle.*hay", "regex": True, "mode": "count"}


def line(message):
    return (json.dumps(message) + "\n").encode()


def make_large_tree(count):
    top = tempfile.mkdtemp(prefix="kelvane-mcp-raw-")
    body = b"needle needle needle in a haystack of filler text\n" * 400
    for i in range(count):
        d = os.path.join(top, "d%d" % (i % 40))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f%d.txt" % i), "wb") as f:
            f.write(body)
    return top


class Session:
    def __init__(self, directory, flags=(), env=None):
        self.proc = subprocess.Popen([SERVER, *flags, directory], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env=dict(os.environ, **(env or {})))
        self.buffer = b""

    def send(self, data):
        self.proc.stdin.write(data if isinstance(data, bytes) else line(data))
        self.proc.stdin.flush()

    def read(self, timeout=10):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                return None
            chunk = os.read(self.proc.stdout.fileno(), 1 << 16)
            if not chunk:
                return None
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(message)

    def request(self, data):
        self.send(data)
        return self.read()

    def status(self, key):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for row in f:
                if row.startswith(key + ":"):
                    return int(row.split()[1])
        return None

    def children(self):
        out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(self.proc.pid)],
                             capture_output=True, text=True).stdout
        return [p for p in out.split() if p]

    def busy_children(self):
        """The search processes that have begun a search: the one the server keeps started for
        the next call has written nothing, where a search writes its progress at once."""
        busy = []
        for pid in self.children():
            try:
                with open(f"/proc/{pid}/io") as io:
                    if "wchar: 0\n" not in io.read():
                        busy.append(pid)
            except OSError:
                pass  # gone meanwhile
        return busy

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stdin.close()


class RawProtocolTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="kelvane-mcp-raw-")
        with open(os.path.join(cls.top, "a.txt"), "w") as f:
            f.write("needle\n")
        cls.large = make_large_tree(3000)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top)
        shutil.rmtree(cls.large)

    def session(self, directory=None, initialize=True, flags=(), env=None):
        s = Session(directory or self.top, flags, env)
        self.addCleanup(s.close)
        if initialize:
            answer = s.request(INIT)
            self.assertEqual(answer["result"]["protocolVersion"], "2025-06-18")
            s.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        return s

    def test_bad_lines_get_errors_and_the_next_line_is_read(self):
        s = self.session()
        cases = [
            (b"{not json\n", None, -32700),
            (b"[]\n", None, -32600),
            (line([{"jsonrpc": "2.0", "id": 5, "method": "ping"}]), None, -32600),
            (b"42\n", None, -32600),
            (b"\xff\xfe\n", None, -32700),
            (line({"jsonrpc": "1.0", "id": 1, "method": "ping"}), 1, -32600),
            (line({"id": 2, "method": "ping"}), 2, -32600),
            (line({"jsonrpc": "2.0", "id": 3}), 3, -32600),
            (line({"jsonrpc": "2.0", "id": 4, "method": 7}), 4, -32600),
            (line({"jsonrpc": "2.0", "id": {"x": 1}, "method": "ping"}), None, -32600),
            (line({"jsonrpc": "2.0", "id": None, "method": "ping"}), None, -32600),
            (line({"jsonrpc": "2.0", "id": 6, "method": "tools/list", "params": [1]}), 6, -32602),
            (line({"jsonrpc": "2.0", "id": "u", "method": "resources/list"}), "u", -32601),
            (line({"jsonrpc": "2.0", "id": 8, "method": "initialize", "params": INIT["params"]}),
             8, -32600),
            (line({"jsonrpc": "2.0", "id": 9, "method": "tools/call",
                   "params": {"name": "nope", "arguments": {}}}), 9, -32602),
        ]
        for data, expected_id, code in cases:
            with self.subTest(data=data[:60]):
                s.send(data)
                # An unknown notification is never answered: the ping's answer comes first.
                s.send({"jsonrpc": "2.0", "method": "notifications/whatever"})
                answer = s.read()
                self.assertEqual(answer["id"], expected_id)
                self.assertEqual(answer["error"]["code"], code)
                self.assertEqual(s.request({"jsonrpc": "2.0", "id": "p", "method": "ping"}),
                                 {"jsonrpc": "2.0", "id": "p", "result": {}})

    def test_deeply_nested_values_are_answered(self):
        s = self.session()
        deep = b"[" * 1000000 + b"]" * 1000000
        cases = [
            (b'{"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":' + deep + b',"y":1}}', 1, None),
            (b'{"jsonrpc":"2.0","id":' + deep + b',"method":"ping"}', None, -32600),
            (b'{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"search",'
             b'"arguments":{"pattern":"x","glob":' + deep + b',"mode":"files"}}}', 2, None),
        ]
        for data, expected_id, code in cases:
            with self.subTest(data=data[:40]):
                answer = s.request(data + b"\n")
                self.assertEqual(answer["id"], expected_id)
                self.assertEqual(answer.get("error", {}).get("code"), code)

    def test_requests_before_initialize(self):
        s = self.session(initialize=False)
        self.assertEqual(s.request({"jsonrpc": "2.0", "id": 1, "method": "ping"})["result"], {})
        for method in ["tools/list", "tools/call"]:
            answer = s.request({"jsonrpc": "2.0", "id": 2, "method": method,
                                "params": {"name": "search", "arguments": {"pattern": "x"}}})
            self.assertEqual(answer["error"]["code"], -32002)
        init = dict(INIT, params=dict(INIT["params"], protocolVersion="1999-01-01"))
        self.assertEqual(s.request(init)["result"]["protocolVersion"], "2025-11-25")
        tools = s.request({"jsonrpc": "2.0", "id": 3, "method": "tools/list"})
        self.assertEqual([t["name"] for t in tools["result"]["tools"]], ["search"])

    def test_oversized_message_is_refused_without_being_kept(self):
        # Without the index, whose memory would count as the message's.
        s = self.session(flags=("--no-index",))
        before = s.status("VmRSS")
        # A message may be read up to its bound, never more: a 96 MiB line costs no 96 MiB.
        big = b'{"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":"' + b"a" * (96 << 20) + b'"}}\n'
        for offset in range(0, len(big), 1 << 20):
            s.send(big[offset:offset + (1 << 20)])
        answer = s.read()
        self.assertIsNone(answer["id"])
        self.assertEqual(answer["error"]["code"], -32600)
        self.assertEqual(s.request({"jsonrpc": "2.0", "id": 2, "method": "ping"})["result"], {})
        self.assertLess(s.status("VmHWM") - before, 40 << 10, "kB held for a refused message")

    def test_end_of_input_mid_search_stops_promptly(self):
        s = self.session(self.large)
        s.send({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                "params": {"name": "search", "arguments": SLOW}})
        time.sleep(0.05)
        s.proc.stdin.close()
        started = time.monotonic()
        self.assertEqual(s.proc.wait(timeout=5), 0)
        self.assertLess(time.monotonic() - started, 2.0)

    def test_cancelled_call_gets_no_answer(self):
        s = self.session(self.large)
        s.send({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                "params": {"name": "search", "arguments": SLOW}})
        time.sleep(0.03)
        s.send({"jsonrpc": "2.0", "method": "notifications/cancelled",
                "params": {"requestId": 1, "reason": "test"}})
        s.send({"jsonrpc": "2.0", "id": 2, "method": "ping"})
        self.assertEqual(s.read()["id"], 2)
        time.sleep(0.2)
        self.assertEqual(s.busy_children(), [])
        self.assertIsNone(s.read(timeout=0.5))

    def test_idle_search_process_that_died_is_replaced(self):
        # The server keeps a process started for the next call; when that one has ended in the
        # meantime, the call starts another instead of failing. So too when it dies after the
        # call has been handed to it but before it began (here: stopped, given the call, then
        # killed). (Without the index, so that the second call has the same catalog, none, as
        # the first and takes that process.)
        call = {"name": "search", "arguments": {"pattern": "needle"}}
        for when in ("while it waits", "as the call comes"):
            s = self.session(flags=("--no-index",))
            first = s.request({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": call})
            self.assertFalse(first["result"]["isError"])
            for _ in range(100):
                if s.children():
                    break
                time.sleep(0.01)
            waiting = s.children()
            self.assertEqual(len(waiting), 1)
            second = {"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": call}
            if when == "while it waits":
                os.kill(int(waiting[0]), signal.SIGKILL)
                time.sleep(0.05)
                s.send(second)
            else:
                os.kill(int(waiting[0]), signal.SIGSTOP)
                s.send(second)
                time.sleep(0.3)
                os.kill(int(waiting[0]), signal.SIGKILL)
            answer = s.read(timeout=30)
            self.assertEqual(answer["id"], 2, when)
            self.assertEqual(answer["result"], first["result"], when)
            s.close()

    def test_progress_strictly_increases(self):
        # A search made slow enough to be reported (the first report comes after a second).
        s = self.session(self.large, env={"KELVANE_MCP_TEST_SEARCH_DELAY_MS": "1300"})
        # The walk counts files; the long render of many snippets that follows counts none.
        s.send({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                "params": {"name": "search", "_meta": {"progressToken": "t"}, "arguments": {
                    "pattern": "needle", "mode": "snippets", "limit": 1000,
                    "context_lines": 50}}})
        values = []
        while True:
            message = s.read(timeout=60)
            self.assertIsNotNone(message)
            if message.get("id") == 1:
                break
            self.assertEqual(message["method"], "notifications/progress")
            values.append(message["params"]["progress"])
        self.assertGreater(len(values), 0)
        self.assertEqual(values, sorted(set(values)), "progress must increase with each report")

    def test_an_id_already_pending_is_refused(self):
        s = self.session(self.large)
        s.send({"jsonrpc": "2.0", "id": 5, "method": "tools/call",
                "params": {"name": "search", "arguments": SLOW}})
        s.send({"jsonrpc": "2.0", "id": 5, "method": "tools/call",
                "params": {"name": "search", "arguments": {"pattern": "x"}}})
        s.send({"jsonrpc": "2.0", "id": 5, "method": "ping"})
        s.send({"jsonrpc": "2.0", "id": "5", "method": "ping"})  # a string is another id
        answers = [s.read(timeout=60) for _ in range(4)]
        self.assertNotIn(None, answers)
        errors = [a for a in answers if "error" in a]
        self.assertEqual([(a["id"], a["error"]["code"]) for a in errors], [(5, -32600)] * 2)
        results = [a for a in answers if "result" in a]
        self.assertEqual(sorted(str(a["id"]) for a in results), ["5", "5"])
        self.assertIn("structuredContent", [a for a in results if a["id"] == 5][0]["result"])
        # Once answered, the id is free again.
        self.assertEqual(s.request({"jsonrpc": "2.0", "id": 5, "method": "ping"})["result"], {})

    def test_the_description_names_the_allowed_directories_and_the_rules(self):
        s = self.session(initialize=False)
        instructions = s.request(INIT)["result"]["instructions"]
        tool = s.request({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})["result"]["tools"][0]
        for fact in [self.top, "src/*.cc", "src/**/*.cc", "gitignore style", "more than 128 files",
                     "until next_cursor is null", "not a number starts again at 0",
                     "ASCII letters only", "at most three per file", "node_modules",
                     "leftmost-first", "no look-around and no backreferences",
                     "relative to the root", "above 1000 taken as 1000"]:
            self.assertIn(fact, tool["description"])
        self.assertIn(self.top, tool["inputSchema"]["properties"]["roots"]["description"])
        self.assertNotIn("totals only", json.dumps(tool))
        # The instructions name the directories and point to the rules, which are told once.
        self.assertIn(self.top, instructions)
        self.assertIn("description", instructions)
        self.assertLess(len(instructions), 600)
        self.assertNotIn("node_modules", instructions)

    def test_client_roots_are_parsed_strictly_and_replace_the_directories(self):
        other = tempfile.mkdtemp(prefix="kelvane-mcp-raw-roots-")
        self.addCleanup(shutil.rmtree, other)
        proc = subprocess.Popen([SERVER, self.top], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        s = Session.__new__(Session)
        s.proc, s.buffer = proc, b""
        self.addCleanup(proc.wait)
        init = dict(INIT, params=dict(INIT["params"], capabilities={"roots": {}}))
        self.assertIn("client's roots", s.request(init)["result"]["instructions"])
        s.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        ask = s.read()
        self.assertEqual(ask["method"], "roots/list")
        roots = [{"uri": "file:" + other},  # one slash: valid
                 {"uri": "file:///" + self.top[1:].replace("/", "%2F")},
                 {"uri": "file://" + other + "%2f..%2f.."},
                 {"uri": "file://elsewhere" + other}]
        # The tools are listed before the roots come: the answer waits for them.
        s.send({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})
        self.assertIsNone(s.read(timeout=0.3))
        s.send({"jsonrpc": "2.0", "id": ask["id"], "result": {"roots": roots}})
        tool = s.read()["result"]["tools"][0]
        self.assertIn("directories (%s)" % os.path.realpath(other), tool["description"])
        refused = s.request({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {
            "name": "search", "arguments": {"pattern": "needle", "roots": [self.top]}}})
        self.assertTrue(refused["result"]["isError"])
        # Roots that name nothing usable leave no allowed directory: every call is refused.
        s.send({"jsonrpc": "2.0", "method": "notifications/roots/list_changed"})
        ask = s.read()
        self.assertEqual(ask["method"], "roots/list")
        s.send({"jsonrpc": "2.0", "id": ask["id"],
                "result": {"roots": [{"uri": "file://" + other + "/missing"}]}})
        self.assertEqual(s.read(), {"jsonrpc": "2.0", "method": "notifications/tools/list_changed"})
        refused = s.request({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {
            "name": "search", "arguments": {"pattern": "needle"}}})
        self.assertTrue(refused["result"]["isError"])
        self.assertIn("no allowed directory", refused["result"]["content"][0]["text"])
        proc.stdin.close()
        proc.stdout.close()
        stderr = proc.stderr.read().decode()
        proc.stderr.close()
        dropped = [row for row in stderr.splitlines() if "client root dropped" in row]
        self.assertEqual(len(dropped), 4, stderr)
        self.assertIn("encoded", dropped[0])
        self.assertIn("encoded", dropped[1])
        self.assertIn("host", dropped[2])
        self.assertIn("no directory exists there", dropped[3])

    def test_roots_that_never_come_leave_the_command_line_directory_after_a_bound(self):
        s = self.session(initialize=False)
        init = dict(INIT, params=dict(INIT["params"], capabilities={"roots": {}}))
        s.request(init)
        s.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        self.assertEqual(s.read()["method"], "roots/list")  # never answered
        started = time.monotonic()
        s.send({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})
        tool = s.read(timeout=30)["result"]["tools"][0]
        self.assertGreater(time.monotonic() - started, 3)
        self.assertIn("directories (%s)" % self.top, tool["description"])
        s.send({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {
            "name": "search", "arguments": {"pattern": "needle"}}})
        # The session's first call: under emulation beside the rest of the suite its answer has
        # taken more than ten seconds.
        answer = s.read(timeout=30)
        self.assertEqual(answer["result"]["structuredContent"]["total_files"], 1)

    def test_a_client_that_never_reads(self):
        # Without the index, whose building in the background would count as the server's own
        # work (under emulation it takes longer than the measurement).
        s = self.session(self.large, flags=("--no-index",))
        calls = [line({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                       "params": {"name": "search", "arguments": {
                           "pattern": "needle", "mode": "snippets", "limit": 1000,
                           "context_lines": 3}}}) for i in range(400)]
        # Requests keep coming; nobody reads the answers.
        os.set_blocking(s.proc.stdin.fileno(), False)
        sent = 0
        pending = b""
        deadline = time.monotonic() + 8
        while time.monotonic() < deadline and (sent < len(calls) or pending):
            if not pending:
                pending = calls[sent]
                sent += 1
            try:
                pending = pending[os.write(s.proc.stdin.fileno(), pending):]
            except BlockingIOError:
                time.sleep(0.05)
        time.sleep(1)
        rss = s.status("VmRSS")
        # The calls read before the output backed up still run (as many at once as there are
        # processors, each taking in its answer): wait until that work is done, then the server
        # must stay idle. A server that spins never settles, and the check below fails.
        settle_by = time.monotonic() + 60
        cpu_before = self.cpu(s.proc.pid)
        while time.monotonic() < settle_by:
            time.sleep(0.5)
            now = self.cpu(s.proc.pid)
            if now == cpu_before:
                break
            cpu_before = now
        time.sleep(1.5)
        self.assertLess(self.cpu(s.proc.pid) - cpu_before, 0.3, "the server spins")
        # What stays is bounded by the calls that run at once (one per processor), each holding
        # its answer, not by the 400 calls sent: their answers would take gigabytes.
        self.assertLess(rss, (200 + 10 * (os.cpu_count() or 1)) << 10, "kB resident")
        os.set_blocking(s.proc.stdin.fileno(), True)
        s.proc.stdin.close()
        self.assertEqual(s.proc.wait(timeout=5), 0)

    @staticmethod
    def cpu(pid):
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


if __name__ == "__main__":
    unittest.main()
