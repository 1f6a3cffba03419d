// ID and account numbers, each with its own rule: US Social Security numbers (area,
// group and serial rules), UK National Insurance numbers (allowed prefixes), Spanish
// DNI and NIE (check letter), Dutch BSN (eleven test), Indian Aadhaar (Verhoeff), French
// NIR (key mod 97), and passport and bank account numbers after a word that names them.
// Numbers without a check of their own, or whose check passes by chance too often,
// need a cue.
import { before, summarize } from './find-common.mjs';

// ---- Check rules -----------------------------------------------------------------------

export function ssnValid(digits) {
  if (!/^\d{9}$/.test(digits)) return false;
  const area = Number(digits.slice(0, 3));
  return area !== 0 && area !== 666 && area < 900 && digits.slice(3, 5) !== '00' && digits.slice(5) !== '0000';
}

const NINO_FIRST = 'ABCEGHJKLMNOPRSTWXYZ';
const NINO_SECOND = 'ABCEGHJKLMNPRSTWXYZ';
const NINO_BANNED = new Set(['BG', 'GB', 'KN', 'NK', 'NT', 'TN', 'ZZ']);
export function ninoValid(compact) {
  const value = compact.toUpperCase();
  return /^[A-Z]{2}\d{6}[A-D]$/.test(value) && NINO_FIRST.includes(value[0]) && NINO_SECOND.includes(value[1]) &&
    !NINO_BANNED.has(value.slice(0, 2));
}
export const NINO_LETTERS = { first: NINO_FIRST, second: NINO_SECOND, banned: NINO_BANNED };

export const DNI_LETTERS = 'TRWAGMYFPDXBNJZSQVHLCKE';
export function dniValid(compact) {
  const value = compact.toUpperCase();
  const match = /^([XYZ]?)(\d{7,8})([A-Z])$/.exec(value);
  if (!match || (match[1] ? match[2].length !== 7 : match[2].length !== 8)) return false;
  const number = Number(`${match[1] ? 'XYZ'.indexOf(match[1]) : ''}${match[2]}`);
  return DNI_LETTERS[number % 23] === match[3];
}

export function bsnValid(digits) {
  if (!/^\d{9}$/.test(digits) || /^0+$/.test(digits)) return false;
  let sum = 0;
  for (let i = 0; i < 8; i += 1) sum += (9 - i) * Number(digits[i]);
  return (sum - Number(digits[8])) % 11 === 0;
}

const VERHOEFF_D = [
  [0, 1, 2, 3, 4, 5, 6, 7, 8, 9], [1, 2, 3, 4, 0, 6, 7, 8, 9, 5], [2, 3, 4, 0, 1, 7, 8, 9, 5, 6],
  [3, 4, 0, 1, 2, 8, 9, 5, 6, 7], [4, 0, 1, 2, 3, 9, 5, 6, 7, 8], [5, 9, 8, 7, 6, 0, 4, 3, 2, 1],
  [6, 5, 9, 8, 7, 1, 0, 4, 3, 2], [7, 6, 5, 9, 8, 2, 1, 0, 4, 3], [8, 7, 6, 5, 9, 3, 2, 1, 0, 4],
  [9, 8, 7, 6, 5, 4, 3, 2, 1, 0],
];
const VERHOEFF_P = [
  [0, 1, 2, 3, 4, 5, 6, 7, 8, 9], [1, 5, 7, 6, 2, 8, 3, 0, 9, 4], [5, 8, 0, 3, 7, 9, 6, 1, 4, 2],
  [8, 9, 1, 6, 0, 4, 3, 5, 2, 7], [9, 4, 5, 3, 1, 2, 6, 8, 7, 0], [4, 2, 8, 6, 5, 7, 3, 9, 0, 1],
  [2, 7, 9, 3, 8, 0, 6, 4, 1, 5], [7, 0, 4, 6, 9, 1, 3, 2, 5, 8],
];
const VERHOEFF_INV = [0, 4, 3, 2, 1, 5, 9, 8, 7, 6];
function verhoeffState(digits, shift) {
  let c = 0;
  for (let i = 0; i < digits.length; i += 1) {
    c = VERHOEFF_D[c][VERHOEFF_P[(i + shift) % 8][Number(digits[digits.length - 1 - i])]];
  }
  return c;
}
export const verhoeffValid = (digits) => /^\d+$/.test(digits) && verhoeffState(digits, 0) === 0;
export const verhoeffDigit = (digits) => String(VERHOEFF_INV[verhoeffState(digits, 1)]);
export const aadhaarValid = (digits) => /^[2-9]\d{11}$/.test(digits) && verhoeffValid(digits);

// The NIR's key: 97 minus the first 13 characters mod 97, Corsica's 2A and 2B read as 19
// and 18.
export function nirKey(first13) {
  const numeric = first13.toUpperCase().replace(/^(\d{5})2A/, '$119').replace(/^(\d{5})2B/, '$118');
  if (!/^\d{13}$/.test(numeric)) return null;
  return String(97 - Number(BigInt(numeric) % 97n)).padStart(2, '0');
}
export function nirValid(compact) {
  const value = compact.toUpperCase();
  return /^[12]\d{4}(?:\d\d|2[AB])\d{6}\d{2}$/.test(value) && /^(?:0[1-9]|1[0-2]|[2-9]\d)$/.test(value.slice(3, 5)) &&
    nirKey(value.slice(0, 13)) === value.slice(13);
}

// ---- Finders -----------------------------------------------------------------------------

const SSN = /(?<![\p{L}\p{N}-])\d{3}([- ])\d{2}\1\d{4}(?![\p{L}\p{N}]|-\d)|(?<![\p{L}\p{N}])\d{9}(?![\p{L}\p{N}])/gu;
const SSN_CUE = /\b(?:ssn|ss#|ss no|social security(?: number| no)?|soc\.? sec\.?)\b[^\n\d]{0,12}$/i;
const NINO = /(?<![\p{L}\p{N}])[A-Z]{2} ?\d{2} ?\d{2} ?\d{2} ?[A-D](?![\p{L}\p{N}])/gu;
const DNI = /(?<![\p{L}\p{N}])(?:[XYZ]-?\d{7}|\d{8})-?[A-Z](?![\p{L}\p{N}])/gu;
const BSN = /(?<![\p{L}\p{N}])\d{4}\.?\d{2}\.?\d{3}(?![\p{L}\p{N}])|(?<![\p{L}\p{N}])\d{9}(?![\p{L}\p{N}])/gu;
const BSN_CUE = /\b(?:bsn|burgerservicenummer|sofinummer|sofi-nummer)\b[^\n\d]{0,12}$/i;
const AADHAAR = /(?<![\p{L}\p{N}])[2-9]\d{3}([ -]?)\d{4}\1\d{4}(?![\p{L}\p{N}]|[ -]\d)/gu;
const AADHAAR_CUE = /\b(?:aadhaar|aadhar|uidai|uid)\b[^\n\d]{0,12}$|आधार[^\n\d]{0,12}$/i;
const NIR = /(?<![\p{L}\p{N}])[12] ?\d{2} ?\d{2} ?(?:\d{2}|2[AB]) ?\d{3} ?\d{3} ?\d{2}(?![\p{L}\p{N}])/gu;
const PASSPORT_VALUE = /[A-Z0-9]{6,12}(?![\p{L}\p{N}])/uy;
const ACCOUNT_VALUE = /\d(?:\d|[ -](?=\d)){5,22}(?![\p{L}\p{N}])/uy;
// (written as a key of a record too: "passport_no=", "passportNumber", "\"account_number\": ")
const PASSPORT_CUE = /(?<![A-Za-z0-9])(?:passport|passeport|reisepass|pasaporte|paspoort|passaporto)(?:[\s_]?(?:no|nr|number|num|n°|#|nummer|numéro|número))?\.?["']?\s{0,2}(?:is\s)?[:#=]?\s{0,2}["']?$/i;
const ACCOUNT_CUE =
  /(?<![A-Za-z0-9])(?:(?:bank[\s_]?)?account(?:[\s_]?(?:no|nr|number|num|#))?|acct(?:[\s_]?(?:no|#))?|a\/c(?:\sno)?|sort code|routing(?: number)?|aba|kontonummer|konto(?:-?nr)?|bsb|numéro de compte|número de cuenta|rekeningnummer)\.?["']?\s{0,2}(?:is\s)?[:#=]?\s{0,2}["']?$/i;

const compact = (value) => value.replace(/[\s.-]/g, '');

function* ssns(text) {
  for (const match of text.matchAll(SSN)) {
    yield null;
    const digits = compact(match[0]);
    if (!ssnValid(digits)) continue;
    if (!match[1] && !SSN_CUE.test(before(text, match.index, 40))) continue;
    yield { start: match.index, end: match.index + match[0].length, kind: 'ssn' };
  }
}

function* simple(text, pattern, kind, valid, cue = null) {
  for (const match of text.matchAll(pattern)) {
    yield null;
    if (!valid(compact(match[0]), match)) continue;
    if (cue && !cue(match)) continue;
    yield { start: match.index, end: match.index + match[0].length, kind };
  }
}

// Passport and account numbers have no check of their own: they count right after
// their cue only, and must hold a digit.
function* cued(text, cue, valuePattern, kind, minDigits) {
  const anchor = new RegExp(cue.source.replace(/\$$/, ''), 'giu');
  for (const match of text.matchAll(anchor)) {
    yield null;
    valuePattern.lastIndex = match.index + match[0].length;
    const value = valuePattern.exec(text);
    if (!value || (value[0].match(/\d/g)?.length ?? 0) < minDigits) continue;
    yield { start: value.index, end: value.index + value[0].length, kind };
  }
}

const PASSPORT_WORDS = ['passport', 'passeport', 'reisepass', 'pasaporte', 'paspoort', 'passaporto'];
// Words of which every account cue but "a/c" holds one.
const ACCOUNT_WORDS = ['account', 'acct', 'sort', 'routing', 'aba', 'kontonummer', 'konto', 'bsb', 'compte', 'cuenta', 'rekeningnummer'];

export function* findIdNumbers(text, summary) {
  const holds = summarize(text, summary);
  if (!holds.digit) return;
  yield* ssns(text);
  yield* simple(text, NINO, 'nino', ninoValid);
  yield* simple(text, DNI, 'dni', dniValid);
  yield* simple(text, BSN, 'bsn', bsnValid, (match) => BSN_CUE.test(before(text, match.index, 40)));
  yield* simple(text, AADHAAR, 'aadhaar', aadhaarValid, (match) => match[1] !== '' || AADHAAR_CUE.test(before(text, match.index, 40)));
  yield* simple(text, NIR, 'nir', nirValid);
  if (holds.hasPart(PASSPORT_WORDS)) yield* cued(text, PASSPORT_CUE, PASSPORT_VALUE, 'passport', 2);
  if (holds.hasPart(ACCOUNT_WORDS) || /a\/c/i.test(text)) yield* cued(text, ACCOUNT_CUE, ACCOUNT_VALUE, 'account', 6);
}
