// The mesh relay: one UDP socket that carries WireGuard datagrams between
// nodes that cannot reach each other directly.
//
//   registration  (33 bytes)   0xF0, the sender's own 32-byte key
//   relayed       (65+n bytes) 0xF1, receiver key, sender key, the datagram
//
// A registration points the key at the socket it came from; the newest one
// wins, so a node that moves to another socket takes its datagrams along at
// once, and two sockets registering one key take turns. A registration not
// repeated within the TTL (60 s; nodes repeat theirs every 20 s) is gone.
// A relayed datagram goes out byte for byte to the receiver's registered
// address; one for a receiver without a live registration is dropped.
// Relayed datagrams never register their sender: a node that stopped
// registering stops receiving.
import dgram from 'node:dgram';
import net from 'node:net';
import { silentLogger } from '../log.js';
import { formatHostPort } from '../net/address.js';

export const REGISTER = 0xf0;
export const RELAYED = 0xf1;
export const KEY_SIZE = 32;
export const REGISTER_SIZE = 1 + KEY_SIZE;
export const RELAY_HEADER_SIZE = 1 + 2 * KEY_SIZE;
export const DEFAULT_RELAY_TTL_MS = 60_000;

// A UDP socket of the family `host` asks for, bound there; resolves with the
// socket and its bound address.
export function bindUdp({ host, port }) {
  const socket = dgram.createSocket(net.isIPv6(host) ? 'udp6' : 'udp4');
  return new Promise((resolve, reject) => {
    socket.once('error', reject);
    socket.bind(port, host, () => {
      socket.off('error', reject);
      const a = socket.address();
      resolve({ socket, host: a.address, port: a.port });
    });
  });
}

export class RelayServer {
  constructor({ ttlMs = DEFAULT_RELAY_TTL_MS, now = Date.now, log = silentLogger } = {}) {
    this.ttlMs = ttlMs;
    this.now = now;
    this.log = log;
    this.socket = null;
    this.address = null; // "host:port" once listening
    this.registrations = new Map(); // key hex -> { address, port, at, expiresAt }
    this.counters = {
      registrations_received: 0,
      forwarded: 0,
      forwarded_bytes: 0,
      dropped_unknown_receiver: 0,
      dropped_malformed: 0,
      send_errors: 0,
    };
    this.sweeper = null;
  }

  async listen(address) {
    const { socket, host, port } = await bindUdp(address);
    this.socket = socket;
    this.address = formatHostPort(host, port);
    socket.on('message', (msg, rinfo) => this.onDatagram(msg, rinfo));
    // A send to a closed port comes back as an error on some systems; the socket stays usable.
    socket.on('error', (err) => this.log.debug('relay: erro no socket', { err }));
    // Expired entries are also ignored on lookup; the sweep only bounds memory.
    this.sweeper = setInterval(() => this.sweep(), Math.max(this.ttlMs, 1000));
    this.sweeper.unref();
    return { host, port };
  }

  onDatagram(msg, rinfo) {
    if (msg.length === REGISTER_SIZE && msg[0] === REGISTER) {
      this.register(msg.subarray(1).toString('hex'), rinfo);
    } else if (msg.length >= RELAY_HEADER_SIZE && msg[0] === RELAYED) {
      this.forward(msg);
    } else {
      this.counters.dropped_malformed++;
    }
  }

  register(key, { address, port }) {
    const now = this.now();
    const old = this.live(key, now);
    this.counters.registrations_received++;
    this.registrations.set(key, { address, port, at: now, expiresAt: now + this.ttlMs });
    if (!old || old.address !== address || old.port !== port) {
      this.log.info('relay: nó registrado', { chave: key.slice(0, 16), endereco: formatHostPort(address, port) });
    }
  }

  forward(msg) {
    const receiver = this.live(msg.subarray(1, 1 + KEY_SIZE).toString('hex'), this.now());
    if (!receiver) {
      this.counters.dropped_unknown_receiver++;
      return;
    }
    this.counters.forwarded++;
    this.counters.forwarded_bytes += msg.length;
    this.socket.send(msg, receiver.port, receiver.address, (err) => {
      if (err) this.counters.send_errors++;
    });
  }

  // The key's registration when it has not expired.
  live(key, now) {
    const r = this.registrations.get(key);
    return r && r.expiresAt > now ? r : null;
  }

  sweep() {
    const now = this.now();
    for (const [key, r] of this.registrations) if (r.expiresAt <= now) this.registrations.delete(key);
  }

  // The admin view: live registrations and the counters.
  toJSON() {
    const now = this.now();
    const registrations = [];
    for (const [key, r] of this.registrations) {
      if (r.expiresAt <= now) continue;
      registrations.push({
        key,
        address: formatHostPort(r.address, r.port),
        registered_at: new Date(r.at).toISOString(),
        expires_at: new Date(r.expiresAt).toISOString(),
      });
    }
    return { address: this.address, ttl_ms: this.ttlMs, registrations, ...this.counters };
  }

  close() {
    clearInterval(this.sweeper);
    this.socket?.close();
    this.socket = null;
  }
}
