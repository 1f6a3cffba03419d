// What the application hands a sidecar it starts, on standard input and nowhere else
// (never in arguments, environment, files or logs): with NIMBUSWARD_TOKEN_STDIN "1"
// the access token comes first, one line of 64 lowercase hex digits, and with
// NIMBUSWARD_KEY_STDIN "1" the storage key follows, a line of the same form; then end
// of input. A missing or malformed token is fatal (the sidecar must not run open to
// every local program); a missing key only means nothing is remembered.
import { parseKeyInput, KEY_PROBLEM } from './storage-key.mjs';

const HEX_LINE = /^[0-9a-f]{64}$/;
const MAX_INPUT = 4096;

export const TOKEN_PROBLEM =
  'NIMBUSWARD_TOKEN_STDIN is "1" but standard input did not begin with one line of 64 lowercase hex digits';

// Splits what was read: { token, key, problem }. token is a string or null, key a
// 32-byte Buffer or null; problem names what was wrong, if anything.
export function parseHandover(text, { token: wantToken, key: wantKey }) {
  const lines = text.split('\n');
  if (lines.at(-1) === '') lines.pop();
  let token = null;
  if (wantToken) {
    const first = lines.shift();
    if (first === undefined || !HEX_LINE.test(first)) return { token: null, key: null, problem: TOKEN_PROBLEM };
    token = first;
  }
  if (!wantKey) return { token, key: null, problem: lines.length ? 'unexpected input after the access token' : null };
  const key = lines.length === 1 ? parseKeyInput(`${lines[0]}\n`) : null;
  return { token, key, problem: key ? null : KEY_PROBLEM };
}

// Reads standard input to its end (bounded in size and time) and parses it.
export function readHandover(stream, wanted, { waitMs = 10000 } = {}) {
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
      stream.off('error', onEnd);
      stream.pause?.();
      stream.destroy?.();
      chunks.length = 0;
      resolve(outcome);
    };
    const failed = (suffix = '') => ({
      token: null,
      key: null,
      problem: `${wanted.token ? TOKEN_PROBLEM : KEY_PROBLEM}${suffix}`,
    });
    const onData = (chunk) => {
      size += chunk.length;
      if (size > MAX_INPUT) finish(failed());
      else chunks.push(chunk);
    };
    const onEnd = () => finish(parseHandover(Buffer.concat(chunks).toString('latin1'), wanted));
    const timer = setTimeout(() => finish(failed(' (no end of input)')), waitMs);
    timer.unref?.();
    stream.on('data', onData);
    stream.on('end', onEnd);
    stream.on('error', onEnd);
  });
}
