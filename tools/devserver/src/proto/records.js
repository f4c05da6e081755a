// The JSON records of the edge protocol, declared once as field tables.
//
// Output: keys in table order; fields marked `omitEmpty` are left out when
// empty ("" / 0 / false / [] / absent). Input: keys match without regard to case,
// unknown keys are ignored, absent keys give the empty value, and a wrong
// JSON type for a known key fails the whole record. A nested object is
// `type: 'record'` with its table in `of` (null when absent).

const TunnelRequest = [
  { field: 'name', type: 'string' },
  { field: 'proto', type: 'string' },
  { field: 'host', type: 'string', omitEmpty: true },
  { field: 'port', type: 'int', omitEmpty: true },
];

const TunnelStatus = [
  { field: 'name', type: 'string' },
  { field: 'url', type: 'string', omitEmpty: true },
  { field: 'error', type: 'string', omitEmpty: true },
];

const Hello = [
  { field: 'version', type: 'int' },
  { field: 'ticket', type: 'string' },
  { field: 'agent_version', type: 'string', omitEmpty: true },
  { field: 'tunnels', type: 'array', of: TunnelRequest },
];

const Welcome = [
  { field: 'error', type: 'string', omitEmpty: true },
  { field: 'tunnels', type: 'array', of: TunnelStatus, omitEmpty: true },
];

const StreamHeader = [
  { field: 'tunnel', type: 'string' },
  { field: 'remote', type: 'string', omitEmpty: true },
];

export const RECORDS = { TunnelRequest, TunnelStatus, Hello, Welcome, StreamHeader };

const EMPTY = { string: '', int: 0, bool: false, record: null };

function isEmpty(v) {
  return v === undefined || v === null || v === '' || v === 0 || v === false || (Array.isArray(v) && v.length === 0);
}

// Array items are records (`of` a table) or plain texts (`of: 'string'`).
const itemToWire = (f, item) => (f.of === 'string' ? item : toWire(f.of, item));

export function toWire(table, value = {}) {
  const out = {};
  for (const f of table) {
    const v = value[f.field];
    if (f.omitEmpty && isEmpty(v)) continue;
    if (f.type === 'array') out[f.field] = (v ?? []).map((item) => itemToWire(f, item));
    else if (f.type === 'record') out[f.field] = v == null ? null : toWire(f.of, v);
    else out[f.field] = v ?? EMPTY[f.type];
  }
  return out;
}

export class RecordError extends Error {
  constructor(message) {
    super(message);
    this.name = 'RecordError';
  }
}

export function fromWire(table, json) {
  if (json === null || typeof json !== 'object' || Array.isArray(json)) {
    throw new RecordError('registro JSON deve ser um objeto');
  }
  const byLower = new Map(table.map((f) => [f.field.toLowerCase(), f]));
  const out = {};
  for (const f of table) out[f.field] = f.type === 'array' ? [] : EMPTY[f.type];
  for (const [key, v] of Object.entries(json)) {
    const f = byLower.get(key.toLowerCase());
    if (!f || v === null) continue; // null leaves the field empty, as an absent key does
    switch (f.type) {
      case 'string':
        if (typeof v !== 'string') throw new RecordError(`campo "${f.field}": esperado texto`);
        out[f.field] = v;
        break;
      case 'int':
        if (!Number.isInteger(v)) throw new RecordError(`campo "${f.field}": esperado número inteiro`);
        out[f.field] = v;
        break;
      case 'bool':
        if (typeof v !== 'boolean') throw new RecordError(`campo "${f.field}": esperado booleano`);
        out[f.field] = v;
        break;
      case 'array':
        if (!Array.isArray(v)) throw new RecordError(`campo "${f.field}": esperada lista`);
        out[f.field] = v.map((item) => {
          if (f.of !== 'string') return fromWire(f.of, item);
          if (typeof item !== 'string') throw new RecordError(`campo "${f.field}": esperada lista de textos`);
          return item;
        });
        break;
      case 'record':
        out[f.field] = fromWire(f.of, v);
        break;
    }
  }
  return out;
}

export const encodeHello = (v) => toWire(Hello, v);
export const decodeHello = (j) => fromWire(Hello, j);
export const encodeWelcome = (v) => toWire(Welcome, v);
export const decodeWelcome = (j) => fromWire(Welcome, j);
export const encodeStreamHeader = (v) => toWire(StreamHeader, v);
export const decodeStreamHeader = (j) => fromWire(StreamHeader, j);
