// The remote desktop end to end: a private Xvfb display showing the x-probe's test image, the real
// agent paired with the development panel and running on that display, and headless Chromium on
// the panel's desktop console page as the technician, the agent and Chromium inside one network
// namespace made by the test. The test reads the page through window.wmDesktop over the DevTools
// protocol, compares the page's canvas with a screenshot of the display, drives the pointer and the
// keyboard through the page and reads what reached the x-probe, and works the consent dialog and
// the session bar with xdotool. The page and the panel's relay are also checked against a stand-in
// machine played by the test, with screen messages cut from the display's screenshot.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { AGENT, parseLogLine } from './lib/agent.mjs';
import { CdpPage } from './lib/cdp.mjs';
import { createWebrtcNetns, launchChromium, webrtcUnavailable } from './lib/chromium.mjs';
import { CONTROL_UP, pairAgent, panelAdmin, runPaired, until } from './lib/panel.mjs';
import { EventLog, wsUnavailable } from './lib/webrtc-signal.mjs';
import { clickScreen, compareRgba, findWindows, screenshot, startProbe, startXvfb, windowGeometry, xUnavailable } from './lib/xdisplay.mjs';
import { panelAgent } from '../../tools/devserver/src/testing/panel-agent.js';

const W = 1000; // not a multiple of the 128-pixel tile: the last column and row are partial
const H = 720;
const TILE = 128;
const DEVTOOLS_PORT = 9222; // inside the test's own namespace: nothing else listens there
// Regular expressions for xdotool: the caption's dash may not survive the title's encoding.
const CONSENT_CAPTION = 'Wendmark.*pedido de acesso remoto';
const BAR_NAME = '^Wendmark$';
const BUSY = 'já existe uma sessão de acesso remoto nesta máquina';
const REFUSED = 'o usuário recusou o acesso';
const BY_USER = 'encerrada pelo usuário da máquina';
const BY_TECH = 'encerrada pelo técnico';
const PANEL_LOST = 'conexão com o painel perdida';
const SESSION_ENDED = 'sessão de acesso remoto encerrada';
// JPEG at the agent's quality: the mean error per channel stays well below this, and no 16 x 16
// block of the screen is further off than compareRgba's limit.
const MAX_MAE = 6;

const pageUnavailable = wsUnavailable() ?? xUnavailable() ?? (await webrtcUnavailable());
const agentUnavailable = pageUnavailable ?? (fs.existsSync(AGENT) ? null : `o agente não foi compilado (${AGENT})`);
// The service test plays logind in a mount namespace of its own: its state folders must exist.
const LOGIND_STATE = '/run/systemd';
const serviceUnavailable =
  agentUnavailable ??
  (fs.existsSync(`${LOGIND_STATE}/seats`) && fs.existsSync(`${LOGIND_STATE}/sessions`)
    ? null
    : `sem ${LOGIND_STATE}/seats e ${LOGIND_STATE}/sessions para simular o logind`);
const CONSOLE_SESSION = 7;
const HELPER_STARTED = 'processo auxiliar de acesso remoto iniciado';
const HELPER_ENDED = 'processo auxiliar de acesso remoto encerrado';
const HELPER_KILLED = 'o processo de acesso remoto foi encerrado';

// Runs the agent as systemd would start the service (INVOCATION_ID set, SYSTEMD_EXEC_PID its own
// process id), without a display of its own, in a mount namespace where logind's state says that session CONSOLE_SESSION of this user
// is active on seat0 with the display `display`.
function asServiceOnSeat(display) {
  const session = [`UID=${process.getuid()}`, `USER=${os.userInfo().username}`, `DISPLAY=${display}`, 'TYPE=x11', 'STATE=active', 'ACTIVE=1', 'SEAT=seat0'];
  const script = [
    `mount -t tmpfs tmpfs ${LOGIND_STATE}/seats`,
    `mount -t tmpfs tmpfs ${LOGIND_STATE}/sessions`,
    `printf 'ACTIVE=${CONSOLE_SESSION}\\n' > ${LOGIND_STATE}/seats/seat0`,
    `printf '${session.join('\\n')}\\n' > ${LOGIND_STATE}/sessions/${CONSOLE_SESSION}`,
    'export SYSTEMD_EXEC_PID=$$',
    'exec "$@"',
  ].join(' && ');
  return { prefix: ['unshare', '-m', 'sh', '-c', script, 'sh'], env: { INVOCATION_ID: 'e2e-servico', DISPLAY: '' } };
}

// The first record of the service's log file that `match` accepts, waited for.
function serviceLogRecord(file, match, what, timeoutMs = 20_000) {
  return until(() => {
    const text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
    return text.split('\n').map(parseLogLine).find((r) => r && match(r)) ?? null;
  }, { timeoutMs, what: `${what} no log do serviço` });
}

// A machine played by the test: paired through the agent API, its control channel opened from
// outside the namespace. It accepts the first desktop request, refuses the others as busy and ends
// a session the technician ends; everything the panel sends it is kept in `events`.
async function standinMachine(t, panel) {
  const machine = panelAgent({ panel: panel.url });
  await machine.enroll(await panel.token('stand-in'));
  const ws = await machine.openControl();
  t.after(() => ws.terminate());
  const events = new EventLog('máquina de mentira');
  let session = null;
  const send = (obj) => ws.send(JSON.stringify(obj));
  ws.on('message', (data) => {
    const msg = JSON.parse(data.toString('utf8'));
    events.push(msg);
    if (msg.type === 'remote.start') {
      if (session) {
        send({ type: 'remote.rejected', session_id: msg.session_id, reason: BUSY });
      } else {
        session = msg.session_id;
        send({ type: 'remote.accepted', session_id: session });
      }
    } else if (msg.type === 'remote.end' && msg.session_id === session) {
      send({ type: 'remote.ended', session_id: session, reason: BY_TECH });
    }
  });
  return { machineId: machine.machineId, events };
}

// The display with the x-probe, a namespace with the development server, the machine (the real
// agent on the display, or the stand-in) and Chromium on the machine's desktop page; resolves with
// the page attached over DevTools.
async function desktopRig(t, { mode = '', standin = false, service = false } = {}) {
  const x = await startXvfb(t, { width: W, height: H });
  const probe = await startProbe(t, x);
  const ns = await createWebrtcNetns(t, 'wm-desk');
  const dev = await ns.devServer();
  const inside = dev.ready.panel; // the panel's URL inside the namespace
  const panel = panelAdmin(`http://127.0.0.1:${await ns.bridge('127.0.0.1', Number(new URL(inside).port))}`);
  let agent = null;
  let machine;
  let serviceLog = null;
  if (standin) {
    machine = await standinMachine(t, panel);
  } else if (service) {
    machine = await pairAgent(t, panel, { name: 'desktop-servico', server: inside, prefix: ns.prefix });
    const seat = asServiceOnSeat(x.display);
    agent = runPaired(t, machine, { env: seat.env, prefix: [...ns.prefix, ...seat.prefix] });
    serviceLog = path.join(machine.home, 'xdg', 'wendmark', 'logs', 'agent.log');
    await serviceLogRecord(serviceLog, (r) => r.msg === CONTROL_UP, 'o canal de controle').catch((err) => {
      throw new Error(`${err.message}\n${agent.stderr}\n${fs.existsSync(serviceLog) ? fs.readFileSync(serviceLog, 'utf8') : '(sem log)'}`);
    });
  } else {
    machine = await pairAgent(t, panel, { name: 'desktop', server: inside, prefix: ns.prefix });
    // The X socket is a file, so the agent reaches the display from inside the namespace. No
    // accessibility bus for GTK: the dialog must not wait for one.
    agent = runPaired(t, machine, { env: { ...x.env, NO_AT_BRIDGE: '1', GDK_BACKEND: 'x11' } });
    await agent.waitFor({ msg: CONTROL_UP });
  }

  const pageUrl = (viewer) => {
    const q = new URLSearchParams({ machine: String(machine.machineId), viewer });
    if (mode) q.set('mode', mode);
    return `${inside}/console/desktop?${q}`;
  };
  let log = '';
  const browser = launchChromium({
    url: pageUrl('e2e-1'),
    prefix: ns.prefix,
    args: [`--remote-debugging-port=${DEVTOOLS_PORT}`, '--window-size=1280,1000'],
    lifeMs: 150_000,
    onLog: (c) => (log = (log + c).slice(-4000)),
  });
  t.after(() => browser.kill());
  const devtools = await ns.bridge('127.0.0.1', DEVTOOLS_PORT);
  const ready = async (p) => {
    t.after(() => p.close());
    await p.until('typeof window.wmDesktop', (v) => v === 'object', { ms: 15_000, what: 'window.wmDesktop' });
    // Headless tabs have no focus of their own: without this the canvas never gets the keys.
    await p.call('Emulation.setFocusEmulationEnabled', { enabled: true });
    return p;
  };
  const page = await ready(await CdpPage.attach(devtools, (u) => u.includes('viewer=e2e-1')));
  const openPage = async (viewer) => ready(await CdpPage.open(devtools, pageUrl(viewer)));
  return { x, probe, panel, agent, machine, page, openPage, serviceLog, chromiumLog: () => log };
}

const state = (page) => page.eval('window.wmDesktop.state()');
const reason = (page) => page.eval('window.wmDesktop.reason()');
const statusText = (page) => page.eval("document.getElementById('estado').textContent");
const untilState = (page, states, ms, what) => page.until('window.wmDesktop.state()', (s) => states.includes(s), { ms, what });

// Waits for the session to be open; fails with the page's state and reason otherwise.
async function opened(page, what) {
  const s = await page.until('window.wmDesktop.state()', (v) => v !== 'starting' && v !== 'accepted', { ms: 30_000, orUndefined: true });
  assert.equal(s, 'open', `${what}: estado ${s ?? (await state(page))} ${await reason(page)}`);
}

// The agent's answer to the page's request: fails clearly when none comes.
async function answered(page, ms = 15_000) {
  const s = await page.until('window.wmDesktop.state()', (v) => v !== 'starting', { ms, orUndefined: true });
  assert.ok(s !== undefined, `o agente não respondeu a "remote.start" em ${ms} ms (acesso remoto ausente no agente?)`);
  return s;
}

async function canvasPixels(page) {
  return Buffer.from(await page.eval('window.wmDesktop.pixels()'), 'base64');
}

// Where on the page the screen pixel (px, py) is shown (the canvas may be scaled and placed at a
// fractional offset). Mouse events carry whole CSS pixels, so the point is a whole one inside the
// pixel's span when there is one.
async function pagePoint(page, px, py) {
  const r = await page.eval('window.wmDesktop.rect()');
  const axis = (start, extent, size, p) => {
    const lo = start + (p * extent) / size;
    const hi = start + ((p + 1) * extent) / size;
    return Math.ceil(lo) < hi ? Math.ceil(lo) : (lo + hi) / 2;
  };
  return { x: axis(r.left, r.width, W, px), y: axis(r.top, r.height, H, py) };
}

// A left click on the canvas over the screen pixel (px, py), as the technician's mouse.
async function clickCanvas(page, px, py) {
  const p = await pagePoint(page, px, py);
  await page.call('Input.dispatchMouseEvent', { type: 'mouseMoved', x: p.x, y: p.y });
  await page.call('Input.dispatchMouseEvent', { type: 'mousePressed', x: p.x, y: p.y, button: 'left', buttons: 1, clickCount: 1 });
  await page.call('Input.dispatchMouseEvent', { type: 'mouseReleased', x: p.x, y: p.y, button: 'left', buttons: 0, clickCount: 1 });
}

// "a", then Shift alone, as the technician's keyboard (after a click, so that the canvas has the focus).
async function typeKeys(page) {
  const a = { code: 'KeyA', key: 'a', windowsVirtualKeyCode: 65 };
  await page.call('Input.dispatchKeyEvent', { type: 'keyDown', text: 'a', ...a });
  await page.call('Input.dispatchKeyEvent', { type: 'keyUp', ...a });
  const shift = { code: 'ShiftLeft', key: 'Shift', windowsVirtualKeyCode: 16, location: 1 };
  await page.call('Input.dispatchKeyEvent', { type: 'rawKeyDown', modifiers: 8, ...shift });
  await page.call('Input.dispatchKeyEvent', { type: 'keyUp', ...shift });
}

// Screen messages for the page's feed(): the size, then every tile of `rgba` cut and encoded with
// ImageMagick at the agent's quality (row by row, as the agent walks the screen), then a frame end.
async function screenMessages(rgba, frame, { negate = false } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'wm-tiles-'));
  try {
    const raw = path.join(dir, 'tela.rgba');
    fs.writeFileSync(raw, rgba);
    const args = ['-size', `${W}x${H}`, '-depth', '8', `rgba:${raw}`, '-alpha', 'off', ...(negate ? ['-negate'] : [])];
    await promisify(execFile)('convert', [...args, '-crop', `${TILE}x${TILE}`, '+repage', '-quality', '65', path.join(dir, 't-%03d.jpg')]);
    const msgs = [];
    let i = 0;
    for (let y = 0; y < H; y += TILE) {
      for (let x = 0; x < W; x += TILE) {
        const jpeg = fs.readFileSync(path.join(dir, `t-${String(i++).padStart(3, '0')}.jpg`));
        const head = Buffer.alloc(9);
        head[0] = 0x02;
        head.writeUInt16BE(x, 1);
        head.writeUInt16BE(y, 3);
        head.writeUInt16BE(Math.min(TILE, W - x), 5);
        head.writeUInt16BE(Math.min(TILE, H - y), 7);
        msgs.push(Buffer.concat([head, jpeg]));
      }
    }
    const end = Buffer.alloc(9);
    end[0] = 0x03;
    end.writeUInt32BE(frame, 1);
    return [...msgs, end];
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const sizeMessage = () => Buffer.from([0x01, W >> 8, W & 0xff, H >> 8, H & 0xff]);

function assertLikeScreen(canvas, shot, what) {
  const cmp = compareRgba(canvas, shot, W, H);
  assert.ok(cmp.mae < MAX_MAE && cmp.bad === 0, `${what}: ${JSON.stringify(cmp)}`);
}

// A window named `name` on the display, waited for.
async function windowNamed(x, name, what, ms = 15_000) {
  const ids = await until(async () => {
    const found = await findWindows(x, name);
    return found.length ? found : null;
  }, { timeoutMs: ms, what });
  return windowGeometry(x, ids[ids.length - 1]);
}

// The consent dialog's buttons share its bottom row: "Sim" on the left half, "Não" on the right.
async function answerConsent(x, yes) {
  const g = await windowNamed(x, CONSENT_CAPTION, 'o diálogo de consentimento');
  await clickScreen(x, Math.round(g.x + (yes ? g.width / 4 : (3 * g.width) / 4)), g.y + g.height - 16);
}

describe('acesso remoto', () => {
  test('a página com uma máquina de mentira: pedido, oferta só depois do aceite, ladrilhos em ordem, entrada, recusa e fim', { timeout: 90_000, skip: pageUnavailable ?? false }, async (t) => {
    const { x, page, machine, openPage } = await desktopRig(t, { mode: 'autonomo', standin: true });
    const start = await machine.events.wait((e) => e.type === 'remote.start', 10_000, 'o pedido');
    assert.match(start.session_id, /^desk-[0-9a-f]{16}$/);
    assert.deepEqual([start.kind, start.mode, start.viewer], [undefined, 'autonomo', 'e2e-1']);
    await untilState(page, ['accepted', 'open'], 10_000, 'o aceite');
    const offer = await machine.events.wait((e) => e.type === 'signal' && e.data?.sdp, 10_000, 'a oferta');
    assert.equal(offer.data.sdp.type, 'offer');
    assert.match(offer.data.sdp.sdp, /m=application .*webrtc-datachannel/);

    // The screen as the agent would send it: a first frame of the negated screen and a second of
    // the screen itself, pushed in one go. Decoding runs in parallel; the page must still draw in
    // order, so the canvas ends up as the second frame.
    const shot = await screenshot(x);
    assert.deepEqual([...shot.subarray(0, 3)], [255, 255, 255], 'o x-probe pinta a primeira barra de branco');
    const msgs = [sizeMessage(), ...(await screenMessages(shot, 1, { negate: true })), ...(await screenMessages(shot, 2))];
    await page.eval(`${JSON.stringify(msgs.map((m) => m.toString('base64')))}.forEach((m) => window.wmDesktop.feed(m))`);
    assertLikeScreen(await canvasPixels(page), shot, 'a tela remontada');
    assert.deepEqual(await page.eval('[window.wmDesktop.frames(), window.wmDesktop.lastFrame(), window.wmDesktop.errors()]'), [2, 2, []]);
    assert.deepEqual(await page.eval('window.wmDesktop.size()'), { width: W, height: H });

    // Pointer and keys as the page puts them on the "input" channel.
    const px = 333;
    const py = 444;
    await clickCanvas(page, px, py);
    await typeKeys(page);
    const p = await pagePoint(page, 10, 10);
    await page.call('Input.dispatchMouseEvent', { type: 'mouseWheel', x: p.x, y: p.y, deltaX: 0, deltaY: 100 });
    const input = await page.until('window.wmDesktop.input()', (l) => l.some((e) => e.t === 'wh'), { what: 'a roda' });
    const press = input.findIndex((e) => e.t === 'md');
    assert.ok(press > 0, JSON.stringify(input));
    const at = input[press - 1];
    assert.equal(at.t, 'mm');
    assert.deepEqual([Math.round((at.x * (W - 1)) / 65535), Math.round((at.y * (H - 1)) / 65535)], [px, py], JSON.stringify(at));
    const rest = input.slice(press).filter((e) => e.t !== 'mm');
    assert.deepEqual(rest, [
      { t: 'md', b: 0 },
      { t: 'mu', b: 0 },
      { t: 'kd', code: 'KeyA' },
      { t: 'ku', code: 'KeyA' },
      { t: 'kd', code: 'ShiftLeft' },
      { t: 'ku', code: 'ShiftLeft' },
      { t: 'wh', dx: 0, dy: -120 },
    ]);

    // A second tab is refused while the first goes on; then the technician ends the first.
    const second = await openPage('e2e-2');
    await untilState(second, ['rejected'], 10_000, 'a recusa');
    assert.equal(await reason(second), BUSY);
    assert.match(await statusText(second), new RegExp(BUSY));
    await page.eval('window.wmDesktop.end()');
    await untilState(page, ['ended'], 10_000, 'o fim');
    assert.equal(await reason(page), BY_TECH);
    assert.match(await statusText(page), new RegExp(BY_TECH));
  });

  test('sem pedir (autonomo): a tela, o clique e as teclas, quadro completo, segunda sessão recusada, canal de controle perdido', { timeout: 150_000, skip: agentUnavailable ?? false }, async (t) => {
    const { x, probe, panel, agent, machine, page, openPage } = await desktopRig(t, { mode: 'autonomo' });
    assert.ok(['accepted', 'open'].includes(await answered(page)), `resposta: ${await state(page)} ${await reason(page)}`);
    await opened(page, 'a sessão');
    await page.until('window.wmDesktop.frames()', (n) => n >= 1, { ms: 15_000, what: 'o primeiro quadro' });

    // The canvas matches the screen. The bar may appear meanwhile: the screen is read again until
    // both agree (the page gets the changed tiles of the next frames).
    let last = null;
    const ok = await until(async () => {
      const shot = await screenshot(x);
      last = compareRgba(await canvasPixels(page), shot, W, H);
      return last.mae < MAX_MAE && last.bad === 0;
    }, { timeoutMs: 15_000, everyMs: 500, what: 'a tela na página' }).catch(() => false);
    assert.ok(ok, `a tela na página difere da tela: ${JSON.stringify(last)}`);
    assert.deepEqual(await page.eval('window.wmDesktop.errors()'), []);

    // A full frame on request, although nothing changed.
    const before = await page.eval('window.wmDesktop.frames()');
    await page.eval("document.getElementById('quadro-completo').click()");
    await page.until('window.wmDesktop.frames()', (n) => n > before, { ms: 10_000, what: 'o quadro completo' });

    // A click on the canvas lands on the same pixel of the screen; keys arrive by their keysym.
    const px = 300;
    const py = 600;
    await clickCanvas(page, px, py);
    const click = await probe.wait((e) => e.line.startsWith('button '), 10_000, 'o clique no x-probe');
    const [, n, cx, cy] = click.line.split(' ').map(Number);
    assert.equal(n, 1, click.line);
    assert.ok(Math.abs(cx - px) <= 1 && Math.abs(cy - py) <= 1, `${click.line}; esperado perto de ${px} ${py}`);
    await typeKeys(page);
    await probe.wait((e) => e.line === 'key a', 10_000, 'a tecla a');
    await probe.wait((e) => e.line === 'key Shift_L', 10_000, 'a tecla Shift_L');

    // One session per machine.
    const second = await openPage('e2e-2');
    await untilState(second, ['rejected'], 15_000, 'a recusa da segunda');
    assert.equal(await reason(second), BUSY);

    // The control channel drops: the agent ends the session.
    await panel.dropControl(machine.machineId);
    const ended = await agent.waitFor({ msg: SESSION_ENDED }, { timeoutMs: 20_000 });
    assert.equal(ended.motivo, PANEL_LOST);
    // The page sees its connection close; the agent's "remote.ended" went out while the control
    // channel was down, so the page may show either its own reason or the agent's.
    if ((await page.until('window.wmDesktop.state()', (s) => s === 'ended', { ms: 15_000, orUndefined: true })) === 'ended') {
      assert.ok([PANEL_LOST, 'canal da tela fechado'].includes(await reason(page)), await reason(page));
    }
  });

  test('como serviço: o auxiliar na sessão do console mostra a tela e recebe o clique; morto, a sessão acaba', { timeout: 150_000, skip: serviceUnavailable ?? false }, async (t) => {
    const { probe, agent, page, serviceLog } = await desktopRig(t, { mode: 'autonomo', service: true });
    const started = await serviceLogRecord(serviceLog, (r) => r.msg === 'wendmark-agent iniciado', 'a linha de início');
    assert.equal(started.servico, 'true');
    assert.equal(agent.stderr, '', 'o serviço escreve o log no arquivo');

    assert.ok(['accepted', 'open'].includes(await answered(page, 30_000)), `resposta: ${await state(page)} ${await reason(page)}`);
    await opened(page, 'a sessão pelo auxiliar');
    await page.until('window.wmDesktop.frames()', (n) => n >= 1, { ms: 15_000, what: 'o primeiro quadro' });
    await clickCanvas(page, 300, 600);
    const click = await probe.wait((e) => e.line.startsWith('button '), 10_000, 'o clique no x-probe');
    assert.equal(click.line.split(' ')[1], '1', click.line);

    const helper = await serviceLogRecord(serviceLog, (r) => r.msg === HELPER_STARTED, 'o auxiliar');
    assert.equal(helper.sessao_windows, String(CONSOLE_SESSION));
    process.kill(Number(helper.pid), 'SIGKILL');
    await untilState(page, ['ended'], 15_000, 'o fim da sessão');
    assert.equal(await reason(page), HELPER_KILLED);
    const warned = await serviceLogRecord(serviceLog, (r) => r.msg === HELPER_ENDED, 'o aviso');
    assert.equal(warned.level, 'WARN');

    const st = await agent.stop('SIGTERM', { timeoutMs: 20_000 });
    assert.equal(st.code, 0, `status ${JSON.stringify(st)}`);
    await serviceLogRecord(serviceLog, (r) => r.msg === 'wendmark-agent encerrado', 'a linha de fim');
  });

  test('com consentimento: aceito, a faixa encerra; recusado', { timeout: 150_000, skip: agentUnavailable ?? false }, async (t) => {
    const { x, probe, page, openPage } = await desktopRig(t);
    await answerConsent(x, true);
    assert.ok(['accepted', 'open'].includes(await answered(page)), `resposta: ${await state(page)} ${await reason(page)}`);
    await opened(page, 'a sessão aceita');

    // The person at the machine ends it from the bar: its "Encerrar" sits at the right end.
    const bar = await windowNamed(x, BAR_NAME, 'a faixa');
    await clickScreen(x, bar.x + bar.width - 40, bar.y + Math.round(bar.height / 2));
    await untilState(page, ['ended'], 15_000, 'o fim pela faixa');
    assert.equal(await reason(page), BY_USER);
    await until(async () => (await findWindows(x, BAR_NAME)).length === 0, { timeoutMs: 10_000, what: 'a faixa sumir' });
    assert.deepEqual(probe.events.filter((e) => e.line.startsWith('button')), [], 'cliques no diálogo e na faixa chegaram ao x-probe');

    // A new request, refused at the dialog.
    const second = await openPage('e2e-2');
    await answerConsent(x, false);
    await untilState(second, ['rejected'], 15_000, 'a recusa');
    assert.equal(await reason(second), REFUSED);
    assert.match(await statusText(second), new RegExp(REFUSED));
  });
});
