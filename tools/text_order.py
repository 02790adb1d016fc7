#!/usr/bin/env python3
"""Writes the code layout list of the static executables (cmake/text-order.txt).

    tools/text_order.py EXE MAP OUT CALLGRIND_OUT...

EXE is the tool linked with the default layout, MAP its link map (-Wl,-Map), and each
CALLGRIND_OUT a callgrind profile (--demangle=no) of one search, most important first. Every
function a profile shows is traced to the input section that holds it; each section scores the
profiles that run it (earlier profiles weigh more), and the list gives the sections in order of
score, as linker script input section descriptions (`*archive:member(section)`). The C
library's string functions come in variants chosen by the processor at start-up (callgrind's
processor has no AVX-512), so every variant of a function one profile runs scores with it.
"""
import bisect
import re
import subprocess
import sys


def input_sections(map_path):
    """(start, size, section, file) of every non-empty .text* input section in the map."""
    out = []
    lines = open(map_path).read().split("\n")
    in_memory_map = False
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("Linker script and memory map"):
            in_memory_map = True
        if in_memory_map:
            # A long section name has its address, size and file on the next line.
            alone = re.match(r"^ (\.text\S*)\s*$", line)
            if alone and i + 1 < len(lines):
                rest = re.match(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", lines[i + 1])
                if rest:
                    out.append((int(rest.group(1), 16), int(rest.group(2), 16), alone.group(1),
                                rest.group(3)))
                    i += 2
                    continue
            whole = re.match(r"^ (\.text\S*)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
            if whole:
                out.append((int(whole.group(2), 16), int(whole.group(3), 16), whole.group(1),
                            whole.group(4)))
        i += 1
    return sorted(s for s in out if s[1] > 0)


def member(path):
    """(archive, member) of an archive member, or (None, file name)."""
    m = re.match(r"^(?:.*/)?([^/(]+\.a)\((.*)\)$", path)
    return (m.group(1), m.group(2)) if m else (None, path.split("/")[-1])


def family(section):
    """The C library function a string-function variant belongs to (memchr-evex.o: memchr)."""
    archive, name = member(section[3])
    return name.split("-")[0].split(".")[0] if archive == "libc.a" else None


def main():
    exe, map_path, out_path = sys.argv[1:4]
    profiles = sys.argv[4:]
    sections = input_sections(map_path)
    starts = [s[0] for s in sections]
    symbols = {}
    nm = subprocess.run(["nm", "--defined-only", exe], capture_output=True, text=True, check=True)
    for line in nm.stdout.split("\n"):
        parts = line.split()
        if len(parts) == 3:
            symbols.setdefault(parts[2], int(parts[0], 16))
    families = [family(s) for s in sections]
    score = {}
    for weight, profile in zip(range(len(profiles), 0, -1), profiles):
        names = set()
        for line in open(profile):
            m = re.match(r"c?fn=\(\d+\) (.+)$", line.strip())
            if m:
                names.add(m.group(1))
        ran = set()
        for name in names:
            address = int(name, 16) if name.startswith("0x") else symbols.get(name)
            if address is None:
                continue
            k = bisect.bisect_right(starts, address) - 1
            if k >= 0 and address < sections[k][0] + sections[k][1]:
                ran.add(k)
        ran_families = {families[k] for k in ran if families[k]}
        for k in range(len(sections)):
            if k in ran or (families[k] is not None and families[k] in ran_families):
                score[k] = score.get(k, 0) + weight
    order = sorted(score, key=lambda k: (-score[k], sections[k][0]))
    with open(out_path, "w") as out:
        out.write("# Written by scripts/gen-text-order: the code a search runs, placed first in the\n"
                  "# static executables' .text (cmake/TextOrder.cmake). %d sections, %d bytes.\n"
                  % (len(order), sum(sections[k][1] for k in order)))
        for k in order:
            archive, name = member(sections[k][3])
            where = "*%s:%s" % (archive, name) if archive else "*" + name
            out.write("%s(%s)\n" % (where, sections[k][2]))


if __name__ == "__main__":
    main()
