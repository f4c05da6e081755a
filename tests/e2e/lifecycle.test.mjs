// How a tunnel run ends and carries on: refusal by the edge, stop signals,
// retries while the edge is away, and reconnection after a lost edge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ACTIVE, LOST, durationMs, startAgent } from './lib/agent.mjs';
import { admin, freePort, httpApp, publicHttpPort, startEdge, visit } from './lib/net.mjs';
import { startDevServer } from '../../tools/devserver/src/index.js';

const LIMIT = { timeout: 90_000 };
const LOG_LINE = /^time=\S+ level=(DEBUG|INFO|WARN|ERROR) msg=/;

test('a refused ticket ends the run with status 1 and no further attempt', LIMIT, async (t) => {
  const dev = await startEdge(t, { tickets: ['bom'] });
  const agent = startAgent(t, ['tunnel', '-edge', dev.addresses.edge, '-ticket', 'outro', '-http', 'app=1']);
  let timer;
  const st = await Promise.race([
    agent.exited,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`o agente não terminou sozinho\n${agent.stderr}`)), 20_000);
    }),
  ]).finally(() => clearTimeout(timer));
  assert.equal(st.code, 1, agent.stderr);
  assert.match(agent.stderr, /(^|\n)erro: edge recusou a conexão: ticket inválido\n$/);
  assert.equal(agent.stdout, '');
  assert.equal(agent.find({ msg: LOST }).length, 0, agent.stderr);

  // Nothing comes back later either.
  await new Promise((r) => setTimeout(r, 2000));
  const conns = await admin(dev, 'connections');
  assert.deepEqual(conns.map((c) => c.state), ['closed']);
  assert.equal(conns[0].welcome.error, 'ticket inválido');
});

test('SIGINT or SIGTERM while connected ends with status 0 and no error', LIMIT, async (t) => {
  const dev = await startEdge(t);
  for (const [signal, extra] of [['SIGINT', []], ['SIGTERM', []], ['SIGINT', ['-v']]]) {
    const agent = startAgent(t, ['tunnel', ...extra, '-edge', dev.addresses.edge, '-ticket', 'T', '-http', 'app=1']);
    await agent.waitFor({ msg: ACTIVE }, { timeoutMs: 20_000 });
    const st = await agent.stop(signal);
    const label = `${signal} ${extra.join(' ')}`;
    assert.equal(st.code, 0, `${label}\n${agent.stderr}`);
    assert.equal(st.signal, null, label);
    assert.equal(agent.stdout, '', label);
    for (const line of st.after.split('\n').filter(Boolean)) assert.match(line, LOG_LINE, label);
    assert.doesNotMatch(agent.stderr, /erro:/, label);
  }
});

test('with no edge the waits double, and a stop signal during a wait ends the run at once', LIMIT, async (t) => {
  const nowhere = `ws://127.0.0.1:${await freePort()}`;
  const agent = startAgent(t, ['tunnel', '-edge', nowhere, '-ticket', 'T', '-http', 'app=1']);
  const lost = await agent.waitFor({ msg: LOST }, { count: 3, timeoutMs: 30_000 });
  const waits = lost.map((r) => durationMs(r.em));
  for (const [i, [lo, hi]] of [[1000, 1500], [2000, 3000], [4000, 6000]].entries()) {
    assert.ok(waits[i] >= lo && waits[i] <= hi, `espera ${i + 1}: ${lost[i].em}\n${agent.stderr}`);
  }
  for (const r of lost) {
    assert.equal(r.level, 'WARN');
    assert.deepEqual(r.keys, ['time', 'level', 'msg', 'err', 'em']);
    assert.ok(r.err.length > 0);
  }
  // The third wait is at least 4 s long; the stop must not sit it out.
  const st = await agent.stop('SIGTERM');
  assert.equal(st.code, 0, agent.stderr);
  assert.ok(st.elapsedMs < 3000, `terminou ${st.elapsedMs} ms após o sinal`);
  assert.doesNotMatch(agent.stderr, /erro:/);
});

test('after losing the edge it reconnects within 1 to 1.5 s and serves again', LIMIT, async (t) => {
  const appPort = await httpApp(t);
  let dev = await startDevServer({});
  t.after(() => dev.close());
  const edge = dev.addresses.edge;
  const edgeListen = new URL(edge).host;

  const agent = startAgent(t, ['tunnel', '-edge', edge, '-ticket', 'T', '-http', `app=${appPort}`]);
  await agent.waitFor({ msg: ACTIVE }, { timeoutMs: 20_000 });
  assert.equal((await visit(dev, 'app.localhost')).status, 200);

  await dev.close();
  const lost = await agent.waitFor({ msg: LOST }, { timeoutMs: 20_000 });
  const wait = durationMs(lost.em);
  assert.ok(wait >= 1000 && wait <= 1500, `em=${lost.em}`);

  // A new edge on the same address; the public HTTP listener gets a new port.
  const from = agent.records.length;
  dev = await startDevServer({ edgeListen });
  const again = await agent.waitFor({ msg: ACTIVE }, { from, timeoutMs: 20_000 });
  assert.equal(again.url, `http://app.localhost:${publicHttpPort(dev)}`);
  const res = await visit(dev, 'app.localhost');
  assert.equal(res.status, 200);
  assert.equal(JSON.parse(res.body).host, 'app.localhost');

  // An abrupt drop by the edge (no close frame) is a loss like any other.
  const [conn] = await admin(dev, 'agents');
  const mark = agent.records.length;
  await fetch(`${edge}/_admin/connections/${conn.id}/drop`, { method: 'POST' });
  const lost2 = await agent.waitFor({ msg: LOST }, { from: mark, timeoutMs: 20_000 });
  const wait2 = durationMs(lost2.em);
  assert.ok(wait2 >= 1000 && wait2 <= 1500, `em=${lost2.em}`);
  await agent.waitFor({ msg: ACTIVE }, { from: mark, timeoutMs: 20_000 });
  assert.equal((await visit(dev, 'app.localhost')).status, 200);
  assert.equal(agent.exitStatus, null);
});
