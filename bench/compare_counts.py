#!/usr/bin/env python3
"""Compares per-file match counts of this tool with ripgrep's --count-matches on one tree.

    bench/compare_counts.py TOOL ROOT -- TOOL_ARGS... -- RG_ARGS...

Pages through the tool's "count" documents with next_cursor, runs ripgrep with the given
arguments (plus the exclusions of the built-in ignored names and --max-filesize 5M), and prints
every file whose count differs. Exit status 0 when both agree on every file.
"""
import json
import subprocess
import sys

NAMES = [".git", ".hg", ".svn", ".tox", ".nox", ".venv", "venv", "env", "__pycache__",
         ".mypy_cache", ".pytest_cache", ".ruff_cache", ".cache", "node_modules",
         "bower_components", "dist", "build", "target", ".next", ".nuxt", ".idea", ".vscode",
         ".DS_Store", "Thumbs.db"]


def tool_counts(tool, root, args):
    counts = {}
    cursor = None
    while True:
        cmd = [tool, "--root", root, "--mode", "count", "--limit", "1000"] + args
        if cursor is not None:
            cmd += ["--cursor", cursor]
        doc = json.loads(subprocess.run(cmd, check=True, capture_output=True).stdout)
        for m in doc["matches"]:
            counts[m["path"]] = m["count"]
        cursor = doc["next_cursor"]
        if cursor is None:
            return counts, doc


def rg_counts(root, args):
    cmd = ["rg", "--no-ignore", "--hidden", "--no-messages", "--count-matches",
           "--max-filesize", "5M", "--with-filename"]
    for n in NAMES:
        cmd += ["-g", "!" + n]
    cmd += args + ["--", root] if False else args + [root]
    out = subprocess.run(cmd, capture_output=True).stdout.decode("utf-8", "replace")
    counts = {}
    prefix = root.rstrip("/") + "/"
    for line in out.splitlines():
        path, _, count = line.rpartition(":")
        if path.startswith(prefix):
            path = path[len(prefix):]
        counts[path] = int(count)
    return counts


def main():
    argv = sys.argv[1:]
    tool, root = argv[0], argv[1]
    rest = argv[3:]
    split = rest.index("--")
    ours, doc = tool_counts(tool, root, rest[:split])
    theirs = rg_counts(root, rest[split + 1:])
    differ = sorted(p for p in set(ours) | set(theirs) if ours.get(p) != theirs.get(p))
    print(f"tool: {len(ours)} files, {sum(ours.values())} matches "
          f"(scanned {doc['scanned_files']}, binary {doc['skipped']['binary']}, "
          f"huge {doc['skipped']['huge']}); ripgrep: {len(theirs)} files, "
          f"{sum(theirs.values())} matches; files that differ: {len(differ)}")
    for p in differ[:40]:
        print(f"  {p}: tool {ours.get(p)} ripgrep {theirs.get(p)}")
    return 0 if not differ else 1


if __name__ == "__main__":
    sys.exit(main())
