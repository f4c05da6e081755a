// The agent's side of the panel API, for tests: a signing key, pairing and
// the signed polls, each answering { status, body } with the body parsed
// when it is JSON.
import crypto from 'node:crypto';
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
  };
  return agent;
}
