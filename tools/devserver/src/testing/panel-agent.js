// The agent's side of the panel API, for tests: a signing key, pairing and
// the signed polls, each answering { status, body } with the body parsed
// when it is JSON; and the control channel's WebSocket.
import crypto from 'node:crypto';
import { WebSocket } from 'ws';
import { SIGNED_PREFIX, privateKeyFromSeed, publicKeyText, sign, signedText } from '../panel/keys.js';

export async function postJson(url, body, { headers = {}, method = 'POST' } = {}) {
  const res = await fetch(url, {
    method,
    headers: { 'Content-Type': 'application/json', 'User-Agent': 'WendmarkAgent/0.2.0', ...headers },
    body: body === undefined || typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body),
  });
  const text = await res.text();
  let parsed = text;
  try {
    parsed = JSON.parse(text);
  } catch {
    // left as text
  }
  return { status: res.status, body: parsed };
}

export function panelAgent({ panel, seed = crypto.randomBytes(32), machineId = 0 }) {
  const base = panel.replace(/\/+$/, '');
  const key = privateKeyFromSeed(seed);
  const agent = {
    seed,
    key,
    pubkey: publicKeyText(key),
    machineId,
    now: () => Math.floor(Date.now() / 1000),

    async enroll(token, extra = {}) {
      const r = await postJson(`${base}/api/agent/enroll`, {
        token,
        pubkey: agent.pubkey,
        hostname: 'host-teste',
        os: 'windows/amd64',
        version: '0.2.0',
        ...extra,
      });
      if (r.status === 200) agent.machineId = r.body.machine_id;
      return r;
    },

    // The signed fields for `kind` ("session" or "network"); `ts` and `id`
    // default to now and this agent's machine.
    signed(kind, { ts = agent.now(), id = agent.machineId } = {}) {
      return { machine_id: id, ts, sig: sign(key, signedText(SIGNED_PREFIX[kind], id, ts)) };
    },

    session({ edge_connected = false, tunnels = [], ...over } = {}) {
      return postJson(`${base}/api/agent/session`, { ...agent.signed('session'), version: '0.2.0', edge_connected, tunnels, ...over });
    },

    network(fields = {}) {
      return postJson(`${base}/api/agent/network`, { ...agent.signed('network'), ...fields });
    },

    // The control channel's URL, its query in the agent's order (names
    // sorted): machine_id, sig, ts. `query` replaces the whole query.
    controlUrl({ ts, id, query } = {}) {
      const s = agent.signed('ws', { ts, id });
      const url = new URL(`${base}/api/agent/ws`);
      url.protocol = url.protocol.replace('http', 'ws');
      return `${url}?${query ?? `machine_id=${s.machine_id}&sig=${s.sig}&ts=${s.ts}`}`;
    },

    // Opens the control channel as the agent does (1 MiB limit, no
    // compression). Resolves with the open WebSocket; a refused opening
    // rejects with { status, body } (the body parsed when it is JSON).
    openControl({ url = agent.controlUrl(), ...options } = {}) {
      return new Promise((resolve, reject) => {
        const ws = new WebSocket(url, {
          perMessageDeflate: false,
          maxPayload: 1024 * 1024,
          headers: { 'User-Agent': 'WendmarkAgent/0.2.0' },
          ...options,
        });
        ws.once('open', () => resolve(ws));
        ws.on('error', reject); // after the opening: nothing to reject, the close event tells
        ws.once('unexpected-response', (req, res) => {
          const parts = [];
          res.on('data', (c) => parts.push(c));
          res.on('end', () => {
            const text = Buffer.concat(parts).toString('utf8');
            let body = text;
            try {
              body = JSON.parse(text);
            } catch {
              // left as text
            }
            reject(Object.assign(new Error(`abertura recusada: ${res.statusCode}`), { status: res.statusCode, body }));
          });
          res.on('error', reject);
        });
      });
    },
  };
  return agent;
}
