import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startDevServer } from '../src/index.js';
import { connectAgent } from '../src/testing/agent.js';
import { panelAgent, postJson } from '../src/testing/panel-agent.js';
import { SIGNED_PREFIX, privateKeyFromSeed, publicKeyText, sign, signedText } from '../src/panel/keys.js';

// Network tests fail rather than hang when something stalls.
const LIMIT = { timeout: 20_000 };

// Starts a devserver with the panel; `clock.ms` is the panel's time when given.
async function withPanel(t, { clock = null, panel = {}, ...options } = {}) {
  const dev = await startDevServer({
    panelListen: '127.0.0.1:0',
    panel: { ...(clock ? { now: () => clock.ms } : {}), ...panel },
    ...options,
  });
  t.after(() => dev.close());
  const url = dev.addresses.panel;
  const admin = (method, what, body) => postJson(`${url}/_admin/${what}`, body, { method });
  // An agent paired through a fresh token, its clock following the panel's.
  const pairedAgent = async (extra = {}) => {
    const a = panelAgent({ panel: url });
    if (clock) a.now = () => Math.floor(clock.ms / 1000);
    const { token } = (await admin('POST', 'tokens', {})).body;
    assert.equal((await a.enroll(token, extra)).status, 200);
    return a;
  };
  return { dev, url, admin, pairedAgent };
}

const refusal = (status, code) => ({ status, code });
const outcome = (r) => (r.status === 200 ? refusal(200, null) : refusal(r.status, r.body?.error?.code));

function flipBit(sig) {
  const b = Buffer.from(sig, 'base64url');
  b[0] ^= 1;
  return b.toString('base64url');
}

test('enroll: a token pairs one machine, once, until it expires', LIMIT, async (t) => {
  const clock = { ms: Date.UTC(2026, 0, 1) };
  const { url, admin } = await withPanel(t, { clock, panel: { tokenTtlSeconds: 600 } });

  const named = await admin('POST', 'tokens', { name: 'caixa-1' });
  assert.equal(named.status, 201);
  assert.match(named.body.token, /^[A-Za-z0-9_-]{32}$/);
  assert.equal(named.body.expires_at, '2026-01-01T00:10:00.000Z');

  const a = panelAgent({ panel: url });
  // A refused request does not use the token up.
  assert.equal((await a.enroll(named.body.token, { pubkey: a.pubkey.slice(1) })).status, 400);
  assert.deepEqual(await a.enroll(named.body.token), { status: 200, body: { machine_id: 1, machine_nome: 'caixa-1' } });
  assert.deepEqual(await panelAgent({ panel: url }).enroll(named.body.token), {
    status: 401,
    body: { error: { code: 'INVALID_TOKEN', message: 'token de instalação já foi usado' } },
  });

  // Without a chosen name the machine is named after its host; keys match without regard to case.
  const plain = (await admin('POST', 'tokens', { ttl_seconds: 60 })).body;
  const b = panelAgent({ panel: url });
  const r = await postJson(`${url}/api/agent/enroll`, { Token: plain.token, PUBKEY: b.pubkey, HostName: 'PC-02', os: 'windows/amd64', version: '0.2.0' });
  assert.deepEqual(r, { status: 200, body: { machine_id: 2, machine_nome: 'PC-02' } });

  const late = (await admin('POST', 'tokens', {})).body;
  clock.ms += 600_000;
  for (const [token, message] of [
    [late.token, 'token de instalação expirou; gere outro no painel'],
    ['nao-existe', 'token de instalação inválido'],
    ['', 'token de instalação inválido'],
  ]) {
    assert.deepEqual((await panelAgent({ panel: url }).enroll(token)).body, { error: { code: 'INVALID_TOKEN', message } }, token);
  }

  const machines = (await admin('GET', 'machines')).body;
  assert.deepEqual(
    machines.map((m) => [m.id, m.name, m.public_key, m.hostname, m.os, m.version]),
    [
      [1, 'caixa-1', a.pubkey, 'host-teste', 'windows/amd64', '0.2.0'],
      [2, 'PC-02', b.pubkey, 'PC-02', 'windows/amd64', '0.2.0'],
    ],
  );
  assert.ok(machines.every((m) => !('ticket' in m)));
  // The request log never shows the token.
  const logged = (await admin('GET', 'requests')).body.filter((e) => e.path === '/api/agent/enroll');
  assert.ok(logged.length > 0 && logged.every((e) => !JSON.stringify(e).includes(named.body.token)));
});

test('request hygiene: method, media type, size, JSON and its types', LIMIT, async (t) => {
  const { url, pairedAgent } = await withPanel(t);
  const a = await pairedAgent();
  const session = () => ({ ...a.signed('session'), version: '0.2.0', edge_connected: false, tunnels: [] });
  const pub = a.pubkey;
  const B64URL = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
  const nonCanonical = pub.slice(0, 42) + B64URL[B64URL.indexOf(pub[42]) ^ 1];
  const enroll = (pubkey) => ({ token: 'x', pubkey, hostname: 'h', os: 'windows/amd64', version: '0.2.0' });

  for (const [what, p, body, init, expected] of [
    ['GET', 'session', undefined, { method: 'GET' }, refusal(405, 'METHOD_NOT_ALLOWED')],
    ['text/plain', 'session', JSON.stringify(session()), { headers: { 'Content-Type': 'text/plain' } }, refusal(415, 'UNSUPPORTED_MEDIA_TYPE')],
    ['charset parameter is fine', 'session', session(), { headers: { 'Content-Type': 'application/json; charset=utf-8' } }, refusal(200, null)],
    ['over 1 MiB', 'session', { ...session(), pad: 'x'.repeat(1024 * 1024) }, {}, refusal(413, 'PAYLOAD_TOO_LARGE')],
    ['not JSON', 'session', '{"machine_id":', {}, refusal(400, 'BAD_REQUEST')],
    ['not UTF-8', 'session', Buffer.from([0x7b, 0x22, 0xff, 0x22, 0x3a, 0x31, 0x7d]), {}, refusal(400, 'BAD_REQUEST')],
    ['an array', 'session', [session()], {}, refusal(400, 'BAD_REQUEST')],
    ['machine_id as text', 'session', { ...session(), machine_id: String(a.machineId) }, {}, refusal(400, 'BAD_REQUEST')],
    ['ts with a fraction', 'session', { ...session(), ts: 1.5 }, {}, refusal(400, 'BAD_REQUEST')],
    ['edge_connected as text', 'session', { ...session(), edge_connected: 'sim' }, {}, refusal(400, 'BAD_REQUEST')],
    ['tunnel status of the wrong type', 'session', { ...session(), tunnels: [{ name: 1 }] }, {}, refusal(400, 'BAD_REQUEST')],
    ['unknown keys are ignored', 'session', { ...session(), extra: [1, 2] }, {}, refusal(200, null)],
    ['unknown path', 'nada', session(), {}, refusal(404, 'NOT_FOUND')],
    ['pubkey of 42 characters', 'enroll', enroll(pub.slice(1)), {}, refusal(400, 'BAD_REQUEST')],
    ['pubkey with padding', 'enroll', enroll(`${pub}=`), {}, refusal(400, 'BAD_REQUEST')],
    ['pubkey in standard Base64', 'enroll', enroll(`+/${pub.slice(2)}`), {}, refusal(400, 'BAD_REQUEST')],
    ['pubkey not canonical', 'enroll', enroll(nonCanonical), {}, refusal(400, 'BAD_REQUEST')],
    ['pubkey as a number', 'enroll', { ...enroll(pub), pubkey: 5 }, {}, refusal(400, 'BAD_REQUEST')],
  ]) {
    const r = await postJson(`${url}/api/agent/${p}`, body, init);
    assert.deepEqual(outcome(r), expected, what);
    if (r.status !== 200) assert.ok(typeof r.body.error.message === 'string' && r.body.error.message !== '', what);
  }
});

test('session: signed poll answered with the tunnels and a ticket the edge accepts', LIMIT, async (t) => {
  const clock = { ms: Date.now() };
  const { dev, admin, pairedAgent } = await withPanel(t, { clock, tickets: ['manual'] });
  const a = await pairedAgent();
  const tunnels = [
    { name: 'app', proto: 'http', host: 'app', local: '127.0.0.1:8080' },
    { name: 'ssh', proto: 'tcp', port: 2222, local: '127.0.0.1:22' },
  ];
  assert.equal((await admin('PUT', `machines/${a.machineId}/tunnels`, tunnels)).status, 200);

  const statuses = [{ name: 'app', url: 'http://app.localhost:1' }, { name: 'ssh', error: 'porta 2222 indisponível' }];
  const r = await a.session({ edge_connected: true, tunnels: statuses });
  assert.equal(r.status, 200);
  assert.deepEqual(Object.keys(r.body), ['edge_url', 'ticket', 'poll_seconds', 'tunnels']);
  assert.equal(r.body.edge_url, dev.addresses.edge);
  assert.equal(r.body.poll_seconds, 30);
  assert.deepEqual(r.body.tunnels, tunnels);
  const ticket = r.body.ticket;

  const [machine] = (await admin('GET', 'machines')).body;
  assert.equal(machine.sessions, 1);
  assert.deepEqual(
    { ...machine.last_session, at: undefined },
    { at: undefined, ts: a.now(), version: '0.2.0', edge_connected: true, tunnels: statuses },
  );

  // The edge takes the machine's current ticket and the configured ones, nothing else.
  const hello = async (tk) => {
    const agent = await connectAgent({ edge: r.body.edge_url, ticket: tk });
    await agent.close();
    return agent.welcome.error;
  };
  assert.equal(await hello(ticket), '');
  assert.equal(await hello('manual'), '');
  assert.equal(await hello('outro'), 'ticket inválido');
  const conns = await (await fetch(`${dev.addresses.edge}/_admin/connections`)).json();
  assert.deepEqual(conns.map((c) => c.machine_id ?? null), [a.machineId, null, null]);

  // A new ticket replaces the old one at the edge and in the next answer.
  const rotated = (await admin('POST', `machines/${a.machineId}/ticket`)).body.ticket;
  assert.notEqual(rotated, ticket);
  assert.equal(await hello(ticket), 'ticket inválido');
  assert.equal(await hello(rotated), '');

  // Settings change the answer at run time; a removed machine's ticket stops working.
  await admin('PUT', 'settings', { edge_url: 'https://edge.example.test/base', poll_seconds: 0 });
  const changed = (await a.session()).body;
  assert.deepEqual([changed.edge_url, changed.poll_seconds, changed.ticket], ['https://edge.example.test/base', 0, rotated]);
  await admin('DELETE', `machines/${a.machineId}`);
  assert.equal(await hello(rotated), 'ticket inválido');
});

test('signed requests: refusals by machine, signature and clock', LIMIT, async (t) => {
  const clock = { ms: Date.now() };
  const { url, admin, pairedAgent } = await withPanel(t, { clock, panel: { tsWindowSeconds: 300 } });
  const a = await pairedAgent();
  const stranger = panelAgent({ panel: url, machineId: a.machineId });
  const now = a.now();
  const rest = { version: '0.2.0', edge_connected: false, tunnels: [] };
  const signedAt = (ts) => a.signed('session', { ts });
  const wrongText = { machine_id: a.machineId, ts: now, sig: sign(a.key, signedText(SIGNED_PREFIX.network, a.machineId, now)) };
  const good = signedAt(now);

  for (const [what, fields, expected] of [
    ['valid', good, refusal(200, null)],
    ['ts at the back of the window', signedAt(now - 300), refusal(200, null)],
    ['ts at the front of the window', signedAt(now + 300), refusal(200, null)],
    ['tampered signature', { ...good, sig: flipBit(good.sig) }, refusal(401, 'BAD_SIGNATURE')],
    ['signed with another key', stranger.signed('session', { ts: now }), refusal(401, 'BAD_SIGNATURE')],
    ['network text sent to session', wrongText, refusal(401, 'BAD_SIGNATURE')],
    ['ts differs from the signed one', { ...good, ts: now + 1 }, refusal(401, 'BAD_SIGNATURE')],
    ['signature in padded standard Base64', { ...good, sig: Buffer.from(good.sig, 'base64url').toString('base64') }, refusal(401, 'BAD_SIGNATURE')],
    ['no signature', { machine_id: a.machineId, ts: now }, refusal(401, 'BAD_SIGNATURE')],
    ['unknown machine', a.signed('session', { id: 99 }), refusal(401, 'AGENT_NOT_PAIRED')],
    ['ts too old', signedAt(now - 301), refusal(401, 'STALE_TIMESTAMP')],
    ['ts too far ahead', signedAt(now + 301), refusal(401, 'STALE_TIMESTAMP')],
    ['too old and badly signed', { ...signedAt(now - 1000), sig: good.sig }, refusal(401, 'BAD_SIGNATURE')],
  ]) {
    assert.deepEqual(outcome(await postJson(`${url}/api/agent/session`, { ...fields, ...rest })), expected, what);
  }
  const stale = await postJson(`${url}/api/agent/session`, { ...signedAt(now - 301), ...rest });
  assert.equal(stale.body.error.message, 'relógio da máquina difere do painel em -301 s (aceito: ±300 s)');

  const [machine] = (await admin('GET', 'machines')).body;
  assert.equal(machine.sessions, 3);
  const logged = (await admin('GET', 'requests')).body.at(-1);
  assert.deepEqual([logged.status, logged.code, logged.machine_id], [401, 'STALE_TIMESTAMP', a.machineId]);

  // Unpaired: both signed endpoints answer AGENT_NOT_PAIRED.
  assert.deepEqual((await admin('DELETE', `machines/${a.machineId}`)).body, { deleted: a.machineId });
  assert.deepEqual(outcome(await a.session()), refusal(401, 'AGENT_NOT_PAIRED'));
  assert.deepEqual(outcome(await a.network()), refusal(401, 'AGENT_NOT_PAIRED'));
  assert.equal((await admin('DELETE', `machines/${a.machineId}`)).status, 404);
});

test('network: the configured answer, and what the machine reported', LIMIT, async (t) => {
  const { admin, pairedAgent } = await withPanel(t);
  const a = await pairedAgent();

  // Only the three signed fields: accepted, answered with the default.
  assert.deepEqual(await a.network(), { status: 200, body: { enabled: false } });
  const [sent] = (await admin('GET', 'requests')).body.filter((e) => e.path === '/api/agent/network');
  assert.deepEqual(Object.keys(sent.body), ['machine_id', 'ts', 'sig']);
  assert.equal(sent.user_agent, 'WendmarkAgent/0.2.0');

  const peerKey = 'ab'.repeat(32);
  const config = {
    enabled: true,
    ip: '100.96.0.1',
    cidr: '100.96.0.0/16',
    keepalive: 25,
    peers: [{ public_key: peerKey, endpoint: `wm:${peerKey}`, allowed_ips: ['100.96.0.2/32'] }, { public_key: 'cd'.repeat(32), allowed_ips: [] }],
    stun: ['stun.example.test:3478'],
    relay: 'relay.example.test:7000',
    routes: [],
    gateway: false,
  };
  assert.equal((await admin('PUT', `machines/${a.machineId}/network`, config)).status, 200);
  const wgKey = 'AB'.repeat(32);
  const r = await a.network({ wg_pubkey: wgKey, listen_port: 51820, endpoint: '203.0.113.5:51820' });
  const { routes, gateway, ...expected } = config;
  expected.peers[1] = { public_key: 'cd'.repeat(32), allowed_ips: [] };
  assert.deepEqual(r, { status: 200, body: expected });
  const [machine] = (await admin('GET', 'machines')).body;
  assert.deepEqual(
    { ...machine.last_network, at: undefined, ts: undefined },
    { at: undefined, ts: undefined, wg_pubkey: wgKey.toLowerCase(), listen_port: 51820, endpoint: '203.0.113.5:51820' },
  );
  assert.equal(machine.network_polls, 2);

  for (const [what, fields] of [
    ['wg_pubkey not hex', { wg_pubkey: 'z'.repeat(64) }],
    ['wg_pubkey too short', { wg_pubkey: 'ab' }],
    ['listen_port out of range', { listen_port: 70000 }],
  ]) {
    assert.deepEqual(outcome(await a.network(fields)), refusal(400, 'BAD_REQUEST'), what);
  }
  for (const [what, p, body] of [
    ['network with a text for enabled', 'network', { enabled: 'sim' }],
    ['peers with a number for allowed_ips', 'network', { enabled: true, peers: [{ public_key: 'x', allowed_ips: [1] }] }],
    ['tunnels not a list', 'tunnels', { name: 'app' }],
    ['tunnel port as text', 'tunnels', [{ name: 'a', proto: 'tcp', port: '22', local: 'x:1' }]],
  ]) {
    assert.deepEqual(outcome(await admin('PUT', `machines/${a.machineId}/${p}`, body)), refusal(400, 'BAD_REQUEST'), what);
  }
  assert.deepEqual(outcome(await admin('PUT', 'machines/42/tunnels', [])), refusal(404, 'NOT_FOUND'));
});

test('fixed vector: seed 00..1f, machine 7, ts 1700000000', LIMIT, async (t) => {
  const seed = Buffer.from([...Array(32).keys()]);
  const key = privateKeyFromSeed(seed);
  const pubkey = 'A6EHv_POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg';
  const text = 'wendmark-agent-session\n7\n1700000000';
  const sig = 'UNtY1mSz8BPx88JWi2BsjbBJ64zUejuL2r6wTsFpTb0ZiSEy8Y9FW_eewAviOnVAtuq7genci7YlqCUR_g4qDg';
  assert.equal(publicKeyText(key), pubkey);
  assert.equal(signedText(SIGNED_PREFIX.session, 7, 1700000000), text);
  assert.equal(sign(key, text), sig);

  // A panel whose next machine id is 7 and whose clock reads 1700000000.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'panel-vector-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const stateFile = path.join(dir, 'state.json');
  fs.writeFileSync(stateFile, JSON.stringify({ version: 1, next_machine_id: 7, machines: [], tokens: [] }));
  const { url, admin } = await withPanel(t, { clock: { ms: 1_700_000_000_000 }, panel: { stateFile } });
  assert.equal((await admin('POST', 'machines', { public_key: pubkey, name: 'vetor' })).body.id, 7);
  const r = await postJson(`${url}/api/agent/session`, { machine_id: 7, ts: 1700000000, sig, version: '0.2.0', edge_connected: false, tunnels: [] });
  assert.deepEqual(r.body.tunnels, []);
  assert.equal(r.status, 200);
});

test('fault hook: canned answers for the next requests to a path', LIMIT, async (t) => {
  const { url, admin, pairedAgent } = await withPanel(t);
  const a = await pairedAgent();
  const fault = (canned) => admin('PUT', 'fault', { path: '/api/agent/session', ...canned });

  for (const [what, canned, status, body] of [
    ['500 with HTML', { status: 500, body: '<h1>quebrou</h1>', content_type: 'text/html' }, 500, '<h1>quebrou</h1>'],
    ['200 with poll_seconds as text', { status: 200, body: { poll_seconds: 'x' } }, 200, { poll_seconds: 'x' }],
    ['204 without a body', { status: 204 }, 204, ''],
    ['error body with another code', { status: 403, body: { error: { code: 'OUTRO', message: 'm' } } }, 403, { error: { code: 'OUTRO', message: 'm' } }],
  ]) {
    assert.equal((await fault(canned)).status, 200, what);
    assert.deepEqual(await a.session(), { status, body }, what);
  }

  // 2 MiB: the body repeated.
  await fault({ status: 200, body: 'x', repeat: 2 * 1024 * 1024 });
  const big = await fetch(`${url}/api/agent/session`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
  assert.equal((await big.arrayBuffer()).byteLength, 2 * 1024 * 1024);

  // count, then back to normal; faults for one path queue in order.
  await fault({ status: 503, count: 2 });
  await fault({ status: 502 });
  assert.deepEqual((await admin('GET', 'fault')).body.map((f) => [f.status, f.count]), [[503, 2], [502, 1]]);
  const statuses = [];
  for (let i = 0; i < 4; i++) statuses.push((await a.session()).status);
  assert.deepEqual(statuses, [503, 503, 502, 200]);

  // A dropped connection, and a late answer.
  await fault({ drop: true });
  await assert.rejects(a.session());
  await fault({ status: 200, body: {}, delay_ms: 150 });
  const started = Date.now();
  assert.equal((await a.session()).status, 200);
  assert.ok(Date.now() - started >= 140);

  // Another path is untouched; DELETE clears what is queued.
  await fault({ status: 500, count: 5 });
  assert.equal((await a.network()).status, 200);
  assert.deepEqual((await admin('DELETE', 'fault')).body, []);
  assert.equal((await a.session()).status, 200);
  assert.ok((await admin('GET', 'requests')).body.some((e) => e.fault === true && e.status === 503));
  assert.deepEqual(outcome(await admin('PUT', 'fault', { path: 'sem-barra' })), refusal(400, 'BAD_REQUEST'));
});
