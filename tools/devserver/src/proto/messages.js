// Length-prefixed JSON messages carried at the start of every stream:
// a 2-byte big-endian body length (1..16384) followed by UTF-8 JSON.

export const MAX_MESSAGE = 16384;

export class MessageError extends Error {
  constructor(message) {
    super(message);
    this.name = 'MessageError';
  }
}

export function encodeMessage(value) {
  const body = Buffer.from(JSON.stringify(value), 'utf8');
  if (body.length > MAX_MESSAGE) {
    throw new MessageError(`mensagem de ${body.length} bytes excede o limite de ${MAX_MESSAGE}`);
  }
  const out = Buffer.allocUnsafe(2 + body.length);
  out.writeUInt16BE(body.length, 0);
  body.copy(out, 2);
  return out;
}

// Writes one message in a single write call; returns the write's result.
export function writeMessage(writable, value) {
  return writable.write(encodeMessage(value));
}

// Reads one message from a Readable and returns the parsed JSON value. Bytes
// after the message stay in the stream, so it can be piped afterwards.
export async function readMessage(readable, { timeoutMs = 0 } = {}) {
  const head = await readExactly(readable, 2, timeoutMs);
  const len = head.readUInt16BE(0);
  if (len === 0 || len > MAX_MESSAGE) throw new MessageError('tamanho de mensagem inválido');
  const body = await readExactly(readable, len, timeoutMs);
  return JSON.parse(body.toString('utf8'));
}

function readExactly(readable, n, timeoutMs) {
  return new Promise((resolve, reject) => {
    let timer = null;
    const done = (err, value) => {
      readable.off('readable', attempt);
      readable.off('end', onEnd);
      readable.off('error', done);
      readable.off('close', onClose);
      if (timer) clearTimeout(timer);
      if (err) reject(err);
      else resolve(value);
    };
    const onEnd = () => done(new MessageError('fim do stream antes da mensagem completa'));
    const onClose = () => done(readable.errored ?? new MessageError('stream fechado antes da mensagem completa'));
    function attempt() {
      const chunk = readable.read(n);
      if (chunk === null) return;
      if (chunk.length < n) onEnd(); // ended with a partial message
      else done(null, chunk);
    }
    if (timeoutMs > 0) timer = setTimeout(() => done(new MessageError('tempo esgotado esperando mensagem')), timeoutMs);
    readable.on('readable', attempt);
    readable.on('end', onEnd);
    readable.on('error', done);
    readable.on('close', onClose);
    if (readable.readableEnded) onEnd();
    else if (readable.destroyed) onClose();
    else attempt();
  });
}
