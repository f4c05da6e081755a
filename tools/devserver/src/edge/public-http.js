import net from 'node:net';
import { listen } from '../net/address.js';
import { relay } from '../net/relay.js';
import { silentLogger } from '../log.js';

const MAX_HEAD = 32 * 1024;
const HEAD_TIMEOUT_MS = 30_000;
const HEAD_END = Buffer.from('\r\n\r\n');

// The visitors' HTTP entrance. It reads only the request head, enough to find
// the Host header, picks the agent's HTTP tunnel for that host, and from then
// on relays raw bytes: the request as the visitor sent it, and whatever the
// agent's local application answers.
export class PublicHttpListener {
  constructor({ edge, log = silentLogger }) {
    this.edge = edge;
    this.log = log;
    this.sockets = new Set();
    this.server = net.createServer({ allowHalfOpen: true }, (socket) => this.onVisitor(socket));
    this.server.on('error', (err) => this.log.warn('erro no listener http público', { err }));
  }

  async listen(address) {
    return listen(this.server, address);
  }

  onVisitor(socket) {
    this.sockets.add(socket);
    socket.on('close', () => this.sockets.delete(socket));
    socket.on('error', () => {}); // resets are normal; relay handles the rest
    socket.setTimeout(HEAD_TIMEOUT_MS, () => socket.destroy());

    let head = Buffer.alloc(0);
    const onData = (chunk) => {
      head = Buffer.concat([head, chunk]);
      const end = head.indexOf(HEAD_END);
      if (end < 0) {
        if (head.length > MAX_HEAD) finish(() => answer(socket, 431, 'Request Header Fields Too Large', 'cabeçalho grande demais\n'));
        return;
      }
      finish(() => this.route(socket, head, head.subarray(0, end).toString('latin1')));
    };
    const onEnd = () => finish(() => socket.destroy());
    const finish = (next) => {
      socket.off('data', onData);
      socket.off('end', onEnd);
      socket.pause();
      socket.setTimeout(0);
      next();
    };
    socket.on('data', onData);
    socket.on('end', onEnd);
  }

  route(socket, buffered, headText) {
    const host = headerValue(headText, 'host');
    if (host === null) {
      answer(socket, 400, 'Bad Request', 'pedido sem cabeçalho Host\n');
      return;
    }
    const route = this.edge.lookupHost(host);
    const stream = route ? this.edge.openStream(route, socket) : null;
    if (!stream) {
      answer(socket, 404, 'Not Found', `nenhum túnel para ${host}\n`);
      return;
    }
    // Everything read so far goes first, then the relay takes over.
    stream.write(buffered);
    relay(socket, stream);
  }

  close() {
    this.server.close();
    for (const s of this.sockets) s.destroy();
  }
}

function headerValue(headText, name) {
  const lines = headText.split('\r\n');
  for (let i = 1; i < lines.length; i++) {
    const colon = lines[i].indexOf(':');
    if (colon > 0 && lines[i].slice(0, colon).trim().toLowerCase() === name) return lines[i].slice(colon + 1).trim();
  }
  return null;
}

function answer(socket, code, reason, body) {
  const b = Buffer.from(body, 'utf8');
  socket.end(
    `HTTP/1.1 ${code} ${reason}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ${b.length}\r\nConnection: close\r\n\r\n${body}`,
  );
  // Discard the rest of the request until the visitor closes, but not forever.
  socket.resume();
  socket.setTimeout(5000, () => socket.destroy());
}
