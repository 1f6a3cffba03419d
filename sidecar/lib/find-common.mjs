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

// Whether the number at [start, end) is part of an identifier: "#4938-2211",
// "build 20240512.4", "order 4111 …", "v2.3.1", "PRJ-20451".
export function insideIdentifier(text, start, end) {
  const prev = text[start - 1];
  if (prev === '#' || prev === '_' || prev === '/' || prev === '\\' || prev === '=' && /[\p{L}\p{N}_]=$/u.test(text.slice(start - 2, start))) return true;
  if (/^\p{L}-$/u.test(text.slice(start - 2, start))) return true;
  const next = text.slice(end, end + 2);
  if (/^[._-]\d|^_/.test(next)) return true;
  return IDENTIFIER_CUE.test(before(text, start, 30));
}
