// The control channel: one long-lived WebSocket per machine at /api/agent/ws
// on the panel's listener. The agent opens it with a signed query
// (machine_id, ts, sig over "wendmark-agent-ws\n<machine_id>\n<ts>"), checked
// as the polls are: machine, signature, clock, each refusal a 401 with the
// usual error body before the handshake completes. After that every message,
// either way, is one ControlMsg as JSON. The panel sends what the admin API
// gives it and keeps what each machine sends, for tests.
//
// No compression, no subprotocol, incoming messages up to 1 MiB (larger ones
// end the connection with 1009). Pings are answered unless the machine's
// `answerPings` is turned off, which lets tests play a panel that hung. A new
// connection of a machine replaces its older one (closed normally).
import http from 'node:http';
import { WebSocket, WebSocketServer } from 'ws';
import { authenticate } from './agent-api.js';
import { ApiError, badRequest, errorBody } from './http.js';
import { SIGNED_PREFIX } from './keys.js';
import { ControlMsg, fromWire } from './records.js';

export const CONTROL_PATH = '/api/agent/ws';
export const MAX_CONTROL_MESSAGE = 1024 * 1024;
const HISTORY_LIMIT = 200; // connection attempts kept, refused and closed ones included
const MESSAGES_PER_MACHINE = 500;
const RECORDED_TEXT_LIMIT = 64 * 1024; // longer messages are kept by size only
const SIG_SHOWN = 8; // leading characters of a signature shown in listings

const utf8 = new TextDecoder('utf-8', { fatal: true });
const kConnection = Symbol('controlConnection');

function paramName(text) {
  try {
    return decodeURIComponent(text.replace(/\+/g, ' '));
  } catch {
    return text;
  }
}

// The query's parameter names in the order they came, repeats included.
const queryKeys = (query) => query.split('&').filter(Boolean).map((part) => paramName(part.split('=')[0]));

// The query as it came, with the signature cut short.
function redactQuery(query) {
  return query
    .split('&')
    .map((part) => {
      const eq = part.indexOf('=');
      if (eq < 0 || paramName(part.slice(0, eq)) !== 'sig') return part;
      const value = part.slice(eq + 1);
      return value.length > SIG_SHOWN ? `${part.slice(0, eq + 1)}${value.slice(0, SIG_SHOWN)}…` : part;
    })
    .join('&');
}

// machine_id, ts and sig from the query: each at most once, the first two in
// decimal. A missing sig is left to the signature check.
function signedQuery(params) {
  for (const name of ['machine_id', 'ts', 'sig']) {
    if (params.getAll(name).length > 1) throw badRequest(`parâmetro ${name} repetido`);
  }
  const int = (name) => {
    const text = params.get(name);
    if (text === null || !/^-?\d+$/.test(text)) throw badRequest('machine_id e ts devem ser inteiros em decimal');
    return Number(text);
  };
  return { machine_id: int('machine_id'), ts: int('ts'), sig: params.get('sig') };
}

// One attempt to open the channel, and the connection if it opened.
class ControlConnection {
  constructor(id, req, at) {
    const raw = req.url ?? '';
    const q = raw.indexOf('?');
    this.id = id;
    this.machineId = null;
    this.state = 'handshake'; // then open and closed, or refused
    this.at = at;
    this.remote = `${req.socket.remoteAddress}:${req.socket.remotePort}`;
    this.userAgent = req.headers['user-agent'] ?? '';
    this.query = q < 0 ? '' : raw.slice(q + 1);
    this.protocols = req.headers['sec-websocket-protocol'] ?? '';
    this.extensions = req.headers['sec-websocket-extensions'] ?? '';
    this.status = null;
    this.code = null;
    this.error = null;
    this.connectedAt = null;
    this.closedAt = null;
    this.closeCode = null;
    this.closeReason = null;
    this.replaced = false;
    this.received = 0;
    this.sent = 0;
    this.pings = 0;
    this.pongs = 0;
    this.lastPingAt = null;
    this.ws = null;
    this.channel = null; // the machine's MachineChannel once open
  }

  toJSON() {
    return {
      id: this.machineId,
      connection: this.id,
      state: this.state,
      at: this.at,
      remote: this.remote,
      user_agent: this.userAgent,
      query: redactQuery(this.query),
      query_keys: queryKeys(this.query),
      protocols: this.protocols,
      extensions: this.extensions,
      status: this.status,
      code: this.code,
      error: this.error,
      connected_at: this.connectedAt,
      closed_at: this.closedAt,
      close_code: this.closeCode,
      close_reason: this.closeReason,
      replaced: this.replaced,
      received: this.received,
      sent: this.sent,
      pings: this.pings,
      pongs: this.pongs,
      last_ping_at: this.lastPingAt,
      answer_pings: this.channel ? this.channel.answerPings : null,
    };
  }
}

// What the panel keeps per machine across its connections.
class MachineChannel {
  constructor() {
    this.current = null; // the open connection, if any
    this.messages = []; // the last MESSAGES_PER_MACHINE received
    this.answerPings = true;
    this.listeners = new Set(); // fn(msg, json) for every message that decodes (subscribe)
  }
}

export class ControlChannels {
  // `panel` gives: store, settings.tsWindowSeconds, nowMs(), nowSeconds(), log.
  constructor(panel) {
    this.panel = panel;
    this.log = panel.log;
    this.wss = new WebSocketServer({
      noServer: true,
      clientTracking: false,
      perMessageDeflate: false,
      handleProtocols: () => false,
      maxPayload: MAX_CONTROL_MESSAGE,
      autoPong: false,
    });
    // A malformed opening (headers the handshake needs): our error body too.
    this.wss.on('wsClientError', (err, socket, req) => {
      this.refuse(req[kConnection] ?? null, socket, badRequest(`abertura de WebSocket inválida: ${err.message}`));
    });
    this.machines = new Map(); // machine id -> MachineChannel
    this.history = [];
    this.live = new Set(); // open WebSockets, replaced ones still closing included
    this.held = new Set(); // sockets whose canned answer is still to come
    this.nextId = 1;
    this.nextSeq = 1;
    this.closing = false;
  }

  iso() {
    return new Date(this.panel.nowMs()).toISOString();
  }

  channel(machineId) {
    let ch = this.machines.get(machineId);
    if (!ch) this.machines.set(machineId, (ch = new MachineChannel()));
    return ch;
  }

  remember(conn) {
    this.history.push(conn);
    if (this.history.length > HISTORY_LIMIT) this.history.splice(0, this.history.length - HISTORY_LIMIT);
  }

  // Handles an upgrade request on the panel's listener: the control path
  // opens when the signed query checks out; anything else is refused with
  // the error body.
  handleUpgrade(req, socket, head) {
    let conn = null;
    try {
      let url;
      try {
        url = new URL(req.url, 'http://panel');
      } catch {
        throw badRequest('URL inválida');
      }
      if (url.pathname !== CONTROL_PATH) throw new ApiError(404, 'NOT_FOUND', `caminho desconhecido: ${url.pathname}`);
      conn = new ControlConnection(this.nextId++, req, this.iso());
      this.remember(conn);
      if (this.closing) throw new ApiError(503, 'UNAVAILABLE', 'painel encerrando');
      const fault = this.panel.takeFault(CONTROL_PATH);
      if (fault) {
        conn.state = 'refused';
        conn.status = fault.drop ? null : fault.status;
        conn.code = 'FAULT';
        this.answerFault(socket, fault);
        return;
      }
      if (req.method !== 'GET') throw new ApiError(405, 'METHOD_NOT_ALLOWED', 'use GET');
      const r = signedQuery(url.searchParams);
      if (Number.isSafeInteger(r.machine_id)) conn.machineId = r.machine_id;
      authenticate(this.panel, r, SIGNED_PREFIX.ws);
    } catch (err) {
      if (!(err instanceof ApiError)) {
        this.log.error('erro no canal de controle', { err });
        err = new ApiError(500, 'INTERNAL', 'erro interno do painel');
      }
      this.refuse(conn, socket, err);
      return;
    }
    req[kConnection] = conn;
    this.wss.handleUpgrade(req, socket, head, (ws) => this.onOpen(conn, ws));
  }

  refuse(conn, socket, err) {
    if (conn) {
      conn.state = 'refused';
      conn.status = err.status;
      conn.code = err.code;
      conn.error = err.message;
    }
    const fields = { codigo: err.code, maquina: conn?.machineId ?? undefined };
    if (err.status === 401) this.log.warn('canal de controle recusado', fields);
    else this.log.debug('abertura de WebSocket recusada', { ...fields, status: err.status });
    const body = JSON.stringify(errorBody(err.code, err.message));
    const head = [
      `HTTP/1.1 ${err.status} ${http.STATUS_CODES[err.status]}`,
      'Connection: close',
      'Content-Type: application/json; charset=utf-8',
      `Content-Length: ${Buffer.byteLength(body)}`,
      ...(err.status === 405 ? ['Allow: GET'] : []),
    ];
    socket.once('finish', () => socket.destroy());
    socket.end(`${head.join('\r\n')}\r\n\r\n${body}`);
  }

  // A canned answer from the fault hook instead of the handshake: any status
  // (a 200 fails the opening as well as a 500 does), late, or no answer.
  answerFault(socket, fault) {
    const timers = this.panel.timers;
    this.held.add(socket);
    const go = () => {
      timers.delete(timer);
      this.held.delete(socket);
      if (fault.drop) {
        socket.destroy();
        return;
      }
      const head = [
        `HTTP/1.1 ${fault.status} ${http.STATUS_CODES[fault.status] ?? ''}`,
        'Connection: close',
        `Content-Type: ${fault.content_type}`,
        `Content-Length: ${fault.bytes.length}`,
      ];
      socket.once('finish', () => socket.destroy());
      socket.write(`${head.join('\r\n')}\r\n\r\n`);
      socket.end(fault.bytes);
    };
    const timer = setTimeout(go, fault.delay_ms);
    timers.add(timer);
    socket.once('close', () => {
      clearTimeout(timer);
      timers.delete(timer);
      this.held.delete(socket);
    });
  }

  onOpen(conn, ws) {
    if (this.closing) {
      ws.terminate();
      return;
    }
    const ch = this.channel(conn.machineId);
    conn.ws = ws;
    conn.channel = ch;
    conn.state = 'open';
    conn.status = 101;
    conn.connectedAt = this.iso();
    this.live.add(ws);
    const old = ch.current;
    ch.current = conn;
    if (old) {
      old.replaced = true;
      old.ws.close(1000, 'substituída por uma conexão nova');
    }
    this.log.info('canal de controle conectado', { maquina: conn.machineId, conexao: conn.id, ua: conn.userAgent });

    ws.on('message', (data, isBinary) => this.onMessage(conn, data, isBinary));
    ws.on('ping', (data) => {
      conn.pings++;
      conn.lastPingAt = this.iso();
      if (ch.answerPings && ws.readyState === WebSocket.OPEN) {
        ws.pong(data);
        conn.pongs++;
      }
    });
    ws.on('error', (err) => {
      conn.error = err.message;
    });
    ws.on('close', (code, reason) => {
      this.live.delete(ws);
      conn.state = 'closed';
      conn.closedAt = this.iso();
      conn.closeCode = code;
      conn.closeReason = reason.toString();
      if (ch.current === conn) ch.current = null;
      this.log.info('canal de controle encerrado', { maquina: conn.machineId, conexao: conn.id, codigo: code, err: conn.error ?? undefined });
    });
  }

  onMessage(conn, data, isBinary) {
    conn.received++;
    const bytes = Buffer.isBuffer(data) ? data : Buffer.concat(data);
    const entry = {
      seq: this.nextSeq++,
      at: this.iso(),
      connection: conn.id,
      binary: isBinary,
      bytes: bytes.length,
      decoded: false,
      type: null,
      error: null,
      raw: null,
    };
    let text = null;
    let msg = null;
    let json = null;
    try {
      text = utf8.decode(bytes);
    } catch {
      entry.error = 'não é UTF-8 válido';
    }
    if (text !== null) {
      if (bytes.length <= RECORDED_TEXT_LIMIT) entry.raw = text;
      try {
        json = JSON.parse(text);
        msg = fromWire(ControlMsg, json);
        entry.type = msg.type;
        entry.decoded = true;
      } catch (err) {
        entry.error = err instanceof SyntaxError ? `não é JSON: ${err.message}` : err.message;
      }
    }
    const list = conn.channel.messages;
    list.push(entry);
    if (list.length > MESSAGES_PER_MACHINE) list.splice(0, list.length - MESSAGES_PER_MACHINE);
    this.log.debug('mensagem de controle recebida', { maquina: conn.machineId, tipo: entry.type ?? undefined, bytes: entry.bytes });
    if (msg) {
      for (const fn of [...conn.channel.listeners]) {
        try {
          fn(msg, json);
        } catch (err) {
          this.log.warn('assinante do canal de controle falhou', { maquina: conn.machineId, err });
        }
      }
    }
  }

  // Calls `fn(msg, json)` with every ControlMsg that `machineId` sends from now on, over whichever
  // connection it has: decoded (wire keys, empty fields filled in) and as it came. Returns the
  // function that ends the subscription.
  subscribe(machineId, fn) {
    const listeners = this.channel(machineId).listeners;
    listeners.add(fn);
    return () => listeners.delete(fn);
  }

  // The machines' open connections, by machine id.
  connected() {
    return [...this.machines.entries()]
      .filter(([, ch]) => ch.current)
      .sort(([a], [b]) => a - b)
      .map(([, ch]) => ch.current);
  }

  // What the machine sent (over all its connections), after sequence `since`.
  messages(machineId, since = 0) {
    return (this.machines.get(machineId)?.messages ?? []).filter((m) => m.seq > since);
  }

  current(machineId) {
    const conn = this.machines.get(machineId)?.current;
    if (!conn || conn.ws.readyState !== WebSocket.OPEN) {
      throw new ApiError(409, 'NOT_CONNECTED', `máquina ${machineId} está sem canal de controle aberto`);
    }
    return conn;
  }

  // Sends one message as it is: text (the bytes must be UTF-8) or binary.
  // Answers once it is queued; a failure to write is only logged.
  send(machineId, payload, { binary = false } = {}) {
    const conn = this.current(machineId);
    conn.ws.send(payload, { binary }, (err) => {
      if (err) this.log.debug('falha ao enviar ao agente', { maquina: machineId, conexao: conn.id, err });
    });
    conn.sent++;
    this.log.debug('mensagem de controle enviada', { maquina: machineId, conexao: conn.id, bytes: payload.length });
    return { connection: conn.id, bytes: payload.length, binary };
  }

  // Ends the machine's connection: a normal close (1000), or abruptly,
  // without a close frame, as a network failure looks.
  drop(machineId, mode) {
    const conn = this.current(machineId);
    if (mode === 'close') conn.ws.close(1000, 'encerrada pelo painel');
    else conn.ws.terminate();
    return { connection: conn.id, mode };
  }

  setAnswerPings(machineId, answer) {
    this.channel(machineId).answerPings = answer;
  }

  answersPings(machineId) {
    return this.machines.get(machineId)?.answerPings ?? true;
  }

  close() {
    this.closing = true;
    for (const ws of this.live) ws.terminate();
    for (const socket of this.held) socket.destroy();
  }
}
