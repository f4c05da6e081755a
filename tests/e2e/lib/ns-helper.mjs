// Small programs the end-to-end tests run inside a network namespace (see netns.mjs):
//
//   node ns-helper.mjs echo                 a TCP echo server on 127.0.0.1 (half-close honoured);
//                                           prints its port
//   node ns-helper.mjs bridge SOCK HOST PORT  listens on the Unix socket SOCK and connects each
//                                           connection to HOST:PORT from inside the namespace;
//                                           prints "pronto"
//   node ns-helper.mjs forward SOCK         listens on 127.0.0.1 and connects each connection to
//                                           the Unix socket SOCK (a server outside); prints its port
//
// All run until stdin closes, so they go away with the test that started them.
import net from 'node:net';

// Pipes two sockets both ways, half-close included. When one fails, both go; when one is gone
// without having ended (destroyed), the other goes too.
export function splice(a, b) {
  a.pipe(b);
  b.pipe(a);
  for (const [x, y] of [[a, b], [b, a]]) {
    x.on('error', () => {
      a.destroy();
      b.destroy();
    });
    x.once('close', () => {
      if (!y.writableEnded) y.destroy();
    });
  }
}

function main([mode, ...args]) {
  let server;
  if (mode === 'echo') {
    server = net.createServer({ allowHalfOpen: true }, (s) => {
      s.on('error', () => s.destroy());
      s.pipe(s);
    });
    server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`));
  } else if (mode === 'bridge') {
    const [sock, host, port] = args;
    server = net.createServer({ allowHalfOpen: true }, (inner) => {
      const outer = net.connect({ host, port: Number(port), allowHalfOpen: true });
      splice(inner, outer);
    });
    server.listen(sock, () => process.stdout.write('pronto\n'));
  } else if (mode === 'forward') {
    const [sock] = args;
    server = net.createServer({ allowHalfOpen: true }, (inner) => {
      splice(inner, net.connect({ path: sock, allowHalfOpen: true }));
    });
    server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`));
  } else {
    process.stderr.write(`uso: ns-helper.mjs echo | bridge SOCK HOST PORT | forward SOCK\n`);
    process.exit(2);
  }
  process.stdin.on('end', () => process.exit(0));
  process.stdin.on('error', () => process.exit(0));
  process.stdin.resume();
}

if (import.meta.url === `file://${process.argv[1]}`) main(process.argv.slice(2));
