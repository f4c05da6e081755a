// The command line: dispatch, usage, version, the tunnel command's flags and
// the checks it makes before connecting anywhere.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { USAGE, runAgent } from './lib/agent.mjs';
import { freePort } from './lib/net.mjs';

const LIMIT = { timeout: 60_000 };

let dir;
let edge; // an edge address nobody answers on: a command that wrongly goes on to connect is killed by runAgent's timeout
before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'wm-e2e-cli-'));
  edge = `ws://127.0.0.1:${await freePort()}`;
});
after(() => fs.rmSync(dir, { recursive: true, force: true }));

function ticketFile(name, content) {
  const f = path.join(dir, name);
  fs.writeFileSync(f, content);
  return f;
}

test('no command or an unknown one prints the usage line with status 2', LIMIT, async () => {
  for (const args of [[], ['start'], ['Tunnel'], ['-h']]) {
    const r = await runAgent(args);
    assert.equal(r.code, 2, `args ${JSON.stringify(args)}`);
    assert.equal(r.stderr, USAGE + '\n', `args ${JSON.stringify(args)}`);
    assert.equal(r.stdout, '');
  }
});

test('version prints one line and ignores what follows', LIMIT, async () => {
  for (const args of [['version'], ['version', 'extra', '-x']]) {
    const r = await runAgent(args);
    assert.equal(r.code, 0);
    assert.equal(r.stdout, 'wendmark-agent 0.2.0\n');
    assert.equal(r.stderr, '');
  }
});

test('tunnel flags: -h lists them with status 0, an unknown or valueless flag gives status 2', LIMIT, async () => {
  const usages = [
    'URL do edge (wss://...)',
    'ticket de túnel',
    'arquivo com o ticket de túnel',
    'log detalhado',
    'túnel HTTP host=endereço-local (repetível)',
    'túnel TCP porta-pública=endereço-local (repetível)',
  ];
  for (const flag of ['-h', '-help', '--help']) {
    const r = await runAgent(['tunnel', flag]);
    assert.equal(r.code, 0, flag);
    const out = r.stdout + r.stderr;
    for (const u of usages) assert.ok(out.includes(u), `${flag}: falta ${JSON.stringify(u)} em:\n${out}`);
    assert.doesNotMatch(out, /erro:/);
  }

  const bad = [
    [['tunnel', '-nope'], 'flag provided but not defined: -nope'],
    [['tunnel', '-edge'], 'flag needs an argument: -edge'],
    [['tunnel', '-v=talvez', '-edge', edge], '"talvez"'],
  ];
  for (const [args, message] of bad) {
    const r = await runAgent(args);
    assert.equal(r.code, 2, `${args.join(' ')}\n${r.stderr}`);
    assert.ok(r.stderr.includes(message), `${args.join(' ')}: ${r.stderr}`);
    assert.ok(r.stderr.includes('URL do edge (wss://...)'), `${args.join(' ')} sem a lista de flags: ${r.stderr}`);
  }
});

test('tunnel refuses bad arguments before connecting, first failing check wins', LIMIT, async () => {
  const blank = ticketFile('blank', ' \n\t \r\n');
  const missing = path.join(dir, 'nao-existe');
  const T = ['-ticket', 'T'];
  const cases = [
    // [name, args, exact error line]
    ['nothing at all', [], '-edge é obrigatório'],
    ['missing edge before missing ticket', ['-http', 'bad'], '-edge é obrigatório'],
    ['missing ticket before any tunnel value', ['-edge', edge, '-http', 'bad', '-tcp', 'bad'], 'informe -ticket ou -ticket-file'],
    ['blank ticket file replaces -ticket', ['-edge', edge, ...T, '-ticket-file', blank, '-http', 'a=1'], 'informe -ticket ou -ticket-file'],
    ['tcp port not a number', ['-edge', edge, ...T, '-tcp', 'abc=127.0.0.1:22'], '-tcp "abc=127.0.0.1:22" inválido (use 40001=127.0.0.1:22)'],
    ['tcp without local address', ['-edge', edge, ...T, '-tcp', '40001='], '-tcp "40001=" inválido (use 40001=127.0.0.1:22)'],
    ['tcp without "="', ['-edge', edge, ...T, '-tcp', '40001'], '-tcp "40001" inválido (use 40001=127.0.0.1:22)'],
    ['http without host', ['-edge', edge, ...T, '-http', '=127.0.0.1:80'], '-http "=127.0.0.1:80" inválido (use host=127.0.0.1:3000)'],
    ['http without local address', ['-edge', edge, ...T, '-http', 'app='], '-http "app=" inválido (use host=127.0.0.1:3000)'],
    ['http value quoted with escapes', ['-edge', edge, ...T, '-http', 'a"b\\c\tz'], '-http "a\\"b\\\\c\\tz" inválido (use host=127.0.0.1:3000)'],
    ['http values are checked before tcp values', ['-edge', edge, ...T, '-tcp', 'abc=1', '-http', 'app=3000', '-http', 'x'], '-http "x" inválido (use host=127.0.0.1:3000)'],
    ['no tunnels', ['-edge', edge, ...T], 'nenhum túnel informado (-http ou -tcp)'],
    ['double dashes and "=" values', [`--edge=${edge}`, '--ticket=T'], 'nenhum túnel informado (-http ou -tcp)'],
    ['arguments after the flags are ignored', ['-edge', edge, ...T, 'extra', '-http', 'a=1'], 'nenhum túnel informado (-http ou -tcp)'],
  ];
  for (const [name, args, message] of cases) {
    const r = await runAgent(['tunnel', ...args], { timeoutMs: 8000 });
    assert.ok(!r.timedOut, `${name}: o agente seguiu adiante em vez de recusar\n${r.stderr}`);
    assert.equal(r.code, 1, `${name}\n${r.stderr}`);
    assert.equal(r.stderr, `erro: ${message}\n`, name);
    assert.equal(r.stdout, '', name);
  }

  // An unreadable ticket file: the system's message after "erro:", on one line.
  const r = await runAgent(['tunnel', '-edge', edge, ...T, '-ticket-file', missing, '-http', 'a=1'], { timeoutMs: 8000 });
  assert.equal(r.code, 1, r.stderr);
  assert.match(r.stderr, /^erro: \S.*\n$/);
});

test('service and helper: wrong words and a missing token fail with their texts and status 1', LIMIT, async () => {
  const cases = [
    { args: ['service'], err: 'uso: wendmark-agent service start|stop|restart|status' },
    { args: ['service', 'start', 'now'], err: 'uso: wendmark-agent service start|stop|restart|status' },
    { args: ['service', 'pause'], err: 'ação "pause" desconhecida' },
    { args: ['helper'], err: 'uso interno: informado pelo serviço' },
    { args: ['helper', '-addr', '127.0.0.1:1'], err: 'WENDMARK_HELPER_TOKEN ausente' },
  ];
  for (const c of cases) {
    const r = await runAgent(c.args, { env: { WENDMARK_HELPER_TOKEN: '' } });
    assert.equal(r.code, 1, `${c.args.join(' ')}: ${r.stderr}`);
    assert.equal(r.stderr, `erro: ${c.err}\n`, c.args.join(' '));
    assert.equal(r.stdout, '');
  }
});

test('service status without the service installed', LIMIT, async () => {
  const r = await runAgent(['service', 'status']);
  assert.equal(r.code, 0, r.stderr);
  assert.equal(r.stdout, 'Serviço WendmarkAgent: não instalado\n');
});
