// The word lists of the built-in detection taken from compromise's English lexicon:
// first names (with their sex where it says), last names, places (country, city or
// region) and every other word it knows. They are kept in lib/data/word-lists.json,
// written by tools/build-word-lists.mjs, so the sidecar never loads compromise itself:
// the library and its whole model cost about 25 MiB and half a second at start-up for
// lists that take about 2 MiB as Sets.
import fs from 'node:fs';

export const WORD_LISTS_FILE = new URL('./data/word-lists.json', import.meta.url);

// The lists from a compromise lexicon ({ word: tag or [tags] }).
export function wordListsFromLexicon(lexicon) {
  const firstNames = new Map();
  const lastNames = new Set();
  const places = new Map();
  const otherWords = new Set();
  for (const [word, tags] of Object.entries(lexicon)) {
    const list = Array.isArray(tags) ? tags : [tags];
    if (list.includes('MaleName')) firstNames.set(word, 'male');
    else if (list.includes('FemaleName')) firstNames.set(word, 'female');
    else if (list.includes('FirstName') || list.includes('Person')) firstNames.set(word, 'any');
    else if (list.includes('LastName')) lastNames.add(word);
    else if (list.some((tag) => tag === 'City' || tag === 'Country' || tag === 'Region' || tag === 'Place')) {
      places.set(word, list.includes('Country') ? 'country' : list.includes('City') ? 'city' : 'region');
    } else otherWords.add(word);
  }
  return { firstNames, lastNames, places, otherWords };
}

const SEPARATOR = '\n';

// The file's form: each list as one string of words joined by line breaks, a Map as one such
// string per value.
export function packWordLists({ firstNames, lastNames, places, otherWords }) {
  const join = (words) => {
    const list = [...words];
    const odd = list.find((word) => typeof word !== 'string' || word.includes(SEPARATOR));
    if (odd !== undefined) throw new Error(`a word the file cannot hold: ${JSON.stringify(odd)}`);
    return list.join(SEPARATOR);
  };
  const byValue = (map) => {
    const groups = {};
    for (const [word, value] of map) (groups[value] ??= []).push(word);
    return Object.fromEntries(Object.entries(groups).map(([value, words]) => [value, join(words)]));
  };
  return { firstNames: byValue(firstNames), lastNames: join(lastNames), places: byValue(places), otherWords: join(otherWords) };
}

const split = (text) => (typeof text === 'string' && text ? text.split(SEPARATOR) : []);

export function unpackWordLists(data) {
  const toMap = (groups) => {
    const map = new Map();
    for (const [value, text] of Object.entries(groups ?? {})) for (const word of split(text)) map.set(word, value);
    return map;
  };
  return {
    firstNames: toMap(data.firstNames),
    lastNames: new Set(split(data.lastNames)),
    places: toMap(data.places),
    otherWords: new Set(split(data.otherWords)),
  };
}

let lists = null;

// The lists, read once per process.
export function loadWordLists() {
  lists ??= unpackWordLists(JSON.parse(fs.readFileSync(WORD_LISTS_FILE, 'utf8')));
  return lists;
}
