// The JSON records of the agent API, as field tables (see proto/records.js
// for the encoding rules: keys match without regard to case on input, a wrong
// JSON type fails the whole record, optional fields are left out when empty).
import { RECORDS, RecordError, fromWire, toWire } from '../proto/index.js';

// Requests, as the agent writes them.
export const EnrollRequest = [
  { field: 'token', type: 'string' },
  { field: 'pubkey', type: 'string' },
  { field: 'hostname', type: 'string' },
  { field: 'os', type: 'string' },
  { field: 'version', type: 'string' },
];

export const SessionRequest = [
  { field: 'machine_id', type: 'int' },
  { field: 'ts', type: 'int' },
  { field: 'sig', type: 'string' },
  { field: 'version', type: 'string' },
  { field: 'edge_connected', type: 'bool' },
  { field: 'tunnels', type: 'array', of: RECORDS.TunnelStatus },
];

export const NetworkRequest = [
  { field: 'machine_id', type: 'int' },
  { field: 'ts', type: 'int' },
  { field: 'sig', type: 'string' },
  { field: 'wg_pubkey', type: 'string' },
  { field: 'listen_port', type: 'int' },
  { field: 'endpoint', type: 'string' },
];

// Answers.
export const EnrollResult = [
  { field: 'machine_id', type: 'int' },
  { field: 'machine_nome', type: 'string' },
];

export const RemoteTunnel = [
  { field: 'name', type: 'string' },
  { field: 'proto', type: 'string' },
  { field: 'host', type: 'string', omitEmpty: true },
  { field: 'port', type: 'int', omitEmpty: true },
  { field: 'local', type: 'string' },
];

export const SessionResult = [
  { field: 'edge_url', type: 'string' },
  { field: 'ticket', type: 'string' },
  { field: 'poll_seconds', type: 'int' },
  { field: 'tunnels', type: 'array', of: RemoteTunnel },
];

export const NetPeer = [
  { field: 'public_key', type: 'string' },
  { field: 'endpoint', type: 'string', omitEmpty: true },
  { field: 'allowed_ips', type: 'array', of: 'string' },
];

export const NetworkResult = [
  { field: 'enabled', type: 'bool' },
  { field: 'ip', type: 'string', omitEmpty: true },
  { field: 'cidr', type: 'string', omitEmpty: true },
  { field: 'keepalive', type: 'int', omitEmpty: true },
  { field: 'peers', type: 'array', of: NetPeer, omitEmpty: true },
  { field: 'stun', type: 'array', of: 'string', omitEmpty: true },
  { field: 'relay', type: 'string', omitEmpty: true },
  { field: 'routes', type: 'array', of: 'string', omitEmpty: true },
  { field: 'gateway', type: 'bool', omitEmpty: true },
];

export const TunnelStatus = RECORDS.TunnelStatus;
export { RecordError, fromWire, toWire };

// Decodes a list of records; anything but a JSON array fails.
export function listFromWire(table, json) {
  if (!Array.isArray(json)) throw new RecordError('esperada uma lista');
  return json.map((item) => fromWire(table, item));
}

// Control channel messages, both ways. The ICE server, description and
// candidate records have the browser's key names.
export const IceServer = [
  { field: 'urls', type: 'array', of: 'string' },
  { field: 'username', type: 'string', omitEmpty: true },
  { field: 'credential', type: 'string', omitEmpty: true },
  { field: 'credentialType', type: 'string', omitEmpty: true },
];

export const SessionDescription = [
  { field: 'type', type: 'string' },
  { field: 'sdp', type: 'string' },
];

export const IceCandidate = [
  { field: 'candidate', type: 'string' },
  { field: 'sdpMid', type: 'string' },
  { field: 'sdpMLineIndex', type: 'int' },
  { field: 'usernameFragment', type: 'string' },
];

export const Signal = [
  { field: 'sdp', type: 'record', of: SessionDescription, omitEmpty: true },
  { field: 'candidate', type: 'record', of: IceCandidate, omitEmpty: true },
];

export const ControlMsg = [
  { field: 'type', type: 'string' },
  { field: 'session_id', type: 'string', omitEmpty: true },
  { field: 'viewer', type: 'string', omitEmpty: true },
  { field: 'org', type: 'string', omitEmpty: true },
  { field: 'org_verified', type: 'bool', omitEmpty: true },
  { field: 'mode', type: 'string', omitEmpty: true },
  { field: 'kind', type: 'string', omitEmpty: true },
  { field: 'ice_servers', type: 'array', of: IceServer, omitEmpty: true },
  { field: 'data', type: 'record', of: Signal, omitEmpty: true },
  { field: 'reason', type: 'string', omitEmpty: true },
];
