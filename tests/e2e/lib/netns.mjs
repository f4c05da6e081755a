// A network namespace made by the test itself (needs root and `ip netns`), with only its own
// loopback up. Programs run inside with `ip netns exec`; the test, outside, reaches a TCP port
// inside through a bridge, and programs inside reach a server of the test through a forward (both
// over Unix sockets: files cross namespaces, packets do not). nftables rules
// go into the namespace only. Everything is removed when the test ends.
import { execFile, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { once } from 'node:events';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { REPO } from './agent.mjs';
import { splice } from './ns-helper.mjs';

const HELPER = fileURLToPath(new URL('./ns-helper.mjs', import.meta.url));
const DEVSERVER = path.join(REPO, 'tools/devserver/src/main.js');

const run = (cmd, args) =>
  promisify(execFile)(cmd, args).then(
    ({ stdout }) => stdout,
    (e) => {
      throw new Error(`${cmd} ${args.join(' ')}: ${(e.stderr || e.message).trim()}`);
    },
  );

// Why namespaces cannot be used here, or null when they can (checked by making one).
export async function netnsUnavailable({ nft = false } = {}) {
  if (process.platform !== 'linux') return 'namespaces de rede só existem no Linux';
  if (process.getuid?.() !== 0) return 'precisa de root para criar um namespace de rede';
  const probe = `wm-e2e-probe-${process.pid}`;
  try {
    await run('ip', ['netns', 'add', probe]);
  } catch (err) {
    return `ip netns indisponível: ${err.message}`;
  }
  try {
    if (nft) await run('ip', ['netns', 'exec', probe, 'nft', 'list', 'ruleset']);
  } catch (err) {
    return `nft indisponível: ${err.message}`;
  } finally {
    await run('ip', ['netns', 'del', probe]).catch(() => {});
  }
  return null;
}

// Resolves with the first line a child writes on stdout; rejects when it exits first.
function firstLine(child, stderr, what) {
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.setEncoding('utf8').on('data', (c) => {
      out += c;
      if (out.includes('\n')) resolve(out.slice(0, out.indexOf('\n')));
    });
    child.once('exit', (code) => reject(new Error(`${what} saiu com ${code}: ${stderr()}`)));
  });
}

export class Netns {
  constructor(t, name) {
    this.name = name;
    this.prefix = ['ip', 'netns', 'exec', name];
    this.children = new Set();
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'wm-ns-'));
    this.servers = [];
    t.after(() => this.remove());
  }

  // Runs a command inside to completion; resolves with its stdout.
  run(cmd, args) {
    return run('ip', ['netns', 'exec', this.name, cmd, ...args]);
  }

  // Starts a long-running program inside (stdin a pipe: closing it ends our helpers).
  spawn(cmd, args) {
    const child = spawn('ip', ['netns', 'exec', this.name, cmd, ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
    this.children.add(child);
    child.once('exit', () => this.children.delete(child));
    let stderr = '';
    child.stderr.setEncoding('utf8').on('data', (c) => (stderr += c));
    child.on('error', () => {});
    return { child, stderr: () => stderr };
  }

  // The development server with its panel, relay and STUN server, inside; resolves with its
  // ready line ({edge, http, panel, relay, stun}: addresses inside the namespace).
  async devServer(args = []) {
    const { child, stderr } = this.spawn(process.execPath, [DEVSERVER, '--panel-listen', '127.0.0.1:0', '--exit-with-stdin', ...args]);
    const ready = JSON.parse(await firstLine(child, stderr, 'o servidor de desenvolvimento'));
    return { ready, child, stderr };
  }

  // A TCP echo server on the namespace's 127.0.0.1; resolves with its port.
  async echoServer() {
    const { child, stderr } = this.spawn(process.execPath, [HELPER, 'echo']);
    return Number(await firstLine(child, stderr, 'o servidor de eco'));
  }

  // A port on this side's 127.0.0.1 whose connections reach host:port as seen from inside.
  async bridge(host, port) {
    const sock = path.join(this.dir, `ponte-${this.servers.length}.sock`);
    const { child, stderr } = this.spawn(process.execPath, [HELPER, 'bridge', sock, host, String(port)]);
    await firstLine(child, stderr, 'a ponte');
    const server = net.createServer({ allowHalfOpen: true }, (outer) => {
      splice(outer, net.connect({ path: sock, allowHalfOpen: true }));
    });
    const sockets = new Set();
    server.on('connection', (s) => {
      sockets.add(s);
      s.on('close', () => sockets.delete(s));
    });
    server.listen(0, '127.0.0.1');
    await once(server, 'listening');
    this.servers.push({ server, sockets });
    return server.address().port;
  }

  // A port on the namespace's 127.0.0.1 whose connections reach the Unix socket `sock` (a server
  // this side listens on): how programs inside reach the test.
  async forward(sock) {
    const { child, stderr } = this.spawn(process.execPath, [HELPER, 'forward', sock]);
    return Number(await firstLine(child, stderr, 'o encaminhamento'));
  }

  // Loads an nftables ruleset text into the namespace.
  async nft(text) {
    const file = path.join(this.dir, `regras-${crypto.randomBytes(4).toString('hex')}.nft`);
    fs.writeFileSync(file, text);
    await this.run('nft', ['-f', file]);
  }

  async remove() {
    for (const { server, sockets } of this.servers) {
      server.close();
      for (const s of sockets) s.destroy();
    }
    for (const child of this.children) {
      child.stdin.end();
      child.kill('SIGTERM');
    }
    await run('ip', ['netns', 'del', this.name]).catch(() => {});
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// A fresh namespace, its loopback up; removed (with what runs inside) when the test ends.
export async function createNetns(t, label = 'wm-e2e') {
  const name = `${label}-${process.pid}-${crypto.randomBytes(3).toString('hex')}`;
  await run('ip', ['netns', 'add', name]);
  const ns = new Netns(t, name);
  await run('ip', ['-n', name, 'link', 'set', 'lo', 'up']);
  return ns;
}
