// The stand-in rig: the answerer side of the rig line protocol (see lib/webrtc-signal.mjs) played
// by Chromium itself, so that the harness is tested without our stack and the benchmark has a
// reference. It serves page.html?role=answer on 127.0.0.1 (of the namespace it runs in), starts
// a headless Chromium on it and relays stdin lines to the page and the page's messages to stdout.
//
//   node standin-rig.mjs [LIFE_SECONDS]
//
// Prints {"type":"ready"} once the page is up (not part of what a rig must say). Exits 0 after
// {"type":"close"} has been carried out, 1 when the browser goes away first; the browser never
// outlives LIFE_SECONDS (default 300).
import { launchChromium } from '../lib/chromium.mjs';
import { onLines, startPageServer } from '../lib/webrtc-signal.mjs';

const lifeMs = Number(process.argv[2] ?? 300) * 1000;
const log = (text) => process.stderr.write(`stand-in: ${text}\n`);
const out = (obj) => process.stdout.write(`${JSON.stringify(obj)}\n`);

let page = null;
const pending = [];
let browser = null;
let server = null;

let finishing = false;
async function finish(code) {
  if (finishing) return;
  finishing = true;
  await browser?.kill();
  server?.close();
  process.exit(code);
}

server = await startPageServer({
  listen: { host: '127.0.0.1', port: 0 },
  onReport: () => {},
  onSocket(sock) {
    if (page) return sock.close();
    sock.on('message', (data) => {
      let msg;
      try {
        msg = JSON.parse(data);
      } catch {
        return;
      }
      if (msg.type === '_page') {
        page = sock;
        out({ type: 'ready' });
        for (const line of pending.splice(0)) sock.send(line);
      } else if (msg.type === '_exit') {
        finish(0);
      } else {
        out(msg);
      }
    });
  },
});

browser = launchChromium({
  url: `http://127.0.0.1:${server.port}/page.html?role=answer`,
  lifeMs,
  onLog: (text) => process.stderr.write(text),
});
browser.exited.then(({ code, signal }) => {
  if (finishing) return;
  log(`o navegador saiu (${code ?? signal})`);
  out({ type: 'error', message: 'o navegador do stand-in saiu' });
  finish(1);
});

onLines(process.stdin, (line) => {
  if (page) page.send(line);
  else pending.push(line);
});
// Without a harness there is nothing left to answer.
process.stdin.on('end', () => finish(0));
process.on('SIGTERM', () => finish(143));
process.on('SIGINT', () => finish(130));
