// The tunnel command against the development edge: what it announces, how it
// reaches the edge, and how it serves visitors of HTTP and TCP tunnels.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ACTIVE, LOCAL_DOWN, REFUSED, startAgent } from './lib/agent.mjs';
import { admin, busyPort, connect, echoServer, freePort, httpApp, publicHttpPort, readToEnd, startEdge, tcpExchange, visit } from './lib/net.mjs';

const LIMIT = { timeout: 90_000 };
const CONNECT_PATH = '/_wendmark/connect';

test('announces HTTP tunnels then TCP tunnels in command-line order and serves both', LIMIT, async (t) => {
  const dev = await startEdge(t, { tickets: ['T'] });
  const appPort = await httpApp(t);
  const echo = await echoServer(t);
  const [p1, p2] = [await freePort(), await freePort()];

  const agent = startAgent(t, [
    'tunnel', '-edge', dev.addresses.edge, '-ticket', 'T',
    '-tcp', `${p1}=${echo.port}`,
    '-http', `app=${appPort}`,
    '-tcp', `+${p2}=127.0.0.1:22`,
    '-http', 'a=b=c',
  ]);
  const active = await agent.waitFor({ msg: ACTIVE }, { count: 4, timeoutMs: 20_000 });

  const [conn] = await admin(dev, 'agents');
  assert.equal(conn.user_agent, 'WendmarkAgent/0.2.0');
  assert.equal(conn.path, CONNECT_PATH);
  // The hello exactly as sent: key order, no "port" on HTTP tunnels, no "host" on TCP ones.
  assert.equal(
    JSON.stringify(conn.hello),
    JSON.stringify({
      version: 1,
      ticket: 'T',
      agent_version: '0.2.0',
      tunnels: [
        { name: 'app', proto: 'http', host: 'app' },
        { name: 'a', proto: 'http', host: 'a' },
        { name: `tcp-${p1}`, proto: 'tcp', port: p1 },
        { name: `tcp-+${p2}`, proto: 'tcp', port: p2 },
      ],
    }),
  );

  // One "túnel ativo" per status, in the edge's order, with the edge's URL and the normalised local address.
  const urls = Object.fromEntries(conn.welcome.tunnels.map((s) => [s.name, s.url]));
  assert.deepEqual(
    active.map((r) => [r.tunel, r.url, r.local]),
    [
      ['app', urls.app, `127.0.0.1:${appPort}`],
      ['a', urls.a, 'b=c'],
      [`tcp-${p1}`, `tcp://127.0.0.1:${p1}`, `127.0.0.1:${echo.port}`],
      [`tcp-+${p2}`, `tcp://127.0.0.1:${p2}`, '127.0.0.1:22'],
    ],
  );
  for (const r of active) {
    assert.deepEqual(r.keys, ['time', 'level', 'msg', 'tunel', 'url', 'local']);
    assert.equal(r.level, 'INFO');
    assert.match(r.time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)$/);
  }
  assert.match(agent.stderr, /^time=\S+ level=INFO msg="túnel ativo" tunel=a url=\S+ local="b=c"$/m);

  // HTTP: the request and the answer pass unchanged.
  const res = await visit(dev, 'app.localhost', { method: 'POST', path: '/caminho?q=1', body: 'olá, mundo' });
  assert.equal(res.status, 200);
  assert.equal(res.headers['x-app'], 'e2e');
  assert.deepEqual(JSON.parse(res.body), { method: 'POST', url: '/caminho?q=1', host: 'app.localhost', body: 'olá, mundo' });

  // TCP: an echo, including the visitor's half-close.
  const data = crypto.randomBytes(200_000);
  assert.ok((await tcpExchange(p1, data)).equals(data));

  assert.equal(agent.find({ level: 'WARN' }).length + agent.find({ level: 'ERROR' }).length, 0, agent.stderr);
});

test('edge URL forms: trailing slashes, a path prefix, ws and http schemes', LIMIT, async (t) => {
  const dev = await startEdge(t);
  const port = new URL(dev.addresses.edge).port;
  const cases = [
    [`http://127.0.0.1:${port}`, CONNECT_PATH],
    [`http://127.0.0.1:${port}//`, CONNECT_PATH],
    [`ws://127.0.0.1:${port}/`, CONNECT_PATH],
    [`ws://127.0.0.1:${port}/base`, `/base${CONNECT_PATH}`],
    [`http://127.0.0.1:${port}/a/b///`, `/a/b${CONNECT_PATH}`],
  ];
  for (const [url, wantPath] of cases) {
    const ticket = `t-${crypto.randomUUID()}`;
    const agent = startAgent(t, ['tunnel', '-edge', url, '-ticket', ticket, '-http', 'site=1']);
    await agent.waitFor({ msg: ACTIVE, tunel: 'site' }, { timeoutMs: 20_000 });
    const conn = (await admin(dev, 'agents')).find((c) => c.hello.ticket === ticket);
    assert.equal(conn?.path, wantPath, url);
    assert.equal(conn.user_agent, 'WendmarkAgent/0.2.0', url);
    const st = await agent.stop('SIGINT');
    assert.equal(st.code, 0, `${url}\n${agent.stderr}`);
  }
});

test('a ticket file, trimmed, wins over -ticket', LIMIT, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'wm-e2e-ticket-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, 'ticket');
  fs.writeFileSync(file, '\n  bom-ticket \t\r\n');

  const dev = await startEdge(t, { tickets: ['bom-ticket'] });
  const agent = startAgent(t, ['tunnel', '-edge', dev.addresses.edge, '-ticket', 'ticket-errado', '-ticket-file', file, '-http', 'app=1']);
  await agent.waitFor({ msg: ACTIVE, tunel: 'app' }, { timeoutMs: 20_000 });
  const [conn] = await admin(dev, 'agents');
  assert.equal(conn.hello.ticket, 'bom-ticket');
});

test('an unreachable local application: one 502 for HTTP visitors, a bare close for TCP ones', LIMIT, async (t) => {
  const dev = await startEdge(t);
  const dead = await freePort();
  const publicTcp = await freePort();
  const agent = startAgent(t, ['tunnel', '-edge', dev.addresses.edge, '-ticket', 'T', '-http', `app=${dead}`, '-tcp', `${publicTcp}=${dead}`]);
  await agent.waitFor({ msg: ACTIVE }, { count: 2, timeoutMs: 20_000 });

  // Two pipelined requests still get exactly one answer, then the connection closes.
  const body = `O agente Wendmark está conectado, mas nada respondeu em 127.0.0.1:${dead}.\n`;
  const bytes = Buffer.byteLength(body, 'utf8');
  assert.ok(bytes > body.length);
  const visitor = await connect(publicHttpPort(dev));
  const answer = readToEnd(visitor);
  visitor.write('GET / HTTP/1.1\r\nHost: app.localhost\r\n\r\nGET /dois HTTP/1.1\r\nHost: app.localhost\r\n\r\n');
  assert.equal(
    (await answer).toString('utf8'),
    'HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\n' +
      `Content-Length: ${bytes}\r\nConnection: close\r\n\r\n${body}`,
  );
  visitor.destroy();

  const warn = await agent.waitFor({ msg: LOCAL_DOWN, tunel: 'app' });
  assert.equal(warn.level, 'WARN');
  assert.deepEqual(warn.keys, ['time', 'level', 'msg', 'tunel', 'local', 'err']);
  assert.equal(warn.local, `127.0.0.1:${dead}`);
  assert.ok(warn.err.length > 0);

  // TCP: the visitor's bytes go nowhere and nothing comes back before the close.
  const got = await tcpExchange(publicTcp, Buffer.from('alguém aí?\n'));
  assert.equal(got.length, 0);
  const tcpWarn = await agent.waitFor({ msg: LOCAL_DOWN, tunel: `tcp-${publicTcp}` });
  assert.equal(tcpWarn.local, `127.0.0.1:${dead}`);
  assert.equal(agent.find({ msg: LOCAL_DOWN }).length, 2, agent.stderr);
});

test('tunnels the edge refuses are logged once each while the others work', LIMIT, async (t) => {
  const dev = await startEdge(t);
  const appPort = await httpApp(t);
  const taken = await busyPort(t);
  const agent = startAgent(t, [
    'tunnel', '-edge', dev.addresses.edge, '-ticket', 'T',
    '-http', ' =1',
    '-http', `app=${appPort}`,
    '-tcp', `${taken}=22`,
    '-tcp', '4294967297=22', // announced as given, never cut to 32 bits (that would be port 1)
  ]);
  await agent.waitFor({ msg: ACTIVE, tunel: 'app' }, { timeoutMs: 20_000 });
  const refused = await agent.waitFor({ msg: REFUSED }, { count: 3 });
  assert.deepEqual(
    refused.map((r) => [r.level, r.tunel, r.err, r.keys.slice(3).join(',')]),
    [
      ['ERROR', ' ', 'túnel http sem host', 'tunel,err'],
      ['ERROR', `tcp-${taken}`, `porta ${taken} indisponível`, 'tunel,err'],
      ['ERROR', 'tcp-4294967297', 'porta 4294967297 inválida', 'tunel,err'],
    ],
  );
  const [conn] = await admin(dev, 'agents');
  assert.deepEqual(conn.hello.tunnels.at(-1), { name: 'tcp-4294967297', proto: 'tcp', port: 4294967297 });
  assert.match(agent.stderr, /level=ERROR msg="túnel recusado" tunel=" " err="túnel http sem host"\n/);

  const res = await visit(dev, 'app.localhost');
  assert.equal(res.status, 200);
  assert.equal(agent.find({ msg: REFUSED }).length, 3);
  assert.equal(agent.find({ msg: ACTIVE }).length, 1);
});

test('a tunnel name given twice is served with the later local address', LIMIT, async (t) => {
  const dev = await startEdge(t);
  const first = await httpApp(t);
  const second = await echoServer(t); // answers a request with the request itself
  const agent = startAgent(t, ['tunnel', '-edge', dev.addresses.edge, '-ticket', 'T', '-http', `app=${first}`, '-http', `app=${second.port}`]);
  const active = await agent.waitFor({ msg: ACTIVE }, { timeoutMs: 20_000 });
  assert.equal(active.local, `127.0.0.1:${second.port}`);
  await agent.waitFor({ msg: REFUSED, tunel: 'app' }); // the edge takes the host once per hello

  const visitor = await connect(publicHttpPort(dev));
  const back = readToEnd(visitor);
  const request = 'GET /eco HTTP/1.1\r\nHost: app.localhost\r\n\r\n';
  visitor.end(request);
  assert.equal((await back).toString(), request);
  visitor.destroy();
});
