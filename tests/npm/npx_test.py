#!/usr/bin/python3
"""The npm packages as a user gets them: packed with `npm pack`, installed from the tarballs into
an empty directory with no registry reachable (an unused loopback port and an empty cache), then
run through `npx`. The server answers the MCP handshake and a search, and the command line prints
the same documents, messages and exit statuses as the programs of the build tree."""
import json
import os
import select
import shutil
import subprocess
import tempfile
import time
import unittest

CLI = os.environ["KELVANE_CLI_BINARY"]
SERVER = os.environ["KELVANE_MCP_BINARY"]
VERSION = os.environ["KELVANE_VERSION"]
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# npm's settings, as environment variables so that `npx NAME ARGS` stays exactly what a user
# types. Nothing listens on port 9 of the loopback address: any fetch from the registry fails.
NO_REGISTRY = {"npm_config_offline": "true", "npm_config_registry": "http://127.0.0.1:9/",
               "npm_config_audit": "false", "npm_config_fund": "false",
               "npm_config_update_notifier": "false"}


def node_cpu():
    return subprocess.run(["node", "-p", "process.arch"], check=True, capture_output=True,
                          text=True).stdout.strip()


class NpxTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="kelvane-npm-")
        bindir = os.path.join(cls.work, "programs")
        os.makedirs(bindir)
        os.symlink(CLI, os.path.join(bindir, "kelvane-explore-tamrel"))
        os.symlink(SERVER, os.path.join(bindir, "kelvane-explore-tamrel-mcp"))
        # The other platform's package holds stand-ins that fail: npm must leave it out by its
        # cpu field, and nothing may run them.
        other = "arm64" if node_cpu() == "x64" else "x64"
        stand_ins = os.path.join(cls.work, "stand-ins")
        os.makedirs(stand_ins)
        for program in ["kelvane-explore-tamrel", "kelvane-explore-tamrel-mcp"]:
            with open(os.path.join(stand_ins, program), "w") as f:
                f.write("#!/bin/sh\necho wrong platform >&2\nexit 99\n")
        packed = subprocess.run(
            [os.path.join(TOP, "scripts", "npm-packages"), "--version", VERSION, "--out",
             os.path.join(cls.work, "npm"), "--platform", f"{node_cpu()}={bindir}",
             "--platform", f"{other}={stand_ins}", "--pack"],
            check=True, capture_output=True, text=True).stdout.split()
        cls.other = other
        cls.tarballs = packed
        cls.env = dict(os.environ, **NO_REGISTRY, npm_config_cache=os.path.join(cls.work, "cache"),
                       npm_config_userconfig=os.path.join(cls.work, "npmrc"))
        cls.install = os.path.join(cls.work, "install")
        os.makedirs(cls.install)
        # Every tarball, as optional dependencies: the one for another machine is skipped, as
        # when the main package's optional dependencies come from a registry.
        result = subprocess.run(["npm", "install", "--save-optional", *packed], cwd=cls.install,
                                env=cls.env, capture_output=True, text=True)
        if result.returncode != 0:
            raise AssertionError("npm install failed:\n" + result.stdout + result.stderr)
        cls.tree = os.path.join(cls.work, "tree")
        os.makedirs(os.path.join(cls.tree, "src"))
        with open(os.path.join(cls.tree, "src", "alpha.c"), "w") as f:
            f.write("int alpha(void) { return 1; }\n/* alpha beta */\n")
        with open(os.path.join(cls.tree, "notes.txt"), "w") as f:
            f.write("Alpha notes\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def npx(self, args):
        return ["npx", *args]

    def test_packages_carry_no_install_scripts_and_the_right_platform_fields(self):
        names = [os.path.basename(t) for t in self.tarballs]
        self.assertIn(f"kelvane-explore-tamrel-{VERSION}.tgz", names)
        self.assertIn(f"kelvane-explore-tamrel-mcp-{VERSION}.tgz", names)
        for pkg in ["kelvane-explore-tamrel", "kelvane-explore-tamrel-mcp",
                    f"@kelvane-explore-tamrel/linux-{node_cpu()}"]:
            with open(os.path.join(self.install, "node_modules", pkg, "package.json")) as f:
                manifest = json.load(f)
            self.assertEqual(manifest["version"], VERSION)
            scripts = manifest.get("scripts", {})
            for hook in ["preinstall", "install", "postinstall", "prepare"]:
                self.assertNotIn(hook, scripts, pkg)
            self.assertEqual(manifest["os"], ["linux"])
        self.assertEqual(sorted(manifest["cpu"]), [node_cpu()])
        self.assertFalse(os.path.exists(os.path.join(
            self.install, "node_modules", "@kelvane-explore-tamrel", f"linux-{self.other}")))

    @staticmethod
    def server_entry():
        with open(os.path.join(TOP, "server.json")) as f:
            server = json.load(f)
        [package] = server["packages"]
        return server, package

    def test_server_json_names_the_server_package_of_this_version(self):
        server, package = self.server_entry()
        with open(os.path.join(self.install, "node_modules", package["identifier"],
                               "package.json")) as f:
            manifest = json.load(f)
        self.assertEqual(server["version"], VERSION)
        self.assertLessEqual(len(server["description"]), 100)
        self.assertEqual((package["registryType"], package["version"], package["runtimeHint"],
                          package["transport"]), ("npm", VERSION, "npx", {"type": "stdio"}))
        self.assertEqual(manifest["name"], "kelvane-explore-tamrel-mcp")
        # The registry checks that the npm package claims the server's name; npx runs the
        # command named like the package, which must be the server.
        self.assertEqual(manifest["mcpName"], server["name"])
        self.assertEqual(list(manifest["bin"]), [package["identifier"]])
        with open(os.path.join(self.install, "node_modules", "kelvane-explore-tamrel",
                               "package.json")) as f:
            self.assertEqual(list(json.load(f)["bin"]), ["kelvane-explore-tamrel"])

    def test_command_line_through_npx_matches_the_build_tree(self):
        cases = [
            ["--pattern", "alpha", "--root", self.tree],
            ["--pattern", "alpha", "--root", self.tree, "--mode", "snippets"],
            ["--pattern", "a.p", "--regex", "--root", self.tree, "--target", "path"],
            ["--pattern", "alpha", "--limit", "0"],  # refused: message and status
        ]
        for args in cases:
            with self.subTest(args=args):
                want = subprocess.run([CLI, *args], cwd=self.tree, capture_output=True)
                got = subprocess.run(self.npx(["kelvane-explore-tamrel", *args]),
                                     cwd=self.install, env=self.env, capture_output=True)
                self.assertEqual(got.returncode, want.returncode, got.stderr)
                self.assertEqual(got.stdout, want.stdout)
                self.assertEqual(got.stderr, want.stderr)
        self.assertTrue(want.returncode != 0 and want.stderr)

    def test_server_through_npx_answers_the_handshake_and_a_search(self):
        # As a registry client starts it from server.json: npx -y PACKAGE DIR.
        _, package = self.server_entry()
        proc = subprocess.Popen([package["runtimeHint"], "-y", package["identifier"], self.tree],
                                cwd=self.install, env=self.env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        buffer = b""

        def exchange(message):
            nonlocal buffer
            proc.stdin.write((json.dumps(message) + "\n").encode())
            proc.stdin.flush()
            if "id" not in message:
                return None
            deadline = time.monotonic() + 60
            while b"\n" not in buffer:
                left = deadline - time.monotonic()
                self.assertGreater(left, 0, "no answer from the server")
                if select.select([proc.stdout], [], [], left)[0]:
                    chunk = os.read(proc.stdout.fileno(), 1 << 16)
                    self.assertTrue(chunk, "the server closed its output")
                    buffer += chunk
            text, buffer = buffer.split(b"\n", 1)
            return json.loads(text)

        try:
            init = exchange({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                             "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                        "clientInfo": {"name": "npx-test", "version": "1"}}})
            self.assertEqual(init["result"]["serverInfo"]["version"], VERSION)
            self.assertIn("tools", init["result"]["capabilities"])
            exchange({"jsonrpc": "2.0", "method": "notifications/initialized"})
            tools = exchange({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})
            self.assertEqual([t["name"] for t in tools["result"]["tools"]], ["search"])
            answer = exchange({"jsonrpc": "2.0", "id": 3, "method": "tools/call",
                               "params": {"name": "search",
                                          "arguments": {"pattern": "alpha", "mode": "count"}}})
            result = answer["result"]
            self.assertFalse(result.get("isError", False), result)
            want = subprocess.run([CLI, "--pattern", "alpha", "--mode", "count"],
                                  cwd=self.tree, check=True, capture_output=True).stdout
            self.assertEqual(result["content"][0]["text"].encode() + b"\n", want)
            self.assertEqual(result["structuredContent"], json.loads(want))
        finally:
            proc.stdin.close()
            status = proc.wait(timeout=60)
            proc.stdout.close()
            proc.stderr.close()
        self.assertEqual(status, 0)


if __name__ == "__main__":
    unittest.main()
