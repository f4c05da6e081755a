// Throughput across the private network between two paired agents, next to references measured
// in the same run. Inside a network namespace this script makes: the development server (panel,
// relay, STUN), agent A in TUN mode, agent B on its user-space stack forwarding port 5201 to an
// iperf3 server on the namespace's 127.0.0.1. The iperf3 client in the namespace talks to B's mesh
// address, so each byte goes through A's TUN, WireGuard over UDP, B's stack and B's forward.
//
//   node bench/mesh_bench.mjs [SECONDS]     (scripts/bench mesh [SECONDS]; root needed)
//
// Cases, each both ways (the second with iperf3 -R), SECONDS each:
//   direto     the agents reach each other straight (after an exchange that left the relay idle)
//   relay      nftables drops UDP between the agents' ports, the relay carries everything
// References: iperf3 over plain loopback in the namespace, and two wireguard-go ends in two more
// namespaces joined by a veth pair carrying the same iperf3 transfer. Besides Mbit/s it shows the
// CPU seconds the two agents spent per GiB carried. The machine is shared: read the spread of a
// few runs, not one figure.
import { execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { AGENT } from '../tests/e2e/lib/agent.mjs';
import { tcpExchange } from '../tests/e2e/lib/net.mjs';
import { createNetns, netnsUnavailable } from '../tests/e2e/lib/netns.mjs';
import { editConfig, pairAgent, panelAdmin, runPaired, until } from '../tests/e2e/lib/panel.mjs';
import { Scope } from './scope.mjs';

const MESH_UP = 'rede privada no ar';
const PEERS_UPDATED = 'rede privada: peers atualizados';
const IPERF_PORT = 5201;
const A = { ip: '100.64.0.1', port: 51901, ifname: 'wmbench0' };
const B = { ip: '100.64.0.2', port: 51902 };

const BLOCK_DIRECT = `table inet wmbench {
  chain in {
    type filter hook input priority 0;
    udp sport ${A.port} udp dport ${B.port} counter drop
    udp sport ${B.port} udp dport ${A.port} counter drop
  }
}
`;

// A command to completion inside a namespace, killed after timeoutMs; resolves with its stdout.
function nsRun(ns, cmd, args, timeoutMs = 30_000) {
  return new Promise((resolve, reject) => {
    execFile('ip', ['netns', 'exec', ns.name, cmd, ...args], { timeout: timeoutMs, maxBuffer: 16 << 20 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${cmd} ${args.join(' ')}: ${(stderr || err.message).trim()}`));
      else resolve(stdout);
    });
  });
}

// CPU seconds (user + system) a process spent so far.
const HZ = 100; // USER_HZ on Linux
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' '); // after "pid (comm) "
  return (Number(f[11]) + Number(f[12])) / HZ;
}

// An iperf3 server on the namespace's host:port; resolves once it accepts connections.
async function iperfServer(ns, host) {
  ns.spawn('iperf3', ['-s', '-B', host, '-p', String(IPERF_PORT)]);
  await until(async () => (await nsRun(ns, 'ss', ['-Hltn', `sport = :${IPERF_PORT}`])).trim() !== '', {
    timeoutMs: 10_000,
    what: `o servidor iperf3 em ${host}`,
  });
}

// One iperf3 run from inside `ns` to host; resolves with {mbps, bytes} as the receiving side saw.
async function iperf(ns, host, seconds, reverse) {
  const args = ['-c', host, '-p', String(IPERF_PORT), '-t', String(seconds), '-J', '--connect-timeout', '5000'];
  if (reverse) args.push('-R');
  const out = JSON.parse(await nsRun(ns, 'iperf3', args, (seconds + 30) * 1000));
  if (out.error) throw new Error(`iperf3 para ${host}: ${out.error}`);
  const r = out.end.sum_received;
  return { mbps: r.bits_per_second / 1e6, bytes: r.bytes };
}

// Two agents in one namespace, paired with the development server there, their mesh up and each
// knowing the other. Returns what the cases need.
async function meshRig(scope) {
  const ns = await createNetns(scope, 'wm-meshbench');
  const dev = await ns.devServer(['--poll-seconds', '1']);
  const panel = panelAdmin(`http://127.0.0.1:${await ns.bridge('127.0.0.1', Number(new URL(dev.ready.panel).port))}`);
  const echoPort = await ns.echoServer();
  await iperfServer(ns, '127.0.0.1');
  const a = await pairAgent(scope, panel, { name: 'bench-a', server: dev.ready.panel, prefix: ns.prefix });
  const b = await pairAgent(scope, panel, { name: 'bench-b', server: dev.ready.panel, prefix: ns.prefix });
  editConfig(a, { mesh_tun: true, mesh_ifname: A.ifname, mesh_listen_port: A.port });
  editConfig(b, { mesh_listen_port: B.port, mesh_local_ports: [IPERF_PORT, echoPort] });
  for (const [m, ip] of [[a, A.ip], [b, B.ip]]) {
    await panel.call('PUT', `machines/${m.machineId}/network`, { enabled: true, ip, keepalive: 25, peers: 'auto' });
  }
  // B first, so that A's node is made with B among its peers (a TUN node's routes come with it).
  const agentB = runPaired(scope, b);
  await agentB.waitFor({ msg: MESH_UP }, { timeoutMs: 20_000 });
  const agentA = runPaired(scope, a);
  await agentA.waitFor({ msg: MESH_UP }, { timeoutMs: 20_000 });
  await agentB.waitFor({ msg: PEERS_UPDATED, peers: '1' }, { timeoutMs: 30_000 });

  const viaMesh = await ns.bridge(B.ip, echoPort);
  const payload = crypto.randomBytes(64 * 1024);
  const exchange = () =>
    tcpExchange(viaMesh, payload, 10_000).then(
      (reply) => reply.equals(payload),
      () => false,
    );
  const forwarded = async () => (await panel.call('GET', 'relay')).forwarded;
  return { ns, agents: [agentA, agentB], exchange, forwarded };
}

// Both directions of one case; the relay's forwarded count is read around them to show the path.
async function measureMesh(rig, seconds) {
  const pids = rig.agents.map((x) => x.child.pid);
  const rows = [];
  for (const reverse of [false, true]) {
    const cpu0 = pids.reduce((s, p) => s + cpuSeconds(p), 0);
    const fwd0 = await rig.forwarded();
    const r = await iperf(rig.ns, B.ip, seconds, reverse);
    const cpu = pids.reduce((s, p) => s + cpuSeconds(p), 0) - cpu0;
    rows.push({ ...r, reverse, cpuPerGiB: cpu / (r.bytes / 2 ** 30), relayed: (await rig.forwarded()) - fwd0 });
  }
  return rows;
}

// The wireguard-go reference: two namespaces joined by a veth pair, one wireguard-go each, iperf3
// between their tunnel addresses.
async function goReference(scope, seconds) {
  const ends = [await createNetns(scope, 'wm-meshbench-go'), await createNetns(scope, 'wm-meshbench-go')];
  const tag = crypto.randomBytes(3).toString('hex');
  const veth = [`wmbv${tag}a`, `wmbv${tag}b`];
  const under = ['10.252.0.1', '10.252.0.2'];
  const tun = ['10.253.0.1', '10.253.0.2'];
  // wireguard-go's control socket lives in /run/wireguard, shared by all namespaces: one name each.
  const ifnames = [`wmbg${tag}0`, `wmbg${tag}1`];
  await new Promise((resolve, reject) =>
    execFile('ip', ['link', 'add', veth[0], 'netns', ends[0].name, 'type', 'veth', 'peer', 'name', veth[1], 'netns', ends[1].name], (e) => (e ? reject(e) : resolve())),
  );
  const keys = [];
  for (let i = 0; i < 2; i++) {
    const priv = (await nsRun(ends[i], 'wg', ['genkey'])).trim();
    const file = path.join(ends[i].dir, 'chave');
    fs.writeFileSync(file, `${priv}\n`, { mode: 0o600 });
    const pub = await new Promise((resolve, reject) => {
      const c = execFile('wg', ['pubkey'], (e, out) => (e ? reject(e) : resolve(out.trim())));
      c.stdin.end(`${priv}\n`);
    });
    keys.push({ file, pub });
  }
  const pids = [];
  for (let i = 0; i < 2; i++) {
    const ns = ends[i];
    await nsRun(ns, 'ip', ['addr', 'add', `${under[i]}/30`, 'dev', veth[i]]);
    await nsRun(ns, 'ip', ['link', 'set', veth[i], 'up']);
    const { child } = ns.spawn('env', ['WG_PROCESS_FOREGROUND=1', 'wireguard-go', '-f', ifnames[i]]);
    pids.push(child.pid);
    await until(() => nsRun(ns, 'ip', ['link', 'show', ifnames[i]]).then(() => true, () => false), { timeoutMs: 10_000, what: 'a interface do wireguard-go' });
  }
  for (let i = 0; i < 2; i++) {
    const o = 1 - i;
    const ns = ends[i];
    const ifname = ifnames[i];
    await nsRun(ns, 'wg', ['set', ifname, 'private-key', keys[i].file, 'listen-port', `5182${i}`, 'peer', keys[o].pub, 'allowed-ips', `${tun[o]}/32`, 'endpoint', `${under[o]}:5182${o}`]);
    await nsRun(ns, 'ip', ['addr', 'add', `${tun[i]}/24`, 'dev', ifname]);
    await nsRun(ns, 'ip', ['link', 'set', ifname, 'mtu', '1420', 'up']);
  }
  await iperfServer(ends[1], tun[1]);
  await nsRun(ends[0], 'ping', ['-c', '3', '-i', '0.2', '-W', '3', tun[1]]);
  const rows = [];
  for (const reverse of [false, true]) {
    const cpu0 = pids.reduce((s, p) => s + cpuSeconds(p), 0);
    const r = await iperf(ends[0], tun[1], seconds, reverse);
    const cpu = pids.reduce((s, p) => s + cpuSeconds(p), 0) - cpu0;
    rows.push({ ...r, reverse, cpuPerGiB: cpu / (r.bytes / 2 ** 30) });
  }
  return rows;
}

function table(results) {
  const [loop, go] = [results.loopback, results['wireguard-go']];
  const lines = [];
  const head = ['', 'sentido', 'Mbit/s', '/loopback', '/wg-go', 'CPU s/GiB', 'relay pkts'];
  lines.push(head.map((h, i) => (i === 0 ? h.padEnd(13) : h.padStart(11))).join(''));
  for (const [name, rows] of Object.entries(results)) {
    rows.forEach((r, i) => {
      const cells = [
        r.reverse ? 'volta (-R)' : 'ida',
        r.mbps.toFixed(0),
        (r.mbps / loop[i].mbps).toFixed(3),
        go ? (r.mbps / go[i].mbps).toFixed(2) : '-',
        r.cpuPerGiB === undefined ? '-' : r.cpuPerGiB.toFixed(2),
        r.relayed === undefined ? '-' : String(r.relayed),
      ];
      lines.push(name.padEnd(13) + cells.map((c) => c.padStart(11)).join(''));
    });
  }
  return lines.join('\n');
}

async function main() {
  const seconds = Number(process.argv[2] ?? 5);
  if (!Number.isInteger(seconds) || seconds < 1 || seconds > 600) {
    process.stderr.write('uso: mesh_bench.mjs [SEGUNDOS (1-600)]\n');
    process.exit(2);
  }
  if (!fs.existsSync(AGENT)) {
    process.stderr.write(`o agente não foi compilado (${AGENT})\n`);
    process.exit(1);
  }
  const why = await netnsUnavailable({ nft: true });
  if (why) {
    process.stderr.write(`mesh_bench: ${why}\n`);
    process.exit(1);
  }
  const scope = new Scope();
  const stop = () => scope.close().then(() => process.exit(130));
  process.once('SIGINT', stop);
  process.once('SIGTERM', stop);
  const results = {};
  try {
    const rig = await meshRig(scope);
    results.loopback = [];
    for (const reverse of [false, true]) results.loopback.push({ ...(await iperf(rig.ns, '127.0.0.1', seconds, reverse)), reverse });

    // Direct: an exchange that left the relay's count standing. Waiting a fixed time instead
    // could measure a mix of both paths; the relay column shows what each measure used.
    await until(async () => {
      const before = await rig.forwarded();
      return (await rig.exchange()) && (await rig.forwarded()) === before;
    }, { timeoutMs: 45_000, everyMs: 500, what: 'uma troca pelo caminho direto' });
    results.direto = await measureMesh(rig, seconds);

    // Relayed: the direct path dropped; wait until an exchange goes through the relay.
    await rig.ns.nft(BLOCK_DIRECT);
    await until(async () => {
      const before = await rig.forwarded();
      return (await rig.exchange()) && (await rig.forwarded()) > before;
    }, { timeoutMs: 45_000, everyMs: 200, what: 'a troca pelo relay' });
    results.relay = await measureMesh(rig, seconds);

    results['wireguard-go'] = await goReference(scope, seconds);
  } finally {
    await scope.close();
  }
  const load = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  process.stdout.write(`iperf3 ${seconds} s por medida, carga ${load}\n${table(results)}\n`);
  process.stdout.write('ida: do cliente iperf3 (lado de A) ao servidor (lado de B); relay pkts: datagramas que o relay encaminhou durante a medida\n');
}

main().then(
  () => process.exit(0),
  (err) => {
    process.stderr.write(`mesh_bench: ${err.stack ?? err}\n`);
    process.exit(1);
  },
);
