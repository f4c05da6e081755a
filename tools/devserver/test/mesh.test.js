import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { once } from 'node:events';
import { execFile } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { startDevServer } from '../src/index.js';
import { panelAgent, postJson } from '../src/testing/panel-agent.js';
import { PanelStore } from '../src/panel/store.js';
import { bindingResponse } from '../src/stun/stun.js';

const LIMIT = { timeout: 20_000 };
const ADMIN_CLI = fileURLToPath(new URL('../src/admin-cli.js', import.meta.url));

// A UDP socket on 127.0.0.1 whose datagrams queue up for next().
async function udpPeer(t) {
  const socket = dgram.createSocket('udp4');
  socket.bind(0, '127.0.0.1');
  await once(socket, 'listening');
  t.after(() => socket.close());
  const queue = [];
  const waiting = [];
  socket.on('message', (msg, rinfo) => (waiting.length ? waiting.shift()(msg) : queue.push(msg)));
  return {
    port: socket.address().port,
    send: (bytes, address) => {
      const [host, port] = address.split(':');
      socket.send(bytes, Number(port), host);
    },
    // The next datagram, or null when none comes within timeoutMs.
    next: (timeoutMs = 2000) =>
      queue.length
        ? Promise.resolve(queue.shift())
        : new Promise((resolve) => {
            const timer = setTimeout(() => {
              waiting.splice(waiting.indexOf(done), 1);
              resolve(null);
            }, timeoutMs);
            const done = (msg) => {
              clearTimeout(timer);
              resolve(msg);
            };
            waiting.push(done);
          }),
  };
}

async function until(probe, what, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`tempo esgotado esperando ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

const key = () => crypto.randomBytes(32);
const registration = (k) => Buffer.concat([Buffer.from([0xf0]), k]);
const relayed = (to, from, payload) => Buffer.concat([Buffer.from([0xf1]), to, from, payload]);

test('relay: registrations route framed datagrams unchanged; newest registration wins; expiry', LIMIT, async (t) => {
  const clock = { ms: Date.UTC(2026, 0, 1) };
  const dev = await startDevServer({ panelListen: '127.0.0.1:0', relay: { ttlMs: 1000, now: () => clock.ms } });
  t.after(() => dev.close());
  const stats = async () => (await postJson(`${dev.addresses.panel}/_admin/relay`, undefined, { method: 'GET' })).body;
  const relay = dev.addresses.relay;
  const [a, b, c] = [await udpPeer(t), await udpPeer(t), await udpPeer(t)];
  const [ka, kb, kUnknown] = [key(), key(), key()];

  a.send(registration(ka), relay);
  b.send(registration(kb), relay);
  await until(async () => (await stats()).registrations.length === 2, 'os dois registros');

  // Unknown receiver and malformed frames are dropped; the next good one is what b sees first.
  a.send(relayed(kUnknown, ka, Buffer.from('perdido')), relay);
  a.send(Buffer.concat([Buffer.from([0xf1]), kb, ka.subarray(0, 31)]), relay); // 64 bytes
  a.send(registration(ka).subarray(0, 32), relay);
  const toB = relayed(kb, ka, crypto.randomBytes(148));
  a.send(toB, relay);
  assert.deepEqual(await b.next(), toB);
  const s = await stats();
  assert.deepEqual([s.forwarded, s.forwarded_bytes, s.dropped_unknown_receiver, s.dropped_malformed], [1, toB.length, 1, 2]);
  assert.deepEqual(
    s.registrations.map((r) => [r.key, r.address]).sort(),
    [[ka.toString('hex'), `127.0.0.1:${a.port}`], [kb.toString('hex'), `127.0.0.1:${b.port}`]].sort(),
  );

  // c takes kb over. b's relayed datagram to a does not take it back: only registrations register.
  c.send(registration(kb), relay);
  await until(async () => (await stats()).registrations.some((r) => r.address === `127.0.0.1:${c.port}`), 'o novo registro');
  const toA = relayed(ka, kb, Buffer.from('de b'));
  b.send(toA, relay);
  assert.deepEqual(await a.next(), toA);
  a.send(relayed(kb, ka, Buffer.from('para c')), relay);
  assert.equal((await c.next()).subarray(65).toString(), 'para c');
  assert.equal(await b.next(200), null);

  // Not repeated within the TTL: gone. A new registration brings it back.
  clock.ms += 1000;
  assert.deepEqual((await stats()).registrations, []);
  a.send(relayed(kb, ka, Buffer.from('expirado')), relay);
  await until(async () => (await stats()).dropped_unknown_receiver === 2, 'o descarte');
  c.send(registration(kb), relay);
  await until(async () => (await stats()).registrations.length === 1, 'o registro renovado');
  a.send(relayed(kb, ka, Buffer.from('de volta')), relay);
  assert.equal((await c.next()).subarray(65).toString(), 'de volta');
});

// Decodes the XOR-MAPPED-ADDRESS of a Binding Success Response for `id`.
function mappedAddress(msg, id) {
  assert.equal(msg.readUInt16BE(0), 0x0101);
  assert.equal(msg.readUInt16BE(2), msg.length - 20);
  assert.equal(msg.readUInt32BE(4), 0x2112a442);
  assert.deepEqual(msg.subarray(8, 20), id);
  assert.equal(msg.readUInt16BE(20), 0x0020);
  const value = msg.subarray(24, 24 + msg.readUInt16BE(22));
  const mask = Buffer.concat([Buffer.from([0x21, 0x12, 0xa4, 0x42]), id]);
  const addr = Buffer.from(value.subarray(4).map((byte, i) => byte ^ mask[i]));
  return { family: value[1], port: value.readUInt16BE(2) ^ 0x2112, addr: addr.toString('hex') };
}

const bindingRequest = (id, type = 0x0001) => {
  const b = Buffer.alloc(20);
  b.writeUInt16BE(type, 0);
  b.writeUInt32BE(0x2112a442, 4);
  id.copy(b, 8);
  return b;
};

test('STUN: a Binding Request gets its own source address back, XOR-mapped; anything else is ignored', LIMIT, async (t) => {
  const dev = await startDevServer({ panelListen: '127.0.0.1:0' });
  t.after(() => dev.close());
  const peer = await udpPeer(t);
  const id = crypto.randomBytes(12);
  peer.send(Buffer.from('não é STUN, nem tem 20 bytes'), dev.addresses.stun);
  peer.send(bindingRequest(crypto.randomBytes(12), 0x0101), dev.addresses.stun);
  const noCookie = bindingRequest(crypto.randomBytes(12));
  noCookie[4] ^= 1;
  peer.send(noCookie, dev.addresses.stun);
  peer.send(bindingRequest(id), dev.addresses.stun);
  const answer = await peer.next();
  assert.deepEqual(mappedAddress(answer, id), { family: 1, port: peer.port, addr: '7f000001' });
  assert.equal(await peer.next(200), null);
  const stats = await (await fetch(`${dev.addresses.edge}/_admin/stun`)).json();
  assert.deepEqual([stats.answered, stats.ignored], [1, 3]);

  // The IPv6 form: the address XORed with the cookie and the transaction id.
  for (const [source, family, hex] of [
    ['::ffff:10.1.2.3', 1, '0a010203'],
    ['::1', 2, '00000000000000000000000000000001'],
    ['2001:db8::7', 2, '20010db8000000000000000000000007'],
    ['fe80::1%lo', 2, 'fe800000000000000000000000000001'],
    ['1:2:3:4:5:6:7:8', 2, '00010002000300040005000600070008'],
  ]) {
    assert.deepEqual(mappedAddress(bindingResponse(id, source, 40000), id), { family, port: 40000, addr: hex }, source);
  }
});

test('network: "auto" peers are the other enabled machines that reported a key; relay and STUN default to ours', LIMIT, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mesh-state-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const stateFile = path.join(dir, 'state.json');
  const dev = await startDevServer({ panelListen: '127.0.0.1:0', panel: { stateFile } });
  t.after(() => dev.close());
  const url = dev.addresses.panel;
  const admin = (method, what, body) => postJson(`${url}/_admin/${what}`, body, { method });
  const pair = async () => {
    const agent = panelAgent({ panel: url });
    await agent.enroll((await admin('POST', 'tokens', {})).body.token);
    return agent;
  };
  const [a, b, c] = [await pair(), await pair(), await pair()];
  const [ka, kb, kc] = ['aa', 'bb', 'cc'].map((x) => x.repeat(32));
  const setNet = async (agent, config) => assert.equal((await admin('PUT', `machines/${agent.machineId}/network`, config)).status, 200);
  const peersOf = async (agent, fields) => {
    const r = await agent.network(fields);
    assert.equal(r.status, 200);
    return r.body;
  };

  await setNet(a, { enabled: true, ip: '100.64.0.1', keepalive: 25, peers: 'auto' });
  await setNet(b, { enabled: true, ip: '100.64.0.2', peers: 'AUTO', routes: ['10.9.0.0/24'], relay: '', stun: ['stun.example.test:3478'] });
  await setNet(c, { enabled: false, ip: 'fd00::3', peers: 'auto' });

  // b has not reported yet: no peers. Relay and STUN are this server's.
  assert.deepEqual(await peersOf(a, { wg_pubkey: ka.toUpperCase(), listen_port: 51001 }), {
    enabled: true, ip: '100.64.0.1', keepalive: 25, stun: [dev.addresses.stun], relay: dev.addresses.relay,
  });
  // a's endpoint: loopback and its listen port. b's own relay and STUN choices stand.
  const pa = { public_key: ka, endpoint: '127.0.0.1:51001', allowed_ips: ['100.64.0.1/32'] };
  assert.deepEqual(await peersOf(b, { wg_pubkey: kb, listen_port: 51002 }), {
    enabled: true, ip: '100.64.0.2', peers: [pa], stun: ['stun.example.test:3478'], routes: ['10.9.0.0/24'],
  });
  // A reported endpoint wins over the listen port; routes follow the address.
  const pb = { public_key: kb, endpoint: '127.0.0.1:51002', allowed_ips: ['100.64.0.2/32', '10.9.0.0/24'] };
  assert.deepEqual((await peersOf(a, { wg_pubkey: ka, listen_port: 51001, endpoint: '198.51.100.1:4000' })).peers, [pb]);
  assert.deepEqual((await peersOf(b, { wg_pubkey: kb })).peers, [{ ...pa, endpoint: '198.51.100.1:4000' }]);

  // c: disabled, then enabled but silent, then reported without a port: it joins, in id order.
  assert.deepEqual((await peersOf(c, { wg_pubkey: kc })).peers, undefined);
  await setNet(c, { enabled: true, ip: 'fd00::3', peers: 'auto' });
  // b's last poll told neither port nor endpoint: no endpoint for it either now.
  const now = [{ public_key: kb, allowed_ips: pb.allowed_ips }, { public_key: kc, allowed_ips: ['fd00::3/128'] }];
  assert.deepEqual((await admin('GET', `machines/${a.machineId}/network`)).body.peers, now);
  assert.deepEqual((await peersOf(a, { wg_pubkey: ka })).peers, now);
  const machine = (await admin('GET', `machines/${a.machineId}`)).body;
  assert.equal(machine.network.peers, 'auto');

  // The stored form comes back from the state file as it was set.
  const restored = new PanelStore({ file: stateFile });
  assert.deepEqual(restored.machine(b.machineId).network, {
    enabled: true, ip: '100.64.0.2', routes: ['10.9.0.0/24'], peers: 'auto', stun: ['stun.example.test:3478'], relay: '',
  });
  assert.equal((await admin('PUT', `machines/${a.machineId}/network`, { enabled: true, peers: 'todos' })).status, 400);
});

test('admin command line: network mesh, show, off; relay and STUN figures', LIMIT, async (t) => {
  const dev = await startDevServer({ panelListen: '127.0.0.1:0' });
  t.after(() => dev.close());
  const url = dev.addresses.panel;
  const cli = (...args) =>
    promisify(execFile)(process.execPath, [ADMIN_CLI, '--panel', url, ...args]).then(
      ({ stdout }) => ({ code: 0, json: JSON.parse(stdout) }),
      (e) => ({ code: e.code, err: e.stderr }),
    );
  const agent = panelAgent({ panel: url });
  await agent.enroll((await postJson(`${url}/_admin/tokens`, {})).body.token);
  const id = String(agent.machineId);

  const set = await cli('network', 'mesh', id, '100.64.0.7', '--keepalive', '25', '--route', '10.1.0.0/16', '--route', '10.2.0.0/16', '--gateway');
  assert.equal(set.code, 0, set.err);
  assert.deepEqual(set.json.network, { enabled: true, ip: '100.64.0.7', keepalive: 25, routes: ['10.1.0.0/16', '10.2.0.0/16'], gateway: true, peers: 'auto' });
  const shown = await cli('network', 'show', id);
  assert.deepEqual([shown.json.relay, shown.json.stun], [dev.addresses.relay, [dev.addresses.stun]]);
  assert.deepEqual((await cli('network', 'off', id)).json.network, { enabled: false });
  assert.equal((await cli('relay')).json.address, dev.addresses.relay);
  assert.equal((await cli('stun')).json.answered, 0);
  assert.equal((await cli('network', 'mesh', id, '100.64.0.300')).code, 2);
});
