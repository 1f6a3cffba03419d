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
