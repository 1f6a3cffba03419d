// Postal addresses: a house number with a street ("221B Baker Street, Flat 2",
// "Hauptstraße 5", "12 rue de la Paix", "Calle Mayor 5"), and a postcode in its
// country's shape (US ZIP after a state, UK, Canada, Australia after a state, India,
// Germany, France, Spain, Italy and the Netherlands before or after a known city).
// Pieces that adjoin ("Hauptstraße 5, 10115 Berlin") and a known city next to them
// become one value.
//
// Every pattern is anchored on a digit or a capital and has bounded repetitions, so a
// match attempt costs a bounded number of steps wherever it starts.
import { summarize } from './find-common.mjs';
import { foldWord, loadNameLexicon } from './names.mjs';

const either = (word) => `[${word[0]}${word[0].toLowerCase()}]${word.slice(1)}`;
const alternation = (words) => words.map(either).join('|');

const EN_TYPES = alternation([
  'Street', 'St', 'Avenue', 'Ave', 'Road', 'Rd', 'Boulevard', 'Blvd', 'Lane', 'Ln', 'Drive', 'Dr', 'Court', 'Ct',
  'Place', 'Pl', 'Terrace', 'Way', 'Close', 'Crescent', 'Square', 'Sq', 'Parkway', 'Pkwy', 'Highway', 'Hwy',
  'Circle', 'Cir', 'Trail', 'Row', 'Mews', 'Gardens', 'Grove', 'Walk', 'Parade', 'Esplanade', 'Broadway', 'Alley',
]);
const NUMBER = String.raw`\d{1,5}[A-Za-z]?(?:[-/]\d{1,4}[A-Za-z]?)?`;
const CAP_WORD = String.raw`\p{Lu}[\p{L}'’.-]{0,24}`;
const UNIT = String.raw`(?:Apt|Apartment|Suite|Ste|Unit|Flat|Floor|Fl|Room|Rm|Wohnung|Whg|Piso|Étage|#)\.?[ \t]{0,2}#?[A-Za-z0-9-]{1,6}`;

// "221B Baker Street", "1600 Pennsylvania Avenue NW, Suite 4", "Flat 3, 12 High St".
// The match starts at the number; a unit before it ("Flat 3, ") is looked for only
// before a match, so the engine looks only at digits.
const STREET_EN = new RegExp(
  String.raw`(?<![\p{L}\p{N}])${NUMBER},?[ \t]{1,2}(?:(?:\d{1,3}(?:st|nd|rd|th)|${CAP_WORD})[ \t]{1,2}){1,4}(?:${EN_TYPES})\.?(?:[ \t]{1,2}(?:NW|NE|SW|SE|N|S|E|W)\b)?(?![\p{L}\p{N}])(?:,?[ \t]{1,2}${UNIT})?`,
  'gu',
);
const UNIT_BEFORE = new RegExp(String.raw`(?<![\p{L}\p{N}])${UNIT},?[ \t]{1,2}$`, 'u');

// "12 rue de la Paix", "5 bis avenue Victor Hugo".
const FR_TYPES = alternation(['Rue', 'Avenue', 'Av.', 'Boulevard', 'Bd', 'Place', 'Chemin', 'Allée', 'Impasse', 'Quai', 'Cours', 'Route', 'Passage', 'Square']);
const LINKS = String.raw`(?:de|du|des|la|le|l['’]|d['’]|aux?|del|della|di|da|do|dos|das|los|las)`;
const STREET_FR = new RegExp(
  String.raw`(?<![\p{L}\p{N}])\d{1,4}(?:[ \t]?(?:bis|ter))?,?[ \t]{1,2}(?:${FR_TYPES})[ \t]{1,2}(?:${LINKS}[ \t]{0,2}){0,3}\p{Lu}[\p{L}'’-]{0,24}(?:[ \t]{1,2}(?:${LINKS}[ \t]{0,2}){0,2}\p{Lu}[\p{L}'’-]{0,24}){0,3}`,
  'gu',
);
// "Calle Mayor 5", "Via Roma 10", "Avenida da Liberdade, 110", "C/ Alcalá 23".
const STREET_TYPE_FIRST = new RegExp(
  String.raw`(?<![\p{L}\p{N}])(?:Calle|C/|Avda\.|Avenida|Paseo|Plaza|Carrer|Camino|Ronda|Via|Viale|Piazza|Corso|Vicolo|Rua|Travessa|Largo|Praça|Alameda)[ \t]{1,2}(?:${LINKS}[ \t]{1,2}){0,2}\p{Lu}[\p{L}'’-]{0,24}(?:[ \t]{1,2}(?:${LINKS}[ \t]{1,2}){0,2}\p{Lu}[\p{L}'’-]{0,24}){0,3},?[ \t]{1,2}(?:n[º°o]\.?[ \t]?)?\d{1,4}[A-Za-z]?(?:,?[ \t]{1,2}\d{1,2}[º°ª]?[ \t]?[A-Za-z]?)?(?![\p{L}\p{N}])`,
  'gu',
);
// "Hauptstraße 5", "Berliner Str. 12a", "Keizersgracht 123", "Unter den Linden 77".
// The match starts at the house number and the street is read backwards from it (its
// own group): the engine looks only at numbers after a space, not at every capital.
const SUFFIXES = 'straße|strasse|str\\.|weg|allee|platz|gasse|ring|damm|ufer|chaussee|steig|straat|gracht|laan|plein|kade|singel|dijk|steeg|markt|vej|gade|gatan|vägen|veien|gate|katu|tie|ulica|utca';
const STREET_DE = new RegExp(
  String.raw`(?<=(?<![\p{L}\p{N}])(?<street>(?:(?:Am|An der|Auf der|Im|In der|Unter den|Zum|Zur)[ \t])?\p{Lu}[\p{L}-]{0,30}(?:${SUFFIXES})|(?:\p{Lu}[\p{L}-]{1,24}[ \t])?(?:Straße|Strasse|Str\.|Weg|Allee|Platz|Gasse|Ring|Damm|Markt|Linden))(?<gap>[ \t]{1,2}))\d{1,4}[a-zA-Z]?(?:[-/]\d{1,4})?(?![\p{L}\p{N}])`,
  'gu',
);

const US_STATES = 'AL|AK|AZ|AR|CA|CO|CT|DE|DC|FL|GA|HI|ID|IL|IN|IA|KS|KY|LA|ME|MD|MA|MI|MN|MS|MO|MT|NE|NV|NH|NJ|NM|NY|NC|ND|OH|OK|OR|PA|RI|SC|SD|TN|TX|UT|VT|VA|WA|WV|WI|WY';
const POSTCODES = [
  // US: a state and a ZIP code.
  new RegExp(String.raw`(?<![\p{L}\p{N}])(?:${US_STATES})[ \t]{1,2}\d{5}(?:-\d{4})?(?![\p{L}\p{N}])`, 'gu'),
  // UK.
  /(?<![\p{L}\p{N}])(?:[A-PR-UWYZ][A-HK-Y]?\d[A-Z\d]?) \d[ABD-HJLNP-UW-Z]{2}(?![\p{L}\p{N}])/gu,
  // Canada: spaced, or after a province.
  /(?<![\p{L}\p{N}])(?:(?:AB|BC|MB|NB|NL|NS|NT|NU|ON|PE|QC|SK|YT)[ \t]{1,2}[A-Z]\d[A-Z] ?\d[A-Z]\d|[ABCEGHJ-NPRSTVXY]\d[A-Z] \d[A-Z]\d)(?![\p{L}\p{N}])/gu,
  // Australia: a state and four digits.
  /(?<![\p{L}\p{N}])(?:NSW|VIC|QLD|SA|WA|TAS|NT|ACT)[ \t]{1,2}\d{4}(?![\p{L}\p{N}])/gu,
];
// A postcode followed by a city: Germany, France, Spain, Italy (five digits, with an
// optional country letter), the Netherlands (four digits and two letters).
const POSTCODE_CITY = /(?<![\p{L}\p{N}-])(?:(?:[DFEI]-)?\d{5}|\d{4} ?[A-Z]{2})[ \t]{1,2}(\p{Lu}[\p{L}'’.-]{1,24}(?:[ \t]\p{L}[\p{L}'’.-]{1,24}){0,2})/gu;
// A city followed by an Indian PIN code: "Bengaluru 560001", "Mumbai - 400 001".
// (the capital is matched before the look behind it, so only capitals are looked at)
const CITY_PIN = /(\p{Lu}(?<!\p{L}\p{Lu})[\p{L}]{2,24})[ \t]{0,2}[-–,]?[ \t]{0,2}[1-9]\d{2} ?\d{3}(?![\p{N}])/gu;
const CITY_AFTER = /^,?[ \t]{1,2}(\p{Lu}[\p{L}'’.-]{1,24}(?:[ \t]\p{L}[\p{L}'’.-]{1,24}){0,2})/u;
const CITY_BEFORE = /(\p{Lu}[\p{L}'’.-]{1,24}(?:[ \t]\p{L}[\p{L}'’.-]{1,24}){0,2}),?[ \t]{1,2}$/u;

// The length of the longest known city at the start of a phrase of up to three words.
function knownCityPrefix(phrase, lex, places) {
  const words = phrase.split(/[ \t]/);
  for (let count = Math.min(3, words.length); count >= 1; count -= 1) {
    const part = words.slice(0, count).join(' ');
    const clean = part.replace(/[,.]+$/, '');
    if (lex.cities.has(clean.split(' ').map(foldWord).join(' ')) || places.has(clean.toLowerCase())) return clean.length;
  }
  return 0;
}
function knownCitySuffix(phrase, lex, places) {
  const words = phrase.split(/[ \t]/);
  for (let count = Math.min(3, words.length); count >= 1; count -= 1) {
    const part = words.slice(words.length - count).join(' ');
    if (lex.cities.has(part.split(' ').map(foldWord).join(' ')) || places.has(part.toLowerCase())) return part.length;
  }
  return 0;
}

const REACH = 220;

// The stretches [from, to) of a text within REACH of a digit, merged, each with a
// character of context on either side. Where they cover most of the text, the whole
// text is one stretch: one scan is cheaper than many short ones.
function digitStretches(text) {
  const stretches = [];
  let covered = 0;
  for (let i = 0; i < text.length; i += 1) {
    const code = text.charCodeAt(i);
    if (code < 48 || code > 57) continue;
    let end = i + 1;
    while (end < text.length && end - i < 8 && text.charCodeAt(end) >= 48 && text.charCodeAt(end) <= 57) end += 1;
    const from = Math.max(0, i - REACH);
    const to = Math.min(text.length, end + REACH);
    const last = stretches[stretches.length - 1];
    if (last && from <= last[1]) {
      covered += to - last[1];
      last[1] = to;
    } else {
      stretches.push([from, to]);
      covered += to - from;
    }
    i = end - 1;
  }
  return covered * 2 > text.length ? [[0, text.length]] : stretches;
}

const lower = (list) => list.map((word) => word.toLowerCase().replace(/[^\p{L}]/gu, ''));
// The words that must be in a text for each street pattern to match in it.
const EN_WORDS = lower(EN_TYPES.split('|').map((type) => type.replace(/^\[(\w)\w\]/, '$1')));
const FR_WORDS = lower(FR_TYPES.split('|').map((type) => type.replace(/^\[(\w)\w\]/, '$1')));
const TYPE_FIRST_WORDS = lower(['Calle', 'C', 'Avda', 'Avenida', 'Paseo', 'Plaza', 'Carrer', 'Camino', 'Ronda', 'Via', 'Viale', 'Piazza', 'Corso', 'Vicolo', 'Rua', 'Travessa', 'Largo', 'Praça', 'Alameda']);
const DE_WORD = new RegExp(`(?:${SUFFIXES.replace('str\\.', 'str')}|linden)$`);

// The patterns worth running over a text: each street pattern only when its words are there.
function patternsFor(holds) {
  const patterns = [];
  // Every street and postcode pattern but a city's PIN ("Mumbai400001") has a space or
  // a tab, and all but an English street with a numbered name ("5 5th avenue") a capital.
  if (!holds.blank) return [];
  if (!holds.upper) return holds.hasAny(EN_WORDS) ? [STREET_EN] : [];
  if (holds.hasAny(EN_WORDS)) patterns.push(STREET_EN);
  if (holds.hasAny(FR_WORDS)) patterns.push(STREET_FR);
  if (holds.hasAny(TYPE_FIRST_WORDS)) patterns.push(STREET_TYPE_FIRST);
  for (const word of holds.words) {
    if (DE_WORD.test(word)) {
      patterns.push(STREET_DE);
      break;
    }
  }
  return patterns.concat(POSTCODES);
}

// Addresses of a text: findings { start, end, kind: 'address' }, and null for each
// candidate looked at and left.
export function* findAddresses(text, { places }, summary = undefined) {
  const holds = summarize(text, summary);
  // (a machine token is not a letter's address)
  if (!holds.digit || holds.token) return;
  const lex = loadNameLexicon();
  const pieces = [];
  const patterns = patternsFor(holds);
  // Every address has a digit, and no match reaches further than REACH from one: the
  // patterns run only over the stretches of text around digits.
  for (const [from, to] of digitStretches(text)) {
    const part = from === 0 && to === text.length ? text : text.slice(from, to);
    const inside = (match, start = match.index) => (start > 0 || from === 0) && (match.index + match[0].length < part.length || to === text.length);
    for (const pattern of patterns) {
      for (const match of part.matchAll(pattern)) {
        // (a street read backwards from its number, or a unit, starts before the match)
        const { street = '', gap = '' } = match.groups ?? {};
        let start = match.index - street.length - gap.length;
        if (pattern === STREET_EN) start -= UNIT_BEFORE.exec(part.slice(Math.max(0, start - 40), start))?.[0].length ?? 0;
        if (inside(match, start)) pieces.push({ start: from + start, end: from + match.index + match[0].length });
      }
    }
    if (!holds.upper) continue;
    for (const match of holds.blank ? part.matchAll(POSTCODE_CITY) : []) {
      const length = inside(match) ? knownCityPrefix(match[1], lex, places) : 0;
      if (length) pieces.push({ start: from + match.index, end: from + match.index + match[0].length - match[1].length + length });
      else yield null;
    }
    for (const match of part.matchAll(CITY_PIN)) {
      if (inside(match) && knownCityPrefix(match[1], lex, places) === match[1].length) pieces.push({ start: from + match.index, end: from + match.index + match[0].length });
      else yield null;
    }
  }
  if (!pieces.length) return;
  pieces.sort((a, b) => a.start - b.start || b.end - a.end);

  // Pieces that adjoin become one value, with a known city on either side.
  const merged = [];
  for (const piece of pieces) {
    const last = merged[merged.length - 1];
    if (last && piece.start <= last.end) {
      last.end = Math.max(last.end, piece.end);
      continue;
    }
    if (last) {
      const gap = text.slice(last.end, piece.start);
      const city = CITY_AFTER.exec(gap);
      // Joined by a comma or a line break, or by words in capitals between commas
      // ("…Street, Oxford OX1 4AH").
      if (/^,?[ \t]{0,2}(?:\r?\n[ \t]{0,8})?(?:\p{Lu}[\p{L}'’.-]{1,24}(?:[ \t]\p{Lu}[\p{L}'’.-]{1,24}){0,2},?[ \t]{1,2})?$/u.test(gap) || (city && knownCityPrefix(city[1], lex, places) === city[1].length && /^[ \t,]{0,3}$/.test(gap.slice(city.index + city[0].length)))) {
        last.end = piece.end;
        continue;
      }
    }
    merged.push({ ...piece });
  }
  for (const address of merged) {
    const following = text.slice(address.end, address.end + 80);
    const after = CITY_AFTER.exec(following);
    if (after) {
      const length = knownCityPrefix(after[1], lex, places);
      if (length) address.end += after[0].length - after[1].length + length;
      else {
        // A capitalised word that ends the line or sentence after a comma: the town
        // ("Via Roma 10, Milano.").
        const town = /^,[ \t]{1,2}(\p{Lu}[\p{L}'’-]{2,24})(?=[ \t]*(?:[.,;)\n\r]|$))/u.exec(following);
        if (town && !lex.common.has(town[1].toLowerCase())) address.end += town[0].length;
      }
    }
    const before = CITY_BEFORE.exec(text.slice(Math.max(0, address.start - 80), address.start));
    if (before) {
      const length = knownCitySuffix(before[1], lex, places);
      if (length) address.start -= before[0].length - before[1].length + length;
    }
    yield { start: address.start, end: address.end, kind: 'address' };
  }
}
