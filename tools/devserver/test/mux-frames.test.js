import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CMD, FrameDecoder, ProtocolError, encodeFrame, encodeUpd } from '../src/mux/index.js';
import { rawSession } from '../src/testing/mux-harness.js';

const tick = () => new Promise((r) => setImmediate(r));
const header = (version, cmd, len, id) => {
  const b = Buffer.alloc(8);
  b[0] = version;
  b[1] = cmd;
  b.writeUInt16LE(len, 2);
  b.writeUInt32LE(id, 4);
  return b;
};

test('frame layout: little-endian length and stream id, UPD payload', () => {
  assert.deepEqual([...encodeFrame(CMD.PSH, 0x01020304, Buffer.from('ab'))], [2, 2, 2, 0, 4, 3, 2, 1, 0x61, 0x62]);
  assert.deepEqual(
    [...encodeUpd(7, 0x11223344, 1048576)],
    [2, 4, 8, 0, 7, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 0x00, 0x00, 0x10, 0x00],
  );
  assert.deepEqual([...encodeFrame(CMD.NOP, 0)], [2, 3, 0, 0, 0, 0, 0, 0]);
});

test('decoder reassembles frames split at every byte boundary', () => {
  const frames = [
    encodeFrame(CMD.SYN, 3),
    encodeFrame(CMD.PSH, 3, Buffer.alloc(300, 7)),
    encodeUpd(3, 5, 6),
    encodeFrame(CMD.FIN, 3),
  ];
  const all = Buffer.concat(frames);
  const got = [];
  const d = new FrameDecoder((cmd, id, payload) => got.push([cmd, id, payload.length]));
  for (let i = 0; i < all.length; i++) d.push(all.subarray(i, i + 1));
  assert.deepEqual(got, [
    [CMD.SYN, 3, 0],
    [CMD.PSH, 3, 300],
    [CMD.UPD, 3, 8],
    [CMD.FIN, 3, 0],
  ]);
});

test('protocol errors end the session as soon as the header is complete', async (t) => {
  const cases = [
    ['version 1', header(1, CMD.NOP, 0, 0)],
    ['unknown command', header(2, 5, 0, 0)],
    ['SYN with payload', header(2, CMD.SYN, 1, 3)],
    ['FIN with payload', header(2, CMD.FIN, 2, 3)],
    ['NOP with a 4-byte payload', header(2, CMD.NOP, 4, 0)], // payload never arrives
    ['UPD of 4 bytes', header(2, CMD.UPD, 4, 3)],
    ['UPD of 12 bytes', header(2, CMD.UPD, 12, 3)],
  ];
  for (const [name, bytes] of cases) {
    await t.test(name, () => {
      const h = rawSession();
      h.inject(CMD.SYN, 3);
      let stream;
      h.session.on('stream', (s) => {
        stream = s;
        s.on('error', () => {});
      });
      h.inject(CMD.SYN, 5);
      h.injectBytes(bytes);
      assert.equal(h.session.closed, true);
      assert.ok(h.state.closedWith instanceof ProtocolError, String(h.state.closedWith));
      assert.equal(stream.destroyed, true);
    });
  }
});

test('tolerated frames: unknown ids, empty PSH, repeated SYN and FIN', async () => {
  const h = rawSession();
  const opened = [];
  h.session.on('stream', (s) => opened.push(s));
  h.inject(CMD.PSH, 9, Buffer.from('lost')); // never opened: discarded
  h.inject(CMD.FIN, 9);
  h.inject(CMD.UPD, 9, Buffer.alloc(8));
  h.inject(CMD.SYN, 9);
  h.inject(CMD.SYN, 9); // already open: ignored
  h.inject(CMD.PSH, 9, Buffer.alloc(0));
  h.inject(CMD.PSH, 9, Buffer.from('ok'));
  h.inject(CMD.FIN, 9);
  h.inject(CMD.FIN, 9);
  assert.equal(h.session.closed, false);
  assert.equal(opened.length, 1);
  const chunks = [];
  for await (const c of opened[0]) chunks.push(c);
  assert.equal(Buffer.concat(chunks).toString(), 'ok');
});

test('stream ids: the server side opens even ids from 2, the client side odd ids from 3', () => {
  const server = rawSession({ role: 'server' }).session;
  const client = rawSession({ role: 'client' }).session;
  assert.deepEqual([server.openStream().id, server.openStream().id, server.openStream().id], [2, 4, 6]);
  assert.deepEqual([client.openStream().id, client.openStream().id], [3, 5]);
});

test('FIN: end() half-closes; destroy() sends FIN again unless both FINs were exchanged', async () => {
  const fins = (h, id) => h.sent.filter((f) => f.cmd === CMD.FIN && f.id === id).length;

  const a = rawSession();
  const s = a.session.openStream();
  s.end('x');
  await tick();
  assert.equal(fins(a, s.id), 1);
  a.inject(CMD.PSH, s.id, Buffer.from('still readable'));
  assert.equal(s.read().toString(), 'still readable');
  s.destroy();
  await tick();
  assert.equal(fins(a, s.id), 2, 'close after half-close sends a second FIN');
  a.inject(CMD.PSH, s.id, Buffer.from('late')); // released: discarded
  assert.equal(a.session.closed, false);

  const b = rawSession();
  const r = b.session.openStream();
  r.on('error', () => {});
  r.resume();
  b.inject(CMD.FIN, r.id);
  r.end();
  await tick();
  assert.equal(b.session.streamCount, 0, 'released once FIN went both ways');
  r.destroy();
  await tick();
  assert.equal(fins(b, r.id), 1);
  assert.deepEqual(
    b.sent.filter((f) => f.id === r.id).map((f) => f.cmd),
    [CMD.SYN, CMD.FIN],
  );
});

test('closing the session fails open streams and pending writes', async () => {
  const h = rawSession();
  const s = h.session.openStream();
  const errors = [];
  s.on('error', (e) => errors.push(e));
  const writeDone = new Promise((resolve) => s.write(Buffer.alloc(400_000), resolve)); // beyond the window
  h.session.close(new Error('caiu'));
  assert.ok((await writeDone) instanceof Error);
  await tick();
  assert.equal(errors[0]?.message, 'caiu');
  assert.throws(() => h.session.openStream(), /sessão encerrada/);
});

test('keepalive: NOPs on the interval; a silent peer is dropped, an active one is not', async () => {
  const silent = rawSession({ keepaliveMs: 15, keepaliveTimeoutMs: 60 });
  const active = rawSession({ keepaliveMs: 0, keepaliveTimeoutMs: 60 });
  const feeder = setInterval(() => active.inject(CMD.NOP, 0), 15);
  await new Promise((r) => setTimeout(r, 200));
  clearInterval(feeder);
  assert.ok(silent.sent.filter((f) => f.cmd === CMD.NOP && f.id === 0).length >= 2);
  assert.equal(silent.session.closed, true);
  assert.match(silent.state.closedWith.message, /keepalive/);
  assert.equal(active.session.closed, false);
  active.session.close();
});
