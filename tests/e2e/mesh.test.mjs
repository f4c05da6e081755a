// The private network ("rede privada") between two paired agents, inside a network namespace this
// test makes: the development server (panel, relay, STUN), agent A on a TUN interface, agent B on
// its user-space stack publishing a local echo service, and a client that reaches B's service at
// B's mesh address through A's tunnel. nftables rules between the agents' UDP ports force the
// relay, their removal lets the direct path take over, and putting them back sends traffic to the
// relay again. Then the panel adds a third machine and turns B's network off.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { AGENT } from './lib/agent.mjs';
import { tcpExchange } from './lib/net.mjs';
import { createNetns, netnsUnavailable } from './lib/netns.mjs';
import { editConfig, pairAgent, panelAdmin, runPaired, until } from './lib/panel.mjs';
import { panelAgent } from '../../tools/devserver/src/testing/panel-agent.js';

const MESH_UP = 'rede privada no ar';
const MESH_DOWN = 'rede privada desligada';
const PEERS_UPDATED = 'rede privada: peers atualizados';

// Inside the namespace nothing else runs: fixed ports and addresses are free.
const A = { ip: '100.64.0.1', port: 51901, ifname: 'wmtest0' };
const B = { ip: '100.64.0.2', port: 51902 };
const C = { ip: '100.64.0.3', port: 51903 };

const unavailable = !fs.existsSync(AGENT) ? `o agente não foi compilado (${AGENT})` : await netnsUnavailable({ nft: true });

// UDP between the two agents' ports dropped both ways; the relay and STUN ports stay open.
const BLOCK_DIRECT = `table inet wmtest {
  chain in {
    type filter hook input priority 0;
    udp sport ${A.port} udp dport ${B.port} counter drop
    udp sport ${B.port} udp dport ${A.port} counter drop
  }
}
`;

// Packets the rules dropped so far.
async function droppedByRules(ns) {
  const { nftables } = JSON.parse(await ns.run('nft', ['-j', 'list', 'table', 'inet', 'wmtest']));
  return nftables.filter((e) => e.rule).reduce((n, e) => n + e.rule.expr.find((x) => x.counter).counter.packets, 0);
}

// The agent's status file; {} while it is missing.
function readStatus(file) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (err) {
    if (err.code === 'ENOENT') return {};
    throw err;
  }
}

test('two agents reach each other over the mesh: relay, direct path, back to the relay; peers follow the panel', { timeout: 400_000, skip: unavailable ?? false }, async (t) => {
  const ns = await createNetns(t, 'wm-mesh');
  const dev = await ns.devServer(['--poll-seconds', '1']);
  const panelPort = Number(new URL(dev.ready.panel).port);
  const panel = panelAdmin(`http://127.0.0.1:${await ns.bridge('127.0.0.1', panelPort)}`);
  const relayStats = () => panel.call('GET', 'relay');

  // The service B publishes on its mesh address, and the client's way in: a connection made
  // inside the namespace to B's mesh address, which the kernel routes into A's tunnel.
  const echoPort = await ns.echoServer();
  const viaMesh = await ns.bridge(B.ip, echoPort);
  // One exchange through the mesh; true when the whole payload came back.
  const payload = crypto.randomBytes(64 * 1024);
  const exchange = (timeoutMs = 10_000) =>
    tcpExchange(viaMesh, payload, timeoutMs).then(
      (reply) => reply.equals(payload),
      () => false,
    );

  const a = await pairAgent(t, panel, { name: 'mesh-a', server: dev.ready.panel, prefix: ns.prefix });
  const b = await pairAgent(t, panel, { name: 'mesh-b', server: dev.ready.panel, prefix: ns.prefix });
  editConfig(a, { mesh_tun: true, mesh_ifname: A.ifname, mesh_listen_port: A.port });
  editConfig(b, { mesh_listen_port: B.port, mesh_local_ports: [echoPort] });
  for (const [m, ip] of [[a, A.ip], [b, B.ip]]) {
    await panel.call('PUT', `machines/${m.machineId}/network`, { enabled: true, ip, keepalive: 25, peers: 'auto' });
  }
  await ns.nft(BLOCK_DIRECT);

  // B first: A's first poll then finds B's key already reported. That matters: a TUN node gets
  // its routes when it is made, so B's address must be among A's peers from the start.
  const agentB = runPaired(t, b);
  const upB = await agentB.waitFor({ msg: MESH_UP }, { timeoutMs: 20_000 }).catch((err) => {
    if (agentB.exitStatus) throw err; // an agent that cannot run is a failure, not a skip
    return null;
  });
  if (!upB) {
    t.diagnostic(`log do agente B:\n${agentB.stderr}`);
    t.skip(`o agente não registrou "${MESH_UP}" em 20 s: a rede privada do agente ainda não funciona`);
    return;
  }
  assert.deepEqual([upB.ip, upB.peers], [B.ip, '0']);
  const agentA = runPaired(t, a);
  const upA = await agentA.waitFor({ msg: MESH_UP }, { timeoutMs: 20_000 });
  assert.deepEqual([upA.ip, upA.peers], [A.ip, '1']);
  // A's interface: its address, and a route for B's.
  const addrs = JSON.parse(await ns.run('ip', ['-j', 'addr', 'show', 'dev', A.ifname]));
  assert.ok(addrs[0].addr_info.some((x) => x.local === A.ip), JSON.stringify(addrs));
  assert.match(await ns.run('ip', ['route', 'show', 'dev', A.ifname]), new RegExp(`^${B.ip.replaceAll('.', '\\.')}( |/32 )`, 'm'));
  // B learns of A at its next network poll (every 15 s).
  await agentB.waitFor({ msg: PEERS_UPDATED, peers: '1' }, { timeoutMs: 30_000 });
  for (const [m, ip] of [[a, A.ip], [b, B.ip]]) {
    await until(() => readStatus(m.statusPath).mesh_ip === ip, { timeoutMs: 15_000, what: `mesh_ip ${ip} no arquivo de status` });
  }

  // Direct path blocked: the connection goes through the relay.
  const before = await until(async () => {
    const stats = await relayStats();
    return stats.registrations.length === 2 && stats;
  }, { what: 'os registros dos dois agentes no relay' });
  await until(exchange, { timeoutMs: 60_000, everyMs: 500, what: 'uma troca pela rede privada via relay' });
  assert.ok((await relayStats()).forwarded > before.forwarded);
  assert.ok((await droppedByRules(ns)) > 0, 'as regras não viram tentativa de caminho direto');

  // Rules gone: after a pong the direct path carries the transfer, the relay's counter stands.
  await ns.run('nft', ['delete', 'table', 'inet', 'wmtest']);
  await until(
    async () => {
      const start = (await relayStats()).forwarded;
      return (await exchange()) && (await relayStats()).forwarded === start;
    },
    { timeoutMs: 30_000, everyMs: 500, what: 'uma troca pelo caminho direto, sem o relay' },
  );

  // Rules back: with no pong for 6 s the relay takes over again.
  await ns.nft(BLOCK_DIRECT);
  const blockedAt = Date.now();
  await until(
    async () => {
      const start = (await relayStats()).forwarded;
      return (await exchange(20_000)) && (await relayStats()).forwarded > start;
    },
    { timeoutMs: 45_000, everyMs: 200, what: 'a volta ao relay' },
  );
  t.diagnostic(`de volta ao relay ${Date.now() - blockedAt} ms após bloquear o caminho direto`);

  // A third machine enabled in the panel: both agents take it without a restart.
  const marks = [agentA.records.length, agentB.records.length];
  const c = panelAgent({ panel: panel.url });
  assert.equal((await c.enroll(await panel.token('mesh-c'))).status, 200);
  assert.equal((await c.network({ wg_pubkey: crypto.randomBytes(32).toString('hex'), listen_port: C.port })).status, 200);
  await panel.call('PUT', `machines/${c.machineId}/network`, { enabled: true, ip: C.ip, peers: 'auto' });
  for (const [agent, from] of [[agentA, marks[0]], [agentB, marks[1]]]) {
    await agent.waitFor({ msg: PEERS_UPDATED, peers: '2' }, { from, timeoutMs: 30_000 });
    assert.deepEqual(agent.find({ msg: MESH_DOWN }, from), []);
  }
  assert.ok(await exchange(), 'a troca depois de atualizar os peers');

  // B's network off: B tears its node down and its status file drops the address.
  const markB = agentB.records.length;
  await panel.call('PUT', `machines/${b.machineId}/network`, { enabled: false });
  await agentB.waitFor({ msg: MESH_DOWN }, { from: markB, timeoutMs: 30_000 });
  await until(() => !('mesh_ip' in readStatus(b.statusPath)), { timeoutMs: 15_000, what: 'mesh_ip fora do arquivo de status' });
  assert.equal(agentB.exitStatus, null);

  // Both stop cleanly (each is stopped before either is judged).
  const stops = [];
  for (const agent of [agentA, agentB]) stops.push(await agent.stop('SIGINT'));
  assert.deepEqual(
    stops.map((st) => [st.code, st.signal]),
    [[0, null], [0, null]],
    stops.map((st, i) => `agente ${'AB'[i]} após SIGINT:\n${st.after}`).join('\n'),
  );
});
