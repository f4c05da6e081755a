import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { once } from 'node:events';
import { sessionPair } from '../src/testing/mux-harness.js';

// Network tests fail rather than hang when something stalls.
const LIMIT = { timeout: 20_000 };

const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');
// Reads to the end without destroying the stream (a for-await loop would,
// and that is a close, not a half-close).
const readAll = (s) =>
  new Promise((resolve, reject) => {
    const parts = [];
    s.on('data', (c) => parts.push(c));
    s.once('end', () => resolve(Buffer.concat(parts)));
    s.once('error', reject);
  });

test('half-close: after the client FINs, the server still sends and the client still reads', LIMIT, async () => {
  const { server, client } = sessionPair();
  const c = client.openStream();
  c.write('pedido');
  c.end();
  const [s] = await once(server, 'stream');
  assert.equal(s.id, 3);
  assert.equal((await readAll(s)).toString(), 'pedido');
  s.end('resposta depois do FIN');
  assert.equal((await readAll(c)).toString(), 'resposta depois do FIN');
  await new Promise((r) => setImmediate(r));
  assert.equal(c.destroyed, true, 'both directions done');
  assert.equal(client.streamCount, 0);
  assert.equal(server.streamCount, 0);
  server.close();
});

test('a stalled reader holds only its own stream at the window; the others flow', LIMIT, async () => {
  const { server, client } = sessionPair();
  const payload = crypto.randomBytes(3 * 1024 * 1024);
  const accepted = [];
  client.on('stream', (s) => accepted.push(s));
  const stalled = server.openStream();
  const flowing = server.openStream();
  // Neither is closed from the client side, so closing the session fails them.
  for (const s of [stalled, flowing]) s.on('error', () => {});
  stalled.write(payload);
  flowing.end(payload);
  while (accepted.length < 2) await once(client, 'stream');
  const [stalledIn, flowingIn] = accepted;
  assert.equal(sha(await readAll(flowingIn)), sha(payload));
  // Never read: only the initial window went out.
  assert.ok(stalled.inFlight <= 262_144, `in flight ${stalled.inFlight}`);
  stalled.end();
  assert.equal(sha(await readAll(stalledIn)), sha(payload));
  server.close();
});

test('many concurrent streams in both directions keep every byte', LIMIT, async () => {
  const { server, client } = sessionPair();
  // The server echoes every stream it is given.
  server.on('stream', (s) => s.pipe(s));
  const runs = Array.from({ length: 24 }, async (_, i) => {
    const data = crypto.randomBytes(256 * 1024 + i * 1000);
    const s = client.openStream();
    s.end(data);
    const back = await readAll(s);
    assert.equal(back.length, data.length);
    assert.equal(sha(back), sha(data));
  });
  await Promise.all(runs);
  server.close();
});
