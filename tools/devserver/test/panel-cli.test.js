import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { once } from 'node:events';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { connectAgent } from '../src/testing/agent.js';
import { MAIN, startCli } from '../src/testing/cli.js';
import { panelAgent } from '../src/testing/panel-agent.js';

const LIMIT = { timeout: 30_000 };
const ADMIN_CLI = fileURLToPath(new URL('../src/admin-cli.js', import.meta.url));

async function stop(child) {
  child.kill('SIGTERM');
  const [code] = await once(child, 'exit');
  assert.equal(code, 0);
}

// Runs the admin command line; resolves with { code, out, err }.
function adminCli(panel, ...args) {
  return promisify(execFile)(process.execPath, [ADMIN_CLI, '--panel', panel, ...args]).then(
    ({ stdout, stderr }) => ({ code: 0, out: stdout, err: stderr }),
    (e) => ({ code: e.code, out: e.stdout, err: e.stderr }),
  );
}

test('state file: paired machines, tunnels, tickets and used tokens survive a restart', LIMIT, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'panel-state-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const state = path.join(dir, 'sub', 'panel.json');
  const args = ['--panel-listen', '127.0.0.1:0', '--state', state, '--poll-seconds', '7'];

  const first = await startCli(t, args);
  assert.deepEqual(Object.keys(first.ready), ['edge', 'http', 'panel', 'relay', 'stun']);
  assert.match(first.ready.panel, /^http:\/\/127\.0\.0\.1:\d+$/);

  const created = await adminCli(first.ready.panel, 'token', 'create', '--name', 'balcão');
  assert.equal(created.code, 0, created.err);
  const { token } = JSON.parse(created.out);
  const { token: unused } = await (await fetch(`${first.ready.panel}/_admin/tokens`, { method: 'POST' })).json();
  const a = panelAgent({ panel: first.ready.panel });
  assert.deepEqual((await a.enroll(token)).body, { machine_id: 1, machine_nome: 'balcão' });
  const tunnels = [{ name: 'app', proto: 'http', host: 'app', local: '127.0.0.1:9' }];
  assert.equal((await adminCli(first.ready.panel, 'tunnels', 'set', '1', JSON.stringify(tunnels))).code, 0);
  const before = (await a.session()).body;
  assert.equal(before.poll_seconds, 7);

  // Secrets on disk: token hashes only, owner-only file, no leftover temporary file; none in the log.
  const text = fs.readFileSync(state, 'utf8');
  assert.ok(!text.includes(token) && !text.includes(unused));
  assert.equal(JSON.parse(text).tokens.length, 2);
  assert.equal(fs.statSync(state).mode & 0o777, 0o600);
  assert.deepEqual(fs.readdirSync(path.dirname(state)), ['panel.json']);
  await stop(first.child);
  for (const secret of [token, unused, before.ticket]) assert.ok(!first.stderr().includes(secret));

  const second = await startCli(t, args);
  const again = panelAgent({ panel: second.ready.panel, seed: a.seed, machineId: a.machineId });
  const after = (await again.session()).body;
  assert.deepEqual(after, { ...before, edge_url: second.ready.edge });
  const agent = await connectAgent({ edge: after.edge_url, ticket: after.ticket });
  assert.equal(agent.welcome.error, '');
  await agent.close();
  assert.equal((await panelAgent({ panel: second.ready.panel }).enroll(token)).body.error.message, 'token de instalação já foi usado');
  assert.deepEqual((await panelAgent({ panel: second.ready.panel }).enroll(unused)).body.machine_id, 2);

  const machines = await (await fetch(`${second.ready.panel}/_admin/machines`)).json();
  assert.deepEqual(machines.map((m) => m.name), ['balcão', 'host-teste']);
  assert.equal((await adminCli(second.ready.panel, 'machine', 'delete', '1')).code, 0);
  const gone = await adminCli(second.ready.panel, 'machine', 'delete', '1');
  assert.equal(gone.code, 1);
  assert.match(gone.err, /404 NOT_FOUND: máquina 1 não encontrada/);
  await stop(second.child);

  // A broken state file stops the start (status 1) instead of starting empty.
  fs.writeFileSync(state, '{"version":1,');
  const broken = spawn(process.execPath, [MAIN, ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  broken.stderr.on('data', (c) => (err += c));
  const [code] = await once(broken, 'exit');
  assert.equal(code, 1);
  assert.match(err, /^erro: estado .*panel\.json: /);
});
