// The technician's remote desktop: a WebRTC offerer with two data channels. "screen" brings the
// machine's screen as size, tile (JPEG) and frame-end messages, painted on the canvas in order
// (desktop-screen.js); "input" takes one JSON event per message: the pointer ("mm", "md", "mu",
// "wh", coordinates mapped onto 0..65535 of the screen), keys by the browser's physical code ("kd",
// "ku"), a full frame ("kf") and "rel" when the canvas loses the focus, so that nothing stays held
// on the machine. The signalling goes through the panel's /console/ws (console-session.js).
// window.wmDesktop lets tests read the canvas and the state.
import { openSession } from './console-session.js';
import { ScreenPainter, buttonToWire, pointerToWire, wheelToWire } from './desktop-screen.js';

const params = new URLSearchParams(location.search);
document.getElementById('titulo').textContent = `Acesso remoto — máquina ${params.get('machine') ?? ''}`;
const canvas = document.getElementById('tela');
const ctx = canvas.getContext('2d');
const framesEl = document.getElementById('quadros');
const keyframeButton = document.getElementById('quadro-completo');

const INPUT_LOG_LIMIT = 2000;
let screenChannel = null;
let inputChannel = null;
const inputLog = []; // every input event the page produced, sent or not (for tests)

const painter = new ScreenPainter({
  decode: (jpeg) => createImageBitmap(new Blob([jpeg], { type: 'image/jpeg' })),
  resize(width, height) {
    canvas.width = width;
    canvas.height = height;
  },
  draw(image, x, y) {
    ctx.drawImage(image, x, y);
    image.close();
  },
  frameEnd(frame, ms) {
    framesEl.textContent = `quadro ${frame} (${ms} ms)`;
  },
});

function sendInput(event) {
  inputLog.push(event);
  if (inputLog.length > INPUT_LOG_LIMIT) inputLog.splice(0, inputLog.length - INPUT_LOG_LIMIT);
  if (!inputChannel || inputChannel.readyState !== 'open') return false;
  inputChannel.send(JSON.stringify(event));
  return true;
}

const session = openSession({
  kind: 'desktop',
  params,
  starting: 'pedindo acesso à máquina…',
  setup(pc) {
    screenChannel = pc.createDataChannel('screen', { ordered: true });
    screenChannel.binaryType = 'arraybuffer';
    inputChannel = pc.createDataChannel('input', { ordered: true });
    const bothOpen = () => {
      if (screenChannel.readyState === 'open' && inputChannel.readyState === 'open') session.opened();
    };
    screenChannel.onopen = bothOpen;
    inputChannel.onopen = bothOpen;
    screenChannel.onmessage = (e) => {
      if (typeof e.data !== 'string') painter.push(e.data);
    };
    screenChannel.onclose = () => session.lost('canal da tela fechado');
  },
});
session.onState((state) => {
  keyframeButton.disabled = state !== 'open';
});

keyframeButton.onclick = () => sendInput({ t: 'kf' });

// The pointer, relative to the canvas as shown.
function pointer(e) {
  return pointerToWire(e.clientX, e.clientY, canvas.getBoundingClientRect(), canvas.width, canvas.height);
}
const shown = () => canvas.width > 0 && canvas.height > 0;
const heldButtons = new Set();

canvas.addEventListener('mousemove', (e) => {
  if (shown()) sendInput({ t: 'mm', ...pointer(e) });
});
canvas.addEventListener('mousedown', (e) => {
  e.preventDefault();
  canvas.focus();
  const b = buttonToWire(e.button);
  if (!shown() || b === null) return;
  sendInput({ t: 'mm', ...pointer(e) });
  heldButtons.add(b);
  sendInput({ t: 'md', b });
});
// Released anywhere, also outside the canvas: the machine must not keep it held.
window.addEventListener('mouseup', (e) => {
  const b = buttonToWire(e.button);
  if (b === null || !heldButtons.delete(b)) return;
  if (e.target === canvas) sendInput({ t: 'mm', ...pointer(e) });
  sendInput({ t: 'mu', b });
});
canvas.addEventListener('contextmenu', (e) => e.preventDefault());
canvas.addEventListener(
  'wheel',
  (e) => {
    e.preventDefault();
    const { dx, dy } = wheelToWire(e.deltaX, e.deltaY, e.deltaMode);
    if (dx !== 0 || dy !== 0) sendInput({ t: 'wh', dx, dy });
  },
  { passive: false },
);
for (const [type, t] of [
  ['keydown', 'kd'],
  ['keyup', 'ku'],
]) {
  canvas.addEventListener(type, (e) => {
    e.preventDefault();
    if (e.code) sendInput({ t, code: e.code });
  });
}
canvas.addEventListener('blur', () => {
  heldButtons.clear();
  sendInput({ t: 'rel' });
});

// The canvas's pixels as base64 RGBA, row after row, once everything received has been painted.
async function pixels() {
  await painter.idle();
  if (!shown()) return '';
  const data = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
  let text = '';
  for (let i = 0; i < data.length; i += 0x8000) text += String.fromCharCode.apply(null, data.subarray(i, i + 0x8000));
  return btoa(text);
}

window.wmDesktop = {
  state: session.state,
  reason: session.reason,
  sessionId: session.sessionId,
  events: session.events,
  frames: () => painter.frames,
  lastFrame: () => painter.lastFrame,
  tiles: () => painter.tiles,
  errors: () => painter.errors.slice(),
  size: () => ({ width: canvas.width, height: canvas.height }),
  // The canvas's place in the page (CSS pixels), for pointer events sent from outside.
  rect() {
    const r = canvas.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  },
  pixels,
  idle: () => painter.idle().then(() => true),
  // The input events produced so far (sent or, without an open channel, only recorded).
  input: () => inputLog.slice(),
  // A "screen" message (base64) painted as if the channel had brought it.
  feed(base64) {
    painter.push(Uint8Array.from(atob(base64), (c) => c.charCodeAt(0)));
  },
  keyframe: () => sendInput({ t: 'kf' }),
  end: session.end,
};
