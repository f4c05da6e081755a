import http from 'node:http';
import net from 'node:net';
import { isLoopbackHost, listen, parseHostPort } from '../net/address.js';
import { relay } from '../net/relay.js';
import { silentLogger } from '../log.js';

const HISTORY_LIMIT = 500;

// A minimal HTTP CONNECT proxy for testing the agent's proxy support. It
// records every CONNECT it is asked for, tunnels only to loopback targets,
// and can demand Basic credentials ("user:password").
export class ConnectProxy {
  constructor({ auth = null, log = silentLogger } = {}) {
    this.auth = auth ? `Basic ${Buffer.from(auth).toString('base64')}` : null;
    this.log = log;
    this.requests = [];
    this.sockets = new Set();
    this.server = http.createServer((req, res) => {
      res.writeHead(405, { 'Content-Type': 'text/plain; charset=utf-8', Allow: 'CONNECT' });
      res.end('este proxy só aceita CONNECT\n');
    });
    this.server.on('connect', (req, socket, head) => this.onConnect(req, socket, head));
  }

  async listen(address) {
    return listen(this.server, address);
  }

  onConnect(req, client, head) {
    this.sockets.add(client);
    client.on('close', () => this.sockets.delete(client));
    client.on('error', () => {});
    const record = {
      target: req.url,
      user_agent: req.headers['user-agent'] ?? '',
      proxy_authorization: req.headers['proxy-authorization'] ?? '',
      at: new Date().toISOString(),
      result: 'pending',
    };
    this.requests.push(record);
    if (this.requests.length > HISTORY_LIMIT) this.requests.shift();

    const refuse = (status, extra = '') => {
      record.result = String(status);
      this.log.info('CONNECT recusado', { alvo: req.url, status });
      client.end(`HTTP/1.1 ${status}\r\n${extra}Content-Length: 0\r\n\r\n`);
    };
    if (this.auth && req.headers['proxy-authorization'] !== this.auth) {
      refuse('407 Proxy Authentication Required', 'Proxy-Authenticate: Basic realm="wendmark"\r\n');
      return;
    }
    let target;
    try {
      target = parseHostPort(req.url, '');
    } catch {
      refuse('400 Bad Request');
      return;
    }
    if (!target.host || !isLoopbackHost(target.host)) {
      refuse('403 Forbidden');
      return;
    }
    const upstream = net.connect({ host: target.host, port: target.port, allowHalfOpen: true });
    upstream.once('error', () => refuse('502 Bad Gateway'));
    upstream.once('connect', () => {
      upstream.removeAllListeners('error');
      record.result = '200';
      this.log.info('CONNECT', { alvo: req.url });
      client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      if (head.length) upstream.write(head);
      relay(client, upstream);
    });
  }

  close() {
    this.server.close();
    for (const s of this.sockets) s.destroy();
  }
}
