// Ages and birth dates: "34 years old", "a 34-year-old", "aged 34", "age: 34",
// "34 Jahre alt", and a date after a birth cue ("DOB 19/06/1954", "born on 3 March
// 1980", "date of birth: 1954-06-19"). The cue words are taken with an age so that its
// twin ("41 years old") is not a bare number an answer would use for anything else.
import { before, summarize } from './find-common.mjs';

const AGE_AFTER =
  /(?<![\p{L}\p{N}.,])(\d{1,3})(?:[ -]?(?:years?|yrs?)[ -]old\b|[ -]year[ -]old\b|[ -]?(?:y\/o|yo)\b|\s(?:years?|yrs?)\sof\sage\b|\s(?:Jahre|jährige[rn]?)\salt\b|-jährige[rn]?\b|\sans\b|\saños\b|\sjaar\b|\sanni\b|\s?歳)/giu;
const AGE_BEFORE = /(?<![\p{L}\p{N}])(?:aged|age|âge|edad|alter|leeftijd|età)["']?\s{0,2}[:=]?\s{0,2}(\d{1,3})(?![\p{L}\p{N}.,]\d|[\p{L}\p{N}])/giu;

// "ans", "años", "anni", "jaar" are ages only after "I am"/"j'ai"/"tengo"/"ho"/"ik ben"
// or a person's word; years in other senses ("10 years of experience") are left alone.
const FOREIGN_AGE_CUE = /(?:j'ai|j’ai|tengo|ho|ik ben|il a|elle a|tiene|ha|is|heeft)\s{1,2}$/;
const PLAUSIBLE = (n) => n > 0 && n < 125;

const AGE_WORDS = ['aged', 'age', 'âge', 'edad', 'alter', 'leeftijd', 'età'];

export function* findAges(text, summary) {
  const holds = summarize(text, summary);
  if (!holds.digit) return;
  for (const match of text.matchAll(AGE_AFTER)) {
    yield null;
    const unit = match[0].slice(match[1].length).trim().toLowerCase();
    if (!PLAUSIBLE(Number(match[1]))) continue;
    if (/^(?:ans|años|anni|jaar)$/.test(unit) && !FOREIGN_AGE_CUE.test(before(text, match.index, 16))) continue;
    yield { start: match.index, end: match.index + match[0].length, kind: 'age' };
  }
  if (!holds.hasAny(AGE_WORDS)) return;
  for (const match of text.matchAll(AGE_BEFORE)) {
    yield null;
    if (!PLAUSIBLE(Number(match[1]))) continue;
    yield { start: match.index, end: match.index + match[0].length, kind: 'age' };
  }
}

const MONTHS =
  'jan(?:uary|vier|uar|uari)?|feb(?:ruary|ruar|ruari)?|fév(?:rier)?|mar(?:ch|s|z)?|märz|apr(?:il|il)?|avr(?:il)?|may|mai|mei|jun(?:e|i)?|juin|jul(?:y|i)?|juil(?:let)?|aug(?:ust|ustus)?|août|sep(?:t(?:ember)?)?|oct(?:ober)?|okt(?:ober)?|nov(?:ember)?|dec(?:ember)?|dez(?:ember)?|déc(?:embre)?|enero|febrero|marzo|abril|mayo|junio|julio|agosto|septiembre|octubre|noviembre|diciembre';
const DAY = '(?:0?[1-9]|[12]\\d|3[01])(?:st|nd|rd|th|er|\\.)?';
const YEAR = '(?:1[89]\\d\\d|20\\d\\d)';
// One date as written: numeric in either order, ISO, or with a month's name.
const DATE = new RegExp(
  `^(?:${DAY.replace('(?:st|nd|rd|th|er|\\.)?', '')}[./-](?:0?[1-9]|1[0-2])[./-](?:${YEAR}|\\d\\d)` +
    `|(?:0?[1-9]|1[0-2])[./-]${DAY.replace('(?:st|nd|rd|th|er|\\.)?', '')}[./-](?:${YEAR}|\\d\\d)` +
    `|${YEAR}-(?:0[1-9]|1[0-2])-(?:0[1-9]|[12]\\d|3[01])` +
    `|${DAY}\\s(?:of\\s)?(?:de\\s)?(?:${MONTHS})\\.?,?\\s(?:de\\s)?${YEAR}` +
    `|(?:${MONTHS})\\.?\\s${DAY},?\\s${YEAR})(?![\\p{L}\\p{N}])`,
  'iu',
);
const BIRTH_CUE =
  /(?:\bd\.?o\.?b\b\.?|(?<![a-z])date[ _-]?of[ _-]?birth|(?<![a-z])birth[ _-]?date|\bbirthday|\bborn(?: on| in)?|\bgeboren(?: am)?|\bgeburtsdatum|\bgeb\.|\bné(?:e)?(?: le)?|\bdate de naissance|\bfecha de nacimiento|\bnacid[oa](?: el)?|\bgeboortedatum|\bdata di nascita|\bnato il|\bnata il|生年月日)["']?\s{0,2}(?:is\s|was\s|on\s|[:=]|-)?\s{0,3}["']?$/i;

// A date counts as a birth date only right after a birth cue.
// Words of which every birth cue but "d.o.b" holds one.
const BIRTH_WORDS = ['dob', 'birth', 'birthdate', 'dateofbirth', 'birthday', 'born', 'geboren', 'geburtsdatum', 'geb', 'né', 'née', 'naissance', 'nacimiento', 'nacido', 'nacida', 'geboortedatum', 'nascita', 'nato', 'nata'];

export function* findBirthDates(text, summary) {
  const holds = summarize(text, summary);
  if (!holds.digit || !(holds.hasAny(BIRTH_WORDS) || /d\.?o\.?b/i.test(text) || text.includes('生年月日'))) return;
  const cue = new RegExp(BIRTH_CUE.source.replace(/\$$/, ''), 'gi');
  for (const match of text.matchAll(cue)) {
    yield null;
    const start = match.index + match[0].length;
    const date = DATE.exec(text.slice(start, start + 40));
    if (!date) continue;
    const value = date[0].replace(/[.,]$/, '');
    yield { start, end: start + value.length, kind: 'birthDate' };
  }
}
