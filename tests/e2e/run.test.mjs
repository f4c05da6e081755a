// `run`: a paired agent against the development panel. The tunnels the panel lists are published
// and follow its changes, the status file tells how things stand, the panel's refusals and
// failures are told apart, a stop signal ends the run cleanly, and a missing or broken pairing
// keeps it from starting.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { ACTIVE, LOST, parseLogLine, runAgent } from './lib/agent.mjs';
import { admin, echoServer, freePort, httpApp, tcpExchange, visit } from './lib/net.mjs';
import {
  CANNOT_START, CONTROL_UP, ENDED, NO_TUNNELS, PANEL_FAILED, PANEL_REFUSED, RESTARTING, SESSION_PATH, STARTED,
  agentHome, pairAgent, runPaired, sleep, startPanel, until,
} from './lib/panel.mjs';

const LIMIT = { timeout: 120_000 };
const SLOW = process.env.WENDMARK_E2E_SKIP_SLOW ? 'WENDMARK_E2E_SKIP_SLOW está definido' : false;
const LOG_LINE = /^time=\S+ level=(DEBUG|INFO|WARN|ERROR) msg=/;
// RFC 3339 with a fraction that has no trailing zeros, and an offset.
const UPDATED_AT = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])?(Z|[+-]\d{2}:\d{2})$/;
const STATUS_KEYS = ['connected', 'server', 'machine_id', 'tunnels', 'updated_at'];

const ms = (iso) => Date.parse(iso);
const httpTunnel = (name, port) => ({ name, proto: 'http', host: name, local: `127.0.0.1:${port}` });

// The status file, checked for its form: keys in order, two-space indentation, no final newline.
function readStatus(file) {
  const text = fs.readFileSync(file, 'utf8');
  const status = JSON.parse(text);
  assert.deepEqual(Object.keys(status), STATUS_KEYS, text);
  assert.equal(text, JSON.stringify(status, null, 2), 'formato do arquivo de status');
  assert.match(status.updated_at, UPDATED_AT);
  return status;
}

// Waits for the panel to have answered more than `count` session polls; resolves with all of them.
const pollsAfter = (panel, count, timeoutMs = 15_000) =>
  until(async () => {
    const polls = await panel.sessions();
    return polls.length > count && polls.every((p) => p.status !== null) && polls;
  }, { timeoutMs, what: `a consulta ${count + 1} ao painel` });

const edgeAgents = (panel) => admin(panel.dev, 'agents');

// The end of a run after a stop signal: status 0, the end line last, no error.
async function stopCleanly(agent, signal) {
  const st = await agent.stop(signal);
  assert.equal(st.code, 0, agent.stderr);
  assert.equal(st.signal, null);
  assert.equal(agent.stdout, '');
  assert.doesNotMatch(agent.stderr, /(^|\n)erro:/);
  const lines = agent.stderr.split('\n').filter(Boolean);
  for (const line of lines) assert.match(line, LOG_LINE);
  assert.match(lines.at(-1), /level=INFO msg="wendmark-agent encerrado"$/);
  assert.equal(agent.find({ msg: ENDED }).length, 1);
  assert.ok(st.elapsedMs < 5000, `terminou ${st.elapsedMs} ms após ${signal}`);
  return st;
}

// The cases spend most of their time waiting for polls; they run side by side.
describe('run', { concurrency: true }, () => {
  test('run publishes the panel\'s tunnels, keeps the status file and follows the panel\'s changes', LIMIT, async (t) => {
    const panel = await startPanel(t, { panel: { pollSeconds: 1 } });
    const paired = await pairAgent(t, panel, { name: 'caixa-1' });
    const id = paired.machineId;
    const appPort = await httpApp(t);
    const echo = await echoServer(t);
    const tcpPort = await freePort();
    const eco = { name: 'eco', proto: 'tcp', port: tcpPort, local: `127.0.0.1:${echo.port}` };
    await panel.setTunnels(id, [httpTunnel('app', appPort), eco]);

    // Three hours behind UTC, without needing the zone database.
    const agent = runPaired(t, paired, { env: { TZ: '<-03>3' } });
    const started = await agent.waitFor({ msg: STARTED });
    assert.equal(started.level, 'INFO');
    assert.deepEqual(started.keys, ['time', 'level', 'msg', 'versao', 'painel', 'maquina', 'servico']);
    assert.deepEqual([started.versao, started.painel, started.maquina, started.servico], ['0.2.0', panel.url, String(id), 'false']);

    // Written just before the first poll, before any tunnel is up.
    const [first] = await pollsAfter(panel, 0);
    assert.equal(first.status, 200);
    assert.equal(first.body.edge_connected, false);
    assert.deepEqual(first.body.tunnels, []);
    const before = readStatus(paired.statusPath);
    assert.deepEqual([before.connected, before.server, before.machine_id, before.tunnels], [false, panel.url, id, 0]);
    assert.deepEqual(fs.readdirSync(path.dirname(paired.statusPath)), ['status.json']);

    const active = await agent.waitFor({ msg: ACTIVE }, { count: 2 });
    assert.deepEqual(active.map((r) => r.tunel).sort(), ['app', 'eco']);
    const res = await visit(panel.dev, 'app.localhost', { path: '/caminho' });
    assert.equal(res.status, 200);
    assert.deepEqual(JSON.parse(res.body), { method: 'GET', url: '/caminho', host: 'app.localhost', body: '' });
    assert.equal((await tcpExchange(tcpPort, 'olá, eco')).toString(), 'olá, eco');

    // The next poll, 5 s later (the panel asked for 1), reports the tunnels; so does the file.
    let polls = await pollsAfter(panel, 1);
    const gap = ms(polls[1].at) - ms(polls[0].at);
    assert.ok(gap >= 4900 && gap <= 7000, `consultas a ${gap} ms uma da outra`);
    assert.equal(polls[1].body.edge_connected, true);
    assert.deepEqual(polls[1].body.tunnels.map((s) => s.name).sort(), ['app', 'eco']);
    const after = readStatus(paired.statusPath);
    assert.deepEqual([after.connected, after.server, after.machine_id, after.tunnels], [true, panel.url, id, 2]);
    assert.match(after.updated_at, /-03:00$/);
    const drift = Math.abs(ms(after.updated_at) - ms(polls[1].at));
    assert.ok(drift < 2000, `updated_at ${after.updated_at}, consulta ${polls[1].at}`);
    const last = await panel.machine(id);
    assert.equal(last.last_session.edge_connected, true);

    // A changed list restarts the tunnels: the new one serves, the old one is gone.
    let mark = agent.records.length;
    await panel.setTunnels(id, [httpTunnel('novo', appPort), eco]);
    await agent.waitFor({ msg: RESTARTING }, { from: mark });
    const restarted = await agent.waitFor({ msg: ACTIVE }, { from: mark, count: 2 });
    assert.deepEqual(restarted.map((r) => r.tunel).sort(), ['eco', 'novo']);
    assert.equal((await visit(panel.dev, 'novo.localhost')).status, 200);
    assert.equal((await visit(panel.dev, 'app.localhost')).status, 404);
    assert.equal((await tcpExchange(tcpPort, 'de novo')).toString(), 'de novo');

    // The same tunnels in another order are another configuration.
    mark = agent.records.length;
    await panel.setTunnels(id, [eco, httpTunnel('novo', appPort)]);
    await agent.waitFor({ msg: RESTARTING }, { from: mark });
    await agent.waitFor({ msg: ACTIVE }, { from: mark, count: 2 });

    // A new ticket alone restarts nothing, but the next hello carries it: after losing the edge
    // the agent gets back in (the old ticket no longer would).
    mark = agent.records.length;
    const seen = (await panel.sessions()).length;
    const { ticket } = await panel.rotateTicket(id);
    await pollsAfter(panel, seen);
    const [conn] = await edgeAgents(panel);
    assert.notEqual(conn.hello.ticket, ticket);
    await fetch(`${panel.dev.addresses.edge}/_admin/connections/${conn.id}/drop`, { method: 'POST' });
    await agent.waitFor({ msg: LOST }, { from: mark });
    await agent.waitFor({ msg: ACTIVE }, { from: mark, count: 2 });
    const [again] = await edgeAgents(panel);
    assert.equal(again.hello.ticket, ticket);
    assert.equal((await visit(panel.dev, 'novo.localhost')).status, 200);
    assert.deepEqual(agent.find({ msg: RESTARTING }, mark), []);

    // An empty list stops the tunnels, said once however many empty answers follow.
    mark = agent.records.length;
    await panel.setTunnels(id, []);
    await agent.waitFor({ msg: NO_TUNNELS }, { from: mark });
    await until(async () => (await edgeAgents(panel)).length === 0, { what: 'o fim da conexão com o edge' });
    assert.equal((await visit(panel.dev, 'novo.localhost')).status, 404);
    const emptied = (await panel.sessions()).length;
    polls = await pollsAfter(panel, emptied + 1);
    assert.equal(readStatus(paired.statusPath).connected, false);
    assert.equal(polls.at(-1).body.edge_connected, false);
    assert.equal(agent.find({ msg: NO_TUNNELS }).length, 1, agent.stderr);
    assert.deepEqual(agent.find({ level: 'ERROR' }), [], agent.stderr);

    await stopCleanly(agent, 'SIGINT');
  });

  test('tunnels the edge stopped taking are started again by the next poll', LIMIT, async (t) => {
    const panel = await startPanel(t, { panel: { pollSeconds: 1 } });
    const paired = await pairAgent(t, panel);
    const id = paired.machineId;
    await panel.setTunnels(id, [httpTunnel('app', await httpApp(t))]);
    // With ProgramData set, the status file goes there instead.
    const programData = path.join(paired.home, 'pd');
    const agent = runPaired(t, paired, { env: { ProgramData: programData } });
    await agent.waitFor({ msg: ACTIVE });

    // Right after a poll, so the agent comes back with the old ticket well before the next one.
    const seen = (await pollsAfter(panel, 1)).length;
    const mark = agent.records.length;
    await panel.rotateTicket(id);
    const [conn] = await edgeAgents(panel);
    await fetch(`${panel.dev.addresses.edge}/_admin/connections/${conn.id}/drop`, { method: 'POST' });
    const ended = await agent.waitFor({ level: 'ERROR', msg: 'túneis encerrados' }, { from: mark });
    assert.match(ended.err, /ticket inválido/);
    assert.deepEqual(agent.find({ msg: RESTARTING }, mark), []);

    // Same configuration, but its runner is over: the next poll starts a new one.
    await agent.waitFor({ msg: RESTARTING }, { from: mark, timeoutMs: 10_000 });
    await agent.waitFor({ msg: ACTIVE }, { from: mark });
    const polls = await panel.sessions();
    assert.equal(polls[seen].body.edge_connected, false);
    assert.equal((await visit(panel.dev, 'app.localhost')).status, 200);
    assert.equal(readStatus(path.join(programData, 'WendmarkStatus', 'status.json')).connected, false);
    assert.equal(fs.existsSync(paired.statusPath), false);
    await stopCleanly(agent, 'SIGINT');
  });

  // What the panel's answer does to tunnels that are serving. Permanent refusals (by their code,
  // whatever the status) stop them and hold the next poll back a minute; anything else keeps
  // them and retries in 10 s. The panel asks for polls under 5 s apart, which the agent raises to 5.
  describe('the panel failing or refusing the agent', { concurrency: true }, () => {
    const errorBody = (code) => ({ error: { code, message: 'recusado no teste' } });
    const cases = [
      { name: 'a 500 with an HTML body', pollSeconds: 1, err: 'painel respondeu 500 : ',
        fail: (p) => p.fault({ path: SESSION_PATH, status: 500, body: '<h1>erro</h1>', content_type: 'text/html' }) },
      { name: 'a stale timestamp', pollSeconds: 0, err: 'painel respondeu 401 STALE_TIMESTAMP: recusado no teste',
        fail: (p) => p.fault({ path: SESSION_PATH, status: 401, body: errorBody('STALE_TIMESTAMP') }) },
      { name: 'the panel stopped', pollSeconds: -7, down: true,
        fail: (p) => p.dev.panel.close() },
      { name: 'the machine deleted', pollSeconds: 3, permanent: true, err: /^painel respondeu 401 AGENT_NOT_PAIRED: /,
        fail: (p, id) => p.unpair(id) },
      { name: 'a bad signature, even with status 500', pollSeconds: 2, permanent: true, err: 'painel respondeu 500 BAD_SIGNATURE: recusado no teste',
        fail: (p) => p.fault({ path: SESSION_PATH, status: 500, body: errorBody('BAD_SIGNATURE') }) },
    ];

    for (const c of cases) {
      test(c.name, LIMIT, async (t) => {
        const panel = await startPanel(t, { panel: { pollSeconds: c.pollSeconds } });
        const paired = await pairAgent(t, panel);
        await panel.setTunnels(paired.machineId, [httpTunnel('app', await httpApp(t))]);
        const agent = runPaired(t, paired);
        await agent.waitFor({ msg: ACTIVE });
        const polls = await pollsAfter(panel, 1);
        const gap = ms(polls[1].at) - ms(polls[0].at);
        assert.ok(gap >= 4900 && gap <= 7000, `consultas a ${gap} ms uma da outra`);

        const mark = agent.records.length;
        await c.fail(panel, paired.machineId);
        if (!c.permanent) {
          const warned = await agent.waitFor({ level: 'WARN', msg: PANEL_FAILED }, { from: mark });
          if (c.err) assert.equal(warned.err, c.err);
          else assert.ok(warned.err.length > 0);
          assert.equal((await visit(panel.dev, 'app.localhost')).status, 200);

          await t.test('the next poll comes 10 s later, the tunnels still serving', { skip: SLOW }, async () => {
            if (c.down) {
              // Nothing reaches a stopped panel; the agent's warnings tell when it tried.
              const [a, b] = await agent.waitFor({ msg: PANEL_FAILED }, { from: mark, count: 2, timeoutMs: 15_000 });
              const retry = b.at - a.at;
              assert.ok(retry >= 9900 && retry <= 12_000, `nova tentativa ${retry} ms depois`);
            } else {
              const all = await pollsAfter(panel, polls.length + 1);
              const faulted = all[polls.length];
              assert.equal(faulted.fault, true);
              const retry = ms(all[polls.length + 1].at) - ms(faulted.at);
              assert.ok(retry >= 9900 && retry <= 12_000, `nova consulta ${retry} ms depois`);
            }
            assert.equal((await visit(panel.dev, 'app.localhost')).status, 200);
          });
          assert.equal(agent.find({ msg: ACTIVE }).length, 1, 'os túneis não foram reiniciados');
        } else {
          const refused = await agent.waitFor({ level: 'ERROR', msg: PANEL_REFUSED }, { from: mark });
          assert.match(refused.err, c.err instanceof RegExp ? c.err : new RegExp(`^${c.err}$`));
          await until(async () => (await edgeAgents(panel)).length === 0, { what: 'o fim da conexão com o edge' });
          assert.equal((await visit(panel.dev, 'app.localhost')).status, 404);

          await t.test('no poll follows within 15 s', { skip: SLOW }, async () => {
            const seen = (await panel.sessions()).length;
            await sleep(15_000);
            assert.equal((await panel.sessions()).length, seen);
          });
          assert.equal(agent.exitStatus, null);
        }
        assert.deepEqual(agent.find({ msg: 'túneis encerrados' }), []);
        await stopCleanly(agent, 'SIGTERM');
      });
    }
  });

  test('a stop signal ends the run at once while the panel holds a poll and the control channel\'s opening', LIMIT, async (t) => {
    const panel = await startPanel(t);
    const paired = await pairAgent(t, panel);
    await panel.fault({ path: SESSION_PATH, status: 200, delay_ms: 60_000 });
    await panel.fault({ path: '/api/agent/ws', status: 200, delay_ms: 60_000 });
    const agent = runPaired(t, paired);
    await until(async () => (await panel.sessions()).length === 1 && (await panel.controlConnections()).length === 1, { what: 'a consulta e a abertura do canal' });
    const st = await stopCleanly(agent, 'SIGINT');
    assert.ok(st.elapsedMs < 3000, `terminou ${st.elapsedMs} ms após o sinal`);
  });

  test('a status file that cannot be written is left for the next poll, without a word', LIMIT, async (t) => {
    const panel = await startPanel(t, { panel: { pollSeconds: 1 } });
    const paired = await pairAgent(t, panel);
    // A file where the status folder's parent should be.
    const blocker = path.join(paired.home, 'bloqueio');
    fs.writeFileSync(blocker, '');
    const agent = runPaired(t, paired, { args: ['-v'], env: { XDG_CONFIG_HOME: blocker } });
    await pollsAfter(panel, 0);
    fs.rmSync(blocker);
    await pollsAfter(panel, 1);
    const statusPath = path.join(blocker, 'wendmark', 'status.json');
    await until(() => fs.existsSync(statusPath), { what: 'o arquivo de status' });
    assert.equal(readStatus(statusPath).machine_id, paired.machineId);
    assert.deepEqual(agent.find((r) => r.level !== 'INFO' || ![STARTED, CONTROL_UP].includes(r.msg)), [], agent.stderr);
    await stopCleanly(agent, 'SIGINT');
  });

  test('a missing or broken pairing keeps run from starting, without a word to the panel', LIMIT, async (t) => {
    const panel = await startPanel(t);
    const key = crypto.randomBytes(32).toString('base64');
    const notPaired = (file) => `agente não pareado (${file} não existe); rode "wendmark-agent enroll" primeiro`;
    const incomplete = (file) => `${file} incompleto; rode "wendmark-agent enroll" de novo`;
    const cases = [
      { name: 'no file at -config', expect: notPaired },
      { name: 'no file at the default place', defaultPath: true, expect: notPaired },
      { name: 'machine_id 0', config: { server: panel.url, machine_id: 0, private_key: key }, expect: incomplete },
      { name: 'no server', config: { machine_id: 7, private_key: key }, expect: incomplete },
      { name: 'a key of 64 bytes', config: { server: panel.url, machine_id: 7, private_key: crypto.randomBytes(64).toString('base64') },
        expect: () => 'chave privada do agente inválida no arquivo de configuração' },
      { name: 'not JSON', text: '{"server": ', expect: (file) => (message) => message.startsWith(`${file}: `) && message.length > file.length + 2 },
    ];
    for (const c of cases) {
      const home = agentHome(t);
      const file = c.defaultPath ? path.join(home.env.XDG_CONFIG_HOME, 'wendmark', 'agent.json') : home.config;
      if (c.config || c.text) fs.writeFileSync(file, c.text ?? JSON.stringify(c.config));
      const r = await runAgent(c.defaultPath ? ['run', '-v'] : ['run', '-config', file], { env: home.env });
      assert.equal(r.code, 1, `${c.name}\n${r.stderr}`);
      assert.equal(r.stdout, '', c.name);
      const lines = r.stderr.split('\n');
      assert.equal(lines.length, 3, `${c.name}\n${r.stderr}`);
      assert.equal(lines[2], '');
      const logged = parseLogLine(lines[0]);
      assert.deepEqual([logged?.level, logged?.msg, logged?.keys], ['ERROR', CANNOT_START, ['time', 'level', 'msg', 'err']], `${c.name}\n${r.stderr}`);
      assert.ok(lines[1].startsWith('erro: '), `${c.name}: ${lines[1]}`);
      const message = lines[1].slice('erro: '.length);
      assert.equal(logged.err, message, c.name);
      const want = c.expect(file);
      if (typeof want === 'function') assert.ok(want(message), `${c.name}: ${message}`);
      else assert.equal(message, want, c.name);
      // Nothing was started, so not even the status file appeared.
      assert.equal(fs.existsSync(home.statusPath), false, c.name);
    }
    assert.deepEqual(await panel.requests(), []);
    assert.deepEqual(await panel.controlConnections(), []);
  });
});
