// The agent API: pairing, and the two signed polls.
//
//   POST /api/agent/enroll   {token, pubkey, hostname, os, version}     -> {machine_id, machine_nome}
//   POST /api/agent/session  {machine_id, ts, sig, version, edge_connected, tunnels}
//                            -> {edge_url, ticket, poll_seconds, tunnels}
//   POST /api/agent/network  {machine_id, ts, sig, wg_pubkey?, listen_port?, endpoint?}
//                            -> the machine's network configuration (mesh.js)
//
// Signed requests carry an Ed25519 signature of "<prefix>\n<machine_id>\n<ts>"
// made with the key registered at pairing (the control channel's opening,
// control.js, uses the same scheme). Refusals, all 401:
//   AGENT_NOT_PAIRED  no machine with that id (never paired, or removed)
//   BAD_SIGNATURE     the signature does not verify with the machine's key
//   STALE_TIMESTAMP   the signature is good but "ts" is outside the accepted
//                     window around our clock. A code of its own: the agent
//                     gives up for a while only on the first two, while a
//                     wrong clock is worth retrying soon and keeps the
//                     machine's tunnels up.
import { ApiError, badRequest } from './http.js';
import { SIGNED_PREFIX, ed25519PublicKey, signedText, verifySignature } from './keys.js';
import {
  EnrollRequest,
  EnrollResult,
  NetworkRequest,
  RecordError,
  SessionRequest,
  SessionResult,
  TunnelStatus,
  fromWire,
  toWire,
} from './records.js';

export const AGENT_API_PREFIX = '/api/agent/';

const TOKEN_REFUSAL = {
  unknown: 'token de instalação inválido',
  used: 'token de instalação já foi usado',
  expired: 'token de instalação expirou; gere outro no painel',
};

function decode(table, json) {
  try {
    return fromWire(table, json);
  } catch (err) {
    if (err instanceof RecordError) throw badRequest(err.message);
    throw err;
  }
}

// The machine a signed request comes from: `r` has machine_id and ts (safe
// integers) and sig; checked in the order machine, signature, clock. Shared by
// the polls and the control channel's opening.
export function authenticate(panel, r, prefix) {
  if (!Number.isSafeInteger(r.machine_id) || !Number.isSafeInteger(r.ts)) {
    throw badRequest('machine_id e ts devem ser inteiros representáveis');
  }
  const machine = panel.store.machine(r.machine_id);
  if (!machine) throw new ApiError(401, 'AGENT_NOT_PAIRED', `máquina ${r.machine_id} não está pareada com o painel`);
  if (!verifySignature(machine.key, signedText(prefix, r.machine_id, r.ts), r.sig)) {
    throw new ApiError(401, 'BAD_SIGNATURE', 'assinatura inválida');
  }
  const skew = r.ts - panel.nowSeconds();
  const window = panel.settings.tsWindowSeconds;
  if (Math.abs(skew) > window) {
    throw new ApiError(401, 'STALE_TIMESTAMP', `relógio da máquina difere do painel em ${skew} s (aceito: ±${window} s)`);
  }
  return machine;
}

// `panel` gives: store, settings (pollSeconds, tsWindowSeconds), edgeUrl(),
// networkAnswer(machine), nowMs(), nowSeconds(), log.
export function createAgentApi(panel) {
  const { store, log } = panel;

  const routes = {
    enroll(json) {
      const r = decode(EnrollRequest, json);
      if (!ed25519PublicKey(r.pubkey)) {
        throw badRequest('pubkey deve ser uma chave pública Ed25519 de 32 bytes em Base64 URL-safe sem preenchimento');
      }
      const { machine, refused } = store.enroll({ token: r.token, publicKey: r.pubkey, hostname: r.hostname, os: r.os, version: r.version });
      if (refused) throw new ApiError(401, 'INVALID_TOKEN', TOKEN_REFUSAL[refused]);
      log.info('máquina pareada', { maquina: machine.id, nome: machine.name, hostname: r.hostname, versao: r.version });
      return { machine, answer: toWire(EnrollResult, { machine_id: machine.id, machine_nome: machine.name }) };
    },

    session(json) {
      const r = decode(SessionRequest, json);
      const machine = authenticate(panel, r, SIGNED_PREFIX.session);
      machine.sessions++;
      machine.lastSession = {
        at: new Date(panel.nowMs()).toISOString(),
        ts: r.ts,
        version: r.version,
        edge_connected: r.edge_connected,
        tunnels: r.tunnels.map((s) => toWire(TunnelStatus, s)),
      };
      log.debug('sessão consultada', { maquina: machine.id, edge: r.edge_connected, tuneis: r.tunnels.length });
      const answer = toWire(SessionResult, {
        edge_url: panel.edgeUrl(),
        ticket: machine.ticket,
        poll_seconds: panel.settings.pollSeconds,
        tunnels: machine.tunnels,
      });
      return { machine, answer };
    },

    network(json) {
      const r = decode(NetworkRequest, json);
      const machine = authenticate(panel, r, SIGNED_PREFIX.network);
      if (r.wg_pubkey !== '' && !/^[0-9a-fA-F]{64}$/.test(r.wg_pubkey)) {
        throw badRequest('wg_pubkey deve ter 64 dígitos hexadecimais');
      }
      if (r.listen_port !== 0 && !(r.listen_port >= 1 && r.listen_port <= 65535)) {
        throw badRequest(`listen_port ${r.listen_port} fora de 1..65535`);
      }
      machine.networkPolls++;
      machine.lastNetwork = {
        at: new Date(panel.nowMs()).toISOString(),
        ts: r.ts,
        wg_pubkey: r.wg_pubkey.toLowerCase(),
        listen_port: r.listen_port,
        endpoint: r.endpoint,
      };
      return { machine, answer: panel.networkAnswer(machine) };
    },
  };

  // Handles one parsed request body for `name`; returns { machine, answer }
  // or throws an ApiError.
  return (name, json) => routes[name](json);
}

export const AGENT_ROUTES = ['enroll', 'session', 'network'];
