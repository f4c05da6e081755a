// The signalling and page server of the WebRTC end-to-end tests. It serves the offerer page
// (tests/e2e/webrtc/page.html), takes the page's reports (POST /report), and relays signals between
// the page (a WebSocket at /ws) and the answerer under test, the "rig": a program that speaks JSON
// lines on stdin/stdout (stderr is its log):
//
//   to the rig     {"type":"config","iceServers":[...],"iceTransportPolicy":"all"|"relay",
//                   "connectTimeout":MS?} first, then {"type":"signal","data":{"sdp"|"candidate"}}
//                   and at last {"type":"close"}
//   from the rig   {"type":"signal",...}, {"type":"state","state":...},
//                  {"type":"path","candidateType":...}, {"type":"channel","label":...},
//                  {"type":"channel-closed","label":...}, {"type":"error","message":...}
//
// Its hooks break a session on purpose: candidates dropped both ways, the offer edited.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { once } from 'node:events';
import { createRequire } from 'node:module';
import { REPO } from './agent.mjs';

const PAGE_DIR = path.join(REPO, 'tests/e2e/webrtc');
const PAGE_FILES = { '/page.html': 'text/html; charset=utf-8', '/page.js': 'text/javascript; charset=utf-8' };

// The `ws` package of the development server (scripts/setup installs it); throws when missing.
let wsModule = null;
export const devserverWs = () => (wsModule ??= createRequire(path.join(REPO, 'tools/devserver/package.json'))('ws'));

export function wsUnavailable() {
  try {
    devserverWs();
    return null;
  } catch {
    return 'o pacote ws do servidor de desenvolvimento não está instalado (rode scripts/setup)';
  }
}

// Calls `fn` with each line that `stream` carries, trimmed; empty ones are left out.
export function onLines(stream, fn) {
  let buf = '';
  stream.setEncoding('utf8').on('data', (c) => {
    buf += c;
    for (let i; (i = buf.indexOf('\n')) >= 0; ) {
      const line = buf.slice(0, i).trim();
      buf = buf.slice(i + 1);
      if (line) fn(line);
    }
  });
}

// What a side said, in order, with waits for what it has not said yet.
export class EventLog {
  constructor(name) {
    this.name = name;
    this.events = [];
    this.waiters = new Set();
  }

  push(event) {
    this.events.push(event);
    for (const w of this.waiters) w.check();
  }

  // Resolves with the first event (from the start) that matches; rejects after `ms`.
  wait(pred, ms, what, extra = () => '') {
    const found = this.events.find(pred);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const w = {
        check: () => {
          const e = this.events.find(pred);
          if (e) finish(() => resolve(e));
        },
      };
      const timer = setTimeout(
        () => finish(() => reject(new Error(`${this.name}: ${what} não veio em ${ms} ms; eventos: ${this.tail()}${extra()}`))),
        ms,
      );
      const finish = (f) => {
        clearTimeout(timer);
        this.waiters.delete(w);
        f();
      };
      this.waiters.add(w);
    });
  }

  tail(n = 12) {
    return this.events
      .slice(-n)
      .map((e) => JSON.stringify(e).slice(0, 160))
      .join(' | ');
  }
}

// An HTTP server for the page: its files, POST /report (to `onReport`) and the WebSocket at /ws
// (to `onSocket`). `listen` is {path} (a Unix socket) or {host, port}.
export async function startPageServer({ listen, onReport, onSocket }) {
  const missing = wsUnavailable();
  if (missing) throw new Error(missing);
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://pagina');
    if (req.method === 'GET' && PAGE_FILES[url.pathname]) {
      res.writeHead(200, { 'content-type': PAGE_FILES[url.pathname], 'cache-control': 'no-store' });
      res.end(fs.readFileSync(path.join(PAGE_DIR, url.pathname.slice(1))));
    } else if (req.method === 'POST' && url.pathname === '/report') {
      let body = '';
      req.setEncoding('utf8').on('data', (c) => (body += c));
      req.on('end', () => {
        res.writeHead(204).end();
        try {
          onReport(JSON.parse(body));
        } catch {}
      });
    } else {
      res.writeHead(404).end();
    }
  });
  const wss = new (devserverWs().WebSocketServer)({ server, path: '/ws', maxPayload: 16 << 20 });
  wss.on('connection', (sock) => onSocket(sock));
  const sockets = new Set();
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  if (listen.path) server.listen(listen.path);
  else server.listen(listen.port ?? 0, listen.host ?? '127.0.0.1');
  await once(server, 'listening');
  return {
    port: listen.path ? null : server.address().port,
    close() {
      for (const c of wss.clients) c.terminate();
      wss.close();
      server.close();
      for (const s of sockets) s.destroy();
    },
  };
}

const stripCandidates = (sdp) => sdp.replace(/^a=(candidate|end-of-candidates).*\r?\n/gm, '');

// One offerer page against one rig process.
//
//   rig        {argv: [...], env?}: the rig's command line, started at once (inside the
//              namespace when argv begins with `ip netns exec NS`)
//   config     the rig's config line (its type is added)
//   page       {channels, iceServers, iceTransportPolicy}: what the page is given
//   dropCandidates   neither side's candidates reach the other (in trickle or in the SDP)
//   editOffer        (sdp) => sdp, applied to the offer before the rig sees it
//   waitRigReady     the page starts only after the rig printed {"type":"ready"} (the stand-in
//                    starts a browser first; this keeps that out of the offer-to-open time)
//   listen     where the page server listens ({path} or {host, port})
export class Session {
  static async start(options) {
    const s = new Session(options);
    s.pageServer = await startPageServer({
      listen: options.listen,
      onReport: (r) => s.page.push(r),
      onSocket: (sock) => s.#pageConnected(sock),
    });
    return s;
  }

  constructor({ rig, config, page, dropCandidates = false, editOffer = (sdp) => sdp, waitRigReady = false }) {
    this.options = { page, dropCandidates, editOffer };
    this.page = new EventLog('página');
    this.rig = new EventLog('rig');
    this.rigLog = '';
    this.nextCmd = 1;
    this.pageSocket = null;
    this.toPage = [];

    this.child = spawn(rig.argv[0], rig.argv.slice(1), { stdio: ['pipe', 'pipe', 'pipe'], env: rig.env ?? process.env });
    this.child.stdin.on('error', () => {});
    this.exited = new Promise((resolve) => {
      const done = (status) => {
        this.exitStatus ??= status;
        resolve(this.exitStatus);
      };
      this.child.once('exit', (code, signal) => done({ code, signal }));
      // A program that could not be started has no exit event.
      this.child.on('error', (err) => {
        this.rig.push({ type: '_spawn-error', message: err.message });
        if (this.child.pid === undefined) done({ code: null, signal: null });
      });
    });
    this.child.stderr.setEncoding('utf8').on('data', (c) => {
      this.rigLog += c;
      if (process.env.WENDMARK_WEBRTC_RIGLOG) process.stderr.write(c);
      if (this.rigLog.length > 64 << 10) this.rigLog = this.rigLog.slice(-32 << 10);
    });
    onLines(this.child.stdout, (line) => this.#fromRig(line));
    this.rigReady = waitRigReady ? this.rig.wait((e) => e.type === 'ready', 30_000, 'a linha ready', () => this.logTail()) : Promise.resolve();
    this.rigReady.catch(() => {});
    this.toRig({ type: 'config', ...config });
  }

  // The page's URL for a server reachable at `port`.
  static pageUrl(port) {
    return `http://127.0.0.1:${port}/page.html`;
  }

  logTail() {
    return `\nlog do rig: ${this.rigLog.slice(-1500)}`;
  }

  toRig(obj) {
    if (this.child.stdin.writable) this.child.stdin.write(`${JSON.stringify(obj)}\n`);
  }

  #sendPage(obj) {
    if (this.pageSocket) this.pageSocket.send(JSON.stringify(obj));
    else this.toPage.push(obj);
  }

  #fromRig(line) {
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      this.rig.push({ type: '_bad-line', line });
      return;
    }
    this.rig.push(msg);
    if (msg.type !== 'signal' || !msg.data) return;
    if (this.options.dropCandidates) {
      if (msg.data.candidate) return;
      if (msg.data.sdp) msg = { ...msg, data: { sdp: { ...msg.data.sdp, sdp: stripCandidates(msg.data.sdp.sdp) } } };
    }
    this.#sendPage(msg);
  }

  async #pageConnected(sock) {
    if (this.pageSocket) return sock.close();
    sock.on('message', (data) => {
      let msg;
      try {
        msg = JSON.parse(data);
      } catch {
        return;
      }
      if (msg.type !== 'signal' || !msg.data) return;
      if (msg.data.sdp) {
        let sdp = this.options.editOffer(msg.data.sdp.sdp);
        if (this.options.dropCandidates) sdp = stripCandidates(sdp);
        this.page.push({ event: '_offer', sdp });
        this.toRig({ type: 'signal', data: { sdp: { type: msg.data.sdp.type, sdp } } });
      } else if (msg.data.candidate && !this.options.dropCandidates) {
        this.toRig(msg);
      }
    });
    await this.rigReady.catch(() => {});
    this.pageSocket = sock;
    const { page } = this.options;
    sock.send(JSON.stringify({ type: 'setup', dropCandidates: this.options.dropCandidates, ...page }));
    for (const obj of this.toPage.splice(0)) sock.send(JSON.stringify(obj));
  }

  waitRig(pred, ms, what) {
    return this.rig.wait(pred, ms, what, () => this.logTail());
  }

  waitPage(pred, ms, what) {
    return this.page.wait(pred, ms, what);
  }

  // Runs a command in the page; resolves with its result report.
  async cmd(obj, ms = 15_000) {
    const id = this.nextCmd++;
    this.#sendPage({ type: 'cmd', id, ...obj });
    const r = await this.page.wait((e) => e.id === id && (e.event === 'result' || e.event === 'error'), ms, `o resultado de ${obj.cmd}`);
    if (r.event === 'error') throw new Error(`página: ${obj.cmd}: ${r.message}`);
    return r;
  }

  // Resolves with the rig's exit status, or rejects after `ms`.
  async rigExit(ms) {
    let timer;
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`o rig não terminou em ${ms} ms; eventos: ${this.rig.tail()}${this.logTail()}`)), ms);
    });
    try {
      return await Promise.race([this.exited, timeout]);
    } finally {
      clearTimeout(timer);
    }
  }

  async close() {
    if (!this.exitStatus) {
      this.child.stdin.end();
      this.child.kill('SIGTERM');
      const late = setTimeout(() => this.child.kill('SIGKILL'), 3000);
      await this.exited;
      clearTimeout(late);
    }
    this.pageServer?.close();
  }
}
