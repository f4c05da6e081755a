// Wire format of the stream multiplexer.
//
// Every frame is an 8-byte header followed by its payload:
//   version (u8) | command (u8) | length (u16 LE) | stream id (u32 LE) | payload
// The header is little-endian (unlike the big-endian length of the JSON
// messages carried inside the streams).

export const VERSION = 2;
export const HEADER_SIZE = 8;

export const CMD = Object.freeze({ SYN: 0, FIN: 1, PSH: 2, NOP: 3, UPD: 4 });
export const CMD_NAMES = ['SYN', 'FIN', 'PSH', 'NOP', 'UPD'];

export const UPD_SIZE = 8;
export const MAX_PAYLOAD = 0xffff;

// Settings shared by both ends of a session.
export const DEFAULTS = Object.freeze({
  maxFramePayload: 32768, // largest PSH payload we send
  keepaliveMs: 10_000,
  keepaliveTimeoutMs: 35_000,
  sessionReceiveBuffer: 8 * 1024 * 1024,
  streamWindow: 1024 * 1024, // window we advertise in our UPDs
  initialSendWindow: 262_144, // assumed for the peer until its first UPD
});

export class ProtocolError extends Error {
  constructor(message) {
    super(message);
    this.name = 'ProtocolError';
  }
}

export function encodeFrame(cmd, streamId, payload) {
  const len = payload ? payload.length : 0;
  if (len > MAX_PAYLOAD) throw new RangeError(`payload de ${len} bytes excede ${MAX_PAYLOAD}`);
  const frame = Buffer.allocUnsafe(HEADER_SIZE + len);
  frame[0] = VERSION;
  frame[1] = cmd;
  frame.writeUInt16LE(len, 2);
  frame.writeUInt32LE(streamId >>> 0, 4);
  if (len) payload.copy(frame, HEADER_SIZE);
  return frame;
}

export function encodeUpd(streamId, consumed, window) {
  const p = Buffer.allocUnsafe(UPD_SIZE);
  p.writeUInt32LE(consumed >>> 0, 0);
  p.writeUInt32LE(window >>> 0, 4);
  return encodeFrame(CMD.UPD, streamId, p);
}

// Checks a header against the rules of the protocol; returns an error
// message, or null when the header is acceptable.
export function checkHeader(version, cmd, length) {
  if (version !== VERSION) return `versão de protocolo inválida: ${version}`;
  switch (cmd) {
    case CMD.SYN:
    case CMD.FIN:
    case CMD.NOP:
      return length === 0 ? null : `${CMD_NAMES[cmd]} com ${length} bytes de payload`;
    case CMD.PSH:
      return null;
    case CMD.UPD:
      return length === UPD_SIZE ? null : `UPD com ${length} bytes de payload`;
    default:
      return `comando desconhecido: ${cmd}`;
  }
}

// Incremental decoder: feed it arbitrary chunks of the byte stream and it
// calls onFrame(cmd, streamId, payload) for every complete frame. A bad
// header throws ProtocolError as soon as the header is complete, before its
// payload arrives.
export class FrameDecoder {
  constructor(onFrame) {
    this.onFrame = onFrame;
    this.rest = null;
  }

  push(chunk) {
    let buf = this.rest ? Buffer.concat([this.rest, chunk]) : chunk;
    this.rest = null;
    let off = 0;
    while (buf.length - off >= HEADER_SIZE) {
      const version = buf[off];
      const cmd = buf[off + 1];
      const len = buf.readUInt16LE(off + 2);
      const err = checkHeader(version, cmd, len);
      if (err) throw new ProtocolError(err);
      if (buf.length - off - HEADER_SIZE < len) break;
      const sid = buf.readUInt32LE(off + 4);
      const payload = buf.subarray(off + HEADER_SIZE, off + HEADER_SIZE + len);
      off += HEADER_SIZE + len;
      this.onFrame(cmd, sid, payload);
    }
    if (off < buf.length) this.rest = buf.subarray(off);
  }
}
