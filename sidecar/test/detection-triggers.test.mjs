// The built-in detection reads a text once for what it holds and skips the finders whose
// trigger characters or cue words are absent. These cases sit at the edge of each
// skip: a value that must still be found when its cue is written in the rarer way
// (dotted, with a slash, glued to a name, in camel case, in a script without spaces),
// and what the reading itself reports.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { TextSummary } from '../lib/find-common.mjs';
import { Protector } from '../lib/protector.mjs';
import { detectBuiltin } from '../lib/recognizers.mjs';
import { TwinMap } from '../lib/twin-map.mjs';

const found = (text) => detectBuiltin(text).map((finding) => [finding.kind, finding.text]);

test('the summary of a text: its trigger characters and its words', async (t) => {
  const cases = [
    ['prose', 'Dear Ann, see you soon', { digit: false, at: false, blank: true, assign: false, colon: false, upper: true, wide: false }],
    ['a token', 'ab12cd=ef:gh@ij', { digit: true, at: true, blank: false, assign: true, colon: true, upper: false, wide: false }],
    ['a tab alone', 'a\tb', { blank: true, upper: false }],
    ['letters outside ASCII count as possible capitals', 'straße', { upper: true, wide: true, digit: false }],
    ['a long hex run is a machine token', 'a3f9'.repeat(17), { token: true }],
    ['a long JWT is a machine token', `eyJhbGciOiJIUzI1NiJ9.${'eyJzdWIiOiIxMjM0In0'.repeat(4)}.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U`, { token: true }],
    ['a run of 64 characters is a word, not a token', 'a3f9'.repeat(16), { token: false }],
    ['a CSV row without spaces is no token', 'Priya,Raghunathan,priya@example.in,+91-98765-43210,Mumbai,400001,Engineer', { token: false, blank: false }],
    ['a URL with a query is no token', 'https://example.com/profile?first=Priya&last=Raghunathan&city=Mumbai', { token: false }],
  ];
  for (const [name, text, flags] of cases) {
    await t.test(name, () => {
      const summary = new TextSummary(text);
      for (const [flag, value] of Object.entries(flags)) assert.equal(summary[flag], value, flag);
    });
  }
  await t.test('words: runs of two letters or more, lower case, in any script', () => {
    const summary = new TextSummary('DOB: 19/06/1954; a/c İstanbul Ölçü x1y ПАЦИЕНТ mot_de_passe');
    assert.deepEqual([...summary.words].sort(), ['de', 'dob', 'mot', 'passe', 'ölçü', 'пациент', 'i̇stanbul'].sort());
    assert.equal(summary.hasAny(['passport', 'dob']), true);
    assert.equal(summary.hasAny(['passport', 'account']), false);
    assert.equal(summary.hasPrefix(['pas']), true);
    assert.equal(summary.hasPart(['asse']), true);
    assert.equal(summary.hasPart(['secret']), false);
  });
  await t.test('letters of scripts written without spaces end a word', () => {
    const summary = new TextSummary('密钥AKIAIOSFODNN7 护照passport キーはkey토큰ghp_x รหัสผ่านpassword პაროლი');
    assert.deepEqual([...summary.words].sort(), ['akiaiosfodnn', 'ghp', 'key', 'passport', 'password', 'პაროლი'].sort());
  });
  await t.test('a word longer than 64 letters is no word', () => {
    assert.equal(new TextSummary(`${'a'.repeat(65)} ok`).words.has('a'.repeat(65)), false);
    assert.equal(new TextSummary(`${'a'.repeat(64)} ok`).words.has('a'.repeat(64)), true);
  });
});

test('values whose cue is written the rare way are still found', async (t) => {
  const cases = [
    ['a dotted birth cue', 'D.O.B. 19/06/1954', [['birthDate', '19/06/1954']]],
    ['a birth cue with one dot', 'do.b: 1954-06-19', [['birthDate', '1954-06-19']]],
    ['a birth cue in Japanese', '生年月日 1954-06-19', [['birthDate', '1954-06-19']]],
    ['an account cue with a slash', 'A/C no 12345678', [['account', '12345678']]],
    ['an age cue glued to the number', 'age34', [['age', 'age34']]],
    ['a weight unit glued to the number', 'Patient weighs 82kg', [['weight', '82kg']]],
    ['a password name with a prefix', 'db_password: Tr0ub4dor&3', [['secret', 'Tr0ub4dor&3']]],
    ['a key name in camel case', 'clientSecret=Zr8Qk2Lm9Xp4Tn7Vb3Yw', [['secret', 'Zr8Qk2Lm9Xp4Tn7Vb3Yw']]],
    ['a password in French prose', 'le mot de passe est Soleil2024!', [['secret', 'Soleil2024']]],
    ['a token after a letter outside ASCII', 'clé:AKIAIOSFODNN7EXAMPLE', [['secret', 'AKIAIOSFODNN7EXAMPLE']]],
    ['a condition with a curly apostrophe', 'diagnosed with Crohn’s disease', [['condition', 'Crohn’s disease']]],
    ['an e-mail address alone', 'ann@example.org', [['email', 'ann@example.org']]],
    ['an access key written against Chinese', '密钥AKIAIOSFODNN7EXAMPLE', [['secret', 'AKIAIOSFODNN7EXAMPLE']]],
    ['a token written against Japanese', 'キーはAKIAIOSFODNN7EXAMPLEです', [['secret', 'AKIAIOSFODNN7EXAMPLE']]],
    ['a token written against Korean', '토큰ghp_abcdefghijklmnopqrstuvwxyz0123456789', [['secret', 'ghp_abcdefghijklmnopqrstuvwxyz0123456789']]],
    ['a password cue written against Chinese', '密码password is Hunter2Secret', [['secret', 'Hunter2Secret']]],
    ['a passport cue written against Chinese', '护照passport number X12345678', [['passport', 'X12345678']]],
  ];
  for (const [name, text, expected] of cases) {
    await t.test(name, () => assert.deepEqual(found(text), expected));
  }
});

test('values in full-width forms or in the digits of other scripts are found as written', async (t) => {
  const cases = [
    ['an address with a full-width at sign and dot', 'Contact：ann＠example．org', [['email', 'ann＠example．org']]],
    ['a phone in full-width digits', '電話：０９０－１２３４－５６７８', [['phone', '０９０－１２３４－５６７８']]],
    ['an SSN in full-width digits', 'SSN ５９２-３９-５３８７', [['ssn', '５９２-３９-５３８７']]],
    ['a name in full-width capitals', 'ＪＯＨＮ　ＳＭＩＴＨ', [['name', 'ＪＯＨＮ　ＳＭＩＴＨ']]],
    ['a card in full-width digits', 'カード ４５３９ １４８８ ０３４３ ６４６７', [['card', '４５３９ １４８８ ０３４３ ６４６７']]],
    ['a birth date in Arabic-Indic digits', 'DOB ١٩/٠٦/١٩٥٤', [['birthDate', '١٩/٠٦/١٩٥٤']]],
    ['a birth date in Persian digits', 'DOB ۱۹/۰۶/۱۹۵۴', [['birthDate', '۱۹/۰۶/۱۹۵۴']]],
    ['a date-time in full-width digits is no phone', '２０２４-０６-０３ １４:３０', []],
    ['after a byte-order mark and a character outside the BMP', '\ufeff😀 SSN ５９２-３９-５３８７ \ud800', [['ssn', '５９２-３９-５３８７']]],
  ];
  for (const [name, text, expected] of cases) {
    await t.test(name, () => assert.deepEqual(found(text), expected));
  }
});

const asciiDigits = (value) => value.normalize('NFKC').replace(/[٠-٩]/g, (c) => String(c.charCodeAt(0) - 0x660)).replace(/\D/g, '');

test('a value in full-width digits never leaves as it was written', async () => {
  const values = ['０９０－１２３４－５６７８', '５９２-３９-５３８７', 'ann＠example．org', '４５３９ １４８８ ０３４３ ６４６７', '١٩/٠٦/١٩٥٤'];
  const text = `電話：${values[0]} SSN ${values[1]} mail ${values[2]} カード ${values[3]} DOB ${values[4]}`;
  const features = { allEntities: [], localEngine: null, detection: { strategy: {} } };
  const map = new TwinMap();
  const { parts, items } = await new Protector({ features, getTwins: () => map }).cloak([text]);
  assert.deepEqual(items.map((item) => item.original), values);
  for (const value of values) {
    assert.ok(!parts[0].includes(value), value);
    // (nor its digits in ASCII)
    if (asciiDigits(value)) assert.ok(!parts[0].replace(/\D/g, '').includes(asciiDigits(value)), value);
  }
});

test('names in a text without spaces are still found where prose has no spaces', async (t) => {
  await t.test('a Chinese sentence longer than a token', () => {
    const text = `${'今天天气很好，我们去公园散步吧。'.repeat(6)}我叫张伟，请联系我。`;
    assert.ok(text.length > 64);
    assert.ok(found(text).some(([kind, value]) => kind === 'name' && value === '张伟'));
  });
  await t.test('a short text that is one name', () => {
    assert.deepEqual(found('Priya Raghunathan'), [['name', 'Priya Raghunathan']]);
  });
});

test('a CSV row or a URL without spaces is read as text, not as a machine token', async (t) => {
  const cases = [
    [
      'a CSV row',
      'Priya,Raghunathan,priya@example.in,+91-98765-43210,Mumbai,400001,Engineer,Female',
      [['name', 'Priya'], ['address', 'Mumbai,400001']],
    ],
    [
      'a URL with names in its query',
      'https://example.com/profile?first=Priya&last=Raghunathan&city=Mumbai&ref=a8f3c1',
      [['name', 'Priya'], ['location', 'Mumbai']],
    ],
  ];
  for (const [name, text, expected] of cases) {
    await t.test(name, () => {
      assert.ok(text.length > 64 && !/\s/.test(text));
      const kinds = new Set(expected.map(([kind]) => kind));
      assert.deepEqual(found(text).filter(([kind]) => kinds.has(kind)), expected);
    });
  }
});

test('a long token without spaces yields no names or addresses from its letters', () => {
  // Capitalised runs that would read as names and a city with a PIN code in prose.
  const token = 'MumbaiPriyaRaghunathan400001Sarah'.repeat(40);
  assert.deepEqual(found(token).filter(([kind]) => kind === 'name' || kind === 'address' || kind === 'location'), []);
  assert.deepEqual(
    found('Priya Raghunathan lives at Mumbai 400001').filter(([kind]) => kind === 'name' || kind === 'address'),
    [['name', 'Priya Raghunathan'], ['address', 'Mumbai 400001']],
  );
});
