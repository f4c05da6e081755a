import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import http from 'node:http';
import net from 'node:net';
import { once } from 'node:events';
import WebSocket from 'ws';
import { startDevServer } from '../src/index.js';
import { connectAgent } from '../src/testing/agent.js';
import { CMD, FrameDecoder, encodeFrame } from '../src/mux/index.js';

// Network tests fail rather than hang when something stalls.
const LIMIT = { timeout: 20_000 };

const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');

async function withDev(t, options = {}) {
  const dev = await startDevServer(options);
  t.after(() => dev.close());
  return dev;
}

async function listenOn(t, server) {
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  t.after(() => server.close());
  return server.address().port;
}

async function freePort() {
  const s = net.createServer().listen(0, '127.0.0.1');
  await once(s, 'listening');
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

async function agentFor(t, dev, opts) {
  const agent = await connectAgent({ edge: dev.addresses.edge, ...opts });
  t.after(() => agent.close());
  return agent;
}

const admin = async (dev, path) => (await fetch(`${dev.addresses.edge}/_admin/${path}`)).json();

// One HTTP request to the public listener with the given Host header.
function visit(dev, host, { method = 'GET', body = null } = {}) {
  const [h, p] = dev.addresses.http.split(':');
  return new Promise((resolve, reject) => {
    const req = http.request({ host: h, port: Number(p), method, path: '/x', setHost: false, agent: false, headers: { host } }, (res) => {
      const parts = [];
      res.on('data', (c) => parts.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(parts).toString() }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// Connects to a TCP port, sends `data` (then FIN), and collects what comes back until EOF.
function tcpExchange(port, data) {
  return new Promise((resolve, reject) => {
    const s = net.connect({ host: '127.0.0.1', port, allowHalfOpen: true });
    const parts = [];
    s.on('data', (c) => parts.push(c));
    s.on('end', () => {
      s.end();
      resolve(Buffer.concat(parts));
    });
    s.on('error', reject);
    s.end(data);
  });
}

test('hello and welcome: one status per tunnel, and the hello as sent is on /_admin/', LIMIT, async (t) => {
  const dev = await withDev(t);
  const publicPort = dev.addresses.http.split(':')[1];
  const tcpPort = await freePort();
  const tunnels = [
    { name: 'app', proto: 'http', host: 'app' },
    { name: 'site', proto: 'http', host: 'Site.Example.Test' },
    { name: `tcp-${tcpPort}`, proto: 'tcp', port: tcpPort },
    { name: 'tcp-70000', proto: 'tcp', port: 70000 },
    { name: 'u', proto: 'udp', port: 5 },
    { name: 'semhost', proto: 'http' },
  ];
  const agent = await connectAgent({ edge: `${dev.addresses.edge}/base/`, ticket: 'T1', tunnels });
  t.after(() => agent.close());
  const expected = [
    { name: 'app', url: `http://app.localhost:${publicPort}` },
    { name: 'site', url: `http://site.example.test:${publicPort}` },
    { name: `tcp-${tcpPort}`, url: `tcp://127.0.0.1:${tcpPort}` },
    { name: 'tcp-70000', error: 'porta 70000 inválida' },
    { name: 'u', error: 'protocolo "udp" não suportado' },
    { name: 'semhost', error: 'túnel http sem host' },
  ];
  assert.deepEqual(
    agent.welcome.tunnels.map(({ name, url, error }) => ({ name, ...(url ? { url } : {}), ...(error ? { error } : {}) })),
    expected,
  );

  const [listed] = await admin(dev, 'agents');
  assert.equal(listed.user_agent, 'WendmarkAgent/0.2.0');
  assert.equal(listed.path, '/base/_wendmark/connect');
  assert.deepEqual(listed.hello, {
    version: 1,
    ticket: 'T1',
    agent_version: '0.2.0',
    tunnels: tunnels.map(({ name, proto, host, port }) => ({ name, proto, ...(host ? { host } : {}), ...(port ? { port } : {}) })),
  });
  assert.deepEqual(listed.tunnels, expected);
});

test('tickets: a refused ticket gets a welcome error and the connection ends', LIMIT, async (t) => {
  const dev = await withDev(t, { tickets: ['bom', 'outro'] });
  for (const [what, opts, error] of [
    ['unknown ticket', { ticket: 'ruim' }, 'ticket inválido'],
    ['hello version 2', { hello: { version: 2, ticket: 'bom', tunnels: [] } }, 'versão de hello não suportada: 2'],
    ['wrong JSON type', { hello: { version: 1, ticket: 7, tunnels: [] } }, /^hello inválido: .*ticket/],
  ]) {
    const agent = await connectAgent({ edge: dev.addresses.edge, ...opts });
    if (typeof error === 'string') assert.equal(agent.welcome.error, error, what);
    else assert.match(agent.welcome.error, error, what);
    assert.deepEqual(agent.welcome.tunnels, []);
    await agent.closed; // the edge closes after we closed the control stream
  }
  const ok = await agentFor(t, dev, { ticket: 'outro' });
  assert.equal(ok.welcome.error, '');
  const states = (await admin(dev, 'connections')).map((c) => c.state);
  assert.deepEqual(states, ['closed', 'closed', 'closed', 'connected']);
  assert.equal((await admin(dev, 'connections/1')).welcome.error, 'ticket inválido');
  assert.equal((await admin(dev, 'agents')).length, 1);
});

test('HTTP visitors are routed by Host; the stream header names the tunnel and the visitor', LIMIT, async (t) => {
  const dev = await withDev(t, { domain: 'dev.test' });
  const app = (name) =>
    http.createServer((req, res) => {
      const h = crypto.createHash('sha256');
      req.on('data', (c) => h.update(c));
      req.on('end', () => res.end(`${name} ${req.headers.host} ${h.digest('hex')}`));
    });
  const appPort = await listenOn(t, app('app'));
  const sitePort = await listenOn(t, app('site'));
  const agent = await agentFor(t, dev, {
    tunnels: [
      { name: 'app', proto: 'http', host: 'app', local: `127.0.0.1:${appPort}` },
      { name: 'site', proto: 'http', host: 'site.example.test', local: `127.0.0.1:${sitePort}` },
    ],
  });
  const empty = sha(Buffer.alloc(0));
  for (const [host, status, body] of [
    ['app.dev.test:8080', 200, `app app.dev.test:8080 ${empty}`],
    ['APP.dev.test', 200, `app APP.dev.test ${empty}`],
    ['app', 200, `app app ${empty}`],
    ['site.example.test', 200, `site site.example.test ${empty}`],
    ['other.dev.test', 404, 'nenhum túnel para other.dev.test\n'],
    ['app.localhost', 404, 'nenhum túnel para app.localhost\n'],
  ]) {
    assert.deepEqual(await visit(dev, host), { status, body }, host);
  }

  // A body larger than what arrives with the head, and more than one window.
  const big = crypto.randomBytes(1_500_000);
  assert.deepEqual(await visit(dev, 'app.dev.test', { method: 'POST', body: big }), {
    status: 200,
    body: `app app.dev.test ${sha(big)}`,
  });

  // Unknown hosts never reach the agent.
  assert.deepEqual(
    agent.headers.map((h) => h.tunnel),
    ['app', 'app', 'app', 'site', 'app'],
  );
  assert.ok(agent.headers.every((h) => /^127\.0\.0\.1:\d+$/.test(h.remote)));
});

test('TCP tunnel: bytes both ways, half-close in each direction', LIMIT, async (t) => {
  const dev = await withDev(t);
  // Replies, after the visitor's FIN, with the hash of everything received.
  const hasher = net.createServer({ allowHalfOpen: true }, (s) => {
    const h = crypto.createHash('sha256');
    s.on('data', (c) => h.update(c));
    s.on('end', () => s.end(h.digest('hex')));
  });
  // Greets and closes its sending side first, then keeps listening.
  let afterFin = null;
  const greeter = net.createServer({ allowHalfOpen: true }, (s) => {
    const parts = [];
    s.end('olá e tchau');
    s.on('data', (c) => parts.push(c));
    s.on('end', () => (afterFin = Buffer.concat(parts).toString()));
  });
  const [hasherPort, greeterPort, p1, p2] = [await listenOn(t, hasher), await listenOn(t, greeter), await freePort(), await freePort()];
  await agentFor(t, dev, {
    tunnels: [
      { name: 'hash', proto: 'tcp', port: p1, local: `127.0.0.1:${hasherPort}` },
      { name: 'greet', proto: 'tcp', port: p2, local: `127.0.0.1:${greeterPort}` },
    ],
  });

  const data = crypto.randomBytes(2_000_000);
  assert.equal((await tcpExchange(p1, data)).toString(), sha(data));

  // The visitor reads the greeting and EOF, and only then sends.
  const s = net.connect({ host: '127.0.0.1', port: p2, allowHalfOpen: true });
  const parts = [];
  s.on('data', (c) => parts.push(c));
  await once(s, 'end');
  assert.equal(Buffer.concat(parts).toString(), 'olá e tchau');
  s.end('ainda aqui');
  await once(s, 'close');
  for (let i = 0; i < 100 && afterFin === null; i++) await new Promise((r) => setTimeout(r, 10));
  assert.equal(afterFin, 'ainda aqui');
});

test('a TCP port that cannot be bound fails only its tunnel; the session end frees the rest', LIMIT, async (t) => {
  const dev = await withDev(t);
  const busy = await listenOn(t, net.createServer());
  const free = await freePort();
  const echoPort = await listenOn(t, net.createServer({ allowHalfOpen: true }, (s) => s.pipe(s)));
  const agent = await connectAgent({
    edge: dev.addresses.edge,
    tunnels: [
      { name: 'busy', proto: 'tcp', port: busy, local: `127.0.0.1:${echoPort}` },
      { name: 'free', proto: 'tcp', port: free, local: `127.0.0.1:${echoPort}` },
      { name: 'web', proto: 'http', host: 'web', local: `127.0.0.1:${echoPort}` },
    ],
  });
  assert.equal(agent.welcome.tunnels[0].error, `porta ${busy} indisponível`);
  assert.equal(agent.welcome.tunnels[1].error, '');
  assert.equal((await tcpExchange(free, 'eco')).toString(), 'eco');

  // Dropped as a network failure would: no close frame.
  const [{ id }] = await admin(dev, 'agents');
  const res = await fetch(`${dev.addresses.edge}/_admin/connections/${id}/drop`, { method: 'POST' });
  assert.deepEqual(await res.json(), { dropped: true });
  assert.equal(await agent.closed, 1006);
  await new Promise((r) => setTimeout(r, 50));
  await assert.rejects(tcpExchange(free, 'x'), { code: 'ECONNREFUSED' });
  assert.equal((await visit(dev, 'web.localhost')).status, 404);
  assert.deepEqual(await admin(dev, 'agents'), []);
});

test('host and port conflicts: another ticket is refused, the same ticket takes over', LIMIT, async (t) => {
  const dev = await withDev(t);
  const reply = (text) => http.createServer((req, res) => res.end(text));
  const [oldApp, newApp] = [await listenOn(t, reply('antigo')), await listenOn(t, reply('novo'))];
  const port = await freePort();
  const tunnelsTo = (appPort) => [
    { name: 'x', proto: 'http', host: 'x', local: `127.0.0.1:${appPort}` },
    { name: 't', proto: 'tcp', port, local: `127.0.0.1:${appPort}` },
  ];
  const first = await agentFor(t, dev, { ticket: 'A', tunnels: tunnelsTo(oldApp) });
  assert.deepEqual(first.welcome.tunnels.map((s) => s.error), ['', '']);

  const stranger = await agentFor(t, dev, { ticket: 'B', tunnels: [...tunnelsTo(newApp), { name: 'y', proto: 'http', host: 'y' }] });
  assert.deepEqual(stranger.welcome.tunnels.map((s) => s.error), ['host x já está em uso', `porta ${port} já está em uso`, '']);
  assert.equal((await visit(dev, 'x.localhost')).body, 'antigo');

  const again = await agentFor(t, dev, { ticket: 'A', tunnels: tunnelsTo(newApp) });
  assert.deepEqual(again.welcome.tunnels.map((s) => s.error), ['', '']);
  assert.equal((await visit(dev, 'x.localhost')).body, 'novo');
  const raw = await tcpExchange(port, 'GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n');
  assert.match(raw.toString(), /novo$/);
  const old = await admin(dev, `connections/1`);
  assert.deepEqual(old.tunnels.map((s) => s.error), ['assumido por outra conexão', 'assumido por outra conexão']);

  // The old connection going away must not take the new owner's routes along.
  await first.close();
  await new Promise((r) => setTimeout(r, 50));
  assert.equal((await visit(dev, 'x.localhost')).body, 'novo');
});

test('many concurrent visitors through one agent keep every byte', LIMIT, async (t) => {
  const dev = await withDev(t);
  const echoPort = await listenOn(t, net.createServer({ allowHalfOpen: true }, (s) => s.pipe(s)));
  const port = await freePort();
  await agentFor(t, dev, { tunnels: [{ name: 'eco', proto: 'tcp', port, local: `127.0.0.1:${echoPort}` }] });
  await Promise.all(
    Array.from({ length: 12 }, async (_, i) => {
      const data = crypto.randomBytes(2 * 1024 * 1024 + i * 7919);
      const back = await tcpExchange(port, data);
      assert.equal(back.length, data.length);
      assert.equal(sha(back), sha(data));
    }),
  );
  assert.equal((await admin(dev, 'agents'))[0].streams_opened, 12);
});

test('the edge sends NOPs and ends connections that break the rules', LIMIT, async (t) => {
  const dev = await withDev(t, { keepaliveMs: 20, keepaliveTimeoutMs: 150 });
  const url = `${dev.addresses.edge.replace('http', 'ws')}/_wendmark/connect`;
  const open = async () => {
    const ws = new WebSocket(url, { perMessageDeflate: false });
    await once(ws, 'open');
    const frames = [];
    const d = new FrameDecoder((cmd, id) => frames.push([cmd, id]));
    ws.on('message', (m) => d.push(m));
    return { ws, frames, closed: once(ws, 'close').then(([code]) => code) };
  };

  const silent = await open(); // never sends a frame
  assert.equal(await silent.closed, 1006, 'dropped without a close frame');
  assert.ok(silent.frames.filter(([cmd, id]) => cmd === CMD.NOP && id === 0).length >= 3);

  const text = await open();
  text.ws.send('olá');
  assert.equal(await text.closed, 1003);

  const bad = await open();
  bad.ws.send(Buffer.from([1, CMD.NOP, 0, 0, 0, 0, 0, 0]));
  assert.equal(await bad.closed, 1002);

  // Frames may span WebSocket messages: a SYN sent in two halves is one frame.
  const split = await open();
  const syn = encodeFrame(CMD.SYN, 3);
  split.ws.send(syn.subarray(0, 3));
  split.ws.send(syn.subarray(3));
  await new Promise((r) => setTimeout(r, 30));
  assert.equal((await admin(dev, 'connections')).at(-1).state, 'handshake');
  split.ws.close();
});
