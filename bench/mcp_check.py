#!/usr/bin/python3
"""Manual check of the MCP server against the command line on a large tree (the kernel source
by default): the same options must give the same document bytes through both. Then measures
the server's start-up time (spawn to the initialize answer) and the time a call adds over
running the command line for the same search (medians).

Usage: bench/mcp_check.py [--tree DIR] [--build DIR] [--runs N]
"""
import argparse
import json
import os
import select
import statistics
import subprocess
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CASES = [
    {"pattern": "kmalloc"},
    {"pattern": "spin_lock_irqsave", "mode": "snippets", "context_lines": 2, "limit": 200},
    {"pattern": "EXPORT_SYMBOL_GPL", "mode": "count"},
    {"pattern": "sched", "target": "path", "path_scope": "basename", "limit": 1000},
    {"pattern": r"static\s+int\s+\w+_probe\(", "regex": True, "mode": "snippets", "cursor": 100},
    {"pattern": "Copyright", "case": "sensitive", "glob": ["*.h"], "exclude": ["drivers"]},
    {"pattern": "init", "target": "content_or_path", "roots": ["kernel", "mm", "fs/ext4"]},
    {"pattern": "ünïcödé"},
]


def cli_args(args):
    out = ["--pattern", args["pattern"]]
    if args.get("regex"):
        out.append("--regex")
    for key, option in [("target", "--target"), ("path_scope", "--path-scope"),
                        ("mode", "--mode"), ("case", "--case")]:
        if key in args:
            out += [option, args[key]]
    for key, option in [("roots", "--root"), ("glob", "--glob"), ("exclude", "--exclude")]:
        for item in args.get(key, []):
            out += [option, item]
    for key, option in [("limit", "--limit"), ("cursor", "--cursor"),
                        ("context_lines", "--context-lines")]:
        if key in args:
            out += [option, str(args[key])]
    return out


class Server:
    def __init__(self, binary, directory):
        self.proc = subprocess.Popen([binary, directory], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.buffer = b""
        self.next_id = 0

    def send(self, message):
        self.proc.stdin.write((json.dumps(message) + "\n").encode())
        self.proc.stdin.flush()

    def read_line(self):
        while b"\n" not in self.buffer:
            select.select([self.proc.stdout], [], [])
            chunk = os.read(self.proc.stdout.fileno(), 1 << 20)
            if not chunk:
                raise RuntimeError("server closed its output")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line

    def request(self, method, params):
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})
        return self.read_line()

    def initialize(self):
        line = self.request("initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                                           "clientInfo": {"name": "check", "version": "1"}})
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        return line

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tree", default="/work/corpus/linux-6.1")
    parser.add_argument("--build", default=os.path.join(TOP, "build"))
    parser.add_argument("--runs", type=int, default=31)
    options = parser.parse_args()
    cli = os.path.join(options.build, "kelvane-explore-tamrel")
    mcp = os.path.join(options.build, "mcp", "kelvane-explore-tamrel-mcp")

    server = Server(mcp, options.tree)
    server.initialize()
    failures = 0
    for args in CASES:
        expected = subprocess.run([cli] + cli_args(args), cwd=options.tree, capture_output=True)
        line = server.request("tools/call", {"name": "search", "arguments": args})
        answer = json.loads(line)["result"]
        document = expected.stdout.rstrip(b"\n")
        same_text = answer["content"][0]["text"].encode() == document
        same_structure = b'"structuredContent":' + document + b',"isError":false}}' in line
        ok = expected.returncode == 0 and same_text and same_structure
        failures += not ok
        print("%-4s %s (%d bytes)" % ("same" if ok else "DIFF", json.dumps(args, ensure_ascii=False),
                                      len(document)))
    server.close()

    # Start-up: spawn to the initialize answer.
    startup = []
    for _ in range(options.runs):
        started = time.perf_counter()
        s = Server(mcp, options.tree)
        s.initialize()
        startup.append(time.perf_counter() - started)
        s.close()

    # For scale: starting the command line alone (its usage message) in the same way.
    bare = []
    for _ in range(options.runs):
        started = time.perf_counter()
        subprocess.run([cli, "-h"], capture_output=True)
        bare.append(time.perf_counter() - started)

    # Added time per call: the same small search through the command line and the server.
    small = {"pattern": "kmalloc", "roots": ["kernel/sched"]}
    cli_times, call_times = [], []
    s = Server(mcp, options.tree)
    s.initialize()
    for _ in range(options.runs):
        started = time.perf_counter()
        subprocess.run([cli] + cli_args(small), cwd=options.tree, capture_output=True, check=True)
        cli_times.append(time.perf_counter() - started)
        started = time.perf_counter()
        s.request("tools/call", {"name": "search", "arguments": small})
        call_times.append(time.perf_counter() - started)
    s.close()
    ms = lambda values: statistics.median(values) * 1000
    print("server start-up (spawn to initialize answer): median %.2f ms over %d runs"
          % (ms(startup), options.runs))
    print("for scale, a command-line run that only prints its usage: median %.2f ms" % ms(bare))
    print("small search %s: command line median %.2f ms, server call median %.2f ms, "
          "added %.2f ms, ratio %.2f" % (json.dumps(small), ms(cli_times), ms(call_times),
                                         ms(call_times) - ms(cli_times),
                                         ms(call_times) / ms(cli_times)))
    return 1 if failures else 0


if __name__ == "__main__":
    raise SystemExit(main())
