import { test } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { WebSocket } from 'ws';
import { startDevServer } from '../src/index.js';
import { panelAgent, postJson } from '../src/testing/panel-agent.js';

const LIMIT = { timeout: 20_000 };

// A panel with one paired machine whose control channel is open (`machine`, the agent's side).
async function withMachine(t) {
  const dev = await startDevServer({ panelListen: '127.0.0.1:0' });
  t.after(() => dev.close());
  const url = dev.addresses.panel;
  const a = panelAgent({ panel: url });
  const { token } = (await postJson(`${url}/_admin/tokens`, {})).body;
  assert.equal((await a.enroll(token)).status, 200);
  const machine = await a.openControl();
  t.after(() => machine.terminate());
  return { url, id: a.machineId, machine: messages(machine) };
}

// A WebSocket whose JSON messages queue up for next().
function messages(ws) {
  const queue = [];
  const waiting = [];
  ws.on('message', (data) => {
    const msg = JSON.parse(data.toString('utf8'));
    if (waiting.length) waiting.shift()(msg);
    else queue.push(msg);
  });
  return {
    ws,
    send: (obj) => ws.send(JSON.stringify(obj)),
    next: () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((r) => waiting.push(r))),
    pending: () => queue.slice(),
  };
}

async function openPage(t, url, query) {
  const ws = new WebSocket(`${url.replace('http', 'ws')}/console/ws?${query}`);
  t.after(() => ws.terminate());
  const page = messages(ws);
  await once(ws, 'open');
  return page;
}

// A round trip through both sockets, so that anything sent before it has arrived.
async function settle(page, machine, sessionId) {
  page.send({ type: 'signal', data: {} });
  const m = await machine.next();
  assert.deepEqual([m.type, m.session_id], ['signal', sessionId]);
}

test('console: start, signals both ways by session, the end; other sessions stay out', LIMIT, async (t) => {
  const { url, id, machine } = await withMachine(t);
  const ice = [{ urls: ['turn:127.0.0.1:3478'], username: 'u', credential: 'c' }];
  const page = await openPage(t, url, `machine=${id}&ice_servers=${encodeURIComponent(JSON.stringify(ice))}`);

  page.send({ type: 'start', viewer: 'Ana' });
  const started = await page.next();
  assert.equal(started.type, 'started');
  assert.deepEqual(started.ice_servers, ice);
  const sid = started.session_id;
  assert.match(sid, /^term-[0-9a-f]{16}$/);
  assert.deepEqual(await machine.next(), { type: 'remote.start', session_id: sid, viewer: 'Ana', kind: 'terminal', ice_servers: ice });

  // The machine's messages: only this session's, of the relayed types, reach the page.
  // A null usernameFragment stays null both ways: the browser refuses an empty one.
  const candidate = { candidate: 'candidate:1 1 udp 1 127.0.0.1 9 typ host', sdpMid: '0', sdpMLineIndex: 0, usernameFragment: null };
  const fromMachine = [
    { type: 'remote.accepted', session_id: 'outra' },
    { type: 'remote.accepted', session_id: sid },
    { type: 'signal', session_id: 'outra', data: { candidate } },
    { type: 'signal', session_id: sid, data: { sdp: { type: 'answer', sdp: 'v=0\r\n' } } },
    { type: 'remote.start', session_id: sid, kind: 'terminal' },
    { type: 'signal', session_id: sid, data: { candidate } },
  ];
  for (const m of fromMachine) machine.ws.send(JSON.stringify(m));
  assert.deepEqual(await page.next(), fromMachine[1]);
  assert.deepEqual(await page.next(), fromMachine[3]);
  assert.deepEqual(await page.next(), fromMachine[5]);

  // The page's signals go out with its session id.
  page.send({ type: 'signal', data: { sdp: { type: 'offer', sdp: 'v=0\r\n' } } });
  assert.deepEqual(await machine.next(), { type: 'signal', session_id: sid, data: { sdp: { type: 'offer', sdp: 'v=0\r\n' } } });
  page.send({ type: 'signal', data: { candidate } });
  assert.deepEqual(await machine.next(), { type: 'signal', session_id: sid, data: { candidate } });

  page.send({ type: 'start' });
  assert.deepEqual(await page.next(), { type: 'error', reason: 'esta página já tem uma sessão' });

  page.send({ type: 'end' });
  assert.deepEqual(await machine.next(), { type: 'remote.end', session_id: sid });
  machine.ws.send(JSON.stringify({ type: 'remote.ended', session_id: sid, reason: 'encerrado pelo técnico' }));
  assert.deepEqual(await page.next(), { type: 'remote.ended', session_id: sid, reason: 'encerrado pelo técnico' });
});

test('console: a desktop session goes without kind and with the page\'s mode; unknown kinds are refused', LIMIT, async (t) => {
  const { url, id, machine } = await withMachine(t);
  const page = await openPage(t, url, `machine=${id}`);
  page.send({ type: 'start', kind: 'teletipo' });
  assert.deepEqual(await page.next(), { type: 'error', reason: 'tipo de sessão desconhecido: teletipo' });

  page.send({ type: 'start', kind: 'desktop', viewer: 'Ana', mode: 'autonomo' });
  const sid = (await page.next()).session_id;
  assert.match(sid, /^desk-[0-9a-f]{16}$/);
  assert.deepEqual(await machine.next(), { type: 'remote.start', session_id: sid, viewer: 'Ana', mode: 'autonomo' });
  machine.ws.send(JSON.stringify({ type: 'remote.rejected', session_id: sid, reason: 'o usuário recusou o acesso' }));
  assert.deepEqual(await page.next(), { type: 'remote.rejected', session_id: sid, reason: 'o usuário recusou o acesso' });

  // Without a mode the machine asks its user; a terminal never carries one.
  const other = await openPage(t, url, `machine=${id}`);
  other.send({ type: 'start', kind: 'desktop' });
  assert.deepEqual(await machine.next(), { type: 'remote.start', session_id: (await other.next()).session_id, viewer: 'técnico' });
  const term = await openPage(t, url, `machine=${id}`);
  term.send({ type: 'start', mode: 'autonomo' });
  assert.equal((await machine.next()).mode, undefined);
});

test('console: two pages, each sees its own session; a page that goes ends its session', LIMIT, async (t) => {
  const { url, id, machine } = await withMachine(t);
  const pages = [await openPage(t, url, `machine=${id}`), await openPage(t, url, `machine=${id}`)];
  const sids = [];
  for (const page of pages) {
    page.send({ type: 'start' });
    const started = await page.next();
    assert.deepEqual(started.ice_servers, []);
    const start = await machine.next();
    assert.deepEqual(start, { type: 'remote.start', session_id: started.session_id, viewer: 'técnico', kind: 'terminal' });
    sids.push(started.session_id);
  }
  assert.notEqual(sids[0], sids[1]);

  machine.ws.send(JSON.stringify({ type: 'remote.rejected', session_id: sids[1], reason: 'o terminal remoto está desligado nesta máquina (WENDMARK_TERMINAL)' }));
  assert.deepEqual(await pages[1].next(), { type: 'remote.rejected', session_id: sids[1], reason: 'o terminal remoto está desligado nesta máquina (WENDMARK_TERMINAL)' });
  await settle(pages[0], machine, sids[0]);
  assert.deepEqual(pages[0].pending(), []);

  // The refused session is over: its page going sends nothing; the other's going ends its own.
  pages[1].ws.close();
  pages[0].ws.close();
  assert.deepEqual(await machine.next(), { type: 'remote.end', session_id: sids[0] });
});

test('console: refusals (bad query, machine offline, not loopback-only paths) and the page files', LIMIT, async (t) => {
  const dev = await startDevServer({ panelListen: '127.0.0.1:0' });
  t.after(() => dev.close());
  const url = dev.addresses.panel;

  for (const [query, status] of [['machine=abc', 400], ['machine=1&ice_servers=%7B%7D', 400], ['machine=1&ice_servers=%5B%7B%22urls%22%3A%22stun%3Ax%22%7D%5D', 400]]) {
    const ws = new WebSocket(`${url.replace('http', 'ws')}/console/ws?${query}`);
    ws.on('error', () => {});
    const [, res] = await once(ws, 'unexpected-response');
    assert.equal(res.statusCode, status, query);
    res.destroy();
  }

  // A machine without a control channel: the page hears why.
  const page = await openPage(t, url, 'machine=7');
  page.send({ type: 'start' });
  assert.equal((await page.next()).type, 'started');
  assert.deepEqual(await page.next(), { type: 'error', reason: 'máquina 7 está sem canal de controle aberto' });
  page.send({ type: 'signal', data: {} });
  assert.deepEqual(await page.next(), { type: 'error', reason: 'nenhuma sessão em andamento' });

  const html = await fetch(`${url}/console/terminal?machine=7`);
  assert.equal(html.status, 200);
  assert.match(await html.text(), /\/console\/static\/xterm\.js/);
  const xterm = await fetch(`${url}/console/static/xterm.js`);
  assert.equal(xterm.status, 200);
  assert.match(xterm.headers.get('content-type'), /javascript/);
  assert.equal((await fetch(`${url}/console/terminal`)).status, 400);
  const desktop = await fetch(`${url}/console/desktop?machine=7&mode=autonomo`);
  assert.equal(desktop.status, 200);
  assert.match(await desktop.text(), /\/console\/static\/desktop\.js/);
  for (const file of ['desktop.js', 'desktop-screen.js', 'console-session.js']) {
    const res = await fetch(`${url}/console/static/${file}`);
    assert.equal(res.status, 200, file);
    assert.match(res.headers.get('content-type'), /javascript/);
  }
  assert.equal((await fetch(`${url}/console/desktop?machine=x`)).status, 400);
  assert.equal((await fetch(`${url}/console/static/../../panel.js`)).status, 404);
  assert.equal((await fetch(`${url}/console/static/nada.js`)).status, 404);
});
