import { ProtocolError } from './frame.js';
import { KeepaliveTimeoutError, Session } from './session.js';

export class TextMessageError extends Error {
  constructor() {
    super('mensagem de texto recebida no WebSocket');
    this.name = 'TextMessageError';
  }
}

// Runs a multiplexer session over a `ws` WebSocket. Binary messages are one
// continuous byte stream; every frame we send is one binary message. A text
// message ends the connection (1003). Ending the session closes the socket:
// normally (1000) on a clean end, 1002 on a protocol error, abruptly when the
// peer went silent.
export function sessionOverWebSocket(ws, options = {}) {
  const transport = {
    send(frame, cb) {
      // Once a close has started, the 'close' event ends the session; frames
      // queued meanwhile have nowhere to go.
      if (ws.readyState !== ws.OPEN) {
        queueMicrotask(cb);
        return;
      }
      ws.send(frame, { binary: true }, cb);
    },
    close(err) {
      if (ws.readyState !== ws.OPEN && ws.readyState !== ws.CONNECTING) return;
      if (err instanceof KeepaliveTimeoutError) ws.terminate();
      else if (err instanceof TextMessageError) ws.close(1003);
      else if (err instanceof ProtocolError) ws.close(1002);
      else if (err) ws.close(1011);
      else ws.close(1000);
    },
    pause() {
      ws.pause();
    },
    resume() {
      ws.resume();
    },
  };
  const session = new Session(transport, options);
  ws.on('message', (data, isBinary) => {
    if (!isBinary) {
      session.close(new TextMessageError());
      return;
    }
    session.receive(toBuffer(data));
  });
  ws.on('close', (code) => {
    session.transportClosed(code === 1000 || code === 1001 ? null : new Error(`WebSocket fechado (código ${code})`));
  });
  ws.on('error', (err) => session.transportClosed(err));
  return session;
}

function toBuffer(data) {
  if (Buffer.isBuffer(data)) return data;
  if (Array.isArray(data)) return Buffer.concat(data);
  return Buffer.from(data); // ArrayBuffer: a view, not a copy
}
