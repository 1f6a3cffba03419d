// Substitutes ("twins"): a realistic value of the same kind for every private value,
// drawn from faker seeded by a keyed hash of the value, so that the same value gets
// the same twin for as long as the map's secret lives.
import crypto from 'node:crypto';
import { faker } from '@faker-js/faker/locale/en';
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

function customValue(original) {
  const words = original.split(/\s+/).map(() => {
    const word = faker.word.noun();
    return word[0].toUpperCase() + word.slice(1);
  });
  return matchCase(original, words.join(' '));
}

const MAKERS = { email, phone, card, iban, ip, name: personName, location: place, custom: customValue };

// A twin for a value of a kind. taken(twin) says whether a candidate may not be used
// (it is another value's twin, or a known value itself). Returns null when none fits.
export function makeTwin(kind, original, { secret, taken = () => false, attempts = 20 }) {
  const maker = MAKERS[kind] ?? customValue;
  const key = valueKey(kind, original);
  for (let attempt = 0; attempt < attempts; attempt += 1) {
    faker.seed(seedFor(secret, key, attempt));
    const twin = maker(original);
    if (!twin || !ASCII.test(twin) || valueKey(kind, twin) === key || taken(twin)) continue;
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
