import { WebSocketServer } from 'ws';
import { sessionOverWebSocket } from '../mux/index.js';
import { decodeHello, encodeStreamHeader, encodeWelcome, readMessage, writeMessage } from '../proto/index.js';
import { silentLogger } from '../log.js';
import { TAKEN_OVER, TunnelRoutes } from './routes.js';

export const CONNECT_PATH = '/_wendmark/connect';
export const TICKET_REFUSED = 'ticket inválido';

const HISTORY_LIMIT = 200;

// One agent connection, from the WebSocket upgrade to its end.
class Connection {
  constructor(id, req, ws) {
    this.id = id;
    this.ws = ws;
    this.session = null;
    this.path = req.url;
    this.userAgent = req.headers['user-agent'] ?? '';
    this.remote = `${req.socket.remoteAddress}:${req.socket.remotePort}`;
    this.connectedAt = new Date();
    this.state = 'handshake'; // handshake -> connected | refused -> closed
    this.hello = null; // the hello exactly as received (parsed JSON)
    this.ticket = null;
    this.machineId = null; // set when the ticket is a paired machine's
    this.welcome = null;
    this.statuses = [];
    this.streamsOpened = 0;
    this.closedAt = null;
    this.closeReason = null;
  }

  get closed() {
    return this.closedAt !== null;
  }

  markTakenOver(name) {
    for (const s of this.statuses) {
      if (s.name === name && !s.error) {
        delete s.url;
        s.error = TAKEN_OVER;
      }
    }
  }

  toJSON() {
    return {
      id: this.id,
      state: this.closed ? 'closed' : this.state,
      path: this.path,
      user_agent: this.userAgent,
      remote: this.remote,
      connected_at: this.connectedAt.toISOString(),
      hello: this.hello,
      welcome: this.welcome,
      tunnels: this.statuses,
      streams_opened: this.streamsOpened,
      ...(this.machineId !== null ? { machine_id: this.machineId } : {}),
      ...(this.closed ? { closed_at: this.closedAt.toISOString(), close_reason: this.closeReason } : {}),
    };
  }
}

// The agent-facing side of the edge: accepts WebSocket connections, runs the
// multiplexer's server side on each, answers the hello, registers tunnels and
// opens one stream per visitor connection.
export class Edge {
  constructor({
    domain = 'localhost',
    tickets = [],
    keepaliveMs = 10_000,
    keepaliveTimeoutMs = 35_000,
    handshakeTimeoutMs = 15_000,
    tcpHost = '127.0.0.1',
    ticketSource = null, // (ticket) => machine id or null: tickets the panel handed out
    log = silentLogger,
  } = {}) {
    this.tickets = new Set(tickets);
    this.ticketSource = ticketSource;
    this.muxOptions = { role: 'server', keepaliveMs, keepaliveTimeoutMs };
    this.handshakeTimeoutMs = handshakeTimeoutMs;
    this.log = log;
    this.routes = new TunnelRoutes({ domain, tcpHost, log, openStream: (route, socket) => this.openStream(route, socket) });
    this.wss = new WebSocketServer({ noServer: true, perMessageDeflate: false, clientTracking: false });
    this.nextId = 1;
    this.connections = new Map(); // recent connections, open and closed, by id
    this.closing = false;
  }

  set publicHttpPort(port) {
    this.routes.publicHttpPort = port;
  }

  // Accepts the WebSocket upgrade on any path that ends in the connect path
  // (an edge URL with a path prefix keeps its prefix). Returns false for other
  // paths so the caller can refuse them.
  handleUpgrade(req, socket, head) {
    let pathname;
    try {
      ({ pathname } = new URL(req.url, 'http://edge'));
    } catch {
      return false;
    }
    if (!pathname.endsWith(CONNECT_PATH) || this.closing) return false;
    this.wss.handleUpgrade(req, socket, head, (ws) => this.onConnection(ws, req));
    return true;
  }

  onConnection(ws, req) {
    const conn = new Connection(this.nextId++, req, ws);
    this.remember(conn);
    this.log.info('agente conectou', { id: conn.id, remoto: conn.remote, ua: conn.userAgent, caminho: conn.path });
    const session = sessionOverWebSocket(ws, this.muxOptions);
    conn.session = session;

    const timer = setTimeout(() => {
      if (conn.state === 'handshake') session.close(new Error('hello não chegou a tempo'));
    }, this.handshakeTimeoutMs);
    timer.unref();

    let control = null;
    session.on('stream', (stream) => {
      if (control) {
        stream.destroy(); // the agent opens only its control stream
        return;
      }
      control = stream;
      this.handshake(conn, stream).catch((err) => session.close(err));
    });
    session.on('close', (err) => {
      clearTimeout(timer);
      conn.closedAt = new Date();
      conn.closeReason = err ? err.message : 'normal';
      this.routes.unregister(conn);
      this.log.info('agente desconectou', { id: conn.id, motivo: conn.closeReason });
    });
  }

  async handshake(conn, control) {
    control.on('error', () => {}); // a dying session fails its streams; the session reports it
    let raw;
    try {
      raw = await readMessage(control, { timeoutMs: this.handshakeTimeoutMs });
    } catch (err) {
      this.log.warn('hello ilegível', { id: conn.id, err });
      conn.session.close(err);
      return;
    }
    conn.hello = raw;
    let hello;
    try {
      hello = decodeHello(raw);
    } catch (err) {
      this.refuse(conn, control, `hello inválido: ${err.message}`);
      return;
    }
    if (hello.version !== 1) {
      this.refuse(conn, control, `versão de hello não suportada: ${hello.version}`);
      return;
    }
    const ticket = this.checkTicket(hello.ticket);
    if (!ticket.ok) {
      this.refuse(conn, control, TICKET_REFUSED);
      return;
    }
    conn.machineId = ticket.machineId;
    conn.ticket = hello.ticket;
    conn.statuses = await this.routes.register(conn, hello.tunnels);
    if (conn.closed) {
      this.routes.unregister(conn);
      return;
    }
    conn.state = 'connected';
    conn.welcome = encodeWelcome({ tunnels: conn.statuses });
    writeMessage(control, conn.welcome);
    control.end();
    control.resume(); // until the agent's FIN
    for (const s of conn.statuses) {
      if (s.error) this.log.warn('túnel recusado', { id: conn.id, tunel: s.name, err: s.error });
      else this.log.info('túnel registrado', { id: conn.id, tunel: s.name, url: s.url });
    }
  }

  // A ticket is accepted when it is one of the configured tickets or a paired
  // machine's current ticket. With neither configured tickets nor a panel,
  // any ticket is.
  checkTicket(ticket) {
    if (this.tickets.has(ticket)) return { ok: true, machineId: null };
    const machineId = this.ticketSource ? this.ticketSource(ticket) : null;
    if (machineId !== null) return { ok: true, machineId };
    return { ok: this.tickets.size === 0 && !this.ticketSource, machineId: null };
  }

  // Answers a welcome with an error, waits for the agent to close its control
  // stream (so it has read the answer), then ends the connection.
  refuse(conn, control, reason) {
    conn.state = 'refused';
    conn.welcome = encodeWelcome({ error: reason });
    this.log.warn('conexão recusada', { id: conn.id, motivo: reason });
    writeMessage(control, conn.welcome);
    control.end();
    const end = () => {
      clearTimeout(timer);
      conn.session.close();
    };
    const timer = setTimeout(end, 5000);
    timer.unref();
    control.once('end', end);
    control.once('close', end);
    control.resume();
  }

  // Opens a stream to the route's agent for one visitor connection and writes
  // its header. Returns null when the agent is gone.
  openStream(route, socket) {
    const conn = route.conn;
    if (conn.closed || conn.state !== 'connected') return null;
    let stream;
    try {
      stream = conn.session.openStream();
    } catch {
      return null;
    }
    conn.streamsOpened++;
    const remote = `${socket.remoteAddress}:${socket.remotePort}`;
    writeMessage(stream, encodeStreamHeader({ tunnel: route.name, remote }));
    this.log.debug('stream aberto', { id: conn.id, stream: stream.id, tunel: route.name, remoto: remote });
    return stream;
  }

  lookupHost(hostHeader) {
    return this.routes.lookupHost(hostHeader);
  }

  remember(conn) {
    this.connections.set(conn.id, conn);
    if (this.connections.size > HISTORY_LIMIT) {
      for (const [id, c] of this.connections) {
        if (this.connections.size <= HISTORY_LIMIT) break;
        if (c.closed) this.connections.delete(id);
      }
    }
  }

  // Connected agents: past the hello and still open.
  agents() {
    return [...this.connections.values()].filter((c) => !c.closed && c.state === 'connected');
  }

  connection(id) {
    return this.connections.get(id) ?? null;
  }

  // Drops one agent's connection: abruptly (no close frame, as a network
  // failure looks) or with a normal WebSocket close.
  disconnect(id, { abrupt = true } = {}) {
    const conn = this.connections.get(id);
    if (!conn || conn.closed) return false;
    if (abrupt) conn.ws.terminate();
    else conn.session.close();
    return true;
  }

  close() {
    this.closing = true;
    for (const c of this.connections.values()) if (!c.closed) c.ws.terminate();
    this.routes.closeAll();
  }
}
