import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PassThrough } from 'node:stream';
import {
  MAX_MESSAGE,
  decodeHello,
  decodeWelcome,
  encodeHello,
  encodeMessage,
  encodeWelcome,
  readMessage,
} from '../src/proto/index.js';

// A JSON text of exactly n bytes.
const jsonOfSize = (n) => ({ t: 'x'.repeat(n - '{"t":""}'.length) });

test('message length: 16384 bytes is the largest body; 16385 is refused', () => {
  const ok = encodeMessage(jsonOfSize(MAX_MESSAGE));
  assert.equal(ok.readUInt16BE(0), 16384);
  assert.equal(ok.length, 16386);
  assert.throws(() => encodeMessage(jsonOfSize(16385)), { message: 'mensagem de 16385 bytes excede o limite de 16384' });
});

test('reading: big-endian length, bad prefixes, early end, and bytes after the message stay', async (t) => {
  await t.test('a message followed by raw bytes', async () => {
    const s = new PassThrough();
    s.end(Buffer.concat([encodeMessage({ tunnel: 'app' }), Buffer.from('GET / HTTP/1.1\r\n')]));
    assert.deepEqual(await readMessage(s), { tunnel: 'app' });
    assert.equal(s.read().toString(), 'GET / HTTP/1.1\r\n');
  });
  for (const [name, bytes, error] of [
    ['length 0', [0, 0, 0x7b], 'tamanho de mensagem inválido'],
    ['length 0x4001', [0x40, 0x01, 0x7b], 'tamanho de mensagem inválido'],
    ['body cut short', [0, 10, 0x7b], /fim do stream/],
    ['no length at all', [], /fim do stream/],
  ]) {
    await t.test(name, async () => {
      const s = new PassThrough();
      s.end(Buffer.from(bytes));
      await assert.rejects(readMessage(s), { message: error });
    });
  }
  await t.test('a message split across writes', async () => {
    const s = new PassThrough();
    const msg = encodeMessage({ a: 1 });
    const p = readMessage(s);
    for (const b of msg) s.write(Buffer.from([b]));
    assert.deepEqual(await p, { a: 1 });
  });
});

test('records: key order, empty fields left out, lenient keys, strict types', () => {
  assert.equal(
    JSON.stringify(
      encodeHello({
        version: 1,
        ticket: 'T',
        agent_version: '0.2.0',
        tunnels: [
          { name: 'app', proto: 'http', host: 'app', port: 0 },
          { name: 'tcp-40001', proto: 'tcp', host: '', port: 40001 },
        ],
      }),
    ),
    '{"version":1,"ticket":"T","agent_version":"0.2.0","tunnels":[{"name":"app","proto":"http","host":"app"},{"name":"tcp-40001","proto":"tcp","port":40001}]}',
  );
  assert.equal(JSON.stringify(encodeHello({ version: 1, ticket: '' })), '{"version":1,"ticket":"","tunnels":[]}');
  assert.equal(JSON.stringify(encodeWelcome({ tunnels: [] })), '{}');
  assert.equal(JSON.stringify(encodeWelcome({ error: 'ticket inválido' })), '{"error":"ticket inválido"}');

  const h = decodeHello({ VERSION: 1, Ticket: 'T', extra: true, tunnels: [{ NAME: 'a', proto: 'tcp', Port: 5 }] });
  assert.deepEqual(h, { version: 1, ticket: 'T', agent_version: '', tunnels: [{ name: 'a', proto: 'tcp', host: '', port: 5 }] });
  assert.deepEqual(decodeWelcome({ error: 'não' }), { error: 'não', tunnels: [] });
  assert.throws(() => decodeHello({ version: '1' }), /version/);
  assert.throws(() => decodeHello({ tunnels: [{ port: 'x' }] }), /port/);
  assert.throws(() => decodeHello([]), /objeto/);
});
