import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CMD } from '../src/mux/index.js';
import { rawSession } from '../src/testing/mux-harness.js';

const tick = () => new Promise((r) => setImmediate(r));
const upd = (consumed, window) => {
  const p = Buffer.alloc(8);
  p.writeUInt32LE(consumed >>> 0, 0);
  p.writeUInt32LE(window >>> 0, 4);
  return p;
};
const pshSizes = (h, id) => h.sent.filter((f) => f.cmd === CMD.PSH && f.id === id).map((f) => f.payload.length);
const updsOf = (h, id) =>
  h.sent.filter((f) => f.cmd === CMD.UPD && f.id === id).map((f) => [f.payload.readUInt32LE(0), f.payload.readUInt32LE(4)]);
const sum = (a) => a.reduce((x, y) => x + y, 0);

test('a 100000-byte write goes out as 32768, 32768, 32768, 1696', async () => {
  const h = rawSession();
  const s = h.session.openStream();
  await new Promise((r) => s.write(Buffer.alloc(100_000), r));
  assert.deepEqual(pshSizes(h, s.id), [32768, 32768, 32768, 1696]);
});

test('before the first UPD only 262144 bytes may be in flight; UPDs release the rest', async () => {
  const h = rawSession();
  const s = h.session.openStream();
  let done = false;
  s.write(Buffer.alloc(600_000), () => (done = true));
  await tick();
  assert.equal(sum(pshSizes(h, s.id)), 262_144);
  assert.equal(done, false);

  h.inject(CMD.UPD, s.id, upd(100_000, 262_144)); // in flight 162144: room for 100000 more
  await tick();
  assert.equal(sum(pshSizes(h, s.id)), 362_144);
  assert.equal(done, false);

  h.inject(CMD.UPD, s.id, upd(362_144, 1_048_576));
  await tick();
  assert.equal(sum(pshSizes(h, s.id)), 600_000);
  assert.equal(done, true);
  assert.ok(pshSizes(h, s.id).every((n) => n > 0 && n <= 32768));
});

test('a peer that acknowledges more than was sent fails the write', async () => {
  const h = rawSession();
  const s = h.session.openStream();
  s.on('error', () => {});
  const result = new Promise((r) => s.write(Buffer.alloc(300_000), r));
  await tick();
  h.inject(CMD.UPD, s.id, upd(262_145, 1_048_576));
  assert.match(String(await result), /controle de fluxo/);
});

test('reading sends UPD on the first read and after every 524288 bytes consumed', async () => {
  const h = rawSession();
  let s;
  h.session.on('stream', (x) => (s = x));
  h.inject(CMD.SYN, 3);
  h.inject(CMD.PSH, 3, Buffer.from('a'));
  assert.deepEqual(updsOf(h, 3), [], 'nothing read yet');
  assert.equal(s.read(1).toString(), 'a');
  await tick();
  assert.deepEqual(updsOf(h, 3), [[1, 1_048_576]]);

  const chunk = Buffer.alloc(32768);
  for (let i = 0; i < 24; i++) h.inject(CMD.PSH, 3, chunk); // 786432 bytes
  const got = [];
  s.on('data', (c) => got.push(c.length));
  await tick();
  await tick();
  assert.equal(sum(got), 786_432);
  assert.deepEqual(updsOf(h, 3), [
    [1, 1_048_576],
    [1 + 16 * 32768, 1_048_576], // 524288 consumed since the first UPD
  ]);
});

test('unread data past the session buffer pauses the connection until it is read', async () => {
  const h = rawSession({ sessionReceiveBuffer: 100_000, keepaliveTimeoutMs: 30 });
  let s;
  h.session.on('stream', (x) => (s = x));
  h.inject(CMD.SYN, 3);
  for (let i = 0; i < 4; i++) h.inject(CMD.PSH, 3, Buffer.alloc(30_000));
  assert.equal(h.state.paused, true);
  // Silence while we hold back reads is not the peer's fault.
  await new Promise((r) => setTimeout(r, 80));
  assert.equal(h.session.closed, false);
  s.on('error', () => {});
  s.resume();
  await tick();
  assert.equal(h.state.paused, false);
  h.session.close();
});
