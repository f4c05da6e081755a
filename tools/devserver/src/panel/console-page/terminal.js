// The technician's terminal: a WebRTC offerer whose data channel "terminal" carries the shell's
// bytes both ways (binary) and the terminal's size (text, {"t":"resize","cols","rows"}). The
// signalling goes through the panel's /console/ws (console-session.js). window.wmTerm lets tests
// drive it.
import { openSession } from './console-session.js';

const params = new URLSearchParams(location.search);
document.getElementById('titulo').textContent = `Terminal remoto — máquina ${params.get('machine') ?? ''}`;

let channel = null;
let output = '';
const decoder = new TextDecoder();
const encoder = new TextEncoder();

const Terminal = window.Terminal;
const term = Terminal ? new Terminal({ cols: 80, rows: 24, convertEol: false, scrollback: 5000 }) : null;
if (term) term.open(document.getElementById('terminal'));

// Sends on the terminal channel; false when it is not open.
function toChannel(data) {
  if (!channel || channel.readyState !== 'open') return false;
  channel.send(data);
  return true;
}

const sendResize = (cols, rows) => toChannel(JSON.stringify({ t: 'resize', cols, rows }));

const session = openSession({
  kind: 'terminal',
  params,
  starting: 'pedindo o terminal à máquina…',
  precheck: () => (term ? null : 'xterm.js não está instalado no servidor (npm ci em tools/devserver)'),
  setup(pc) {
    channel = pc.createDataChannel('terminal');
    channel.binaryType = 'arraybuffer';
    channel.onopen = () => {
      if (session.over()) return;
      session.opened();
      // The shell starts at 80x24; a terminal already resized says so at once.
      if (term && (term.cols !== 80 || term.rows !== 24)) sendResize(term.cols, term.rows);
      term?.focus();
    };
    channel.onmessage = (e) => {
      if (typeof e.data === 'string') return; // the machine sends bytes only
      const bytes = new Uint8Array(e.data);
      output += decoder.decode(bytes, { stream: true });
      term?.write(bytes);
    };
    channel.onclose = () => session.lost('canal do terminal fechado');
  },
});

if (term) {
  term.onData((d) => toChannel(encoder.encode(d)));
  term.onBinary((d) => toChannel(Uint8Array.from(d, (c) => c.charCodeAt(0) & 0xff)));
  term.onResize(({ cols, rows }) => sendResize(cols, rows));
}

// The screen as text, one line per row of the visible buffer (the scrollback included).
function screen() {
  if (!term) return '';
  const buf = term.buffer.active;
  const lines = [];
  for (let i = 0; i < buf.length; i++) lines.push(buf.getLine(i)?.translateToString(true) ?? '');
  return lines.join('\n').replace(/\n+$/, '');
}

window.wmTerm = {
  state: session.state,
  reason: session.reason,
  sessionId: session.sessionId,
  events: session.events,
  // Raw bytes from the machine so far, decoded as UTF-8.
  output: () => output,
  screen,
  // As if typed: goes to the shell unchanged.
  send: (text) => toChannel(encoder.encode(text)),
  resize(cols, rows) {
    term?.resize(cols, rows);
  },
  end: session.end,
};
