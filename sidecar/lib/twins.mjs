// Substitutes ("twins"): a realistic value of the same kind for every private value,
// drawn from faker seeded by a keyed hash of the value, so that the same value gets
// the same twin for as long as the map's secret lives.
import crypto from 'node:crypto';
import { faker } from '@faker-js/faker/locale/en';
import { ORDINARY_NAME_WORDS } from './ordinary-words.mjs';
import { loadLibraries, luhnValid } from './recognizers.mjs';
import { addressTwin } from './address-twin.mjs';
import { plainConditionNames } from './find-conditions.mjs';
import { DNI_LETTERS, NINO_LETTERS, bsnValid, nirKey, ssnValid, verhoeffDigit } from './find-ids.mjs';

// A stable key for a value of a kind: the same e-mail in another case, the same phone
// number written another way map to one key.
export function valueKey(kind, text) {
  switch (kind) {
    case 'email':
      return `email:${text.toLowerCase()}`;
    case 'phone':
      return `phone:${text.replace(/^00/, '+').replace(/[^\d+]/g, '')}`;
    case 'card':
    case 'iban':
      return `${kind}:${text.replace(/[\s-]/g, '').toUpperCase()}`;
    case 'ssn':
    case 'nino':
    case 'passport':
    case 'account':
    case 'dni':
    case 'bsn':
    case 'aadhaar':
    case 'nir':
      return `${kind}:${text.replace(/[\s.-]/g, '').toUpperCase()}`;
    case 'secret':
      return `secret:${text}`;
    default:
      return `${kind}:${text.replace(/\s+/g, ' ').trim().toLowerCase()}`;
  }
}

// Four bytes of a keyed hash, as faker's seed.
export function seedFor(secret, key, attempt) {
  return crypto.createHmac('sha256', secret).update(`${key}\u0000${attempt}`).digest().readUInt32BE(0);
}

const ASCII = /^[\x20-\x7e]$/;

// A twin is printable ASCII, but may keep characters of its original ("34 Jahre alt",
// the line breaks of a key block).
function printable(twin, original) {
  for (const char of twin) if (!ASCII.test(char) && !original.includes(char)) return false;
  return twin.length > 0;
}

// Replaces every digit of a value with a random one, keeping the layout.
function reshuffleDigits(text, keep = 0) {
  let seen = 0;
  return text.replace(/\d/g, (digit) => {
    seen += 1;
    return seen <= keep ? digit : String(faker.number.int({ min: 0, max: 9 }));
  });
}

function matchCase(original, twin) {
  if (original === original.toUpperCase() && original !== original.toLowerCase()) return twin.toUpperCase();
  if (original === original.toLowerCase() && original !== original.toUpperCase()) return twin.toLowerCase();
  return twin;
}

function personName(original) {
  const { firstNames } = loadLibraries();
  const words = original.split(/\s+/);
  const sex = firstNames.get(words[0].toLowerCase());
  const first = () => faker.person.firstName(sex === 'male' || sex === 'female' ? sex : undefined);
  const parts = words.length === 1 ? [first()] : [first(), ...words.slice(1).map(() => faker.person.lastName())];
  return matchCase(original, parts.join(' '));
}

function place(original) {
  const { places } = loadLibraries();
  const kind = places.get(original.toLowerCase().replace(/\s+/g, ' '));
  const value =
    kind === 'country' ? faker.location.country() : kind === 'region' ? faker.location.state() : faker.location.city();
  return matchCase(original, value);
}

function email(original) {
  const local = `${faker.person.firstName()}.${faker.person.lastName()}`.toLowerCase().replace(/[^a-z.]/g, '');
  const domain = faker.helpers.arrayElement(['example.com', 'example.org', 'example.net', 'mail.example']);
  return matchCase(original, `${local}@${domain}`);
}

function phone(original) {
  // Keeps the country code (the digits after "+" or "00", up to the first separator).
  const prefix = /^(?:\+|00)(\d{1,3})(?=\D)/.exec(original);
  return reshuffleDigits(original, prefix ? prefix[1].length + (original.startsWith('00') ? 2 : 0) : 0);
}

function card(original) {
  const digits = original.replace(/\D/g, '');
  for (;;) {
    let candidate = digits[0];
    for (let i = 1; i < digits.length - 1; i += 1) candidate += String(faker.number.int({ min: 0, max: 9 }));
    for (let check = 0; check <= 9; check += 1) {
      if (luhnValid(candidate + check)) {
        candidate += check;
        break;
      }
    }
    if (candidate !== digits) {
      let at = 0;
      return original.replace(/\d/g, () => candidate[at++]);
    }
  }
}

function iban(original) {
  const { ibantools } = loadLibraries();
  const compact = original.replace(/\s/g, '').toUpperCase();
  const country = compact.slice(0, 2);
  for (let attempt = 0; attempt < 50; attempt += 1) {
    const bban = compact.slice(4).replace(/\d/g, () => String(faker.number.int({ min: 0, max: 9 })));
    const composed = ibantools.composeIBAN({ countryCode: country, bban });
    if (composed && composed !== compact && ibantools.isValidIBAN(composed)) {
      let at = 0;
      return original.replace(/\S/g, () => composed[at++]);
    }
  }
  return null;
}

function ip(original) {
  if (original.includes(':')) return faker.internet.ipv6();
  const [first] = original.split('.');
  return [first, ...[1, 2, 3].map(() => faker.number.int({ min: 1, max: 254 }))].join('.');
}

// Nouns, the last with a number ("Lantern-42"), so that the twin is no phrase an
// answer would use on its own.
function customValue(original) {
  const words = original.split(/\s+/).map(() => {
    const word = faker.word.noun();
    return word[0].toUpperCase() + word.slice(1);
  });
  return matchCase(original, `${words.join(' ')}-${faker.number.int({ min: 10, max: 99 })}`);
}

const digit = () => String(faker.number.int({ min: 0, max: 9 }));
const digits = (count) => Array.from({ length: count }, digit).join('');
// Puts the characters of `compact` into the layout of `original` (its separators kept).
function layout(original, compact, keep = /[\s.-]/) {
  let at = 0;
  return [...original].map((char) => (keep.test(char) ? char : compact[at++] ?? '')).join('');
}

// Another number near `value`, never `value` itself, with as many digits.
function near(value, spread, min, max) {
  for (;;) {
    const next = Math.min(max, Math.max(min, value + faker.number.int({ min: -spread, max: spread })));
    if (next !== value && String(next).length === String(value).length) return next;
  }
}

function age(original) {
  return original.replace(/\d{1,3}/, (number) => String(near(Number(number), 12, number.length === 1 ? 1 : 18, number.length === 3 ? 110 : 95)));
}

// Another year and, where it is told apart from the month by being over 12, another day.
function birthDate(original) {
  return original.replace(/\d{1,4}/g, (number) => {
    if (number.length === 4) return String(near(Number(number), 9, 1900, new Date().getUTCFullYear() - 1));
    if (Number(number) > 12 && Number(number) <= 31) return String(faker.number.int({ min: 13, max: 28 }));
    return number;
  });
}

function weight(original) {
  return original.replace(/^\d{1,3}/, (number) => String(near(Number(number), Math.max(2, Math.round(Number(number) / 6)), 1, 699)));
}

function condition(original) {
  const names = plainConditionNames().filter((name) => /^[a-z' -]+$/.test(name));
  const twin = faker.helpers.arrayElement(names);
  if (original === original.toUpperCase() && original !== original.toLowerCase()) return twin.toUpperCase();
  return /^\p{Lu}/u.test(original) ? twin.replace(/^./, (char) => char.toUpperCase()) : twin;
}

function ssn(original) {
  for (;;) {
    const value = digits(9);
    if (ssnValid(value)) return layout(original, value);
  }
}

function nino(original) {
  const { first, second, banned } = NINO_LETTERS;
  for (;;) {
    const prefix = faker.helpers.arrayElement([...first]) + faker.helpers.arrayElement([...second]);
    if (banned.has(prefix)) continue;
    return matchCase(original, layout(original, `${prefix}${digits(6)}${faker.helpers.arrayElement(['A', 'B', 'C', 'D'])}`, /\s/));
  }
}

// Letters for letters and digits for digits.
function sameShape(original, keep = /[^A-Za-z0-9]/) {
  return [...original]
    .map((char) => {
      if (keep.test(char)) return char;
      if (/\d/.test(char)) return digit();
      const letter = faker.string.alpha({ length: 1, casing: /[a-z]/.test(char) ? 'lower' : 'upper' });
      return letter;
    })
    .join('');
}

function dni(original) {
  const compact = original.replace(/[\s-]/g, '').toUpperCase();
  const prefix = /^[XYZ]/.test(compact) ? compact[0] : '';
  const body = digits(prefix ? 7 : 8);
  const number = Number(`${prefix ? 'XYZ'.indexOf(prefix) : ''}${body}`);
  return layout(original, `${prefix}${body}${DNI_LETTERS[number % 23]}`, /[\s-]/);
}

function bsn(original) {
  for (;;) {
    const value = digits(9);
    if (value[0] !== '0' && bsnValid(value)) return layout(original, value);
  }
}

function aadhaar(original) {
  const body = String(faker.number.int({ min: 2, max: 9 })) + digits(10);
  return layout(original, body + verhoeffDigit(body));
}

function nir(original) {
  const compact = original.replace(/\s/g, '').toUpperCase();
  const month = String(faker.number.int({ min: 1, max: 12 })).padStart(2, '0');
  const department = String(faker.number.int({ min: 1, max: 95 })).padStart(2, '0');
  const first13 = `${compact[0]}${digits(2)}${month}${department === '20' ? '21' : department}${digits(6)}`;
  return layout(original, first13 + nirKey(first13), /\s/);
}

// Known prefixes, the markers of a key block and each "eyJ" of a JWT stay; every other
// letter or digit is drawn again in its own class (hex stays hex).
const SECRET_KEPT =
  /-----[^\n]{0,80}-----|(?<![A-Za-z0-9])eyJ|^(?:AKIA|ASIA|ABIA|ACCA|AROA|AIDA|gh[pousr]_|github_pat_|glpat-|xox[abprse]-|(?:sk|rk|pk)_(?:live|test)_|sk-(?:proj-|svcacct-|admin-|ant-(?:api|admin)\d\d-)?|AIza|npm_|pypi-|SG\.|hf_|dop_v1_|shp(?:at|ca|pa|ss)_)/g;
function secret(original) {
  const hex = /^[0-9a-f]+$/.test(original.replace(SECRET_KEPT, '').replace(/[^A-Za-z0-9]/g, ''));
  let out = '';
  let last = 0;
  const redraw = (part) =>
    [...part]
      .map((char) => {
        if (hex && /[0-9a-f]/.test(char)) return faker.string.hexadecimal({ length: 1, casing: 'lower', prefix: '' });
        if (/\d/.test(char)) return digit();
        if (/[a-z]/.test(char)) return faker.string.alpha({ length: 1, casing: 'lower' });
        if (/[A-Z]/.test(char)) return faker.string.alpha({ length: 1, casing: 'upper' });
        return char;
      })
      .join('');
  for (const match of original.matchAll(SECRET_KEPT)) {
    out += redraw(original.slice(last, match.index)) + match[0];
    last = match.index + match[0].length;
  }
  return out + redraw(original.slice(last));
}

const MAKERS = {
  email, phone, card, iban, ip, name: personName, location: place, custom: customValue,
  age, birthDate, weight, condition, ssn, nino, passport: (original) => sameShape(original), account: (original) => sameShape(original),
  dni, bsn, aadhaar, nir, secret,
  address: (original) => addressTwin(original, faker),
};

let wordLists = null;

function lowerSet(...lists) {
  return new Set(lists.flat().map((entry) => entry.toLowerCase()));
}

// Whether a word has a sense of its own in an answer: an everyday English word, or for a
// place a person's name ("Jordan"), for a name a place ("Austin").
function everyday(kind, word) {
  const { otherWords, firstNames, lastNames, places } = loadLibraries();
  const { word: words, location } = faker.definitions;
  wordLists ??= {
    words: lowerSet(...Object.values(words)),
    places: lowerSet(location.city_name, location.state, location.country),
  };
  if (ORDINARY_NAME_WORDS.has(word) || wordLists.words.has(word) || otherWords.has(word)) return true;
  if (kind === 'location') return firstNames.has(word) || lastNames.has(word);
  if (kind === 'name') return places.has(word) || wordLists.places.has(word);
  return false;
}

// Whether a twin is made only of words that an answer may use in their own sense.
// Restoring is whole-word and in any letter case, so such a twin ("Will", "Turkey")
// would turn those words back into the original wherever they occur.
export function isOrdinaryTwin(kind, twin) {
  return twin
    .toLowerCase()
    .split(/\s+/)
    .every((word) => everyday(kind, word));
}

// What a maker draws for a value at an attempt, before any check.
export function candidateTwin(kind, original, { secret, attempt = 0 }) {
  faker.seed(seedFor(secret, valueKey(kind, original), attempt));
  return (MAKERS[kind] ?? customValue)(original);
}

// A twin for a value of a kind. taken(twin) says whether a candidate may not be used
// (it is another value's twin, or a known value itself). Returns null when none fits.
export function makeTwin(kind, original, { secret, taken = () => false, attempts = 20 }) {
  const key = valueKey(kind, original);
  for (let attempt = 0; attempt < attempts; attempt += 1) {
    const twin = candidateTwin(kind, original, { secret, attempt });
    if (!twin || !printable(twin, original) || valueKey(kind, twin) === key || isOrdinaryTwin(kind, twin) || taken(twin)) continue;
    return twin;
  }
  return null;
}

// Broader words for "generalize".
export const GENERAL_TERMS = Object.freeze({
  email: 'an email address',
  phone: 'a phone number',
  card: 'a card number',
  iban: 'a bank account number',
  ip: 'an IP address',
  name: 'a person',
  location: 'a place',
  address: 'an address',
  age: 'an age',
  birthDate: 'a date of birth',
  weight: 'a body weight',
  condition: 'a medical condition',
  ssn: 'an ID number',
  nino: 'an ID number',
  passport: 'a passport number',
  account: 'an account number',
  dni: 'an ID number',
  bsn: 'an ID number',
  aadhaar: 'an ID number',
  nir: 'an ID number',
  secret: 'a secret',
  custom: 'a private term',
});
