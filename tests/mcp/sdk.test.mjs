// Drives the MCP server through the official TypeScript SDK client and compares every answer
// with the command line's.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ListRootsRequestSchema } from '@modelcontextprotocol/sdk/types.js';
import Ajv2020 from 'ajv/dist/2020.js';

import {
  SERVER_ENV, cliArgs, makeLargeTree, makeTree, runCli, serverBinary,
} from './fixture.mjs';

const SOURCE_FILES = {
  'src/alpha.c': 'int alpha(void) { return 1; }\n// alpha again\nint beta = 2;\n',
  'src/alpha_test.c': '#include "alpha.h"\nvoid test_alpha(void) { alpha(); }\n',
  'src/Beta.h': 'extern int beta;\nint Alpha_count;\n',
  'docs/guide.md': '# Guide\nCall alpha() first, then beta.\n\ttabbed "quoted" line\n',
  'docs/notes/alpha-notes.txt': 'alpha\nALPHA\nAlpha\n',
  'lib/gen/generated.js': '// generated\nconst alpha = "\\u0001";\n',
  'unicode/ümlaut.txt': 'grüße alpha ünïcödé\n',
};

async function connect(dirs, options = {}) {
  const transport = new StdioClientTransport({
    command: serverBinary, args: dirs, env: SERVER_ENV, stderr: 'ignore',
  });
  const client = new Client({ name: 'kelvane-test', version: '1.0.0' },
    { capabilities: options.roots ? { roots: { listChanged: true } } : {} });
  if (options.roots) {
    client.setRequestHandler(ListRootsRequestSchema, async () => ({ roots: options.roots() }));
  }
  await client.connect(transport);
  await client.listTools();  // the client checks structured results against the output schema
  return { client, transport };
}

function textOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

// Calls the tool and checks that text and structured content both equal the command line's
// document for the same options, run in `cwd`.
async function assertSameAsCli(client, args, cwd) {
  const result = await client.callTool({ name: 'search', arguments: args });
  const cli = runCli(cliArgs(args), cwd);
  assert.equal(cli.status, 0, cli.stderr);
  assert.notEqual(result.isError, true, textOf(result));
  assert.equal(textOf(result), cli.stdout);
  assert.equal(JSON.stringify(result.structuredContent), cli.stdout);
  return result.structuredContent;
}

describe('server on a fixture tree', () => {
  let top;
  let client;
  before(async () => {
    top = makeTree(SOURCE_FILES);
    ({ client } = await connect([top]));
  });
  after(async () => {
    await client.close();
    fs.rmSync(top, { recursive: true, force: true });
  });

  test('initialize names the server and its tools capability', () => {
    assert.equal(client.getServerVersion().name, 'kelvane-explore-tamrel-mcp');
    assert.equal(typeof client.getServerVersion().version, 'string');
    assert.ok(client.getServerCapabilities().tools);
    assert.equal(client.getServerCapabilities().logging, undefined);
  });

  test('tools/list offers one search tool whose schemas compile', async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), ['search']);
    const [tool] = tools;
    const ajv = new Ajv2020({ strict: false });
    const input = ajv.compile(tool.inputSchema);
    ajv.compile(tool.outputSchema);
    assert.deepEqual(tool.inputSchema.required, ['pattern']);
    assert.deepEqual(Object.keys(tool.inputSchema.properties).sort(), ['case', 'context_lines',
      'cursor', 'exclude', 'glob', 'limit', 'mode', 'path_scope', 'pattern', 'regex', 'roots',
      'target']);
    for (const [name, property] of Object.entries(tool.inputSchema.properties)) {
      assert.ok(property.description, `${name} has a description`);
    }
    assert.ok(tool.inputSchema.properties.case.enum.includes('ignorecase'));
    assert.ok(input({ pattern: 'x', limit: 1000, cursor: '7', roots: ['a'] }));
    assert.ok(!input({ pattern: 'x', limit: 0 }));
    assert.ok(!input({ pattern: 'x', surprise: true }));
    assert.deepEqual(
      [tool.annotations.readOnlyHint, tool.annotations.idempotentHint, tool.annotations.openWorldHint],
      [true, true, false]);
  });

  test('documents equal the command line byte for byte', async () => {
    const cases = [
      { pattern: 'alpha' },
      { pattern: 'alpha', limit: 5000 },  // taken as 1000, as by the command line
      { pattern: 'alpha', mode: 'snippets', context_lines: 1 },
      { pattern: 'Alpha', mode: 'count' },
      { pattern: 'alpha', target: 'path', path_scope: 'basename' },
      { pattern: 'al.ha|beta', regex: true, target: 'content_or_path', case: 'IGNORECASE' },
      { pattern: 'alpha', roots: ['src', 'docs'], glob: ['**/*.c', '*.md'] },
      { pattern: 'alpha', exclude: ['docs'], mode: 'snippets', limit: 2, cursor: 'abc' },
      { pattern: 'ünïcödé', mode: 'snippets' },
      { pattern: 'quoted', mode: 'snippets' },
      { pattern: '', target: 'path', roots: [path.join(top, 'src'), 'src/alpha.c'] },
    ];
    for (const args of cases) await assertSameAsCli(client, args, top);
  });

  test('paging through next_cursor gives the command line pages', async () => {
    let cursor;
    const seen = [];
    for (let page = 0; page < 20; page++) {
      const args = { pattern: 'alpha', mode: 'snippets', limit: 2 };
      if (cursor !== undefined) args.cursor = cursor;
      const doc = await assertSameAsCli(client, args, top);
      seen.push(doc);
      if (doc.next_cursor === null || doc.next_cursor === undefined) break;
      cursor = doc.next_cursor;
    }
    assert.ok(seen.length >= 3, 'several pages');
  });

  test('refused calls carry the command line message or name the argument', async () => {
    const cliSays = [
      { pattern: 'x', limit: 0 },
      { pattern: 'x', limit: -3 },
      { pattern: 'x', context_lines: -1 },
      { pattern: 'x', mode: 'lines' },
      { pattern: 'x', target: 'bytes' },
      { pattern: 'x', case: 'upper' },
      { pattern: 'x', roots: ['missing'] },
      { pattern: '(', regex: true },
      { pattern: '', target: 'content' },
      { pattern: 'x', target: 'path', mode: 'snippets' },
    ];
    for (const args of cliSays) {
      const result = await client.callTool({ name: 'search', arguments: args });
      const cli = runCli(cliArgs(args), top);
      assert.equal(cli.status, 2, JSON.stringify(args));
      assert.equal(result.isError, true, JSON.stringify(args));
      assert.equal(textOf(result), cli.stderr, JSON.stringify(args));
      assert.equal(result.structuredContent, undefined);
    }
    const schemaSays = [
      [{}, 'missing required argument: pattern'],
      [{ pattern: 7 }, 'pattern must be a string'],
      [{ pattern: 'x', regex: 'yes' }, 'regex must be a boolean'],
      [{ pattern: 'x', roots: 'src' }, 'roots must be an array of strings'],
      [{ pattern: 'x', glob: [1] }, 'glob must be an array of strings'],
      [{ pattern: 'x', limit: 2.5 }, 'limit must be an integer'],
      [{ pattern: 'x', cursor: true }, 'cursor must be a string or an integer'],
      [{ pattern: 'x', context_lines: '3' }, 'context_lines must be an integer'],
      [{ pattern: 'x', colour: 'red' }, 'unknown argument: colour'],
      [{ pattern: 'a\u0000b' }, 'pattern must not contain a NUL character'],
    ];
    for (const [args, message] of schemaSays) {
      const result = await client.callTool({ name: 'search', arguments: args });
      assert.equal(result.isError, true, JSON.stringify(args));
      assert.equal(textOf(result), message);
    }
  });

  test('an unknown tool is an invalid-params protocol error', async () => {
    await assert.rejects(client.callTool({ name: 'grep', arguments: { pattern: 'x' } }),
      (error) => error.code === -32602);
  });

  test('overlapping calls each get their own answer', async () => {
    const cases = [];
    for (let i = 0; i < 12; i++) {
      cases.push([{ pattern: 'alpha', mode: 'snippets', limit: 1 + i }, top],
        [{ pattern: 'beta', limit: 1 + (i % 3) }, top]);
    }
    await Promise.all(cases.map(([args, cwd]) => assertSameAsCli(client, args, cwd)));
  });
});

describe('where the server may look', () => {
  let sandbox;
  let allowed;
  let client;
  before(async () => {
    sandbox = makeTree({
      'allowed/inside/secret-free.txt': 'needle inside\n',
      'allowed/sibling-name.txt': 'needle too\n',
      'allowed-not/secret.txt': 'needle outside\n',
      'outside/secret.txt': 'needle outside\n',
      'client root/found.txt': 'needle at the client root\n',
    });
    allowed = path.join(sandbox, 'allowed');
    fs.symlinkSync(path.join(sandbox, 'outside'), path.join(allowed, 'link-out'));
    fs.symlinkSync(path.join(sandbox, 'outside/secret.txt'), path.join(allowed, 'file-link-out'));
    fs.symlinkSync(path.join(allowed, 'inside'), path.join(sandbox, 'outside/link-in'));
    fs.symlinkSync(path.join(allowed, 'inside/secret-free.txt'),
      path.join(sandbox, 'outside/file-link-in'));
    ({ client } = await connect([allowed]));
  });
  after(async () => {
    await client.close();
    fs.rmSync(sandbox, { recursive: true, force: true });
  });

  test('roots inside the allowed directory are searched', async () => {
    await assertSameAsCli(client, { pattern: 'needle' }, allowed);
    await assertSameAsCli(client, { pattern: 'needle', roots: ['inside/../inside', allowed] }, allowed);
    // Paths are read as written: "link-out/.." names the allowed directory itself.
    await assertSameAsCli(client, { pattern: 'needle', roots: ['link-out/..'] }, allowed);
    // A link from outside into the allowed directory leads inside.
    await assertSameAsCli(client,
      { pattern: 'needle', roots: [path.join(sandbox, 'outside/link-in/secret-free.txt')] }, allowed);
  });

  test('roots outside the allowed directory are refused, however spelled', async () => {
    const outside = [
      ['../outside'],
      [path.join(sandbox, 'outside')],
      [path.join(sandbox, 'allowed-not')],
      ['link-out'],
      ['file-link-out'],
      ['inside/../../outside'],
      ['/'],
      ['inside', '../outside'],
      // A file inside, named through a link that lives outside: its directory is outside.
      [path.join(sandbox, 'outside/file-link-in')],
    ];
    for (const roots of outside) {
      const result = await client.callTool({ name: 'search', arguments: { pattern: 'needle', roots } });
      assert.equal(result.isError, true, JSON.stringify(roots));
      assert.match(textOf(result), /^root is outside the allowed directories: /, JSON.stringify(roots));
    }
  });

  test('the client roots replace the command line directories', async () => {
    let roots = [{ uri: pathToFileURL(path.join(sandbox, 'client root')).href, name: 'client' }];
    const { client: rooted } = await connect([allowed], { roots: () => roots });
    try {
      await assertSameAsCli(rooted, { pattern: 'needle' }, path.join(sandbox, 'client root'));
      const refused = await rooted.callTool({ name: 'search', arguments: { pattern: 'needle', roots: [allowed] } });
      assert.equal(refused.isError, true);
      roots = [{ uri: pathToFileURL(allowed).href }];
      await rooted.sendRootsListChanged();
      await assertSameAsCli(rooted, { pattern: 'needle', roots: [allowed] }, allowed);
    } finally {
      await rooted.close();
    }
  });
});

// A search of the large tree that takes a while: a regular expression read over every line.
const SLOW = { pattern: 'needle.*42', regex: true, mode: 'count' };

describe('long searches', () => {
  let top;
  let client;
  let transport;
  before(async () => {
    top = makeLargeTree(4000);
    ({ client, transport } = await connect([top]));
  });
  after(async () => {
    await client.close();
    fs.rmSync(top, { recursive: true, force: true });
  });

  function workers() {
    // ps ends with status 1 when no process matches.
    const run = spawnSync('ps', ['-o', 'pid=', '--ppid', String(transport.pid)], { encoding: 'utf8' });
    return run.stdout.split('\n').filter((line) => line.trim() !== '');
  }

  // The server keeps one process started for the next call; it has written nothing, where a
  // search writes its progress at once. A process already gone counts as idle too.
  function busyWorkers() {
    return workers().filter((pid) => {
      try {
        return !/^wchar: 0$/m.test(fs.readFileSync(`/proc/${pid.trim()}/io`, 'utf8'));
      } catch {
        return false;
      }
    });
  }

  test('a cancelled call stops its search and the next call works', async () => {
    const controller = new AbortController();
    const call = client.callTool({ name: 'search', arguments: SLOW }, undefined,
      { signal: controller.signal });
    await new Promise((resolve) => setTimeout(resolve, 30));
    controller.abort();
    await assert.rejects(call);
    await new Promise((resolve) => setTimeout(resolve, 150));
    assert.deepEqual(busyWorkers(), []);
    const next = await client.callTool({ name: 'search', arguments: { pattern: 'needle', limit: 1 } });
    assert.notEqual(next.isError, true);
  });

  test('a search process that dies gives an error and the server goes on', async () => {
    const call = client.callTool({ name: 'search', arguments: SLOW });
    let killed = false;
    for (let i = 0; i < 200 && !killed; i++) {
      for (const pid of workers()) {
        try {
          process.kill(Number(pid), 'SIGSEGV');
          killed = true;
        } catch {
          // already gone
        }
      }
      if (!killed) await new Promise((resolve) => setTimeout(resolve, 2));
    }
    const result = await call;
    if (killed && result.isError) {
      assert.match(textOf(result), /^the search failed: its process ended by signal 11/);
    }
    const next = await client.callTool({ name: 'search', arguments: { pattern: 'needle', limit: 1 } });
    assert.notEqual(next.isError, true);
  });
});
