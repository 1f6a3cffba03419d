// Names of people in any language, and places by name.
//
// Words are looked up folded: Latin letters lower-cased with their accents dropped
// ("Ångström" as "angstrom"), other scripts lower-cased as written. The lexicon
// (lib/data/names.json, built by tools/build-name-data.mjs from faker's locales) holds
// first and last names of dozens of languages; compromise's English lexicon adds its own.
//
// A run of name-shaped words (capitalised, all capitals in capitals text, or a script
// without case; hyphens and apostrophes inside, particles such as "van" or "de" between)
// is a name as a whole when one of its words is a known name that is no everyday word;
// a known first name that is an everyday word ("Grace", "Mark") needs a name-shaped
// neighbour. Cues ("Dear", "Mr", "Patient", "my colleague", a signature after "Regards,")
// take names no list holds, in lower case too. Chinese, Japanese and Korean names,
// written without spaces, are a known family name with a known given name, or a family
// name next to a cue or title.
//
// Every pattern here has bounded repetitions; each word is looked at a fixed number of
// times, so the cost is linear in the text.
import fs from 'node:fs';
import { ORDINARY_NAME_WORDS } from './ordinary-words.mjs';

const LATIN = /\p{Script=Latin}/u;
const SPACELESS = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}]/u;
// Latin letters NFKD does not take apart.
const LETTER_FOLDS = { ø: 'o', ł: 'l', đ: 'd', ð: 'd', æ: 'ae', œ: 'oe', ß: 'ss', þ: 'th', ı: 'i', ħ: 'h', ŀ: 'l' };

const PLAIN = /^[a-z'-]*$/;

export function foldWord(word) {
  const lower = word.toLowerCase();
  if (PLAIN.test(lower)) return lower;
  if (!LATIN.test(lower)) return lower.normalize('NFC');
  return lower
    .normalize('NFKD')
    .replace(/\p{M}/gu, '')
    .replace(/[øłđðæœßþıħŀ]/g, (letter) => LETTER_FOLDS[letter])
    .replace(/’/g, "'");
}

export function isSpacelessScript(text) {
  return SPACELESS.test(text);
}

// Short words of many languages that are never a name on their own ("Le", "Do", "An").
const FUNCTION_WORDS = new Set(
  `a an and are as at be but by do for from has have he her his i if in is it its me my no not of on or our she so that the
  their them then there they this to up us was we were what when who why will with you your
  der die das den dem des ein eine einen und oder mit bei für von vom zu zum zur im am um ist sind war nicht auch auf aus nach wie
  le la les un une des du de et ou avec pour par sur dans au aux ce cette est sont pas plus
  el los las unos unas y o con para por en del al es son no muy
  il lo gli uno una e di da con per tra fra che non
  het een en van met voor op te naar niet ook
  o os um uma com para por em do da dos das não
  i w z na do nie się jest to że
  ve bir bu ile için da de
  je tu nous vous ils elles moi toi yo ella ellos nosotros io lui lei noi voi loro ik jij hij zij wij ich du er sie wir ihr
  hola hallo hoi ola ciao salut bonjour merci gracias grazie danke obrigado
  sir madam madame monsieur mister miss dear team all everyone
  damen herren ladies gentlemen messieurs mesdames señores signori dames heren kollegen colleagues
  mr mrs ms mx dr prof herr frau hr fr mme mlle sr sra srta señor señora señorita signor signora sig dott dhr mevr pan pani
  januar februar marz april mai juni juli august september oktober november dezember
  janvier fevrier mars avril juin juillet aout septembre octobre novembre decembre
  enero febrero marzo abril mayo junio julio agosto septiembre octubre noviembre diciembre
  gennaio febbraio aprile maggio giugno luglio settembre ottobre dicembre
  lam the nao hoc tieng anh xin chao toi ban cua`.split(/\s+/),
);

const TITLE_WORDS = new Set('mr mrs ms mx dr prof herr frau sir madam'.split(' '));

// Words that name the person after them. Titles take whatever name-shaped words follow.
const TITLE_CUES = new Set(
  `mr mrs ms mx miss dr prof professor sir dame lady lord rev herr frau hr fr monsieur madame mme mlle m sr sra
  srta señor señora señorita don doña sig sigra signor signora dott dhr mevr pan pani господин госпожа пан пані`.split(/\s+/),
);
// Words and phrases after which a word that is no everyday word is a name.
const SOFT_CUES = new Set(
  `dear|hi|hello|hey|hiya|greetings|thanks|thank you|patient|pt|client|customer|employee|tenant|candidate|
  applicant|colleague|coworker|co-worker|friend|wife|husband|partner|son|daughter|mother|father|mum|mom|dad|
  sister|brother|boss|manager|neighbour|neighbor|landlord|name|named|name is|i am|i'm|i’m|call me|this is|signed|
  cc|attn|contact|ask|tell|from|with|liebe|lieber|hallo|guten tag|sehr geehrte|sehr geehrter|kollege|kollegin|
  patientin|bonjour|salut|cher|chère|patiente|hola|estimado|estimada|querido|querida|paciente|ciao|gentile|caro|
  cara|beste|hoi|olá|prezado|prezada|cześć|dzień dobry|szanowny|szanowna|уважаемый|уважаемая|привет|здравствуйте|
  пациент|пациентка|merhaba|sayın|hej|kære|käre`.replace(/\n\s*/g, '').split('|'),
);

const isLetter = (ch) => (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch === "'" || ch === '’' || ch === '-' || (ch > '\x7f' && /[\p{L}\p{M}]/u.test(ch));

// The cue just before a word, read backwards from its start (no pattern is tried at
// every position): 'title' after "Mr", "Dr.", "Frau"; 'soft' after "Dear", "Hi",
// "Patient", "my name is"; otherwise null.
function cueBefore(before) {
  let at = before.length;
  let spaces = 0;
  while (at > 0 && (before[at - 1] === ' ' || before[at - 1] === '\t') && spaces < 3) {
    at -= 1;
    spaces += 1;
  }
  if (spaces === 0 || spaces > 2) return null;
  let punctuation = '';
  if (at > 0 && (before[at - 1] === ':' || before[at - 1] === ',' || before[at - 1] === '.')) {
    punctuation = before[at - 1];
    at -= 1;
  }
  const words = [];
  while (words.length < 3) {
    const end = at;
    while (at > 0 && end - at < 24 && isLetter(before[at - 1])) at -= 1;
    if (at === end) break;
    words.unshift(before.slice(at, end).toLowerCase());
    if (at > 0 && isLetter(before[at - 1])) return null;
    if (at === 0 || before[at - 1] !== ' ') break;
    at -= 1;
  }
  if (!words.length) return null;
  const last = words[words.length - 1];
  if (punctuation !== ':' && punctuation !== ',' && TITLE_CUES.has(last)) return 'title';
  if (punctuation === '.') return null;
  if (SOFT_CUES.has(last)) return 'soft';
  const two = words.length > 1 ? `${words[words.length - 2]} ${last}` : null;
  if (two && SOFT_CUES.has(two)) return 'soft';
  return words.length > 2 && SOFT_CUES.has(`${words[0]} ${two}`) ? 'soft' : null;
}
// Particles inside a full name.
const PARTICLES = new Set(['van', 'von', 'der', 'den', 'de', 'del', 'della', 'di', 'da', 'du', 'dos', 'das', 'la', 'le', 'ter', 'ten', 'bin', 'ibn', 'al', 'el', 'y', 'o', 'mac', 'zu', 'af', 'av', 'st']);
// A closing line; the line after it is a signature.
const CLOSING =
  /^[ \t]{0,8}(?:(?:best|kind|warm|warmest|many|with)[ \t]{1,2})?(?:regards|thanks|thank you|cheers|sincerely|yours(?:[ \t]{1,2}(?:sincerely|truly|faithfully))?|best|love|mit freundlichen grüßen|viele grüße|liebe grüße|grüße|cordialement|bien à vous|bisous|saludos|atentamente|un saludo|un saluto|cordiali saluti|distinti saluti|met vriendelijke groet|groeten|pozdrawiam|с уважением|всего доброго|saygılarımla)[ \t]{0,4}[,.!]?[ \t]{0,8}\r?\n(?:[ \t]{0,8}\r?\n)?[ \t]{0,8}(?:[-–—][ \t]{0,2})?([^\n\r]{1,60})/gimu;

// Chinese, Japanese and Korean: titles after a name, cues before one.
const SPACELESS_TITLE = /^(?:先生|女士|小姐|老师|醫生|医生|经理|經理|同学|さん|さま|様|氏|くん|君|ちゃん|先輩|部長|課長|씨|님|선생님|교수님)/u;
const SPACELESS_CUE = /(?:我叫|叫做|我是|姓名[:：]?|患者|联系人|聯絡人|名前は|私は|저는|제 이름은|이름[:：]?)$/u;
const SPACELESS_RUN = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}ー]{2,64}/gu;

// A word, not inside a longer run of letters or a code identifier ("user.sarah", "$john").
const WORD = /(?<![\p{L}\p{M}\p{N}_@./\\$])[\p{L}\p{M}]{1,40}(?:['’][\p{L}\p{M}]{1,40}|-[\p{L}\p{M}]{1,40}){0,3}/gu;

let lexicon = null;

function splitSet(text) {
  return new Set(text ? text.split('|') : []);
}

// The lexicon, read once: Sets of folded strings.
export function loadNameLexicon() {
  if (lexicon) return lexicon;
  const data = JSON.parse(fs.readFileSync(new URL('./data/names.json', import.meta.url), 'utf8'));
  lexicon = {
    first: splitSet(data.first),
    last: splitSet(data.last),
    spacelessFamily: splitSet(data.spacelessFamily),
    spacelessGiven: splitSet(data.spacelessGiven),
    cities: splitSet(data.cities),
    ordinary: splitSet(data.ordinary),
    common: splitSet(data.common),
  };
  return lexicon;
}

function caseShape(word) {
  const upper = word.toUpperCase();
  const lower = word.toLowerCase();
  if (upper === lower) return 'caseless';
  if (word === upper) return word.length > 1 ? 'upper' : 'cap';
  if (word[0] === upper[0] && word[0] !== lower[0]) return 'cap';
  return 'lower';
}

// Look-ups of one word (the lexicon and compromise's lists are loaded once per process).
let shared = null;
const isFirst = (folded, lower) => shared.lex.first.has(folded) || shared.firstNames.has(lower);
const isLast = (folded, lower) => shared.lex.last.has(folded) || shared.lastNames.has(lower);
const isOrdinary = (folded, lower) =>
  FUNCTION_WORDS.has(folded) ||
  shared.lex.ordinary.has(folded) ||
  shared.lex.common.has(lower) ||
  ORDINARY_NAME_WORDS.has(folded) ||
  shared.otherWords.has(lower);

// What is known of a word as written, worked out the first time it is asked (most words
// of a text are lower case and never asked about), and kept for the next text: the same
// words come back prompt after prompt.
class Facts {
  constructor(raw) {
    this.raw = raw;
    this.shape = caseShape(raw);
    this.lower = raw.toLowerCase();
    this._folded = undefined;
    this._first = undefined;
    this._last = undefined;
    this._ordinary = undefined;
    this._particle = undefined;
  }
  get folded() {
    return (this._folded ??= foldWord(this.raw));
  }
  get first() {
    if (this._first === undefined) {
      const parts = this.folded.split('-');
      this._first = isFirst(this.folded, this.lower) || (parts.length > 1 && parts.every((part) => isFirst(part, part)));
    }
    return this._first;
  }
  get last() {
    if (this._last === undefined) {
      const parts = this.folded.split('-');
      const clan = /^(?:o|d|mc|mac|fitz)['’]?(\p{L}{3,})$/u.exec(this.folded);
      this._last =
        isLast(this.folded, this.lower) ||
        (parts.length > 1 && parts.some((part) => isLast(part, part) && !isOrdinary(part, part))) ||
        (this.shape !== 'lower' && clan !== null && /['’]/.test(this.folded) && (isLast(clan[1], clan[1]) || isFirst(clan[1], clan[1])));
    }
    return this._last;
  }
  get ordinary() {
    return (this._ordinary ??= isOrdinary(this.folded, this.lower));
  }
  get particle() {
    return (this._particle ??= PARTICLES.has(this.folded) || /^(?:d|o|l|mc|mac)['’]$/.test(this.folded));
  }
}

// At most this many words are remembered; past it the memory starts afresh.
const FACTS_MAX = 16384;
const facts = new Map();

function factsOf(raw) {
  let known = facts.get(raw);
  if (known === undefined) {
    if (facts.size >= FACTS_MAX) facts.clear();
    known = new Facts(raw);
    facts.set(raw, known);
  }
  return known;
}

// One word of the text: where it is, and its facts.
class Word {
  constructor(raw, start, rawEnd, possessive) {
    this.facts = factsOf(raw);
    this.start = start;
    this.end = start + raw.length;
    this.rawEnd = rawEnd;
    this.possessive = possessive;
    this.upperContext = undefined;
  }
  get raw() {
    return this.facts.raw;
  }
  get shape() {
    return this.facts.shape;
  }
  get lower() {
    return this.facts.lower;
  }
  get folded() {
    return this.facts.folded;
  }
  get first() {
    return this.facts.first;
  }
  get last() {
    return this.facts.last;
  }
  get ordinary() {
    return this.facts.ordinary;
  }
  get particle() {
    return this.facts.particle;
  }
}

// Names and places of a text: findings { start, end, kind: 'name' | 'location' }, and
// null for each word looked at and left (a point where a caller may pause).
export function* findNamesAndPlaces(text, libs) {
  const lex = loadNameLexicon();
  const { places, otherWords } = libs;
  if (shared?.lex !== lex || shared.firstNames !== libs.firstNames || shared.lastNames !== libs.lastNames || shared.otherWords !== otherWords) {
    shared = { lex, firstNames: libs.firstNames, lastNames: libs.lastNames, otherWords };
    facts.clear();
  }

  const words = [];
  const AFTER_WORD = /[\p{N}_@\\$]/u;
  const LOWER_ASCII = /^[a-z]+$/;
  for (const match of text.matchAll(WORD)) {
    let raw = match[0];
    const start = match.index;
    // Lower-case everyday words are never looked at again: no record for them (a word
    // missing between two others breaks the link between them, as it should).
    if (LOWER_ASCII.test(raw) && (FUNCTION_WORDS.has(raw) || lex.common.has(raw)) && !PARTICLES.has(raw) && !isLast(raw, raw)) continue;
    const next = text[start + raw.length];
    if (next !== undefined && next !== ' ' && AFTER_WORD.test(next)) continue;
    if (raw.charCodeAt(0) > 0x2e7f && SPACELESS.test(raw)) continue;
    const possessive = raw.length > 3 && (raw.endsWith("'s") || raw.endsWith('’s') || raw.endsWith("'S") || raw.endsWith('’S'));
    if (possessive) raw = raw.slice(0, -2);
    words.push(new Word(raw, start, start + match[0].length, possessive));
  }
  const taken = new Uint8Array(words.length);
  // Every 32nd word looked at and left is a point where a caller may pause.
  let looked = 0;

  // Whether word j follows word j-1 as the next part of one name.
  const linked = (j) => {
    if (j <= 0 || j >= words.length) return false;
    const previous = words[j - 1];
    if (previous.possessive) return false;
    const gap = words[j].start - previous.rawEnd;
    if (gap === 1) return text.charCodeAt(previous.rawEnd) === 32;
    return gap === 2 && previous.end - previous.start === 1 && text[previous.rawEnd] === '.' && text[previous.rawEnd + 1] === ' ';
  };
  const upperContext = (j) => {
    // All capitals count as name-shaped only in text written in capitals.
    const w = words[j];
    if (w.upperContext === undefined) {
      const around = text.slice(Math.max(0, w.start - 40), w.end + 40);
      w.upperContext = around === around.toUpperCase() && around.replace(/[^\p{L}]/gu, '').length >= 16;
    }
    return w.upperContext;
  };
  const shaped = (j) => {
    const w = words[j];
    if (w.shape === 'cap' || w.shape === 'caseless') return w.end - w.start > 1 || linked(j + 1);
    if (w.shape === 'upper') {
      // An acronym ("IBAN", "AWS") is no name; a known name next to another is ("JOHN SMITH").
      const pairedWith = (k) => words[k]?.shape === 'upper' && known(words[k]) && words[k].end - words[k].start >= 3;
      const pair = known(w) && w.end - w.start >= 3 && ((linked(j) && pairedWith(j - 1)) || (linked(j + 1) && pairedWith(j + 1)));
      return pair || upperContext(j);
    }
    return false;
  };
  const known = (w) => w.first || w.last;
  const nameish = (j) => shaped(j) && !FUNCTION_WORDS.has(words[j].folded) && (!words[j].ordinary || known(words[j]));

  // Words i to j-1 as one finding, taken. (Not a generator: a generator function made
  // anew for each text keeps that text's words alive through the young-generation
  // collections until a full one, making those collections long.)
  const claim = (i, j, kind = 'name') => {
    for (let k = i; k < j; k += 1) taken[k] = 1;
    return { start: words[i].start, end: words[j - 1].end, kind };
  };

  const shortPart = (k) => words[k].shape === 'cap' && FUNCTION_WORDS.has(words[k].folded) && known(words[k]) && !TITLE_WORDS.has(words[k].folded);

  // The words of a name from i on, as long as they are name-shaped (or, in lower case
  // after a cue, any word that is no everyday word), with particles between: the end.
  function extend(i, lowerAllowed) {
    let j = i + 1;
    while (j < words.length && j - i < 5 && linked(j) && !words[j - 1].possessive) {
      const w = words[j];
      if (w.particle) {
        // One or two particles, then a name-shaped word ("van der Berg").
        let k = j + 1;
        if (k < words.length && linked(k) && words[k].particle) k += 1;
        if (k < words.length && linked(k) && (nameish(k) || shortPart(k) || (lowerAllowed && !words[k].ordinary))) {
          j = k + 1;
          continue;
        }
        break;
      }
      // A short word of a name that is also a function word elsewhere ("Nguyễn Văn An").
      if (shortPart(j)) {
        j += 1;
        continue;
      }
      // After a cue a capitalised everyday word goes on the name ("Patient Ann Quell").
      if (nameish(j) || (lowerAllowed && shaped(j) && !FUNCTION_WORDS.has(w.folded)) || (lowerAllowed && w.shape === 'lower' && known(w) && !w.ordinary)) {
        j += 1;
        continue;
      }
      break;
    }
    return j;
  }

  // The cities of every locale count after a word that leads to a place ("moved to
  // Sydney"), where a first name of the same spelling would not stand.
  const PLACE_LEAD = /(?<![\p{L}])(?:in|to|from|at|near|visit|visiting|via|en|à|a|de|nach|aus|bei|em|para|naar|uit|w|z|do|в|из)\s{1,2}$/iu;
  function placeAt(i) {
    let best = 0;
    let phrase = '';
    let folded = '';
    let led = null;
    for (let length = 1; length <= 4 && i + length - 1 < words.length; length += 1) {
      const w = words[i + length - 1];
      if (length > 1 && !linked(i + length - 1)) break;
      if (w.shape !== 'cap' && w.shape !== 'upper') break;
      phrase = length === 1 ? w.lower : `${phrase} ${w.lower}`;
      folded = length === 1 ? w.folded : `${folded} ${w.folded}`;
      if (places.has(phrase)) best = length;
      else if (lex.cities.has(folded) && (led ??= PLACE_LEAD.test(text.slice(Math.max(0, words[i].start - 12), words[i].start)))) best = length;
    }
    return best;
  }

  // Signatures: the line after "Regards," when it is made of name-shaped words.
  const signatureStarts = new Map();
  for (const match of text.matchAll(CLOSING)) {
    const line = match[1];
    const lineStart = match.index + match[0].length - line.length;
    signatureStarts.set(lineStart, lineStart + line.length);
  }

  for (let i = 0; i < words.length; i += 1) {
    if (taken[i]) continue;
    const w = words[i];
    // Most words are lower-case everyday words: nothing more to look at.
    if (w.shape === 'lower' && (FUNCTION_WORDS.has(w.lower) || lex.common.has(w.lower)) && !(w.first && words[i + 1]?.last)) {
      if (++looked % 32 === 0) yield null;
      continue;
    }
    // (the cue patterns are tried only for a word that could be a name)
    const candidate = w.shape !== 'lower' ? shaped(i) : !w.ordinary && known(w);
    const before = candidate ? text.slice(Math.max(0, w.start - 24), w.start) : '';
    const lineBreak = before.lastIndexOf('\n');
    const lineBefore = lineBreak >= 0 ? before.slice(lineBreak + 1) : before;

    // A signature line: every word on it name-shaped.
    const lineStart = lineBreak >= 0 ? w.start - lineBefore.length : null;
    const signatureEnd =
      candidate && signatureStarts.size
        ? signatureStarts.get(w.start) ?? (lineStart !== null && /^[ \t\-–—]*$/.test(lineBefore) ? signatureStarts.get(lineStart) : undefined)
        : undefined;
    if (signatureEnd !== undefined && shaped(i)) {
      let j = i + 1;
      while (j < words.length && words[j].start < signatureEnd && j - i < 4 && linked(j) && (shaped(j) || words[j].particle)) j += 1;
      const rest = text.slice(words[j - 1].rawEnd, signatureEnd);
      const all = words.slice(i, j);
      if (/^[\s,.]*$/.test(rest) && all.some((x) => !x.ordinary || known(x)) && !all.every((x) => x.ordinary && !x.first)) {
        yield claim(i, j);
        i = j - 1;
        continue;
      }
    }

    // After a title every name-shaped word is a name; after a softer cue, one that is no
    // everyday word, or a known name in lower case ("hi john").
    const cue = candidate ? cueBefore(lineBefore) : null;
    const titled = cue === 'title';
    const cued = cue === 'soft';
    if (titled || cued) {
      const ok =
        (titled && (shaped(i) || (w.shape === 'lower' && known(w) && !w.ordinary)) && !FUNCTION_WORDS.has(w.folded)) ||
        (cued && !FUNCTION_WORDS.has(w.folded) && ((shaped(i) && (!w.ordinary || w.first)) || (w.shape === 'lower' && known(w) && !w.ordinary)));
      // "Dear Sir", "Hi Team": an everyday word after a soft cue is no name unless a
      // name-shaped word follows.
      if (ok && !(cued && w.ordinary && !(linked(i + 1) && nameish(i + 1)) && !(w.first && !places.has(w.lower)))) {
        const j = extend(i, true);
        if (placeAt(i) === j - i && !titled && !w.first) {
          // a place after "from", "with": left to the place look-up below
        } else {
          yield claim(i, j);
          i = j - 1;
          continue;
        }
      }
    }

    // Places first: the longest run of words that is a known place.
    const placeLength = placeAt(i);
    if (placeLength >= 2 || (placeLength === 1 && !(w.first && linked(i + 1) && nameish(i + 1)))) {
      yield claim(i, i + placeLength, 'location');
      i += placeLength - 1;
      continue;
    }

    // Lower-case first and last name: "john smith".
    if (w.shape === 'lower') {
      const next = words[i + 1];
      // (everyday words in the twins' sense, "john", "bill", count only when uncommon)
      const uncommon = (x) => !lex.common.has(x.lower) && !otherWords.has(x.lower) && !FUNCTION_WORDS.has(x.folded);
      const pair =
        next && linked(i + 1) && next.shape === 'lower' && w.first && next.last && w.folded.length >= 3 && next.folded.length >= 3 &&
        !FUNCTION_WORDS.has(w.folded) && !FUNCTION_WORDS.has(next.folded) && (uncommon(w) || (uncommon(next) && !next.ordinary));
      if (pair) {
        yield claim(i, i + 2);
        i += 1;
      } else if (++looked % 32 === 0) yield null;
      continue;
    }

    if (!nameish(i) || w.particle) {
      if (++looked % 32 === 0) yield null;
      continue;
    }
    const j = extend(i, false);
    // A trailing particle is not part of the name.
    let end = j;
    while (end > i + 1 && words[end - 1].particle) end -= 1;
    const run = words.slice(i, end);
    const solidKnown = run.some((x) => known(x) && !x.ordinary && !(x.shape === 'upper' && x.end - x.start < 3));
    const firstLed = run.length >= 2 && run[0].first && (run.slice(1).every((x) => !x.ordinary || x.particle) || run[run.length - 1].last);
    const caseless = run.every((x) => x.shape === 'caseless');
    const accepted = caseless
      ? run.length >= 2 && run.filter((x) => known(x)).length >= 2
      : run.length === 1
        ? w.first && !w.ordinary && w.folded.length > 3 && !(w.shape === 'upper' && w.end - w.start < 3)
        : run.length <= 4 && (solidKnown || firstLed);
    if (accepted) {
      yield claim(i, end);
      i = end - 1;
    } else if (++looked % 32 === 0) yield null;
  }

  yield* findSpacelessNames(text, lex);
}

// Chinese, Japanese and Korean names: a family name with a known given name, or with
// one or two characters before a title ("张先生", "田中さん") or after a cue ("我叫张伟").
function* findSpacelessNames(text, lex) {
  for (const match of text.matchAll(SPACELESS_RUN)) {
    const run = match[0];
    // Korean is written with spaces between words: a short run is an ordinary word there.
    const hangul = /\p{Script=Hangul}/u.test(run);
    const standalone = run.length <= 3 && !hangul;
    let i = 0;
    while (i < run.length) {
      let found = null;
      for (let f = 2; f >= 1 && !found; f -= 1) {
        const family = run.slice(i, i + f);
        if (family.length !== f || !lex.spacelessFamily.has(family)) continue;
        for (let g = 3; g >= (hangul ? 2 : 1); g -= 1) {
          if (i + f + g <= run.length && lex.spacelessGiven.has(run.slice(i + f, i + f + g))) {
            found = f + g;
            break;
          }
        }
        if (found) break;
        const cue = SPACELESS_CUE.test(text.slice(Math.max(0, match.index + i - 6), match.index + i));
        for (let g = 2; g >= 0 && !found; g -= 1) {
          const after = run.slice(i + f + g);
          if (SPACELESS_TITLE.test(after) && i + f + g <= run.length) found = f + g;
        }
        if (!found && (cue || (standalone && i === 0)) && run.length - i - f >= 1) found = f + Math.min(2, run.length - i - f);
      }
      if (found) {
        yield { start: match.index + i, end: match.index + i + found, kind: 'name' };
        i += found;
      } else {
        i += 1;
      }
    }
    yield null;
  }
}
