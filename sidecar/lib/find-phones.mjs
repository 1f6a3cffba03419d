// Phone numbers. International numbers ("+49 …", "0049 …") are checked on their own; a
// number in national format counts only when libphonenumber says it is valid for one of
// the regions tried: the user's own (from the locale of this process and, once
// attached, the languages of ChatGPT's page) first, then the largest markets.
import { ID_CUE, JOINING, after, before, insideIdentifier, summarize } from './find-common.mjs';

// The largest markets by users, tried after the user's own regions.
export const DEFAULT_PHONE_REGIONS = Object.freeze(['US', 'IN', 'GB', 'DE', 'FR', 'BR', 'JP', 'ES', 'IT', 'MX', 'CA', 'AU', 'NL']);

// The region of a locale name: "de_DE.UTF-8", "fr-CA", "pt_BR@euro", "ja" (a language
// alone gives its likeliest region). Null for "C", "POSIX" and anything unreadable.
export function localeRegion(name) {
  if (typeof name !== 'string') return null;
  const tag = name.split(/[.@]/)[0].replace(/_/g, '-').trim();
  if (!tag || tag.length > 35 || /^(?:c|posix)$/i.test(tag)) return null;
  try {
    const region = new Intl.Locale(tag).maximize().region;
    return region && /^[A-Z]{2}$/.test(region) ? region : null;
  } catch {
    return null;
  }
}

// The regions of the process's locale variables, most specific first.
export function environmentRegions(env = process.env) {
  const names = [env.LC_ALL, env.LC_TELEPHONE, env.LC_ADDRESS, env.LC_MESSAGES, env.LC_CTYPE, env.LANG, env.LANGUAGE?.split(':')[0]];
  return names.map(localeRegion).filter(Boolean);
}

// Regions to try in order, each once, at most 24.
export function phoneRegionsFor({ env = process.env, pageLanguages = [] } = {}) {
  const languages = Array.isArray(pageLanguages) ? pageLanguages.slice(0, 16) : [];
  const ordered = [...languages.map(localeRegion), ...environmentRegions(env), ...DEFAULT_PHONE_REGIONS];
  return Object.freeze([...new Set(ordered.filter(Boolean))].slice(0, 24));
}

let current = phoneRegionsFor();

// The regions the built-in model tries when a caller names none.
export function currentPhoneRegions() {
  return current;
}

// Called with the page's navigator.languages once the sidecar is attached (and again
// whenever they change); an empty list goes back to the process's locale alone.
export function setPageLanguages(languages, env = process.env) {
  current = phoneRegionsFor({ env, pageLanguages: languages });
  return current;
}

// Starts only after a character that cannot belong to the number, so a long run of
// digits is tried once, not from each of its positions.
const PHONE = new RegExp(`(?<![${JOINING}+_@#./-])(?:\\+|00)?\\(?\\d[\\d ().-]{5,18}\\d(?![${JOINING}]|[.-]\\d)`, 'gu');
const DATE_TIME = /^\d{4}[-/.]\d{1,2}[-/.]\d{1,2}(?:[ T]\d{1,2}(?::\d{2}){0,2})?$|^\d{1,2}[./-]\d{1,2}[./-]\d{2,4}(?: \d{1,2}(?::\d{2}){0,2})?$|^\d{1,2}:\d{2}/;
const PHONE_CUE = /(?:\b(?:phone|ph|tel|telephone|mobile|mob|cell|call|ring|text|sms|whatsapp|fax|contact|reach|number|handy|téléphone|portable|teléfono|móvil|telefono|celular|telefoon|telefon)\b|電話)[^\n]{0,20}$/;

function looksLikeDateOrTime(value) {
  return DATE_TIME.test(value) || /^\d{4}-\d{2}-\d{2}[ T]\d/.test(value);
}

// Valid for the region and written the way the region writes its numbers: with its
// trunk prefix where it has one ("06 12 34 56 78", not "6 12 34 56 78"), or with the
// country code in front ("1 415 555 2671").
function validNational(phoneUtil, number, region, digits) {
  if (!phoneUtil.isValidNumberForRegion(number, region)) return false;
  const national = phoneUtil.format(number, 2 /* NATIONAL */).replace(/\D/g, '');
  return digits === national || digits === `${number.getCountryCode()}${number.getNationalNumber()}`;
}

export function* findPhones(text, { phoneUtil }, regions = currentPhoneRegions(), summary = undefined) {
  if (!summarize(text, summary).digit) return;
  for (const match of text.matchAll(PHONE)) {
    const value = match[0].replace(/[ .(-]+$/, '');
    yield null;
    const start = match.index;
    const end = start + value.length;
    const digits = value.replace(/\D/g, '');
    if (digits.length < 7 || digits.length > 15) continue;
    // 3-2-4 is the layout of a US Social Security number, not of any phone plan.
    if (/^\d{3}-\d{2}-\d{4}$/.test(value)) continue;
    if (looksLikeDateOrTime(value) || /^\d{1,2}:\d{2}/.test(after(text, end, 6).trimStart())) continue;
    // Part of a longer run of digit groups (a card, an account, a table of figures).
    if (/\d[ .-]?$/.test(text.slice(Math.max(0, start - 2), start)) || /^[ .-]?\d/.test(text.slice(end, end + 2))) continue;
    if (insideIdentifier(text, start, end) || ID_CUE.test(before(text, start, 40))) continue;
    const international = value.startsWith('+') || value.startsWith('00');
    // A bare run of digits is a phone number only when the text says so: most
    // 10-digit invoice and order numbers are valid somewhere.
    if (!international && /^\d+$/.test(value) && !PHONE_CUE.test(before(text, start, 40))) continue;
    if (isPhone(phoneUtil, value, digits, international ? null : regions)) yield { start, end, kind: 'phone' };
  }
}

// libphonenumber takes tens of microseconds a region; the same number written the same
// way (a signature, a list repeated) is looked up once.
const verdicts = new Map();
const VERDICTS_MAX = 2048;

function isPhone(phoneUtil, value, digits, regions) {
  const key = `${regions ? regions.join() : '+'}\u0000${value}`;
  const known = verdicts.get(key);
  if (known !== undefined) return known;
  let verdict = false;
  for (const region of regions ?? [null]) {
    let number;
    try {
      number = phoneUtil.parse(value.startsWith('00') ? `+${value.slice(2)}` : value, region ?? 'ZZ');
    } catch {
      continue;
    }
    if (region ? validNational(phoneUtil, number, region, digits) : phoneUtil.isValidNumber(number)) {
      verdict = true;
      break;
    }
  }
  if (verdicts.size >= VERDICTS_MAX) verdicts.delete(verdicts.keys().next().value);
  verdicts.set(key, verdict);
  return verdict;
}
