import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { once } from 'node:events';
import { fileURLToPath } from 'node:url';
import { connectAgent } from '../src/testing/agent.js';
import { MAIN, startCli } from '../src/testing/cli.js';

// Network tests fail rather than hang when something stalls.
const LIMIT = { timeout: 30_000 };


const exitCode = (child) => (child.exitCode !== null ? child.exitCode : once(child, 'exit').then(([code]) => code));

// Sends one CONNECT through the proxy; resolves with the status line and the socket.
function proxyConnect(proxy, target) {
  const [host, port] = proxy.split(':');
  return new Promise((resolve, reject) => {
    const s = net.connect({ host, port: Number(port) }, () => s.write(`CONNECT ${target} HTTP/1.1\r\nHost: ${target}\r\n\r\n`));
    let got = '';
    const onData = (c) => {
      got += c.toString('latin1');
      const end = got.indexOf('\r\n\r\n');
      if (end < 0) return;
      s.off('data', onData);
      resolve({ status: got.slice(0, got.indexOf('\r\n')), socket: s });
    };
    s.on('data', onData);
    s.on('error', reject);
  });
}

test('ready line, admin API and CONNECT proxy; SIGTERM ends cleanly', LIMIT, async (t) => {
  const { child, ready } = await startCli(t, ['--ticket', 'a', '--ticket', 'b', '--proxy-listen', '127.0.0.1:0']);
  assert.deepEqual(Object.keys(ready), ['edge', 'http', 'proxy']);
  assert.match(ready.edge, /^http:\/\/127\.0\.0\.1:\d+$/);
  assert.match(ready.http, /^127\.0\.0\.1:\d+$/);
  assert.deepEqual(await (await fetch(`${ready.edge}/_admin/agents`)).json(), []);

  const refused = await connectAgent({ edge: ready.edge, ticket: 'c' });
  assert.equal(refused.welcome.error, 'ticket inválido');

  // Through the proxy to the edge's own admin API.
  const edgeTarget = ready.edge.replace('http://', '');
  const { status, socket } = await proxyConnect(ready.proxy, edgeTarget);
  assert.equal(status, 'HTTP/1.1 200 Connection Established');
  socket.write(`GET /_admin/agents HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`);
  let reply = '';
  socket.on('data', (c) => (reply += c));
  await once(socket, 'end');
  assert.match(reply, /^HTTP\/1\.1 200 OK/);

  // Only loopback targets are served; nothing is dialled for others.
  assert.equal((await proxyConnect(ready.proxy, 'example.invalid:80')).status, 'HTTP/1.1 403 Forbidden');
  const seen = await (await fetch(`${ready.edge}/_admin/proxy`)).json();
  assert.deepEqual(
    seen.map((r) => [r.target, r.result]),
    [
      [edgeTarget, '200'],
      ['example.invalid:80', '403 Forbidden'],
    ],
  );

  child.kill('SIGTERM');
  assert.equal(await exitCode(child), 0);
});

test('restarts on the same edge port right after the previous process was killed', LIMIT, async (t) => {
  const first = await startCli(t, []);
  const agent = await connectAgent({ edge: first.ready.edge });
  assert.equal(agent.welcome.error, '');
  first.child.kill('SIGKILL');
  await agent.closed;

  const port = new URL(first.ready.edge).port;
  const second = await startCli(t, ['--edge-listen', `127.0.0.1:${port}`]);
  assert.equal(second.ready.edge, first.ready.edge);
  const back = await connectAgent({ edge: second.ready.edge });
  assert.equal(back.welcome.error, '');
  await back.close();
});

test('TLS: the edge serves wss with the given certificate', LIMIT, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'devserver-tls-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const [cert, key] = [path.join(dir, 'cert.pem'), path.join(dir, 'key.pem')];
  try {
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });
  } catch {
    t.skip('openssl indisponível');
    return;
  }
  const { ready } = await startCli(t, ['--tls-cert', cert, '--tls-key', key]);
  assert.match(ready.edge, /^https:\/\//);
  const agent = await connectAgent({ edge: ready.edge, ca: fs.readFileSync(cert), tunnels: [{ name: 'a', proto: 'http', host: 'a' }] });
  assert.equal(agent.welcome.tunnels[0].url, `http://a.localhost:${ready.http.split(':')[1]}`);
  await agent.close();
  await assert.rejects(connectAgent({ edge: ready.edge }), /self-signed|certificate/);
});

test('bad options end with status 2', LIMIT, async () => {
  for (const args of [
    ['--nope'],
    ['--tls-cert', 'x.pem'],
    ['--keepalive-ms', 'abc'],
    ['--edge-listen', 'sem-porta'],
    ['--state', 'x.json'], // panel options need --panel-listen
    ['--panel-listen', 'sem-porta'],
    ['--panel-listen', '127.0.0.1:0', '--ts-window-seconds', '-1'],
  ]) {
    const child = spawn(process.execPath, [MAIN, ...args], { stdio: 'ignore' });
    const [code] = await once(child, 'exit');
    assert.equal(code, 2, args.join(' '));
  }
});
