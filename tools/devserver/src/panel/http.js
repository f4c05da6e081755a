// Request and answer plumbing shared by the agent API and the admin API.

// A refusal: answered with the error body {"error": {"code", "message"}}.
export class ApiError extends Error {
  constructor(status, code, message) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.code = code;
  }
}

export const badRequest = (message) => new ApiError(400, 'BAD_REQUEST', message);

// Reads the whole body, keeping at most `limit` bytes. A larger body is read
// to its end (so the client gets to read our answer) and reported as
// `tooLarge`, unless it goes on past `drainLimit`, when the request is
// destroyed and the promise rejects.
export function readBody(req, { limit, drainLimit = limit * 16 }) {
  return new Promise((resolve, reject) => {
    const parts = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size <= limit) parts.push(chunk);
      else if (size > drainLimit) {
        req.destroy();
        reject(new Error(`corpo passou de ${drainLimit} bytes`));
      }
    });
    req.on('end', () => resolve({ size, tooLarge: size > limit, bytes: size > limit ? null : Buffer.concat(parts) }));
    req.on('error', reject);
  });
}

const utf8 = new TextDecoder('utf-8', { fatal: true });

// Parses a body as UTF-8 JSON; throws a 400 ApiError otherwise.
export function parseJson(bytes) {
  let text;
  try {
    text = utf8.decode(bytes);
  } catch {
    throw badRequest('corpo não é UTF-8 válido');
  }
  try {
    return JSON.parse(text);
  } catch (err) {
    throw badRequest(`corpo não é JSON válido: ${err.message}`);
  }
}

export function isJsonContentType(value) {
  return typeof value === 'string' && value.split(';')[0].trim().toLowerCase() === 'application/json';
}

export function sendJson(res, status, value, { pretty = false } = {}) {
  const body = (pretty ? JSON.stringify(value, null, 2) : JSON.stringify(value)) + (pretty ? '\n' : '');
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

export const errorBody = (code, message) => ({ error: { code, message } });

export function sendError(res, err, extraHeaders = {}) {
  for (const [k, v] of Object.entries(extraHeaders)) res.setHeader(k, v);
  sendJson(res, err.status, errorBody(err.code, err.message));
}
