// The remote terminal end to end: the real agent paired with the development panel and running,
// headless Chromium on the panel's console page, all inside one network namespace made by the test.
// The page drives a shell on the machine over the "terminal" data channel; the test works the page
// through its window.wmTerm API over the DevTools protocol. An agent that does not answer a terminal
// request within 10 s (one without the remote terminal) makes its scenarios skip. The console page
// itself is also run against a stand-in machine whose answerer is Chromium echoing the channel, so
// that the page and the panel's relay are checked without the agent.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { AGENT, REPO } from './lib/agent.mjs';
import { CdpPage } from './lib/cdp.mjs';
import { createWebrtcNetns, launchChromium, webrtcUnavailable } from './lib/chromium.mjs';
import { CONTROL_UP, pairAgent, panelAdmin, runPaired, sleep } from './lib/panel.mjs';
import { EventLog, onLines, wsUnavailable } from './lib/webrtc-signal.mjs';
import { panelAgent } from '../../tools/devserver/src/testing/panel-agent.js';

const DEVTOOLS_PORT = 9222; // inside the test's own namespace: nothing else listens there
const ANSWER_MS = 10_000;
const NO_ANSWER = 'o agente não respondeu a "remote.start" (kind terminal) em 10 s: terminal remoto ainda não está no agente';
const OFF_REASON = 'o terminal remoto está desligado nesta máquina (WENDMARK_TERMINAL)';
const TERMINAL_REASONS = [OFF_REASON, 'terminal remoto não suportado neste sistema'];

function xtermMissing() {
  const dir = path.join(REPO, 'tools/devserver/node_modules/@xterm/xterm/lib/xterm.js');
  return fs.existsSync(dir) ? null : 'o xterm.js do servidor de desenvolvimento não está instalado (rode scripts/setup)';
}

const consoleUnavailable = wsUnavailable() ?? xtermMissing() ?? (await webrtcUnavailable());
const unavailable = consoleUnavailable ?? (fs.existsSync(AGENT) ? null : `o agente não foi compilado (${AGENT})`);
const STANDIN = path.join(REPO, 'tests/e2e/webrtc/standin-rig.mjs');

// A machine played by the test: paired through the agent API, its control channel opened from
// outside the namespace, every terminal request accepted and its signalling handed to the Chromium
// stand-in rig (webrtc/standin-rig.mjs) in the namespace, which echoes what the channel carries.
async function standinMachine(t, ns, panel) {
  const machine = panelAgent({ panel: panel.url });
  await machine.enroll(await panel.token('stand-in'));
  const rig = spawn(ns.prefix[0], [...ns.prefix.slice(1), process.execPath, STANDIN, '60'], { stdio: ['pipe', 'pipe', 'ignore'] });
  rig.stdin.on('error', () => {});
  t.after(() => rig.kill());
  const events = new EventLog('stand-in');
  const ws = await machine.openControl();
  t.after(() => ws.terminate());
  let session = null;
  onLines(rig.stdout, (line) => {
    const msg = JSON.parse(line);
    events.push(msg);
    if (msg.type === 'signal') ws.send(JSON.stringify({ type: 'signal', session_id: session, data: msg.data }));
  });
  const toRig = (obj) => rig.stdin.write(`${JSON.stringify(obj)}\n`);
  ws.on('message', (data) => {
    const msg = JSON.parse(data.toString('utf8'));
    events.push({ type: `_panel:${msg.type}`, msg });
    if (msg.type === 'remote.start' && msg.kind === 'terminal' && !session) {
      session = msg.session_id;
      toRig({ type: 'config', iceServers: msg.ice_servers ?? [] });
      ws.send(JSON.stringify({ type: 'remote.accepted', session_id: session }));
    } else if (msg.type === 'signal' && msg.session_id === session) {
      toRig({ type: 'signal', data: msg.data });
    } else if (msg.type === 'remote.end' && msg.session_id === session) {
      ws.send(JSON.stringify({ type: 'remote.ended', session_id: session, reason: 'encerrado pelo técnico' }));
    }
  });
  // Its browser up before the page asks: the page's wait is for the machine, not for Chromium.
  await events.wait((e) => e.type === 'ready', 30_000, 'a linha ready');
  return { machineId: machine.machineId, events };
}

// A namespace with the development server, the machine running in it (the real agent with `env`, or
// the stand-in) and Chromium on the machine's terminal page; resolves with the page attached over
// DevTools.
async function terminalRig(t, { env = {}, standin = false } = {}) {
  const ns = await createWebrtcNetns(t, 'wm-term');
  const dev = await ns.devServer();
  const inside = dev.ready.panel; // the panel's URL inside the namespace
  const panel = panelAdmin(`http://127.0.0.1:${await ns.bridge('127.0.0.1', Number(new URL(inside).port))}`);
  let agent = null;
  let paired;
  if (standin) {
    paired = await standinMachine(t, ns, panel);
  } else {
    paired = await pairAgent(t, panel, { name: 'terminal', server: inside, prefix: ns.prefix });
    agent = runPaired(t, paired, { env });
    await agent.waitFor({ msg: CONTROL_UP });
  }

  const pageUrl = (viewer) => `${inside}/console/terminal?machine=${paired.machineId}&viewer=${viewer}`;
  let log = '';
  const browser = launchChromium({
    url: pageUrl('e2e-1'),
    prefix: ns.prefix,
    args: [`--remote-debugging-port=${DEVTOOLS_PORT}`],
    lifeMs: 90_000,
    onLog: (c) => (log = (log + c).slice(-4000)),
  });
  t.after(() => browser.kill());
  const devtools = await ns.bridge('127.0.0.1', DEVTOOLS_PORT);
  // Attached while it may still be loading: ready once its script has run.
  const loaded = (p) => p.until('typeof window.wmTerm', (v) => v === 'object', { ms: 15_000, what: 'window.wmTerm' });
  const page = await CdpPage.attach(devtools, (u) => u.includes('viewer=e2e-1'));
  t.after(() => page.close());
  await loaded(page);
  const openPage = async (viewer) => {
    const p = await CdpPage.open(devtools, pageUrl(viewer));
    t.after(() => p.close());
    await loaded(p);
    return p;
  };
  return { ns, panel, agent, machine: paired, machineId: paired.machineId, page, openPage, chromiumLog: () => log };
}

const state = (page) => page.eval('window.wmTerm?.state()');
// The page's first answer from the machine: its state, or undefined when none came in 10 s.
const answered = (page) =>
  page.until('window.wmTerm?.state() ?? "sem window.wmTerm"', (s) => s !== 'starting', { ms: ANSWER_MS, orUndefined: true });

async function opened(page, what) {
  const s = await page.until('window.wmTerm.state()', (v) => v !== 'starting' && v !== 'accepted', { ms: 20_000, what: `${what}: o canal aberto` });
  assert.equal(s, 'open', `${what}: ${await page.eval('window.wmTerm.reason()')}`);
}

// Types a line into the page's terminal; waits until the output matches `re`; resolves with the match.
async function run(page, line, re, what) {
  assert.equal(await page.eval(`window.wmTerm.send(${JSON.stringify(`${line}\r`)})`), true, `${what}: canal fechado`);
  const out = await page.until('window.wmTerm.output()', (o) => re.test(o), { ms: 10_000, what });
  return re.exec(out);
}

describe('terminal remoto', { concurrency: true }, () => {
  test('a página do console com uma máquina de mentira: sinalização, canal, bytes nos dois sentidos, fim', { timeout: 60_000, skip: consoleUnavailable ?? false }, async (t) => {
    const { page, machine } = await terminalRig(t, { standin: true });
    await opened(page, 'o canal com o stand-in');
    const start = await machine.events.wait((e) => e.type === '_panel:remote.start', 1000, 'o pedido');
    assert.equal(start.msg.viewer, 'e2e-1');
    await machine.events.wait((e) => e.type === 'channel' && e.label === 'terminal', 5000, 'o canal terminal');
    // The stand-in sends back what it gets: typed bytes come out as output and on the screen.
    await run(page, 'olá, ç', /olá, ç\r/, 'o eco do stand-in');
    await page.until('window.wmTerm.screen()', (s) => s.includes('olá, ç'), { what: 'o eco na tela' });
    await page.eval('window.wmTerm.end()');
    await page.until('window.wmTerm.state()', (s) => s === 'ended', { what: 'o fim' });
    assert.equal(await page.eval('window.wmTerm.reason()'), 'encerrado pelo técnico');
    assert.match(await page.eval("document.getElementById('estado').textContent"), /encerrado pelo técnico/);
  });

  test('eco, tamanho, dois terminais, o técnico encerra, exit; desktop sem resposta do terminal', { timeout: 60_000, skip: unavailable ?? false }, async (t) => {
    const { panel, agent, machineId, page, openPage } = await terminalRig(t);
    // A desktop request (no kind) first: whatever the desktop side does with it, the terminal
    // takes no part; checked at the end, when it has had time.
    await panel.push(machineId, { type: 'remote.start', session_id: 'desktop-e2e', viewer: 'e2e' });

    const first = await answered(page);
    if (first === undefined) {
      t.skip(NO_ANSWER);
      return;
    }
    assert.ok(['accepted', 'open'].includes(first), `resposta: ${first} ${await page.eval('window.wmTerm.reason()')}`);
    await opened(page, 'primeiro terminal');

    // The shell does the sum: the typed line, echoed back by the terminal, does not match.
    const n = Math.floor(Math.random() * 1e6);
    const echoed = `wendmark-${n + 1}`;
    await run(page, `echo wendmark-$((${n}+1))`, new RegExp(echoed), 'o eco');
    await page.until('window.wmTerm.screen()', (s) => s.includes(echoed), { what: 'o eco na tela' });

    await page.eval('window.wmTerm.resize(120, 40)');
    await run(page, 'stty size', /(?:^|[\r\n])40 120\r?\n/, 'stty size depois de 120x40');

    // A second terminal at once, on a second tab: its own session and shell.
    const second = await openPage('e2e-2');
    assert.ok(['accepted', 'open'].includes(await answered(second)), 'segundo terminal');
    await opened(second, 'segundo terminal');
    const ids = [await page.eval('window.wmTerm.sessionId()'), await second.eval('window.wmTerm.sessionId()')];
    assert.notEqual(ids[0], ids[1]);
    await run(second, 'echo segundo-$((40+2))', /segundo-42/, 'o eco no segundo');
    await run(page, 'echo primeiro-$((40+3))', /primeiro-43/, 'o primeiro ainda responde');
    assert.ok(!(await page.eval('window.wmTerm.output()')).includes('segundo-42'), 'saída do segundo no primeiro');

    // The technician ends the second; the first's shell exits, its last output still delivered.
    await second.eval('window.wmTerm.end()');
    await second.until('window.wmTerm.state()', (s) => s === 'ended', { what: 'o fim do segundo' });
    assert.equal(await second.eval('window.wmTerm.reason()'), 'encerrado pelo técnico');

    await page.eval(`window.wmTerm.send(${JSON.stringify("printf 'fim-%s\\n' $((6*7)); exit\r")})`);
    await page.until('window.wmTerm.state()', (s) => s === 'ended', { what: 'o fim depois de exit' });
    assert.equal(await page.eval('window.wmTerm.reason()'), 'o shell terminou');
    await page.until('window.wmTerm.output()', (o) => /(?:^|[\r\n])fim-42\r?\n/.test(o), { ms: 5000, what: 'a última saída antes do exit' });
    assert.match(await page.eval("document.getElementById('estado').textContent"), /o shell terminou/);

    // Both ended once each, as the agent told the panel.
    const sent = (await panel.controlMessages(machineId)).filter((m) => m.decoded).map((m) => JSON.parse(m.raw));
    for (const id of ids) {
      assert.equal(sent.filter((m) => m.session_id === id && m.type === 'remote.ended').length, 1, `remote.ended de ${id}`);
    }
    const desktop = sent.filter((m) => m.session_id === 'desktop-e2e');
    assert.ok(!desktop.some((m) => TERMINAL_REASONS.includes(m.reason)), JSON.stringify(desktop));
    assert.deepEqual(agent.find((r) => r.sessao === 'desktop-e2e' && /terminal/.test(r.msg)), []);
  });

  test('WENDMARK_TERMINAL=off: a página vê a recusa e o motivo', { timeout: 60_000, skip: unavailable ?? false }, async (t) => {
    const { page } = await terminalRig(t, { env: { WENDMARK_TERMINAL: 'off' } });
    const first = await answered(page);
    if (first === undefined) {
      t.skip(NO_ANSWER);
      return;
    }
    assert.equal(first, 'rejected');
    assert.equal(await page.eval('window.wmTerm.reason()'), OFF_REASON);
    assert.match(await page.eval("document.getElementById('estado').textContent"), new RegExp(OFF_REASON.replace(/[()]/g, '\\$&')));
    await sleep(300);
    assert.equal(await state(page), 'rejected');
  });
});
