// Substitutes ("twins"): a realistic value of the same kind for every private value,
// drawn from faker seeded by a keyed hash of the value, so that the same value gets
// the same twin for as long as the map's secret lives.
import crypto from 'node:crypto';
import { faker } from '@faker-js/faker/locale/en';
import { ORDINARY_NAME_WORDS } from './ordinary-words.mjs';
import { loadLibraries, luhnValid } from './recognizers.mjs';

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
    default:
      return `${kind}:${text.replace(/\s+/g, ' ').trim().toLowerCase()}`;
  }
}

// Four bytes of a keyed hash, as faker's seed.
export function seedFor(secret, key, attempt) {
  return crypto.createHmac('sha256', secret).update(`${key}\u0000${attempt}`).digest().readUInt32BE(0);
}

const ASCII = /^[\x20-\x7e]+$/;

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

const MAKERS = { email, phone, card, iban, ip, name: personName, location: place, custom: customValue };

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
    if (!twin || !ASCII.test(twin) || valueKey(kind, twin) === key || isOrdinaryTwin(kind, twin) || taken(twin)) continue;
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
  custom: 'a private term',
});
