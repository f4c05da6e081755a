// Pairing with the panel: `enroll` against the development panel, the agent.json it leaves behind,
// and the refusals a user can act on (with nothing written).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { runAgent } from './lib/agent.mjs';
import { freePort, startEdge } from './lib/net.mjs';

const LIMIT = { timeout: 60_000 };
const REQUIRED = 'erro: -server e -token são obrigatórios (copie o comando do painel)\n';

let dir;
let seq = 0;
before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'wm-e2e-enroll-'));
});
after(() => fs.rmSync(dir, { recursive: true, force: true }));

// A fresh directory for one run; the default configuration locations point into it too, so no run
// can reach the real ones.
function scratch() {
  const d = path.join(dir, String(++seq));
  fs.mkdirSync(d);
  return d;
}

function enroll(args, { home, env = {}, user }) {
  return runAgent(['enroll', ...args], {
    env: { ProgramData: '', XDG_CONFIG_HOME: path.join(home, 'xdg'), HOME: home, ...env },
    user,
  });
}

async function startPanel(t) {
  const dev = await startEdge(t, { panelListen: '127.0.0.1:0' });
  const panel = dev.addresses.panel;
  const call = async (method, what, body) => {
    const res = await fetch(`${panel}/_admin/${what}`, { method, body: body === undefined ? undefined : JSON.stringify(body) });
    const json = await res.json();
    if (!res.ok) throw new Error(`admin ${method} ${what}: ${res.status} ${JSON.stringify(json)}`);
    return json;
  };
  return {
    url: panel,
    token: async (name = '') => (await call('POST', 'tokens', { name })).token,
    machines: () => call('GET', 'machines'),
    requests: () => call('GET', 'requests'),
    fault: (canned) => call('PUT', 'fault', canned),
  };
}

// The Ed25519 public key of a 32-byte seed, URL-safe Base64 without padding.
function publicKeyOf(seed) {
  const pkcs8 = Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), seed]);
  const key = crypto.createPublicKey(crypto.createPrivateKey({ key: pkcs8, format: 'der', type: 'pkcs8' }));
  return key.export({ format: 'der', type: 'spki' }).subarray(-32).toString('base64url');
}

const success = (name, config) => `Máquina "${name}" pareada com sucesso.\nConfiguração: ${config}\nAgora rode: wendmark-agent run\n`;
const mode = (p) => fs.statSync(p).mode & 0o777;

test('enroll pairs and writes agent.json; a second one needs -force, and a used token is refused', LIMIT, async (t) => {
  const panel = await startPanel(t);
  const home = scratch();
  const config = path.join(home, 'sub', 'agent.json');
  const token = await panel.token('caixa-1');

  const r = await enroll(['-server', `${panel.url}//`, '-token', token, '-config', config], { home });
  assert.equal(r.stderr, '');
  assert.equal(r.code, 0);
  assert.equal(r.stdout, success('caixa-1', config));

  assert.equal(mode(path.dirname(config)), 0o700);
  assert.equal(mode(config), 0o600);
  assert.deepEqual(fs.readdirSync(path.dirname(config)), ['agent.json']);
  const text = fs.readFileSync(config, 'utf8');
  assert.ok(!text.includes(token), 'the installation token must not be stored');
  assert.ok(!text.endsWith('\n'));
  const saved = JSON.parse(text);
  assert.deepEqual(Object.keys(saved), ['server', 'machine_id', 'private_key', 'mesh_key', 'mesh_tun', 'mesh_ifname', 'mesh_listen_port']);
  assert.equal(saved.server, panel.url);
  assert.match(saved.private_key, /^[A-Za-z0-9+/]{43}=$/);
  const seed = Buffer.from(saved.private_key, 'base64');
  assert.equal(seed.length, 32);
  assert.match(saved.mesh_key, /^[0-9a-f]{64}$/);
  assert.deepEqual([saved.mesh_tun, saved.mesh_ifname, saved.mesh_listen_port], [false, '', 0]);

  const [machine] = await panel.machines();
  assert.equal(saved.machine_id, machine.id);
  assert.equal(machine.name, 'caixa-1');
  assert.equal(machine.public_key, publicKeyOf(seed));
  assert.equal(machine.hostname, os.hostname());
  assert.equal(machine.version, '0.2.0');

  // Already paired: refused before anything reaches the panel, the file untouched.
  const seen = (await panel.requests()).length;
  const again = await enroll(['-server', panel.url, '-token', await panel.token(), '-config', config], { home });
  assert.equal(again.code, 1);
  assert.equal(again.stderr, `erro: esta máquina já está pareada (${config}); use -force para substituir\n`);
  assert.equal(again.stdout, '');
  assert.equal((await panel.requests()).length, seen);
  assert.equal(fs.readFileSync(config, 'utf8'), text);

  // -force with the token already used: the panel refuses and the old pairing stays.
  const used = await enroll(['-server', panel.url, '-token', token, '-config', config, '-force'], { home });
  assert.equal(used.code, 1);
  assert.equal(used.stderr, 'erro: painel respondeu 401 INVALID_TOKEN: token de instalação já foi usado\n');
  assert.equal(fs.readFileSync(config, 'utf8'), text);

  // -force with a fresh token re-pairs: a new machine and new keys. A readable leftover of an
  // earlier failed save must not pass its mode on to the new file.
  fs.writeFileSync(`${config}.tmp`, 'sobra', { mode: 0o644 });
  fs.chmodSync(`${config}.tmp`, 0o644);
  const forced = await enroll(['-server', panel.url, '-token', await panel.token('caixa-2'), '-config', config, '-force'], { home });
  assert.equal(forced.stderr, '');
  assert.equal(forced.code, 0);
  assert.equal(forced.stdout, success('caixa-2', config));
  const repaired = JSON.parse(fs.readFileSync(config, 'utf8'));
  const machines = await panel.machines();
  assert.equal(machines.length, 2);
  assert.equal(repaired.machine_id, machines[1].id);
  assert.notEqual(repaired.machine_id, saved.machine_id);
  assert.notEqual(repaired.private_key, saved.private_key);
  assert.notEqual(repaired.mesh_key, saved.mesh_key);
  assert.equal(machines[1].public_key, publicKeyOf(Buffer.from(repaired.private_key, 'base64')));
  assert.equal(mode(config), 0o600);
  assert.deepEqual(fs.readdirSync(path.dirname(config)), ['agent.json']);
});

test('-server and -token are both required, checked before anything else', LIMIT, async (t) => {
  const panel = await startPanel(t);
  const home = scratch();
  const programData = path.join(home, 'pd');
  for (const args of [['-server', panel.url], ['-token', 'T'], [], ['-server', panel.url, '-token', '']]) {
    const r = await enroll(args, { home, env: { ProgramData: programData } });
    assert.equal(r.code, 1, JSON.stringify(args));
    assert.equal(r.stderr, REQUIRED, JSON.stringify(args));
    assert.equal(r.stdout, '');
  }
  assert.deepEqual(await panel.requests(), []);
  assert.deepEqual(fs.readdirSync(home), []);
});

test('enroll -h lists the flags; an unknown flag is status 2', LIMIT, async () => {
  const usages = ['URL da API do painel (obrigatório)', 'token de instalação gerado no painel (obrigatório)', 'arquivo de configuração', 'substitui um pareamento existente'];
  const help = await runAgent(['enroll', '-h']);
  assert.equal(help.code, 0);
  for (const u of usages) assert.ok((help.stdout + help.stderr).includes(u), `falta ${JSON.stringify(u)}`);
  const bad = await runAgent(['enroll', '-nope']);
  assert.equal(bad.code, 2);
  assert.ok(bad.stderr.includes('flag provided but not defined: -nope'), bad.stderr);
});

test('without -config an elevated enroll writes to ProgramData', { ...LIMIT, skip: process.getuid?.() !== 0 && 'needs root (elevated)' }, async (t) => {
  const panel = await startPanel(t);
  const home = scratch();
  const programData = path.join(home, 'pd');
  const config = path.join(programData, 'Wendmark', 'agent.json');
  const r = await enroll(['-server', panel.url, '-token', await panel.token('padrao')], { home, env: { ProgramData: programData } });
  assert.equal(r.stderr, '');
  assert.equal(r.code, 0);
  assert.equal(r.stdout, success('padrao', config));
  assert.equal(mode(config), 0o600);
  assert.equal(mode(path.dirname(config)), 0o700);
  assert.equal(JSON.parse(fs.readFileSync(config, 'utf8')).server, panel.url);
  assert.deepEqual(fs.readdirSync(home), ['pd']);
});

// The tests run as root; this one drops to the unprivileged "nobody" to run the agent.
const NOBODY = { uid: 65534, gid: 65534 };
const notRoot = process.getuid?.() !== 0 && 'needs root, to run the agent as another user';

test('an unprivileged user pairs into a folder of its own, but not at the default location', { ...LIMIT, skip: notRoot }, async (t) => {
  const panel = await startPanel(t);
  fs.chmodSync(dir, 0o711); // mkdtemp's folder is owner-only; the agent must reach its own below
  const home = scratch();
  fs.chownSync(home, NOBODY.uid, NOBODY.gid);

  // The default location is for the elevated service; the refusal comes before the panel is asked.
  const refused = await enroll(['-server', panel.url, '-token', await panel.token()], { home, user: NOBODY });
  assert.equal(refused.stderr, 'erro: rode em um PowerShell aberto como Administrador\n');
  assert.equal(refused.code, 1);
  assert.deepEqual(await panel.requests(), []);
  assert.deepEqual(fs.readdirSync(home), []);

  const config = path.join(home, 'sub', 'agent.json');
  const r = await enroll(['-server', panel.url, '-token', await panel.token('usuario'), '-config', config], { home, user: NOBODY });
  assert.equal(r.stderr, '');
  assert.equal(r.code, 0);
  assert.equal(r.stdout, success('usuario', config));
  const st = fs.statSync(config);
  assert.deepEqual([st.uid, st.mode & 0o777], [NOBODY.uid, 0o600]);
  assert.equal(mode(path.dirname(config)), 0o700);
  const [machine] = await panel.machines();
  assert.equal(JSON.parse(fs.readFileSync(config, 'utf8')).machine_id, machine.id);
});

test('failures a user can act on: status 1, one "erro:" line, nothing written', LIMIT, async (t) => {
  const panel = await startPanel(t);
  const closed = `http://127.0.0.1:${await freePort()}`;
  const cases = [
    ['unreachable panel', async () => ({ server: closed, token: 'T' }), /^erro: .+\n$/],
    ['unknown token', async () => ({ server: panel.url, token: 'nao-existe' }), /^erro: painel respondeu 401 INVALID_TOKEN: token de instalação inválido\n$/],
    [
      'answer that is not JSON',
      async () => {
        await panel.fault({ path: '/api/agent/enroll', status: 200, body: '<html>ok</html>', content_type: 'text/html' });
        return { server: panel.url, token: await panel.token() };
      },
      /^erro: .+\n$/,
    ],
    [
      'panel error page',
      async () => {
        await panel.fault({ path: '/api/agent/enroll', status: 502, body: '<h1>Bad Gateway</h1>', content_type: 'text/html' });
        return { server: panel.url, token: await panel.token() };
      },
      /^erro: painel respondeu 502 : \n$/,
    ],
  ];
  for (const [name, setup, message] of cases) {
    const home = scratch();
    const config = path.join(home, 'sub', 'agent.json');
    const { server, token } = await setup();
    const r = await enroll(['-server', server, '-token', token, '-config', config], { home });
    assert.equal(r.timedOut, false, name);
    assert.equal(r.code, 1, `${name}: ${r.stderr}`);
    assert.match(r.stderr, message, name);
    assert.equal(r.stdout, '', name);
    assert.deepEqual(fs.readdirSync(home), [], `${name}: something was written`);
  }
  assert.deepEqual(await panel.machines(), []);
});

test('a file that cannot be saved after pairing says the machine is paired', LIMIT, async (t) => {
  const panel = await startPanel(t);
  const home = scratch();
  fs.writeFileSync(path.join(home, 'arquivo'), '');
  const config = path.join(home, 'arquivo', 'agent.json');
  const r = await enroll(['-server', panel.url, '-token', await panel.token('caixa-3'), '-config', config], { home });
  assert.equal(r.code, 1);
  assert.ok(r.stderr.startsWith(`erro: pareado no painel, mas falhou ao gravar ${config}: `), r.stderr);
  assert.equal(r.stderr.split('\n').length, 2, r.stderr);
  const machines = await panel.machines();
  assert.equal(machines.length, 1);
  assert.equal(machines[0].name, 'caixa-3');
});
