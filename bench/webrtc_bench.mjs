// WebRTC data channels: our answerer (the C++ rig) next to Chromium answering (the stand-in rig)
// in the same run, each against a headless Chromium page in a network namespace this script makes.
//
//   node bench/webrtc_bench.mjs [--runs N] [--mib M] [--rig PATH]   (scripts/bench webrtc; root)
//
// The rig is --rig or WENDMARK_WEBRTC_RIG; without one only the reference runs. Per run, a fresh
// page and rig:
//   abertura    milliseconds from the page's createOffer to its "screen" channel open
//   vazão       M MiB (default 64) sent by the rig to the page on a "bench" channel in 60,000-byte
//               binary messages, the sender keeping at most 4 MiB buffered
// The table shows the median of the runs and our figure over the reference's. The machine is
// shared: read the spread of a few runs, not one figure.
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { REPO } from '../tests/e2e/lib/agent.mjs';
import { createWebrtcNetns, launchChromium, webrtcUnavailable } from '../tests/e2e/lib/chromium.mjs';
import { Session, wsUnavailable } from '../tests/e2e/lib/webrtc-signal.mjs';
import { Scope } from './scope.mjs';

const STANDIN = path.join(REPO, 'tests/e2e/webrtc/standin-rig.mjs');
const MESSAGE = 60_000;

async function oneRun(ns, rig, bytes) {
  const scope = new Scope();
  try {
    const sock = path.join(ns.dir, `sinal-${Date.now()}.sock`);
    const s = await Session.start({
      listen: { path: sock },
      rig: { argv: [...ns.prefix, ...rig.argv] },
      config: { iceServers: [], iceTransportPolicy: 'all' },
      page: { channels: ['screen', 'input', 'bench'], iceServers: [], iceTransportPolicy: 'all' },
      waitRigReady: rig.announcesReady,
    });
    scope.after(() => s.close());
    const port = await ns.forward(sock);
    const browser = launchChromium({ url: Session.pageUrl(port), prefix: ns.prefix, lifeMs: 300_000 });
    scope.after(() => browser.kill());
    const open = await s.waitPage((e) => e.event === 'open' && e.label === 'screen', 30_000, 'a abertura de screen');
    await s.waitPage((e) => e.event === 'open' && e.label === 'bench', 10_000, 'a abertura de bench');
    const r = await s.cmd({ cmd: 'blast', bytes, size: MESSAGE, timeout: 280_000 }, 290_000);
    if (!r.ok) throw new Error(`${rig.name}: chegaram ${r.bytes} de ${bytes} bytes`);
    s.toRig({ type: 'close' });
    await s.rigExit(10_000).catch(() => {});
    return { openMs: open.ms, mbps: (r.bytes * 8) / (r.ms * 1000) };
  } finally {
    await scope.close();
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

function table(rows, ref) {
  const head = ['', 'abertura ms', '/ref', 'Mbit/s', '/ref', 'Mbit/s por rodada'];
  const widths = [22, 12, 8, 9, 8, 26];
  const line = (cells) => cells.map((c, i) => (i === 0 ? String(c).padEnd(widths[i]) : String(c).padStart(widths[i]))).join('');
  const out = [line(head)];
  for (const r of rows) {
    out.push(
      line([
        r.name,
        r.openMs.toFixed(0),
        (r.openMs / ref.openMs).toFixed(2),
        r.mbps.toFixed(0),
        (r.mbps / ref.mbps).toFixed(2),
        r.runs.map((x) => x.mbps.toFixed(0)).join(' '),
      ]),
    );
  }
  return out.join('\n');
}

async function main() {
  const { values } = parseArgs({
    options: {
      runs: { type: 'string', default: '3' },
      mib: { type: 'string', default: '64' },
      rig: { type: 'string', default: process.env.WENDMARK_WEBRTC_RIG ?? '' },
      help: { type: 'boolean', short: 'h' },
    },
  });
  const runs = Number(values.runs);
  const mib = Number(values.mib);
  if (values.help || !Number.isInteger(runs) || runs < 1 || runs > 20 || !Number.isInteger(mib) || mib < 1 || mib > 1024) {
    process.stderr.write('uso: webrtc_bench.mjs [--runs N (1-20)] [--mib M (1-1024)] [--rig CAMINHO]\n');
    process.exit(2);
  }
  const unavailable = wsUnavailable() ?? (await webrtcUnavailable());
  if (unavailable) {
    process.stderr.write(`${unavailable}\n`);
    process.exit(1);
  }
  const rigs = [];
  if (values.rig) {
    if (!fs.existsSync(values.rig)) {
      process.stderr.write(`rig não encontrado: ${values.rig}\n`);
      process.exit(1);
    }
    rigs.push({ name: 'nosso (rig C++)', argv: [path.resolve(values.rig)], announcesReady: false });
  } else {
    process.stderr.write('sem rig (--rig ou WENDMARK_WEBRTC_RIG): só a referência\n');
  }
  const ref = { name: 'Chromium (referência)', argv: [process.execPath, STANDIN, '300'], announcesReady: true };
  rigs.push(ref);

  const scope = new Scope();
  try {
    const ns = await createWebrtcNetns(scope, 'wm-rtcb');
    const rows = [];
    for (const rig of rigs) {
      const results = [];
      for (let i = 0; i < runs; i++) {
        const r = await oneRun(ns, rig, mib << 20);
        process.stderr.write(`${rig.name}: abertura ${r.openMs.toFixed(0)} ms, ${r.mbps.toFixed(0)} Mbit/s\n`);
        results.push(r);
      }
      rows.push({
        name: rig.name,
        openMs: median(results.map((r) => r.openMs)),
        mbps: median(results.map((r) => r.mbps)),
        runs: results,
      });
    }
    process.stdout.write(`${mib} MiB em mensagens de ${MESSAGE} bytes, mediana de ${runs} rodada(s)\n`);
    process.stdout.write(`${table(rows, rows.at(-1))}\n`);
  } finally {
    await scope.close();
  }
}

await main();
