#!/usr/bin/python3
"""The indexing server on a large tree (the kernel source by default, or the tree of four real
copies of it that bench/make_4x_tree.sh makes), against the command line and, with --csearch,
against codesearch's `cindex`/`csearch` (Debian package codesearch; a bench-only dependency).

It measures:
- the first build of the index and a restart (the same tree, a second server after the first
  ended; and a second server beside a running one), against one command-line content search and
  one command-line path search of the whole tree (with a disk cache a restart reads it; without,
  a restart is a whole build again);
- the server's memory and its waiting search process's (/proc/PID/smaps_rollup: anonymous,
  private and shared), against the bytes a whole-tree search scans;
- per call, wall time and CPU time of selective searches: the first call of never-seen searches
  (a fresh identifier each round, so nothing kept from one round serves the next) and repeats
  (the same search again), against the command line and `csearch -l`;
- with --broad, searches that match most files and path globs (the plan steps aside there):
  the server against the command line, alternated.

Every server document is compared with the command line's, byte for byte, and csearch's file
lists with the tool's, before any ratio is given (where they cannot agree, the reason is said).
Commands alternate within each round (the order rotating from round to round); figures are
medians over rounds.

CPU time of a call through the server: the server's utime+stime+cutime+cstime
(/proc/PID/stat) plus those of its live children (/proc/PID/task/*/children: the waiting search
process), read before the call and again SETTLE seconds after its answer. A call's search
process is reaped by the server before it answers, so its whole time is in the server's
cutime+cstime; the process the server starts for the next call is alive and counted in the
second reading, so each call carries one process start, as it does in use. The kernel reports
these in clock ticks (10 ms), so per-call CPU is the mean over rounds, not a median. The
command line's and csearch's CPU come from getrusage(RUSAGE_CHILDREN) (microseconds).

Usage: bench/index_bench.py [--tree DIR] [--build DIR] [--rounds N] [--csearch] [--broad]
           [--make-4x SOURCE] [--plain] [--json OUT]
"""
import argparse
import atexit
import json
import math
import os
import random
import re
import resource
import select
import shutil
import statistics
import subprocess
import tempfile
import threading
import time

from mcp_check import cli_args  # the tool arguments as command-line options

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICK = 1.0 / os.sysconf("SC_CLK_TCK")

# Fixed selective cases (as in earlier runs): their first call tests every filter, later ones
# repeat a condition the server keeps.
CASES = [
    {"pattern": "kmalloc_array"},
    {"pattern": "sched_[a-z]+_fair", "regex": True},
    {"pattern": "sched", "target": "path", "path_scope": "basename"},
    {"pattern": "EXPORT_SYMBOL_GPL(tcp_", "mode": "count"},
    {"pattern": "ieee80211_tx_status", "mode": "snippets", "context_lines": 2},
    {"pattern": "CONFIG_NUMA_BALANCING", "case": "sensitive"},
    {"pattern": "copy_from_user_nofault"},
    {"pattern": r"struct\s+bpf_prog_aux\b", "regex": True},
    {"pattern": "DEFINE_MUTEX", "glob": ["*.c"], "exclude": ["drivers"], "limit": 5, "cursor": 5},
]

# Never-seen searches: each round takes a fresh identifier (or file-name fragment) from the tree.
FAMILIES = [
    ("literal", lambda x: {"pattern": x}),
    ("regex call", lambda x: {"pattern": r"\b" + x + r"\s*\(", "regex": True}),
    ("count, sensitive", lambda x: {"pattern": x, "mode": "count", "case": "sensitive"}),
    ("snippets", lambda x: {"pattern": x, "mode": "snippets", "context_lines": 1}),
    ("glob *.c", lambda x: {"pattern": x, "glob": ["*.c"]}),
    ("path, basename", None),  # takes a file-name fragment
]

# Searches that match most files, and path globs: the plan reads most files or none.
BROAD = [
    {"pattern": "struct"},
    {"pattern": "struct", "mode": "count"},
    {"pattern": "return"},
    {"pattern": "return", "mode": "count"},
    {"pattern": "static", "mode": "count"},
    # Matched in (nearly) every file: the index steps aside and the search reads everything.
    {"pattern": "int", "mode": "count"},
    {"pattern": "SPDX", "mode": "count"},
    {"pattern": "kmalloc", "glob": ["*.c"]},
    {"pattern": "sched", "target": "path", "path_scope": "basename", "glob": ["*.c"]},
    {"pattern": ".c", "target": "path", "path_scope": "basename"},
    {"pattern": "include", "target": "path", "glob": ["*.h"]},
]

# Compared once each (not timed): pages, context, globs, Unicode, patterns with no condition.
CHECKED = [
    {"pattern": "kmalloc"},
    {"pattern": "spin_lock_irqsave", "mode": "snippets", "context_lines": 2, "limit": 200},
    {"pattern": "EXPORT_SYMBOL_GPL", "mode": "count"},
    {"pattern": r"static\s+int\s+\w+_probe\(", "regex": True, "mode": "snippets", "cursor": 100},
    {"pattern": "Copyright", "case": "sensitive", "glob": ["*.h"], "exclude": ["drivers"]},
    {"pattern": "\u00fcn\u00efc\u00f6d\u00e9"},
    {"pattern": "Linus Torvalds", "mode": "snippets", "cursor": 20, "limit": 5},
    {"pattern": "[A-Z]{4}_[0-9]+_MAGIC", "regex": True, "case": "sensitive"},
    {"pattern": "\\w+", "regex": True, "roots": ["init"], "mode": "count"},
]

# Seconds between timed steps: a server makes the next call's search process ready after each
# call, and one program's background work is not timed as another's.
SETTLE = 0.05


def smaps(pid):
    """KiB of /proc/PID/smaps_rollup: rss, pss, anonymous, private, shared."""
    values = {}
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for row in f:
                parts = row.split()
                if len(parts) >= 3 and parts[2] == "kB":
                    values[parts[0].rstrip(":")] = int(parts[1])
    except OSError:
        return None
    return {
        "rss": values.get("Rss", 0),
        "pss": values.get("Pss", 0),
        "anonymous": values.get("Anonymous", 0),
        "private": values.get("Private_Clean", 0) + values.get("Private_Dirty", 0),
        "shared": values.get("Shared_Clean", 0) + values.get("Shared_Dirty", 0),
    }


def children(pid):
    out = []
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                out += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return out


def stat_cpu(pid, with_children=True):
    """Seconds of CPU of a process (and of its reaped children), from /proc/PID/stat."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    # Fields after the name: state is [0]; utime [11], stime [12], cutime [13], cstime [14].
    ticks = int(fields[11]) + int(fields[12])
    if with_children:
        ticks += int(fields[13]) + int(fields[14])
    return ticks * TICK


def tree_cpu(pid):
    """The server's CPU, its reaped children's and its live children's (and theirs)."""
    total = stat_cpu(pid)
    for child in children(pid):
        total += tree_cpu(child)
    return total


class Server:
    def __init__(self, binary, tree, flags=()):
        self.started = time.monotonic()
        self.proc = subprocess.Popen([binary, *flags, tree], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.buffer = b""
        self.ready_at = None
        self.ready_line = None
        self.log = []
        threading.Thread(target=self._log, daemon=True).start()
        self.id = 0
        self.call_raw({"jsonrpc": "2.0", "id": 0, "method": "initialize",
                       "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                  "clientInfo": {"name": "bench", "version": "1"}}})
        self.initialized_after = time.monotonic() - self.started
        self.proc.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
        self.proc.stdin.flush()

    def _log(self):
        for row in self.proc.stderr:
            text = row.decode(errors="replace")
            self.log.append(text)
            if ": ready" in text and self.ready_at is None:
                self.ready_line = text.strip()
                self.ready_at = time.monotonic() - self.started

    def wait_ready(self, timeout=600):
        while self.ready_at is None:
            if time.monotonic() - self.started > timeout or self.proc.poll() is not None:
                raise SystemExit("no index ready: %s" % "".join(self.log[-5:]))
            time.sleep(0.01)
        return self.ready_at

    def call_raw(self, message):
        self.proc.stdin.write((json.dumps(message) + "\n").encode())
        self.proc.stdin.flush()
        while b"\n" not in self.buffer:
            select.select([self.proc.stdout], [], [])
            chunk = os.read(self.proc.stdout.fileno(), 1 << 20)
            if not chunk:
                raise SystemExit("the server closed its output: %s" % "".join(self.log[-5:]))
            self.buffer += chunk
        answer, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(answer)

    def search(self, args):
        """Wall seconds, CPU seconds (see the module's text) and the document."""
        self.id += 1
        cpu = tree_cpu(self.proc.pid)
        t = time.monotonic()
        answer = self.call_raw({"jsonrpc": "2.0", "id": self.id, "method": "tools/call",
                                "params": {"name": "search", "arguments": args}})
        wall = time.monotonic() - t
        time.sleep(SETTLE)
        cpu = tree_cpu(self.proc.pid) - cpu
        result = answer["result"]
        if result.get("isError"):
            raise SystemExit("refused: %s: %s" % (json.dumps(args), result["content"][0]["text"]))
        return wall, cpu, result["content"][0]["text"]

    def memory(self):
        """smaps of the server and of its waiting search processes (summed)."""
        own = smaps(self.proc.pid)
        waiting = None
        for child in children(self.proc.pid):
            m = smaps(child)
            if m is not None:
                waiting = m if waiting is None else {k: waiting[k] + m[k] for k in m}
        return own, waiting

    def peak_rss_mib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for row in f:
                if row.startswith("VmHWM:"):
                    return int(row.split()[1]) / 1024
        return 0

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def timed(argv, cwd=None, env=None):
    """Wall seconds, CPU seconds (user + system, from getrusage) and standard output."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.monotonic()
    out = subprocess.run(argv, cwd=cwd, env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL).stdout
    wall = time.monotonic() - t
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, out


RETRIED = []


def differing_keys(a, b):
    try:
        x, y = json.loads(a), json.loads(b)
    except ValueError:
        return ["(not JSON)"]
    return sorted(k for k in set(x) | set(y) if x.get(k) != y.get(k))


def same_or_retry(server, cli, tree, args, got, expected):
    """Whether the server's document equals the command line's. A mismatch is tried again once
    (both programs): another program changing the tree between the two runs differs once, a
    fault of the index differs again (and ends the run)."""
    if got == expected:
        return True
    again_cli = run_cli(cli, tree, args)[2]
    again_srv = server.search(args)[2]
    if again_cli == again_srv:
        RETRIED.append((json.dumps(args), differing_keys(got, expected)))
        return True
    raise SystemExit("DIFFERENT DOCUMENT for %s (keys %s)" %
                     (json.dumps(args), differing_keys(again_srv, again_cli)))


def run_cli(cli, tree, args):
    wall, cpu, out = timed([cli, *cli_args(args)], cwd=tree)
    return wall, cpu, out.decode().rstrip("\n")


class Csearch:
    """codesearch over one tree: an index file of its own (CSEARCHINDEX)."""

    def __init__(self, tree, index, reuse):
        self.tree = os.path.abspath(tree)
        self.index = index
        self.env = dict(os.environ, CSEARCHINDEX=index)
        self.build_seconds = None
        if not (reuse and os.path.exists(index)):
            os.makedirs(os.path.dirname(index), exist_ok=True)
            if os.path.exists(index):
                os.unlink(index)
            t = time.monotonic()
            subprocess.run(["cindex", self.tree], env=self.env, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.build_seconds = time.monotonic() - t
        self.index_bytes = os.path.getsize(index)

    def argv(self, args, effective_case):
        """csearch's arguments for the same search, or None where it has none."""
        if args.get("exclude") or args.get("roots") or args.get("cursor"):
            return None
        target = args.get("target", "content")
        pattern = args["pattern"] if args.get("regex") else re.escape(args["pattern"])
        argv = ["csearch", "-l"]
        if effective_case == "insensitive":
            argv.append("-i")
        files = []
        if target == "path":
            # Every file whose name holds the pattern: an empty pattern matches each file's
            # first line (an empty file has none: it is not listed).
            name = pattern if args.get("path_scope") == "basename" else pattern
            files.append(("(?i)" if effective_case == "insensitive" else "") +
                         (name + "[^/]*$" if args.get("path_scope") == "basename" else name))
            pattern = ""
        elif target != "content":
            return None
        for glob in args.get("glob", []):
            if not re.fullmatch(r"\*\.[A-Za-z0-9]+", glob):
                return None
            files.append(re.escape(glob[1:]) + "$")
        if len(files) > 1:
            return None  # one -f only; a name pattern and a glob together are left out
        for f in files:
            argv += ["-f", f]
        return argv + ["--", pattern]

    def run(self, argv):
        wall, cpu, out = timed(argv, env=self.env)
        prefix = self.tree + "/"
        paths = set()
        for row in out.decode("utf-8", "surrogateescape").splitlines():
            if row.startswith(prefix):
                paths.add(row[len(prefix):])
        return wall, cpu, paths


def all_files(server, args):
    """Every file of a search's results, paged through the server (mode files)."""
    paged = dict(args, mode="files", limit=1000)
    paged.pop("context_lines", None)
    paged.pop("cursor", None)
    out, cursor = set(), None
    while True:
        if cursor is not None:
            paged["cursor"] = cursor
        doc = json.loads(server.search(paged)[2])
        out.update(m["path"] for m in doc["matches"])
        cursor = doc["next_cursor"]
        if cursor is None:
            return out, doc["effective_case"]


def cindex_skips(tree, rel):
    """Why cindex leaves out a file the tool searches, or None (see codesearch's cindex: names
    starting with '.', '#' or '~' or ending with '~', invalid UTF-8, lines of more than 2,000
    bytes, more than 20,000 distinct trigrams)."""
    parts = rel.split("/")
    if any(p[:1] in (".", "#", "~") or p.endswith("~") for p in parts):
        return "hidden or backup name"
    try:
        data = open(os.path.join(tree, rel), "rb").read()
    except OSError:
        return "unreadable"
    try:
        data.decode("utf-8")
    except UnicodeDecodeError:
        return "invalid UTF-8"
    if any(len(line) > 2000 for line in data.split(b"\n")):
        return "a line above 2,000 bytes"
    if len({data[i:i + 3] for i in range(len(data) - 2)}) > 20000:
        return "over 20,000 trigrams"
    return None


def compare_lists(tree, tool, peer):
    """'same', or how the lists differ and why."""
    if tool == peer:
        return "same", []
    reasons = {}
    for rel in sorted(tool - peer):
        why = cindex_skips(tree, rel) or "?"
        reasons["cindex skips: " + why] = reasons.get("cindex skips: " + why, 0) + 1
    for rel in sorted(peer - tool):
        reasons["only csearch"] = reasons.get("only csearch", 0) + 1
    return "differ", sorted(reasons.items())


def identifiers(tree, count, seed=34):
    """`count` identifiers and `count` file-name fragments of the tree, the same every run."""
    heads = []
    for base in (tree, os.path.join(tree, "a")):
        d = os.path.join(base, "include", "linux")
        if os.path.isdir(d):
            heads = sorted(os.path.join(d, n) for n in os.listdir(d) if n.endswith(".h"))
            break
    words = set()
    for path in heads:
        with open(path, "rb") as f:
            text = f.read().decode("latin-1")
        words.update(re.findall(r"\b[a-z][a-z0-9]*(?:_[a-z0-9]+){2,3}\b", text))
    used = {c["pattern"] for c in CASES + BROAD + CHECKED}
    words = sorted(w for w in words if 12 <= len(w) <= 28 and w not in used)
    names = set()
    for base in (tree, os.path.join(tree, "a")):
        d = os.path.join(base, "drivers", "net", "ethernet")
        if os.path.isdir(d):
            for dirpath, _, files in os.walk(d):
                for n in files:
                    stem = n.rsplit(".", 1)[0]
                    if len(stem) >= 8:
                        names.add(stem[1:7])
            break
    rng = random.Random(seed)
    rng.shuffle(words)
    names = sorted(names)
    rng.shuffle(names)
    return words[:count], names[:count]


def median(values):
    return statistics.median(values) if values else float("nan")


def mean(values):
    return sum(values) / len(values) if values else float("nan")


def geomean(values):
    values = [v for v in values if v > 0]
    return math.exp(sum(map(math.log, values)) / len(values)) if values else float("nan")


def kib(m):
    return "%.0f MiB" % (m / 1024)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tree", default="/work/corpus/linux-6.1")
    parser.add_argument("--build", default=os.path.join(TOP, "build"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--csearch", action="store_true", help="also cindex/csearch")
    parser.add_argument("--csearch-index", help="index file (default beside the tree)")
    parser.add_argument("--reuse-csearch-index", action="store_true")
    parser.add_argument("--broad", action="store_true", help="also the broad searches")
    parser.add_argument("--only-broad", action="store_true", help="the broad searches alone")
    parser.add_argument("--plain", action="store_true", help="also a --no-index server")
    parser.add_argument("--make-4x", metavar="SOURCE",
                        help="first make --tree as four copies of SOURCE (make_4x_tree.sh)")
    parser.add_argument("--json", help="write every figure to this file")
    parser.add_argument("--server-flags", default="", help="extra server options (one word each)")
    a = parser.parse_args()
    if a.make_4x:
        subprocess.run([os.path.join(TOP, "bench", "make_4x_tree.sh"), a.make_4x, a.tree],
                       check=True)
    tree = os.path.abspath(a.tree)
    # The servers of this run keep their caches in a directory of its own, empty at first: the
    # first build is one (a cache left by an earlier run would make it a restart).
    cache_home = tempfile.mkdtemp(prefix="kelvane-bench-cache-")
    os.environ["XDG_CACHE_HOME"] = cache_home
    atexit.register(shutil.rmtree, cache_home, True)
    cli = os.path.join(os.path.abspath(a.build), "kelvane-explore-tamrel")
    mcp = os.path.join(os.path.abspath(a.build), "mcp", "kelvane-explore-tamrel-mcp")
    flags = a.server_flags.split()
    record = {"tree": tree, "rounds": a.rounds, "started": time.strftime("%Y-%m-%d %H:%M:%S UTC",
                                                                       time.gmtime())}
    print("tree %s, %d rounds, load average %s" % (tree, a.rounds, os.getloadavg()))

    # One content search and one path search of the whole tree (warm cache).
    full = {"pattern": "the_quick_brown_fox_zz", "mode": "count"}
    path = {"pattern": "the_quick_brown_fox_zz", "target": "path"}
    run_cli(cli, tree, full)
    full_runs = [run_cli(cli, tree, full) for _ in range(3)]
    path_runs = [run_cli(cli, tree, path) for _ in range(3)]
    full_doc = json.loads(full_runs[0][2])
    cli_content = median([r[0] for r in full_runs])
    cli_path = median([r[0] for r in path_runs])
    scanned = full_doc["scanned_bytes"]
    print("command line: content search %.3f s (CPU %.2f s), path search %.3f s; %d files, "
          "%.2f GB scanned" % (cli_content, median([r[1] for r in full_runs]), cli_path,
                               full_doc["scanned_files"], scanned / 1e9))
    record.update(cli_content=cli_content, cli_path=cli_path, scanned_bytes=scanned)

    csearch = None
    if a.csearch:
        index = a.csearch_index or os.path.join(os.path.dirname(tree), "csearch",
                                                os.path.basename(tree) + ".idx")
        csearch = Csearch(tree, index, a.reuse_csearch_index)
        print("cindex: %s, index %.0f MiB" % (
            "%.1f s" % csearch.build_seconds if csearch.build_seconds else "reused",
            csearch.index_bytes / 2**20))
        record.update(cindex_seconds=csearch.build_seconds, cindex_bytes=csearch.index_bytes)

    # The first build, then a restart, then a second server beside the first.
    first = Server(mcp, tree, flags)
    build = first.wait_ready()
    first_cpu = tree_cpu(first.proc.pid)
    first_mem = first.memory()[0]
    first.close()
    restart = Server(mcp, tree, flags)
    restart_at = restart.wait_ready()
    beside = Server(mcp, tree, flags)
    beside_at = beside.wait_ready()
    beside_mem = beside.memory()[0]
    beside.close()
    server = restart
    print("first build: ready after %.2f s (%.1fx the content search, CPU %.1f s): %s" %
          (build, build / cli_content, first_cpu, first.ready_line))
    print("restart: ready after %.2f s (%.1fx the path search, %.1fx the content search)" %
          (restart_at, restart_at / cli_path, restart_at / cli_content))
    print("a second server beside it: ready after %.2f s" % beside_at)
    record.update(build=build, build_cpu=first_cpu, restart=restart_at, beside=beside_at)

    plain = Server(mcp, tree, ["--no-index", *flags]) if a.plain else None
    # On the four-copy tree, roots name places in its first copy.
    first_copy = "a/" if os.path.isdir(os.path.join(tree, "a", "init")) else ""
    if not a.only_broad:
        for case in CHECKED:
            if "roots" in case:
                case = dict(case, roots=[first_copy + r for r in case["roots"]])
            same_or_retry(server, cli, tree, case, server.search(case)[2],
                          run_cli(cli, tree, case)[2])
        print("%d further cases: the same documents" % len(CHECKED))

    def memory_line(label, m):
        own, waiting = m
        text = "%s: server anonymous %s, private %s, shared %s (RSS %s)" % (
            label, kib(own["anonymous"]), kib(own["private"]), kib(own["shared"]),
            kib(own["rss"]))
        if waiting:
            text += "; waiting search process anonymous %s, private %s, shared %s" % (
                kib(waiting["anonymous"]), kib(waiting["private"]), kib(waiting["shared"]))
        return text + "; server private = %.1f%% of scanned bytes" % (
            own["private"] * 1024 * 100 / scanned)

    print(memory_line("memory after the first build", (first_mem, None)))
    print(memory_line("memory of a second server beside the first", (beside_mem, None)))
    record["memory_first"] = first_mem
    record["memory_beside"] = beside_mem

    def row(label, cli_w, cli_c, srv_w, srv_c, peer=None):
        text = "%-44s cli %7.1f ms (%6.1f)  server %7.1f ms (%5.1f)  %6.3f" % (
            label[:44], cli_w * 1e3, cli_c * 1e3, srv_w * 1e3, srv_c * 1e3, srv_w / cli_w)
        if peer is not None:
            text += "  %s" % peer
        print(text)

    results = {"fresh": [], "fixed": [], "broad": []}
    if not a.only_broad:
        # Never-seen searches: each round a fresh identifier for every family.
        words, names = identifiers(tree, a.rounds * len(FAMILIES))
        print()
        print("never-seen searches (a fresh identifier each round): medians of wall (mean CPU); "
              "ratio server/cli; csearch -l wall and server/csearch")
        for f, (label, make) in enumerate(FAMILIES):
            stats = {k: [] for k in ("cli_w", "cli_c", "first_w", "first_c", "again_w",
                                     "again_c", "cs_w", "cs_c", "plain_w")}
            agreement = []
            for r in range(a.rounds):
                if make is None:
                    args = {"pattern": names[f * a.rounds + r], "target": "path",
                            "path_scope": "basename"}
                else:
                    args = make(words[f * a.rounds + r])
                steps = ["cli", "server", "csearch", "plain"]
                k = r % len(steps)
                steps = steps[k:] + steps[:k]
                cs_argv = None
                for step in steps:
                    time.sleep(SETTLE)
                    if step == "cli":
                        w, c, expected = run_cli(cli, tree, args)
                        stats["cli_w"].append(w)
                        stats["cli_c"].append(c)
                    elif step == "server":
                        w, c, got = server.search(args)
                        stats["first_w"].append(w)
                        stats["first_c"].append(c)
                        w, c, again = server.search(args)
                        stats["again_w"].append(w)
                        stats["again_c"].append(c)
                    elif step == "csearch" and csearch:
                        effective = "sensitive" if args.get("case") == "sensitive" or any(
                            ch.isupper() for ch in args["pattern"]) else "insensitive"
                        cs_argv = csearch.argv(args, effective)
                        if cs_argv:
                            w, c, cs_paths = csearch.run(cs_argv)
                            stats["cs_w"].append(w)
                            stats["cs_c"].append(c)
                    elif step == "plain" and plain:
                        stats["plain_w"].append(plain.search(args)[0])
                same_or_retry(server, cli, tree, args, got, expected)
                same_or_retry(server, cli, tree, args, again, expected)
                if cs_argv:
                    tool_paths, _ = all_files(server, args)
                    agreement.append(compare_lists(tree, tool_paths, cs_paths))
            m = {k: (mean(v) if k.endswith("_c") else median(v)) for k, v in stats.items()}
            m["samples"] = stats
            peer = None
            if stats["cs_w"]:
                same = all(s == "same" for s, _ in agreement)
                reasons = {}
                for _, rs in agreement:
                    for why, n in rs:
                        reasons[why] = reasons.get(why, 0) + n
                peer = "csearch %6.1f ms (%5.1f) %s" % (
                    m["cs_w"] * 1e3, m["cs_c"] * 1e3,
                    "%.3f" % (m["first_w"] / m["cs_w"]) if same else
                    "lists differ in %d of %d rounds: %s" % (
                        sum(s != "same" for s, _ in agreement), len(agreement),
                        ", ".join("%s %d" % kv for kv in sorted(reasons.items()))))
            row("first: " + label, m["cli_w"], m["cli_c"], m["first_w"], m["first_c"], peer)
            row("  again: " + label, m["cli_w"], m["cli_c"], m["again_w"], m["again_c"],
                "csearch %.3f" % (m["again_w"] / m["cs_w"]) if stats["cs_w"] else None)
            results["fresh"].append(dict(label=label, agreement=agreement, **m))

        print()
        print("fixed cases (first round's call tests every filter; later rounds repeat it)")
        for case in CASES:
            stats = {k: [] for k in ("cli_w", "cli_c", "srv_w", "srv_c", "cs_w", "cs_c",
                                     "plain_w")}
            cs_argv, agreement = None, None
            for r in range(a.rounds):
                steps = ["cli", "server", "csearch", "plain"]
                k = r % len(steps)
                for step in steps[k:] + steps[:k]:
                    time.sleep(SETTLE)
                    if step == "cli":
                        w, c, expected = run_cli(cli, tree, case)
                        stats["cli_w"].append(w)
                        stats["cli_c"].append(c)
                    elif step == "server":
                        w, c, got = server.search(case)
                        stats["srv_w"].append(w)
                        stats["srv_c"].append(c)
                    elif step == "csearch" and csearch:
                        if agreement is None:
                            tool_paths, effective = all_files(server, case)
                            cs_argv = csearch.argv(case, effective)
                            if cs_argv:
                                agreement = compare_lists(tree, tool_paths,
                                                          csearch.run(cs_argv)[2])
                        if cs_argv:
                            w, c, _ = csearch.run(cs_argv)
                            stats["cs_w"].append(w)
                            stats["cs_c"].append(c)
                    elif step == "plain" and plain:
                        stats["plain_w"].append(plain.search(case)[0])
                same_or_retry(server, cli, tree, case, got, expected)
            m = {k: (mean(v) if k.endswith("_c") else median(v)) for k, v in stats.items()}
            m["samples"] = stats
            m["first_w"] = stats["srv_w"][0]
            peer = None
            if stats["cs_w"]:
                peer = "csearch %6.1f ms (%5.1f) %s" % (
                    m["cs_w"] * 1e3, m["cs_c"] * 1e3,
                    "%.3f" % (m["srv_w"] / m["cs_w"]) if agreement[0] == "same" else
                    "lists differ: %s" % ", ".join("%s %d" % kv for kv in agreement[1]))
            row(json.dumps(case), m["cli_w"], m["cli_c"], m["srv_w"], m["srv_c"], peer)
            results["fixed"].append(dict(case=case, agreement=agreement, **m))

    if a.broad or a.only_broad:
        print()
        print("broad searches and path globs: medians of wall (mean CPU); ratio server/cli")
        for case in BROAD:
            stats = {k: [] for k in ("cli_w", "cli_c", "srv_w", "srv_c")}
            for r in range(a.rounds):
                steps = ["cli", "server"] if r % 2 == 0 else ["server", "cli"]
                for step in steps:
                    time.sleep(SETTLE)
                    if step == "cli":
                        w, c, expected = run_cli(cli, tree, case)
                        stats["cli_w"].append(w)
                        stats["cli_c"].append(c)
                    else:
                        w, c, got = server.search(case)
                        stats["srv_w"].append(w)
                        stats["srv_c"].append(c)
                same_or_retry(server, cli, tree, case, got, expected)
            m = {k: (mean(v) if k.endswith("_c") else median(v)) for k, v in stats.items()}
            m["samples"] = stats
            doc = json.loads(expected)
            row(json.dumps(case), m["cli_w"], m["cli_c"], m["srv_w"], m["srv_c"],
                "%d files" % doc["total_files"])
            results["broad"].append(dict(case=case, files=doc["total_files"], **m))

    print()
    if results["fresh"]:
        firsts = [r["first_w"] / r["cli_w"] for r in results["fresh"]]
        agains = [r["again_w"] / r["cli_w"] for r in results["fresh"]]
        print("never-seen searches, geometric mean server/cli: first call %.3f, again %.3f" %
              (geomean(firsts), geomean(agains)))
        with_cs = [r for r in results["fresh"] if r["cs_w"] == r["cs_w"] and r["agreement"] and
                   all(s == "same" for s, _ in r["agreement"])]
        if with_cs:
            print("  against csearch -l (families whose lists agree, %d of %d): first %.3f, "
                  "again %.3f" % (len(with_cs), len(results["fresh"]),
                                  geomean([r["first_w"] / r["cs_w"] for r in with_cs]),
                                  geomean([r["again_w"] / r["cs_w"] for r in with_cs])))
    if results["fixed"]:
        print("fixed cases, geometric mean server/cli: median %.3f, first call alone %.3f" % (
            geomean([r["srv_w"] / r["cli_w"] for r in results["fixed"]]),
            geomean([r["first_w"] / r["cli_w"] for r in results["fixed"]])))
    if results["broad"]:
        print("broad searches: worst server/cli %.3f, geometric mean %.3f" % (
            max(r["srv_w"] / r["cli_w"] for r in results["broad"]),
            geomean([r["srv_w"] / r["cli_w"] for r in results["broad"]])))
    for args, keys in RETRIED:
        print("documents differed once and agreed when both ran again (the tree changed "
              "meanwhile?): %s, keys %s" % (args, keys))
    # Anything the server said after its index was ready (a rebuild: calls read everything
    # until it is ready again).
    for text in server.log:
        if text.strip() != (server.ready_line or ""):
            print("server: %s" % text.strip())
    after = server.memory()
    print(memory_line("memory after the calls", after))
    print("server peak RSS: %.0f MiB; load average %s" % (server.peak_rss_mib(), os.getloadavg()))
    record.update(results=results, memory_after=after, peak_rss_mib=server.peak_rss_mib())
    server.close()
    if plain:
        plain.close()
    if a.json:
        with open(a.json, "w") as f:
            json.dump(record, f, indent=1, default=str)


if __name__ == "__main__":
    main()
