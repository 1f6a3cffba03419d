// Line logger for the sidecar: "time level target: message" on standard error.
// The level comes from NIMBUSWARD_SIDECAR_LOG (error, warn, info, debug; default info).

const LEVELS = { error: 0, warn: 1, info: 2, debug: 3 };

export function createLogger({ level = 'info', target = 'nimbusward_sidecar', write } = {}) {
  const threshold = LEVELS[level] ?? LEVELS.info;
  const sink = write ?? ((line) => process.stderr.write(`${line}\n`));
  const emit = (name) => (message) => {
    if (LEVELS[name] > threshold) return;
    sink(`${new Date().toISOString()} ${name.toUpperCase()} ${target}: ${message}`);
  };
  return { error: emit('error'), warn: emit('warn'), info: emit('info'), debug: emit('debug') };
}

// Collects log lines in memory; used where a caller wants to look at what was said.
export function createMemoryLogger() {
  const lines = [];
  const logger = createLogger({ level: 'debug', write: (line) => lines.push(line) });
  return Object.assign(logger, { lines });
}
