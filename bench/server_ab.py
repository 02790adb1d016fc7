#!/usr/bin/python3
"""Several builds (or settings) of the server on one tree against the command line, call by call:
each round runs the command line and one call through every server, the order rotating from
round to round; prints per case the medians of wall time, the mean CPU time (server and search
process, see index_bench.py) and each one's ratio to the command line.

    bench/server_ab.py [--tree DIR] [--rounds N] [--cli PROGRAM]
        --variant NAME=SERVER[:VAR=VALUE,...] ... [CASE_JSON ...]

A variant's VAR=VALUE pairs are set in the environment of its server (and so of its search
processes). Cases are tool arguments as JSON (default: {"pattern": "struct"}).
"""
import argparse
import json
import os
import statistics
import time

from index_bench import SETTLE, Server, run_cli
TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tree", default="/work/corpus/linux-6.1")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--cli", default=os.path.join(TOP, "build", "kelvane-explore-tamrel"))
    parser.add_argument("--variant", action="append", default=[])
    parser.add_argument("cases", nargs="*")
    a = parser.parse_args()
    cases = [json.loads(c) for c in a.cases] or [{"pattern": "struct"}]
    servers = {}
    for variant in a.variant:
        name, _, rest = variant.partition("=")
        binary, _, settings = rest.partition(":")
        saved = dict(os.environ)
        for setting in filter(None, settings.split(",")):
            key, _, value = setting.partition("=")
            os.environ[key] = value
        servers[name] = Server(binary, a.tree)
        os.environ.clear()
        os.environ.update(saved)
    for server in servers.values():
        server.wait_ready()
    print("load average", os.getloadavg())
    for case in cases:
        walls = {name: [] for name in ["cli", *servers]}
        cpus = {name: [] for name in walls}
        order = list(walls)
        for r in range(a.rounds):
            k = r % len(order)
            for name in order[k:] + order[:k]:
                time.sleep(SETTLE)
                if name == "cli":
                    wall, cpu, _ = run_cli(a.cli, a.tree, case)
                else:
                    wall, cpu, _ = servers[name].search(case)
                walls[name].append(wall)
                cpus[name].append(cpu)
        cli_wall = statistics.median(walls["cli"])
        line = "%-60s" % json.dumps(case)[:60]
        for name in walls:
            wall = statistics.median(walls[name])
            line += "  %s %.1fms/%.0fms(%.2f)" % (name, wall * 1e3,
                                                  sum(cpus[name]) / len(cpus[name]) * 1e3,
                                                  wall / cli_wall)
        print(line, flush=True)
    for server in servers.values():
        server.close()
    print("load average", os.getloadavg())


if __name__ == "__main__":
    main()
