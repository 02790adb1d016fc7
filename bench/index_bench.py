#!/usr/bin/python3
"""The indexing server on a large tree (the kernel source by default): how long the index takes
to build against one command-line content search, the server's peak memory, and the latency of
selective searches through the warm server against the command line's wall time and against a
server without the index, each run alternated over several rounds (medians). Every document is
also compared with the command line's, byte for byte.

Usage: bench/index_bench.py [--tree DIR] [--build DIR] [--rounds N]
"""
import argparse
import json
import math
import os
import select
import statistics
import subprocess
import threading
import time

from mcp_check import cli_args  # the tool arguments as command-line options

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CASES = [
    {"pattern": "kmalloc_array"},
    {"pattern": "sched_[a-z]+_fair", "regex": True},
    {"pattern": "sched", "target": "path", "path_scope": "basename"},
    {"pattern": "EXPORT_SYMBOL_GPL(tcp_", "mode": "count"},
    {"pattern": "ieee80211_tx_status", "mode": "snippets", "context_lines": 2},
    {"pattern": "CONFIG_NUMA_BALANCING", "case": "sensitive"},
    {"pattern": "copy_from_user_nofault"},
    {"pattern": r"struct\s+bpf_prog_aux\b", "regex": True},
    {"pattern": "spinlock_t", "target": "content_or_path", "roots": ["kernel", "mm"]},
    {"pattern": "DEFINE_MUTEX", "glob": ["*.c"], "exclude": ["drivers"], "limit": 5, "cursor": 5},
]

# Compared once each (not timed): pages, context, globs, Unicode, patterns with no condition.
CHECKED = [
    {"pattern": "kmalloc"},
    {"pattern": "spin_lock_irqsave", "mode": "snippets", "context_lines": 2, "limit": 200},
    {"pattern": "EXPORT_SYMBOL_GPL", "mode": "count"},
    {"pattern": r"static\s+int\s+\w+_probe\(", "regex": True, "mode": "snippets", "cursor": 100},
    {"pattern": "Copyright", "case": "sensitive", "glob": ["*.h"], "exclude": ["drivers"]},
    {"pattern": "init", "target": "content_or_path", "roots": ["kernel", "mm", "fs/ext4"]},
    {"pattern": "\u00fcn\u00efc\u00f6d\u00e9"},
    {"pattern": "Linus Torvalds", "mode": "snippets", "cursor": 20, "limit": 5},
    {"pattern": "[A-Z]{4}_[0-9]+_MAGIC", "regex": True, "case": "sensitive"},
    {"pattern": "kmalloc_array", "roots": ["mm/slab.c"]},
    {"pattern": "\\w+", "regex": True, "roots": ["init"], "mode": "count"},
]


# Seconds between timed steps.
SETTLE = 0.05


class Server:
    def __init__(self, binary, tree, flags=()):
        self.started = time.monotonic()
        self.proc = subprocess.Popen([binary, *flags, tree], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.buffer = b""
        self.ready_at = None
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
                self.ready_at = time.monotonic() - self.started

    def call_raw(self, message):
        self.proc.stdin.write((json.dumps(message) + "\n").encode())
        self.proc.stdin.flush()
        while b"\n" not in self.buffer:
            select.select([self.proc.stdout], [], [])
            self.buffer += os.read(self.proc.stdout.fileno(), 1 << 20)
        answer, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(answer)

    def search(self, args):
        self.id += 1
        t = time.monotonic()
        answer = self.call_raw({"jsonrpc": "2.0", "id": self.id, "method": "tools/call",
                                "params": {"name": "search", "arguments": args}})
        return time.monotonic() - t, answer["result"]["content"][0]["text"]

    def peak_rss_mib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for row in f:
                if row.startswith("VmHWM:"):
                    return int(row.split()[1]) / 1024
        return 0

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def run_cli(cli, tree, args):
    t = time.monotonic()
    before = os.times()
    out = subprocess.run([cli, *cli_args(args)], cwd=tree, capture_output=True).stdout
    after = os.times()
    return (time.monotonic() - t, (after.children_user - before.children_user) +
            (after.children_system - before.children_system), out.decode().rstrip("\n"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tree", default="/work/corpus/linux-6.1")
    parser.add_argument("--build", default=os.path.join(TOP, "build"))
    parser.add_argument("--rounds", type=int, default=7)
    a = parser.parse_args()
    cli = os.path.join(a.build, "kelvane-explore-tamrel")
    mcp = os.path.join(a.build, "mcp", "kelvane-explore-tamrel-mcp")

    # One content search of the whole tree, for the build-time ratio (warm cache).
    full = {"pattern": "the_quick_brown_fox_zz"}
    run_cli(cli, a.tree, full)
    full_times = [run_cli(cli, a.tree, full)[0] for _ in range(3)]

    server = Server(mcp, a.tree)
    while server.ready_at is None:
        time.sleep(0.05)
    build = server.ready_at
    plain = Server(mcp, a.tree, ("--no-index",))
    print("initialize answered after %.3f s; index ready after %.2f s (%s)" %
          (server.initialized_after, build, server.log[-1].strip()))
    print("one CLI content search: median %.3f s -> build ratio %.1fx" %
          (statistics.median(full_times), build / statistics.median(full_times)))

    for case in CHECKED:
        if server.search(case)[1] != run_cli(cli, a.tree, case)[2]:
            raise SystemExit("DIFFERENT DOCUMENT for %s" % json.dumps(case))
    print("%d further cases: the same documents" % len(CHECKED))

    ratios, vs_plain, firsts = [], [], []
    print("%-58s %9s %9s %9s %9s %7s %7s" % ("case", "cli wall", "cli cpu", "server", "no-index",
                                             "ratio", "vs old"))
    for case in CASES:
        cli_wall, cli_cpu, srv, old = [], [], [], []
        for _ in range(a.rounds):
            # Each timed step starts once the work the step before left behind is done (a server
            # makes the next call's search process ready after each call): one program's
            # background work is not timed as another's.
            time.sleep(SETTLE)
            w, c, expected = run_cli(cli, a.tree, case)
            cli_wall.append(w)
            cli_cpu.append(c)
            time.sleep(SETTLE)
            t, got = server.search(case)
            srv.append(t)
            if got != expected:
                raise SystemExit("DIFFERENT DOCUMENT for %s" % json.dumps(case))
            time.sleep(SETTLE)
            t, got = plain.search(case)
            old.append(t)
        m = [statistics.median(x) for x in (cli_wall, cli_cpu, srv, old)]
        ratios.append(m[2] / m[0])
        # The first call of a case tests every filter; later ones repeat a condition the
        # server keeps the files of (as a next page would).
        firsts.append(srv[0] / m[0])
        vs_plain.append(m[2] / m[3])
        print("%-58s %8.1fms %8.1fms %8.1fms %8.1fms %7.3f %7.2f" %
              (json.dumps(case)[:58], m[0] * 1e3, m[1] * 1e3, m[2] * 1e3, m[3] * 1e3,
               ratios[-1], vs_plain[-1]))
    # An edit to one file, seen by the next call (which reads that file again and no other).
    edited = os.path.join(a.tree, "kernel", "fork.c")
    with open(edited, "rb") as f:
        original = f.read()
    after_edit = []
    try:
        for k in range(a.rounds):
            with open(edited, "ab") as f:
                f.write(b"/* kmalloc_array edit %d */\n" % k)
            t, got = server.search(CASES[0])
            after_edit.append(t)
            if got != run_cli(cli, a.tree, CASES[0])[2]:
                raise SystemExit("DIFFERENT DOCUMENT after an edit")
    finally:
        with open(edited, "wb") as f:
            f.write(original)
    print("first call after an edit to one file: median %.1f ms (same documents)" %
          (statistics.median(after_edit) * 1e3))
    geo = math.exp(sum(math.log(r) for r in ratios) / len(ratios))
    print("geometric mean server/cli: %.3f; worst server/no-index: %.2f" % (geo, max(vs_plain)))
    first_geo = math.exp(sum(math.log(r) for r in firsts) / len(firsts))
    print("geometric mean of each case's first call / cli: %.3f (one sample each)" % first_geo)
    print("server peak RSS: %.0f MiB (no-index server: %.0f MiB)" %
          (server.peak_rss_mib(), plain.peak_rss_mib()))
    server.close()
    plain.close()


if __name__ == "__main__":
    main()
