// A private X display for the remote-desktop scenarios: Xvfb on a display number it picks itself
// (so that parallel tests never collide), the x-probe test window on it, screenshots of the root
// window as RGBA bytes, xdotool, and the comparison of two RGBA images with a JPEG tolerance.
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { REPO } from './agent.mjs';
import { EventLog, onLines } from './webrtc-signal.mjs';

export const X_PROBE = path.resolve(REPO, process.env.WENDMARK_X_PROBE ?? 'build/tests/x-probe');
const TOOLS = ['Xvfb', 'xdotool', 'xwd', 'convert'];

function onPath(name) {
  return (process.env.PATH ?? '').split(':').some((dir) => {
    try {
      fs.accessSync(path.join(dir, name), fs.constants.X_OK);
      return true;
    } catch {
      return false;
    }
  });
}

// Why the X scenarios cannot run here, or null.
export function xUnavailable() {
  const missing = TOOLS.filter((t) => !onPath(t));
  if (missing.length) return `faltam ${missing.join(', ')} (xvfb, xdotool, x11-apps, imagemagick)`;
  try {
    fs.accessSync(X_PROBE, fs.constants.X_OK);
  } catch {
    return `x-probe não foi compilado (${X_PROBE})`;
  }
  return null;
}

// Starts Xvfb with one screen of width x height at 24 bits; resolves with {display: ':N', env}
// (env: DISPLAY for child processes). Killed when the test ends.
export async function startXvfb(t, { width, height }) {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (c) => (stderr = (stderr + c).slice(-4000)));
  t.after(() => child.kill('SIGKILL'));
  const number = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`Xvfb não informou o display em 10 s: ${stderr}`)), 10_000);
    child.stdio[3].setEncoding('utf8').on('data', (c) => {
      out += c;
      if (out.includes('\n')) {
        clearTimeout(timer);
        resolve(out.trim());
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`Xvfb saiu com ${code}: ${stderr}`));
    });
  });
  const display = `:${number}`;
  return { display, env: { DISPLAY: display }, width, height, child };
}

// The x-probe on `x`; resolves once its image is on the screen, with its lines as an EventLog of
// {line} (button and key lines).
export async function startProbe(t, x) {
  const child = spawn(X_PROBE, [], { env: { ...process.env, ...x.env }, stdio: ['ignore', 'pipe', 'pipe'] });
  t.after(() => child.kill('SIGKILL'));
  const lines = new EventLog('x-probe');
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (c) => (stderr += c));
  onLines(child.stdout, (line) => lines.push({ line }));
  child.once('exit', (code) => lines.push({ line: `exit ${code}`, stderr }));
  const first = await lines.wait(() => true, 10_000, 'a linha ready');
  if (first.line !== 'ready') throw new Error(`x-probe: ${first.line} ${stderr}`);
  return lines;
}

const run = (cmd, args, env, options = {}) =>
  promisify(execFile)(cmd, args, { env: { ...process.env, ...env }, maxBuffer: 256 << 20, ...options }).then(
    ({ stdout }) => stdout,
    (e) => {
      throw new Error(`${cmd} ${args.join(' ')}: ${(e.stderr?.toString() || e.message).trim()}`);
    },
  );

// The whole screen as RGBA bytes, row after row.
export async function screenshot(x) {
  const raw = await run('sh', ['-c', 'xwd -root -silent | convert xwd:- -depth 8 rgba:-'], x.env, { encoding: 'buffer' });
  if (raw.length !== x.width * x.height * 4) throw new Error(`captura com ${raw.length} bytes; esperados ${x.width * x.height * 4}`);
  return raw;
}

// xdotool with these arguments on `x`; resolves with its output.
export const xdotool = (x, ...args) => run('xdotool', args, x.env);

// The ids of the mapped windows whose name matches the regular expression `name` (none: []).
export async function findWindows(x, name) {
  const out = await xdotool(x, 'search', '--onlyvisible', '--name', name).catch(() => '');
  return out.split('\n').filter(Boolean);
}

// A window's place: {x, y, width, height}.
export async function windowGeometry(x, id) {
  const out = await xdotool(x, 'getwindowgeometry', '--shell', id);
  const v = Object.fromEntries(out.split('\n').filter(Boolean).map((l) => l.split('=')));
  return { x: Number(v.X), y: Number(v.Y), width: Number(v.WIDTH), height: Number(v.HEIGHT) };
}

export const clickScreen = (x, px, py) => xdotool(x, 'mousemove', String(px), String(py), 'click', '1');

// Two RGBA images of width x height compared on their colour channels: the mean absolute error per
// channel and, over blocks of 16 x 16 pixels, the worst block's mean and how many blocks exceed
// `blockLimit` (a missing, misplaced or stale tile shows there even when the mean stays small).
export function compareRgba(a, b, width, height, blockLimit = 40) {
  let total = 0;
  let worst = 0;
  let bad = 0;
  let firstBad = null;
  for (let by = 0; by < height; by += 16) {
    for (let bx = 0; bx < width; bx += 16) {
      let sum = 0;
      let n = 0;
      for (let y = by; y < Math.min(height, by + 16); y++) {
        for (let x = bx; x < Math.min(width, bx + 16); x++) {
          const i = (y * width + x) * 4;
          sum += Math.abs(a[i] - b[i]) + Math.abs(a[i + 1] - b[i + 1]) + Math.abs(a[i + 2] - b[i + 2]);
          n += 3;
        }
      }
      total += sum;
      const mean = sum / n;
      worst = Math.max(worst, mean);
      if (mean > blockLimit) {
        bad++;
        firstBad ??= { x: bx, y: by, mean };
      }
    }
  }
  return { mae: total / (width * height * 3), worst, bad, firstBad };
}
