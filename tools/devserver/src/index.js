import http from 'node:http';
import https from 'node:https';
import { Edge } from './edge/edge.js';
import { PublicHttpListener } from './edge/public-http.js';
import { createAdmin } from './edge/admin.js';
import { ConnectProxy } from './tools/connect-proxy.js';
import { Panel } from './panel/panel.js';
import { RelayServer } from './relay/relay.js';
import { StunServer } from './stun/stun.js';
import { formatHostPort, listen, parseHostPort } from './net/address.js';
import { silentLogger } from './log.js';

export { Edge } from './edge/edge.js';
export { ConnectProxy } from './tools/connect-proxy.js';
export { Panel } from './panel/panel.js';
export { RelayServer } from './relay/relay.js';
export { StunServer } from './stun/stun.js';
export { createLogger, silentLogger } from './log.js';

// Starts the development server:
//   - the edge: an HTTP(S) server with the agents' WebSocket endpoint and the
//     /_admin/ API for tests;
//   - the public HTTP listener for visitors of HTTP tunnels;
//   - optionally a CONNECT proxy;
//   - optionally the panel: the agents' HTTP API and its own /_admin/ API,
//     on a listener of its own. Tickets it hands out are accepted by the edge.
//   - the mesh's relay and STUN server (UDP), by default with the panel: the
//     panel names them in the network answers that leave them out.
// Resolves with { addresses, edge, proxy, panel, relay, stun, close() }.
export async function startDevServer(options = {}) {
  const o = {
    edgeListen: '127.0.0.1:0',
    httpListen: '127.0.0.1:0',
    proxyListen: null,
    proxyAuth: null,
    domain: 'localhost',
    tickets: [],
    keepaliveMs: 10_000,
    keepaliveTimeoutMs: 35_000,
    handshakeTimeoutMs: 15_000,
    tls: null, // { cert, key } as PEM text or buffers
    panelListen: null,
    panel: {}, // Panel options: stateFile, edgeUrl, pollSeconds, tokenTtlSeconds, tsWindowSeconds, clockOffsetSeconds, now
    // UDP HOST:PORT; undefined: 127.0.0.1:0 when the panel runs, else none; null: none.
    relayListen: undefined,
    stunListen: undefined,
    relay: {}, // RelayServer options: ttlMs, now
    log: silentLogger,
    ...options,
  };
  const log = o.log;
  // Built first: a bad state file fails the start before anything listens.
  const panel = o.panelListen ? new Panel({ ...o.panel, log }) : null;
  const edge = new Edge({
    domain: o.domain,
    tickets: o.tickets,
    keepaliveMs: o.keepaliveMs,
    keepaliveTimeoutMs: o.keepaliveTimeoutMs,
    handshakeTimeoutMs: o.handshakeTimeoutMs,
    ticketSource: panel ? (ticket) => panel.machineForTicket(ticket) : null,
    log,
  });
  const publicHttp = new PublicHttpListener({ edge, log });
  const proxy = o.proxyListen ? new ConnectProxy({ auth: o.proxyAuth, log }) : null;
  const udpDefault = (v) => (v === undefined ? (panel ? '127.0.0.1:0' : null) : v);
  const relayListen = udpDefault(o.relayListen);
  const stunListen = udpDefault(o.stunListen);
  const relay = relayListen ? new RelayServer({ ...o.relay, log }) : null;
  const stun = stunListen ? new StunServer({ log }) : null;
  const admin = createAdmin({ edge, proxy, relay, stun });

  const server = o.tls ? https.createServer({ cert: o.tls.cert, key: o.tls.key }) : http.createServer();
  server.on('request', (req, res) => {
    let handled;
    try {
      handled = admin(req, res);
    } catch (err) {
      log.warn('pedido de administração falhou', { err });
      handled = false;
    }
    if (handled) return;
    res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
    res.end('não encontrado\n');
  });
  server.on('upgrade', (req, socket, head) => {
    socket.on('error', () => {});
    if (!edge.handleUpgrade(req, socket, head)) {
      socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    }
  });
  server.on('tlsClientError', (err) => log.debug('falha de TLS', { err }));

  const closers = [];
  const close = async () => {
    edge.close();
    while (closers.length) closers.pop()();
  };
  try {
    // Visitors' listener first: tunnel URLs carry its port.
    const pub = await publicHttp.listen(parseHostPort(o.httpListen));
    closers.push(() => publicHttp.close());
    edge.publicHttpPort = pub.port;

    if (relay) {
      await relay.listen(parseHostPort(relayListen));
      closers.push(() => relay.close());
    }
    if (stun) {
      await stun.listen(parseHostPort(stunListen));
      closers.push(() => stun.close());
    }

    let proxyAddr = null;
    if (proxy) {
      proxyAddr = await proxy.listen(parseHostPort(o.proxyListen));
      closers.push(() => proxy.close());
    }

    const e = await listen(server, parseHostPort(o.edgeListen));
    closers.push(() => {
      server.close();
      server.closeAllConnections();
    });

    const edgeUrl = `${o.tls ? 'https' : 'http'}://${formatHostPort(e.host, e.port)}`;
    if (panel) {
      panel.defaultEdgeUrl = edgeUrl;
      panel.relay = relay;
      panel.stun = stun;
      await panel.listen(parseHostPort(o.panelListen));
      closers.push(() => panel.close());
    }

    const addresses = {
      edge: edgeUrl,
      http: formatHostPort(pub.host, pub.port),
      ...(proxyAddr ? { proxy: formatHostPort(proxyAddr.host, proxyAddr.port) } : {}),
      ...(panel ? { panel: panel.url } : {}),
      ...(relay ? { relay: relay.address } : {}),
      ...(stun ? { stun: stun.address } : {}),
    };
    return { addresses, edge, proxy, panel, relay, stun, close };
  } catch (err) {
    await close();
    throw err;
  }
}
