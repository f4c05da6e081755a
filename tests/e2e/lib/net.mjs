// Loopback fixtures for the end-to-end tests: the development edge server,
// small local applications for the agent to publish, and visitors.
import crypto from 'node:crypto';
import http from 'node:http';
import net from 'node:net';
import { once } from 'node:events';
import { startDevServer } from '../../../tools/devserver/src/index.js';

export const sha256 = (buf) => crypto.createHash('sha256').update(buf).digest('hex');

// The development edge, closed when the test ends.
export async function startEdge(t, options = {}) {
  const dev = await startDevServer(options);
  t.after(() => dev.close());
  return dev;
}

export const publicHttpPort = (dev) => Number(dev.addresses.http.split(':')[1]);

export async function admin(dev, what) {
  const res = await fetch(`${dev.addresses.edge}/_admin/${what}`);
  if (!res.ok) throw new Error(`admin ${what}: ${res.status}`);
  return res.json();
}

async function listenLoopback(t, server) {
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  t.after(() => {
    server.close();
    server.closeAllConnections?.();
  });
  return server.address().port;
}

// Tracks a plain net.Server's sockets so that closing it ends them too.
function tracked(server) {
  const sockets = new Set();
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
    s.on('error', () => {});
  });
  server.closeAllConnections = () => {
    for (const s of sockets) s.destroy();
  };
  return server;
}

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
export async function freePort() {
  const s = net.createServer().listen(0, '127.0.0.1');
  await once(s, 'listening');
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

// Holds a port on 127.0.0.1 for the whole test.
export async function busyPort(t) {
  return listenLoopback(t, tracked(net.createServer()));
}

// An HTTP application that answers every request with a JSON description of
// it (method, path, Host header, body).
export async function httpApp(t) {
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => {
      const body = JSON.stringify({ method: req.method, url: req.url, host: req.headers.host, body: Buffer.concat(parts).toString() });
      res.writeHead(200, { 'Content-Type': 'application/json', 'X-App': 'e2e' });
      res.end(body);
    });
  });
  return listenLoopback(t, server);
}

// A TCP echo server. `received` gets the SHA-256 of everything each
// connection sent, once that connection has finished sending.
export async function echoServer(t) {
  const received = [];
  const server = tracked(
    net.createServer({ allowHalfOpen: true }, (s) => {
      const hash = crypto.createHash('sha256');
      s.on('data', (c) => hash.update(c));
      s.on('end', () => received.push(hash.digest('hex')));
      s.pipe(s);
    }),
  );
  const port = await listenLoopback(t, server);
  return { port, received };
}

// A TCP server running `onConnection(socket)` with half-open sockets allowed.
export async function tcpApp(t, onConnection) {
  return listenLoopback(t, tracked(net.createServer({ allowHalfOpen: true }, onConnection)));
}

// Reads a socket until the peer's FIN; rejects on error or after timeoutMs.
export function readToEnd(socket, timeoutMs = 30_000) {
  return new Promise((resolve, reject) => {
    const parts = [];
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error(`tempo esgotado lendo a conexão (${Buffer.concat(parts).length} bytes lidos)`));
    }, timeoutMs);
    socket.on('data', (c) => parts.push(c));
    socket.once('end', () => {
      clearTimeout(timer);
      resolve(Buffer.concat(parts));
    });
    socket.once('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
  });
}

export async function connect(port) {
  const s = net.connect({ host: '127.0.0.1', port, allowHalfOpen: true });
  await once(s, 'connect');
  return s;
}

// Connects, sends `data` followed by FIN, and returns everything received
// until the other side's FIN.
export async function tcpExchange(port, data, timeoutMs = 30_000) {
  const s = await connect(port);
  const reply = readToEnd(s, timeoutMs);
  s.end(data);
  const buf = await reply;
  s.destroy();
  return buf;
}

// One HTTP request through the edge's public listener, naming the tunnel by
// its Host header.
export function visit(dev, host, { method = 'GET', path = '/', body = null, timeoutMs = 20_000 } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port: publicHttpPort(dev), method, path, setHost: false, agent: false, headers: { host } },
      (res) => {
        const parts = [];
        res.on('data', (c) => parts.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts).toString() }));
        res.on('error', reject);
      },
    );
    req.setTimeout(timeoutMs, () => req.destroy(new Error(`tempo esgotado no pedido a ${host}`)));
    req.on('error', reject);
    req.end(body);
  });
}
