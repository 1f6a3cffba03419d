// Names in many languages and scripts, and postal addresses: what is found, found whole,
// and left alone.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { makeTwin, valueKey } from '../lib/twins.mjs';
import { detectBuiltin } from '../lib/recognizers.mjs';
import { foldWord } from '../lib/names.mjs';

const of = (kinds) => (text) =>
  detectBuiltin(text)
    .filter((finding) => kinds.includes(finding.kind))
    .map((finding) => finding.text);
const names = of(['name']);
const addresses = of(['address']);

test('words are folded: Latin accents dropped, other scripts as written', async (t) => {
  const cases = [
    ['Ångström', 'angstrom'],
    ['Łukasz', 'lukasz'],
    ['Søren', 'soren'],
    ['GROß', 'gross'],
    ['Nguyễn', 'nguyen'],
    ['O’Connor', "o'connor"],
    ['Ольга', 'ольга'],
    ['김민준', '김민준'],
  ];
  for (const [word, folded] of cases) await t.test(word, () => assert.equal(foldWord(word), folded));
});

test('names are found whole in many languages and scripts', async (t) => {
  const cases = [
    ['accents', 'Zoë Ångström reviewed it.', ['Zoë Ångström']],
    ['Spanish', 'Please email José García today.', ['José García']],
    ['Vietnamese, three parts', 'Report from Nguyễn Văn An is late.', ['Nguyễn Văn An']],
    ['Cyrillic', 'Письмо от Ольга Петрова пришло.', ['Ольга Петрова']],
    ['Polish', 'Łukasz Nowak signed the form.', ['Łukasz Nowak']],
    ['Danish', 'A quote by Søren Kierkegaard.', ['Søren Kierkegaard']],
    ['Indian', 'The report was written by Priya Raghunathan.', ['Priya Raghunathan']],
    ['an unknown first name beside a known surname', 'I met Hedwiga Kowalczyk at the fair.', ['Hedwiga Kowalczyk']],
    ['a known first name beside an unknown surname', 'Michael Brownstein-Quaile called.', ['Michael Brownstein-Quaile']],
    ['a particle', 'Ask Ludwig van der Berg first.', ['Ludwig van der Berg']],
    ['an Irish surname', "Siobhán O'Connor will come.", ["Siobhán O'Connor"]],
    ['Chinese after a cue', '我叫张伟，住在北京。', ['张伟']],
    ['Japanese before a title', '田中さんに連絡してください。', ['田中']],
    ['Japanese family and given name', '中村あゆみから電話がありました。', ['中村あゆみ']],
    ['Korean with a particle', '김민준님이 오셨어요.', ['김민준']],
    ['lower case first and last name', 'my friend is john smith from work', ['john smith']],
    ['all capitals', 'JOHN SMITH CALLED ABOUT THE CONTRACT', ['JOHN SMITH']],
    ['a possessive leaves its "s"', "Can you check Sarah's message?", ['Sarah']],
  ];
  for (const [name, text, expected] of cases) await t.test(name, () => assert.deepEqual(names(text), expected));
});

test('cues find names no list holds', async (t) => {
  const cases = [
    ['a greeting', 'Dear Tobiah,\nthanks for the notes.', ['Tobiah']],
    ['a greeting in lower case', 'hi priya, can we move the call?', ['priya']],
    ['a title', 'Ask Dr. Zweistein about it', ['Zweistein']],
    ['a patient', 'Patient Xavorin Quell was seen today.', ['Xavorin Quell']],
    ['a colleague', 'my colleague Vantreese Ocampo agreed.', ['Vantreese Ocampo']],
    ['a German title', 'Sehr geehrte Frau Hinterseer, vielen Dank.', ['Hinterseer']],
    ['a signature after the closing line', 'See you soon.\n\nBest regards,\nAnneliese Wurtzbacher\n', ['Anneliese Wurtzbacher']],
  ];
  for (const [name, text, expected] of cases) await t.test(name, () => assert.deepEqual(names(text), expected));
});

test('words that only look like names are left alone', async (t) => {
  const cases = [
    ['Grace period', 'The Grace period ends on Friday.'],
    ['Mark the task', 'Mark the task as done.'],
    ['Chase the invoice', 'Chase the invoice with finance.'],
    ['Sue the contractor', 'Sue the contractor if they do not pay.'],
    ['Will and May', 'Will it rain in May? May I ask?'],
    ['a title-case heading', 'Please Send The Report On Monday.'],
    ['an acronym that is also a name', 'IBAN DE88 3704 0044 0532 0130 00'],
    ['a greeting to nobody', 'Dear Sir or Madam, hi team, hello everyone.'],
    ['French and Portuguese words', 'Salut ! Tu peux m’aider ? Olá, tudo bem?'],
    ['a German month', 'Ihr Termin am 14. Mai ist bestätigt.'],
    ['a Korean sentence', '한국의 전통 음식을 추천해 주세요.'],
    ['identifiers in code', 'const michaelBrown = user.sarah_connor; call getJohn()'],
  ];
  for (const [name, text] of cases) await t.test(name, () => assert.deepEqual(names(text), []));
});

test('addresses are found whole, with their postcode and city', async (t) => {
  const cases = [
    ['UK', 'I live at 221B Baker Street, London NW1 6XE with a friend.', ['221B Baker Street, London NW1 6XE']],
    ['UK with a flat', 'Flat 3, 12 High Street, Oxford OX1 4AH', ['Flat 3, 12 High Street, Oxford OX1 4AH']],
    ['US', 'Ship to 1600 Pennsylvania Avenue NW, Washington, DC 20500 please', ['1600 Pennsylvania Avenue NW, Washington, DC 20500']],
    ['US with a suite', '55 Market Street, Suite 300, San Francisco, CA 94105', ['55 Market Street, Suite 300, San Francisco, CA 94105']],
    ['Germany', 'Adresse: Hauptstraße 5, 10115 Berlin', ['Hauptstraße 5, 10115 Berlin']],
    ['Germany, two words', 'Berliner Str. 12a, 60311 Frankfurt am Main', ['Berliner Str. 12a, 60311 Frankfurt am Main']],
    ['France', 'Envoyez à 12 rue de la Paix, 75002 Paris svp', ['12 rue de la Paix, 75002 Paris']],
    ['Spain', 'Calle Mayor 5, 28013 Madrid', ['Calle Mayor 5, 28013 Madrid']],
    ['Netherlands', 'Keizersgracht 123, 1015 CJ Amsterdam', ['Keizersgracht 123, 1015 CJ Amsterdam']],
    ['Canada', 'Mail it to 100 Queen St W, Toronto, ON M5H 2N2', ['100 Queen St W, Toronto, ON M5H 2N2']],
    ['Australia', 'Office: 45 George Street, Sydney NSW 2000', ['45 George Street, Sydney NSW 2000']],
    ['India', 'Deliver to Bengaluru 560001 by Monday', ['Bengaluru 560001']],
    ['Italy, a town after a comma', 'domicilio Via Roma 10, Milano, telefono', ['Via Roma 10, Milano']],
    ['over a line break', '742 Evergreen Terrace\nSpringfield, IL 62704', ['742 Evergreen Terrace\nSpringfield, IL 62704']],
  ];
  for (const [name, text, expected] of cases) await t.test(name, () => assert.deepEqual(addresses(text), expected));
});

test('numbers and words near addresses are left alone', async (t) => {
  const cases = [
    ['a count before a noun', 'I have 3 apples on the way home and 20 Users.'],
    ['five digits before a word that is no city', 'We sold 12345 Widgets in 2024.'],
    ['a year and two capitals', 'It was 2024 AD.'],
    ['a version', 'Upgrade to 2 Street Fighter 6 and v1.2.3.'],
  ];
  for (const [name, text] of cases) await t.test(name, () => assert.deepEqual(addresses(text), []));
});

test('an address twin keeps the layout, street types and state codes, and changes the rest', async (t) => {
  const secret = Buffer.from('test secret');
  const cases = [
    ['221B Baker Street, London NW1 6XE', /^\d{3}[A-Z] [A-Z][a-z]+ Street, [A-Za-z .'-]+ [A-Z]{2}\d [A-Z0-9]{3}$/],
    ['Hauptstraße 5, 10115 Berlin', /^[A-Z][a-z]+strasse [1-9], [1-9]\d{4} [A-Za-z .'-]+$/],
    ['12 rue de la Paix, 75002 Paris', /^[1-9]\d rue de la [A-Z][a-z]+, [1-9]\d{4} [A-Za-z .'-]+$/],
    ['742 Evergreen Terrace, Springfield, IL 62704', /^[1-9]\d{2} [A-Z][a-z]+ Terrace, [A-Za-z .'-]+, IL [1-9]\d{4}$/],
  ];
  for (const [original, shape] of cases) {
    await t.test(original, () => {
      const twin = makeTwin('address', original, { secret });
      assert.match(twin, shape);
      assert.notEqual(valueKey('address', twin), valueKey('address', original));
      assert.equal(makeTwin('address', original, { secret }), twin, 'the same value gets the same twin');
    });
  }
});
