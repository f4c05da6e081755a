// Byte integrity through a TCP tunnel: many concurrent large transfers, and
// each direction going on after the other one has finished.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { ACTIVE, startAgent } from './lib/agent.mjs';
import { connect, echoServer, freePort, readToEnd, sha256, startEdge, tcpApp, tcpExchange } from './lib/net.mjs';

const MiB = 1024 * 1024;
const CONNECTIONS = 32;
const PER_CONNECTION = 3 * MiB;

async function tcpTunnel(t, localPort) {
  const dev = await startEdge(t);
  const publicPort = await freePort();
  const agent = startAgent(t, ['tunnel', '-edge', dev.addresses.edge, '-ticket', 'T', '-tcp', `${publicPort}=${localPort}`]);
  await agent.waitFor({ msg: ACTIVE }, { timeoutMs: 20_000 });
  return { dev, agent, publicPort };
}

test(`${CONNECTIONS} concurrent echoes of ${PER_CONNECTION / MiB} MiB keep every byte both ways`, { timeout: 300_000 }, async (t) => {
  const echo = await echoServer(t);
  const { agent, publicPort } = await tcpTunnel(t, echo.port);

  const results = await Promise.all(
    Array.from({ length: CONNECTIONS }, async () => {
      const data = crypto.randomBytes(PER_CONNECTION);
      const s = await connect(publicPort);
      const back = readToEnd(s, 240_000);
      // Written in pieces as the socket drains, so both directions are busy at once.
      for (let off = 0; off < data.length; off += 256 * 1024) {
        if (!s.write(data.subarray(off, off + 256 * 1024))) await new Promise((r) => s.once('drain', r));
      }
      s.end();
      const got = await back;
      s.destroy();
      return { sent: sha256(data), back: sha256(got), length: got.length };
    }),
  );
  for (const r of results) {
    assert.equal(r.length, PER_CONNECTION);
    assert.equal(r.back, r.sent);
  }
  // What the local application received, connection by connection, is what was sent.
  assert.deepEqual([...echo.received].sort(), results.map((r) => r.sent).sort());
  assert.equal(agent.exitStatus, null, agent.stderr);
});

test('half-close: each side keeps sending after the other has finished', { timeout: 120_000 }, async (t) => {
  // The local side answers only after the visitor's FIN (request, then reply)...
  const reply = crypto.randomBytes(4 * MiB);
  const afterEnd = await tcpApp(t, (s) => {
    const h = crypto.createHash('sha256');
    s.on('data', (c) => h.update(c));
    s.on('end', () => s.end(Buffer.concat([Buffer.from(h.digest('hex')), reply])));
    s.on('error', () => {});
  });
  // ...or says its piece and finishes first, then listens to the visitor until its FIN.
  let heard = null;
  const speaksFirst = await tcpApp(t, (s) => {
    const h = crypto.createHash('sha256');
    let n = 0;
    s.end('bom dia\n');
    s.on('data', (c) => {
      h.update(c);
      n += c.length;
    });
    s.on('end', () => {
      heard = { hash: h.digest('hex'), n };
      s.destroy();
    });
    s.on('error', () => {});
  });

  const dev = await startEdge(t);
  const [pa, pb] = [await freePort(), await freePort()];
  const agent = startAgent(t, ['tunnel', '-edge', dev.addresses.edge, '-ticket', 'T', '-tcp', `${pa}=${afterEnd}`, '-tcp', `${pb}=${speaksFirst}`]);
  await agent.waitFor({ msg: ACTIVE }, { count: 2, timeoutMs: 20_000 });

  const request = crypto.randomBytes(2 * MiB);
  const s1 = await connect(pa);
  const got1 = readToEnd(s1, 60_000);
  s1.end(request);
  const answer = await got1;
  s1.destroy();
  assert.equal(answer.subarray(0, 64).toString(), sha256(request));
  assert.equal(sha256(answer.subarray(64)), sha256(reply));

  const s2 = await connect(pb);
  const greeting = await readToEnd(s2, 20_000); // the local side's FIN came through
  assert.equal(greeting.toString(), 'bom dia\n');
  const late = crypto.randomBytes(MiB);
  const closed = new Promise((r) => s2.once('close', r));
  s2.end(late);
  await closed;
  // The closing of s2 can come before the local side has seen the end; wait for it, bounded.
  for (let i = 0; i < 200 && !heard; i++) await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual(heard, { hash: sha256(late), n: late.length });
});

test('a local application that stops reading holds up only its own connection', { timeout: 120_000 }, async (t) => {
  const stalled = { socket: null, hash: crypto.createHash('sha256'), n: 0, done: null };
  stalled.done = new Promise((resolve) => {
    stalled.resolve = resolve;
  });
  const sluggish = await tcpApp(t, (s) => {
    s.pause(); // reads nothing until the test says so
    stalled.socket = s;
    s.on('data', (c) => {
      stalled.hash.update(c);
      stalled.n += c.length;
    });
    s.on('end', () => stalled.resolve());
    s.on('error', () => {});
  });
  const echo = await echoServer(t);

  const dev = await startEdge(t);
  const [pSlow, pEcho] = [await freePort(), await freePort()];
  const agent = startAgent(t, ['tunnel', '-edge', dev.addresses.edge, '-ticket', 'T', '-tcp', `${pSlow}=${sluggish}`, '-tcp', `${pEcho}=${echo.port}`]);
  await agent.waitFor({ msg: ACTIVE }, { count: 2, timeoutMs: 20_000 });

  // Far more than the socket buffers and the stream window hold.
  const big = crypto.randomBytes(24 * MiB);
  const slow = await connect(pSlow);
  slow.on('error', () => {});
  slow.end(big);
  for (let i = 0; i < 200 && !stalled.socket; i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(stalled.socket, 'a conexão não chegou à aplicação local');
  await new Promise((r) => setTimeout(r, 500));

  // Meanwhile another connection on the same session gets through.
  const data = crypto.randomBytes(2 * MiB);
  assert.equal(sha256(await tcpExchange(pEcho, data, 30_000)), sha256(data));

  stalled.socket.resume();
  await stalled.done;
  slow.destroy();
  assert.equal(stalled.n, big.length);
  assert.equal(stalled.hash.digest('hex'), sha256(big));
});
