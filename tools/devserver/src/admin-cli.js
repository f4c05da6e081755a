#!/usr/bin/env node
// Command line for the panel's admin API: prints the answer's JSON on stdout.
import fs from 'node:fs';
import net from 'node:net';
import { parseArgs } from 'node:util';

const USAGE = `uso: node src/admin-cli.js --panel URL COMANDO

  token create [--name NOME] [--ttl SEGUNDOS]   cria um token de instalação
  machines                                      lista as máquinas pareadas
  machine delete ID                             desfaz o pareamento de uma máquina
  tunnels set ID JSON|@ARQUIVO                  define os túneis de uma máquina
  network set ID JSON|@ARQUIVO                  define a rede privada de uma máquina
  network mesh ID IP [--keepalive S] [--route CIDR]... [--gateway] [--relay HOST:PORTA] [--stun HOST:PORTA]...
                                                liga a rede privada com peers automáticos (as
                                                outras máquinas ligadas); relay e STUN, quando
                                                omitidos, são os deste servidor
  network off ID                                desliga a rede privada de uma máquina
  network show ID                               a resposta que a máquina recebe agora
  relay                                         registros e contadores do relay
  stun                                          contadores do servidor STUN
  ticket rotate ID                              troca o ticket de uma máquina
`;

function fail(message) {
  process.stderr.write(`erro: ${message}\n\n${USAGE}`);
  process.exit(2);
}

let values;
let positionals;
try {
  ({ values, positionals } = parseArgs({
    options: {
      panel: { type: 'string' },
      name: { type: 'string' },
      ttl: { type: 'string' },
      keepalive: { type: 'string' },
      route: { type: 'string', multiple: true },
      gateway: { type: 'boolean' },
      relay: { type: 'string' },
      stun: { type: 'string', multiple: true },
      help: { type: 'boolean', short: 'h', default: false },
    },
    strict: true,
    allowPositionals: true,
  }));
} catch (err) {
  fail(err.message);
}
if (values.help) {
  process.stdout.write(USAGE);
  process.exit(0);
}
if (!values.panel) fail('--panel é obrigatório');

function jsonArg(text) {
  if (text === undefined) fail('falta o JSON');
  try {
    return JSON.parse(text.startsWith('@') ? fs.readFileSync(text.slice(1), 'utf8') : text);
  } catch (err) {
    fail(`JSON inválido: ${err.message}`);
  }
}

function idArg(text) {
  if (!/^\d+$/.test(text ?? '')) fail('ID de máquina inválido');
  return text;
}

const [cmd, sub, a1, a2] = positionals;
const key = [cmd, sub].filter(Boolean).join(' ');
let request;
switch (key) {
  case 'token create': {
    const body = {};
    if (values.name !== undefined) body.name = values.name;
    if (values.ttl !== undefined) {
      if (!/^\d+$/.test(values.ttl)) fail('--ttl espera segundos');
      body.ttl_seconds = Number(values.ttl);
    }
    request = ['POST', 'tokens', body];
    break;
  }
  case 'machines':
    request = ['GET', 'machines'];
    break;
  case 'machine delete':
    request = ['DELETE', `machines/${idArg(a1)}`];
    break;
  case 'tunnels set':
    request = ['PUT', `machines/${idArg(a1)}/tunnels`, jsonArg(a2)];
    break;
  case 'network set':
    request = ['PUT', `machines/${idArg(a1)}/network`, jsonArg(a2)];
    break;
  case 'network mesh': {
    if (!net.isIP(a2 ?? '')) fail('IP da máquina na rede privada ausente ou inválido');
    const body = { enabled: true, ip: a2, peers: 'auto' };
    if (values.keepalive !== undefined) {
      if (!/^\d+$/.test(values.keepalive)) fail('--keepalive espera segundos');
      body.keepalive = Number(values.keepalive);
    }
    if (values.route) body.routes = values.route;
    if (values.gateway) body.gateway = true;
    if (values.relay !== undefined) body.relay = values.relay;
    if (values.stun) body.stun = values.stun;
    request = ['PUT', `machines/${idArg(a1)}/network`, body];
    break;
  }
  case 'network off':
    request = ['PUT', `machines/${idArg(a1)}/network`, { enabled: false }];
    break;
  case 'network show':
    request = ['GET', `machines/${idArg(a1)}/network`];
    break;
  case 'relay':
  case 'stun':
    request = ['GET', key];
    break;
  case 'ticket rotate':
    request = ['POST', `machines/${idArg(a1)}/ticket`];
    break;
  default:
    fail(cmd ? `comando desconhecido: ${key}` : 'falta o comando');
}

const [method, path, body] = request;
const url = `${values.panel.replace(/\/+$/, '')}/_admin/${path}`;
try {
  const res = await fetch(url, {
    method,
    ...(body !== undefined ? { body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' } } : {}),
  });
  const text = await res.text();
  if (!res.ok) {
    let message = text.trim();
    try {
      const { error } = JSON.parse(text);
      message = `${error.code}: ${error.message}`;
    } catch {
      // not the error body: show it as it came
    }
    process.stderr.write(`erro: painel respondeu ${res.status} ${message}\n`);
    process.exit(1);
  }
  process.stdout.write(text.endsWith('\n') ? text : `${text}\n`);
} catch (err) {
  process.stderr.write(`erro: ${err.cause?.message ?? err.message}\n`);
  process.exit(1);
}
