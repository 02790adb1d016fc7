#!/usr/bin/env python3
"""Times a few commands in alternation, for bench/peers.

    bench/alternate.py run OUT.json ROUNDS WARMUP DROP_CACHES KIND=COMMAND...
    bench/alternate.py table OUT.json...

`run` runs every command once per round, in turn (one hyperfine call per round; warm-up rounds
first, not recorded), so that load changes on a shared machine fall on all of them alike.
Commands run without a shell, their standard output through a pipe. Per run it records the
wall time and the CPU time (user + system). With DROP_CACHES 1 the page cache is dropped
before every timed run (needs root). Before the rounds, each command runs once to capture its
output and once under /usr/bin/time for its peak memory (max RSS).

The captured output gives the command's totals, read according to KIND:
  tool    this tool's document: "count" (matches) and "total_files"
  counts  per-file "PATH:N" lines of match counts (ripgrep --count-matches): matches and files
  lines   per-file "PATH:N" lines of matching-line counts (grep -c): files with N > 0 only
  paths   one path per line: files
  none    no totals (the work is not comparable line by line)

`table` prints a Markdown table: medians, the ratio of the first command to each other one, and
peak memory. A ratio is printed only when the totals both commands report agree; otherwise the
cell shows the differing totals.
"""
import json
import os
import shlex
import statistics
import subprocess
import sys
import tempfile


def capture(argv):
    """The command's standard output (its run doubles as a warm-up)."""
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout


def peak_rss(argv):
    """Max RSS in KiB of one run, measured by /usr/bin/time (a small parent: a process forked
    from this script would count the script's own memory)."""
    with tempfile.NamedTemporaryFile("r") as f:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", f.name] + argv,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        lines = f.read().split()
    return int(lines[-1]) if lines and lines[-1].isdigit() else 0


def one_round(commands, drop):
    """Runs every command once, in turn, under hyperfine (no shell, output through a pipe)."""
    with tempfile.NamedTemporaryFile("r", suffix=".json") as f:
        argv = ["hyperfine", "-N", "--output=pipe", "--runs", "1", "--style", "none",
                "--ignore-failure", "--export-json", f.name]
        if drop:
            argv += ["--prepare", "bash -c 'sync; echo 3 > /proc/sys/vm/drop_caches'"]
        argv += [c["command"] for c in commands]
        subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        results = json.load(f)["results"]
    for c, r in zip(commands, results):
        c["runs"].append({"wall": r["times"][0], "cpu": r["user"] + r["system"]})


def totals(kind, output):
    text = output.decode("utf-8", "replace")
    if kind == "tool":
        try:
            doc = json.loads(text)
        except ValueError:
            return {}
        return {"matches": doc.get("count"), "files": doc.get("total_files")}
    if kind in ("counts", "lines"):
        matches = files = 0
        for line in text.splitlines():
            head, _, n = line.rpartition(":")
            if not head or not n.isdigit():
                continue
            matches += int(n)
            files += int(n) > 0
        return {"matches": matches, "files": files} if kind == "counts" else {"files": files}
    if kind == "paths":
        return {"files": sum(1 for line in text.splitlines() if line)}
    return {}


def run(out, rounds, warmup, drop, specs):
    commands = []
    for spec in specs:
        kind, _, command = spec.partition("=")
        commands.append({"kind": kind, "command": command, "runs": []})
    for c in commands:
        argv = shlex.split(c["command"])
        c["totals"] = totals(c["kind"], capture(argv))
        c["rss"] = peak_rss(argv)
    for r in range(warmup + rounds):
        one_round(commands, drop)
        if r < warmup:
            for c in commands:
                c["runs"].clear()
    with open(out, "w") as f:
        json.dump({"commands": commands}, f)


def agree(tool, peer):
    keys = [k for k in ("matches", "files") if k in tool and k in peer]
    if not keys:
        return None  # nothing to compare
    return all(tool[k] == peer[k] for k in keys)


def table(paths):
    print("| case | tool median wall (s) | peer medians (s) | tool/peer wall ratios "
          "| tool/peer CPU ratios | max RSS tool / peers (KiB) |")
    print("|---|---|---|---|---|---|")
    for path in paths:
        name = os.path.basename(path).rsplit(".", 1)[0]
        commands = json.load(open(path))["commands"]
        med = [statistics.median(r["wall"] for r in c["runs"]) for c in commands]
        cpu = [statistics.median(r["cpu"] for r in c["runs"]) for c in commands]
        rss = [c["rss"] for c in commands]
        tool = commands[0]
        walls, cpus = [], []
        for i, c in enumerate(commands[1:], 1):
            if c["kind"] == "tool":  # this tool again (another page): memory only
                walls.append("-")
                cpus.append("-")
                continue
            ok = agree(tool["totals"] or {}, c["totals"] or {})
            if ok is False:
                cell = "totals differ (%s vs %s)" % (tool["totals"], c["totals"])
                walls.append(cell)
                cpus.append("-")
                continue
            mark = "" if ok else "*"
            walls.append("%.2f%s" % (med[0] / med[i], mark))
            cpus.append("%.2f%s" % (cpu[0] / cpu[i], mark) if cpu[i] > 0 else "-")
        print("| %s | %s | %s | %s | %s | %s |" % (
            name, seconds(med[0]), " / ".join(seconds(m) for m in med[1:]) or "-",
            " / ".join(walls) or "-", " / ".join(cpus) or "-",
            " / ".join(str(x) for x in rss)))
    print()
    print("Ratios marked * compare commands whose outputs give no common total to check.")


def seconds(value):
    """A median in seconds: milliseconds stay visible for the start-up cases."""
    return "%.4f" % value if value < 0.1 else "%.3f" % value


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "run" and len(sys.argv) >= 7:
        run(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == "1", sys.argv[6:])
    elif len(sys.argv) >= 3 and sys.argv[1] == "table":
        table(sys.argv[2:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
