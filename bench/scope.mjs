// The e2e helpers expect a test context for their cleanups (after, diagnostic); the benchmarks
// give them this one and close it at the end: cleanups run newest first, so that programs stop
// before their namespace goes, and one that fails does not keep the rest from running.
export class Scope {
  constructor() {
    this.cleanups = [];
  }
  after(fn) {
    this.cleanups.push(fn);
  }
  diagnostic(text) {
    process.stderr.write(`${text}\n`);
  }
  async close() {
    while (this.cleanups.length) {
      try {
        await this.cleanups.pop()();
      } catch (err) {
        process.stderr.write(`limpeza: ${err.message}\n`);
      }
    }
  }
}
