// Debian's headless Chromium as a WebRTC peer for the end-to-end tests. Chromium gathers no ICE
// candidate in a namespace that has only a loopback interface, so the namespace the test makes
// gets a veth pair with an address of its own and a default route through it: the route only
// serves address selection, its gateway exists nowhere, and nothing leaves the namespace.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createNetns, netnsUnavailable } from './netns.mjs';

export const CHROMIUM = process.env.WENDMARK_CHROMIUM ?? '/usr/bin/chromium';

const FLAGS = [
  '--headless=new',
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-dev-shm-usage',
  '--allow-loopback-in-peer-connection',
  '--disable-features=WebRtcHideLocalIpsWithMdns',
];

// Why Chromium cannot run here, or null when it can.
export function chromiumUnavailable() {
  try {
    fs.accessSync(CHROMIUM, fs.constants.X_OK);
    return null;
  } catch {
    return `chromium não encontrado (${CHROMIUM}); instale com scripts/setup`;
  }
}

// Why the WebRTC scenarios cannot run here (Chromium, root, namespaces), or null.
export async function webrtcUnavailable() {
  return chromiumUnavailable() ?? (await netnsUnavailable());
}

// A fresh namespace (removed when the test ends) in which Chromium finds an address to gather.
export async function createWebrtcNetns(t, label = 'wm-rtc') {
  const ns = await createNetns(t, label);
  const ip = (...args) => ns.run('ip', args);
  await ip('link', 'add', 'rtc0', 'type', 'veth', 'peer', 'name', 'rtc1');
  await ip('addr', 'add', '10.99.0.1/24', 'dev', 'rtc0');
  await ip('link', 'set', 'rtc0', 'up');
  await ip('link', 'set', 'rtc1', 'up');
  await ip('route', 'add', 'default', 'via', '10.99.0.2', 'dev', 'rtc0');
  return ns;
}

// Starts Chromium on `url`. `prefix` runs it elsewhere (['ip', 'netns', 'exec', NS]); `args` are more
// flags (a DevTools port, say). Chromium and everything it started are killed after `lifeMs` at the
// latest, or by kill(). `onLog` gets its stderr.
export function launchChromium({ url, prefix = [], args = [], lifeMs = 120_000, onLog = () => {} }) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'wm-chromium-'));
  // timeout(1) bounds its life even when this process dies without cleaning up; the process group
  // (its own) takes the renderers and helpers along.
  const lifeS = String(Math.ceil(lifeMs / 1000));
  const argv = [...prefix, 'timeout', '-k', '5', lifeS, CHROMIUM, ...FLAGS, ...args, `--user-data-dir=${profile}`, url];
  const child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  child.stderr.setEncoding('utf8').on('data', onLog);
  child.on('error', (err) => onLog(`chromium: ${err.message}\n`));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  let gone = false;
  const killGroup = (sig) => {
    try {
      process.kill(-child.pid, sig);
    } catch {}
  };
  const kill = async () => {
    if (!gone) {
      gone = true;
      clearTimeout(timer);
      killGroup('SIGTERM');
      const late = setTimeout(() => killGroup('SIGKILL'), 3000);
      await exited;
      clearTimeout(late);
      // Helpers that outlived the browser.
      killGroup('SIGKILL');
      process.removeListener('exit', onExit);
    }
    fs.rmSync(profile, { recursive: true, force: true });
  };
  const timer = setTimeout(kill, lifeMs + 6000);
  timer.unref();
  const onExit = () => killGroup('SIGKILL');
  process.on('exit', onExit);
  return { child, exited, kill };
}
