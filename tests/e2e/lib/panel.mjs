// The development panel for the end-to-end tests of `run`: its admin API,
// agents paired with it through the real `enroll`, and `run` processes whose
// configuration and status file live in a scratch directory.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { runAgent, startAgent } from './agent.mjs';
import { startEdge } from './net.mjs';

export const STARTED = 'wendmark-agent iniciado';
export const ENDED = 'wendmark-agent encerrado';
export const CANNOT_START = 'não foi possível iniciar';
export const CONTROL_UP = 'canal de controle conectado ao painel';
export const CONTROL_DOWN = 'canal de controle desconectado';
export const RESTARTING = 'configuração de túneis mudou; reiniciando';
export const NO_TUNNELS = 'nenhum túnel configurado para esta máquina';
export const PANEL_REFUSED = 'painel recusou o agente';
export const PANEL_FAILED = 'falha ao consultar o painel; mantendo túneis atuais';
export const SESSION_PATH = '/api/agent/session';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Calls `probe` every `everyMs` until it returns something truthy; rejects
// after timeoutMs with `what` in the message.
export async function until(probe, { timeoutMs = 15_000, everyMs = 100, what = 'a condição' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() >= deadline) throw new Error(`tempo esgotado (${timeoutMs} ms) esperando ${what}`);
    await sleep(everyMs);
  }
}

// The admin API of a panel at `url` (its base URL, without /_admin/).
export function panelAdmin(url) {
  const call = async (method, what, body) => {
    const res = await fetch(`${url}/_admin/${what}`, {
      method,
      body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`admin ${method} ${what}: ${res.status} ${JSON.stringify(json)}`);
    return json;
  };
  return {
    url,
    call,
    token: async (name = '') => (await call('POST', 'tokens', { name })).token,
    machine: (id) => call('GET', `machines/${id}`),
    setTunnels: (id, tunnels) => call('PUT', `machines/${id}/tunnels`, tunnels),
    unpair: (id) => call('DELETE', `machines/${id}`),
    rotateTicket: (id) => call('POST', `machines/${id}/ticket`),
    fault: (canned) => call('PUT', 'fault', canned),
    requests: () => call('GET', 'requests'),
    sessions: async () => (await call('GET', 'requests')).filter((r) => r.path === SESSION_PATH),
    control: () => call('GET', 'control'),
    controlConnections: () => call('GET', 'control/connections'),
    push: (id, message) => call('POST', `machines/${id}/control`, message),
    controlMessages: (id) => call('GET', `machines/${id}/control/messages`),
    dropControl: (id, mode = 'abrupt') => call('POST', `machines/${id}/control/drop?mode=${mode}`),
    answerPings: (id, answer) => call('PUT', `machines/${id}/control/pings`, { answer }),
  };
}

// The development server with its panel, closed when the test ends.
// `panel` takes the Panel options (pollSeconds, stateFile, ...).
export async function startPanel(t, { panel = {}, panelListen = '127.0.0.1:0', ...options } = {}) {
  const dev = await startEdge(t, { panelListen, panel, ...options });
  return { dev, ...panelAdmin(dev.addresses.panel) };
}

// A scratch home for one agent, removed when the test ends. The default
// configuration and status locations point into it, never at the real ones.
export function agentHome(t) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'wm-e2e-run-'));
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  const xdg = path.join(home, 'xdg');
  return {
    home,
    config: path.join(home, 'agent.json'),
    statusPath: path.join(xdg, 'wendmark', 'status.json'),
    env: { HOME: home, XDG_CONFIG_HOME: xdg, ProgramData: undefined },
  };
}

// Pairs a new agent with the panel through `enroll`; resolves with its home
// (see agentHome) and its machine id. `server` is the panel's URL as the agent
// reaches it (when the admin API is reached another way, as from outside a
// network namespace); `prefix` runs the agent (see startAgent), kept for runPaired.
export async function pairAgent(t, panel, { name = 'e2e', server = panel.url, prefix } = {}) {
  const home = agentHome(t);
  const r = await runAgent(['enroll', '-server', server, '-token', await panel.token(name), '-config', home.config], { env: home.env, prefix });
  if (r.code !== 0) throw new Error(`enroll falhou (${r.code}):\n${r.stdout}${r.stderr}`);
  const { machine_id: machineId } = JSON.parse(fs.readFileSync(home.config, 'utf8'));
  return { ...home, machineId, prefix };
}

// Changes keys of a paired agent's agent.json (the mesh ones: "mesh_tun",
// "mesh_ifname", "mesh_listen_port", "mesh_local_ports"); resolves with the whole file.
export function editConfig(paired, fields) {
  const config = { ...JSON.parse(fs.readFileSync(paired.config, 'utf8')), ...fields };
  fs.writeFileSync(paired.config, JSON.stringify(config, null, 2), { mode: 0o600 });
  return config;
}

// `run` for a paired agent, killed when the test ends.
export function runPaired(t, paired, { args = [], env = {}, prefix = paired.prefix } = {}) {
  return startAgent(t, ['run', '-config', paired.config, ...args], { env: { ...paired.env, ...env }, prefix });
}
