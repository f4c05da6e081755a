// Pages of a Chromium started with --remote-debugging-port, driven over the DevTools protocol: the
// tests evaluate expressions in a page (its own test API) and open more tabs. `port` is where the
// test reaches the DevTools server (a bridge into the namespace when Chromium runs in one).
import { setTimeout as sleep } from 'node:timers/promises';
import { devserverWs } from './webrtc-signal.mjs';

async function devtools(port, method, what) {
  const res = await fetch(`http://127.0.0.1:${port}/json/${what}`, { method });
  if (!res.ok) throw new Error(`DevTools ${what}: ${res.status}`);
  return res.json();
}

// One page's DevTools connection.
export class CdpPage {
  constructor(ws) {
    this.ws = ws;
    this.nextId = 1;
    this.calls = new Map();
    ws.on('message', (data) => {
      const msg = JSON.parse(data.toString('utf8'));
      const call = this.calls.get(msg.id);
      if (!call) return;
      this.calls.delete(msg.id);
      if (msg.error) call.reject(new Error(`DevTools: ${msg.error.message}`));
      else call.resolve(msg.result);
    });
    ws.on('close', () => {
      for (const call of this.calls.values()) call.reject(new Error('DevTools: conexão fechada'));
      this.calls.clear();
    });
    ws.on('error', () => {});
  }

  // Attaches to the first page target whose URL passes `match`, waiting up to `ms` for Chromium
  // and the page to be there.
  static async attach(port, match, ms = 20_000) {
    const deadline = Date.now() + ms;
    let last = null;
    for (;;) {
      try {
        const target = (await devtools(port, 'GET', 'list')).find((t) => t.type === 'page' && match(t.url));
        if (target) {
          // The URL names Chromium's own address; the test's way in is `port`.
          const url = new URL(target.webSocketDebuggerUrl);
          url.host = `127.0.0.1:${port}`;
          const ws = new (devserverWs().WebSocket)(url.href, { perMessageDeflate: false, maxPayload: 64 << 20 });
          await new Promise((resolve, reject) => {
            ws.once('open', resolve);
            ws.once('error', reject);
          });
          return new CdpPage(ws);
        }
      } catch (err) {
        last = err;
      }
      if (Date.now() >= deadline) throw new Error(`DevTools: página não apareceu em ${ms} ms${last ? ` (${last.message})` : ''}`);
      await sleep(200);
    }
  }

  // Opens `url` in a new tab and attaches to it.
  static async open(port, url, ms = 20_000) {
    const target = await devtools(port, 'PUT', `new?${url}`);
    return CdpPage.attach(port, (u) => u === target.url || u === url, ms);
  }

  call(method, params = {}, ms = 10_000) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.calls.delete(id);
        reject(new Error(`DevTools: ${method} sem resposta em ${ms} ms`));
      }, ms);
      this.calls.set(id, {
        resolve: (v) => (clearTimeout(timer), resolve(v)),
        reject: (e) => (clearTimeout(timer), reject(e)),
      });
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }

  // The value of a JavaScript expression in the page (promises awaited).
  async eval(expression) {
    const r = await this.call('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true });
    if (r.exceptionDetails) throw new Error(`página: ${r.exceptionDetails.exception?.description ?? r.exceptionDetails.text}`);
    return r.result.value;
  }

  // Evaluates `expression` every 100 ms until `pred` holds for its value; resolves with that value,
  // or with undefined after `ms` when `orUndefined`, else rejects.
  async until(expression, pred, { ms = 10_000, what = expression, orUndefined = false } = {}) {
    const deadline = Date.now() + ms;
    let value;
    for (;;) {
      value = await this.eval(expression).catch(() => undefined);
      if (value !== undefined && pred(value)) return value;
      if (Date.now() >= deadline) {
        if (orUndefined) return undefined;
        throw new Error(`página: ${what} não veio em ${ms} ms (último valor: ${JSON.stringify(value)?.slice(0, 400)})`);
      }
      await sleep(100);
    }
  }

  close() {
    this.ws.terminate();
  }
}
