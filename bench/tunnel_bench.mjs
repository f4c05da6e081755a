#!/usr/bin/env node
// End-to-end benchmark of the agent's TCP tunnels, on loopback only.
//
// Phases (--phases, default all):
//   throughput   the development edge and the agent as child processes, plus a byte-counting sink
//                and a byte source in this process; each repetition interleaves, per direction and
//                stream count, the same client moving the same bytes straight to/from the local
//                server (direct), through tcp_relay (a plain user-space relay: the reference for
//                the least CPU a relay spends) and through edge -> agent (tunnel). "up" is
//                visitor -> local, "down" local -> visitor. CPU per GiB: the agent's and the
//                relay's from the run time of their threads (/proc/PID/task/*/schedstat, ns), the
//                agent's also from utime+stime (10 ms ticks) as a cross-check, the edge's from
//                utime+stime.
//   conns        the same agent's memory idle with its tunnels up, while it carries many
//                concurrent echo streams, and after they end.
//   paired-idle  the development server with its panel; an agent paired through `enroll` runs
//                `run` until its control channel is up and the panel's tunnel is published, idles,
//                and its VmRSS and Pss (smaps_rollup) are read.
// Prints Markdown tables and one JSON line.
//
//   node bench/tunnel_bench.mjs [--agent PATH] [--relay PATH] [--phases all|throughput,conns,paired-idle]
//                               [--total-mib 256] [--streams 1,16] [--repeat 3] [--directions up,down]
//                               [--conns 1000] [--conn-bytes 4096] [--rounds 2] [--idle-ms 3000]
//                               [--log-dir DIR]

import { execFileSync, spawn } from 'node:child_process';
import { setMaxListeners } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const HOST = '127.0.0.1';
const TICKET = 'bench-ticket';
const MiB = 1024 * 1024;
const GiB = 1024 * MiB;

const { values: opt } = parseArgs({
  options: {
    agent: { type: 'string', default: path.join(ROOT, 'build/src/cmd/wendmark-agent/wendmark-agent') },
    relay: { type: 'string', default: path.join(ROOT, 'build/bench/tcp_relay') },
    phases: { type: 'string', default: 'all' },
    'total-mib': { type: 'string', default: '256' },
    streams: { type: 'string', default: '1,16' },
    directions: { type: 'string', default: 'up,down' },
    repeat: { type: 'string', default: '3' },
    conns: { type: 'string', default: '1000' },
    'conn-bytes': { type: 'string', default: '4096' },
    rounds: { type: 'string', default: '2' },
    'idle-ms': { type: 'string', default: '3000' },
    'settle-ms': { type: 'string', default: '3000' },
    'case-timeout-s': { type: 'string', default: '60' },
    'log-dir': { type: 'string' },
    help: { type: 'boolean', short: 'h', default: false },
  },
  strict: true,
});
if (opt.help) {
  const head = fs.readFileSync(fileURLToPath(import.meta.url), 'utf8').split('\n\nimport')[0];
  process.stdout.write(head.split('\n').slice(1).map((l) => l.replace(/^\/\/ ?/, '')).join('\n') + '\n');
  process.exit(0);
}

const PHASES = ['throughput', 'conns', 'paired-idle'];
const cfg = {
  agent: path.resolve(opt.agent),
  relay: path.resolve(opt.relay),
  phases: opt.phases === 'all' ? PHASES : opt.phases.split(','),
  totalBytes: Math.round(Number(opt['total-mib']) * MiB),
  streams: opt.streams.split(',').map(Number),
  directions: opt.directions.split(','),
  repeat: Number(opt.repeat),
  conns: Number(opt.conns),
  connBytes: Number(opt['conn-bytes']),
  rounds: Number(opt.rounds),
  idleMs: Number(opt['idle-ms']),
  settleMs: Number(opt['settle-ms']),
  caseTimeoutMs: Number(opt['case-timeout-s']) * 1000,
};
for (const dir of cfg.directions) {
  if (dir !== 'up' && dir !== 'down') {
    process.stderr.write(`[bench] direção desconhecida: ${dir} (use up, down)\n`);
    process.exit(2);
  }
}
for (const phase of cfg.phases) {
  if (!PHASES.includes(phase)) {
    process.stderr.write(`[bench] fase desconhecida: ${phase} (use all ou ${PHASES.join(', ')})\n`);
    process.exit(2);
  }
}
if (![cfg.totalBytes, cfg.repeat, cfg.conns, cfg.connBytes, ...cfg.streams].every((x) => Number.isInteger(x) && x > 0)) {
  process.stderr.write('[bench] tamanhos, contagens e repetições devem ser inteiros positivos\n');
  process.exit(2);
}
const logDir = opt['log-dir'] ?? fs.mkdtempSync(path.join(os.tmpdir(), 'wm-bench-'));
fs.mkdirSync(logDir, { recursive: true });

const note = (msg) => process.stderr.write(`[bench] ${msg}\n`);

// ---------------------------------------------------------------------------------------------
// /proc readings

const CLK_TCK = (() => {
  try {
    return Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;
  } catch {
    return 100;
  }
})();

// utime + stime in seconds.
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(rest[11]) + Number(rest[12])) / CLK_TCK;
}

// Run time in seconds summed over the process's threads (schedstat field 1, ns), and the thread
// ids it was summed over: a thread that ends takes its time along, so runDelta tells how many of
// the first reading's threads were gone at the second.
function runTime(pid) {
  let ns = 0;
  const tids = [];
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      ns += Number(fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
      tids.push(tid);
    } catch {
      // ended between the listing and the read
    }
  }
  return { seconds: ns / 1e9, tids };
}

function runDelta(before, after) {
  const now = new Set(after.tids);
  return { seconds: after.seconds - before.seconds, threadsGone: before.tids.filter((t) => !now.has(t)).length };
}

// Pss and its parts from smaps_rollup, in KiB.
function proportional(pid) {
  const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(text)?.[1] ?? NaN);
  return { rssKiB: field('Rss'), pssKiB: field('Pss'), pssAnonKiB: field('Pss_Anon'), pssFileKiB: field('Pss_File') };
}

// VmRSS and VmHWM in KiB, and open descriptors (streams the agent still holds show up here).
function memory(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)?.[1] ?? NaN);
  return { rssKiB: field('VmRSS'), hwmKiB: field('VmHWM'), fds: fs.readdirSync(`/proc/${pid}/fd`).length };
}

// Makes VmHWM start again from the current RSS, so each phase shows its own peak.
function resetPeak(pid) {
  try {
    fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
    return true;
  } catch {
    return false;
  }
}

function loadNow() {
  const compilers = (() => {
    try {
      return execFileSync('pgrep', ['-c', '-f', 'cc1plus']).toString().trim();
    } catch {
      return '0';
    }
  })();
  return { loadavg: os.loadavg().map((x) => Number(x.toFixed(2))), compilers: Number(compilers) };
}

// ---------------------------------------------------------------------------------------------
// Local servers

// Counts what each connection sends; at the visitor's end, answers with the count and closes.
function startSink() {
  const stats = { bytes: 0 };
  const server = net.createServer({ allowHalfOpen: true }, (socket) => {
    let count = 0;
    socket.on('data', (d) => {
      count += d.length;
      stats.bytes += d.length;
    });
    socket.on('end', () => socket.end(`${count}\n`));
    socket.on('error', () => {});
  });
  return listenLocal(server).then((port) => ({ server, port, stats }));
}

// Sends as many bytes as the first line asks for, then ends its side.
function startSource() {
  const server = net.createServer({ allowHalfOpen: true }, (socket) => {
    let head = '';
    socket.on('error', () => {});
    const onData = (d) => {
      head += d.toString('latin1');
      const nl = head.indexOf('\n');
      if (nl < 0) return;
      socket.off('data', onData);
      socket.resume();
      let left = Number(head.slice(0, nl));
      const pump = () => {
        while (left > 0) {
          const n = Math.min(CHUNK.length, left);
          left -= n;
          if (!socket.write(n === CHUNK.length ? CHUNK : CHUNK.subarray(0, n))) {
            socket.once('drain', pump);
            return;
          }
        }
        socket.end();
      };
      pump();
    };
    socket.on('data', onData);
  });
  return listenLocal(server).then((port) => ({ server, port }));
}

// Sends back everything; ends its side when the visitor ends.
function startEcho() {
  const sockets = new Set();
  const server = net.createServer({ allowHalfOpen: true }, (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    socket.pipe(socket);
  });
  return listenLocal(server).then((port) => ({ server, port, sockets }));
}

function listenLocal(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen({ host: HOST, port: 0, backlog: 4096 }, () => resolve(server.address().port));
  });
}

async function freePort() {
  const server = net.createServer();
  const port = await listenLocal(server);
  await new Promise((r) => server.close(r));
  return port;
}

// ---------------------------------------------------------------------------------------------
// Clients

const CHUNK = Buffer.alloc(64 * 1024, 0x5a);

// Sends `bytes`, half-closes, and resolves once the sink's count came back and matched.
function sendToSink(port, bytes, signal) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: HOST, port, allowHalfOpen: true });
    let sent = 0;
    let reply = '';
    const abort = () => socket.destroy(new Error('tempo esgotado'));
    signal.addEventListener('abort', abort, { once: true });
    const pump = () => {
      while (sent < bytes) {
        const n = Math.min(CHUNK.length, bytes - sent);
        sent += n;
        if (!socket.write(n === CHUNK.length ? CHUNK : CHUNK.subarray(0, n))) {
          socket.once('drain', pump);
          return;
        }
      }
      socket.end();
    };
    socket.once('connect', pump);
    socket.setEncoding('latin1');
    socket.on('data', (d) => (reply += d));
    socket.on('error', () => {});
    socket.once('close', () => {
      signal.removeEventListener('abort', abort);
      const got = Number(reply.trim());
      if (reply !== '' && got === bytes) resolve();
      else reject(new Error(`o sink contou ${reply.trim() || 'nada'} de ${bytes} bytes`));
    });
  });
}

// Asks the source for `bytes`, counts them until its end, then closes.
function receiveFromSource(port, bytes, signal) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: HOST, port, allowHalfOpen: true });
    let got = 0;
    const abort = () => socket.destroy(new Error('tempo esgotado'));
    signal.addEventListener('abort', abort, { once: true });
    socket.once('connect', () => socket.write(`${bytes}\n`));
    socket.on('data', (d) => (got += d.length));
    socket.once('end', () => socket.end());
    socket.on('error', () => {});
    socket.once('close', () => {
      signal.removeEventListener('abort', abort);
      if (got === bytes) resolve();
      else reject(new Error(`chegaram ${got} de ${bytes} bytes da fonte`));
    });
  });
}

// One throughput case: `streams` connections in parallel, `total` bytes among them, each stream
// run by `client(port, bytes, signal)`.
async function throughput(client, port, streams, total) {
  const per = Math.floor(total / streams);
  const controller = new AbortController();
  setMaxListeners(streams + 10, controller.signal);  // one listener per stream is expected
  const timer = setTimeout(() => controller.abort(), cfg.caseTimeoutMs);
  const cpuBefore = process.cpuUsage();
  const t0 = process.hrtime.bigint();
  let error = null;
  const running = Array.from({ length: streams }, () => client(port, per, controller.signal));
  try {
    await Promise.all(running);
  } catch (err) {
    error = err.message;
    controller.abort();
    await Promise.allSettled(running);
  }
  clearTimeout(timer);
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  const cpu = process.cpuUsage(cpuBefore);
  const bytes = per * streams;
  return {
    seconds,
    bytes,
    mibPerSec: error ? null : bytes / MiB / seconds,
    benchCpu: (cpu.user + cpu.system) / 1e6,
    error,
  };
}

// Opens `count` connections (a few at a time), each sending `size` bytes and waiting for them to
// come back; they stay open until close() is called.
async function openHeld(port, count, size, parallel = 64) {
  const payload = Buffer.alloc(size, 0x61);
  const sockets = [];
  const failures = [];
  let next = 0;
  const one = () =>
    new Promise((resolve) => {
      const socket = net.connect({ host: HOST, port, allowHalfOpen: true });
      let got = 0;
      let settled = false;
      const settle = (failure) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        if (failure) failures.push(failure);
        else sockets.push(socket);
        resolve();
      };
      const timer = setTimeout(() => socket.destroy(new Error('eco não voltou em 20 s')), 20_000);
      socket.on('error', (err) => settle(err.message));
      socket.once('close', () => settle('fechada antes do eco'));
      socket.once('connect', () => socket.write(payload));
      const onData = (d) => {
        got += d.length;
        if (got >= size) {
          socket.off('data', onData);
          settle(null);
        }
      };
      socket.on('data', onData);
    });
  const worker = async () => {
    while (next < count) {
      next++;
      await one();
    }
  };
  const t0 = process.hrtime.bigint();
  await Promise.all(Array.from({ length: parallel }, worker));
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  const openFailures = [...failures];

  // Half-close and wait for the far side's end, so every stream finishes the normal way.
  const close = async () => {
    const closed = sockets.map(
      (s) =>
        new Promise((resolve) => {
          if (s.destroyed) return resolve(true);
          const timer = setTimeout(() => {
            s.destroy();
            resolve(false);
          }, 10_000);
          s.once('close', () => {
            clearTimeout(timer);
            resolve(true);
          });
          s.resume();
          s.end();
        }),
    );
    const results = await Promise.all(closed);
    return results.filter((ok) => !ok).length;
  };
  return { sockets, failures: openFailures, seconds, close };
}

// ---------------------------------------------------------------------------------------------
// Child processes

// Whatever ends this process takes the agent along (the edge follows its closed stdin).
const children = new Set();
process.on('exit', () => {
  for (const child of children) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
});

function startDevServer(args = ['--ticket', TICKET], logName = 'devserver.log') {
  const child = spawn(
    process.execPath,
    [path.join(ROOT, 'tools/devserver/src/main.js'), ...args, '--exit-with-stdin'],
    { stdio: ['pipe', 'pipe', fs.openSync(path.join(logDir, logName), 'w')] },
  );
  children.add(child);
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('o devserver não ficou pronto em 10 s')), 10_000);
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        resolve({ child, addresses: JSON.parse(out.slice(0, nl)) });
      }
    });
    child.once('exit', (code) => reject(new Error(`o devserver saiu com ${code}`)));
  });
}

// tcp_relay from a free port to `target`; resolves once it listens.
function startRelay(target) {
  const child = spawn(cfg.relay, ['--listen', `${HOST}:0`, '--to', `${HOST}:${target}`], {
    stdio: ['ignore', 'pipe', fs.openSync(path.join(logDir, `relay-${target}.log`), 'w')],
  });
  children.add(child);
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('o tcp_relay não ficou pronto em 10 s')), 10_000);
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) {
        clearTimeout(timer);
        resolve({ child, port: Number(out.trim()) });
      }
    });
    child.once('error', (err) => reject(new Error(`tcp_relay: ${err.message}`)));
    child.once('exit', (code) => reject(new Error(`o tcp_relay saiu com ${code}`)));
  });
}

// Starts the agent with one TCP tunnel per entry of `locals` and waits for all of them to be up.
async function startAgent(edge, locals) {
  for (let attempt = 1; ; attempt++) {
    const ports = [];
    for (let i = 0; i < locals.length; i++) ports.push(await freePort());
    const args = ['tunnel', '-edge', edge, '-ticket', TICKET];
    locals.forEach((local, i) => args.push('-tcp', `${ports[i]}=${HOST}:${local}`));
    const logPath = path.join(logDir, `agent-${attempt}.log`);
    const log = fs.createWriteStream(logPath);
    const child = spawn(cfg.agent, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    children.add(child);
    child.stderr.pipe(log);
    const result = await new Promise((resolve) => {
      let text = '';
      const timer = setTimeout(() => resolve('timeout'), 15_000);
      const done = (r) => {
        clearTimeout(timer);
        child.stderr.off('data', onData);
        resolve(r);
      };
      const onData = (d) => {
        text += d;
        if (/túnel recusado/.test(text)) done('refused');
        else if ((text.match(/túnel ativo/g) ?? []).length >= locals.length) done('up');
      };
      child.stderr.on('data', onData);
      child.once('exit', (code) => done(`exit ${code}`));
    });
    if (result === 'up') return { child, ports, logPath };
    child.kill('SIGTERM');
    if (result !== 'refused' || attempt >= 3) {
      throw new Error(`o agente não abriu os túneis (${result}); log em ${logPath}`);
    }
    note('porta pública ocupada; tentando outras');
  }
}

async function stopChild(child, name) {
  if (child.exitCode !== null || child.signalCode !== null) {
    return { name, status: `already exited (${child.exitCode ?? child.signalCode})` };
  }
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  const { code, signal } = await exited;
  clearTimeout(timer);
  return { name, status: signal ? `signal ${signal}` : `exit ${code}` };
}

// ---------------------------------------------------------------------------------------------
// Run

const median = (xs) => {
  const v = xs.filter((x) => x != null && Number.isFinite(x)).sort((a, b) => a - b);
  if (!v.length) return null;
  const m = v.length >> 1;
  return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
};

async function main() {
  const rel = (p) => path.relative(ROOT, p);
  const result = { config: { ...cfg, agent: rel(cfg.agent), relay: rel(cfg.relay) }, load: { start: loadNow() } };
  const want = (phase) => cfg.phases.includes(phase);
  for (const [file, needed] of [[cfg.agent, true], [cfg.relay, want('throughput')]]) {
    if (!needed) continue;
    try {
      fs.accessSync(file, fs.constants.X_OK);
    } catch {
      throw new Error(`${file} não existe ou não é executável (scripts/bench tunnel compila o que falta)`);
    }
  }
  note(`logs em ${logDir}`);
  if (want('throughput') || want('conns')) await tunnelPhases(result, want);
  if (want('paired-idle')) result.pairedIdle = await pairedIdle(result);
  result.load.end = loadNow();
  printReport(result);
}

// The `tunnel` agent against the edge: its idle memory, then the held streams and the throughput
// cases, as asked.
async function tunnelPhases(result, want) {
  const sink = await startSink();
  const echo = await startEcho();
  const source = await startSource();
  const dev = await startDevServer();
  const devPid = dev.child.pid;
  const agent = await startAgent(dev.addresses.edge, [sink.port, echo.port, source.port]);
  const agentPid = agent.child.pid;
  const [sinkTunnel, echoTunnel, sourceTunnel] = agent.ports;
  note(`agente ${agentPid}, devserver ${devPid}; túneis ${sinkTunnel}->sink, ${echoTunnel}->eco, ${sourceTunnel}->fonte`);

  // Idle, after the tunnels are up.
  await sleep(cfg.idleMs);
  result.idle = { agent: memory(agentPid), devserver: memory(devPid) };

  if (want('conns')) {
    result.concurrent = [];
    for (let round = 1; round <= cfg.rounds; round++) {
      const peakReset = resetPeak(agentPid);
      const held = await openHeld(echoTunnel, cfg.conns, cfg.connBytes);
      await sleep(1000);
      const during = { agent: memory(agentPid), devserver: memory(devPid) };
      const cpuBefore = cpuSeconds(agentPid);
      const unclosed = await held.close();
      await sleep(cfg.settleMs);
      const entry = {
        round,
        opened: held.sockets.length,
        failed: held.failures.length,
        failures: [...new Set(held.failures)].slice(0, 3),
        openSeconds: held.seconds,
        during,
        peakReset,
        unclosed,
        closeCpu: cpuSeconds(agentPid) - cpuBefore,
        echoSocketsLeft: echo.sockets.size,
        after: { agent: memory(agentPid), devserver: memory(devPid) },
      };
      result.concurrent.push(entry);
      note(
        `${cfg.conns} streams (volta ${round}): ${entry.opened} abertos, ${entry.failed} falhas, ` +
          `RSS ${during.agent.rssKiB} KiB, pico ${during.agent.hwmKiB} KiB, depois ${entry.after.agent.rssKiB} KiB`,
      );
    }
  }

  const relays = [];
  if (want('throughput')) {
    // Direct, relay and tunnel interleaved so drifting load hits all three alike.
    const directions = {
      up: { client: sendToSink, direct: sink.port, tunnel: sinkTunnel, label: 'visitor → local' },
      down: { client: receiveFromSource, direct: source.port, tunnel: sourceTunnel, label: 'local → visitor' },
    };
    for (const dir of cfg.directions) {
      directions[dir].relay = await startRelay(directions[dir].direct);
      relays.push(directions[dir].relay);
    }
    result.load.beforeThroughput = loadNow();
    const peakReset = resetPeak(agentPid);
    const samples = {};
    for (let r = 1; r <= cfg.repeat; r++) {
      for (const dir of cfg.directions) {
        const d = directions[dir];
        const relayPid = d.relay.child.pid;
        for (const streams of cfg.streams) {
          const key = `${dir}/${streams}`;
          samples[key] ??= { direction: d.label, streams, direct: [], relay: [], tunnel: [] };

          const direct = await throughput(d.client, d.direct, streams, cfg.totalBytes);
          samples[key].direct.push(direct);

          const r0 = runTime(relayPid);
          const rt0 = cpuSeconds(relayPid);
          const relayed = await throughput(d.client, d.relay.port, streams, cfg.totalBytes);
          const rd = runDelta(r0, runTime(relayPid));
          relayed.relayRun = rd.seconds;
          relayed.relayTicks = cpuSeconds(relayPid) - rt0;
          samples[key].relay.push(relayed);

          const a0 = runTime(agentPid);
          const at0 = cpuSeconds(agentPid);
          const d0 = cpuSeconds(devPid);
          const tun = await throughput(d.client, d.tunnel, streams, cfg.totalBytes);
          const ad = runDelta(a0, runTime(agentPid));
          tun.agentRun = ad.seconds;
          tun.agentThreadsGone = ad.threadsGone;
          tun.agentTicks = cpuSeconds(agentPid) - at0;
          tun.devserverCpu = cpuSeconds(devPid) - d0;
          samples[key].tunnel.push(tun);

          const fmt = (x) => (x.mibPerSec ? `${x.mibPerSec.toFixed(0)} MiB/s` : `falhou: ${x.error}`);
          note(`${d.label}, ${streams} stream(s), rodada ${r}: direto ${fmt(direct)}, relay ${fmt(relayed)}, túnel ${fmt(tun)}`);
        }
      }
    }
    result.load.afterThroughput = loadNow();
    await sleep(cfg.settleMs);
    result.throughputMemory = { peakReset, agent: memory(agentPid) };
    result.throughput = Object.fromEntries(
      Object.entries(samples).map(([key, s]) => {
        const mibs = (xs) => median(xs.map((x) => x.mibPerSec));
        const perGiB = (xs, field) => median(xs.map((x) => (x.error ? null : x[field] / (x.bytes / GiB))));
        const ratio = (a, b) => (a != null && b ? a / b : null);
        const t = {
          direction: s.direction,
          streams: s.streams,
          directMiBs: mibs(s.direct),
          relayMiBs: mibs(s.relay),
          tunnelMiBs: mibs(s.tunnel),
          agentCpuPerGiB: perGiB(s.tunnel, 'agentRun'),
          relayCpuPerGiB: perGiB(s.relay, 'relayRun'),
          agentTicksPerGiB: perGiB(s.tunnel, 'agentTicks'),
          relayTicksPerGiB: perGiB(s.relay, 'relayTicks'),
          devserverCpuPerGiB: perGiB(s.tunnel, 'devserverCpu'),
          benchCpuPerGiB: { tunnel: perGiB(s.tunnel, 'benchCpu'), relay: perGiB(s.relay, 'benchCpu'), direct: perGiB(s.direct, 'benchCpu') },
          agentThreadsGone: s.tunnel.reduce((n, x) => n + x.agentThreadsGone, 0),
          samples: s,
        };
        t.relayRatio = ratio(t.relayMiBs, t.directMiBs);
        t.tunnelRatio = ratio(t.tunnelMiBs, t.directMiBs);
        t.agentPerRelay = ratio(t.agentCpuPerGiB, t.relayCpuPerGiB);
        return [key, t];
      }),
    );
  }

  // Shutdown, then what the agent logged besides the tunnels coming up.
  result.agentExit = (await stopChild(agent.child, 'agent')).status;
  result.devserverExit = (await stopChild(dev.child, 'devserver')).status;
  result.relayExits = [];
  for (const relay of relays) result.relayExits.push((await stopChild(relay.child, 'relay')).status);
  sink.server.close();
  source.server.close();
  echo.server.close();
  for (const s of echo.sockets) s.destroy();
  await sleep(200);
  const agentLog = fs.readFileSync(agent.logPath, 'utf8').split('\n').filter(Boolean);
  const unusual = agentLog.filter((l) => !/level=INFO msg="túnel ativo"/.test(l));
  result.agentLog = { path: agent.logPath, lines: agentLog.length, unusual: unusual.length, sample: unusual.slice(0, 10) };
  result.devserverLog = path.join(logDir, 'devserver.log');
}

// A paired agent under `run`, idle once its control channel is up and the panel's one tunnel is
// published: the memory an installed agent keeps while nobody uses it.
async function pairedIdle(result) {
  // The e2e helpers run the agent that WENDMARK_AGENT names, read when they load.
  process.env.WENDMARK_AGENT = cfg.agent;
  const { CONTROL_UP, ENDED, STARTED, pairAgent, panelAdmin, runPaired } = await import('../tests/e2e/lib/panel.mjs');
  const { ACTIVE } = await import('../tests/e2e/lib/agent.mjs');
  const { Scope } = await import('./scope.mjs');

  const scope = new Scope();
  const echo = await startEcho();
  const dev = await startDevServer(['--panel-listen', `${HOST}:0`], 'devserver-panel.log');
  const devPid = dev.child.pid;
  try {
    const panel = panelAdmin(dev.addresses.panel);
    const paired = await pairAgent(scope, panel, { name: 'bench' });
    const tunnel = { name: 'eco', proto: 'tcp', port: await freePort(), local: `${HOST}:${echo.port}` };
    await panel.setTunnels(paired.machineId, [tunnel]);
    const agent = runPaired(scope, paired);
    const pid = agent.child.pid;
    await agent.waitFor({ msg: STARTED }, { timeoutMs: 15_000 });
    await Promise.all([
      agent.waitFor({ msg: CONTROL_UP }, { timeoutMs: 30_000 }),
      agent.waitFor({ msg: ACTIVE, tunel: 'eco' }, { timeoutMs: 30_000 }),
    ]);
    note(`agente pareado ${pid} (máquina ${paired.machineId}): canal de controle e túnel no ar; ocioso por ${cfg.idleMs} ms`);
    const up = { agent: memory(pid), smaps: proportional(pid) };
    await sleep(cfg.idleMs);
    const idle = {
      load: loadNow(),
      agent: memory(pid),
      threads: fs.readdirSync(`/proc/${pid}/task`).length,
      smaps: proportional(pid),
      devserver: memory(devPid),
      atUp: up,
    };
    result.load.pairedIdle = idle.load;
    const stop = await agent.stop('SIGTERM');
    idle.agentExit = stop.signal ? `signal ${stop.signal}` : `exit ${stop.code}`;
    idle.ended = agent.find({ msg: ENDED }).length === 1;
    const unusual = agent.records.filter((r) => r.level !== 'INFO').map((r) => r.raw);
    const strays = agent.stderr.split('\n').filter((l) => l && !/^time=/.test(l));
    idle.agentLog = { lines: agent.records.length, unusual: unusual.length + strays.length, sample: [...unusual, ...strays].slice(0, 10) };
    fs.writeFileSync(path.join(logDir, 'agent-paired.log'), agent.stderr);
    return idle;
  } finally {
    await scope.close();
    await stopChild(dev.child, 'devserver');
    echo.server.close();
  }
}

function printReport(r) {
  const n = (x, d = 0) => (x == null ? '—' : x.toFixed(d));
  const mib = (kib) => (kib == null || Number.isNaN(kib) ? '—' : (kib / 1024).toFixed(1));
  const load = (l) => (l ? `${l.loadavg.join(' ')} (${l.compilers} compilers)` : '—');
  const out = [''];
  if (r.throughput) {
    out.push(`### Throughput (${r.config.totalBytes / MiB} MiB per case, median of ${r.config.repeat})`);
    out.push('');
    out.push(
      '| direction | streams | direct MiB/s | relay MiB/s | tunnel MiB/s | relay/direct | tunnel/direct | ' +
        'agent CPU s/GiB | relay CPU s/GiB | agent/relay | agent / relay utime+stime s/GiB | edge CPU s/GiB | ' +
        'bench CPU s/GiB (tunnel / relay / direct) |',
    );
    out.push('|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|');
    for (const t of Object.values(r.throughput)) {
      const b = t.benchCpuPerGiB;
      out.push(
        `| ${t.direction} | ${t.streams} | ${n(t.directMiBs)} | ${n(t.relayMiBs)} | ${n(t.tunnelMiBs)} | ` +
          `${n(t.relayRatio, 3)} | ${n(t.tunnelRatio, 3)} | ${n(t.agentCpuPerGiB, 3)} | ${n(t.relayCpuPerGiB, 3)} | ` +
          `${n(t.agentPerRelay, 2)} | ${n(t.agentTicksPerGiB, 2)} / ${n(t.relayTicksPerGiB, 2)} | ${n(t.devserverCpuPerGiB, 2)} | ` +
          `${n(b.tunnel, 2)} / ${n(b.relay, 2)} / ${n(b.direct, 2)} |`,
      );
    }
    out.push('');
    out.push(
      'agent and relay CPU: run time of their threads (schedstat); edge: utime+stime. ' +
        `load before ${load(r.load.beforeThroughput)}, after ${load(r.load.afterThroughput)}.`,
    );
    const gone = Object.values(r.throughput).reduce((s, t) => s + t.agentThreadsGone, 0);
    if (gone) out.push(`**${gone} agent thread(s) ended during the tunnel cases: their run time is missing from the agent column.**`);
    out.push('');
  }
  if (r.idle) {
    out.push('### Agent memory, `tunnel` (MiB)');
    out.push('');
    out.push('| phase | VmRSS | VmHWM (peak) | agent fds | edge VmRSS |');
    out.push('|---|---:|---:|---:|---:|');
    out.push(
      `| idle, tunnels up | ${mib(r.idle.agent.rssKiB)} | ${mib(r.idle.agent.hwmKiB)} | ${r.idle.agent.fds} | ${mib(r.idle.devserver.rssKiB)} |`,
    );
    for (const c of r.concurrent ?? []) {
      out.push(
        `| ${c.opened} streams open (round ${c.round}${c.failed ? `, ${c.failed} failed` : ''}) | ` +
          `${mib(c.during.agent.rssKiB)} | ${mib(c.during.agent.hwmKiB)}${c.peakReset ? '' : '*'} | ${c.during.agent.fds} | ` +
          `${mib(c.during.devserver.rssKiB)} |`,
      );
      out.push(
        `| after they closed (round ${c.round}) | ${mib(c.after.agent.rssKiB)} | | ${c.after.agent.fds} | ${mib(c.after.devserver.rssKiB)} |`,
      );
    }
    const tm = r.throughputMemory;
    if (tm) out.push(`| after throughput | ${mib(tm.agent.rssKiB)} | ${mib(tm.agent.hwmKiB)}${tm.peakReset ? '' : '*'} | ${tm.agent.fds} | |`);
    if (![...(r.concurrent ?? []), ...(tm ? [tm] : [])].every((c) => c.peakReset)) out.push('', '\\* peak since the agent started (could not reset it)');
    out.push('');
    out.push(`agent ${r.agentExit}, edge ${r.devserverExit}; agent log: ${r.agentLog.unusual} unusual line(s)`);
    for (const l of r.agentLog.sample) out.push(`    ${l}`);
    out.push('');
  }
  const p = r.pairedIdle;
  if (p) {
    out.push(`### Paired agent, \`run\` idle ${r.config.idleMs} ms after control channel and tunnel up (MiB)`);
    out.push('');
    out.push('| VmRSS | VmHWM | Pss | Pss anon | Pss file | threads | fds | VmRSS at up | edge+panel VmRSS |');
    out.push('|---:|---:|---:|---:|---:|---:|---:|---:|---:|');
    out.push(
      `| ${mib(p.agent.rssKiB)} | ${mib(p.agent.hwmKiB)} | ${mib(p.smaps.pssKiB)} | ${mib(p.smaps.pssAnonKiB)} | ` +
        `${mib(p.smaps.pssFileKiB)} | ${p.threads} | ${p.agent.fds} | ${mib(p.atUp.agent.rssKiB)} | ${mib(p.devserver.rssKiB)} |`,
    );
    out.push('');
    out.push(`agent ${p.agentExit}${p.ended ? '' : ' (no end line)'}; agent log: ${p.agentLog.unusual} unusual line(s)`);
    for (const l of p.agentLog.sample) out.push(`    ${l}`);
    out.push('');
  }
  out.push(`load: start ${load(r.load.start)}, end ${load(r.load.end)}; ${os.cpus().length} core(s)`);
  process.stdout.write(out.join('\n') + '\n');

  const round = (x, d = 2) => (x == null ? null : Number(x.toFixed(d)));
  const brief = {
    throughput:
      r.throughput &&
      Object.fromEntries(
        Object.entries(r.throughput).map(([k, t]) => {
          const { samples, ...rest } = t;
          return [
            k,
            {
              ...rest,
              directSamples: samples.direct.map((x) => round(x.mibPerSec, 1)),
              relaySamples: samples.relay.map((x) => ({
                mibPerSec: round(x.mibPerSec, 1),
                relayRun: round(x.relayRun, 4),
                relayTicks: round(x.relayTicks),
              })),
              tunnelSamples: samples.tunnel.map((x) => ({
                mibPerSec: round(x.mibPerSec, 1),
                agentRun: round(x.agentRun, 4),
                agentTicks: round(x.agentTicks),
                devserverCpu: round(x.devserverCpu),
              })),
              errors: [...samples.tunnel, ...samples.relay, ...samples.direct].map((x) => x.error).filter(Boolean),
            },
          ];
        }),
      ),
    idle: r.idle,
    concurrent: r.concurrent,
    throughputMemory: r.throughputMemory,
    pairedIdle: r.pairedIdle,
    load: r.load,
    agentExit: r.agentExit,
    relayExits: r.relayExits,
    agentLog: r.agentLog,
    config: r.config,
  };
  process.stdout.write(JSON.stringify(brief) + '\n');
}

main().catch((err) => {
  process.stderr.write(`[bench] erro: ${err.stack ?? err}\n`);
  process.exit(1);
});
