// A machine's private network ("rede privada") as the administrator sets it,
// and the answer each network poll gets.
//
// The stored configuration is a NetworkResult with two differences:
//   - "peers" may be "auto": at every poll the peers are the other machines
//     whose network is enabled, with a valid "ip", that have reported a
//     wg_pubkey (see autoPeers);
//   - "relay" and "stun" are kept only when the administrator gave them; when
//     left out, the answer names this server's own relay and STUN server (an
//     empty text or list given on purpose means none).
import net from 'node:net';
import { NetworkResult, RecordError, fromWire, toWire } from './records.js';

export const AUTO_PEERS = 'auto';

const keyOf = (json, name) => Object.keys(json).find((k) => k.toLowerCase() === name && json[k] !== null);

// The admin's JSON as the stored configuration; throws a RecordError when it
// has the wrong shape. Literal configurations are kept as today's answers were.
export function networkFromAdmin(json) {
  if (json === null || typeof json !== 'object' || Array.isArray(json)) {
    throw new RecordError('registro JSON deve ser um objeto');
  }
  const peersKey = keyOf(json, 'peers');
  const auto = peersKey !== undefined && typeof json[peersKey] === 'string';
  if (auto && json[peersKey].toLowerCase() !== AUTO_PEERS) {
    throw new RecordError(`campo "peers": esperada lista ou "${AUTO_PEERS}"`);
  }
  const rest = { ...json };
  if (auto) delete rest[peersKey];
  const r = fromWire(NetworkResult, rest);
  const wire = toWire(NetworkResult, r);
  const out = {};
  for (const { field } of NetworkResult) {
    if (field === 'peers' && auto) out.peers = AUTO_PEERS;
    else if (field === 'stun' || field === 'relay') {
      if (keyOf(json, field) !== undefined) out[field] = r[field];
    } else if (field in wire) out[field] = wire[field];
  }
  return out;
}

// The peers a machine with "auto" gets: every other machine (by id) whose
// network is enabled, whose "ip" is an IP address and whose last network poll
// carried a wg_pubkey. Endpoint: the one it reported, else 127.0.0.1 and its
// listen port (the development server runs next to its agents), else none.
// Allowed IPs: its address as a single-host prefix, then its routes.
export function autoPeers(machine, machines) {
  const peers = [];
  for (const other of [...machines].sort((a, b) => a.id - b.id)) {
    const cfg = other.network;
    const seen = other.lastNetwork;
    if (other.id === machine.id || !cfg.enabled || !net.isIP(cfg.ip ?? '') || !seen?.wg_pubkey) continue;
    const endpoint = seen.endpoint || (seen.listen_port ? `127.0.0.1:${seen.listen_port}` : '');
    const host = `${cfg.ip}/${net.isIPv6(cfg.ip) ? 128 : 32}`;
    peers.push({ public_key: seen.wg_pubkey, endpoint, allowed_ips: [host, ...(cfg.routes ?? [])] });
  }
  return peers;
}

// The answer to `machine`'s network poll. `defaults` holds this server's own
// { relay: "host:port", stun: ["host:port"] } when it runs them.
export function networkAnswer(machine, machines, defaults = {}) {
  const cfg = machine.network;
  const peers = cfg.peers === AUTO_PEERS ? (cfg.enabled ? autoPeers(machine, machines) : []) : (cfg.peers ?? []);
  const answer = { ...cfg, peers };
  if (cfg.enabled) {
    if (cfg.relay === undefined && defaults.relay) answer.relay = defaults.relay;
    if (cfg.stun === undefined && defaults.stun) answer.stun = defaults.stun;
  }
  return toWire(NetworkResult, answer);
}
