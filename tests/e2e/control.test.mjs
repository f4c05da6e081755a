// The control channel of `run`: how it opens (signed query, User-Agent, nothing negotiated), what
// it does with messages it has no use for, and how it comes back after losing the panel: the
// waits between attempts, a panel that restarts, and one that stops answering pings.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { durationMs } from './lib/agent.mjs';
import { CONTROL_DOWN, CONTROL_UP, pairAgent, panelAdmin, runPaired, startPanel, until } from './lib/panel.mjs';
import { startDevServer } from '../../tools/devserver/src/index.js';

const LIMIT = { timeout: 90_000 };
const SLOW = process.env.WENDMARK_E2E_SKIP_SLOW ? 'WENDMARK_E2E_SKIP_SLOW está definido' : false;
const CONTROL_PATH = '/api/agent/ws';
const AFTER_CONNECTION = [1000, 1500]; // the wait after an established connection ends

// The attempts to open a channel, as the panel saw them, oldest first. Each test pairs one
// machine only; attempts refused by the fault hook carry no machine id.
const attempts = (panel) => panel.controlConnections();

// Waits until the machine has an open channel other than `not` (a connection number).
const openChannel = (panel, id, not = null) =>
  until(async () => (await panel.control()).find((c) => c.id === id && c.connection !== not), { what: 'o canal de controle aberto' });

const tsOf = (conn) => Number(/(?:^|&)ts=(\d+)(?:&|$)/.exec(conn.query)[1]);

// A reconnect record: its keys, a reason, and a wait within [lo, hi] ms, rounded to the millisecond.
function assertReconnect(rec, [lo, hi]) {
  assert.equal(rec.level, 'DEBUG');
  assert.deepEqual(rec.keys, ['time', 'level', 'msg', 'err', 'reconecta_em'], rec.raw);
  assert.ok(rec.err.length > 0, rec.raw);
  const wait = durationMs(rec.reconecta_em);
  assert.ok(wait >= lo && wait <= hi, `reconecta_em=${rec.reconecta_em}, esperado ${lo}..${hi} ms`);
  assert.ok(Math.abs(wait - Math.round(wait)) < 1e-6, `reconecta_em=${rec.reconecta_em} não está em milissegundos`);
}

// A paired agent without tunnels, run with -v; `before` prepares the panel before it starts.
async function controlledAgent(t, { before } = {}) {
  const panel = await startPanel(t);
  const paired = await pairAgent(t, panel);
  await before?.(panel);
  const agent = runPaired(t, paired, { args: ['-v'] });
  return { panel, id: paired.machineId, agent };
}

describe('control channel', { concurrency: true }, () => {
  test('opens with a signed query and reads what it cannot use without dropping the connection', LIMIT, async (t) => {
    const { panel, id, agent } = await controlledAgent(t);
    const up = await agent.waitFor({ msg: CONTROL_UP });
    assert.equal(up.level, 'INFO');
    assert.deepEqual(up.keys, ['time', 'level', 'msg']);
    const conn = await openChannel(panel, id);
    assert.equal(conn.user_agent, 'WendmarkAgent/0.2.0');
    assert.deepEqual(conn.query_keys, ['machine_id', 'sig', 'ts']);
    assert.match(conn.query, new RegExp(`^machine_id=${id}&sig=[A-Za-z0-9_-]{8}…&ts=\\d+$`));
    assert.ok(Math.abs(tsOf(conn) - Date.now() / 1000) < 10, conn.query);
    assert.deepEqual([conn.protocols, conn.extensions], ['', '']);

    // No handler yet: everything is read and dropped, whether it decodes or not, and the
    // connection stays. A message of exactly 1 MiB is still within the limit.
    const pushes = [
      { type: 'remote.end', session_id: 'nenhuma' },
      { type: 'remote.start', session_id: 's2', viewer: 'Ana', ice_servers: [{ urls: 'stun:127.0.0.1:3478' }] },
      { type: 'novidade', chave_nova: { a: 1 } },
      'isto não é JSON',
      { raw: JSON.stringify({ type: 'signal', session_id: 'nenhuma', data: { candidate: { candidate: 'candidate:1 1 udp 1 127.0.0.1 9 typ host', sdpMid: '0', sdpMLineIndex: 0, usernameFragment: null } } }), binary: true },
      { raw: 'x', repeat: 1024 * 1024 },
    ];
    for (const message of pushes) assert.equal((await panel.push(id, message)).connection, conn.connection);
    // Past the last of them only when all were read: one byte over the limit ends the connection.
    const mark = agent.records.length;
    await panel.push(id, { raw: 'x', repeat: 1024 * 1024 + 1 });
    const down = await agent.waitFor({ msg: CONTROL_DOWN }, { from: mark });
    assertReconnect(down, AFTER_CONNECTION);
    assert.equal(agent.find({ msg: CONTROL_DOWN }).length, 1, agent.stderr);
    await agent.waitFor({ msg: CONTROL_UP }, { from: mark });
    const next = await openChannel(panel, id, conn.connection);

    const [old] = (await attempts(panel)).filter((c) => c.connection === conn.connection);
    assert.equal(old.state, 'closed');
    assert.equal(old.close_code, 1009);
    assert.equal(old.received, 0);
    const gap = Date.parse(next.connected_at) - Date.parse(old.closed_at);
    assert.ok(gap >= 900 && gap <= 2500, `reconectou ${gap} ms depois`);
    // A fresh timestamp and signature.
    assert.ok(tsOf(next) > tsOf(conn), `${conn.query} / ${next.query}`);
    assert.notEqual(next.query.split('&')[1], conn.query.split('&')[1]);
    assert.deepEqual(await panel.controlMessages(id), []);
    assert.equal(agent.exitStatus, null);
  });

  test('a connection the panel ends, abruptly or normally, is back after 1 to 1.5 s', LIMIT, async (t) => {
    const { panel, id, agent } = await controlledAgent(t);
    let conn = await openChannel(panel, id);
    for (const [mode, code] of [['abrupt', 1006], ['close', 1000]]) {
      const mark = agent.records.length;
      await panel.dropControl(id, mode);
      assertReconnect(await agent.waitFor({ msg: CONTROL_DOWN }, { from: mark }), AFTER_CONNECTION);
      await agent.waitFor({ msg: CONTROL_UP }, { from: mark });
      const next = await openChannel(panel, id, conn.connection);
      const [old] = (await attempts(panel)).filter((c) => c.connection === conn.connection);
      assert.equal(old.close_code, code, mode);
      conn = next;
    }
  });

  test('failed openings wait about 1, 2 and 4 s; after a connection the waits start over', LIMIT, async (t) => {
    const refuse = (panel, count) => panel.fault({ path: CONTROL_PATH, status: 503, count });
    const { panel, id, agent } = await controlledAgent(t, { before: (p) => refuse(p, 3) });
    await agent.waitFor({ msg: CONTROL_UP }, { timeoutMs: 20_000 });
    const downs = agent.find({ msg: CONTROL_DOWN });
    assert.equal(downs.length, 3, agent.stderr);
    for (const [i, range] of [[1000, 1500], [2000, 3000], [4000, 6000]].entries()) assertReconnect(downs[i], range);

    // Every attempt signs afresh: its own timestamp and signature.
    const tried = await attempts(panel);
    assert.deepEqual(tried.map((c) => [c.state, c.code]), [['refused', 'FAULT'], ['refused', 'FAULT'], ['refused', 'FAULT'], ['open', null]]);
    const stamps = tried.map(tsOf);
    for (let i = 1; i < stamps.length; i++) assert.ok(stamps[i] > stamps[i - 1], `ts ${stamps}`);
    assert.equal(new Set(tried.map((c) => c.query.split('&')[1])).size, tried.length);

    // A drop after a connection: 1 to 1.5 s, and a failure right after waits 2 to 3 s, not 8.
    await refuse(panel, 1);
    const mark = agent.records.length;
    await panel.dropControl(id);
    await agent.waitFor({ msg: CONTROL_UP }, { from: mark, timeoutMs: 15_000 });
    const again = agent.find({ msg: CONTROL_DOWN }, mark);
    assert.equal(again.length, 2, agent.stderr);
    assertReconnect(again[0], AFTER_CONNECTION);
    assertReconnect(again[1], [2000, 3000]);
  });

  test('an opening the panel holds is given up after 15 s', { ...LIMIT, skip: SLOW }, async (t) => {
    const { panel, agent } = await controlledAgent(t, { before: (p) => p.fault({ path: CONTROL_PATH, status: 200, delay_ms: 30_000 }) });
    const held = await until(async () => (await attempts(panel))[0], { what: 'a abertura do canal' });
    const down = await agent.waitFor({ msg: CONTROL_DOWN }, { timeoutMs: 25_000 });
    assertReconnect(down, [1000, 1500]);
    const gaveUp = Date.parse(down.time) - Date.parse(held.at);
    assert.ok(gaveUp >= 14_500 && gaveUp <= 17_000, `desistiu ${gaveUp} ms depois`);
    await agent.waitFor({ msg: CONTROL_UP });
  });

  test('the channel comes back when the panel restarts; without -v the gap goes unlogged', LIMIT, async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'wm-e2e-control-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const options = { panel: { stateFile: path.join(dir, 'painel.json') } };
    let dev = await startDevServer({ ...options, panelListen: '127.0.0.1:0' });
    t.after(() => dev.close());
    const panel = panelAdmin(dev.addresses.panel);
    const paired = await pairAgent(t, panel);
    const agent = runPaired(t, paired);
    await agent.waitFor({ msg: CONTROL_UP });

    // Down long enough for at least one attempt to fail, then back on the same address.
    await dev.close();
    await new Promise((r) => setTimeout(r, 2000));
    dev = await startDevServer({ ...options, panelListen: new URL(panel.url).host });
    await agent.waitFor({ msg: CONTROL_UP }, { count: 2, timeoutMs: 20_000 });
    const conn = await openChannel(panel, paired.machineId);
    assert.equal(conn.user_agent, 'WendmarkAgent/0.2.0');

    assert.deepEqual(agent.find({ level: 'DEBUG' }), [], agent.stderr);
    assert.doesNotMatch(agent.stderr, /canal de controle desconectado|level=DEBUG/);
  });

  test('a panel that stops answering pings loses the connection within 35 s', { ...LIMIT, skip: SLOW }, async (t) => {
    const { panel, id, agent } = await controlledAgent(t);
    await agent.waitFor({ msg: CONTROL_UP });
    await panel.answerPings(id, false);
    const conn = await openChannel(panel, id);

    const mark = agent.records.length;
    assertReconnect(await agent.waitFor({ msg: CONTROL_DOWN }, { timeoutMs: 45_000 }), AFTER_CONNECTION);
    const [old] = (await attempts(panel)).filter((c) => c.connection === conn.connection);
    assert.equal(old.state, 'closed');
    assert.equal(old.close_code, 1006, 'fechada sem handshake de fechamento');
    assert.ok(old.pings >= 1 && old.pongs === 0, `pings=${old.pings} pongs=${old.pongs}`);
    const lasted = Date.parse(old.closed_at) - Date.parse(old.connected_at);
    assert.ok(lasted >= 25_000 && lasted <= 36_500, `durou ${lasted} ms`);

    await panel.answerPings(id, true);
    await agent.waitFor({ msg: CONTROL_UP }, { from: mark });
    await openChannel(panel, id, conn.connection);
  });
});
