import { Duplex } from 'node:stream';

// One multiplexed stream, seen by the application as a Node Duplex.
//
// Receiving: frames from the peer wait in `recvQueue` until Node asks for
// data (_read). Handing bytes to Node counts as consuming them: that is what
// drives our UPDs, so a consumer that stops reading stops the peer after one
// window.
//
// Sending: a write goes out as PSH frames while the bytes in flight (sent
// minus the peer's last consumed count) stay below the peer's window; the
// rest waits for the next UPD. The write callback fires once the last frame
// of the chunk is queued, so Node's own backpressure follows the window.
//
// end() sends FIN (half close); destroy() sends FIN too unless both FINs were
// already exchanged, and drops the stream from the session at once.
export class MuxStream extends Duplex {
  constructor(session, id) {
    super({ allowHalfOpen: true });
    this.session = session;
    this.id = id;

    this.recvQueue = [];
    this.recvQueued = 0;
    this.wantRead = false;
    this.draining = false;
    this.endPushed = false;
    this.remoteFin = false;
    this.finSent = false;
    this.released = false;

    this.consumed = 0; // u32 total handed to the application
    this.sinceUpd = 0;
    this.updSent = false;

    this.sent = 0; // u32 total payload bytes sent
    this.peerConsumed = 0;
    this.peerWindow = session.opts.initialSendWindow;
    this.pending = null; // { chunk, off, cb } waiting for window
  }

  // Bytes sent but not yet acknowledged by the peer, as a signed 32-bit number.
  get inFlight() {
    return (this.sent - this.peerConsumed) | 0;
  }

  // ---- from the session ----

  onData(payload) {
    if (this.remoteFin || this.destroyed) return;
    this.recvQueue.push(payload);
    this.recvQueued += payload.length;
    this.session.addBuffered(payload.length);
    this.drain();
  }

  onFin() {
    if (this.remoteFin) return; // a second FIN is ignored
    this.remoteFin = true;
    if (this.finSent) this.release();
    this.drain();
  }

  onUpdate(consumed, window) {
    this.peerConsumed = consumed;
    this.peerWindow = window;
    this.pump();
  }

  onSessionClosed(err) {
    this.release();
    if (!this.destroyed) this.destroy(err);
  }

  release() {
    if (this.released) return;
    this.released = true;
    this.session.forget(this);
  }

  // ---- readable side ----

  _read() {
    this.wantRead = true;
    this.drain();
  }

  drain() {
    if (this.draining || this.destroyed) return;
    this.draining = true;
    try {
      while (this.wantRead && this.recvQueue.length) {
        const chunk = this.recvQueue.shift();
        this.recvQueued -= chunk.length;
        this.session.addBuffered(-chunk.length);
        this.noteConsumed(chunk.length);
        this.wantRead = this.push(chunk);
      }
      if (this.remoteFin && !this.recvQueue.length && !this.endPushed) {
        this.endPushed = true;
        this.push(null);
      }
    } finally {
      this.draining = false;
    }
  }

  noteConsumed(n) {
    this.consumed = (this.consumed + n) >>> 0;
    this.sinceUpd += n;
    // Nobody listens for our window once the peer has finished sending.
    if (this.remoteFin || this.released) return;
    const { streamWindow } = this.session.opts;
    if (!this.updSent || this.sinceUpd >= streamWindow / 2) {
      this.updSent = true;
      this.sinceUpd = 0;
      this.session.sendUpd(this.id, this.consumed, streamWindow);
    }
  }

  // ---- writable side ----

  _write(chunk, _enc, cb) {
    if (this.released) {
      cb(new Error('stream encerrado'));
      return;
    }
    this.pending = { chunk, off: 0, cb };
    this.pump();
  }

  pump() {
    const p = this.pending;
    if (!p) return;
    const max = this.session.opts.maxFramePayload;
    for (;;) {
      const inFlight = this.inFlight;
      if (inFlight < 0) {
        this.pending = null;
        p.cb(new Error('controle de fluxo: o par confirmou mais bytes do que foram enviados'));
        return;
      }
      const room = this.peerWindow - inFlight;
      if (room <= 0) return; // wait for the next UPD
      const n = Math.min(room, max, p.chunk.length - p.off);
      this.session.sendData(this.id, p.chunk.subarray(p.off, p.off + n));
      this.sent = (this.sent + n) >>> 0;
      p.off += n;
      if (p.off === p.chunk.length) {
        this.pending = null;
        p.cb();
        return;
      }
    }
  }

  _final(cb) {
    if (!this.released) {
      this.finSent = true;
      this.session.sendFin(this.id);
      if (this.remoteFin) this.release();
    }
    cb();
  }

  _destroy(err, cb) {
    if (!this.released) {
      this.finSent = true;
      this.session.sendFin(this.id);
      this.release();
    }
    if (this.recvQueued) {
      this.session.addBuffered(-this.recvQueued);
      this.recvQueue = [];
      this.recvQueued = 0;
    }
    const p = this.pending;
    this.pending = null;
    if (p) p.cb(err ?? new Error('stream encerrado'));
    cb(err);
  }
}
