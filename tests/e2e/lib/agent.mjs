// Runs the real wendmark-agent binary for the end-to-end tests: one-shot runs
// that collect the output and exit status, and long-running tunnel processes
// whose stderr log lines can be waited for.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const AGENT = path.resolve(REPO, process.env.WENDMARK_AGENT ?? 'build/src/cmd/wendmark-agent/wendmark-agent');

export const USAGE = 'uso: wendmark-agent <install|uninstall|service|enroll|run|tunnel|version> [opções]  (use -h em cada comando)';

// Anything that would send the agent elsewhere (a proxy) or change whom it
// trusts is left out of the environment; tests add what they need.
const DROPPED_ENV = /^(https?_proxy|all_proxy|no_proxy|ssl_cert_file|ssl_cert_dir)$/i;

export function agentEnv(extra = {}) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!DROPPED_ENV.test(k)) env[k] = v;
  return { ...env, ...extra };
}

// Children still running when this process goes away are killed with it.
const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

// `user` ({uid, gid}) runs it as another user, without supplementary groups (needs root).
// `prefix` is a command that runs the agent, e.g. ['ip', 'netns', 'exec', NS] (it must exec the
// agent, so that signals reach it).
function spawnAgent(args, env, user = {}, prefix = []) {
  const [cmd, ...argv] = [...prefix, AGENT, ...args];
  const child = spawn(cmd, argv, { env: agentEnv(env), stdio: ['ignore', 'pipe', 'pipe'], ...user });
  running.add(child);
  const exited = new Promise((resolve) => {
    child.once('error', (err) => resolve({ code: null, signal: null, error: err }));
    child.once('close', (code, signal) => resolve({ code, signal }));
  }).finally(() => running.delete(child));
  return { child, exited };
}

// Runs the agent to completion. A run that outlives timeoutMs is killed and
// reported with timedOut set, so a command that should have failed at once
// (and instead went on to connect) fails the test rather than hanging it.
export async function runAgent(args, { env = {}, timeoutMs = 10_000, user, prefix } = {}) {
  const { child, exited } = spawnAgent(args, env, user, prefix);
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8').on('data', (c) => (stdout += c));
  child.stderr.setEncoding('utf8').on('data', (c) => (stderr += c));
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    child.kill('SIGKILL');
  }, timeoutMs);
  const { code, signal, error } = await exited;
  clearTimeout(timer);
  if (error) throw error;
  return { code, signal, stdout, stderr, timedOut };
}

// One key=value log line as a record: {time, level, msg, ...attributes}, with
// the keys in their written order under `keys` and the line itself under `raw`.
export function parseLogLine(line) {
  const rec = { raw: line, keys: [] };
  const re = /([^\s=]+)=("(?:[^"\\]|\\.)*"|[^\s"]*)(?=\s|$)/gy;
  let pos = 0;
  while (pos < line.length) {
    re.lastIndex = pos;
    const m = re.exec(line);
    if (!m) return null; // not a log line
    const [, key, value] = m;
    rec.keys.push(key);
    rec[key] = value.startsWith('"') ? unquote(value) : value;
    pos = re.lastIndex;
    while (line[pos] === ' ') pos++;
  }
  return rec.keys[0] === 'time' ? rec : null;
}

function unquote(q) {
  try {
    return JSON.parse(q);
  } catch {
    return q.slice(1, -1).replace(/\\(.)/g, '$1');
  }
}

// A logged duration (250ms, 1.5s, 1m30s) in milliseconds.
export function durationMs(text) {
  const units = { h: 3_600_000, m: 60_000, s: 1000, ms: 1, us: 1e-3, 'µs': 1e-3, ns: 1e-6 };
  const re = /(\d+(?:\.\d+)?)(ms|us|µs|ns|h|m|s)/gy;
  let total = 0;
  let pos = 0;
  while (pos < text.length) {
    re.lastIndex = pos;
    const m = re.exec(text);
    if (!m) throw new Error(`duração ilegível: ${JSON.stringify(text)}`);
    total += Number(m[1]) * units[m[2]];
    pos = re.lastIndex;
  }
  if (pos === 0) throw new Error(`duração ilegível: ${JSON.stringify(text)}`);
  return total;
}

// A long-running agent (normally `tunnel`). Its stderr is kept whole and as
// parsed log records; tests wait for records instead of sleeping.
export class AgentProcess {
  constructor(args, env, prefix) {
    const { child, exited } = spawnAgent(args, env, {}, prefix);
    this.args = args;
    this.child = child;
    this.stdout = '';
    this.stderr = '';
    this.records = []; // {..., at: ms since start}
    this.started = Date.now();
    this.waiters = new Set();
    this.exitStatus = null;
    this.exited = exited.then((st) => {
      this.exitStatus = st;
      for (const w of this.waiters) w.check();
      return st;
    });
    let partial = '';
    child.stdout.setEncoding('utf8').on('data', (c) => (this.stdout += c));
    child.stderr.setEncoding('utf8').on('data', (chunk) => {
      this.stderr += chunk;
      partial += chunk;
      const lines = partial.split('\n');
      partial = lines.pop();
      for (const line of lines) {
        const rec = parseLogLine(line);
        if (rec) this.records.push({ ...rec, at: Date.now() - this.started });
      }
      for (const w of this.waiters) w.check();
    });
  }

  // Records matching `match` (an object of exact attribute values, or a
  // predicate), from index `from` on.
  find(match, from = 0) {
    const pred = typeof match === 'function' ? match : (r) => Object.entries(match).every(([k, v]) => r[k] === v);
    return this.records.slice(from).filter(pred);
  }

  // Resolves with the first `count` matching records from index `from` on
  // (one record when count is 1). Rejects on timeout or when the process ends
  // first, with the agent's stderr in the message.
  waitFor(match, { timeoutMs = 15_000, from = 0, count = 1 } = {}) {
    return new Promise((resolve, reject) => {
      const waiter = {
        check: () => {
          const found = this.find(match, from);
          if (found.length >= count) finish(null, count === 1 ? found[0] : found.slice(0, count));
          else if (this.exitStatus) finish(new Error(`o agente terminou (${JSON.stringify(this.exitStatus)}) antes de ${describe(match)}\n${this.stderr}`));
        },
      };
      const timer = setTimeout(
        () => finish(new Error(`tempo esgotado (${timeoutMs} ms) esperando ${describe(match)}\n${this.stderr}`)),
        timeoutMs,
      );
      const finish = (err, value) => {
        clearTimeout(timer);
        this.waiters.delete(waiter);
        if (err) reject(err);
        else resolve(value);
      };
      this.waiters.add(waiter);
      waiter.check();
    });
  }

  // Sends a signal and waits for the exit. Resolves with the exit status and
  // the stderr written after the signal.
  async stop(signal = 'SIGINT', { timeoutMs = 10_000 } = {}) {
    const mark = this.stderr.length;
    const sentAt = Date.now();
    this.child.kill(signal);
    let timer;
    const st = await Promise.race([
      this.exited,
      new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`o agente não terminou ${timeoutMs} ms após ${signal}\n${this.stderr}`)), timeoutMs);
      }),
    ]).finally(() => clearTimeout(timer));
    return { ...st, after: this.stderr.slice(mark), elapsedMs: Date.now() - sentAt };
  }

  kill() {
    if (!this.exitStatus) this.child.kill('SIGKILL');
    return this.exited;
  }
}

function describe(match) {
  return typeof match === 'function' ? match.toString() : JSON.stringify(match);
}

// Starts the agent with these arguments; it is killed when the test ends.
export function startAgent(t, args, { env = {}, prefix } = {}) {
  const agent = new AgentProcess(args, env, prefix);
  t.after(() => agent.kill());
  return agent;
}

export const ACTIVE = 'túnel ativo';
export const REFUSED = 'túnel recusado';
export const LOST = 'conexão com o edge perdida; reconectando';
export const LOCAL_DOWN = 'aplicação local não respondeu';
