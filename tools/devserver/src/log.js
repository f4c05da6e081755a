// Human-readable log lines for the console: time, level, message, key=value.

function formatValue(v) {
  const s = v instanceof Error ? v.message : typeof v === 'string' ? v : JSON.stringify(v);
  return s === '' || /[\s="]/.test(s) ? JSON.stringify(s) : s;
}

export function createLogger(stream, { debug = false } = {}) {
  const write = (level, msg, fields = {}) => {
    const parts = [new Date().toISOString(), level, msg];
    for (const [k, v] of Object.entries(fields)) if (v !== undefined) parts.push(`${k}=${formatValue(v)}`);
    stream.write(parts.join(' ') + '\n');
  };
  return {
    debug: debug ? (m, f) => write('DEBUG', m, f) : () => {},
    info: (m, f) => write('INFO', m, f),
    warn: (m, f) => write('WARN', m, f),
    error: (m, f) => write('ERROR', m, f),
  };
}

const noop = () => {};
export const silentLogger = Object.freeze({ debug: noop, info: noop, warn: noop, error: noop });
