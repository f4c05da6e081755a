// Admin API for tests, served on the edge's own HTTP server:
//
//   GET  /_admin/agents                  connected agents (past an accepted hello)
//   GET  /_admin/connections             every recent connection, refused and closed ones too
//   GET  /_admin/connections/<id>        one connection
//   POST /_admin/connections/<id>/drop   ends it; ?mode=close for a normal WebSocket
//                                        close, default is an abrupt one (no close frame)
//   GET  /_admin/proxy                   CONNECT requests seen by the test proxy
//   GET  /_admin/relay, /_admin/stun     the mesh relay and STUN server, when running
export const ADMIN_PREFIX = '/_admin/';

export function createAdmin({ edge, proxy = null, relay = null, stun = null }) {
  return function handleAdmin(req, res) {
    const url = new URL(req.url, 'http://edge');
    if (!url.pathname.startsWith(ADMIN_PREFIX)) return false;
    const parts = url.pathname.slice(ADMIN_PREFIX.length).split('/').filter(Boolean);
    const [what, idText, action] = parts;
    const id = idText === undefined ? null : Number(idText);

    if (req.method === 'GET' && what === 'agents' && parts.length === 1) {
      return json(res, 200, edge.agents());
    }
    if (req.method === 'GET' && what === 'connections' && parts.length === 1) {
      return json(res, 200, [...edge.connections.values()]);
    }
    if (what === 'connections' && parts.length >= 2) {
      const conn = Number.isInteger(id) ? edge.connection(id) : null;
      if (!conn) return json(res, 404, { error: 'conexão não encontrada' });
      if (req.method === 'GET' && parts.length === 2) return json(res, 200, conn);
      if (req.method === 'POST' && action === 'drop' && parts.length === 3) {
        const abrupt = url.searchParams.get('mode') !== 'close';
        return json(res, 200, { dropped: edge.disconnect(id, { abrupt }) });
      }
    }
    if (req.method === 'GET' && what === 'proxy' && parts.length === 1) {
      return json(res, 200, proxy ? proxy.requests : []);
    }
    if (req.method === 'GET' && parts.length === 1 && (what === 'relay' || what === 'stun')) {
      const server = what === 'relay' ? relay : stun;
      return server ? json(res, 200, server) : json(res, 404, { error: `${what} não está rodando` });
    }
    return json(res, 404, { error: 'rota de administração desconhecida' });
  };
}

function json(res, status, value) {
  const body = JSON.stringify(value, null, 2) + '\n';
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
  return true;
}
