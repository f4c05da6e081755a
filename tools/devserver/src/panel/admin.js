// Admin API of the panel, for tests and for the admin command line. Served on
// the panel's listener under /_admin/:
//
//   POST   /_admin/tokens                   {name?, ttl_seconds?} -> {token, name, expires_at}
//   GET    /_admin/machines                 paired machines with their last reports
//   POST   /_admin/machines                 {public_key, name?, hostname?}: pair a known key without a token
//   GET    /_admin/machines/<id>            one machine
//   DELETE /_admin/machines/<id>            unpair it
//   PUT    /_admin/machines/<id>/tunnels    [RemoteTunnel...]
//   PUT    /_admin/machines/<id>/network    NetworkResult, "peers" may be "auto" (mesh.js)
//   GET    /_admin/machines/<id>/network    the answer its network poll gets now
//   POST   /_admin/machines/<id>/ticket     new edge ticket -> {ticket}
//   GET    /_admin/settings                 PUT: change some of them
//   GET    /_admin/requests                 recent agent API requests
//   GET    /_admin/fault                    PUT: queue a canned answer; DELETE: clear them all
//   GET    /_admin/control                  open control channels, one per machine
//   GET    /_admin/control/connections      recent attempts to open one, refused and closed included
//   POST   /_admin/machines/<id>/control    the body, sent as one message; {raw, repeat?, binary?} builds one
//   GET    /_admin/machines/<id>/control/messages[?since=SEQ]   what the machine sent
//   POST   /_admin/machines/<id>/control/drop[?mode=close|abrupt]
//   GET    /_admin/machines/<id>/control/pings   PUT {answer}: whether its pings get a pong
//   GET    /_admin/relay, /_admin/stun      this server's relay and STUN server: registrations, counters
//
// Only loopback clients are served.
import { ApiError, badRequest, parseJson, readBody, sendError, sendJson } from './http.js';
import { isLoopbackHost } from '../net/address.js';
import { ed25519PublicKey } from './keys.js';
import { RecordError } from './records.js';

export const PANEL_ADMIN_PREFIX = '/_admin/';
const ADMIN_BODY_LIMIT = 16 * 1024 * 1024;
const MAX_BUILT_MESSAGE = 64 * 1024 * 1024; // {raw, repeat}: the most it may build
const RAW_FORM_KEYS = new Set(['raw', 'repeat', 'binary']);
const utf8 = new TextDecoder('utf-8', { fatal: true });
const MAX_TOKEN_TTL_SECONDS = 10 * 365 * 86400;

// IPv4 peers of a dual-stack listener show up as ::ffff:a.b.c.d.
export const isLoopbackPeer = (address = '') => isLoopbackHost(address.replace(/^::ffff:(?=\d+\.)/i, ''));

const notFound = (what) => new ApiError(404, 'NOT_FOUND', what);

// Validates an optional field of an admin request body.
function optional(body, key, check, what) {
  if (!(key in body) || body[key] === null) return undefined;
  if (!check(body[key])) throw badRequest(`${key}: esperado ${what}`);
  return body[key];
}
const isInt = (min, max = Number.MAX_SAFE_INTEGER) => (v) => Number.isSafeInteger(v) && v >= min && v <= max;
const isText = (v) => typeof v === 'string';
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isBool = (v) => typeof v === 'boolean';

function records(fn) {
  try {
    return fn();
  } catch (err) {
    if (err instanceof RecordError) throw badRequest(err.message);
    throw err;
  }
}

export function createPanelAdmin(panel) {
  const { store } = panel;

  // The body as JSON whatever its Content-Type (curl -d sends a form type); empty is {}.
  async function readJson(req) {
    const body = await readBody(req, { limit: ADMIN_BODY_LIMIT, drainLimit: ADMIN_BODY_LIMIT });
    if (body.tooLarge) throw new ApiError(413, 'PAYLOAD_TOO_LARGE', `corpo maior que ${ADMIN_BODY_LIMIT} bytes`);
    return body.size === 0 ? {} : parseJson(body.bytes);
  }

  // A message to push down a control channel. The body goes out as it came
  // (JSON or not, so tests can send malformed messages too), unless it is
  // {"raw": text, "repeat"?: N, "binary"?: bool}: then the text N times,
  // as a binary message when asked.
  async function controlMessage(req) {
    const body = await readBody(req, { limit: ADMIN_BODY_LIMIT, drainLimit: ADMIN_BODY_LIMIT });
    if (body.tooLarge) throw new ApiError(413, 'PAYLOAD_TOO_LARGE', `corpo maior que ${ADMIN_BODY_LIMIT} bytes`);
    if (body.size === 0) throw badRequest('corpo vazio: mande a mensagem, ou {"raw": texto, "repeat": N}');
    let json;
    try {
      json = JSON.parse(utf8.decode(body.bytes));
    } catch (err) {
      if (err instanceof TypeError) throw badRequest('corpo não é UTF-8 válido');
      return { payload: body.bytes, binary: false };
    }
    if (!isObject(json) || typeof json.raw !== 'string' || !Object.keys(json).every((k) => RAW_FORM_KEYS.has(k))) {
      return { payload: body.bytes, binary: false };
    }
    const repeat = optional(json, 'repeat', isInt(0), 'inteiro não negativo') ?? 1;
    const binary = optional(json, 'binary', isBool, 'booleano') ?? false;
    const unit = Buffer.from(json.raw, 'utf8');
    if (unit.length * repeat > MAX_BUILT_MESSAGE) throw badRequest(`mensagem passaria de ${MAX_BUILT_MESSAGE} bytes`);
    return { payload: Buffer.alloc(unit.length * repeat, unit), binary };
  }

  function machineOf(idText) {
    const id = /^\d+$/.test(idText) ? Number(idText) : NaN;
    const machine = Number.isSafeInteger(id) ? store.machine(id) : null;
    if (!machine) throw notFound(`máquina ${idText} não encontrada`);
    return machine;
  }

  async function route(req, parts, url) {
    const [what, idText, action, sub] = parts;
    const m = req.method;

    if (what === 'tokens' && parts.length === 1 && m === 'POST') {
      const body = await readJson(req);
      if (!isObject(body)) throw badRequest('esperado um objeto');
      const name = optional(body, 'name', isText, 'texto') ?? '';
      const ttlSeconds = optional(body, 'ttl_seconds', isInt(1, MAX_TOKEN_TTL_SECONDS), `inteiro de 1 a ${MAX_TOKEN_TTL_SECONDS}`) ?? panel.settings.tokenTtlSeconds;
      const { token, expiresAt } = store.createToken({ name, ttlSeconds });
      panel.log.info('token de instalação criado', { nome: name, expira_em: expiresAt.toISOString() });
      return [201, { token, name, expires_at: expiresAt.toISOString() }];
    }

    if (what === 'machines' && parts.length === 1) {
      if (m === 'GET') return [200, store.machines()];
      if (m === 'POST') {
        const body = await readJson(req);
        if (!isObject(body)) throw badRequest('esperado um objeto');
        const publicKey = optional(body, 'public_key', (v) => ed25519PublicKey(v) !== null, 'chave Ed25519 de 32 bytes em Base64 URL-safe sem preenchimento');
        if (publicKey === undefined) throw badRequest('public_key é obrigatória');
        const machine = store.addMachine({
          publicKey,
          name: optional(body, 'name', isText, 'texto'),
          hostname: optional(body, 'hostname', isText, 'texto'),
        });
        panel.log.info('máquina cadastrada', { maquina: machine.id, nome: machine.name });
        return [201, machine];
      }
    }

    if (what === 'machines' && parts.length >= 2) {
      const machine = machineOf(idText);
      if (parts.length === 2 && m === 'GET') return [200, machine];
      if (parts.length === 2 && m === 'DELETE') {
        store.deleteMachine(machine);
        panel.log.info('máquina removida', { maquina: machine.id });
        return [200, { deleted: machine.id }];
      }
      if (parts.length === 3 && action === 'tunnels' && m === 'PUT') {
        const body = await readJson(req);
        records(() => store.setTunnels(machine, body));
        return [200, machine];
      }
      if (parts.length === 3 && action === 'network' && m === 'PUT') {
        const body = await readJson(req);
        records(() => store.setNetwork(machine, body));
        return [200, machine];
      }
      if (parts.length === 3 && action === 'network' && m === 'GET') return [200, panel.networkAnswer(machine)];
      if (parts.length === 3 && action === 'ticket' && m === 'POST') {
        return [200, { ticket: store.rotateTicket(machine) }];
      }
      if (action === 'control') {
        if (parts.length === 3 && m === 'POST') {
          const { payload, binary } = await controlMessage(req);
          return [200, panel.control.send(machine.id, payload, { binary })];
        }
        if (parts.length === 4 && sub === 'messages' && m === 'GET') {
          const since = url.searchParams.get('since') ?? '0';
          if (!/^\d+$/.test(since)) throw badRequest('since: esperado inteiro não negativo');
          return [200, panel.control.messages(machine.id, Number(since))];
        }
        if (parts.length === 4 && sub === 'drop' && m === 'POST') {
          const mode = url.searchParams.get('mode') ?? 'abrupt';
          if (mode !== 'close' && mode !== 'abrupt') throw badRequest('mode: esperado close ou abrupt');
          return [200, panel.control.drop(machine.id, mode)];
        }
        if (parts.length === 4 && sub === 'pings' && (m === 'GET' || m === 'PUT')) {
          if (m === 'PUT') {
            const body = await readJson(req);
            if (!isObject(body) || !isBool(body.answer)) throw badRequest('esperado {"answer": booleano}');
            panel.control.setAnswerPings(machine.id, body.answer);
          }
          return [200, { answer: panel.control.answersPings(machine.id) }];
        }
      }
    }

    if (what === 'settings' && parts.length === 1) {
      if (m === 'PUT') {
        const body = await readJson(req);
        if (!isObject(body)) throw badRequest('esperado um objeto');
        panel.updateSettings(body);
      }
      if (m === 'GET' || m === 'PUT') return [200, panel.settingsJSON()];
    }

    if (what === 'requests' && parts.length === 1 && m === 'GET') return [200, panel.requests];

    if ((what === 'relay' || what === 'stun') && parts.length === 1 && m === 'GET') {
      if (!panel[what]) throw notFound(`este servidor não roda ${what === 'relay' ? 'relay' : 'servidor STUN'}`);
      return [200, panel[what]];
    }

    if (what === 'control' && m === 'GET') {
      if (parts.length === 1) return [200, panel.control.connected()];
      if (parts.length === 2 && idText === 'connections') return [200, panel.control.history];
    }

    if (what === 'fault' && parts.length === 1) {
      if (m === 'PUT') {
        const body = await readJson(req);
        if (!isObject(body)) throw badRequest('esperado um objeto');
        panel.addFault(body);
      }
      if (m === 'DELETE') panel.faults.length = 0;
      if (m === 'GET' || m === 'PUT' || m === 'DELETE') return [200, panel.faults];
    }

    throw notFound('rota de administração desconhecida');
  }

  return async function handleAdmin(req, res, url) {
    const parts = url.pathname.slice(PANEL_ADMIN_PREFIX.length).split('/').filter(Boolean);
    try {
      // It mints installation tokens: only for this computer, even when the
      // panel listens on another address for agents.
      if (!isLoopbackPeer(req.socket.remoteAddress)) throw new ApiError(403, 'FORBIDDEN', 'administração só pela própria máquina');
      const [status, value] = await route(req, parts, url);
      sendJson(res, status, value, { pretty: true });
    } catch (err) {
      if (!(err instanceof ApiError)) {
        panel.log.warn('pedido de administração falhou', { err });
        err = new ApiError(500, 'INTERNAL', err.message);
      }
      if (!res.headersSent) sendError(res, err);
    }
  };
}
