import net from 'node:net';
import { listen } from '../net/address.js';
import { relay } from '../net/relay.js';

export const TAKEN_OVER = 'assumido por outra conexão';

// Where visitors go: HTTP tunnels by host name, TCP tunnels by public port.
//
// A host or port held by another connected agent is refused, unless that agent
// presented the same ticket: then it is the same agent reconnecting before we
// noticed its old connection died, and the newer connection takes the tunnel
// over (the old one's status turns into an error).
export class TunnelRoutes {
  constructor({ domain = 'localhost', tcpHost = '127.0.0.1', log, openStream }) {
    this.domain = domain.toLowerCase();
    this.tcpHost = tcpHost;
    this.log = log;
    this.openStream = openStream; // (route, socket) => mux stream with its header written
    this.publicHttpPort = 0;
    this.http = new Map(); // host -> route
    this.tcp = new Map(); // port -> route (with its listener)
  }

  // Registers the tunnels of one accepted hello; returns their statuses in order.
  async register(conn, requested) {
    const statuses = [];
    for (const wanted of requested) {
      const status = { name: wanted.name };
      const err = await this.registerOne(conn, wanted, status);
      if (err) status.error = err;
      statuses.push(status);
    }
    return statuses;
  }

  async registerOne(conn, wanted, status) {
    if (!wanted.name) return 'túnel sem nome';
    switch (wanted.proto) {
      case 'http': {
        const host = normalizeHost(wanted.host);
        if (!host) return 'túnel http sem host';
        const claim = this.claim(this.http.get(host), conn);
        if (claim === 'taken') return `host ${host} já está em uso`;
        this.http.set(host, { conn, name: wanted.name, proto: 'http', host });
        status.url = this.httpUrl(host);
        return null;
      }
      case 'tcp': {
        const port = wanted.port;
        if (!Number.isInteger(port) || port < 1 || port > 65535) return `porta ${port} inválida`;
        const existing = this.tcp.get(port);
        const claim = this.claim(existing, conn);
        if (claim === 'taken') return `porta ${port} já está em uso`;
        status.url = `tcp://${this.tcpHost}:${port}`;
        if (claim === 'takeover') {
          existing.conn = conn;
          existing.name = wanted.name;
          return null;
        }
        const route = { conn, name: wanted.name, proto: 'tcp', port, server: null, sockets: new Set() };
        this.tcp.set(port, route); // reserved while we bind
        route.server = this.tcpListener(route);
        try {
          await listen(route.server, { host: this.tcpHost, port });
        } catch (e) {
          if (this.tcp.get(port) === route) this.tcp.delete(port);
          delete status.url;
          this.log.warn('porta de túnel tcp indisponível', { porta: port, err: e });
          return `porta ${port} indisponível`;
        }
        if (this.tcp.get(port) !== route) route.server.close(); // owner left while we bound
        return null;
      }
      default:
        return `protocolo ${JSON.stringify(wanted.proto)} não suportado`;
    }
  }

  claim(existing, conn) {
    if (!existing) return 'free';
    if (existing.conn === conn) return 'taken'; // the same name twice in one hello
    if (existing.conn.ticket !== conn.ticket) return 'taken';
    existing.conn.markTakenOver(existing.name);
    return 'takeover';
  }

  tcpListener(route) {
    const server = net.createServer({ allowHalfOpen: true }, (socket) => {
      if (this.tcp.get(route.port) !== route) {
        socket.destroy();
        return;
      }
      route.sockets.add(socket);
      socket.on('close', () => route.sockets.delete(socket));
      const stream = this.openStream(route, socket);
      if (!stream) socket.destroy();
      else relay(socket, stream);
    });
    server.on('error', (err) => this.log.warn('erro no listener tcp', { porta: route.port, err }));
    return server;
  }

  unregister(conn) {
    for (const [host, r] of this.http) if (r.conn === conn) this.http.delete(host);
    for (const [port, r] of this.tcp) {
      if (r.conn !== conn) continue;
      this.tcp.delete(port);
      r.server.close();
    }
  }

  httpUrl(host) {
    const full = host.includes('.') ? host : `${host}.${this.domain}`;
    return `http://${full}:${this.publicHttpPort}`;
  }

  // Finds the HTTP tunnel for a Host header value: the host itself, or the
  // host with our domain suffix removed.
  lookupHost(hostHeader) {
    const host = normalizeHost(stripPort(hostHeader ?? ''));
    if (!host) return null;
    const direct = this.http.get(host);
    if (direct) return direct;
    const suffix = `.${this.domain}`;
    if (host.endsWith(suffix)) return this.http.get(host.slice(0, -suffix.length)) ?? null;
    return null;
  }

  closeAll() {
    for (const r of this.tcp.values()) {
      r.server.close();
      for (const s of r.sockets) s.destroy();
    }
    this.tcp.clear();
    this.http.clear();
  }
}

function normalizeHost(h) {
  return (h ?? '').trim().toLowerCase().replace(/\.$/, '');
}

function stripPort(h) {
  const s = h.trim();
  if (s.startsWith('[')) {
    const end = s.indexOf(']');
    return end < 0 ? s : s.slice(0, end + 1);
  }
  const i = s.indexOf(':');
  return i < 0 ? s : s.slice(0, i);
}
