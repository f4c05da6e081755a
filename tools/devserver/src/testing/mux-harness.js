// In-memory fixtures for multiplexer tests.
import { FrameDecoder, Session, encodeFrame } from '../mux/index.js';

const QUIET = { keepaliveMs: 0, keepaliveTimeoutMs: 0 };

// A session whose peer is the test itself: frames it sends are decoded into
// `sent`, and the test injects frames with inject(cmd, id, payload).
export function rawSession(options = {}) {
  const sent = [];
  const decoder = new FrameDecoder((cmd, id, payload) => sent.push({ cmd, id, payload: Buffer.from(payload) }));
  const state = { closedWith: undefined, paused: false };
  const transport = {
    send(frame, cb) {
      decoder.push(frame);
      queueMicrotask(cb);
    },
    close(err) {
      state.closedWith = err;
    },
    pause() {
      state.paused = true;
    },
    resume() {
      state.paused = false;
    },
  };
  const session = new Session(transport, { role: 'server', ...QUIET, ...options });
  return {
    session,
    sent,
    state,
    inject: (cmd, id, payload) => session.receive(encodeFrame(cmd, id, payload)),
    injectBytes: (bytes) => session.receive(bytes),
  };
}

// One direction of an in-memory connection: delivers frames on later turns of
// the event loop and calls the sender back on delivery, so backpressure works.
class Wire {
  constructor() {
    this.queue = [];
    this.paused = false;
    this.scheduled = false;
    this.target = null;
  }

  send(frame, cb) {
    this.queue.push([frame, cb]);
    this.kick();
  }

  kick() {
    if (this.scheduled || this.paused || !this.queue.length) return;
    this.scheduled = true;
    setImmediate(() => {
      this.scheduled = false;
      for (let n = 0; n < 64 && !this.paused && this.queue.length; n++) {
        const [frame, cb] = this.queue.shift();
        this.target.receive(frame);
        cb();
      }
      this.kick();
    });
  }
}

// A server and a client session joined in memory.
export function sessionPair(options = {}) {
  const toClient = new Wire();
  const toServer = new Wire();
  const make = (role, out, inbound, peer) =>
    new Session(
      {
        send: (frame, cb) => out.send(frame, cb),
        close: (err) => setImmediate(() => peer().transportClosed(err ? new Error('conexão caiu') : null)),
        pause: () => {
          inbound.paused = true;
        },
        resume: () => {
          inbound.paused = false;
          inbound.kick();
        },
      },
      { role, ...QUIET, ...options },
    );
  const server = make('server', toClient, toServer, () => client);
  const client = make('client', toServer, toClient, () => server);
  toClient.target = client;
  toServer.target = server;
  return { server, client };
}
