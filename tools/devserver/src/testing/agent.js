// A small agent written against the devserver, for its own tests: it dials
// the edge, runs the multiplexer's client side, sends the hello, reads the
// welcome, and serves the streams the edge opens by connecting them to local
// addresses (or to a handler of the test's choosing).
import net from 'node:net';
import WebSocket from 'ws';
import { sessionOverWebSocket } from '../mux/index.js';
import { decodeStreamHeader, decodeWelcome, encodeHello, readMessage, writeMessage } from '../proto/index.js';
import { parseHostPort } from '../net/address.js';
import { relay } from '../net/relay.js';

export async function connectAgent({
  edge, // base URL, e.g. http://127.0.0.1:1234
  ticket = 'ticket-de-teste',
  tunnels = [], // [{ name, proto, host?, port?, local?: 'host:port', handler?: (stream, header) => void }]
  userAgent = 'WendmarkAgent/0.2.0',
  hello = null, // raw hello to send instead of the one built from the above
  ca,
  muxOptions = {},
}) {
  const url = edge.replace(/^http/, 'ws').replace(/\/+$/, '') + '/_wendmark/connect';
  const ws = new WebSocket(url, { perMessageDeflate: false, headers: { 'User-Agent': userAgent }, ca });
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  const session = sessionOverWebSocket(ws, { role: 'client', keepaliveMs: 0, keepaliveTimeoutMs: 0, ...muxOptions });
  const closed = new Promise((resolve) => ws.once('close', resolve));

  const byName = new Map(tunnels.map((t) => [t.name, t]));
  const headers = [];
  session.on('stream', async (stream) => {
    stream.on('error', () => {});
    let header;
    try {
      header = decodeStreamHeader(await readMessage(stream, { timeoutMs: 10_000 }));
    } catch {
      stream.destroy();
      return;
    }
    headers.push(header);
    const t = byName.get(header.tunnel);
    if (!t) stream.destroy();
    else if (t.handler) t.handler(stream, header);
    else {
      const { host, port } = parseHostPort(t.local);
      const socket = net.connect({ host, port, allowHalfOpen: true });
      relay(socket, stream);
    }
  });

  const control = session.openStream();
  control.on('error', () => {});
  const requested = tunnels.map(({ name, proto, host, port }) => ({ name, proto, host, port }));
  writeMessage(control, hello ?? encodeHello({ version: 1, ticket, agent_version: '0.2.0', tunnels: requested }));
  let welcome;
  try {
    welcome = decodeWelcome(await readMessage(control, { timeoutMs: 5000 }));
  } finally {
    control.destroy();
  }
  return {
    ws,
    session,
    welcome,
    headers,
    closed,
    close() {
      session.close();
      return closed;
    },
  };
}
