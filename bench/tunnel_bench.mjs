#!/usr/bin/env node
// End-to-end benchmark of the agent's TCP tunnels, on loopback only.
//
// One run starts the development edge and the agent as child processes, plus a byte-counting sink,
// a byte source and an echo server in this process, and measures:
//   - throughput visitor -> edge -> agent -> sink ("up"), and source -> agent -> edge -> visitor
//     ("down"), for 1 and for N parallel streams, next to the same client moving the same bytes
//     straight to/from the same local server (the reference);
//   - CPU time of the agent and of the edge per GiB relayed, to show which side limits;
//   - the agent's memory: idle, and while it carries many concurrent streams, and after they end.
// Prints a Markdown table and one JSON line.
//
//   node bench/tunnel_bench.mjs [--agent PATH] [--total-mib 256] [--streams 1,16] [--repeat 3]
//                               [--directions up,down] [--conns 1000] [--conn-bytes 4096]
//                               [--rounds 2] [--log-dir DIR]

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

const cfg = {
  agent: path.resolve(opt.agent),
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

function startDevServer() {
  const child = spawn(
    process.execPath,
    [path.join(ROOT, 'tools/devserver/src/main.js'), '--ticket', TICKET, '--exit-with-stdin'],
    { stdio: ['pipe', 'pipe', fs.openSync(path.join(logDir, 'devserver.log'), 'w')] },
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
  const result = { config: { ...cfg, agent: path.relative(ROOT, cfg.agent) }, load: { start: loadNow() } };
  note(`logs em ${logDir}`);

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

  // Many concurrent streams.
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

  // Throughput, tunnel and reference interleaved so drifting load hits both alike.
  const directions = {
    up: { client: sendToSink, direct: sink.port, tunnel: sinkTunnel, label: 'visitor → local' },
    down: { client: receiveFromSource, direct: source.port, tunnel: sourceTunnel, label: 'local → visitor' },
  };
  result.load.beforeThroughput = loadNow();
  const peakReset = resetPeak(agentPid);
  const samples = {};
  for (let r = 1; r <= cfg.repeat; r++) {
    for (const dir of cfg.directions) {
      const d = directions[dir];
      for (const streams of cfg.streams) {
        const key = `${dir}/${streams}`;
        samples[key] ??= { direction: d.label, streams, reference: [], tunnel: [] };
        const ref = await throughput(d.client, d.direct, streams, cfg.totalBytes);
        samples[key].reference.push(ref);
        const a0 = cpuSeconds(agentPid);
        const d0 = cpuSeconds(devPid);
        const tun = await throughput(d.client, d.tunnel, streams, cfg.totalBytes);
        tun.agentCpu = cpuSeconds(agentPid) - a0;
        tun.devserverCpu = cpuSeconds(devPid) - d0;
        samples[key].tunnel.push(tun);
        const fmt = (x) => (x.mibPerSec ? `${x.mibPerSec.toFixed(0)} MiB/s` : `falhou: ${x.error}`);
        note(`${d.label}, ${streams} stream(s), rodada ${r}: direto ${fmt(ref)}, túnel ${fmt(tun)}`);
      }
    }
  }
  await sleep(cfg.settleMs);
  result.throughputMemory = { peakReset, agent: memory(agentPid) };
  result.throughput = Object.fromEntries(
    Object.entries(samples).map(([key, s]) => {
      const refMiB = median(s.reference.map((x) => x.mibPerSec));
      const tunMiB = median(s.tunnel.map((x) => x.mibPerSec));
      const perGiB = (xs, field) => median(xs.map((x) => (x.error ? null : x[field] / (x.bytes / GiB))));
      return [
        key,
        {
          direction: s.direction,
          streams: s.streams,
          referenceMiBs: refMiB,
          tunnelMiBs: tunMiB,
          ratio: refMiB && tunMiB ? tunMiB / refMiB : null,
          agentCpuPerGiB: perGiB(s.tunnel, 'agentCpu'),
          devserverCpuPerGiB: perGiB(s.tunnel, 'devserverCpu'),
          benchCpuPerGiB: perGiB(s.tunnel, 'benchCpu'),
          referenceBenchCpuPerGiB: perGiB(s.reference, 'benchCpu'),
          samples: s,
        },
      ];
    }),
  );
  result.load.end = loadNow();

  // Shutdown, then what the agent logged besides the tunnels coming up.
  result.agentExit = (await stopChild(agent.child, 'agent')).status;
  result.devserverExit = (await stopChild(dev.child, 'devserver')).status;
  sink.server.close();
  source.server.close();
  echo.server.close();
  for (const s of echo.sockets) s.destroy();
  await sleep(200);
  const agentLog = fs.readFileSync(agent.logPath, 'utf8').split('\n').filter(Boolean);
  const unusual = agentLog.filter((l) => !/level=INFO msg="túnel ativo"/.test(l));
  result.agentLog = { path: agent.logPath, lines: agentLog.length, unusual: unusual.length, sample: unusual.slice(0, 10) };
  result.devserverLog = path.join(logDir, 'devserver.log');

  printReport(result);
}

function printReport(r) {
  const n = (x, d = 0) => (x == null ? '—' : x.toFixed(d));
  const mib = (kib) => (kib == null || Number.isNaN(kib) ? '—' : (kib / 1024).toFixed(1));
  const out = [];
  out.push('');
  out.push(`### Throughput (${r.config.totalBytes / MiB} MiB per case, median of ${r.config.repeat})`);
  out.push('');
  out.push('| direction | streams | direct MiB/s | tunnel MiB/s | tunnel/direct | agent CPU s/GiB | edge CPU s/GiB | bench CPU s/GiB (tunnel / direct) |');
  out.push('|---|---:|---:|---:|---:|---:|---:|---:|');
  for (const t of Object.values(r.throughput)) {
    out.push(
      `| ${t.direction} | ${t.streams} | ${n(t.referenceMiBs)} | ${n(t.tunnelMiBs)} | ${n(t.ratio, 3)} | ${n(t.agentCpuPerGiB, 2)} | ` +
        `${n(t.devserverCpuPerGiB, 2)} | ${n(t.benchCpuPerGiB, 2)} / ${n(t.referenceBenchCpuPerGiB, 2)} |`,
    );
  }
  out.push('');
  out.push('### Agent memory (MiB)');
  out.push('');
  out.push('| phase | VmRSS | VmHWM (peak) | agent fds | edge VmRSS |');
  out.push('|---|---:|---:|---:|---:|');
  out.push(
    `| idle, tunnels up | ${mib(r.idle.agent.rssKiB)} | ${mib(r.idle.agent.hwmKiB)} | ${r.idle.agent.fds} | ${mib(r.idle.devserver.rssKiB)} |`,
  );
  for (const c of r.concurrent) {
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
  out.push(`| after throughput | ${mib(tm.agent.rssKiB)} | ${mib(tm.agent.hwmKiB)}${tm.peakReset ? '' : '*'} | ${tm.agent.fds} | |`);
  if (![...r.concurrent, r.throughputMemory].every((c) => c.peakReset)) out.push('', '\\* peak since the agent started (could not reset it)');
  out.push('');
  out.push(
    `load: start ${r.load.start.loadavg.join(' ')} (${r.load.start.compilers} compilers), ` +
      `end ${r.load.end.loadavg.join(' ')} (${r.load.end.compilers} compilers); ` +
      `agent ${r.agentExit}, edge ${r.devserverExit}; agent log: ${r.agentLog.unusual} unusual line(s)`,
  );
  for (const l of r.agentLog.sample) out.push(`    ${l}`);
  process.stdout.write(out.join('\n') + '\n');

  const brief = {
    throughput: Object.fromEntries(
      Object.entries(r.throughput).map(([k, t]) => {
        const { samples, ...rest } = t;
        const round = (x, d = 2) => (x == null ? null : Number(x.toFixed(d)));
        return [
          k,
          {
            ...rest,
            referenceSamples: samples.reference.map((x) => round(x.mibPerSec, 1)),
            tunnelSamples: samples.tunnel.map((x) => ({
              mibPerSec: round(x.mibPerSec, 1),
              agentCpu: round(x.agentCpu),
              devserverCpu: round(x.devserverCpu),
            })),
            errors: [...samples.tunnel, ...samples.reference].map((x) => x.error).filter(Boolean),
          },
        ];
      }),
    ),
    idle: r.idle,
    concurrent: r.concurrent,
    throughputMemory: r.throughputMemory,
    load: r.load,
    agentExit: r.agentExit,
    agentLog: r.agentLog,
    config: r.config,
  };
  process.stdout.write(JSON.stringify(brief) + '\n');
}

main().catch((err) => {
  process.stderr.write(`[bench] erro: ${err.stack ?? err}\n`);
  process.exit(1);
});
