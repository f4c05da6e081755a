// The remote-desktop page's logic without a browser: the "screen" messages, the order in which the
// painter applies them while decoding finishes out of order, and the pointer and wheel mapping.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ScreenPainter, parseScreenMessage, pointerToWire, toWireAxis, wheelToWire } from '../src/panel/console-page/desktop-screen.js';

const size = (w, h) => Uint8Array.of(0x01, w >> 8, w & 0xff, h >> 8, h & 0xff);
function tile(x, y, w, h, jpeg) {
  const b = Buffer.alloc(9 + jpeg.length);
  b[0] = 0x02;
  b.writeUInt16BE(x, 1);
  b.writeUInt16BE(y, 3);
  b.writeUInt16BE(w, 5);
  b.writeUInt16BE(h, 7);
  Buffer.from(jpeg).copy(b, 9);
  return b;
}
function frameEnd(n, ms) {
  const b = Buffer.alloc(9);
  b[0] = 0x03;
  b.writeUInt32BE(n, 1);
  b.writeUInt32BE(ms, 5);
  return b;
}

test('screen messages: the three kinds, big-endian, and what is not one of them', () => {
  assert.deepEqual(parseScreenMessage(size(1920, 1080)), { type: 'size', width: 1920, height: 1080 });
  const t = parseScreenMessage(tile(0x0102, 0x0304, 128, 56, [0xff, 0xd8, 0xff]));
  assert.deepEqual({ ...t, jpeg: [...t.jpeg] }, { type: 'tile', x: 258, y: 772, width: 128, height: 56, jpeg: [0xff, 0xd8, 0xff] });
  assert.deepEqual(parseScreenMessage(frameEnd(0x01020304, 17).buffer), { type: 'frame-end', frame: 16909060, ms: 17 });
  // A view into a larger buffer is read from its own start.
  const inner = Buffer.concat([Buffer.from([9, 9]), size(3, 4)]).subarray(2);
  assert.deepEqual(parseScreenMessage(inner), { type: 'size', width: 3, height: 4 });
  for (const bad of [[], [0x01, 0, 1], [0x02, 0, 0, 0, 0, 0, 1, 0, 1], [0x03, 0, 0, 0, 1], [0x04, 0, 0, 0, 0], [0x01, 0, 1, 0, 1, 0]]) {
    assert.equal(parseScreenMessage(Uint8Array.from(bad)), null, JSON.stringify(bad));
  }
});

// A surface whose decodes finish when the test says, recording what is applied.
function fakeSurface() {
  const applied = [];
  const decodes = new Map(); // first JPEG byte -> {resolve, reject}
  return {
    applied,
    finish: (id, ok = true) => (ok ? decodes.get(id).resolve(`img${id}`) : decodes.get(id).reject(new Error('jpeg ruim'))),
    decode: (jpeg) => new Promise((resolve, reject) => decodes.set(jpeg[0], { resolve, reject })),
    resize: (w, h) => applied.push(`size ${w}x${h}`),
    draw: (img, x, y) => applied.push(`${img}@${x},${y}`),
    frameEnd: (n) => applied.push(`end ${n}`),
  };
}

test('painter: decodes finishing out of order are drawn in arrival order; resize and frame end wait their turn', async () => {
  const s = fakeSurface();
  const p = new ScreenPainter(s);
  p.push(size(256, 128));
  p.push(tile(0, 0, 128, 128, [1]));
  p.push(tile(128, 0, 128, 128, [2]));
  p.push(tile(0, 0, 128, 128, [3])); // the same rectangle again: must end on top
  p.push(frameEnd(1, 5));
  p.push(size(64, 64));
  p.push(tile(0, 0, 64, 64, [4]));
  p.push(frameEnd(2, 5));
  s.finish(4);
  s.finish(3);
  s.finish(2, false); // a tile that does not decode is left out, the rest goes on
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(s.applied, ['size 256x128'], 'nothing drawn before the first tile is decoded');
  s.finish(1);
  await p.idle();
  assert.deepEqual(s.applied, ['size 256x128', 'img1@0,0', 'img3@0,0', 'end 1', 'size 64x64', 'img4@0,0', 'end 2']);
  assert.deepEqual([p.frames, p.lastFrame, p.tiles, p.width, p.height], [2, 2, 3, 64, 64]);
  assert.equal(p.errors.length, 1);
  assert.match(p.errors[0], /ladrilho em 128,0: jpeg ruim/);

  p.push(Uint8Array.of(0x09));
  await p.idle();
  assert.equal(p.errors.length, 2);
});

test('pointer: 0..65535 from the first to the last pixel, through a scaled canvas, clamped outside', () => {
  const rect = { left: 10, top: 20, width: 512, height: 384 }; // a 1024x768 screen shown at half size
  for (const [cx, cy, want] of [
    [10, 20, { x: 0, y: 0 }],
    [522, 404, { x: 65535, y: 65535 }], // the far edge belongs to the last pixel
    [521.9, 403.9, { x: 65535, y: 65535 }],
    [0, 0, { x: 0, y: 0 }], // outside: clamped
    [10 + 256, 20 + 192, { x: Math.round((512 * 65535) / 1023), y: Math.round((384 * 65535) / 767) }],
  ]) {
    assert.deepEqual(pointerToWire(cx, cy, rect, 1024, 768), want, `${cx},${cy}`);
  }
  // Every pixel comes back as itself when the machine maps the wire value onto its pixels.
  for (const n of [2, 3, 1023, 1920, 4000]) {
    for (let px = 0; px < n; px += Math.max(1, Math.floor(n / 97))) {
      const wire = toWireAxis(px + 0.5, n, n);
      assert.equal(Math.round((wire * (n - 1)) / 65535), px, `${px} de ${n}`);
    }
  }
  assert.equal(toWireAxis(5, 10, 1), 0);
  assert.equal(toWireAxis(5, 0, 100), 0);
});

test('wheel: 120 per notch, up positive, in pixels, lines and pages', () => {
  for (const [args, want] of [
    [[0, 100, 0], { dx: 0, dy: -120 }],
    [[0, -100, 0], { dx: 0, dy: 120 }],
    [[50, 0, 0], { dx: 60, dy: 0 }],
    [[0, 3, 1], { dx: 0, dy: -120 }],
    [[-1, 0, 2], { dx: -120, dy: 0 }],
    [[0, 0, 0], { dx: 0, dy: 0 }],
  ]) {
    assert.deepEqual(wheelToWire(...args), want, JSON.stringify(args));
  }
});
