#!/usr/bin/python3
"""The indexing server against the command line: after each kind of change to a tree, every
query's document from the server is byte for byte the command line's, run from the same
directory; and where the index cannot vouch for freshness it steps aside."""
import fcntl
import json
import os
import select
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

SERVER = os.environ["KELVANE_MCP_BINARY"]
CLI = os.environ["KELVANE_CLI_BINARY"]
INIT = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
        "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                   "clientInfo": {"name": "index", "version": "1"}}}
HUGE = 5 * 1024 * 1024


def cli_args(arguments):
    """The command line's arguments for a tool call's arguments (as the server writes them)."""
    args = ["--pattern", arguments["pattern"]]
    if arguments.get("regex"):
        args.append("--regex")
    for key, option in (("target", "--target"), ("path_scope", "--path-scope"),
                        ("mode", "--mode"), ("case", "--case")):
        if key in arguments:
            args += [option, arguments[key]]
    for key, option in (("roots", "--root"), ("glob", "--glob"), ("exclude", "--exclude")):
        for item in arguments.get(key, []):
            args += [option, item]
    for key, option in (("limit", "--limit"), ("cursor", "--cursor"),
                        ("context_lines", "--context-lines")):
        if key in arguments:
            args += [option, str(arguments[key])]
    return args


def describe_processes(top):
    """What the process `top` and every process below it are doing, thread by thread: the
    state and the kernel function each waits in."""
    def read(path):
        try:
            with open(path) as f:
                return f.read().strip()
        except OSError:
            return "?"
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = read("/proc/%s/stat" % entry)
            fields = stat.rsplit(")", 1)[-1].split()
            if len(fields) > 1:
                parents.setdefault(int(fields[1]), []).append(int(entry))
    lines = []
    todo = [top]
    while todo:
        pid = todo.pop()
        todo.extend(parents.get(pid, []))
        lines.append("process %d: %s" % (pid, read("/proc/%d/cmdline" % pid).replace("\0", " ")))
        try:
            tasks = sorted(os.listdir("/proc/%d/task" % pid), key=int)
        except OSError:
            continue
        for task in tasks:
            stat = read("/proc/%d/task/%s/stat" % (pid, task)).rsplit(")", 1)[-1].split()
            lines.append("  thread %s: %s in %s" % (task, stat[0] if stat else "?",
                                                    read("/proc/%d/task/%s/wchan" % (pid, task))))
    return "\n".join(lines)


class Server:
    def __init__(self, directory, env=None, flags=(), roots=None):
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen([SERVER, *flags, directory], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=full_env)
        self.buffer = b""
        self.log = []
        self.log_changed = threading.Condition()
        threading.Thread(target=self._read_log, daemon=True).start()
        self.next_id = 1
        init = json.loads(json.dumps(INIT))
        if roots is not None:
            init["params"]["capabilities"] = {"roots": {"listChanged": True}}
        self.request(init)
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        if roots is not None:
            asked = self.read()
            assert asked["method"] == "roots/list", asked
            self.send({"jsonrpc": "2.0", "id": asked["id"],
                       "result": {"roots": [{"uri": "file://" + r} for r in roots]}})

    def _read_log(self):
        for row in self.proc.stderr:
            with self.log_changed:
                self.log.append(row.decode(errors="replace"))
                self.log_changed.notify_all()

    def wait_log(self, text, count=1, timeout=60):
        deadline = time.monotonic() + timeout
        with self.log_changed:
            while sum(text in row for row in self.log) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no log line with %r in %r" % (text, self.log))
                self.log_changed.wait(left)

    def send(self, message):
        self.proc.stdin.write((json.dumps(message) + "\n").encode())
        self.proc.stdin.flush()

    # A call takes milliseconds; the limit is for a machine slowed many times over, and a call
    # that outlasts it shows what every process of the server was doing.
    def read(self, timeout=180):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                with self.log_changed:
                    tail = "".join(self.log[-20:])
                raise AssertionError("no answer in %d s; the server's log ends:\n%s%s" %
                                     (timeout, tail, describe_processes(self.proc.pid)))
            chunk = os.read(self.proc.stdout.fileno(), 1 << 16)
            if not chunk:
                raise AssertionError("the server ended")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(message)

    def request(self, message):
        self.send(message)
        while True:  # notifications (tools/list_changed after the roots) are passed over
            answer = self.read()
            if answer.get("id") == message["id"] and "method" not in answer:
                return answer

    def search(self, arguments):
        self.next_id += 1
        answer = self.request({"jsonrpc": "2.0", "id": self.next_id, "method": "tools/call",
                               "params": {"name": "search", "arguments": arguments}})
        result = answer["result"]
        return ("E:" if result["isError"] else "") + result["content"][0]["text"]

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


def cli(directory, arguments):
    run = subprocess.run([CLI, *cli_args(arguments)], cwd=directory, capture_output=True)
    if run.returncode not in (0,):
        return "E:" + run.stderr.decode().strip()
    return run.stdout.decode().rstrip("\n")


def write(path, data, mode="w"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode + ("b" if isinstance(data, bytes) else "")) as f:
        f.write(data)


def make_tree(top):
    """Enough files for the parallel walk at the top, a small tree below "small", two roots."""
    for i in range(160):
        body = "line one\nfiller text %d\n" % i
        if i % 7 == 0:
            body += "a Needle_alpha here\n"
        if i % 11 == 0:
            body += "needle_beta and NEEDLE_gamma\n"
        write(os.path.join(top, "d%d" % (i % 5), "f%d.txt" % i), body)
    # More files in one directory than its lister reads itself: the rest are read from the queue.
    for i in range(45):
        write(os.path.join(top, "many", "m%d.txt" % i),
              "many %d\n" % i + ("a Needle_alpha in many\n" if i % 9 == 4 else ""))
    for i in range(12):
        write(os.path.join(top, "small", "s%d.c" % i),
              "int x;\n" + ("needle_beta();\n" if i % 3 == 0 else "other();\n"))
    write(os.path.join(top, "small", "needle_name.c"), "nothing here\n")
    write(os.path.join(top, "bin.dat"), b"needle_alpha\0binary")
    write(os.path.join(top, "big.txt"), "needle_alpha\n" + "x" * (HUGE + 10))
    # A small root decides entries as the one-thread walk does (there "/sub/" names nothing),
    # a large one as the parallel walk does; a built-in ignored directory is not indexed, but a
    # root inside it is searched.
    write(os.path.join(top, "small", ".gitignore"), "/sub/\n")
    write(os.path.join(top, "small", "sub", "n.c"), "needle_beta below\n")
    write(os.path.join(top, "d0", "sub", "n.c"), "needle_beta below\n")
    write(os.path.join(top, "node_modules", "pkg", "m.txt"), "needle_alpha in a package\n")
    write(os.path.join(top, ".gitignore"), "ignored/\n/sub/\n")
    write(os.path.join(top, "ignored", "i.txt"), "needle_alpha ignored\n")
    # A large root without ignore files, whose directories the search counts by their totals
    # where nothing below them may match: built-in names of either kind of entry, a binary and
    # a huge file among them.
    for i in range(150):
        write(os.path.join(top, "wide", "w%d" % (i % 6), "v%d" % (i % 4), "g%d.txt" % i),
              "wide text %d\n" % i + ("needle_alpha wide\n" if i % 13 == 0 else ""))
    write(os.path.join(top, "wide", "w0", "node_modules", "m.txt"), "needle_beta hidden\n")
    write(os.path.join(top, "wide", "w1", "build"), "needle_beta in a file named build\n")
    write(os.path.join(top, "wide", "w2", "v3", "blob.bin"), b"needle_beta\0binary")
    write(os.path.join(top, "wide", "w3", "v0", "big.txt"), "x" * (HUGE + 1))
    # KELVIN SIGN, "k" once folded: a path search for "k1" matches this name.
    write(os.path.join(top, "wide", "w4", "v0", "\u212a1.txt"), "kelvin\n")


QUERIES = [
    {"pattern": "needle_alpha"},
    {"pattern": "NEEDLE_gamma"},
    {"pattern": "Needle_Beta", "case": "insensitive"},
    {"pattern": "needle_beta", "case": "sensitive", "mode": "count"},
    {"pattern": r"needle_(alpha|beta)\b", "regex": True},
    {"pattern": r"n[e]+dle_[a-z]+", "regex": True, "mode": "snippets", "context_lines": 1},
    {"pattern": "needle", "target": "path"},
    {"pattern": "needle_beta", "target": "content_or_path", "mode": "snippets"},
    {"pattern": "needle_alpha", "glob": ["*.txt"], "exclude": ["d1/*"]},
    {"pattern": "needle_alpha", "limit": 2, "cursor": 2},
    {"pattern": "needle_beta", "roots": ["small"], "mode": "snippets"},
    {"pattern": "needle_alpha", "roots": ["d2", "d3"]},
    {"pattern": "zzz_not_there"},
    {"pattern": "needle", "target": "path", "roots": ["small"]},
    {"pattern": "needle_alpha", "roots": ["node_modules"]},
    # Names only: a directory's name is not tested ("d1"), a file's is ("f1").
    {"pattern": "d1", "target": "path", "path_scope": "basename"},
    {"pattern": "f1", "target": "path", "path_scope": "basename"},
    {"pattern": "needle_beta", "target": "content_or_path", "path_scope": "basename"},
]

# Below the large root without ignore files, checked at the start and after each change there
# (directories with nothing to read, and for path searches no name that may match, are counted
# by their totals); the whole-tree queries above see those changes too.
WIDE_QUERIES = [
    {"pattern": "needle_alpha", "roots": ["wide"]},
    {"pattern": "needle_beta", "roots": ["wide"], "mode": "count"},
    {"pattern": "g1", "target": "path", "roots": ["wide"]},
    {"pattern": "zzz_not_there", "roots": ["wide"], "mode": "snippets"},
    {"pattern": "k1", "target": "path", "path_scope": "basename", "roots": ["wide"]},
    {"pattern": "w2/V2", "target": "path", "roots": ["wide"], "mode": "count",
     "case": "insensitive"},
    {"pattern": "g13", "target": "content_or_path", "roots": ["wide"], "mode": "snippets"},
]


# Invalid UTF-8 next to text, a real U+FFFD, and letters whose other case lies outside ASCII
# (LONG S for "s", KELVIN SIGN for "k"): the matcher sees an invalid sequence as U+FFFD, and
# folds "s" and "k" to those letters, none of which the file's bytes hold as the pattern does.
ENCODED_FILES = {
    "enc/ff.c": b"ab\xffcd and ab\xffcdefgh\n",
    "enc/truncated.c": b"\xef\xbfkmalloc(size);\n",
    "enc/lone.c": b"\xbdzzzz tail\n",
    "enc/real.c": "x\ufffdcdefgh and \ufffdzzzz\n".encode(),
    "enc/long_s.c": "a\u017fk_thing; get_link_\u212asettings();\n".encode(),
    "enc/kelvin.c": "mas\u212a_value \u212amalloc\n".encode(),
    "enc/upper.c": b"ASK_UPPER GET_LINK_KSETTINGS\n",
}

ENCODED_QUERIES = [
    {"pattern": r"\x{FFFD}cd", "regex": True},
    {"pattern": r"\x{FFFD}cdefgh", "regex": True, "mode": "snippets"},
    {"pattern": "\ufffdcdefgh"},
    {"pattern": "\ufffdzzzz", "mode": "count"},
    {"pattern": r"\x{FFFD}zzzz tail", "regex": True},
    {"pattern": r"ab.cdefgh", "regex": True},
    {"pattern": r"ab.cd", "regex": True},
    {"pattern": r"[^a]kmalloc", "regex": True},
    {"pattern": "kmalloc"},
    {"pattern": r"ask_\w+", "regex": True, "mode": "snippets"},
    {"pattern": r"(?i)get_link_ksettings", "regex": True},
    {"pattern": r"get_link_ksettings\(", "regex": True},
    {"pattern": r"mask_value|kmalloc", "regex": True},
    {"pattern": r"mask_\w+ kmalloc", "regex": True},
    {"pattern": "get_link_ksettings", "case": "insensitive"},
    {"pattern": r"GET_LINK_KSETTINGS", "regex": True, "case": "insensitive"},
]


def changes(top, outside):
    """Each kind of change, applied in turn (each leaves the tree as the next one expects)."""
    p = lambda *parts: os.path.join(top, *parts)
    yield "create", lambda: write(p("d0", "new.txt"), "fresh needle_alpha\n")
    yield "append", lambda: write(p("d1", "f1.txt"), "needle_alpha appended\n", "a")
    yield "rewrite", lambda: write(p("d0", "f0.txt"), "nothing left\n")
    yield "truncate", lambda: os.truncate(p("d2", "f7.txt"), 3)
    yield "delete", lambda: os.remove(p("d4", "f14.txt"))
    yield "rename file", lambda: os.rename(p("d1", "f21.txt"), p("d1", "renamed.txt"))
    yield "move file", lambda: os.rename(p("d1", "renamed.txt"), p("small", "moved.txt"))
    yield "create directory", lambda: write(p("newdir", "deep", "n.txt"), "needle_beta\n")
    yield "rename directory", lambda: os.rename(p("newdir"), p("newdir2"))
    yield "remove directory", lambda: shutil.rmtree(p("newdir2"))

    def move_in():
        write(os.path.join(outside, "incoming", "sub", "x.txt"), "needle_alpha from outside\n")
        os.rename(os.path.join(outside, "incoming"), p("incoming"))
    yield "directory moved in", move_in
    yield "edit in moved-in directory", lambda: write(p("incoming", "sub", "x.txt"), "gone\n")
    yield "directory moved out", lambda: os.rename(p("incoming"), os.path.join(outside, "gone"))

    def dir_to_file():
        shutil.rmtree(p("d4"))
        write(p("d4"), "needle_alpha as a file\n")
    yield "directory replaced by a file", dir_to_file

    def file_to_link():
        os.remove(p("d2", "f22.txt"))
        os.symlink(p("d3", "f33.txt"), p("d2", "f22.txt"))
    yield "file swapped for a link", file_to_link
    yield "file turns binary", lambda: write(p("d2", "f42.txt"), b"needle_alpha\0\n")
    yield "file grows past the limit", lambda: write(p("d3", "f28.txt"), "y" * (HUGE + 1), "a")
    yield "huge file shrinks", lambda: write(p("big.txt"), "needle_alpha small now\n")
    yield "binary file turns text", lambda: write(p("bin.dat"), "needle_beta text\n")
    yield "root ignore file edited", lambda: write(p(".gitignore"), "d3/\n")
    yield "ignore file removed", lambda: os.remove(p(".gitignore"))
    yield "drelkignore written", lambda: write(p(".drelkignore"), "small/\n")

    def directory_link_out():
        write(os.path.join(outside, "target", "t.txt"), "needle_alpha outside\n")
        os.symlink(os.path.join(outside, "target"), p("linked-dir"))
    yield "a link to a directory outside", directory_link_out

    def hard_link():
        os.link(p("d2", "f2.txt"), p("d2", "second-name.txt"))
        write(p("d2", "second-name.txt"), "needle_beta by the other name\n", "a")
    yield "write through a second name", hard_link

    def common_root_ignore():
        write(p("d2", ".gitignore"), "f12.txt\n")
    yield "ignore file below", common_root_ignore

    # Below directories counted by their totals (the wide queries are checked after these).
    w = lambda *parts: p("wide", *parts)
    yield "wide: edit deep in a counted tree", \
        lambda: write(w("w2", "v2", "g14.txt"), "needle_beta\n", "a")
    yield "wide: counted file turns binary", lambda: write(w("w5", "v3", "g11.txt"), b"x\0y\n")
    yield "wide: counted directory removed", lambda: shutil.rmtree(w("w3", "v1"))
    yield "wide: counted directory renamed", lambda: os.rename(w("w4"), w("w4x"))
    yield "wide: new directory deep in a counted tree", \
        lambda: write(w("w5", "v1", "n", "n.txt"), "needle_alpha new\n")
    yield "wide: built-in name in a counted tree", \
        lambda: write(w("w1", "v1", "target", "t.txt"), "needle_alpha ignored\n")
    yield "wide: counted file grows past the limit", \
        lambda: write(w("w0", "v2", "g6.txt"), "z" * (HUGE + 1), "a")

    def rename_over():
        write(p("d3", "tmp.txt"), "needle_beta atomically\n")
        os.rename(p("d3", "tmp.txt"), p("d3", "f3.txt"))
    yield "rename over a file", rename_over


class IndexDifferentialTest(unittest.TestCase):
    def setUp(self):
        self.top = os.path.realpath(tempfile.mkdtemp(prefix="kelvane-index-"))
        self.outside = tempfile.mkdtemp(prefix="kelvane-index-out-")
        self.cache = tempfile.mkdtemp(prefix="kelvane-index-cache-")
        self.addCleanup(shutil.rmtree, self.top)
        self.addCleanup(shutil.rmtree, self.outside)
        self.addCleanup(shutil.rmtree, self.cache)
        make_tree(self.top)

    def server(self, env=None, flags=()):
        s = Server(self.top, dict({"XDG_CACHE_HOME": self.cache}, **(env or {})), flags)
        self.addCleanup(s.close)
        return s

    def cache_file(self, timeout=30):
        """The one cache file, once a server has written it."""
        where = os.path.join(self.cache, "kelvane-explore-tamrel")
        deadline = time.monotonic() + timeout
        while True:
            names = os.listdir(where) if os.path.isdir(where) else []
            names = [n for n in names if n.endswith(".index")]
            if names or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        self.assertEqual(len(names), 1, names)
        return os.path.join(where, names[0])

    def ready_line(self, s):
        s.wait_log(": ready")
        return next(row for row in s.log if ": ready" in row)

    def check_all(self, s, step, wide=False, others=True):
        for q in (QUERIES if others else []) + (WIDE_QUERIES if wide else []):
            where = "%s: %s" % (step, json.dumps(q))
            try:
                answer = s.search(q)
            except AssertionError as failure:
                raise AssertionError("%s: %s" % (where, failure)) from None
            self.assertEqual(answer, cli(self.top, q), where)

    def test_every_change_is_seen_by_the_next_call(self):
        self.every_change({})

    def test_every_change_with_the_catalog_written_again_each_time(self):
        # Blocks of filters of 16 words a stripe: files fill blocks and get blocks of their own.
        self.every_change({"KELVANE_MCP_INDEX_CATALOG_AFTER": "0",
                           "KELVANE_MCP_INDEX_FILTER_BLOCK": "16"})

    def every_change(self, env):
        s = self.server(env)
        # Answered at once, while the index may still be building.
        self.check_all(s, "at start")
        s.wait_log(": ready")
        self.check_all(s, "start", wide=True)
        for name, change in changes(self.top, self.outside):
            change()
            wide = name.startswith("wide: ")
            self.check_all(s, name, wide=wide, others=not wide)

    def test_every_change_made_while_no_server_ran(self):
        # Files as old as the cache are taken from it (no margin here: each change comes well
        # after the cache was written), so that only their identity tells them changed.
        env = {"KELVANE_MCP_INDEX_RACY_MS": "0"}
        first = self.server(env)
        first.wait_log(": ready")
        first.close()
        p = lambda *parts: os.path.join(self.top, *parts)

        def same_size_rewrite():
            path = p("d3", "f8.txt")
            before = os.stat(path)
            with open(path) as f:
                text = f.read()
            write(path, text.replace("filler text", "needle_beta"))
            os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
            self.assertEqual(os.stat(path).st_size, before.st_size)
        table = list(changes(self.top, self.outside))
        table.append(("same-size rewrite, modification time set back", same_size_rewrite))
        for name, change in table:
            change()
            s = self.server(env)
            self.assertNotIn("(0 from the cache", self.ready_line(s), name)
            wide = name.startswith("wide: ")
            self.check_all(s, "restarted after " + name, wide=wide, others=not wide)
            s.close()

    def test_invalid_bytes_and_letters_folding_outside_ascii(self):
        for name, data in ENCODED_FILES.items():
            write(os.path.join(self.top, name), data)

        def check(s, step):
            for q in ENCODED_QUERIES:
                self.assertEqual(s.search(q), cli(self.top, q), "%s: %s" % (step, json.dumps(q)))
        env = {"KELVANE_MCP_INDEX_RACY_MS": "0"}
        s = self.server(env)
        s.wait_log(": ready")
        check(s, "built")
        # Read again by a live change, then taken from the cache by a restart.
        write(os.path.join(self.top, "enc", "live.c"), b"\xe2\x84kmalloc ab\xc5cdefgh\n")
        check(s, "changed")
        s.close()
        s = self.server(env)
        self.assertNotIn("(0 from the cache", self.ready_line(s))
        check(s, "restarted")

    def test_a_cache_that_fails_a_check_is_not_used(self):
        s = self.server()
        s.wait_log(": ready")
        s.close()
        path = self.cache_file()

        def flip():
            with open(path, "r+b") as f:
                f.seek(os.path.getsize(path) // 2)
                byte = f.read(1)
                f.seek(-1, 1)
                f.write(bytes([byte[0] ^ 0x40]))

        def link():
            shutil.copy(path, path + ".copy")
            os.remove(path)
            os.symlink(path + ".copy", path)
        cases = [
            ("flipped byte", flip, "its checksum is wrong"),
            ("truncated", lambda: os.truncate(path, os.path.getsize(path) // 3), "truncated"),
            ("writable by others", lambda: os.chmod(path, 0o666), "not this user's alone"),
            ("a symbolic link", link, "it is a symbolic link"),
        ]
        if os.geteuid() == 0:
            cases.append(("owned by another user", lambda: os.chown(path, 65534, 65534),
                          "not this user's alone"))
        for name, corrupt, why in cases:
            corrupt()
            write(os.path.join(self.top, "d0", "f0.txt"), "needle_alpha %s\n" % name, "a")
            s = self.server()
            s.wait_log("cache not used (")
            self.assertIn("(0 from the cache", self.ready_line(s), name)
            self.assertIn(why, next(row for row in s.log if "cache not used" in row), name)
            self.check_all(s, name)
            s.close()
            mode = os.lstat(path)
            self.assertEqual(mode.st_mode & 0o777, 0o600, name)  # written afresh, in place of it

    def test_a_cache_changed_in_place_under_a_server(self):
        # Servers rename new versions into place; anyone else may write over the file or cut it
        # short where it is, while a server answers from it. That neither ends the server nor
        # changes an answer, also when the file was already open for writing as it began.
        env = {"KELVANE_MCP_INDEX_RACY_MS": "0"}

        def written_over(path, held):
            with open(path, "r+b") as f:
                f.seek(64)
                f.write(bytes(os.path.getsize(path) - 64))

        def truncated(path, held):
            if held:
                held.truncate(64)
            else:
                os.truncate(path, 64)
        cases = [("written over", written_over, False), ("truncated", truncated, False),
                 ("truncated, open for writing from before", truncated, True)]
        for name, change, hold in cases:
            first = self.server(env)
            first.wait_log(": ready")
            first.close()  # writes the cache (this one's first, or again after the last case)
            path = self.cache_file()
            held = open(path, "r+b") if hold else None
            s = self.server(env)
            self.assertNotIn("(0 from the cache", self.ready_line(s), name)
            self.check_all(s, name + ": before")
            change(path, held)
            self.check_all(s, name)
            if held:
                held.close()
            s.close()

    def test_two_servers_on_one_tree(self):
        # Both map the cache a server before them wrote, and each writes a new version at every
        # call (the catalog written again each time): the other one's mapping stays valid.
        env = {"KELVANE_MCP_INDEX_RACY_MS": "0", "KELVANE_MCP_INDEX_CATALOG_AFTER": "0"}
        before = self.server(env)
        before.wait_log(": ready")
        before.close()
        self.cache_file()
        first = self.server(env)
        second = self.server(env)
        for s in (first, second):
            self.assertNotIn("(0 from the cache", self.ready_line(s))
        for name, change in list(changes(self.top, self.outside))[:12]:
            change()
            self.check_all(first, "first server: " + name)
            self.check_all(second, "second server: " + name)

    def test_changes_that_settled_are_written_to_the_cache(self):
        # Too few changes to have the catalog written again: the cache still holds them once
        # none came for a while, without a call; a restart from it takes the changed file too.
        env = {"KELVANE_MCP_INDEX_RACY_MS": "0"}
        s = self.server(env)
        s.wait_log(": ready")
        path = self.cache_file()
        written = os.stat(path).st_ino
        write(os.path.join(self.top, "d2", "f2.txt"), "needle_beta settled\n", "a")
        deadline = time.monotonic() + 15
        while os.stat(path).st_ino == written:
            self.assertLess(time.monotonic(), deadline, "the cache was not written again")
            time.sleep(0.1)
        s.close()
        s = self.server(env)
        line = self.ready_line(s)
        self.assertIn(" 0 read)", line)
        self.assertNotIn("(0 from the cache", line)
        self.check_all(s, "restarted after the changes settled")

    def test_a_call_waiting_for_its_plan_keeps_its_catalog(self):
        # Changes that settle have the catalog (and then the cache) written again, but not while
        # a call started with the catalog waits for its plan: from another catalog it would get
        # none and read every file. Here the plan comes 8 s late; the changes settle within 4 s.
        env = {"KELVANE_MCP_INDEX_RACY_MS": "0", "KELVANE_MCP_TEST_PLAN_DELAY_MS": "8000"}
        s = self.server(env)
        s.wait_log(": ready")
        path = self.cache_file()
        time.sleep(1)
        written = os.stat(path).st_ino
        write(os.path.join(self.top, "d2", "f2.txt"), "needle_beta settled\n", "a")
        query = {"pattern": "needle_beta", "mode": "count"}
        s.next_id += 1
        s.send({"jsonrpc": "2.0", "id": s.next_id, "method": "tools/call",
                "params": {"name": "search", "arguments": query}})
        deadline = time.monotonic() + 7
        while time.monotonic() < deadline:
            self.assertEqual(os.stat(path).st_ino, written, "written while a call was held")
            time.sleep(0.1)
        answer = s.read()
        self.assertEqual(answer["result"]["content"][0]["text"], cli(self.top, query))
        deadline = time.monotonic() + 20
        while os.stat(path).st_ino == written:
            self.assertLess(time.monotonic(), deadline, "never written once the call let go")
            time.sleep(0.1)

    def test_calls_with_and_without_a_plan_take_the_spare_process(self):
        # The process started ahead for the next call holds the catalog of the last call that
        # had one; a call the index cannot narrow ("ne": too short) takes it all the same, and
        # so does the selective call after it: neither waits for a process to be started.
        s = self.server({"KELVANE_MCP_TEST_SEARCH_DELAY_MS": "400"})
        s.wait_log(": ready")

        def children():
            out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(s.proc.pid)],
                                 capture_output=True, text=True).stdout
            return sorted(out.split())

        def spare():
            deadline = time.monotonic() + 10
            while len(children()) != 1:
                self.assertLess(time.monotonic(), deadline, "no spare process: %r" % children())
                time.sleep(0.02)
            return children()[0]

        s.search({"pattern": "needle_gamma"})  # the first spare comes after the first call
        for query in [{"pattern": "needle_beta", "mode": "count"}, {"pattern": "ne"},
                      {"pattern": "needle_alpha"}, {"pattern": "ne", "mode": "count"}]:
            waiting = spare()
            s.next_id += 1
            s.send({"jsonrpc": "2.0", "id": s.next_id, "method": "tools/call",
                    "params": {"name": "search", "arguments": query}})
            time.sleep(0.2)
            self.assertIn(waiting, children(), json.dumps(query))
            answer = s.read()
            self.assertEqual(answer["result"]["content"][0]["text"], cli(self.top, query))
            self.assertNotIn(waiting, children(), "the spare ran the call " + json.dumps(query))

    def slow_server(self, knob):
        """A server on the tree with 320 directories more, each run of 64 of them taking 400 ms
        in the work the test knob `knob` slows."""
        for k in range(320):
            write(os.path.join(self.top, "many", "d%d" % k, "f.txt"), "needle_alpha %d\n" % k)
        s = self.server({knob: "400", "KELVANE_MCP_INDEX_RACY_MS": "0"})
        s.wait_log(": ready")
        return s

    def timed_search(self, s, q, slowest):
        """Checks the server's answer to `q` against the command line's; `slowest` keeps the
        longest each took so far (server, command line)."""
        started = time.monotonic()
        answer = s.search(q)
        slowest[0] = max(slowest[0], time.monotonic() - started)
        started = time.monotonic()
        self.assertEqual(answer, cli(self.top, q), json.dumps(q))
        slowest[1] = max(slowest[1], time.monotonic() - started)

    def test_calls_during_a_save_wait_for_a_part_of_it_only(self):
        # The cache is encoded under the index's lock; a call that comes meanwhile goes first at
        # the next pause, every few dozen directories. Here each run of them takes 400 ms, and
        # the whole encoding over 4 s; a change a call finds gives the version up, and the next
        # save writes one with it.
        s = self.slow_server("KELVANE_MCP_TEST_ENCODE_PAUSE_MS")
        slowest = [0, 0]
        for k, q in enumerate(QUERIES[:6]):
            if k == 3:
                write(os.path.join(self.top, "many", "d7", "f.txt"), "needle_beta now\n")
            self.timed_search(s, q, slowest)
        # Waiting for the whole encoding takes 4 s at least.
        self.assertLess(slowest[0], 1.5 + 2 * slowest[1], "a call waited for the whole encoding")
        # Written in the end, with the change: a server started from it finds it.
        self.cache_file(timeout=60)
        s.close()
        os.remove(os.path.join(self.top, "many", "d8", "f.txt"))
        t = self.server()
        self.assertNotIn("(0 from the cache", self.ready_line(t))
        self.check_all(t, "after a save that calls interrupted")

    def test_calls_during_a_settle_wait_for_a_part_of_it_only(self):
        # Changes too few to have the catalog written at once are settled once none came for a
        # while: the catalog is drafted under the index's lock, and a call that comes meanwhile
        # goes first at the next pause, every few dozen directories. Here each run of them takes
        # 400 ms, the whole draft about 2.4 s.
        s = self.slow_server("KELVANE_MCP_TEST_CATALOG_PAUSE_MS")
        path = self.cache_file()
        written = os.stat(path).st_ino
        write(os.path.join(self.top, "many", "d7", "f.txt"), "needle_beta now\n")
        slowest = [0, 0]
        deadline = time.monotonic() + 10
        k = 0
        while time.monotonic() < deadline:
            self.timed_search(s, QUERIES[k % len(QUERIES)], slowest)
            k += 1
            time.sleep(0.1)
        self.assertLess(slowest[0], 1.5 + 2 * slowest[1], "a call waited for the whole catalog")
        # Settled in the end (given up while calls held the catalog in use, written once they
        # stop): the cache is written again, with the change.
        deadline = time.monotonic() + 30
        while os.stat(path).st_ino == written:
            self.assertLess(time.monotonic(), deadline, "the changes never settled")
            time.sleep(0.1)
        s.close()
        t = self.server({"KELVANE_MCP_INDEX_RACY_MS": "0"})
        self.assertIn(" 0 read)", self.ready_line(t))
        self.check_all(t, "after a settle that calls interrupted")

    def test_caches_unused_for_thirty_days_are_removed(self):
        where = os.path.join(self.cache, "kelvane-explore-tamrel")
        os.makedirs(where, mode=0o700)
        month = time.time() - 31 * 24 * 3600
        for name, when in (("old.index", month), ("recent.index", time.time() - 3600),
                           ("unfinished.tmp", month), ("other-file", month)):
            write(os.path.join(where, name), "x")
            os.utime(os.path.join(where, name), (when, when))
        # Recent temporary files: removed once their cache's lock is free (the writer was
        # killed), kept while a writer holds it.
        for name in ("a.index.lock", "a.index.12345.tmp", "b.index.lock", "b.index.678.tmp"):
            write(os.path.join(where, name), "x")
        held = open(os.path.join(where, "b.index.lock"))
        self.addCleanup(held.close)
        fcntl.flock(held, fcntl.LOCK_EX)
        s = self.server()
        s.wait_log(": ready")
        made = ("old.index", "recent.index", "unfinished.tmp", "other-file", "a.index.12345.tmp",
                "b.index.678.tmp")
        left = sorted(n for n in os.listdir(where) if n in made)
        self.assertEqual(left, ["b.index.678.tmp", "other-file", "recent.index"])

    def test_without_index_cache(self):
        s = self.server(flags=("--no-index-cache",))
        s.wait_log(": ready")
        self.check_all(s, "no index cache")
        s.close()
        self.assertFalse(os.path.exists(os.path.join(self.cache, "kelvane-explore-tamrel")))

    def test_filters_of_files_changed_in_bulk(self):
        # Small blocks of filters, the catalog written at each call: rewriting most files leaves
        # most blocks mostly unused, so the filters kept there move and the blocks go.
        s = self.server({"KELVANE_MCP_INDEX_CATALOG_AFTER": "0",
                         "KELVANE_MCP_INDEX_FILTER_BLOCK": "16"})
        s.wait_log(": ready")
        self.check_all(s, "start")
        texts = sorted(os.path.join(d, f) for d, _, fs in os.walk(self.top) for f in fs
                       if f.endswith(".txt"))
        for n, path in enumerate(texts):
            if n % 4 != 0:
                write(path, "needle_beta rewritten %d\n" % n, "a")
        self.check_all(s, "most files rewritten")
        write(texts[0], "needle_alpha once more\n", "a")
        self.check_all(s, "after the filters moved")

    def test_client_roots_are_indexed_in_place_of_the_directories(self):
        s = Server(self.outside, roots=[self.top])
        self.addCleanup(s.close)
        s.wait_log("index of %s: ready" % self.top)
        write(os.path.join(self.top, "d3", "roots.txt"), "needle_alpha through roots\n")
        self.check_all(s, "client roots")

    def test_without_index(self):
        s = self.server(flags=("--no-index",))
        self.check_all(s, "no index")
        time.sleep(0.2)
        self.assertFalse(any("index of" in row for row in s.log))

    def test_overflow_reads_until_rebuilt(self):
        s = self.server({"KELVANE_MCP_INDEX_MAX_EVENTS": "5"})
        s.wait_log(": ready")
        for i in range(10):
            write(os.path.join(self.top, "d0", "burst%d.txt" % i), "needle_alpha %d\n" % i)
        self.check_all(s, "overflowed")
        s.wait_log("overflowed")
        s.wait_log(": ready", 2)
        write(os.path.join(self.top, "d1", "after.txt"), "needle_alpha after\n")
        self.check_all(s, "rebuilt")

    def test_watch_limit_reads_every_file(self):
        s = self.server({"KELVANE_MCP_INDEX_MAX_WATCHES": "3"})
        s.wait_log("watch limit")
        write(os.path.join(self.top, "d0", "late.txt"), "needle_alpha late\n")
        self.check_all(s, "watch limit")

    def test_watch_limit_reached_by_a_new_directory(self):
        # One watch more than the tree's directories (outside built-in ignored ones) take.
        watched = 0
        for _, dirs, _ in os.walk(self.top):
            dirs[:] = [d for d in dirs if d != "node_modules"]
            watched += 1
        s = self.server({"KELVANE_MCP_INDEX_MAX_WATCHES": str(watched + 1)})
        s.wait_log(": ready")
        write(os.path.join(self.top, "n1", "n2", "n.txt"), "needle_alpha\n")
        self.check_all(s, "new directories past the limit")
        s.wait_log("watch limit")
        write(os.path.join(self.top, "d0", "f0.txt"), "needle_alpha again\n")
        self.check_all(s, "after the limit")

    def test_only_mounts_at_or_below_the_tree_rebuild_it(self):
        # A mount makes no inotify event: the mount table tells the index to look again, but
        # only a mount inside the tree concerns it.
        mnt = os.path.join(self.top, "d1", "mnt")
        elsewhere = os.path.join(self.outside, "mnt")
        os.makedirs(mnt)
        os.makedirs(elsewhere)
        write(os.path.join(mnt, "under.txt"), "needle_alpha under the mount\n")
        s = self.server()
        s.wait_log(": ready")

        def mount(where):
            if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "none", where],
                                                   capture_output=True).returncode != 0:
                self.skipTest("mounting needs root")
            self.addCleanup(subprocess.run, ["umount", where], capture_output=True)
        mount(elsewhere)
        write(os.path.join(self.top, "d0", "during.txt"), "needle_alpha while mounted elsewhere\n")
        self.check_all(s, "mounted elsewhere")
        subprocess.run(["umount", elsewhere], capture_output=True)
        self.check_all(s, "unmounted elsewhere")
        self.assertFalse(any("rebuilding" in row for row in s.log), s.log)
        mount(mnt)
        write(os.path.join(mnt, "over.txt"), "needle_beta on the mount\n")
        self.check_all(s, "mounted")
        s.wait_log("a mount at or below it changed")
        s.wait_log(": ready", 2)
        self.check_all(s, "mounted, index rebuilt")
        subprocess.run(["umount", mnt], capture_output=True)
        self.check_all(s, "unmounted")
        s.wait_log("a mount at or below it changed", 2)

    def test_an_ignore_file_that_is_a_link(self):
        # Named by an absolute link, as the command line reads it, when the link leads inside
        # the allowed directory; one leading outside is not read at all (nothing outside is).
        if os.environ.get("KELVANE_TEST_EMULATOR"):
            self.skipTest("the emulator passes no openat2 on; without it every link is refused")
        write(os.path.join(self.top, "kept", "rules"), "d1/\n")
        write(os.path.join(self.outside, "rules"), "d2/\n")
        ignore = os.path.join(self.top, ".gitignore")
        q = {"pattern": "needle_alpha"}
        for flags in ((), ("--no-index",)):
            os.remove(ignore)
            os.symlink(os.path.join(self.top, "kept", "rules"), ignore)
            s = self.server(flags=flags)
            if not flags:
                s.wait_log(": ready")
            self.assertEqual(s.search(q), cli(self.top, q), flags)
            self.assertNotIn('"d1/', s.search(q))
            os.remove(ignore)
            os.symlink(os.path.join(self.outside, "rules"), ignore)
            self.assertIn('"d2/', s.search(q), flags)
            s.close()

    def test_paths_longer_than_the_kernel_resolves_at_once(self):
        # 30 levels of 200-byte names: files deeper than PATH_MAX bytes from the tree are found
        # as the command line finds them, by the first server and by one restarted from its
        # cache, and a change there is seen.
        fd = os.open(self.top, os.O_RDONLY)
        for level in range(30):
            os.mkdir("d" * 200, dir_fd=fd)
            deeper = os.open("d" * 200, os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = deeper
        deep = os.open("deep.txt", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
        os.write(deep, b"needle_alpha deep\n")
        queries = [{"pattern": "needle_alpha"}, {"pattern": "deep", "target": "path"}]
        for step in ("first server", "restarted"):
            s = self.server()
            s.wait_log(": ready")
            for q in queries:
                self.assertEqual(s.search(q), cli(self.top, q), step)
            s.close()
        os.write(deep, b"needle_beta deeper\n")
        os.close(deep)
        os.close(fd)
        s = self.server()
        s.wait_log(": ready")
        self.assertEqual(s.search({"pattern": "needle_beta"}),
                         cli(self.top, {"pattern": "needle_beta"}))

    def test_what_is_bound_inside_the_tree_is_left_to_the_search(self):
        # A file bound onto a file of the tree has its changes reported to the source's
        # directory, not to the one watched; a directory of the tree bound onto another one is
        # one watch for two paths. Once rebuilt for the mount, changes made through either path
        # are still seen under both.
        src_dir = os.path.join(self.top, "d2")
        dst_dir = os.path.join(self.top, "d3")
        outside_file = os.path.join(self.outside, "bound.txt")
        write(outside_file, "bound from outside\n")
        cases = [  # source, mount point, paths written through after the mount
            ("a file from outside", outside_file, os.path.join(self.top, "d0", "f0.txt"),
             [outside_file, os.path.join(self.top, "d0", "f0.txt")]),
            ("a file of the tree", os.path.join(self.top, "d1", "f1.txt"),
             os.path.join(self.top, "d4", "f4.txt"),
             [os.path.join(self.top, "d1", "f1.txt"), os.path.join(self.top, "d4", "f4.txt")]),
            ("a directory of the tree", src_dir, dst_dir,
             [os.path.join(src_dir, "f2.txt"), os.path.join(dst_dir, "f7.txt"),
              os.path.join(src_dir, "new.txt")]),
        ]
        for name, source, point, written in cases:
            s = self.server()
            s.wait_log(": ready")
            if os.geteuid() != 0 or subprocess.run(["mount", "--bind", source, point],
                                                   capture_output=True).returncode != 0:
                self.skipTest("mounting needs root")
            try:
                s.wait_log("a mount at or below it changed")
                s.wait_log(": ready", 2)
                self.check_all(s, name + ": rebuilt")
                for k, path in enumerate(written):
                    write(path, "needle_beta %d through %s\n" % (k, path), "a")
                    self.check_all(s, "%s: written through %s" % (name, path))
            finally:
                subprocess.run(["umount", point], capture_output=True)
            s.close()

    def test_a_mount_made_while_a_search_process_waits(self):
        # The process started ahead copied the mount table; where mounts do not propagate to
        # it, one made since would be missing from its view, so it must not take the call.
        mnt = os.path.join(self.top, "d1", "mnt")
        os.makedirs(mnt)
        write(os.path.join(mnt, "under.txt"), "needle_alpha under the mount\n")
        query = {"pattern": "needle_alpha"}
        for flags in [("--no-index",), ()]:
            s = self.server(flags=flags)
            if not flags:
                s.wait_log(": ready")
            self.assertEqual(s.search(query), cli(self.top, query))
            time.sleep(0.3)  # the next call's process has started
            if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "none", mnt],
                                                   capture_output=True).returncode != 0:
                self.skipTest("mounting needs root")
            try:
                write(os.path.join(mnt, "over.txt"), "needle_alpha on the mount\n")
                self.assertEqual(s.search(query), cli(self.top, query), flags)
            finally:
                subprocess.run(["umount", mnt], capture_output=True)
            s.close()

    def test_a_file_system_without_events_is_not_indexed(self):
        # /proc reports no changes through inotify: the server must not trust it.
        if not os.path.isdir("/proc/sys/fs/inotify"):
            self.skipTest("no /proc/sys/fs/inotify on this machine")
        s = Server("/proc/sys/fs/inotify")
        self.addCleanup(s.close)
        s.wait_log("does not report every change")
        for q in ({"pattern": "1"}, {"pattern": "max_user"}, {"pattern": "[0-9]{3}", "regex": True}):
            self.assertEqual(s.search(q), cli("/proc/sys/fs/inotify", q))


if __name__ == "__main__":
    unittest.main()
