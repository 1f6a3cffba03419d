// Body weight: a number with kg, lb or st after a word about a body ("I weigh 82 kg",
// "weight: 180 lbs", "lost 12 pounds", "Gewicht 70 kg", "11 st 4 lb"). A weight
// without such a word (a parcel of 2 kg) is not a person's.
import { before, summarize } from './find-common.mjs';

const WEIGHT =
  /(?<![\p{L}\p{N}.,])\d{1,3}(?:[.,]\d{1,2})?\s?(?:kg|kgs|kilos?|kilograms?|lbs?|pounds?|st(?:one)?(?:\s?\d{1,2}(?:\s?(?:lbs?|pounds?))?)?|stones?(?:\s?\d{1,2}(?:\s?(?:lbs?|pounds?))?)?)(?![\p{L}\p{N}])/giu;
const BODY_CUE =
  /\b(?:weigh(?:s|ed|ing|t)?|wt|body|bmi|lost|gained|put on|dropped|heavier|lighter|overweight|underweight|obese|diet|scale|patient|baby|newborn|gewicht|wiege|wiegt|poids|pèse|peso|peso de|gewicht van|weeg|weegt|pesa|peso è|体重)\b[^\n.]{0,30}$/iu;

// Things that are weighed too.
const THING = /\b(?:parcel|package|packet|box|bag|luggage|suitcase|shipment|item|laptop|bike|bicycle|load|cargo|crate|pallet|order|product|device|fish|turkey|cake|flour|sugar|dough)s?\b/i;

const UNITS = ['kg', 'kgs', 'kilo', 'kilos', 'kilogram', 'kilograms', 'lb', 'lbs', 'pound', 'pounds', 'st', 'stone', 'stones'];

export function* findWeights(text, summary) {
  const holds = summarize(text, summary);
  if (!holds.digit || !holds.hasAny(UNITS)) return;
  for (const match of text.matchAll(WEIGHT)) {
    yield null;
    const number = Number(match[0].match(/^\d{1,3}(?:[.,]\d{1,2})?/)[0].replace(',', '.'));
    if (!(number > 0) || number > 700) continue;
    const cue = before(text, match.index, 40);
    if (!BODY_CUE.test(cue) || THING.test(cue)) continue;
    yield { start: match.index, end: match.index + match[0].length, kind: 'weight' };
  }
}
