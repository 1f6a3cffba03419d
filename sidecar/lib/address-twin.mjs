// The twin of a postal address: the same layout with other digits, another street name
// and another city, street types, units and state codes kept ("221B Baker Street,
// London NW1 6XE" -> "487C Kuhn Street, Fresno SW4 2KD"). ASCII only, as every twin.
import { foldWord, loadNameLexicon } from './names.mjs';

const KEEP = new Set(
  `street st avenue ave road rd boulevard blvd lane ln drive dr court ct place pl terrace way close crescent square sq
  parkway pkwy highway hwy circle cir trail row mews gardens grove walk parade esplanade broadway alley
  apt apartment suite ste unit flat floor fl room rm wohnung whg piso etage
  rue av bd chemin allee impasse quai cours route passage bis ter
  calle c avda avenida paseo plaza carrer camino ronda via viale piazza corso vicolo rua travessa largo praca alameda
  am an auf der im in unter den zum zur de du des la le l d aux au del della di da do dos das los las n no
  nw ne sw se e w s`.split(/\s+/),
);
const SUFFIX = /(straße|strasse|str\.|weg|allee|platz|gasse|ring|damm|ufer|chaussee|steig|straat|gracht|laan|plein|kade|singel|dijk|steeg|markt|vej|gade|gatan|vägen|veien|gate|katu|tie|ulica|utca)$/iu;

const ascii = (text) => text.normalize('NFKD').replace(/\p{M}/gu, '').replace(/ß/g, 'ss').replace(/[^\x20-\x7e]/g, '');

// faker: a seeded faker instance (the caller seeds it from the value).
export function addressTwin(original, faker) {
  const { cities } = loadNameLexicon();
  const letter = (upper) => {
    const drawn = faker.string.alpha({ length: 1, casing: 'upper' });
    return upper ? drawn : drawn.toLowerCase();
  };
  // A surname of plain letters ("Kuhn", not "O'Hara"), as a street name.
  const plainName = () => {
    for (let attempt = 0; attempt < 8; attempt += 1) {
      const drawn = faker.person.lastName();
      if (/^[A-Z][a-z]+$/.test(drawn)) return drawn;
    }
    return 'Linden';
  };
  let out = '';
  let last = 0;
  // Tokens: runs of letters and digits with the punctuation inside words.
  for (const match of original.matchAll(/[\p{L}\p{N}][\p{L}\p{M}\p{N}'’.-]{0,40}/gu)) {
    out += original.slice(last, match.index);
    last = match.index + match[0].length;
    const token = match[0];
    const trailing = /[.]$/.test(token) && !/^str\.$/i.test(token) ? '.' : '';
    const word = trailing ? token.slice(0, -1) : token;
    const folded = foldWord(word);
    if (/\d/.test(word)) {
      // House numbers and postcodes: every digit and letter redrawn, first digit not 0.
      let first = true;
      out += word.replace(/[\p{L}\p{N}]/gu, (c) => {
        if (/\d/.test(c)) {
          const digit = String(faker.number.int({ min: first ? 1 : 0, max: 9 }));
          first = false;
          return digit;
        }
        return /\p{Lu}/u.test(c) && word.length > 1 && !/^\d+[a-z]$/i.test(word) ? letter(true) : c;
      }) + trailing;
    } else if (KEEP.has(folded.replace(/['’]$/, '')) || (word.length <= 3 && word === word.toUpperCase())) {
      out += ascii(word) + trailing;
    } else if (SUFFIX.test(word)) {
      const suffix = SUFFIX.exec(word)[1];
      out += plainName() + ascii(suffix.toLowerCase()) + trailing;
    } else if (cities.has(folded)) {
      out += faker.location.city() + trailing;
    } else {
      const drawn = plainName();
      out += (word[0] === word[0].toLowerCase() ? drawn.toLowerCase() : drawn) + trailing;
    }
  }
  return ascii(out + original.slice(last));
}
