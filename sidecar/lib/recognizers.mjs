// The built-in detection ("Rampart model"): e-mail addresses, phone numbers, card
// numbers (Luhn and issuer), IBANs (check digits), IP addresses, ages and birth dates,
// body weight, medical conditions, ID and account numbers, passwords and keys, and
// names and places from the word lists of the compromise lexicon, plus custom entities
// as whole words in any letter case. Findings that overlap are resolved longest first.
// Every finder reads the text in time linear in its length: its patterns start only
// where a token starts and repeat a bounded number of times.
//
// compromise's own tagger takes 10-25 ms per kilobyte, too slow to sit in front of
// every prompt; its lexicon of first names, last names, cities, countries and regions
// is used instead with a scan over capitalised words that costs microseconds.
import { createRequire } from 'node:module';
import { createRestorer } from './restore.mjs';
import { findAges, findBirthDates } from './find-ages.mjs';
import { findCards } from './find-cards.mjs';
import { findConditions } from './find-conditions.mjs';
import { findIdNumbers } from './find-ids.mjs';
import { findIps } from './find-ips.mjs';
import { currentPhoneRegions, findPhones } from './find-phones.mjs';
import { findSecrets } from './find-secrets.mjs';
import { findWeights } from './find-weight.mjs';
import { TextSummary } from './find-common.mjs';

export { luhnValid } from './find-cards.mjs';
export { DEFAULT_PHONE_REGIONS, setPageLanguages } from './find-phones.mjs';
import { findNamesAndPlaces as findPeopleAndPlaces, loadNameLexicon } from './names.mjs';
import { findAddresses } from './addresses.mjs';
import { loadWordLists } from './word-lists.mjs';

const require = createRequire(import.meta.url);

// kind -> the category it belongs to and the label the activity log shows.
export const KINDS = Object.freeze({
  email: { category: 'email', label: 'Email' },
  phone: { category: 'phone', label: 'Phone' },
  card: { category: 'financial', label: 'Card number' },
  iban: { category: 'financial', label: 'IBAN' },
  ip: { category: 'ipAddress', label: 'IP address' },
  name: { category: 'name', label: 'Name' },
  location: { category: 'location', label: 'Place' },
  address: { category: 'location', label: 'Address' },
  age: { category: 'age', label: 'Age' },
  birthDate: { category: 'age', label: 'Birth date' },
  weight: { category: 'weight', label: 'Body weight' },
  condition: { category: 'medicalCondition', label: 'Medical condition' },
  ssn: { category: 'idNumber', label: 'Social Security number' },
  nino: { category: 'idNumber', label: 'National Insurance number' },
  passport: { category: 'idNumber', label: 'Passport number' },
  account: { category: 'idNumber', label: 'Account number' },
  dni: { category: 'idNumber', label: 'DNI/NIE' },
  bsn: { category: 'idNumber', label: 'BSN' },
  aadhaar: { category: 'idNumber', label: 'Aadhaar number' },
  nir: { category: 'idNumber', label: 'Social security number (FR)' },
  secret: { category: 'secret', label: 'Password or key' },
  custom: { category: 'custom', label: 'Custom' },
});

let libraries = null;

// Loads the phone and IBAN libraries and the word lists once per process.
export function loadLibraries() {
  if (libraries) return libraries;
  const { PhoneNumberUtil } = require('google-libphonenumber');
  const ibantools = require('ibantools');
  const { firstNames, lastNames, places, otherWords } = loadWordLists();
  loadNameLexicon();
  libraries = { phoneUtil: PhoneNumberUtil.getInstance(), ibantools, firstNames, lastNames, places, otherWords };
  return libraries;
}

// Starts only where a token starts, with bounded parts, so a long token without an
// "@" is read once instead of once from each of its positions.
// Its parts are in scripts that join letters into words (Latin, Greek, Cyrillic), so an
// address written against Chinese or Korean text ("邮箱是a@b.cn", "a@b.kr입니다") ends
// where it should.
const EMAIL =
  /(?<![\p{sc=Latin}\p{sc=Greek}\p{sc=Cyrillic}\p{N}._%+-])[\p{sc=Latin}\p{sc=Greek}\p{sc=Cyrillic}\p{N}._%+-]{1,64}@[\p{sc=Latin}\p{sc=Greek}\p{sc=Cyrillic}\p{N}-]{1,63}(?:\.[\p{sc=Latin}\p{sc=Greek}\p{sc=Cyrillic}\p{N}-]{1,63}){0,8}\.[\p{sc=Latin}\p{sc=Cyrillic}]{2,24}(?![\p{sc=Latin}\p{sc=Greek}\p{sc=Cyrillic}\p{N}])/gu;
const IBAN = /(?<![\p{L}\p{N}])[A-Z]{2}\d{2}(?: ?[A-Z0-9]){11,32}/gu;

// Whether the "…@host" at `start` is the password and host of "scheme://user:password@host"
// (a secret, not an address). Looks back a bounded way, at a string search's cost.
function urlPassword(text, start) {
  if (text[start - 1] !== ':') return false;
  const slice = text.slice(Math.max(0, start - 160), start - 1);
  const scheme = slice.lastIndexOf('://');
  return scheme >= 0 && !/[\s/@:]/.test(slice.slice(scheme + 3));
}

function* findEmails(text) {
  for (const match of text.matchAll(EMAIL)) {
    if (urlPassword(text, match.index)) {
      yield null;
      continue;
    }
    let value = match[0].replace(/[.-]+$/, '');
    yield value.startsWith('.') ? null : { start: match.index, end: match.index + value.length, kind: 'email' };
  }
}

function* findIbans(text, { ibantools }) {
  for (const match of text.matchAll(IBAN)) {
    const country = match[0].slice(0, 2);
    const length = ibantools.countrySpecs[country]?.chars;
    yield null;
    if (!length) continue;
    // Take exactly as many characters as the country's IBANs have.
    let taken = 0;
    let end = 0;
    while (end < match[0].length && taken < length) {
      if (match[0][end] !== ' ') taken += 1;
      end += 1;
    }
    if (taken !== length) continue;
    const after = text[match.index + end];
    if (after !== undefined && /[\p{L}\p{N}]/u.test(after)) continue;
    if (!ibantools.isValidIBAN(match[0].slice(0, end).replace(/ /g, ''))) continue;
    yield { start: match.index, end: match.index + end, kind: 'iban' };
  }
}

// Resolves overlapping findings: the longest wins, then the earliest. Each position of
// the text is claimed once, so the cost is the total length of the findings.
export function resolveOverlaps(findings) {
  const sorted = [...findings].sort((a, b) => b.end - b.start - (a.end - a.start) || a.start - b.start);
  let size = 0;
  for (const finding of sorted) size = Math.max(size, finding.end);
  const claimed = new Uint8Array(size);
  const taken = [];
  for (const finding of sorted) {
    let free = true;
    for (let at = finding.start; at < finding.end && free; at += 1) free = claimed[at] === 0;
    if (!free) continue;
    claimed.fill(1, finding.start, finding.end);
    taken.push(finding);
  }
  return taken.sort((a, b) => a.start - b.start);
}

// Custom entities: [{ value, category, substitute }]; found as whole words in any case.
export function entityMatcher(entities) {
  const matcher = createRestorer(entities.map((entity, index) => [entity.value, index]));
  return (text) =>
    matcher.matches(text).map((match) => ({
      start: match.start,
      end: match.end,
      kind: 'custom',
      entity: entities[match.index],
    }));
}

// Full-width forms ("０９０－１２３４", "ann＠example.org", the ideographic space) and the
// digits of Arabic, Persian and Devanagari text, as their ASCII counterparts: one code
// unit for one, so a finding's offsets hold in the text as written.
const FOLDABLE = /[\uff01-\uff5e\u3000\u0660-\u0669\u06f0-\u06f9\u0966-\u096f]/;

const UTF16 = new TextDecoder('utf-16le', { ignoreBOM: true });

export function asciiForms(text) {
  if (!FOLDABLE.test(text)) return text;
  // (one typed pass and a native decode: a callback per character costs ten times more)
  const codes = new Uint16Array(text.length);
  for (let i = 0; i < text.length; i += 1) {
    let code = text.charCodeAt(i);
    if (code === 0x3000) code = 32;
    else if (code >= 0xff01 && code <= 0xff5e) code -= 0xfee0;
    else if (code >= 0x0660 && code <= 0x0669) code -= 0x0660 - 48;
    else if (code >= 0x06f0 && code <= 0x06f9) code -= 0x06f0 - 48;
    else if (code >= 0x0966 && code <= 0x096f) code -= 0x0966 - 48;
    codes[i] = code;
  }
  return UTF16.decode(codes);
}

// Every candidate of the built-in model in turn: a finding, or null for a candidate
// that was looked at and rejected (a point where a caller may pause).
// The text is read once for what it holds (digits, "@", its words), and a finder whose
// trigger characters or cue words are absent is not run at all.
function* candidates(written, { entities = [], phoneRegions = currentPhoneRegions(), matchEntities } = {}) {
  const text = asciiForms(written);
  const libs = loadLibraries();
  const holds = new TextSummary(text);
  if (holds.at) yield* findEmails(text);
  if (holds.digit) {
    yield* findCards(text, holds);
    if (holds.upper) yield* findIbans(text, libs);
  }
  yield* findIps(text, holds);
  if (holds.digit) {
    yield* findPhones(text, libs, phoneRegions, holds);
    yield* findAges(text, holds);
    yield* findBirthDates(text, holds);
    yield* findWeights(text, holds);
  }
  yield* findConditions(text, holds);
  yield* findIdNumbers(text, holds);
  yield* findSecrets(text, libs, holds);
  // A machine token (hex, base64, a key) has no names in it.
  if (!holds.token) yield* findPeopleAndPlaces(text, libs, holds);
  if (holds.digit) yield* findAddresses(text, libs, holds);
  yield* (matchEntities ?? entityMatcher(entities))(written);
}

function settle(text, findings) {
  return resolveOverlaps(findings).map((finding) => ({ ...finding, text: text.slice(finding.start, finding.end) }));
}

// Finds the private values of a text with the built-in model. Returns findings
// { start, end, kind, text, entity? }, ordered and without overlaps.
export function detectBuiltin(text, options = {}) {
  const findings = [];
  for (const finding of candidates(text, options)) if (finding) findings.push(finding);
  return settle(text, findings);
}

const nextTurn = () => new Promise((resolve) => setImmediate(resolve));

// The same, giving the event loop a turn whenever sliceMs have passed, so that a long
// prompt does not keep the sidecar from answering meanwhile.
export async function detectBuiltinAsync(text, { sliceMs = 8, now = () => performance.now(), pause = nextTurn, ...options } = {}) {
  const findings = [];
  let sliceStart = now();
  let seen = 0;
  for (const finding of candidates(text, options)) {
    if (finding) findings.push(finding);
    seen += 1;
    if (seen % 64 === 0 && now() - sliceStart >= sliceMs) {
      await pause();
      sliceStart = now();
    }
  }
  await pause();
  return settle(text, findings);
}
