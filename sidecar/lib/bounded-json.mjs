// Text and JSON from outside (request bodies, files): bounded in depth before a parser
// builds anything, and well-formed, without lone surrogates or NUL characters, which
// an escape such as "\ud800" or "\u0000" would otherwise let in.

export const JSON_DEPTH_LIMIT = 64;

export class JsonDepthError extends Error {}

// Lone surrogates (a high one not followed by a low one, a low one not preceded by a
// high one) and NUL.
const ILL_FORMED = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]|\u0000/g;

// The text with lone surrogates and NUL characters dropped.
export function wellFormed(text) {
  return typeof text === 'string' && (!text.isWellFormed?.() || text.includes('\u0000'))
    ? text.replace(ILL_FORMED, '')
    : text;
}

const QUOTE = 0x22;
const BACKSLASH = 0x5c;
const OPEN_BRACE = 0x7b;
const OPEN_BRACKET = 0x5b;
const CLOSE_BRACE = 0x7d;
const CLOSE_BRACKET = 0x5d;

// Whether the objects and arrays of a JSON text nest deeper than `limit`, found in
// one pass over its bytes (a Buffer) or UTF-16 units (a string) without parsing. The
// characters it looks at are ASCII, which never occur inside a longer UTF-8 sequence.
export function jsonNestingExceeds(source, limit = JSON_DEPTH_LIMIT) {
  return typeof source === 'string' ? exceedsIn(source, limit, true) : exceedsIn(source, limit, false);
}

function exceedsIn(source, limit, text) {
  let depth = 0;
  let inString = false;
  const length = source.length;
  for (let i = 0; i < length; i++) {
    const c = text ? source.charCodeAt(i) : source[i];
    if (inString) {
      if (c === BACKSLASH) i++;
      else if (c === QUOTE) inString = false;
    } else if (c === QUOTE) {
      inString = true;
    } else if (c === OPEN_BRACE || c === OPEN_BRACKET) {
      if (++depth > limit) return true;
    } else if (c === CLOSE_BRACE || c === CLOSE_BRACKET) {
      depth--;
    }
  }
  return false;
}

// Strings are cleaned as they are made; an object, once its members are done, is
// rebuilt (in the same order) only when a member name needs cleaning, so that no two
// names differ only by what was dropped.
function revive(key, value) {
  if (typeof value === 'string') return wellFormed(value);
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return value;
  const names = Object.keys(value);
  if (names.every((name) => wellFormed(name) === name)) return value;
  const clean = {};
  for (const name of names) {
    const cleanName = wellFormed(name);
    // Defined, not assigned: a member named "__proto__" stays a member.
    if (!Object.hasOwn(clean, cleanName)) {
      const member = { value: value[name], enumerable: true, writable: true, configurable: true };
      Object.defineProperty(clean, cleanName, member);
    }
  }
  return clean;
}

// Decoded UTF-8 is well-formed and JSON forbids raw control characters in strings, so
// only these escapes can bring in a surrogate or NUL (a preceding backslash merely
// sends an innocent text the slow way).
const RISKY_ESCAPE = /\\u(?:[dD][89a-fA-F][0-9a-fA-F]{2}|0000)/;

// JSON.parse for text from outside: refuses nesting deeper than `depthLimit` before
// parsing (JsonDepthError), and returns every string well-formed.
export function parseBoundedJson(text, depthLimit = JSON_DEPTH_LIMIT) {
  if (jsonNestingExceeds(text, depthLimit)) {
    throw new JsonDepthError(`nested deeper than ${depthLimit} levels`);
  }
  const risky = RISKY_ESCAPE.test(text) || !text.isWellFormed?.();
  return risky ? JSON.parse(text, revive) : JSON.parse(text);
}
