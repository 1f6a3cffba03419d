// The built-in detection and the twins, as tables of cases.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { detectBuiltin, luhnValid, resolveOverlaps } from '../lib/recognizers.mjs';
import { createRestorer } from '../lib/restore.mjs';
import { TwinMap } from '../lib/twin-map.mjs';
import { candidateTwin, isOrdinaryTwin, valueKey } from '../lib/twins.mjs';

const found = (text, options) => detectBuiltin(text, options).map((finding) => [finding.kind, finding.text]);

test('what the built-in model finds', async (t) => {
  const cases = [
    ['an e-mail address', 'Write to Ada.Lovelace+ai@Example.co.uk.', [['email', 'Ada.Lovelace+ai@Example.co.uk']]],
    ['no address without a domain', 'user@localhost and @handle', []],
    ['a valid card number', 'Card: 4111 1111 1111 1111.', [['card', '4111 1111 1111 1111']]],
    ['a card number with dashes', 'pay 5500-0000-0000-0004 now', [['card', '5500-0000-0000-0004']]],
    ['a card number failing Luhn', 'Card: 4111 1111 1111 1112.', []],
    ['a digit run inside a longer number', 'order 941111111111111111111 shipped', []],
    ['an IBAN with spaces', 'IBAN DE89 3704 0044 0532 0130 00, thanks', [['iban', 'DE89 3704 0044 0532 0130 00']]],
    ['a compact IBAN', 'to GB82WEST12345698765432 today', [['iban', 'GB82WEST12345698765432']]],
    ['an IBAN with wrong check digits', 'IBAN DE88 3704 0044 0532 0130 00', []],
    ['an IPv4 address', 'server 192.168.1.20 is down', [['ip', '192.168.1.20']]],
    ['no IPv4 with a part over 255', 'version 1.2.3.456', []],
    ['an IPv6 address', 'ping 2001:db8::8a2e:370:7334 please', [['ip', '2001:db8::8a2e:370:7334']]],
    ['a time is not an address', 'at 10:30:00 sharp', []],
    ['an international phone number', 'call +44 20 7946 0958 today', [['phone', '+44 20 7946 0958']]],
    ['a US phone number', 'call (415) 555-2671 today', [['phone', '(415) 555-2671']]],
    ['a date is not a phone number', 'due 2024-01-15 and 12/03/2024', []],
    ['a first and last name', 'Hi, I am meeting Sarah Connor tomorrow.', [['name', 'Sarah Connor']]],
    ['a lone known first name', 'Tell Michael that I agree.', [['name', 'Michael']]],
    ['a name after a title', 'Ask Dr. Zweistein about it', [['name', 'Zweistein']]],
    ['a name after an introduction', 'my name is Qwilleran Brandt', [['name', 'Qwilleran Brandt']]],
    ['a surname with letters beyond ASCII', 'Grüße an Sarah Groß-Öztürk!', [['name', 'Sarah Groß-Öztürk']]],
    ['a city and a country', 'from Chicago to United States', [['location', 'Chicago'], ['location', 'United States']]],
    ['a place of several words', 'I moved to New York last year', [['location', 'New York']]],
    ['common capitalised words', 'Please Send The Report On Monday.', []],
    ['nothing private', 'How do I boil pasta al dente? 🍝', []],
    [
      'several kinds in one prompt',
      'John Smith (john@smith.io, +1 415 555 2671) lives in Boston.',
      [['name', 'John Smith'], ['email', 'john@smith.io'], ['phone', '+1 415 555 2671'], ['location', 'Boston']],
    ],
  ];
  for (const [name, text, expected] of cases) {
    await t.test(name, () => assert.deepEqual(found(text), expected));
  }
});

test('custom entities are whole words in any letter case, longest first', async (t) => {
  const entities = [
    { value: 'Falcon', category: 'Projects', substitute: 'Kite' },
    { value: 'Project Falcon', category: 'Projects', substitute: 'Project Kite' },
    { value: 'C++', category: 'Tools', substitute: '' },
    { value: 'Ünïcode Team', category: 'Teams', substitute: '' },
  ];
  const cases = [
    ['exact case', 'About Falcon.', [['custom', 'Falcon']]],
    ['other case', 'about FALCON and falcon', [['custom', 'FALCON'], ['custom', 'falcon']]],
    ['the longest overlapping one', 'the project falcon plan', [['custom', 'project falcon']]],
    ['not inside a word', 'Falconry and Falcons', []],
    ['with a possessive', "Falcon's budget", [['custom', 'Falcon']]],
    ['ending in a symbol', 'I write C++ daily', [['custom', 'C++']]],
    ['Unicode letters', 'the ünïcode team met', [['custom', 'ünïcode team']]],
  ];
  for (const [name, text, expected] of cases) {
    await t.test(name, () => assert.deepEqual(found(text, { entities }), expected));
  }
});

test('overlapping findings: the longest wins, then the earliest', () => {
  const findings = [
    { start: 0, end: 4, kind: 'a' },
    { start: 2, end: 10, kind: 'b' },
    { start: 9, end: 12, kind: 'c' },
    { start: 12, end: 14, kind: 'd' },
  ];
  assert.deepEqual(resolveOverlaps(findings).map((finding) => finding.kind), ['b', 'd']);
});

test('Luhn check', () => {
  for (const [digits, valid] of [
    ['4111111111111111', true],
    ['4111111111111112', false],
    ['79927398713', true],
    ['79927398710', false],
  ]) {
    assert.equal(luhnValid(digits), valid, digits);
  }
});

test('twins: realistic, stable, distinct, and restored exactly', async (t) => {
  const secret = Buffer.alloc(32, 7);
  const values = [
    ['email', 'ada.lovelace@example.com', /^[a-z.]+@[a-z.]+$/],
    ['phone', '+44 20 7946 0958', /^\+44 \d{2} \d{4} \d{4}$/],
    ['card', '4111 1111 1111 1111', /^4\d{3} \d{4} \d{4} \d{4}$/],
    ['iban', 'DE89 3704 0044 0532 0130 00', /^DE\d{2} \d{4} \d{4} \d{4} \d{4} \d{2}$/],
    ['ip', '192.168.1.20', /^192\.\d+\.\d+\.\d+$/],
    ['name', 'Sarah Connor', /^[A-Z][a-z'-]+ [A-Z][A-Za-z'-]+$/],
    ['name', 'SARAH', /^[A-Z'-]+$/],
    ['location', 'Chicago', /^[A-Z]/],
  ];
  const map = new TwinMap({ secret });
  const twins = values.map(([kind, value]) => map.twinFor(kind, value).twin);
  await t.test('each twin has the shape of its value and passes its checks', () => {
    values.forEach(([kind, value, shape], index) => {
      assert.match(twins[index], shape, `${kind} ${value} -> ${twins[index]}`);
      assert.notEqual(valueKey(kind, twins[index]), valueKey(kind, value));
    });
    const cardDigits = twins[2].replace(/\D/g, '');
    assert.ok(luhnValid(cardDigits));
    assert.deepEqual(found(`IBAN ${twins[3]} here`), [['iban', twins[3]]]);
  });
  await t.test('the same value keeps its twin; the same secret gives the same twin', () => {
    assert.equal(map.twinFor('email', 'ADA.LOVELACE@example.com').twin, twins[0]);
    assert.equal(new TwinMap({ secret }).twinFor('email', 'ada.lovelace@example.com').twin, twins[0]);
    assert.equal(TwinMap.restore(JSON.parse(JSON.stringify(map))).twinFor('card', '4111-1111-1111-1111').twin, twins[2]);
  });
  await t.test('two values never share a twin, and no twin is a known value', () => {
    const crowded = new TwinMap({ secret });
    const seen = new Set();
    for (let i = 0; i < 300; i += 1) {
      const { twin } = crowded.twinFor('ip', `10.0.${Math.floor(i / 250)}.${i % 250}`);
      assert.ok(!seen.has(twin), twin);
      seen.add(twin);
    }
    for (let i = 0; i < 300; i += 1) assert.ok(!seen.has(`10.0.${Math.floor(i / 250)}.${i % 250}`));
  });
  await t.test('a twin that occurs in the prompt is not used', () => {
    const first = new TwinMap({ secret }).twinFor('location', 'Chicago').twin;
    const other = new TwinMap({ secret }).twinFor('location', 'Chicago', { context: `Chicago and ${first}` }).twin;
    assert.notEqual(other, first);
  });
  await t.test('cloak then restore gives back the text exactly', () => {
    const text = `Dear Sarah Connor, wire it from DE89 3704 0044 0532 0130 00 and call +44 20 7946 0958 (SARAH).`;
    const cloaked = twins.reduce((out, twin, index) => out.split(values[index][1]).join(twin), text);
    assert.doesNotMatch(cloaked, /Sarah Connor|DE89|7946/);
    assert.equal(createRestorer(map.pairs()).restore(cloaked), text);
  });
});

test('no twin is an everyday word, which restoring would turn back wherever it occurs', async (t) => {
  await t.test('which twins count as everyday words', () => {
    const cases = [
      ...['Will', 'May', 'Mark', 'Hope', 'Grant', 'Bill', 'Art', 'Chase', 'Joy', 'Frank', 'June', 'WILL', 'Austin'].map((twin) => ['name', twin, true]),
      ...['Turkey', 'Chad', 'Jordan', 'Jersey', 'New Jersey', 'Port Hope'].map((twin) => ['location', twin, true]),
      ['name', 'Will Turner', true],
      ['name', 'Sarah', false],
      ['name', 'Mark Kuhlman', false],
      ['location', 'Chicago', false],
      ['location', 'North Kathrynborough', false],
      ['email', 'mark.hope@example.com', false],
      ['custom', 'Lantern-42', false],
    ];
    for (const [kind, twin, ordinary] of cases) assert.equal(isOrdinaryTwin(kind, twin), ordinary, `${kind} ${twin}`);
  });

  // For each value, a secret whose first draw is an everyday word: the map passes it by.
  const values = [
    ['name', 'Sarah'],
    ['name', 'David'],
    ['location', 'France'],
    ['location', 'Chicago'],
  ];
  for (const [kind, value] of values) {
    await t.test(`${kind} ${value}`, () => {
      let secret = null;
      for (let fill = 0; fill < 256 && !secret; fill += 1) {
        const candidate = Buffer.alloc(32, fill);
        if (isOrdinaryTwin(kind, candidateTwin(kind, value, { secret: candidate }))) secret = candidate;
      }
      assert.ok(secret, 'no secret draws an everyday word first');
      const first = candidateTwin(kind, value, { secret });
      const map = new TwinMap({ secret });
      const { twin } = map.twinFor(kind, value);
      assert.notEqual(twin, first);
      assert.equal(isOrdinaryTwin(kind, twin), false, twin);
      const answer = `I will check; you may want ${first.toLowerCase()} and ${first.toUpperCase()}, then ${twin}.`;
      assert.equal(createRestorer(map.pairs()).restore(answer), answer.replace(twin, value));
    });
  }

  await t.test('a custom value gets nouns with a number', () => {
    const map = new TwinMap({ secret: Buffer.alloc(32, 3) });
    assert.match(map.twinFor('custom', 'Falcon').twin, /^[A-Z][a-z]+-\d{2}$/);
    assert.match(map.twinFor('custom', 'project falcon').twin, /^[a-z]+ [a-z]+-\d{2}$/);
  });
});
