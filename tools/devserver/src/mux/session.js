import { EventEmitter } from 'node:events';
import { CMD, DEFAULTS, FrameDecoder, ProtocolError, encodeFrame, encodeUpd } from './frame.js';
import { MuxStream } from './stream.js';

export class KeepaliveTimeoutError extends Error {
  constructor() {
    super('keepalive: nenhum frame recebido do par');
    this.name = 'KeepaliveTimeoutError';
  }
}

// Frames waiting for the transport beyond this many bytes make the writer
// hold back; per-stream windows bound what piles up behind it.
const SEND_HIGH_WATER = 1024 * 1024;

const NO_PAYLOAD = Buffer.alloc(0);

// One multiplexer session over a byte transport.
//
// The transport is a small object: send(frame, cb) writes one frame (cb(err)
// once it is handed to the socket), close(err) ends the connection, and the
// optional pause()/resume() stop and restart incoming data. The owner feeds
// received bytes with receive(chunk) and reports the end of the connection
// with transportClosed(err).
//
// role 'server' numbers the streams it opens 2, 4, 6...; 'client' 3, 5, 7...
// Streams the peer opens arrive as 'stream' events; 'close' (err|null) fires
// once when the session ends.
export class Session extends EventEmitter {
  constructor(transport, { role = 'server', ...options } = {}) {
    super();
    if (role !== 'server' && role !== 'client') throw new TypeError(`papel inválido: ${role}`);
    this.transport = transport;
    this.role = role;
    this.opts = { ...DEFAULTS, ...options };
    this.nextId = role === 'server' ? 2 : 3;
    this.streams = new Map();
    this.closed = false;
    this.closeError = null;

    this.decoder = new FrameDecoder((cmd, sid, payload) => this.onFrame(cmd, sid, payload));

    // Outgoing frames, queued per stream id and served round-robin; within a
    // stream, control frames (SYN, NOP, UPD) go before data frames (PSH, FIN).
    this.outQueues = new Map();
    this.ready = new Set();
    this.outstanding = 0;
    this.flushing = false;

    this.buffered = 0; // received bytes not yet read by any stream's consumer
    this.readPaused = false;

    this.frameSeen = false;
    this.timers = [];
    if (this.opts.keepaliveMs > 0) {
      this.timers.push(setInterval(() => this.queue(0, encodeFrame(CMD.NOP, 0), true), this.opts.keepaliveMs));
    }
    if (this.opts.keepaliveTimeoutMs > 0) {
      this.timers.push(setInterval(() => this.checkAlive(), this.opts.keepaliveTimeoutMs));
    }
    for (const t of this.timers) t.unref();
  }

  // ---- public API ----

  openStream() {
    if (this.closed) throw new Error('sessão encerrada');
    let id = this.nextId;
    while (this.streams.has(id)) id += 2;
    this.nextId = id + 2;
    const s = new MuxStream(this, id);
    this.streams.set(id, s);
    this.queue(id, encodeFrame(CMD.SYN, id), true);
    return s;
  }

  receive(chunk) {
    if (this.closed) return;
    try {
      this.decoder.push(chunk);
    } catch (err) {
      if (!(err instanceof ProtocolError)) throw err;
      this.close(err);
    }
  }

  transportClosed(err) {
    this.close(err ?? null);
  }

  close(err = null) {
    if (this.closed) return;
    this.closed = true;
    this.closeError = err;
    for (const t of this.timers) clearInterval(t);
    this.outQueues.clear();
    this.ready.clear();
    const streamErr = err ?? new Error('sessão encerrada');
    for (const s of [...this.streams.values()]) s.onSessionClosed(streamErr);
    this.streams.clear();
    this.transport.close(err);
    this.emit('close', err);
  }

  get streamCount() {
    return this.streams.size;
  }

  // ---- incoming frames ----

  onFrame(cmd, sid, payload) {
    if (this.closed) return;
    this.frameSeen = true;
    switch (cmd) {
      case CMD.SYN: {
        if (this.streams.has(sid)) return;
        const s = new MuxStream(this, sid);
        this.streams.set(sid, s);
        if (this.listenerCount('stream') === 0) s.destroy();
        else this.emit('stream', s);
        return;
      }
      case CMD.FIN:
        this.streams.get(sid)?.onFin();
        return;
      case CMD.PSH:
        if (payload.length) this.streams.get(sid)?.onData(payload);
        return;
      case CMD.NOP:
        return;
      case CMD.UPD:
        this.streams.get(sid)?.onUpdate(payload.readUInt32LE(0), payload.readUInt32LE(4));
        return;
    }
  }

  checkAlive() {
    if (!this.frameSeen && !this.readPaused) {
      this.close(new KeepaliveTimeoutError());
      return;
    }
    this.frameSeen = false;
  }

  // Accounting of received-but-unread bytes across all streams: past the
  // session buffer we stop reading the connection until consumers catch up.
  addBuffered(delta) {
    this.buffered += delta;
    if (!this.readPaused && this.buffered >= this.opts.sessionReceiveBuffer) {
      this.readPaused = true;
      this.transport.pause?.();
    } else if (this.readPaused && this.buffered < this.opts.sessionReceiveBuffer) {
      this.readPaused = false;
      this.transport.resume?.();
    }
  }

  // ---- outgoing frames (used by MuxStream) ----

  sendData(id, payload) {
    this.queue(id, encodeFrame(CMD.PSH, id, payload), false);
  }

  sendFin(id) {
    this.queue(id, encodeFrame(CMD.FIN, id, NO_PAYLOAD), false);
  }

  sendUpd(id, consumed, window) {
    this.queue(id, encodeUpd(id, consumed, window), true);
  }

  forget(stream) {
    if (this.streams.get(stream.id) === stream) this.streams.delete(stream.id);
  }

  queue(id, frame, control) {
    if (this.closed) return;
    let q = this.outQueues.get(id);
    if (!q) {
      q = { control: [], data: [] };
      this.outQueues.set(id, q);
    }
    (control ? q.control : q.data).push(frame);
    this.ready.add(id);
    this.flush();
  }

  flush() {
    if (this.flushing) return;
    this.flushing = true;
    try {
      while (!this.closed && this.outstanding < SEND_HIGH_WATER && this.ready.size) {
        const id = this.ready.values().next().value;
        this.ready.delete(id);
        const q = this.outQueues.get(id);
        const frame = q.control.length ? q.control.shift() : q.data.shift();
        if (q.control.length || q.data.length) this.ready.add(id); // to the back of the round
        else this.outQueues.delete(id);
        this.outstanding += frame.length;
        this.transport.send(frame, (err) => {
          this.outstanding -= frame.length;
          if (err) this.close(err);
          else this.flush();
        });
      }
    } finally {
      this.flushing = false;
    }
  }
}
