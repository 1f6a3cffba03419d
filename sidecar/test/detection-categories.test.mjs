// The built-in categories beyond names and places, as tables of cases: what is found
// (and found whole), and the near-misses that are left alone.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { KINDS, detectBuiltin, setPageLanguages } from '../lib/recognizers.mjs';
import { knownIssuer, luhnValid } from '../lib/find-cards.mjs';
import { conditionLexicon } from '../lib/find-conditions.mjs';
import {
  aadhaarValid, bsnValid, dniValid, nirKey, nirValid, ninoValid, ssnValid, verhoeffDigit, verhoeffValid,
} from '../lib/find-ids.mjs';
import { currentPhoneRegions, localeRegion, phoneRegionsFor } from '../lib/find-phones.mjs';
import { entropy, looksRandom } from '../lib/find-secrets.mjs';
import { CATEGORIES } from '../lib/categories.mjs';
import { createRestorer } from '../lib/restore.mjs';
import { TwinMap } from '../lib/twin-map.mjs';
import { GENERAL_TERMS } from '../lib/twins.mjs';

// Only the kinds this file is about, so that names and places found by their own
// finder do not blur the tables.
const OWN = new Set(['email', 'phone', 'card', 'ip', 'age', 'birthDate', 'weight', 'condition', 'ssn', 'nino', 'passport',
  'account', 'dni', 'bsn', 'aadhaar', 'nir', 'secret']);
const found = (text, options) =>
  detectBuiltin(text, options).filter((finding) => OWN.has(finding.kind)).map((finding) => [finding.kind, finding.text]);

async function table(t, cases, options) {
  for (const [name, text, expected] of cases) {
    await t.test(name, () => assert.deepEqual(found(text, options), expected));
  }
}

// A deterministic stream of digits for the false-alarm counts.
function digitStream(seed) {
  let state = seed >>> 0;
  return (count) => {
    let out = '';
    for (let i = 0; i < count; i += 1) {
      state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
      out += String(state % 10);
    }
    return out;
  };
}

// The digits with the check digit that makes them pass Luhn.
function withLuhn(digits) {
  for (let check = 0; check <= 9; check += 1) if (luhnValid(`${digits}${check}`)) return `${digits}${check}`;
  throw new Error('unreachable');
}

const JWT = 'eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkFkYSJ9.' +
  'dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U';
const PEM = '-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\nAAAAMwAAAAtzc2gtZW\n' +
  '-----END OPENSSH PRIVATE KEY-----';

test('phones: national formats of the regions tried, never dates, times or identifiers', async (t) => {
  await table(t, [
    ['French mobile', 'appelle-moi au 06 12 34 56 78 ce soir', [['phone', '06 12 34 56 78']]],
    ['German mobile', 'Mein Handy: 0151 23456789.', [['phone', '0151 23456789']]],
    ['Australian mobile', 'Text me on 0412 345 678', [['phone', '0412 345 678']]],
    ['Indian mobile', 'call 98765 43210 after six', [['phone', '98765 43210']]],
    ['Japanese mobile', '電話 090-1234-5678 まで', [['phone', '090-1234-5678']]],
    ['Brazilian mobile', 'WhatsApp (11) 91234-5678', [['phone', '(11) 91234-5678']]],
    ['US with the country code', 'call 1-415-555-2671 today', [['phone', '1-415-555-2671']]],
    ['international', 'Mobil +49 151 23456789', [['phone', '+49 151 23456789']]],
    ['a bare run of digits after a phone cue', 'my cell is 4155552671', [['phone', '4155552671']]],
    ['in a key=value row', 'name=Jessica, phone=+31 6 12345678, city=Lisbon', [['phone', '+31 6 12345678']]],
    ['against Japanese text', '電話番号は(415) 555-2671です。', [['phone', '(415) 555-2671']]],
    ['a number after an account cue is the account', 'Bank account number: 01092186.', [['account', '01092186']]],
    ['a number after a passport cue is the passport', 'my passport number is 924517683', [['passport', '924517683']]],
    ['a bare 10-digit invoice number', 'Invoice 4155552671 was paid', []],
    ['an ISO date-time', 'deployed 2024-06-03 14:30 UTC', []],
    ['an ISO timestamp', 'at 2024-06-03T14:30:00Z', []],
    ['a European date-time', 'am 03.06.2024 14:30 Uhr', []],
    ['a ticket reference', 'see ticket #4938-2211 for details', []],
    ['a build number', 'fixed in build 20240512.4', []],
    ['the shape of a US SSN', 'SSN 912-39-5387', []],
  ]);
});

test('phones: the regions come from the locale and the page, then the largest markets', async (t) => {
  await t.test('a locale name gives its region', () => {
    const cases = [['de_DE.UTF-8', 'DE'], ['fr-CA', 'CA'], ['pt_BR@euro', 'BR'], ['ja', 'JP'], ['sv', 'SE'], ['C', null],
      ['POSIX', null], ['', null], ['not a locale!', null], [42, null]];
    for (const [name, region] of cases) assert.equal(localeRegion(name), region, String(name));
  });
  await t.test('the page first, then the environment, then the defaults, each once', () => {
    const regions = phoneRegionsFor({ env: { LANG: 'ru_RU.UTF-8', LC_ALL: 'de_DE.UTF-8' }, pageLanguages: ['zh-CN', 'en-SG', 'de'] });
    assert.deepEqual(regions.slice(0, 5), ['CN', 'SG', 'DE', 'RU', 'US']);
    assert.equal(new Set(regions).size, regions.length);
    assert.ok(regions.length <= 24);
  });
  const numbers = [
    ['Russian', 'звоните 8 912 345-67-89', '8 912 345-67-89', { LANG: 'ru_RU.UTF-8' }, []],
    ['Chinese', '电话 138 0013 8000', '138 0013 8000', {}, ['zh-CN']],
    ['Singaporean', 'call 9123 4567 now', '9123 4567', {}, ['en-SG']],
  ];
  for (const [name, text, number, env, pageLanguages] of numbers) {
    await t.test(`${name}: found only with its region`, () => {
      assert.deepEqual(found(text, { phoneRegions: phoneRegionsFor({ env: {}, pageLanguages: [] }) }), []);
      assert.deepEqual(found(text, { phoneRegions: phoneRegionsFor({ env, pageLanguages }) }), [['phone', number]]);
    });
  }
  await t.test('the page languages set the regions used when a caller names none', (t2) => {
    t2.after(() => setPageLanguages([]));
    setPageLanguages(['zh-CN']);
    assert.equal(currentPhoneRegions()[0], 'CN');
    assert.deepEqual(found('电话 138 0013 8000'), [['phone', '138 0013 8000']]);
    setPageLanguages([]);
    assert.ok(!currentPhoneRegions().includes('CN') || process.env.LANG?.includes('CN'));
  });
});

test('cards: Luhn and a known issuer, or Luhn after a card cue', async (t) => {
  await table(t, [
    ['Visa', 'Card: 4111 1111 1111 1111.', [['card', '4111 1111 1111 1111']]],
    ['Mastercard 2-series', 'paid with 2221 0000 0000 0009', [['card', '2221 0000 0000 0009']]],
    ['American Express', 'amex 3782 822463 10005', [['card', '3782 822463 10005']]],
    ['Maestro after a cue', 'pay with card 6759649826438453', [['card', '6759649826438453']]],
    ['no issuer, but a card cue', 'card number 1234 5678 9012 3452', [['card', '1234 5678 9012 3452']]],
    ['no issuer and no cue', 'reference 1234 5678 9012 3452 attached', []],
    ['a Visa prefix at a length Visa does not issue', `lot ${withLuhn('4111111111111')} shipped`, []],
    ['a Visa number inside an order reference', 'Order #4111111111111111 shipped', []],
    ['a millisecond timestamp', `{"ts": ${withLuhn('171801234567')}}`, []],
  ]);
  await t.test('issuer prefixes and lengths', () => {
    const cases = [['4111111111111111', true], ['4111111111111', true], ['41111111111111', false], ['378282246310005', true],
      ['3782822463100050', false], ['5555555555554444', true], ['5655555555554444', false], ['2720990000000007', true],
      ['2721000000000000', false], ['6011111111111117', true], ['3530111333300000', true], ['1234567890123452', false]];
    for (const [digits, known] of cases) assert.equal(knownIssuer(digits), known, digits);
  });
  await t.test('few random 16-digit order numbers and no millisecond timestamps pass', () => {
    const next = digitStream(22);
    let orders = 0;
    let luhnOnly = 0;
    for (let i = 0; i < 2000; i += 1) {
      const digits = String(1 + (i % 9)) + next(15);
      if (luhnValid(digits)) luhnOnly += 1;
      if (found(`shipped ${digits} today`).length) orders += 1;
    }
    assert.ok(luhnOnly > 150, `Luhn alone passes ${luhnOnly}`);
    assert.ok(orders < luhnOnly / 2, `${orders} of 2000 order numbers taken for cards`);
    for (let ms = 1500000000000; ms < 1900000000000; ms += 3999999937) assert.deepEqual(found(`at ${ms}`), [], String(ms));
  });
});

test('IP addresses: not versions, loopback, unspecified or broadcast', async (t) => {
  await table(t, [
    ['a private address', 'host 10.0.0.7 is down', [['ip', '10.0.0.7']]],
    ['a public address', 'from 203.0.113.54', [['ip', '203.0.113.54']]],
    ['an IPv6 address', 'ping 2001:db8::8a2e:370:7334', [['ip', '2001:db8::8a2e:370:7334']]],
    ['a version after "version"', 'upgrade to version 1.2.3.4 now', []],
    ['a v-prefixed version', 'released v1.2.3.4', []],
    ['a pinned package', 'lodash@4.17.21.1 and pkg==1.2.3.4', []],
    ['a pre-release', 'tag 1.2.3.4-beta', []],
    ['in a connection string', 'mongodb://root:Zx9-qL2@192.168.1.20:27017/admin', [['secret', 'Zx9-qL2'], ['ip', '192.168.1.20']]],
    ['after a login name', 'ssh root@34.120.55.7 -p 22', [['ip', '34.120.55.7']]],
    ['versions on both sides of "to"', 'We upgraded from 1.2.3.4 to 1.2.3.5 last night', []],
    ['loopback and unspecified', 'bind 127.0.0.1 or 0.0.0.0, or ::1', []],
    ['a netmask and broadcast', 'mask 255.255.255.0 and 255.255.255.255', []],
  ]);
});

test('e-mail addresses end where the address ends, in any script around them', async (t) => {
  await table(t, [
    ['after Chinese text', '我的邮箱是c.bianchi@libero.it，谢谢', [['email', 'c.bianchi@libero.it']]],
    ['before Korean text', 'support+ticket42@acme.com입니다', [['email', 'support+ticket42@acme.com']]],
    ['Cyrillic', 'пишите на ольга@почта.рф', [['email', 'ольга@почта.рф']]],
    ['a long token without an address', `${'a1'.repeat(5000)}@`, []],
  ]);
});

test('ages and birth dates', async (t) => {
  await table(t, [
    ['years old', "I'm 34 years old and tired", [['age', '34 years old']]],
    ['hyphenated', 'a 52-year-old woman', [['age', '52-year-old']]],
    ['aged', 'patient aged 71, admitted', [['age', 'aged 71']]],
    ['a labelled age', 'Age: 56', [['age', 'Age: 56']]],
    ['German', 'Er ist 34 Jahre alt.', [['age', '34 Jahre alt']]],
    ['French after "j\'ai"', "J'ai 29 ans", [['age', '29 ans']]],
    ['DOB numeric', 'DOB 19/06/1954', [['birthDate', '19/06/1954']]],
    ['date of birth, ISO', 'Date of birth: 1954-06-19', [['birthDate', '1954-06-19']]],
    ['born on, words', 'She was born on 3 March 1980.', [['birthDate', '3 March 1980']]],
    ['birthday, US order', 'my birthday is March 3rd, 1990', [['birthDate', 'March 3rd, 1990']]],
    ['geboren am', 'geboren am 12.03.1980 in Köln', [['birthDate', '12.03.1980']]],
    ['a quoted field in code', 'const user = { dob: "1987-03-12" };', [['birthDate', '1987-03-12']]],
    ['years of experience', '10 years of experience in Go', []],
    ['years ago', 'that was 34 years ago', []],
    ['ans without a person', 'un contrat de 3 ans', []],
    ['a date without a birth cue', 'due on 19/06/1954', []],
    ['an impossible age', 'aged 450', []],
    // (records and config name their fields in one word)
    ['a birth date under a camel-case key', '{"dateOfBirth": "1954-06-19"}', [['birthDate', '1954-06-19']]],
    ['a birth date under a snake-case key', 'patient_date_of_birth: 19/06/1954\nbirth_date=1961-11-03', [['birthDate', '19/06/1954'], ['birthDate', '1961-11-03']]],
    ['an age under a quoted or prefixed key', '{"age": 34, "patient_age": 71}', [['age', 'age": 34'], ['age', 'age": 71']]],
    ['keys that end in a cue\'s letters', 'update: 2024-06-19\nmandate: 19/06/1954\nusage=45\npage: 12', []],
  ]);
});

test('body weight needs a body cue', async (t) => {
  await table(t, [
    ['weigh', 'I weigh 82 kg now', [['weight', '82 kg']]],
    ['weight label', 'Weight: 180 lbs', [['weight', '180 lbs']]],
    ['stones and pounds', 'he weighs 11 st 4 lb', [['weight', '11 st 4 lb']]],
    ['lost', 'I lost 12 pounds since May', [['weight', '12 pounds']]],
    ['German decimal', 'Gewicht 70,5 kg', [['weight', '70,5 kg']]],
    ['a parcel', 'the parcel is 2 kg', []],
    ['a parcel that weighs', 'The parcel weighs 2 kg and costs 14.99', []],
    ['a flour bag', 'buy 5 kg of flour', []],
  ]);
});

test('medical conditions from the lexicon, everyday senses only after a cue', async (t) => {
  await table(t, [
    ['with a possessive and a curly apostrophe', 'diagnosed with Crohn’s disease in 2019', [['condition', 'Crohn’s disease']]],
    ['several words, longest first', 'She has type 2 diabetes and high blood pressure.', [['condition', 'type 2 diabetes'],
      ['condition', 'high blood pressure']]],
    ['all caps', 'HX: ASTHMA, COPD', [['condition', 'ASTHMA'], ['condition', 'COPD']]],
    ['another language', 'seit Jahren Morbus Crohn', [['condition', 'Morbus Crohn']]],
    ['an everyday word after a cue', 'my father had a stroke', [['condition', 'stroke']]],
    ['an everyday word without a cue', 'a stroke of luck', []],
    ['economics', 'the Great Depression of 1929', []],
    ['not inside a word', 'asthmatic? no, diabetic', []],
  ]);
  await t.test('the lexicon names its source and holds its entries once', async () => {
    const fs = await import('node:fs');
    const raw = fs.readFileSync(new URL('../lib/data/medical-conditions.txt', import.meta.url), 'utf8');
    assert.match(raw, /^# Source: [^\n]+\n# \(https:\/\//m);
    const names = [...conditionLexicon().values()].flat().map((entry) => entry.name);
    assert.ok(names.length > 200);
    assert.equal(new Set(names).size, names.length);
  });
});

test('ID and account numbers with their check rules', async (t) => {
  await table(t, [
    ['US SSN', 'SSN 592-39-5387', [['ssn', '592-39-5387']]],
    ['US SSN without dashes after a cue', 'social security number: 592395387', [['ssn', '592395387']]],
    ['SSN area 666', 'SSN 666-39-5387', []],
    ['SSN area 9xx', 'SSN 912-39-5387', []],
    ['SSN group 00', 'SSN 592-00-5387', []],
    ['SSN serial 0000', 'SSN 592-39-0000', []],
    ['nine bare digits without a cue', 'order 592395387', []],
    ['UK NI', 'NI number AB 12 34 56 C', [['nino', 'AB 12 34 56 C']]],
    ['UK NI, banned prefix', 'NI number GB 12 34 56 C', []],
    ['UK NI, bad suffix', 'NI number AB 12 34 56 E', []],
    ['Spanish DNI', 'DNI 12345678Z', [['dni', '12345678Z']]],
    ['Spanish NIE', 'NIE X-1234567-L', [['dni', 'X-1234567-L']]],
    ['DNI with the wrong letter', 'DNI 12345678A', []],
    ['Dutch BSN after a cue', 'BSN: 111222333', [['bsn', '111222333']]],
    ['BSN failing the eleven test', 'BSN: 111222334', []],
    ['Aadhaar grouped', 'Aadhaar 2345 6789 0124', [['aadhaar', '2345 6789 0124']]],
    ['Aadhaar failing Verhoeff', 'Aadhaar 2345 6789 0125', []],
    ['French NIR', 'NIR 1 85 05 78 006 084 91', [['nir', '1 85 05 78 006 084 91']]],
    ['French NIR, Corsica', `sécu 2 90 01 2A 004 123 ${nirKey('290012A004123')}`, [['nir', `2 90 01 2A 004 123 ${nirKey('290012A004123')}`]]],
    ['NIR with a wrong key', 'NIR 1 85 05 78 006 084 92', []],
    ['passport after a cue', 'Passport no. X1234567 issued in 2019', [['passport', 'X1234567']]],
    ['passport cue, a word', 'my passport is expired', []],
    ['account number after a cue', 'account number: 12345678, sort code 12-34-56', [['account', '12345678'], ['account', '12-34-56']]],
    ['a number without an account cue', 'We shipped 12345678 units', []],
    ['passport and account numbers under record keys', '{"passportNumber": "X12345678", "account_number": "12345678"}\npassport_no=K7654321\nbank_account=87654321',
      [['passport', 'X12345678'], ['account', '12345678'], ['passport', 'K7654321'], ['account', '87654321']]],
    ['a number under another key', 'tracking_number: 12345678\ndiscount=12345678', []],
  ]);
  await t.test('check rules', () => {
    assert.ok(ssnValid('592395387') && !ssnValid('000395387') && !ssnValid('59239538'));
    assert.ok(ninoValid('AB123456C') && !ninoValid('DA123456C') && !ninoValid('AO123456C') && !ninoValid('TN123456A'));
    assert.ok(dniValid('12345678Z') && dniValid('X1234567L') && dniValid('Y1234567X') && !dniValid('X12345678L'));
    assert.ok(bsnValid('111222333') && !bsnValid('000000000') && !bsnValid('11122233'));
    assert.equal(verhoeffDigit('236'), '3');
    assert.ok(verhoeffValid('2363') && !verhoeffValid('2364'));
    assert.ok(aadhaarValid('234567890124') && !aadhaarValid('134567890120'));
    assert.ok(nirValid('185057800608491') && !nirValid('185137800608491'));
  });
});

test('secrets: keys, tokens, key blocks, JWTs and passwords', async (t) => {
  await table(t, [
    ['a cloud access key id', 'AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE', [['secret', 'AKIAIOSFODNN7EXAMPLE']]],
    ['a cloud secret after a key-like name', 'aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY',
      [['secret', 'wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY']]],
    ['a provider token', 'export GH=ghp_a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8', [['secret', 'ghp_a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8']]],
    ['a payment test key', 'stripe.api_key = "sk_test_4eC39HqLyjWDarjtT1zdp7dc"', [['secret', 'sk_test_4eC39HqLyjWDarjtT1zdp7dc']]],
    ['a JWT', `Authorization: Bearer ${JWT}`, [['secret', JWT]]],
    ['a private key block, whole', `key:\n${PEM}\nthanks`, [['secret', PEM]]],
    ['a password in a URL', 'DATABASE_URL=postgres://app:s3cr3t!@db.internal:5432/app', [['secret', 's3cr3t!']]],
    // (a password of e-mail characters before a dotted host is not an e-mail address)
    ['a password in a URL that reads like an address', 'mysql://root:hunter2@db.example.com/app', [['secret', 'hunter2']]],
    ['a URL with a password and no user', 'redis://:S3cr3tP%40ss@cache.example.org:6379', [['secret', 'S3cr3tP%40ss']]],
    ['an address after a colon is still one', 'mailto:ann@example.org, Contact:bo@example.org', [['email', 'ann@example.org'], ['email', 'bo@example.org']]],
    ['a quoted password', 'password = "correct horse battery"', [['secret', 'correct horse battery']]],
    ['a YAML password', 'db:\n  PASSWORD: hunter2\n', [['secret', 'hunter2']]],
    ['a JSON password', '{"db_password": "Tr0ub4dor&3"}', [['secret', 'Tr0ub4dor&3']]],
    ['a password in prose', 'my password is Tr0ub4dor&3.', [['secret', 'Tr0ub4dor&3']]],
    ['a reference to a password', 'password: ${DB_PASSWORD}', []],
    ['password names written together', 'PGPASSWORD=Hunter2Secret\ndbPassword: Tr0ub4dor&3\nuserPwd=s3cr3t-x9',
      [['secret', 'Hunter2Secret'], ['secret', 'Tr0ub4dor&3'], ['secret', 's3cr3t-x9']]],
    ['words ending in "pass" and the shell\'s folders', 'bypass=Hunter2Secret\nboardingPass: 12A\nPWD=/home/ann\nOLDPWD=/home/ann/src', []],
    ['a masked password', 'password=******', []],
    ['prose after a colon', 'Password: please reset it', []],
    ['a short token value', 'api_key: short', []],
    ['a long value of one letter', 'token = aaaaaaaaaaaaaaaaaaaaaaaa', []],
    ['a prefix inside a longer word', 'see theAKIAIOSFODNN7EXAMPLE', []],
  ]);
  await t.test('randomness of a value after a key-like name', () => {
    assert.ok(entropy('aaaa') === 0 && entropy('abcd') === 2);
    assert.ok(looksRandom('9f8a7b6c5d4e3f2a1b0c'));
    assert.ok(!looksRandom('this-is-not-random') && !looksRandom('0123'));
  });
});

test('every new kind belongs to a category the dashboard offers, with a broader term', () => {
  const ids = new Set(CATEGORIES.map((category) => category.id));
  for (const kind of OWN) {
    assert.ok(ids.has(KINDS[kind].category), kind);
    assert.ok(GENERAL_TERMS[kind], kind);
  }
  assert.deepEqual(CATEGORIES.filter((category) => category.localOnly).map((category) => category.id), ['gender']);
  assert.equal(CATEGORIES.find((category) => category.id === 'secret').title, 'Passwords and keys');
});

test('twins keep the shape and pass the same checks, and restore exactly', async (t) => {
  const values = [
    ['age', '34 years old', /^\d\d years old$/],
    ['birthDate', '19/06/1954', /^\d\d\/06\/\d{4}$/],
    ['weight', '82 kg', /^\d\d kg$/],
    ['condition', "Crohn's disease", /^[A-Z][a-z' -]+$/],
    ['ssn', '592-39-5387', /^\d{3}-\d{2}-\d{4}$/],
    ['nino', 'AB 12 34 56 C', /^[A-Z]{2} \d\d \d\d \d\d [A-D]$/],
    ['dni', 'X-1234567-L', /^X-\d{7}-[A-Z]$/],
    ['bsn', '1112.22.333', /^\d{4}\.\d\d\.\d{3}$/],
    ['aadhaar', '2345 6789 0124', /^[2-9]\d{3} \d{4} \d{4}$/],
    ['nir', '1 85 05 78 006 084 91', /^1 \d\d \d\d \d\d \d{3} \d{3} \d\d$/],
    ['passport', 'X1234567', /^[A-Z]\d{7}$/],
    ['secret', 'ghp_a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8', /^ghp_[A-Za-z0-9]{36}$/],
    ['secret', JWT, /^eyJ[\w-]+\.eyJ[\w-]+\.[\w-]+$/],
    ['secret', PEM, /^-----BEGIN OPENSSH PRIVATE KEY-----\n[\w\n]+\n-----END OPENSSH PRIVATE KEY-----$/],
  ];
  const checks = {
    ssn: (twin) => ssnValid(twin.replace(/\D/g, '')),
    nino: (twin) => ninoValid(twin.replace(/\s/g, '')),
    dni: (twin) => dniValid(twin.replace(/-/g, '')),
    bsn: (twin) => bsnValid(twin.replace(/\D/g, '')),
    aadhaar: (twin) => aadhaarValid(twin.replace(/\D/g, '')),
    nir: (twin) => nirValid(twin.replace(/\s/g, '')),
    condition: (twin) => conditionLexicon().has(twin.toLowerCase().split(' ')[0]),
  };
  const map = new TwinMap({ secret: Buffer.alloc(32, 9) });
  for (const [kind, value, shape] of values) {
    await t.test(`${kind} ${value.slice(0, 24)}`, () => {
      const { twin } = map.twinFor(kind, value);
      assert.match(twin, shape);
      assert.notEqual(twin, value);
      if (checks[kind]) assert.ok(checks[kind](twin), twin);
      const answer = `Here it is: ${twin}.`;
      assert.equal(createRestorer(map.pairs()).restore(answer), `Here it is: ${value}.`);
    });
  }
  await t.test('a twin found again is taken for the same kind', () => {
    const { twin } = map.twinFor('ssn', '592-39-5387');
    assert.deepEqual(found(`SSN ${twin}`), [['ssn', twin]]);
  });
});
