// Small helpers shared by the built-in finders: the words just before a candidate (its
// cue) and whether a number belongs to an identifier rather than to a person.

// The text up to `width` characters before `start`, lower-cased, cut at a line break
// so a cue on the line above does not count.
export function before(text, start, width = 40) {
  const slice = text.slice(Math.max(0, start - width), start);
  const line = slice.lastIndexOf('\n');
  return (line >= 0 ? slice.slice(line + 1) : slice).toLowerCase();
}

export function after(text, end, width = 20) {
  const slice = text.slice(end, end + width);
  const line = slice.indexOf('\n');
  return (line >= 0 ? slice.slice(0, line) : slice).toLowerCase();
}

// Words that name the number after them as a reference of a system, not a person's.
const IDENTIFIER_CUE =
  /(?:\b(?:build|order|invoice|inv|ticket|issue|bug|case|ref|reference|tracking|version|ver|rev|revision|commit|pr|job|run|batch|lot|serial|sku|item|po|id|req|request|incident|txn|transaction)\.?|#|№)\s{0,3}(?:(?:no|nr|number|id)\.?\s{0,2})?[:#]?\s{0,2}$/;

// Words that name the number right after them as an ID or account number, so it is
// not also a phone number ("passport number is 924517683").
export const ID_CUE =
  /\b(?:account|acct|a\/c|iban|passport|ssn|social security|national insurance|ni|sort code|routing|bsn|aadhaar|dni|nie|nir|tax|vat|customer|member|policy|licen[cs]e)\b(?:\s[\p{L}.]+){0,2}[\s:#=-]{0,4}$/u;

// Letters that join digits into one word; other scripts (Chinese, Japanese, Korean)
// write numbers and addresses right against their words.
export const JOINING = '\\p{sc=Latin}\\p{sc=Greek}\\p{sc=Cyrillic}\\p{N}';

// Whether the number at [start, end) is part of an identifier: "#4938-2211",
// "build 20240512.4", "order 4111 …", "v2.3.1", "PRJ-20451".
export function insideIdentifier(text, start, end) {
  const prev = text[start - 1];
  if (prev === '#' || prev === '_' || prev === '/' || prev === '\\') return true;
  if (/^\p{L}-$/u.test(text.slice(start - 2, start))) return true;
  const next = text.slice(end, end + 2);
  if (/^[._-]\d|^_/.test(next)) return true;
  return IDENTIFIER_CUE.test(before(text, start, 30));
}

const NON_ASCII_LETTER = /[\p{L}\p{M}]/u;
const MAX_WORD = 64;

// Scripts written without spaces between words (Thai, Lao, Myanmar, Khmer, Chinese,
// Japanese, Korean): their letters end a word, so a cue or a token written right against
// them ("密钥AKIA…", "护照passport") is still a word of its own.
const spaceless = (code) =>
  (code >= 0x0e00 && code <= 0x0eff) ||
  (code >= 0x1000 && code <= 0x109f) ||
  (code >= 0x1100 && code <= 0x11ff) ||
  (code >= 0x1780 && code <= 0x17ff) ||
  (code >= 0x2e80 && code <= 0xa4cf) ||
  (code >= 0xac00 && code <= 0xd7ff) ||
  (code >= 0xf900 && code <= 0xfaff) ||
  (code >= 0xff66 && code <= 0xffdc);

// Characters of hex, base64, base64url, JWTs and key ids. A CSV row or a URL's query
// ("John,Smith,…", "?first=Priya&last=…") has others and is read as text.
const NOT_TOKEN = /[^A-Za-z0-9+/=_.~-]/;

// What a text holds, read once before the finders run, so that a finder whose trigger
// characters or cue words are absent costs nothing: flags for the characters that start
// shaped values, and its words (runs of two to 64 letters, lower case, in scripts that
// space their words) as a Set, made the first time a finder asks.
export class TextSummary {
  #lowered;
  #words = null;

  constructor(text) {
    // Each a native scan; the first also makes a text built by joining pieces one flat
    // string, which the loop over its words below reads far faster.
    this.digit = /\d/.test(text);
    this.at = text.includes('@');
    this.blank = /[ \t\r\n]/.test(text);
    this.assign = text.includes('=');
    this.colon = text.includes(':');
    this.wide = /[^\x00-\x7f]/.test(text);
    const lowered = text.toLowerCase();
    this.#lowered = lowered;
    // (any letter outside ASCII may be a capital)
    this.upper = lowered !== text || this.wide;
    // A run longer than a word of only those characters is a machine token (a key, a
    // hash), not prose with names or an address in it.
    this.token = !this.blank && text.length > MAX_WORD && !NOT_TOKEN.test(text);
  }

  get words() {
    if (this.#words) return this.#words;
    const text = this.#lowered;
    const words = new Set();
    let start = -1;
    for (let i = 0; i <= text.length; i += 1) {
      const code = i < text.length ? text.charCodeAt(i) : 32;
      const letter = (code >= 97 && code <= 122) || (code > 0x7f && !spaceless(code) && NON_ASCII_LETTER.test(text[i]));
      if (letter) {
        if (start < 0) start = i;
      } else if (start >= 0) {
        const length = i - start;
        if (length >= 2 && length <= MAX_WORD) words.add(text.slice(start, i));
        start = -1;
      }
    }
    this.#words = words;
    return words;
  }

  // Whether any of the words (lower case) is in the text.
  hasAny(list) {
    const words = this.words;
    for (const word of list) if (words.has(word)) return true;
    return false;
  }

  // Whether a word of the text starts with (or holds) any of the parts (lower case).
  hasPrefix(parts) {
    for (const word of this.words) for (const part of parts) if (word.startsWith(part)) return true;
    return false;
  }

  hasPart(parts) {
    for (const word of this.words) for (const part of parts) if (word.includes(part)) return true;
    return false;
  }
}

// The summary of a text, or the one a caller already made.
export const summarize = (text, summary) => (summary instanceof TextSummary ? summary : new TextSummary(text));
