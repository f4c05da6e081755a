// A minimal STUN server: a Binding Request (type 0x0001 with the magic
// cookie) gets a Binding Success Response (0x0101) with the same transaction
// id and one XOR-MAPPED-ADDRESS attribute: the address and port the request
// came from, IPv4 for IPv4 sources (IPv4-mapped IPv6 ones included), the
// 16-byte form for IPv6 sources. Everything else is ignored without an answer.
import net from 'node:net';
import { silentLogger } from '../log.js';
import { formatHostPort } from '../net/address.js';
import { bindUdp } from '../relay/relay.js';

export const BINDING_REQUEST = 0x0001;
export const BINDING_SUCCESS = 0x0101;
export const MAGIC_COOKIE = 0x2112a442;
export const XOR_MAPPED_ADDRESS = 0x0020;
export const HEADER_SIZE = 20;

const COOKIE_BYTES = Buffer.from([0x21, 0x12, 0xa4, 0x42]);

// The transaction id of a Binding Request, or null for anything else.
export function bindingRequestId(msg) {
  if (msg.length < HEADER_SIZE) return null;
  if (msg.readUInt16BE(0) !== BINDING_REQUEST || msg.readUInt32BE(4) !== MAGIC_COOKIE) return null;
  // The attributes it announces must be there (we read none of them).
  const length = msg.readUInt16BE(2);
  if (length % 4 !== 0 || HEADER_SIZE + length > msg.length) return null;
  return msg.subarray(8, HEADER_SIZE);
}

// The Binding Success Response telling `address`:`port` for transaction `id`.
export function bindingResponse(id, address, port) {
  const v4 = net.isIPv4(address) ? address : /^::ffff:(\d+\.\d+\.\d+\.\d+)$/i.exec(address)?.[1];
  const raw = v4 ? Buffer.from(v4.split('.').map(Number)) : ipv6Bytes(address);
  const value = Buffer.alloc(4 + raw.length);
  value[1] = v4 ? 0x01 : 0x02;
  value.writeUInt16BE(port ^ (MAGIC_COOKIE >>> 16), 2);
  // The address is XORed with the cookie, and for IPv6 with the transaction id after it.
  const mask = Buffer.concat([COOKIE_BYTES, id]);
  for (let i = 0; i < raw.length; i++) value[4 + i] = raw[i] ^ mask[i];

  const out = Buffer.alloc(HEADER_SIZE + 4 + value.length);
  out.writeUInt16BE(BINDING_SUCCESS, 0);
  out.writeUInt16BE(4 + value.length, 2);
  out.writeUInt32BE(MAGIC_COOKIE, 4);
  id.copy(out, 8);
  out.writeUInt16BE(XOR_MAPPED_ADDRESS, HEADER_SIZE);
  out.writeUInt16BE(value.length, HEADER_SIZE + 2);
  value.copy(out, HEADER_SIZE + 4);
  return out;
}

function ipv6Bytes(address) {
  const text = address.replace(/%.*$/, ''); // a scope id is not part of the address
  let [head, tail] = text.includes('::') ? text.split('::') : [text, null];
  const words = (s) => (s ? s.split(':') : []);
  let groups = words(head);
  let rest = tail === null ? [] : words(tail);
  // A dotted IPv4 tail takes two groups.
  const last = (tail === null ? groups : rest).at(-1) ?? '';
  if (last.includes('.')) {
    const b = last.split('.').map(Number);
    const pair = [((b[0] << 8) | b[1]).toString(16), ((b[2] << 8) | b[3]).toString(16)];
    if (tail === null) groups = [...groups.slice(0, -1), ...pair];
    else rest = [...rest.slice(0, -1), ...pair];
  }
  const all = tail === null ? groups : [...groups, ...Array(8 - groups.length - rest.length).fill('0'), ...rest];
  const out = Buffer.alloc(16);
  all.forEach((g, i) => out.writeUInt16BE(parseInt(g, 16), 2 * i));
  return out;
}

export class StunServer {
  constructor({ log = silentLogger } = {}) {
    this.log = log;
    this.socket = null;
    this.address = null;
    this.counters = { answered: 0, ignored: 0 };
    this.last = null; // the last address told: { address, at }
  }

  async listen(address) {
    const { socket, host, port } = await bindUdp(address);
    this.socket = socket;
    this.address = formatHostPort(host, port);
    socket.on('message', (msg, rinfo) => this.onDatagram(msg, rinfo));
    socket.on('error', (err) => this.log.debug('stun: erro no socket', { err }));
    return { host, port };
  }

  onDatagram(msg, { address, port }) {
    const id = bindingRequestId(msg);
    if (!id) {
      this.counters.ignored++;
      return;
    }
    this.counters.answered++;
    this.last = { address: formatHostPort(address, port), at: new Date().toISOString() };
    this.socket.send(bindingResponse(id, address, port), port, address);
  }

  toJSON() {
    return { address: this.address, ...this.counters, last: this.last };
  }

  close() {
    this.socket?.close();
    this.socket = null;
  }
}
