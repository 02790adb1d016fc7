// The server as the agents' hosts use it (Claude Code, Gemini CLI, VS Code): through the official
// SDK client, roots declared and answered late, tools listed at once after initialization, and a
// progress token on every call. Any error the client raises fails the test: one is "Received a
// progress notification for an unknown token", on which Claude Code drops the connection.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ListRootsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

import { SERVER_ENV, cliArgs, makeTree, runCli, serverBinary } from './fixture.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A host's session: `roots` (a function giving the roots) declared and answered after
// `rootsDelay` ms; `flags` go before the directories; `env` is added to the server's.
async function host(dirs, { roots, rootsDelay = 0, flags = [], env = {} } = {}) {
  const transport = new StdioClientTransport({
    command: serverBinary, args: [...flags, ...dirs], env: { ...SERVER_ENV, ...env },
    stderr: 'pipe',
  });
  const session = { errors: [], stderr: '' };
  transport.stderr.on('data', (chunk) => { session.stderr += chunk; });
  const client = new Client({ name: 'kelvane-host-test', version: '1.0.0' },
    { capabilities: roots ? { roots: { listChanged: true } } : {} });
  client.onerror = (error) => session.errors.push(error);
  if (roots) {
    client.setRequestHandler(ListRootsRequestSchema, async () => {
      await sleep(rootsDelay);
      return { roots: roots() };
    });
  }
  await client.connect(transport);
  // Listed at once, before the roots have come.
  const { tools } = await client.listTools();
  return Object.assign(session, { client, tool: tools[0] });
}

// Calls the tool with a progress token, as Claude Code does on every call.
async function call(session, args) {
  const progress = [];
  const result = await session.client.callTool({ name: 'search', arguments: args }, undefined, {
    onprogress: (note) => progress.push(note),
  });
  return { result, progress };
}

function assertSameAsCli(result, args, cwd) {
  const cli = runCli(cliArgs(args), cwd);
  assert.equal(cli.status, 0, cli.stderr);
  assert.notEqual(result.isError, true, JSON.stringify(result.content));
  assert.equal(result.content[0].text, cli.stdout);
}

async function closeClean(session) {
  // Late notifications would be reported meanwhile.
  await sleep(200);
  await session.client.close();
  assert.deepEqual(session.errors.map(String), []);
}

describe('as the hosts use it', () => {
  let sandbox;
  let registered;
  let clientRoot;
  before(() => {
    sandbox = makeTree({
      'registered/r.txt': 'needle in the registered directory\n',
      'workspace/w.txt': 'needle in the client root\n',
    });
    registered = path.join(sandbox, 'registered');
    clientRoot = path.join(sandbox, 'workspace');
  });
  after(() => fs.rmSync(sandbox, { recursive: true, force: true }));

  test('roots answered late: the first description names the client root', async () => {
    const session = await host([registered], {
      roots: () => [{ uri: pathToFileURL(clientRoot).href }], rootsDelay: 700,
    });
    assert.match(session.tool.description, new RegExp(`directories \\(${clientRoot}\\)`));
    assert.ok(!session.tool.description.includes(registered));
    assert.ok(!session.client.getInstructions().includes(registered));
    const args = { pattern: 'needle' };
    assertSameAsCli((await call(session, args)).result, args, clientRoot);
    await closeClean(session);
    // The directory the client's roots replaced is not indexed for nothing.
    assert.ok(!session.stderr.includes(`index of ${registered}:`), session.stderr);
  });

  test('--no-client-roots keeps the command line directories', async () => {
    const session = await host([registered], {
      flags: ['--no-client-roots'], roots: () => [{ uri: pathToFileURL(clientRoot).href }],
    });
    assert.match(session.tool.description, new RegExp(`directories \\(${registered}\\)`));
    assert.ok(session.client.getInstructions().includes(registered));
    const args = { pattern: 'needle' };
    assertSameAsCli((await call(session, args)).result, args, registered);
    await closeClean(session);
  });

  test('a progress token on refused, instant and long calls never disturbs the client',
    async () => {
      // The search process waits before it searches: a call that runs well over a second.
      const session = await host([registered],
        { env: { KELVANE_MCP_TEST_SEARCH_DELAY_MS: '1600' } });
      const quick = await host([registered]);
      const refused = [{ pattern: 'x', colour: 'red' }, { pattern: 'x', limit: 0 },
        { pattern: '(', regex: true }];
      const instant = [];
      for (let i = 0; i < 12; i++) instant.push({ pattern: 'needle', limit: 1 + (i % 5) });
      const calls = await Promise.all([...refused, ...instant].map((args) => call(quick, args)));
      for (const [i, { result, progress }] of calls.entries()) {
        assert.equal(result.isError === true, i < refused.length);
        assert.deepEqual(progress, [], 'no progress for a refused or quick call');
      }
      const long = await call(session, { pattern: 'needle' });
      assert.notEqual(long.result.isError, true);
      assert.ok(long.progress.length >= 1, 'a long call is told its progress');
      for (let i = 1; i < long.progress.length; i++) {
        assert.ok(long.progress[i].progress > long.progress[i - 1].progress);
      }
      await closeClean(quick);
      await closeClean(session);
    });

  for (const flags of [[], ['--no-index']]) {
    test(`the allowed directory removed and made again is searched (${flags.join(' ') || 'index'})`,
      async () => {
        const dir = path.join(sandbox, `recreated${flags.length}`);
        fs.mkdirSync(dir);
        fs.writeFileSync(path.join(dir, 'old.txt'), 'needle old\n');
        const session = await host([dir], { flags });
        assertSameAsCli((await call(session, { pattern: 'needle' })).result, { pattern: 'needle' },
          dir);
        await sleep(300);  // the process for the next call has started in the old directory
        fs.rmSync(dir, { recursive: true });
        fs.mkdirSync(dir);
        fs.writeFileSync(path.join(dir, 'new.txt'), 'needle new\n');
        for (const args of [{ pattern: 'needle' }, { pattern: 'needle', roots: ['.'] }]) {
          assertSameAsCli((await call(session, args)).result, args, dir);
        }
        await closeClean(session);
      });
  }
});
