// The technician's console on the panel's listener: a terminal page and a remote-desktop page per
// machine, and the WebSocket that carries their signalling to the machine's control channel.
//
//   GET /console/terminal?machine=ID[&viewer=NAME][&ice_servers=JSON]   terminal page (xterm.js)
//   GET /console/desktop?machine=ID[&viewer=NAME][&mode=autonomo][&ice_servers=JSON]
//                                                                      remote-desktop page
//   GET /console/static/<file>                                         their scripts and styles
//   WS  /console/ws?machine=ID[&ice_servers=JSON]                        one session per socket
//
// Over the socket, page -> server: {"type":"start","viewer"?,"kind"?,"mode"?} asks the machine for
// a session ("remote.start" with a fresh session id and the socket's ICE servers; kind "terminal",
// the default, or "desktop", which goes without kind and with the page's mode), then
// {"type":"signal","data":{...}} goes to the machine as a "signal" of that session and
// {"type":"end"} as "remote.end". Server -> page: {"type":"started","session_id","ice_servers"},
// then the machine's "signal", "remote.accepted", "remote.rejected" and "remote.ended" of that
// session only, as the machine sent them, and {"type":"error","reason"} when the panel cannot
// pass a message on. A socket that closes with its session still going ends it.
//
// It starts shells on machines and has no login: like the admin API, only loopback clients.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { WebSocket, WebSocketServer } from 'ws';
import { ApiError, badRequest, sendError } from './http.js';
import { isLoopbackPeer } from './admin.js';
import { ControlMsg, IceServer, Signal, fromWire, listFromWire, toWire } from './records.js';

export const CONSOLE_PREFIX = '/console/';
export const CONSOLE_WS_PATH = '/console/ws';
const MAX_PAGE_MESSAGE = 256 * 1024; // an offer with its candidates fits many times over
const RELAYED = new Set(['signal', 'remote.accepted', 'remote.rejected', 'remote.ended']);
const ENDING = new Set(['remote.rejected', 'remote.ended']);

const PAGE_DIR = path.join(path.dirname(fileURLToPath(import.meta.url)), 'console-page');

// The pages: path under /console/ -> HTML file.
const PAGES = { terminal: 'terminal.html', desktop: 'desktop.html' };

// What a "start" of each kind asks the machine for: the control message's kind, the session id's
// prefix, whether the page's mode goes along, the log line.
const KINDS = {
  terminal: { wireKind: 'terminal', prefix: 'term', withMode: false, logMsg: 'terminal pedido pelo console' },
  desktop: { wireKind: '', prefix: 'desk', withMode: true, logMsg: 'acesso remoto pedido pelo console' },
};

// Files under /console/static/: name -> [path, content type]. xterm.js comes from node_modules.
function staticFiles() {
  const js = 'text/javascript; charset=utf-8';
  const css = 'text/css; charset=utf-8';
  const files = {};
  for (const [name, type] of [
    ['console-session.js', js],
    ['terminal.js', js],
    ['terminal.css', css],
    ['desktop.js', js],
    ['desktop-screen.js', js],
    ['desktop.css', css],
  ]) {
    files[name] = [path.join(PAGE_DIR, name), type];
  }
  try {
    const xterm = path.dirname(createRequire(import.meta.url).resolve('@xterm/xterm/package.json'));
    files['xterm.js'] = [path.join(xterm, 'lib/xterm.js'), 'text/javascript; charset=utf-8'];
    files['xterm.css'] = [path.join(xterm, 'css/xterm.css'), 'text/css; charset=utf-8'];
  } catch {
    // Not installed: the page says so instead of drawing a terminal.
  }
  return files;
}

// The machine id and ICE servers of a console URL's query; throws a 400 ApiError.
export function consoleQuery(searchParams) {
  const text = searchParams.get('machine') ?? '';
  if (!/^\d+$/.test(text) || !Number.isSafeInteger(Number(text))) throw badRequest('machine: esperado o número da máquina');
  let iceServers = [];
  const ice = searchParams.get('ice_servers');
  if (ice !== null && ice !== '') {
    try {
      iceServers = listFromWire(IceServer, JSON.parse(ice));
    } catch (err) {
      throw badRequest(`ice_servers: ${err.message}`);
    }
  }
  return { machineId: Number(text), iceServers };
}

const newSessionId = (prefix) => `${prefix}-${crypto.randomBytes(8).toString('hex')}`;

// One page's socket: at most one session.
class ConsoleSocket {
  constructor(consoles, ws, machineId, iceServers) {
    this.consoles = consoles;
    this.ws = ws;
    this.machineId = machineId;
    this.iceServers = iceServers;
    this.sessionId = null;
    this.over = false; // the machine refused or ended it, or the page ended it
    this.unsubscribe = consoles.control.subscribe(machineId, (msg, json) => this.fromMachine(msg, json));
    ws.on('message', (data, isBinary) => this.fromPage(data, isBinary));
    ws.on('error', () => {});
    ws.on('close', () => this.closed());
  }

  toPage(obj) {
    if (this.ws.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify(obj));
  }

  toMachine(msg) {
    try {
      this.consoles.control.send(this.machineId, Buffer.from(JSON.stringify(msg)));
      return true;
    } catch (err) {
      this.toPage({ type: 'error', reason: err.message });
      return false;
    }
  }

  fromPage(data, isBinary) {
    let msg;
    try {
      if (isBinary) throw new Error('binário');
      msg = JSON.parse(data.toString('utf8'));
      if (msg === null || typeof msg !== 'object' || typeof msg.type !== 'string') throw new Error('sem type');
    } catch {
      this.toPage({ type: 'error', reason: 'mensagem inválida da página' });
      return;
    }
    if (msg.type === 'start') {
      if (this.sessionId) {
        this.toPage({ type: 'error', reason: 'esta página já tem uma sessão' });
        return;
      }
      const kindName = msg.kind ?? 'terminal';
      if (typeof kindName !== 'string' || !Object.hasOwn(KINDS, kindName)) {
        this.toPage({ type: 'error', reason: `tipo de sessão desconhecido: ${kindName}` });
        return;
      }
      const kind = KINDS[kindName];
      const viewer = typeof msg.viewer === 'string' && msg.viewer ? msg.viewer : 'técnico';
      const mode = kind.withMode && typeof msg.mode === 'string' ? msg.mode : '';
      this.sessionId = newSessionId(kind.prefix);
      const start = toWire(ControlMsg, { type: 'remote.start', session_id: this.sessionId, viewer, mode, kind: kind.wireKind, ice_servers: this.iceServers });
      this.toPage({ type: 'started', session_id: this.sessionId, ice_servers: this.iceServers.map((s) => toWire(IceServer, s)) });
      if (!this.toMachine(start)) this.over = true;
      this.consoles.log.info(kind.logMsg, { maquina: this.machineId, sessao: this.sessionId });
      return;
    }
    if (!this.sessionId || this.over) {
      this.toPage({ type: 'error', reason: 'nenhuma sessão em andamento' });
      return;
    }
    if (msg.type === 'signal') {
      try {
        fromWire(Signal, msg.data);
      } catch (err) {
        this.toPage({ type: 'error', reason: `sinal inválido: ${err.message}` });
        return;
      }
      // The browser's own form (a null usernameFragment stays null).
      this.toMachine({ type: 'signal', session_id: this.sessionId, data: msg.data });
    } else if (msg.type === 'end') {
      this.over = true;
      this.toMachine({ type: 'remote.end', session_id: this.sessionId });
    } else {
      this.toPage({ type: 'error', reason: `tipo desconhecido: ${msg.type}` });
    }
  }

  // As the machine wrote it: the browser takes a candidate's absent usernameFragment (null) but
  // not an empty one.
  fromMachine(msg, json) {
    if (!this.sessionId || msg.session_id !== this.sessionId || !RELAYED.has(msg.type)) return;
    if (ENDING.has(msg.type)) this.over = true;
    this.toPage(json);
  }

  closed() {
    this.unsubscribe();
    this.consoles.sockets.delete(this);
    // When the machine is gone too, its session ends with its control channel.
    if (this.sessionId && !this.over) {
      this.over = true;
      this.toMachine({ type: 'remote.end', session_id: this.sessionId });
    }
  }
}

export class Consoles {
  // `panel` gives: control (ControlChannels), log.
  constructor(panel) {
    this.control = panel.control;
    this.log = panel.log;
    this.files = staticFiles();
    this.sockets = new Set();
    this.wss = new WebSocketServer({ noServer: true, clientTracking: false, perMessageDeflate: false, maxPayload: MAX_PAGE_MESSAGE });
  }

  // Serves a console request; false when the path is not the console's.
  handleRequest(req, res, url) {
    if (!url.pathname.startsWith(CONSOLE_PREFIX)) return false;
    try {
      if (!isLoopbackPeer(req.socket.remoteAddress)) throw new ApiError(403, 'FORBIDDEN', 'console só pela própria máquina');
      if (req.method !== 'GET' && req.method !== 'HEAD') throw new ApiError(405, 'METHOD_NOT_ALLOWED', 'use GET');
      const rest = url.pathname.slice(CONSOLE_PREFIX.length);
      if (Object.hasOwn(PAGES, rest)) {
        consoleQuery(url.searchParams);
        this.sendFile(res, path.join(PAGE_DIR, PAGES[rest]), 'text/html; charset=utf-8');
        return true;
      }
      const file = rest.startsWith('static/') ? this.files[rest.slice('static/'.length)] : undefined;
      if (!file) throw new ApiError(404, 'NOT_FOUND', `caminho desconhecido: ${url.pathname}`);
      this.sendFile(res, ...file);
    } catch (err) {
      if (!(err instanceof ApiError)) {
        this.log.warn('pedido ao console falhou', { err });
        err = new ApiError(500, 'INTERNAL', 'erro interno do console');
      }
      sendError(res, err, err.status === 405 ? { Allow: 'GET' } : {});
    }
    return true;
  }

  sendFile(res, file, type) {
    const body = fs.readFileSync(file);
    res.writeHead(200, { 'Content-Type': type, 'Content-Length': body.length, 'Cache-Control': 'no-store' });
    res.end(body);
  }

  // Takes an upgrade to the console's socket; false when the path is not the console's.
  handleUpgrade(req, socket, head) {
    let url;
    try {
      url = new URL(req.url, 'http://panel');
    } catch {
      return false;
    }
    if (url.pathname !== CONSOLE_WS_PATH) return false;
    let query;
    try {
      if (!isLoopbackPeer(req.socket.remoteAddress)) throw new ApiError(403, 'FORBIDDEN', 'console só pela própria máquina');
      query = consoleQuery(url.searchParams);
    } catch (err) {
      this.control.refuse(null, socket, err);
      return true;
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      this.sockets.add(new ConsoleSocket(this, ws, query.machineId, query.iceServers));
    });
    return true;
  }

  close() {
    for (const s of this.sockets) s.ws.terminate();
  }
}
