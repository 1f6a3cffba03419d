// The storage key arrives on standard input when NIMBUSWARD_KEY_STDIN is "1": one line
// of 64 lowercase hex digits (after the access token's line, see handover.mjs), then end
// of input. The key is kept in memory only and never written anywhere, echoed or logged.

const KEY_LINE = /^[0-9a-f]{64}\n?$/;

export const KEY_PROBLEM =
  'NIMBUSWARD_KEY_STDIN is "1" but standard input did not hold one line of 64 lowercase hex digits; ' +
  'running without a storage key, nothing will be remembered';

// Parses what was read; resolves to a 32-byte Buffer or null.
export function parseKeyInput(text) {
  return KEY_LINE.test(text) ? Buffer.from(text.slice(0, 64), 'hex') : null;
}
