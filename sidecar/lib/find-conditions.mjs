// Medical conditions: the names in data/medical-conditions.txt (its source is named at
// its top), as whole words in any letter case, the longest name first. Names that are
// also everyday words count only after a medical cue.
import fs from 'node:fs';
import { before, summarize } from './find-common.mjs';

const LEXICON_FILE = new URL('./data/medical-conditions.txt', import.meta.url);
const MEDICAL_CUE =
  /\b(?:diagnos\w*|suffer\w*|history of|hx of|dx|treated for|treatment for|treating|symptoms of|living with|lives with|has|have|had|medication for|prescribed|patient|condition|struggl\w* with|battling|recovering from|flare|positive for|tested positive|caught|got|with)\b[^\n.;]{0,12}$/i;

export const fold = (word) => word.normalize('NFC').toLowerCase().replace(/’/g, "'");

let lexicon = null;

// first word -> [{ words, cued }], the longest names first.
export function conditionLexicon() {
  if (lexicon) return lexicon;
  lexicon = new Map();
  const lines = fs.readFileSync(LEXICON_FILE, 'utf8').split('\n');
  for (const raw of lines) {
    const line = raw.trim();
    if (!line || line.startsWith('#')) continue;
    const cued = line.endsWith(' ?');
    const words = fold(cued ? line.slice(0, -2) : line).split(/\s+/).map((word) => word.replace(/'$/, ''));
    const entries = lexicon.get(words[0]) ?? [];
    entries.push({ words, cued, name: words.join(' ') });
    lexicon.set(words[0], entries);
  }
  for (const entries of lexicon.values()) entries.sort((a, b) => b.words.length - a.words.length);
  return lexicon;
}

// The names of the lexicon that need no cue, for twins.
export function plainConditionNames() {
  return [...conditionLexicon().values()].flat().filter((entry) => !entry.cued).map((entry) => entry.name);
}

const NON_ASCII = /[^\x00-\x7f]/;
const NEXT_WORD = /[ \t-]([\p{L}\p{N}][\p{L}\p{N}\p{M}'’-]*)/uy;

function key(word) {
  const lower = NON_ASCII.test(word) ? fold(word) : word.toLowerCase();
  return lower.endsWith("'") ? lower.slice(0, -1) : lower;
}

let firstWords = null;

// One pattern for every first word of the lexicon: the engine reads the text once and
// stops only at those words, much faster than splitting every word out.
function firstWordPattern() {
  if (firstWords) return firstWords;
  const words = [...conditionLexicon().keys()]
    .sort((a, b) => b.length - a.length)
    .map((word) => word.replace(/[.*+?^${}()|[\]\\]/g, '\\$&').replace(/'/g, "['’]"));
  firstWords = new RegExp(`(?<![\\p{L}\\p{N}])(?:${words.join('|')})(?![\\p{L}\\p{N}])`, 'giu');
  return firstWords;
}

let leads = null;

// The first run of letters of every first word ("huntington" of "huntington's"): a text
// holding none of them has no condition of the lexicon.
function leadWords() {
  if (leads) return leads;
  leads = new Set();
  for (const word of conditionLexicon().keys()) {
    const lead = /^[\p{L}\p{M}]+/u.exec(word);
    if (lead) leads.add(lead[0]);
  }
  return leads;
}

export function* findConditions(text, summary) {
  const names = conditionLexicon();
  const words = summarize(text, summary).words;
  const known = leadWords();
  let any = false;
  for (const word of words.size < known.size ? words : known) {
    if ((words.size < known.size ? known : words).has(word)) {
      any = true;
      break;
    }
  }
  if (!any) return;
  const pattern = new RegExp(firstWordPattern());
  for (let match = pattern.exec(text); match; match = pattern.exec(text)) {
    yield null;
    const entries = names.get(key(match[0]));
    if (!entries) continue;
    const start = match.index;
    for (const entry of entries) {
      let end = start + match[0].length;
      let same = true;
      for (let k = 1; k < entry.words.length && same; k += 1) {
        NEXT_WORD.lastIndex = end;
        const next = NEXT_WORD.exec(text);
        same = next !== null && key(next[1]) === entry.words[k];
        if (same) end = NEXT_WORD.lastIndex;
      }
      if (!same) continue;
      if (entry.cued && !MEDICAL_CUE.test(before(text, start, 40))) continue;
      yield { start, end, kind: 'condition' };
      pattern.lastIndex = end;
      break;
    }
  }
}
