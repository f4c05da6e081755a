import { test } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { setTimeout as sleep } from 'node:timers/promises';
import { createLogger, startDevServer } from '../src/index.js';
import { panelAgent, postJson } from '../src/testing/panel-agent.js';
import { SIGNED_PREFIX, sign, signedText } from '../src/panel/keys.js';

// Network tests fail rather than hang when something stalls.
const LIMIT = { timeout: 20_000 };
const MiB = 1024 * 1024;

// A devserver with the panel, its log kept in `logged`, and a paired agent. `now` pins the
// panel's clock (milliseconds) and the agent's with it.
async function withPanel(t, { now } = {}) {
  const logged = [];
  const dev = await startDevServer({
    panelListen: '127.0.0.1:0',
    panel: { tsWindowSeconds: 300, ...(now ? { now } : {}) },
    log: createLogger({ write: (line) => logged.push(line) }, { debug: true }),
  });
  t.after(() => dev.close());
  const url = dev.addresses.panel;
  const admin = (method, what, body) => postJson(`${url}/_admin/${what}`, body, { method });
  const a = panelAgent({ panel: url });
  if (now) a.now = () => Math.floor(now() / 1000);
  const { token } = (await admin('POST', 'tokens', {})).body;
  assert.equal((await a.enroll(token)).status, 200);
  const open = async (options) => {
    const ws = await a.openControl(options);
    t.after(() => ws.terminate());
    return ws;
  };
  return { url, admin, a, open, logged };
}

const nextMessage = (ws) => once(ws, 'message').then(([data, isBinary]) => ({ text: data.toString('utf8'), isBinary }));
// The close code the agent's side saw (an 'error' before it is no failure here).
const closed = (ws) => new Promise((resolve) => ws.once('close', resolve));

// Polls `fn` until it gives something truthy; bounded.
async function until(fn, what) {
  for (let i = 0; i < 200; i++) {
    const v = await fn();
    if (v) return v;
    await sleep(25);
  }
  assert.fail(`esperando: ${what}`);
}

const refusedWith = (ws) => ws.then(
  () => assert.fail('abriu'),
  (err) => ({ status: err.status, code: err.body?.error?.code }),
);

test('control channel: signed opening, pushes down, messages up, pings', LIMIT, async (t) => {
  const { admin, a, open, logged } = await withPanel(t);
  // Offers compression: none is agreed.
  const url = a.controlUrl();
  const ws = await open({ url, perMessageDeflate: true });
  assert.deepEqual([ws.extensions, ws.protocol], ['', '']);

  const [conn] = (await admin('GET', 'control')).body;
  assert.deepEqual(
    [conn.id, conn.state, conn.user_agent, conn.query_keys, conn.protocols, conn.status],
    [a.machineId, 'open', 'WendmarkAgent/0.2.0', ['machine_id', 'sig', 'ts'], '', 101],
  );
  assert.match(conn.extensions, /permessage-deflate/);
  assert.match(conn.query, /^machine_id=1&sig=[A-Za-z0-9_-]{8}…&ts=\d+$/);
  const sig = new URL(url).searchParams.get('sig');
  assert.ok(!JSON.stringify((await admin('GET', 'control/connections')).body).includes(sig.slice(0, 20)));
  assert.ok(!logged.join('').includes(sig.slice(0, 20)));

  // Pushes: the body as it came, or a built one.
  for (const [what, body, text, binary] of [
    ['JSON kept byte for byte', '{ "type":"remote.start",  "session_id":"s1","x":[1] }', null, false],
    ['any JSON, not a ControlMsg', '[1,2]', null, false],
    ['not JSON at all', 'isto não é json', null, false],
    ['built text', { raw: 'ab', repeat: 3 }, 'ababab', false],
    ['built binary', { raw: '{"type":"signal"}', binary: true }, '{"type":"signal"}', true],
    ['empty text', { raw: '' }, '', false],
  ]) {
    const expected = text ?? body;
    const got = nextMessage(ws);
    const r = await admin('POST', `machines/${a.machineId}/control`, body);
    assert.deepEqual(r, { status: 200, body: { connection: conn.connection, bytes: Buffer.byteLength(expected), binary } }, what);
    assert.deepEqual(await got, { text: expected, isBinary: binary }, what);
  }

  // What the agent sends is kept, with whether it decodes as a ControlMsg.
  const cases = [
    ['answer', '{"type":"remote.accepted","session_id":"s1"}', false, 'remote.accepted'],
    ['as binary, with a candidate', '{"type":"signal","session_id":"s1","data":{"candidate":{"candidate":"candidate:1 1 udp 1 10.0.0.1 9 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null}}}', true, 'signal'],
    ['unknown keys ignored', '{"type":"remote.ended","reason":"fim","novo":{"a":1}}', false, 'remote.ended'],
    ['ice_servers urls as a text', '{"type":"remote.start","ice_servers":[{"urls":"stun:x"}]}', false, null],
    ['sdpMLineIndex as a text', '{"type":"signal","data":{"candidate":{"sdpMLineIndex":"0"}}}', false, null],
    ['a JSON list', '[]', false, null],
    ['not JSON', 'oi', false, null],
  ];
  for (const [, text, binary] of cases) ws.send(text, { binary });
  const kept = await until(async () => {
    const list = (await admin('GET', `machines/${a.machineId}/control/messages`)).body;
    return list.length === cases.length && list;
  }, 'mensagens do agente');
  cases.forEach(([what, text, binary, type], i) => {
    const m = kept[i];
    assert.deepEqual([m.raw, m.binary, m.decoded, m.type, m.connection], [text, binary, type !== null, type, conn.connection], what);
    assert.equal(m.error === null, type !== null, what);
  });
  assert.deepEqual((await admin('GET', `machines/${a.machineId}/control/messages?since=${kept[4].seq}`)).body, kept.slice(5));

  // Pings: answered, until the knob turns them off.
  const pong = () => Promise.race([once(ws, 'pong').then(() => true), sleep(500).then(() => false)]);
  let answered = pong();
  ws.ping();
  assert.equal(await answered, true);
  assert.deepEqual((await admin('PUT', `machines/${a.machineId}/control/pings`, { answer: false })).body, { answer: false });
  answered = pong();
  ws.ping();
  assert.equal(await answered, false);
  const [now] = (await admin('GET', 'control')).body;
  assert.deepEqual([now.pings, now.pongs, now.answer_pings, now.received, now.sent], [2, 1, false, cases.length, 6]);
  await admin('PUT', `machines/${a.machineId}/control/pings`, { answer: true });
  answered = pong();
  ws.ping();
  assert.equal(await answered, true);
});

test('control opening: refusals before the handshake, with the error body', LIMIT, async (t) => {
  // A pinned clock: a second ticking between signing and checking would move the window's edges.
  const { url, admin, a, logged } = await withPanel(t, { now: () => Date.UTC(2026, 0, 1) });
  const stranger = panelAgent({ panel: url, machineId: a.machineId });
  const now = a.now();
  const good = new URL(a.controlUrl({ ts: now })).searchParams;
  const q = (over) => new URLSearchParams({ machine_id: a.machineId, sig: good.get('sig'), ts: now, ...over }).toString();
  const flipped = Buffer.from(good.get('sig'), 'base64url');
  flipped[0] ^= 1;
  const sessionSig = sign(a.key, signedText(SIGNED_PREFIX.session, a.machineId, now));

  for (const [what, url, expected] of [
    ['tampered signature', a.controlUrl({ query: q({ sig: flipped.toString('base64url') }) }), [401, 'BAD_SIGNATURE']],
    ['signed with another key', stranger.controlUrl({ ts: now }), [401, 'BAD_SIGNATURE']],
    ['the session text signed', a.controlUrl({ query: q({ sig: sessionSig }) }), [401, 'BAD_SIGNATURE']],
    ['no signature', a.controlUrl({ query: `machine_id=${a.machineId}&ts=${now}` }), [401, 'BAD_SIGNATURE']],
    ['ts differs from the signed one', a.controlUrl({ query: q({ ts: now + 1 }) }), [401, 'BAD_SIGNATURE']],
    ['unknown machine', a.controlUrl({ id: 99 }), [401, 'AGENT_NOT_PAIRED']],
    ['ts too old', a.controlUrl({ ts: now - 301 }), [401, 'STALE_TIMESTAMP']],
    ['ts too far ahead', a.controlUrl({ ts: now + 301 }), [401, 'STALE_TIMESTAMP']],
    ['machine_id twice', a.controlUrl({ query: `${q({})}&machine_id=${a.machineId}` }), [400, 'BAD_REQUEST']],
    ['ts not a number', a.controlUrl({ query: q({ ts: 'agora' }) }), [400, 'BAD_REQUEST']],
    ['another path', a.controlUrl().replace('/api/agent/ws', '/api/agent/wsx'), [404, 'NOT_FOUND']],
  ]) {
    assert.deepEqual(await refusedWith(a.openControl({ url })), { status: expected[0], code: expected[1] }, what);
  }
  const err = await a.openControl({ url: a.controlUrl({ ts: now - 301 }) }).catch((e) => e);
  assert.deepEqual(err.body, { error: { code: 'STALE_TIMESTAMP', message: 'relógio da máquina difere do painel em -301 s (aceito: ±300 s)' } });

  // Every attempt on the control path is listed, refused ones with their code; no signature in full.
  const history = (await admin('GET', 'control/connections')).body;
  assert.equal(history.length, 11);
  assert.ok(history.every((c) => c.state === 'refused'));
  assert.deepEqual(history.at(-1), { ...history.at(-1), id: a.machineId, status: 401, code: 'STALE_TIMESTAMP' });
  assert.deepEqual((await admin('GET', 'control')).body, []);
  for (const s of [good.get('sig'), sessionSig]) {
    assert.ok(!JSON.stringify(history).includes(s.slice(0, 20)));
    assert.ok(!logged.join('').includes(s.slice(0, 20)));
  }

  // A plain request is told to upgrade; the fault hook can spoil the opening too.
  const plain = await fetch(a.controlUrl().replace(/^ws/, 'http'));
  assert.deepEqual([plain.status, (await plain.json()).error.code], [426, 'UPGRADE_REQUIRED']);
  await admin('PUT', 'fault', { path: '/api/agent/ws', status: 200, body: { ok: true } });
  assert.deepEqual(await refusedWith(a.openControl()), { status: 200, code: undefined });
  await admin('PUT', 'fault', { path: '/api/agent/ws', drop: true });
  await assert.rejects(a.openControl(), (e) => e.status === undefined);
  const ws = await a.openControl();
  ws.terminate();
});

test('control: a new connection replaces the old one; drop closes or cuts', LIMIT, async (t) => {
  const { admin, open, a } = await withPanel(t);
  const path = `machines/${a.machineId}/control`;
  const first = await open();
  const firstClosed = closed(first);
  const second = await open();
  assert.equal(await firstClosed, 1000);
  const listed = (await admin('GET', 'control')).body;
  assert.deepEqual(listed.map((c) => c.connection), [2]);
  const got = nextMessage(second);
  assert.equal((await admin('POST', path, { type: 'remote.end', session_id: 's' })).body.connection, 2);
  assert.equal((await got).text, '{"type":"remote.end","session_id":"s"}');

  const secondClosed = closed(second);
  assert.deepEqual((await admin('POST', `${path}/drop?mode=close`)).body, { connection: 2, mode: 'close' });
  assert.equal(await secondClosed, 1000);
  await until(async () => (await admin('GET', 'control')).body.length === 0, 'conexão encerrada');
  for (const what of ['', '/drop']) {
    const r = await admin('POST', `${path}${what}`, { type: 'x' });
    assert.deepEqual([r.status, r.body.error.code], [409, 'NOT_CONNECTED'], what);
  }

  // Abrupt by default: no close frame reaches the agent.
  const third = await open();
  const thirdClosed = closed(third);
  assert.equal((await admin('POST', `${path}/drop?mode=x`)).status, 400);
  assert.deepEqual((await admin('POST', `${path}/drop`)).body, { connection: 3, mode: 'abrupt' });
  assert.equal(await thirdClosed, 1006);

  const history = (await admin('GET', 'control/connections')).body;
  assert.deepEqual(
    history.map((c) => [c.connection, c.state, c.replaced, c.close_code]),
    [[1, 'closed', true, 1000], [2, 'closed', false, 1000], [3, 'closed', false, 1006]],
  );
});

test('control: messages up to 1 MiB each way, one byte more ends the connection', LIMIT, async (t) => {
  const { admin, open, a } = await withPanel(t);
  const path = `machines/${a.machineId}/control`;
  // A ControlMsg padded to exactly n bytes.
  const sized = (n) => {
    const head = '{"type":"remote.ended","reason":"';
    return `${head}${'a'.repeat(n - head.length - 2)}"}`;
  };

  const ws = await open();
  ws.send(sized(MiB));
  const [kept] = await until(async () => {
    const list = (await admin('GET', `${path}/messages`)).body;
    return list.length > 0 && list;
  }, 'mensagem de 1 MiB');
  assert.deepEqual([kept.bytes, kept.decoded, kept.type, kept.raw], [MiB, true, 'remote.ended', null]);
  const wsClosed = closed(ws);
  ws.send(sized(MiB + 1));
  assert.equal(await wsClosed, 1009);

  // Pushed: 1 MiB arrives, one byte more makes the agent end the connection.
  const agent = await open();
  const got = nextMessage(agent);
  assert.equal((await admin('POST', path, { raw: 'x', repeat: MiB })).body.bytes, MiB);
  assert.equal((await got).text.length, MiB);
  const agentClosed = closed(agent);
  assert.equal((await admin('POST', path, { raw: 'x', repeat: MiB + 1 })).body.bytes, MiB + 1);
  await agentClosed;
  const history = await until(async () => {
    const list = (await admin('GET', 'control/connections')).body;
    return list.every((c) => c.state === 'closed') && list;
  }, 'conexões encerradas');
  // The panel's own refusal shows as its error (its close frame went out, none came back).
  assert.deepEqual(history.map((c) => [c.close_code, c.error !== null]), [[1006, true], [1009, false]]);
});
