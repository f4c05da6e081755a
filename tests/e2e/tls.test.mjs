// The edge over TLS: a certificate for "localhost" from a certificate
// authority made for this test, trusted through SSL_CERT_FILE.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ACTIVE, LOST, startAgent } from './lib/agent.mjs';
import { httpApp, startEdge, visit } from './lib/net.mjs';

const LIMIT = { timeout: 90_000 };

let dir;
let pki = null; // { ca, cert, key } file paths
before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'wm-e2e-tls-'));
  const f = (name) => path.join(dir, name);
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  const run = (args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  try {
    run(['req', '-x509', ...ec, '-keyout', f('ca.key'), '-out', f('ca.pem'), '-days', '2', '-subj', '/CN=Wendmark e2e CA',
      '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
    run(['req', ...ec, '-keyout', f('edge.key'), '-out', f('edge.csr'), '-subj', '/CN=localhost']);
    fs.writeFileSync(f('edge.ext'), 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n');
    run(['x509', '-req', '-in', f('edge.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'), '-set_serial', '2', '-days', '2',
      '-extfile', f('edge.ext'), '-out', f('edge.pem')]);
    pki = { ca: f('ca.pem'), cert: f('edge.pem'), key: f('edge.key') };
  } catch (err) {
    pki = null;
    console.error(`openssl indisponível ou falhou: ${err.message}`);
  }
});
after(() => fs.rmSync(dir, { recursive: true, force: true }));

async function tlsEdge(t) {
  return startEdge(t, { tls: { cert: fs.readFileSync(pki.cert), key: fs.readFileSync(pki.key) } });
}

test('wss and https edges work when the CA is trusted', LIMIT, async (t) => {
  if (!pki) return t.skip('sem openssl');
  const dev = await tlsEdge(t);
  const port = new URL(dev.addresses.edge).port;
  const appPort = await httpApp(t);
  for (const scheme of ['wss', 'https']) {
    const agent = startAgent(t, ['tunnel', '-edge', `${scheme}://localhost:${port}`, '-ticket', scheme, '-http', `${scheme}=${appPort}`], {
      env: { SSL_CERT_FILE: pki.ca },
    });
    await agent.waitFor({ msg: ACTIVE }, { timeoutMs: 20_000 });
    const res = await visit(dev, `${scheme}.localhost`);
    assert.equal(res.status, 200, scheme);
    assert.equal((await agent.stop('SIGTERM')).code, 0, agent.stderr);
  }
});

test('an edge certificate that does not verify is retried, not accepted and not fatal', LIMIT, async (t) => {
  if (!pki) return t.skip('sem openssl');
  const dev = await tlsEdge(t);
  const port = new URL(dev.addresses.edge).port;
  const cases = [
    ['CA not trusted', `wss://localhost:${port}`, {}],
    ['name does not match (certificate is for localhost)', `wss://127.0.0.1:${port}`, { SSL_CERT_FILE: pki.ca }],
  ];
  for (const [name, url, env] of cases) {
    const agent = startAgent(t, ['tunnel', '-edge', url, '-ticket', 'T', '-http', 'app=1'], { env });
    const lost = await agent.waitFor({ msg: LOST }, { count: 2, timeoutMs: 30_000 });
    for (const r of lost) assert.match(r.err, /certif/i, `${name}: ${r.err}`);
    assert.equal(agent.exitStatus, null, `${name}: o agente terminou\n${agent.stderr}`);
    assert.equal(agent.find({ msg: ACTIVE }).length, 0, name);
    assert.equal(dev.edge.connections.size, 0, name); // no WebSocket got through
    assert.equal((await agent.stop('SIGINT')).code, 0, agent.stderr);
  }
});
