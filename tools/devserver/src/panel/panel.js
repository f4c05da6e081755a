// The development panel: the agent API, the agents' control channel
// (WebSocket), the admin API and the technician's console (console.js) on a
// listener of its own, over a PanelStore.
import http from 'node:http';
import { formatHostPort, listen } from '../net/address.js';
import { silentLogger } from '../log.js';
import { AGENT_API_PREFIX, AGENT_ROUTES, createAgentApi } from './agent-api.js';
import { PANEL_ADMIN_PREFIX, createPanelAdmin } from './admin.js';
import { CONTROL_PATH, ControlChannels } from './control.js';
import { Consoles } from './console.js';
import { ApiError, badRequest, isJsonContentType, parseJson, readBody, sendError, sendJson } from './http.js';
import { PanelStore } from './store.js';
import { networkAnswer } from './mesh.js';

export const MAX_AGENT_BODY = 1024 * 1024;
const HISTORY_LIMIT = 200;
const RECORDED_BODY_LIMIT = 64 * 1024; // larger bodies are logged by size only
const MAX_FAULT_DELAY_MS = 600_000;

// The settings the admin API can change at run time: wire key -> [property, check].
const SETTINGS = {
  edge_url: ['edgeUrl', (v) => typeof v === 'string', 'texto'],
  poll_seconds: ['pollSeconds', (v) => Number.isSafeInteger(v), 'inteiro'],
  token_ttl_seconds: ['tokenTtlSeconds', (v) => Number.isSafeInteger(v) && v >= 1, 'inteiro positivo'],
  ts_window_seconds: ['tsWindowSeconds', (v) => Number.isSafeInteger(v) && v >= 0, 'inteiro não negativo'],
  clock_offset_seconds: ['clockOffsetSeconds', (v) => Number.isSafeInteger(v), 'inteiro'],
};

// A request body as recorded for /_admin/requests: the installation token
// never appears there.
function redact(json) {
  if (json === null || typeof json !== 'object' || Array.isArray(json)) return json;
  const out = {};
  for (const [k, v] of Object.entries(json)) out[k] = k.toLowerCase() === 'token' ? '<oculto>' : v;
  return out;
}

// The address agents are told for one of our UDP services: a wildcard bind
// is reached on loopback.
function advertised(address) {
  return address.replace(/^(0\.0\.0\.0|\[::\]):/, '127.0.0.1:');
}

export class Panel {
  constructor({
    stateFile = null,
    edgeUrl = '', // empty: the edge this devserver runs (defaultEdgeUrl)
    pollSeconds = 30,
    tokenTtlSeconds = 3600,
    tsWindowSeconds = 300,
    clockOffsetSeconds = 0,
    now = Date.now, // milliseconds; tests pin the clock with it
    log = silentLogger,
  } = {}) {
    this.log = log;
    this.now = now;
    this.settings = { edgeUrl, pollSeconds, tokenTtlSeconds, tsWindowSeconds, clockOffsetSeconds };
    this.defaultEdgeUrl = '';
    // This server's own relay and STUN server (RelayServer, StunServer), when
    // it runs them: their addresses fill in network answers that name none.
    this.relay = null;
    this.stun = null;
    this.store = new PanelStore({ file: stateFile, now: () => this.nowMs() });
    this.agentApi = createAgentApi(this);
    this.admin = createPanelAdmin(this);
    this.control = new ControlChannels(this);
    this.consoles = new Consoles(this);
    this.faults = [];
    this.requests = [];
    this.nextRequestId = 1;
    this.timers = new Set();
    this.url = null;
    this.server = http.createServer((req, res) => {
      this.onRequest(req, res).catch((err) => {
        this.log.warn('pedido ao painel falhou', { err });
        if (!res.headersSent) sendError(res, new ApiError(500, 'INTERNAL', 'erro interno do painel'));
      });
    });
    this.server.on('upgrade', (req, socket, head) => {
      socket.on('error', () => {});
      if (!this.consoles.handleUpgrade(req, socket, head)) this.control.handleUpgrade(req, socket, head);
    });
  }

  nowMs() {
    return this.now() + this.settings.clockOffsetSeconds * 1000;
  }

  nowSeconds() {
    return Math.floor(this.nowMs() / 1000);
  }

  edgeUrl() {
    return this.settings.edgeUrl || this.defaultEdgeUrl;
  }

  // What `machine`'s network poll gets now.
  networkAnswer(machine) {
    const defaults = {
      relay: this.relay ? advertised(this.relay.address) : '',
      stun: this.stun ? [advertised(this.stun.address)] : [],
    };
    return networkAnswer(machine, this.store.machines(), defaults);
  }

  // The id of the machine whose current edge ticket this is, or null.
  machineForTicket(ticket) {
    return this.store.machineForTicket(ticket)?.id ?? null;
  }

  settingsJSON() {
    const out = {};
    for (const [key, [prop]] of Object.entries(SETTINGS)) out[key] = this.settings[prop];
    return out;
  }

  updateSettings(body) {
    const changes = {};
    for (const [key, value] of Object.entries(body)) {
      const entry = SETTINGS[key];
      if (!entry) throw badRequest(`configuração desconhecida: ${key}`);
      const [prop, check, what] = entry;
      if (!check(value)) throw badRequest(`${key}: esperado ${what}`);
      changes[prop] = value;
    }
    Object.assign(this.settings, changes);
  }

  // Queues a canned answer for the next `count` requests to `path`.
  addFault(body) {
    const { path, status = 500, body: answer = '', repeat = 1, count = 1, content_type: contentType = 'application/json', delay_ms: delayMs = 0, drop = false } = body;
    if (typeof path !== 'string' || !path.startsWith('/')) throw badRequest('path: esperado um caminho começando com /');
    if (!Number.isInteger(status) || status < 200 || status > 599) throw badRequest('status: esperado 200..599');
    if (!Number.isInteger(repeat) || repeat < 1) throw badRequest('repeat: esperado inteiro positivo');
    if (!Number.isInteger(count) || count < 1) throw badRequest('count: esperado inteiro positivo');
    if (typeof contentType !== 'string') throw badRequest('content_type: esperado texto');
    if (!Number.isInteger(delayMs) || delayMs < 0 || delayMs > MAX_FAULT_DELAY_MS) throw badRequest(`delay_ms: esperado 0..${MAX_FAULT_DELAY_MS}`);
    if (typeof drop !== 'boolean') throw badRequest('drop: esperado booleano');
    const text = typeof answer === 'string' ? answer : JSON.stringify(answer);
    const bytes = Buffer.from(text.repeat(repeat), 'utf8');
    const fault = { path, status, count, content_type: contentType, delay_ms: delayMs, drop, body_bytes: bytes.length };
    Object.defineProperty(fault, 'bytes', { value: bytes, enumerable: false });
    this.faults.push(fault);
  }

  takeFault(path) {
    const i = this.faults.findIndex((f) => f.path === path);
    if (i < 0) return null;
    const fault = this.faults[i];
    if (--fault.count === 0) this.faults.splice(i, 1);
    return fault;
  }

  remember(entry) {
    this.requests.push(entry);
    if (this.requests.length > HISTORY_LIMIT) this.requests.splice(0, this.requests.length - HISTORY_LIMIT);
  }

  async onRequest(req, res) {
    let url;
    try {
      url = new URL(req.url, 'http://panel');
    } catch {
      sendError(res, badRequest('URL inválida'));
      return;
    }
    if (url.pathname.startsWith(PANEL_ADMIN_PREFIX)) {
      await this.admin(req, res, url);
      return;
    }
    if (this.consoles.handleRequest(req, res, url)) return;
    await this.agentRequest(req, res, url.pathname);
  }

  async agentRequest(req, res, path) {
    const entry = {
      id: this.nextRequestId++,
      at: new Date(this.nowMs()).toISOString(),
      method: req.method,
      path,
      user_agent: req.headers['user-agent'] ?? '',
      content_type: req.headers['content-type'] ?? '',
      body_bytes: 0,
      body: null,
      machine_id: null,
      status: null,
      code: null,
    };
    this.remember(entry);
    let body;
    try {
      body = await readBody(req, { limit: MAX_AGENT_BODY });
    } catch (err) {
      entry.error = `corpo não lido: ${err.message}`;
      return;
    }
    entry.body_bytes = body.size;

    const fault = this.takeFault(path);
    if (fault) {
      entry.fault = true;
      entry.status = fault.drop ? null : fault.status;
      this.answerFault(res, fault);
      return;
    }

    let json;
    try {
      if (path === CONTROL_PATH) throw new ApiError(426, 'UPGRADE_REQUIRED', 'o canal de controle é um WebSocket');
      const name = path.startsWith(AGENT_API_PREFIX) ? path.slice(AGENT_API_PREFIX.length) : null;
      if (!AGENT_ROUTES.includes(name)) throw new ApiError(404, 'NOT_FOUND', `caminho desconhecido: ${path}`);
      if (req.method !== 'POST') throw new ApiError(405, 'METHOD_NOT_ALLOWED', 'use POST');
      if (!isJsonContentType(req.headers['content-type'])) {
        throw new ApiError(415, 'UNSUPPORTED_MEDIA_TYPE', 'Content-Type deve ser application/json');
      }
      if (body.tooLarge) throw new ApiError(413, 'PAYLOAD_TOO_LARGE', `corpo maior que ${MAX_AGENT_BODY} bytes`);
      json = parseJson(body.bytes);
      if (body.size <= RECORDED_BODY_LIMIT) entry.body = redact(json);
      const { machine, answer } = this.agentApi(name, json);
      entry.machine_id = machine.id;
      entry.status = 200;
      sendJson(res, 200, answer);
    } catch (err) {
      if (!(err instanceof ApiError)) {
        this.log.error('erro no painel', { caminho: path, err });
        err = new ApiError(500, 'INTERNAL', 'erro interno do painel');
      }
      entry.status = err.status;
      entry.code = err.code;
      if (Number.isSafeInteger(json?.machine_id)) entry.machine_id = json.machine_id;
      if (err.status === 401) this.log.warn('agente recusado', { caminho: path, codigo: err.code, maquina: entry.machine_id ?? undefined });
      const headers = err.status === 405 ? { Allow: 'POST' } : err.status === 426 ? { Upgrade: 'websocket' } : {};
      sendError(res, err, headers);
    }
  }

  answerFault(res, fault) {
    const go = () => {
      this.timers.delete(timer);
      if (fault.drop) {
        res.socket?.destroy();
        return;
      }
      const noBody = fault.status === 204 || fault.status === 304;
      res.writeHead(fault.status, {
        'Content-Type': fault.content_type,
        ...(noBody ? {} : { 'Content-Length': fault.bytes.length }),
      });
      res.end(noBody ? undefined : fault.bytes);
    };
    const timer = setTimeout(go, fault.delay_ms);
    this.timers.add(timer);
    res.once('close', () => {
      clearTimeout(timer);
      this.timers.delete(timer);
    });
  }

  async listen(address) {
    const a = await listen(this.server, address);
    this.url = `http://${formatHostPort(a.host, a.port)}`;
    return a;
  }

  close() {
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
    this.consoles.close();
    this.control.close();
    this.server.close();
    this.server.closeAllConnections();
  }
}
