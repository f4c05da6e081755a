// Edges that misbehave: streams the agent cannot serve, openings that fail,
// and the time limits on the opening and on a stream's header.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { once } from 'node:events';
import { ACTIVE, LOST, durationMs, startAgent } from './lib/agent.mjs';
import { echoServer, freePort, readToEnd, startEdge } from './lib/net.mjs';

const LIMIT = { timeout: 90_000 };
const SLOW = process.env.WENDMARK_E2E_SKIP_SLOW ? 'WENDMARK_E2E_SKIP_SLOW está definido' : false;

const header = (value) => {
  const body = Buffer.from(JSON.stringify(value));
  const len = Buffer.alloc(2);
  len.writeUInt16BE(body.length);
  return Buffer.concat([len, body]);
};

// An agent connected to the development edge with one TCP tunnel "eco" to a
// local echo server; returns the edge-side multiplexer session, on which the
// test opens streams with whatever header it likes.
async function connectedAgent(t) {
  const dev = await startEdge(t);
  const echo = await echoServer(t);
  const publicPort = await freePort();
  const agent = startAgent(t, ['tunnel', '-edge', dev.addresses.edge, '-ticket', 'T', '-tcp', `${publicPort}=${echo.port}`]);
  await agent.waitFor({ msg: ACTIVE }, { timeoutMs: 20_000 });
  const [conn] = dev.edge.agents();
  return { agent, session: conn.session, tunnel: `tcp-${publicPort}` };
}

function openStream(t, session, bytes) {
  const s = session.openStream();
  s.on('error', () => {});
  t.after(() => s.destroy());
  if (bytes.length) s.write(bytes);
  return s;
}

test('streams naming no known tunnel or with a bad header are closed silently; the session goes on', LIMIT, async (t) => {
  const { agent, session, tunnel } = await connectedAgent(t);
  const quietFrom = agent.stderr.length;
  const cases = [
    ['unknown tunnel', header({ tunnel: 'nada', remote: '127.0.0.1:1' })],
    ['tunnel name differs in case', header({ tunnel: tunnel.toUpperCase() })],
    ['length 0', Buffer.from([0, 0, 0x7b, 0x7d])],
    ['length over 16384', Buffer.from([0x40, 0x01, 0x7b, 0x7d])],
    ['not JSON', Buffer.concat([Buffer.from([0, 5]), Buffer.from('{oops')])],
  ];
  for (const [name, bytes] of cases) {
    const s = openStream(t, session, Buffer.concat([bytes, Buffer.from('dados que ninguém lê')]));
    const got = await readToEnd(s, 15_000);
    assert.equal(got.length, 0, name);
    s.end();
  }

  // The same session still serves its tunnel, and the bytes after the header are the connection's.
  const s = openStream(t, session, Buffer.concat([header({ tunnel, remote: '127.0.0.1:9' }), Buffer.from('ainda vivo')]));
  const reply = readToEnd(s, 15_000);
  s.end();
  assert.equal((await reply).toString(), 'ainda vivo');
  assert.equal(agent.stderr.slice(quietFrom), '', 'nada deve ser registrado');
});

test('an opening the edge fails is retried after 1 to 1.5 s, and the run goes on', LIMIT, async (t) => {
  const refusing = http.createServer();
  refusing.on('upgrade', (req, socket) => socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n'));
  const hangingUp = net.createServer((s) => s.destroy());
  const cases = [
    ['HTTP 403 to the upgrade', refusing],
    ['connection closed at once', hangingUp],
  ];
  for (const [name, server] of cases) {
    server.listen(0, '127.0.0.1');
    await once(server, 'listening');
    t.after(() => server.close());
    const agent = startAgent(t, ['tunnel', '-edge', `http://127.0.0.1:${server.address().port}`, '-ticket', 'T', '-http', 'app=1']);
    const lost = await agent.waitFor({ msg: LOST }, { count: 2, timeoutMs: 20_000 });
    const waits = lost.map((r) => durationMs(r.em));
    assert.ok(waits[0] >= 1000 && waits[0] <= 1500, `${name}: ${lost[0].em}`);
    assert.ok(waits[1] >= 2000 && waits[1] <= 3000, `${name}: ${lost[1].em}`);
    assert.equal(agent.exitStatus, null, name);
    assert.equal((await agent.stop('SIGINT')).code, 0, agent.stderr);
  }
});

test('time limits', { skip: SLOW, concurrency: true, timeout: 120_000 }, async (t) => {
  await Promise.all([
    t.test('an edge that never answers the opening fails the attempt after 15 s', async (t) => {
      const silent = net.createServer((s) => s.on('error', () => {})); // accepts and says nothing
      const sockets = new Set();
      silent.on('connection', (s) => sockets.add(s));
      silent.listen(0, '127.0.0.1');
      await once(silent, 'listening');
      t.after(() => {
        for (const s of sockets) s.destroy();
        silent.close();
      });
      const agent = startAgent(t, ['tunnel', '-edge', `ws://127.0.0.1:${silent.address().port}`, '-ticket', 'T', '-http', 'app=1']);
      const lost = await agent.waitFor({ msg: LOST }, { timeoutMs: 40_000 });
      assert.ok(lost.at >= 14_800 && lost.at <= 22_000, `primeira falha após ${lost.at} ms`);
      const wait = durationMs(lost.em);
      assert.ok(wait >= 1000 && wait <= 1500, `em=${lost.em}`);
      assert.equal(agent.exitStatus, null);
    }),
    t.test('a stream whose header does not arrive is closed after 10 s', async (t) => {
      const { agent, session } = await connectedAgent(t);
      const quietFrom = agent.stderr.length;
      const started = Date.now();
      const s = openStream(t, session, Buffer.from([0])); // half a length prefix, then nothing
      const got = await readToEnd(s, 30_000);
      const elapsed = Date.now() - started;
      assert.equal(got.length, 0);
      assert.ok(elapsed >= 9_500 && elapsed <= 16_000, `fechado após ${elapsed} ms`);
      assert.equal(agent.stderr.slice(quietFrom), '');
    }),
  ]);
});
