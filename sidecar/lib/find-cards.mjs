// Card numbers: a digit run that passes Luhn AND starts with a known issuer's prefix at
// one of its lengths, or that passes Luhn right after a word about cards. Luhn alone
// passes one number in ten, so order numbers and millisecond timestamps would be cards.
import { before, insideIdentifier, summarize } from './find-common.mjs';

export function luhnValid(digits) {
  let sum = 0;
  for (let i = 0; i < digits.length; i += 1) {
    let digit = digits.charCodeAt(digits.length - 1 - i) - 48;
    if (i % 2 === 1) {
      digit *= 2;
      if (digit > 9) digit -= 9;
    }
    sum += digit;
  }
  return sum % 10 === 0;
}

// [lowest prefix, highest prefix, lengths]: prefixes compared on as many digits as they have.
const ISSUERS = [
  ['4', '4', [13, 16, 19]], // Visa
  ['51', '55', [16]], // Mastercard
  ['2221', '2720', [16]], // Mastercard 2-series
  ['34', '34', [15]], // American Express
  ['37', '37', [15]],
  ['6011', '6011', [16, 17, 18, 19]], // Discover
  ['644', '649', [16, 17, 18, 19]],
  ['65', '65', [16, 17, 18, 19]],
  ['622126', '622925', [16, 17, 18, 19]],
  ['62', '62', [16, 17, 18, 19]], // UnionPay
  ['3528', '3589', [16, 17, 18, 19]], // JCB
  ['36', '36', [14, 15, 16, 17, 18, 19]], // Diners Club
  ['300', '305', [14, 16, 17, 18, 19]],
  ['38', '39', [14, 16, 17, 18, 19]],
  ['2200', '2204', [16, 17, 18, 19]], // Mir
  ['5018', '5018', [12, 13, 14, 15, 16, 17, 18, 19]], // Maestro
  ['5020', '5020', [12, 13, 14, 15, 16, 17, 18, 19]],
  ['5038', '5038', [12, 13, 14, 15, 16, 17, 18, 19]],
  ['5893', '5893', [12, 13, 14, 15, 16, 17, 18, 19]],
  ['6304', '6304', [12, 13, 14, 15, 16, 17, 18, 19]],
  ['6759', '6759', [12, 13, 14, 15, 16, 17, 18, 19]],
  ['6761', '6763', [12, 13, 14, 15, 16, 17, 18, 19]],
  ['60', '60', [16]], // RuPay
  ['508', '508', [16]],
];

export function knownIssuer(digits) {
  return ISSUERS.some(([low, high, lengths]) => {
    if (!lengths.includes(digits.length)) return false;
    const prefix = digits.slice(0, low.length);
    return prefix >= low && prefix <= high;
  });
}

const CARD = /(?<![\d-])\d(?:[ -]?\d){12,18}(?![\d-]?\d)/g;
const CARD_CUE =
  /\b(?:card|credit|debit|visa|mastercard|master card|amex|american express|discover|maestro|jcb|unionpay|cc|ccn|pan|karte|kreditkarte|carte|tarjeta|creditcard|kaart)\b[^\n]{0,24}$/i;

export function* findCards(text, summary) {
  if (!summarize(text, summary).digit) return;
  for (const match of text.matchAll(CARD)) {
    yield null;
    const digits = match[0].replace(/\D/g, '');
    const shaped =
      digits.length >= 13 && digits.length <= 19 && !/^(\d)\1+$/.test(digits) && luhnValid(digits) &&
      // Separators must group the digits, not scatter them.
      (!/[ -]/.test(match[0]) || /^\d{2,6}(?:[ -]\d{2,6})+$/.test(match[0]));
    if (!shaped) continue;
    const start = match.index;
    const end = start + match[0].length;
    const cued = CARD_CUE.test(before(text, start, 40));
    if (!cued && (!knownIssuer(digits) || insideIdentifier(text, start, end))) continue;
    yield { start, end, kind: 'card' };
  }
}
