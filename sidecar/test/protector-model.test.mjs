// What the protector asks a local model and what it makes of the categories the model
// reports: each category the dashboard offers takes its own strategy, and a category
// it does not know is a custom value.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { CATEGORIES } from '../lib/categories.mjs';
import { Protector, modelKind } from '../lib/protector.mjs';
import { TwinMap } from '../lib/twin-map.mjs';

const TEXT =
  'Ann Quell, 34, weighs 61 kg, has lupus, identifies as nonbinary, ID X-77 4419 and the key zq!Rx83#mm.';
const REPORTED = [
  { text: 'Ann Quell', category: 'name' },
  { text: '34', category: 'age' },
  { text: '61 kg', category: 'weight' },
  { text: 'lupus', category: 'medicalCondition' },
  { text: 'nonbinary', category: 'gender' },
  { text: 'X-77 4419', category: 'idNumber' },
  { text: 'zq!Rx83#mm', category: 'secret' },
];

// A local model that answers every request with the values above, recording the requests.
function fakeModel() {
  const requests = [];
  const requestImpl = async (url, options) => {
    requests.push({ url, body: JSON.parse(options.body) });
    const content = JSON.stringify({ entities: REPORTED });
    return { status: 200, text: JSON.stringify({ choices: [{ message: { content } }] }) };
  };
  return { requests, requestImpl };
}

function protectorWith(strategy) {
  const model = fakeModel();
  const features = {
    allEntities: [],
    localEngine: { baseUrl: 'http://127.0.0.1:11434', model: 'm', apiKey: '', timeoutMs: 5000 },
    detection: { strategy },
  };
  const map = new TwinMap();
  return { model, protector: new Protector({ features, getTwins: () => map, requestImpl: model.requestImpl }) };
}

test('the prompt to the model names every category the dashboard offers', async () => {
  const { model, protector } = protectorWith({});
  await protector.cloak(['hello']);
  const system = model.requests[0].body.messages.find((message) => message.role === 'system').content;
  for (const category of CATEGORIES) assert.match(system, new RegExp(`\\b${category.id}\\b`), category.id);
});

test('the categories a model reports, in any spelling, map to their kinds', async (t) => {
  const cases = [
    ['age', 'age'], ['Date of birth', 'birthDate'], ['weight', 'weight'], ['medicalCondition', 'condition'],
    ['medical_condition', 'condition'], ['gender', 'gender'], ['idNumber', 'idNumber'], ['ID number', 'idNumber'],
    ['passport', 'passport'], ['secret', 'secret'], ['API key', 'secret'], ['ipAddress', 'ip'], ['IP_ADDRESS', 'ip'],
    ['favourite colour', 'custom'], [undefined, 'custom'], [42, 'custom'],
  ];
  for (const [category, kind] of cases) await t.test(String(category), () => assert.equal(modelKind(category), kind));
});

test('each reported value takes the strategy of its own category', async () => {
  // Every category generalized: the substitute says which category was applied.
  const strategy = Object.fromEntries(CATEGORIES.map((category) => [category.id, 'generalize']));
  const { protector } = protectorWith(strategy);
  const { parts, items } = await protector.cloak([TEXT]);
  const byOriginal = Object.fromEntries(items.map((item) => [item.original, [item.category, item.strategy, item.twin, item.label]]));
  assert.deepEqual(byOriginal, {
    'Ann Quell': ['name', 'generalize', 'a person', 'Name'],
    34: ['age', 'generalize', 'an age', 'Age'],
    '61 kg': ['weight', 'generalize', 'a body weight', 'Body weight'],
    lupus: ['medicalCondition', 'generalize', 'a medical condition', 'Medical condition'],
    nonbinary: ['gender', 'generalize', 'a gender', 'Gender'],
    'X-77 4419': ['idNumber', 'generalize', 'an ID number', 'ID number'],
    'zq!Rx83#mm': ['secret', 'generalize', 'a secret', 'Password or key'],
  });
  for (const { text } of REPORTED) assert.ok(!parts[0].includes(text), text);
});

test('a category set to keep leaves its values, the others are cloaked', async () => {
  const { protector } = protectorWith({ gender: 'keep', secret: 'keep', idNumber: 'cloak' });
  const { parts, items } = await protector.cloak([TEXT]);
  assert.ok(parts[0].includes('nonbinary'));
  assert.ok(parts[0].includes('zq!Rx83#mm'));
  const id = items.find((item) => item.original === 'X-77 4419');
  assert.equal(id.strategy, 'cloak');
  // An ID number's twin keeps its layout: a letter, a dash, two digits, a space, four digits.
  assert.match(id.twin, /^[A-Z]-\d\d \d{4}$/);
  assert.notEqual(id.twin, 'X-77 4419');
  assert.ok(!parts[0].includes('X-77 4419'));
});
