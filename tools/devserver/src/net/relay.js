import { pipeline } from 'node:stream';

// Relays bytes both ways between two duplex streams (sockets, mux streams).
// When one side's input ends, the other side's output is ended (a half close:
// TCP FIN, or mux FIN), and the opposite direction keeps flowing until it ends
// too. An error on either side tears both down. onDone(err) runs once both
// directions are finished.
export function relay(a, b, onDone) {
  let left = 2;
  let firstErr = null;
  const finish = (err) => {
    if (err && !firstErr) {
      firstErr = err;
      a.destroy();
      b.destroy();
    }
    if (--left === 0) onDone?.(firstErr);
  };
  pipeline(a, b, finish);
  pipeline(b, a, finish);
}
