import net from 'node:net';

// Parses "host:port", "[v6]:port" or a bare port (loopback) into {host, port}.
export function parseHostPort(text, defaultHost = '127.0.0.1') {
  const s = String(text).trim();
  let host;
  let port;
  const v6 = /^\[([^\]]+)\]:(\d+)$/.exec(s);
  if (v6) {
    [, host, port] = v6;
  } else if (/^\d+$/.test(s)) {
    host = defaultHost;
    port = s;
  } else {
    const i = s.lastIndexOf(':');
    if (i < 0) throw new Error(`endereço inválido: ${JSON.stringify(text)} (use host:porta)`);
    host = s.slice(0, i) || defaultHost;
    port = s.slice(i + 1);
  }
  const n = Number(port);
  if (!/^\d+$/.test(port) || n > 65535) throw new Error(`porta inválida em ${JSON.stringify(text)}`);
  return { host, port: n };
}

export function formatHostPort(host, port) {
  return net.isIPv6(host) ? `[${host}]:${port}` : `${host}:${port}`;
}

// Listens and resolves with the bound address, or rejects with the listen error.
export function listen(server, { host, port }) {
  return new Promise((resolve, reject) => {
    const onError = (err) => {
      server.off('listening', onListening);
      reject(err);
    };
    const onListening = () => {
      server.off('error', onError);
      const a = server.address();
      resolve({ host: a.address, port: a.port });
    };
    server.once('error', onError);
    server.once('listening', onListening);
    server.listen(port, host);
  });
}

export function isLoopbackHost(host) {
  const h = host.replace(/^\[|\]$/g, '').toLowerCase();
  if (h === 'localhost' || h.endsWith('.localhost')) return true;
  if (net.isIPv4(h)) return h.startsWith('127.');
  return h === '::1' || h === '::ffff:127.0.0.1';
}
