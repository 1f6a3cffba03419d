// The storage key arrives on standard input when NIMBUSWARD_KEY_STDIN is "1": one line
// of 64 lowercase hex digits, then end of input. The key is kept in memory only and
// never written anywhere, echoed or logged.

const KEY_LINE = /^[0-9a-f]{64}\n?$/;
const MAX_INPUT = 4096;

export const KEY_PROBLEM =
  'NIMBUSWARD_KEY_STDIN is "1" but standard input did not hold one line of 64 lowercase hex digits; ' +
  'running without a storage key, nothing will be remembered';

// Parses what was read; resolves to a 32-byte Buffer or null.
export function parseKeyInput(text) {
  return KEY_LINE.test(text) ? Buffer.from(text.slice(0, 64), 'hex') : null;
}

// Reads the key from a stream. Resolves to { key } or { key: null, problem }.
export function readStorageKey(stream, { waitMs = 10000 } = {}) {
  return new Promise((resolve) => {
    const chunks = [];
    let size = 0;
    let settled = false;
    const finish = (outcome) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      stream.off('data', onData);
      stream.off('end', onEnd);
      stream.off('error', onError);
      stream.pause?.();
      stream.destroy?.();
      resolve(outcome);
    };
    const onData = (chunk) => {
      size += chunk.length;
      if (size > MAX_INPUT) return finish({ key: null, problem: KEY_PROBLEM });
      chunks.push(chunk);
    };
    const onEnd = () => {
      const key = parseKeyInput(Buffer.concat(chunks).toString('latin1'));
      chunks.length = 0;
      finish(key ? { key } : { key: null, problem: KEY_PROBLEM });
    };
    const onError = () => finish({ key: null, problem: KEY_PROBLEM });
    const timer = setTimeout(() => finish({ key: null, problem: `${KEY_PROBLEM} (no end of input)` }), waitMs);
    timer.unref?.();
    stream.on('data', onData);
    stream.on('end', onEnd);
    stream.on('error', onError);
  });
}
