#!/usr/bin/env node
// Command line of the development server. Prints one JSON line with its
// addresses on stdout when ready; logs go to stderr.
import fs from 'node:fs';
import { parseArgs } from 'node:util';
import { createLogger, startDevServer } from './index.js';
import { parseHostPort } from './net/address.js';

const USAGE = `uso: node src/main.js [opções]

  --edge-listen HOST:PORTA        edge (WebSocket dos agentes e /_admin/)   [127.0.0.1:0]
  --http-listen HOST:PORTA        entrada pública dos túneis HTTP           [127.0.0.1:0]
  --domain DOMÍNIO                sufixo dos hosts dos túneis HTTP          [localhost]
  --ticket T                      ticket aceito (repetível; nenhum = aceita qualquer um)
  --keepalive-ms N                intervalo entre NOPs                      [10000]
  --keepalive-timeout-ms N        silêncio que encerra a sessão             [35000]
  --handshake-timeout-ms N        prazo para o hello                        [15000]
  --tls-cert ARQ --tls-key ARQ    serve o edge em https/wss
  --proxy-listen HOST:PORTA       liga também um proxy CONNECT de teste
  --proxy-auth USUÁRIO:SENHA      exige essas credenciais Basic no proxy
  --panel-listen HOST:PORTA       liga também o painel (API dos agentes e seu /_admin/)
  --relay-listen HOST:PORTA|off   relay UDP da rede privada                 [127.0.0.1:0 com o painel]
  --stun-listen HOST:PORTA|off    servidor STUN da rede privada (UDP)       [127.0.0.1:0 com o painel]
  --state ARQ                     guarda máquinas e tokens do painel neste arquivo
  --panel-edge-url URL            edge_url entregue aos agentes        [o edge deste servidor]
  --poll-seconds N                poll_seconds entregue aos agentes         [30]
  --token-ttl-seconds N           validade dos tokens de instalação         [3600]
  --ts-window-seconds N           tolerância de relógio das assinaturas     [300]
  --exit-with-stdin               termina quando a entrada padrão fecha
  -v, --verbose                   log detalhado
  -h, --help                      esta ajuda
`;

function fail(message) {
  process.stderr.write(`erro: ${message}\n\n${USAGE}`);
  process.exit(2);
}

function parseMs(name, text, fallback) {
  if (text === undefined) return fallback;
  const n = Number(text);
  if (!Number.isInteger(n) || n < 0) fail(`--${name} espera um número inteiro de milissegundos`);
  return n;
}

function parseSeconds(name, text, fallback, min = null) {
  if (text === undefined) return fallback;
  const n = Number(text);
  if (!/^-?\d+$/.test(text) || !Number.isSafeInteger(n) || (min !== null && n < min)) {
    fail(`--${name} espera um número inteiro de segundos${min !== null ? ` (mínimo ${min})` : ''}`);
  }
  return n;
}

const PANEL_OPTIONS = ['state', 'panel-edge-url', 'poll-seconds', 'token-ttl-seconds', 'ts-window-seconds'];

let args;
try {
  args = parseArgs({
    options: {
      'edge-listen': { type: 'string', default: '127.0.0.1:0' },
      'http-listen': { type: 'string', default: '127.0.0.1:0' },
      domain: { type: 'string', default: 'localhost' },
      ticket: { type: 'string', multiple: true, default: [] },
      'keepalive-ms': { type: 'string' },
      'keepalive-timeout-ms': { type: 'string' },
      'handshake-timeout-ms': { type: 'string' },
      'tls-cert': { type: 'string' },
      'tls-key': { type: 'string' },
      'proxy-listen': { type: 'string' },
      'proxy-auth': { type: 'string' },
      'panel-listen': { type: 'string' },
      'relay-listen': { type: 'string' },
      'stun-listen': { type: 'string' },
      state: { type: 'string' },
      'panel-edge-url': { type: 'string' },
      'poll-seconds': { type: 'string' },
      'token-ttl-seconds': { type: 'string' },
      'ts-window-seconds': { type: 'string' },
      'exit-with-stdin': { type: 'boolean', default: false },
      verbose: { type: 'boolean', short: 'v', default: false },
      help: { type: 'boolean', short: 'h', default: false },
    },
    strict: true,
    allowPositionals: false,
  }).values;
} catch (err) {
  fail(err.message);
}
if (args.help) {
  process.stdout.write(USAGE);
  process.exit(0);
}
if (!args['tls-cert'] !== !args['tls-key']) fail('--tls-cert e --tls-key vão juntos');
if (args['panel-listen'] === undefined) {
  for (const name of PANEL_OPTIONS) if (args[name] !== undefined) fail(`--${name} só vale com --panel-listen`);
}
// The UDP services: "off" turns one off (it runs by default with the panel).
const udpListen = (name) => (/^(relay|stun)-listen$/.test(name) && args[name] === 'off' ? null : args[name]);
for (const name of ['edge-listen', 'http-listen', 'proxy-listen', 'panel-listen', 'relay-listen', 'stun-listen']) {
  if (args[name] === undefined || udpListen(name) === null) continue;
  try {
    parseHostPort(args[name]);
  } catch (err) {
    fail(`--${name}: ${err.message}`);
  }
}

const log = createLogger(process.stderr, { debug: args.verbose });
let tls = null;
if (args['tls-cert']) {
  try {
    tls = { cert: fs.readFileSync(args['tls-cert']), key: fs.readFileSync(args['tls-key']) };
  } catch (err) {
    fail(`lendo certificado TLS: ${err.message}`);
  }
}

const panel = {
  stateFile: args.state ?? null,
  edgeUrl: args['panel-edge-url'] ?? '',
  pollSeconds: parseSeconds('poll-seconds', args['poll-seconds'], 30),
  tokenTtlSeconds: parseSeconds('token-ttl-seconds', args['token-ttl-seconds'], 3600, 1),
  tsWindowSeconds: parseSeconds('ts-window-seconds', args['ts-window-seconds'], 300, 0),
};

let dev;
try {
  dev = await startDevServer({
    edgeListen: args['edge-listen'],
    httpListen: args['http-listen'],
    proxyListen: args['proxy-listen'] ?? null,
    proxyAuth: args['proxy-auth'] ?? null,
    domain: args.domain,
    tickets: args.ticket,
    keepaliveMs: parseMs('keepalive-ms', args['keepalive-ms'], 10_000),
    keepaliveTimeoutMs: parseMs('keepalive-timeout-ms', args['keepalive-timeout-ms'], 35_000),
    handshakeTimeoutMs: parseMs('handshake-timeout-ms', args['handshake-timeout-ms'], 15_000),
    tls,
    panelListen: args['panel-listen'] ?? null,
    panel,
    relayListen: udpListen('relay-listen'),
    stunListen: udpListen('stun-listen'),
    log,
  });
} catch (err) {
  process.stderr.write(`erro: ${err.message}\n`);
  process.exit(1);
}

process.stdout.write(JSON.stringify(dev.addresses) + '\n');
log.info('servidor de desenvolvimento pronto', dev.addresses);

let stopping = false;
const stop = (why) => {
  if (stopping) return;
  stopping = true;
  log.info('encerrando', { motivo: why });
  setTimeout(() => process.exit(0), 2000).unref();
  dev.close().then(() => process.exit(0));
};
process.on('SIGTERM', () => stop('SIGTERM'));
process.on('SIGINT', () => stop('SIGINT'));
if (args['exit-with-stdin']) {
  process.stdin.on('end', () => stop('entrada padrão fechada'));
  process.stdin.on('error', () => stop('entrada padrão fechada'));
  process.stdin.resume();
}
