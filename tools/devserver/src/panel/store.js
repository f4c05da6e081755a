// What the panel knows: installation tokens, paired machines and their
// configuration. Kept in memory and, with a state file, saved after every
// change (written to "<file>.tmp" and renamed over the file).
//
// Installation tokens are stored only as SHA-256 hashes. Machine tickets are
// stored as they are: the panel hands them out again at every session poll.
import fs from 'node:fs';
import path from 'node:path';
import { ed25519PublicKey, findBySecret, randomSecret, sha256 } from './keys.js';
import { networkFromAdmin } from './mesh.js';
import { RemoteTunnel, listFromWire, toWire } from './records.js';

const STATE_VERSION = 1;
// Used and expired tokens are kept this long after their expiry, so a late
// second use is told "already used" rather than "unknown".
const TOKEN_KEEP_MS = 24 * 3600 * 1000;

export const DEFAULT_NETWORK = Object.freeze({ enabled: false });

export class StateError extends Error {
  constructor(message) {
    super(message);
    this.name = 'StateError';
  }
}

class Machine {
  constructor({ id, name, publicKey, ticket, tunnels = [], network = DEFAULT_NETWORK, hostname = '', os = '', version = '', createdAt }) {
    this.id = id;
    this.name = name;
    this.publicKey = publicKey; // URL-safe Base64 text, as the agent sent it
    this.key = ed25519PublicKey(publicKey);
    if (!this.key) throw new StateError(`máquina ${id}: chave pública inválida`);
    this.setTicket(ticket);
    this.tunnels = tunnels.map((t) => toWire(RemoteTunnel, t));
    this.network = networkFromAdmin(network);
    this.hostname = hostname;
    this.os = os;
    this.version = version;
    this.createdAt = createdAt;
    // Reports from the agent: kept in memory only.
    this.sessions = 0;
    this.lastSession = null;
    this.networkPolls = 0;
    this.lastNetwork = null;
  }

  setTicket(ticket) {
    this.ticket = ticket;
    this.ticketHash = sha256(ticket);
  }

  // The admin view: everything but the ticket.
  toJSON() {
    return {
      id: this.id,
      name: this.name,
      public_key: this.publicKey,
      hostname: this.hostname,
      os: this.os,
      version: this.version,
      created_at: this.createdAt,
      tunnels: this.tunnels,
      network: this.network,
      sessions: this.sessions,
      last_session: this.lastSession,
      network_polls: this.networkPolls,
      last_network: this.lastNetwork,
    };
  }

  toState() {
    return {
      id: this.id,
      name: this.name,
      public_key: this.publicKey,
      ticket: this.ticket,
      hostname: this.hostname,
      os: this.os,
      version: this.version,
      created_at: this.createdAt,
      tunnels: this.tunnels,
      network: this.network,
    };
  }
}

export class PanelStore {
  // `now` gives the current time in milliseconds.
  constructor({ file = null, now = Date.now } = {}) {
    this.file = file;
    this.now = now;
    this.nextMachineId = 1;
    this.machinesById = new Map();
    this.tokens = []; // { hash: Buffer, name, expiresAt, usedAt, machineId }
    if (file) this.load();
  }

  // ---- installation tokens

  createToken({ name = '', ttlSeconds }) {
    const now = this.now();
    this.tokens = this.tokens.filter((t) => t.expiresAt + TOKEN_KEEP_MS > now);
    const token = randomSecret();
    const record = { hash: sha256(token), name, expiresAt: now + ttlSeconds * 1000, usedAt: null, machineId: null };
    this.tokens.push(record);
    this.save();
    return { token, name, expiresAt: new Date(record.expiresAt) };
  }

  // Pairs a machine with a token. Returns { machine } or { refused: 'unknown' | 'used' | 'expired' }.
  enroll({ token, publicKey, hostname, os, version }) {
    const record = findBySecret(this.tokens, token, (t) => t.hash);
    if (!record) return { refused: 'unknown' };
    if (record.usedAt !== null) return { refused: 'used' };
    if (this.now() >= record.expiresAt) return { refused: 'expired' };
    const machine = this.newMachine({ name: record.name || hostname, publicKey, hostname, os, version });
    record.usedAt = this.now();
    record.machineId = machine.id;
    this.save();
    return { machine };
  }

  // ---- machines

  // A machine registered by the administrator with a known key, without a token.
  addMachine(fields) {
    const machine = this.newMachine(fields);
    this.save();
    return machine;
  }

  newMachine({ name = '', publicKey, hostname = '', os = '', version = '' }) {
    const id = this.nextMachineId;
    const machine = new Machine({
      id,
      name: name || `máquina ${id}`,
      publicKey,
      ticket: randomSecret(),
      hostname,
      os,
      version,
      createdAt: new Date(this.now()).toISOString(),
    });
    this.nextMachineId++;
    this.machinesById.set(id, machine);
    return machine;
  }

  machine(id) {
    return this.machinesById.get(id) ?? null;
  }

  machines() {
    return [...this.machinesById.values()];
  }

  // The machine whose current ticket this is, or null.
  machineForTicket(ticket) {
    if (typeof ticket !== 'string') return null;
    return findBySecret(this.machines(), ticket, (m) => m.ticketHash);
  }

  // The setters take wire JSON and throw a RecordError when it has the wrong shape.
  setTunnels(machine, json) {
    machine.tunnels = listFromWire(RemoteTunnel, json).map((t) => toWire(RemoteTunnel, t));
    this.save();
  }

  setNetwork(machine, json) {
    machine.network = networkFromAdmin(json);
    this.save();
  }

  rotateTicket(machine) {
    machine.setTicket(randomSecret());
    this.save();
    return machine.ticket;
  }

  deleteMachine(machine) {
    this.machinesById.delete(machine.id);
    this.save();
  }

  // ---- state file

  toState() {
    return {
      version: STATE_VERSION,
      next_machine_id: this.nextMachineId,
      machines: this.machines().map((m) => m.toState()),
      tokens: this.tokens.map((t) => ({
        sha256: t.hash.toString('hex'),
        name: t.name,
        expires_at: new Date(t.expiresAt).toISOString(),
        ...(t.usedAt !== null ? { used_at: new Date(t.usedAt).toISOString(), machine_id: t.machineId } : {}),
      })),
    };
  }

  save() {
    if (!this.file) return;
    const data = JSON.stringify(this.toState(), null, 2) + '\n';
    const tmp = `${this.file}.tmp`;
    fs.mkdirSync(path.dirname(this.file), { recursive: true, mode: 0o700 });
    const fd = fs.openSync(tmp, 'w', 0o600);
    try {
      fs.fchmodSync(fd, 0o600);
      fs.writeSync(fd, data);
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    fs.renameSync(tmp, this.file);
  }

  load() {
    let text;
    try {
      text = fs.readFileSync(this.file, 'utf8');
    } catch (err) {
      if (err.code === 'ENOENT') return; // a new panel; the file appears with the first change
      throw err;
    }
    try {
      this.restore(JSON.parse(text));
    } catch (err) {
      throw new StateError(`estado ${this.file}: ${err.message}`);
    }
  }

  restore(state) {
    const fail = (why) => {
      throw new StateError(why);
    };
    if (state?.version !== STATE_VERSION) fail(`versão ${JSON.stringify(state?.version)} não suportada`);
    if (!Number.isSafeInteger(state.next_machine_id) || state.next_machine_id < 1) fail('next_machine_id inválido');
    if (!Array.isArray(state.machines) || !Array.isArray(state.tokens)) fail('machines e tokens devem ser listas');
    for (const m of state.machines) {
      if (!Number.isSafeInteger(m?.id) || m.id < 1 || m.id >= state.next_machine_id || this.machinesById.has(m.id)) {
        fail(`id de máquina inválido: ${JSON.stringify(m?.id)}`);
      }
      if (typeof m.ticket !== 'string' || m.ticket === '') fail(`máquina ${m.id}: ticket ausente`);
      const machine = new Machine({
        id: m.id,
        name: String(m.name ?? ''),
        publicKey: m.public_key,
        ticket: m.ticket,
        tunnels: listFromWire(RemoteTunnel, m.tunnels ?? []),
        network: m.network ?? DEFAULT_NETWORK,
        hostname: String(m.hostname ?? ''),
        os: String(m.os ?? ''),
        version: String(m.version ?? ''),
        createdAt: String(m.created_at ?? ''),
      });
      this.machinesById.set(machine.id, machine);
    }
    for (const t of state.tokens) {
      if (!/^[0-9a-f]{64}$/.test(t?.sha256 ?? '')) fail('hash de token inválido');
      const expiresAt = Date.parse(t.expires_at);
      if (Number.isNaN(expiresAt)) fail('expires_at de token inválido');
      this.tokens.push({
        hash: Buffer.from(t.sha256, 'hex'),
        name: String(t.name ?? ''),
        expiresAt,
        usedAt: t.used_at ? Date.parse(t.used_at) : null,
        machineId: t.machine_id ?? null,
      });
    }
    this.nextMachineId = state.next_machine_id;
  }
}
