// Fixture trees and the command-line runner shared by the server tests.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { getDefaultEnvironment } from '@modelcontextprotocol/sdk/client/stdio.js';

export const serverBinary = process.env.KELVANE_MCP_BINARY;
export const cliBinary = process.env.KELVANE_CLI_BINARY;
if (!serverBinary || !cliBinary) {
  throw new Error('KELVANE_MCP_BINARY and KELVANE_CLI_BINARY must name the built executables');
}

// The client passes the server only a few variables of its own. In a sanitizer build, the search
// process must still die of a signal sent to it, as a real crash would end it, instead of the
// sanitizer catching the signal and exiting with its own status.
export const SERVER_ENV = {
  ...getDefaultEnvironment(),
  ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'handle_segv=0'].filter(Boolean).join(':'),
  ...(process.env.TSAN_OPTIONS ? { TSAN_OPTIONS: process.env.TSAN_OPTIONS } : {}),
  // The index caches go where the test run says, not to the home directory.
  ...(process.env.XDG_CACHE_HOME ? { XDG_CACHE_HOME: process.env.XDG_CACHE_HOME } : {}),
};

// Writes `files` (relative path -> text) under a fresh temporary directory; returns its path.
export function makeTree(files, prefix = 'kelvane-mcp-') {
  const top = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
  for (const [rel, text] of Object.entries(files)) {
    const full = path.join(top, rel);
    fs.mkdirSync(path.dirname(full), { recursive: true });
    fs.writeFileSync(full, text);
  }
  return top;
}

// A tree of `count` source files spread over directories, every one matching "needle".
export function makeLargeTree(count) {
  const top = makeTree({}, 'kelvane-mcp-large-');
  const body = 'int needle_value = 42; // filler text for the search to read\n'.repeat(400);
  for (let i = 0; i < count; i++) {
    const dir = path.join(top, `d${i % 50}`);
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, `f${i}.c`), body);
  }
  return top;
}

// The command line's answer for `args` run in `cwd`: its document (without the final newline)
// or its message, and its status.
export function runCli(args, cwd) {
  const run = spawnSync(cliBinary, args, { cwd, encoding: 'utf8', maxBuffer: 1 << 30 });
  return {
    status: run.status,
    stdout: run.stdout.replace(/\n$/, ''),
    stderr: run.stderr.replace(/\n$/, ''),
  };
}

// The command-line arguments that the tool arguments `args` stand for.
export function cliArgs(args) {
  const out = ['--pattern', args.pattern];
  if (args.regex) out.push('--regex');
  for (const [key, option] of [['target', '--target'], ['path_scope', '--path-scope'],
    ['mode', '--mode'], ['case', '--case']]) {
    if (key in args) out.push(option, args[key]);
  }
  for (const [key, option] of [['roots', '--root'], ['glob', '--glob'], ['exclude', '--exclude']]) {
    for (const item of args[key] ?? []) out.push(option, item);
  }
  if ('limit' in args) out.push('--limit', String(args.limit));
  if ('cursor' in args) out.push('--cursor', String(args.cursor));
  if ('context_lines' in args) out.push('--context-lines', String(args.context_lines));
  return out;
}
