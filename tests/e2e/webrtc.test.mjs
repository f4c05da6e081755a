// WebRTC data channels with headless Chromium as the offerer, inside a network namespace this test
// makes. The answerer is a "rig" speaking JSON lines (lib/webrtc-signal.mjs): the C++ one named by
// WENDMARK_WEBRTC_RIG, and always the stand-in (webrtc/standin-rig.mjs, Chromium answering) so that
// the harness itself is checked. Each scenario runs against each rig.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { REPO } from './lib/agent.mjs';
import { createWebrtcNetns, launchChromium, webrtcUnavailable } from './lib/chromium.mjs';
import { Session, wsUnavailable } from './lib/webrtc-signal.mjs';

const STANDIN = path.join(REPO, 'tests/e2e/webrtc/standin-rig.mjs');
const RIG = process.env.WENDMARK_WEBRTC_RIG;
const unavailable = wsUnavailable() ?? (await webrtcUnavailable());

function rigSkip() {
  if (unavailable) return unavailable;
  if (!RIG) return 'WENDMARK_WEBRTC_RIG não definido: só o stand-in roda';
  try {
    fs.accessSync(RIG, fs.constants.X_OK);
  } catch {
    return `rig não encontrado: ${RIG}`;
  }
  return false;
}

const RIGS = [
  { name: 'stand-in (Chromium)', argv: [process.execPath, STANDIN, '90'], announcesReady: true, skip: unavailable ?? false },
  { name: 'rig C++', argv: [path.resolve(RIG ?? 'rig')], announcesReady: false, skip: rigSkip() },
];

const CHANNELS = ['screen', 'input'];
const TURN_PORT = 3478;
const TURN_USER = { username: 'test', credential: 'secret' };

// A page and a rig in a fresh namespace; everything goes when the test ends.
async function session(t, rig, { config = {}, page = {}, ns = null, ...hooks } = {}) {
  ns ??= await createWebrtcNetns(t);
  const sock = path.join(ns.dir, 'sinal.sock');
  const s = await Session.start({
    listen: { path: sock },
    rig: { argv: [...ns.prefix, ...rig.argv] },
    config: { iceServers: [], iceTransportPolicy: 'all', ...config },
    page: { channels: CHANNELS, iceServers: [], iceTransportPolicy: 'all', ...page },
    waitRigReady: rig.announcesReady,
    ...hooks,
  });
  t.after(() => {
    // WENDMARK_WEBRTC_TRACE=1 shows what each side said, for a rig under construction.
    if (process.env.WENDMARK_WEBRTC_TRACE) {
      for (const e of s.rig.events) t.diagnostic(`rig: ${JSON.stringify(e).slice(0, 300)}`);
      for (const e of s.page.events) t.diagnostic(`página: ${JSON.stringify(e).slice(0, 300)}`);
    }
    return s.close();
  });
  const port = await ns.forward(sock);
  const browser = launchChromium({ url: Session.pageUrl(port), prefix: ns.prefix, lifeMs: 60_000 });
  t.after(() => browser.kill());
  return s;
}

// Both sides saw every channel open.
async function channelsOpen(s, labels = CHANNELS) {
  await Promise.all(
    labels.flatMap((label) => [
      s.waitPage((e) => e.event === 'open' && e.label === label, 20_000, `a abertura de ${label}`),
      s.waitRig((e) => e.type === 'channel' && e.label === label, 20_000, `a abertura de ${label}`),
    ]),
  );
}

const rigStates = (s) => s.rig.events.filter((e) => e.type === 'state').map((e) => e.state);

// A coturn inside the namespace, on its 127.0.0.1, relaying to 127.0.0.1.
async function startTurn(ns) {
  const { child, stderr } = ns.spawn('turnserver', [
    `--user=${TURN_USER.username}:${TURN_USER.credential}`,
    '--realm=test',
    '--lt-cred-mech',
    '--listening-ip=127.0.0.1',
    '--relay-ip=127.0.0.1',
    `--listening-port=${TURN_PORT}`,
    '--allow-loopback-peers',
    '--no-tls',
    '--no-dtls',
    '--no-cli',
    '--log-file=stdout',
  ]);
  for (let i = 0; i < 50; i++) {
    if (child.exitCode !== null) throw new Error(`turnserver saiu: ${stderr()}`);
    if ((await ns.run('ss', ['-Hlun', `sport = :${TURN_PORT}`])).trim()) return;
    await sleep(100);
  }
  throw new Error('turnserver não abriu a porta');
}

// The offer with the first byte of its certificate fingerprint changed.
const breakFingerprint = (sdp) =>
  sdp.replace(/^(a=fingerprint:\S+ )([0-9A-Fa-f]{2})/m, (_, pre, b) => pre + (parseInt(b, 16) ^ 0xff).toString(16).toUpperCase().padStart(2, '0'));

for (const rig of RIGS) {
  describe(rig.name, { skip: rig.skip }, () => {
    test('canais abrem, ecoam cada tipo de mensagem, e a página fecha', { timeout: 60_000 }, async (t) => {
      const s = await session(t, rig, { page: { channels: [...CHANNELS, 'bench'] } });
      await channelsOpen(s, [...CHANNELS, 'bench']);
      const answer = await s.waitPage((e) => e.event === 'answer', 5000, 'a resposta');
      const max = answer.maxMessageSize;
      assert.ok(max >= 65536, `max-message-size ${max}`);

      const cases = [
        ['texto', { channel: 'screen', kind: 'text', text: 'olá' }],
        ['binário de 1000 bytes', { channel: 'screen', kind: 'binary', size: 1000 }],
        ['texto vazio', { channel: 'screen', kind: 'text', text: '' }],
        ['binário vazio', { channel: 'screen', kind: 'binary', size: 0 }],
        ['texto no outro canal', { channel: 'input', kind: 'text', text: '{"tecla":"ç"}' }],
        [`binário do tamanho máximo (${max})`, { channel: 'input', kind: 'binary', size: max }],
      ];
      for (const [name, c] of cases) {
        const r = await s.cmd({ cmd: 'echo', ...c });
        assert.ok(r.ok, `${name}: ${r.detail}`);
      }

      // More than the sender's 4 MiB ceiling, so that it has to wait for its buffer to drain.
      const blast = await s.cmd({ cmd: 'blast', bytes: 6 << 20, size: 60_000 }, 30_000);
      assert.ok(blast.ok, `rajada: ${blast.bytes} bytes`);

      const pathType = await s.waitRig((e) => e.type === 'path', 5000, 'o tipo de caminho');
      assert.match(pathType.candidateType, /^(host|prflx)$/);

      await s.cmd({ cmd: 'close' });
      await s.waitRig((e) => e.type === 'state' && e.state === 'closed', 10_000, 'o fim da conexão');
      s.toRig({ type: 'close' });
      assert.deepEqual(await s.rigExit(10_000), { code: 0, signal: null });
      assert.ok(!rigStates(s).includes('failed'), `estados do rig: ${rigStates(s)}`);
      assert.deepEqual(s.rig.events.filter((e) => e.type === 'error' || e.type === '_bad-line'), []);
    });

    test('o rig fecha: a página vê os canais e a conexão acabarem', { timeout: 60_000 }, async (t) => {
      const s = await session(t, rig, { page: { channels: [...CHANNELS, 'terminal'] } });
      await channelsOpen(s, [...CHANNELS, 'terminal']);
      s.toRig({ type: 'close' });
      assert.deepEqual(await s.rigExit(10_000), { code: 0, signal: null });
      assert.equal(rigStates(s).at(-1), 'closed');
      await Promise.all(
        [...CHANNELS, 'terminal'].map((label) => s.waitPage((e) => e.event === 'closed' && e.label === label, 10_000, `o fechamento de ${label}`)),
      );
      await s.waitPage((e) => e.event === 'state' && ['closed', 'failed', 'disconnected'].includes(e.state), 40_000, 'o fim da conexão');
    });

    test('só relay, por um coturn no namespace', { timeout: 60_000 }, async (t) => {
      const ns = await createWebrtcNetns(t);
      await startTurn(ns);
      const iceServers = [{ urls: `turn:127.0.0.1:${TURN_PORT}?transport=udp`, ...TURN_USER }];
      const relay = { iceServers, iceTransportPolicy: 'relay' };
      const s = await session(t, rig, { ns, config: relay, page: relay });
      await channelsOpen(s);
      const pathType = await s.waitRig((e) => e.type === 'path', 5000, 'o tipo de caminho');
      assert.equal(pathType.candidateType, 'relay');
      const r = await s.cmd({ cmd: 'echo', channel: 'screen', kind: 'binary', size: 20_000 });
      assert.ok(r.ok, r.detail);
    });

    test('sem candidatos a conexão falha no prazo do rig', { timeout: 60_000 }, async (t) => {
      const s = await session(t, rig, { config: { connectTimeout: 3000 }, dropCandidates: true });
      await s.waitPage((e) => e.event === '_offer', 20_000, 'a oferta');
      await s.waitRig((e) => e.type === 'state' && e.state === 'failed', 8000, 'a falha');
      assert.ok(!s.page.events.some((e) => e.event === 'open'));
    });

    test('impressão digital errada: o rig falha e nenhum canal abre', { timeout: 60_000 }, async (t) => {
      // The rig's own deadline is far: the failure must come from the certificate check.
      const s = await session(t, rig, { config: { connectTimeout: 30_000 }, editOffer: breakFingerprint });
      const offer = await s.waitPage((e) => e.event === '_offer', 20_000, 'a oferta');
      assert.match(offer.sdp, /^a=fingerprint:/m);
      await s.waitRig((e) => e.type === 'state' && e.state === 'failed', 15_000, 'a falha');
      await sleep(500);
      assert.ok(!s.page.events.some((e) => e.event === 'open'), 'a página abriu um canal');
      assert.ok(!s.rig.events.some((e) => e.type === 'channel'), 'o rig abriu um canal');
    });
  });
}
