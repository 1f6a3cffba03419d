// Input from outside is bounded before any work: nesting depth, list lengths; and
// strings from requests and files come out well-formed.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { JSON_DEPTH_LIMIT, jsonNestingExceeds, parseBoundedJson, wellFormed } from '../lib/bounded-json.mjs';
import { ENTITY_LIMITS } from '../lib/entities.mjs';
import { startSidecar, tempDir } from './helpers.mjs';

const nested = (depth, inner = '0') => '['.repeat(depth) + inner + ']'.repeat(depth);

test('nesting is counted outside strings only, up to the limit', () => {
  const cases = [
    [nested(JSON_DEPTH_LIMIT), false],
    [nested(JSON_DEPTH_LIMIT + 1), true],
    [`{"a":${nested(JSON_DEPTH_LIMIT - 1)}}`, false],
    [`{"a":${nested(JSON_DEPTH_LIMIT)}}`, true],
    [`["${'['.repeat(500)}"]`, false],
    [`["\\"${'{'.repeat(500)}"]`, false],
    [`["\\\\", ${nested(JSON_DEPTH_LIMIT)}]`, true],
    ['['.repeat(4_000_000), true],
  ];
  for (const [text, exceeds] of cases) {
    assert.equal(jsonNestingExceeds(text), exceeds, text.slice(0, 80));
    assert.equal(jsonNestingExceeds(Buffer.from(text)), exceeds, text.slice(0, 80));
  }
});

test('lone surrogates and NUL are dropped, pairs kept', () => {
  const cases = [
    ['plain', 'plain'],
    ['a\uD800b', 'ab'],
    ['a\uDC00b', 'ab'],
    ['\uDC00\uD800', ''],
    ['x\u0000y', 'xy'],
    ['\uD83D\uDE00', '\uD83D\uDE00'],
    ['\uD83D\uD83D\uDE00', '\uD83D\uDE00'],
  ];
  for (const [input, expected] of cases) assert.equal(wellFormed(input), expected, JSON.stringify(input));
  assert.deepEqual(parseBoundedJson('{"a\\u0000": ["\\ud800x", "\\u0000"], "__proto__": 1}'), {
    a: ['x', ''],
    ['__proto__']: 1,
  });
  assert.equal(Object.getPrototypeOf(parseBoundedJson('{"\\u0000__proto__": {"polluted": 1}}')), Object.prototype);
});

test('bodies nested too deep are refused with 400 and change nothing', async (t) => {
  const { get, call } = await startSidecar(t);
  const before = (await get('/desktop/features')).body;
  const send = (pathname, text) => call('POST', pathname, { body: text });
  const cases = [
    ['/cdp-config', `{"review": ${nested(JSON_DEPTH_LIMIT)}}`],
    ['/desktop/entities', `{"list": {"entries": ${nested(JSON_DEPTH_LIMIT)}}}`],
    // The 4-million-level body, within the entity route's size limit.
    ['/desktop/entities', '['.repeat(4_000_000)],
  ];
  for (const [pathname, text] of cases) {
    const answer = await send(pathname, text);
    assert.equal(answer.status, 400, pathname);
    assert.equal(answer.body.error, `the body is nested deeper than ${JSON_DEPTH_LIMIT} levels`);
  }
  // At the limit the body is parsed and judged on what it says.
  const atLimit = await send('/desktop/entities', `{"list": {"entries": ${nested(JSON_DEPTH_LIMIT - 2)}}}`);
  assert.equal(atLimit.status, 400);
  assert.match(atLimit.body.error, /entries\[0\] must be an object/);
  assert.deepEqual((await get('/desktop/features')).body, before);
});

test('an entity list over the limit is refused before any entry is looked at', async (t) => {
  const { post, get } = await startSidecar(t);
  const kept = await post('/desktop/entities', { list: { entries: [{ value: 'Falcon' }] } });
  const valid = Array.from({ length: ENTITY_LIMITS.entries }, (_, i) => ({ value: `Entity ${i}` }));
  // The first entry breaks a rule; the count is what is reported.
  const entries = [{ value: 'x' }, ...valid];
  const answer = await post('/desktop/entities', { list: { entries } });
  assert.equal(answer.status, 200);
  assert.equal(answer.body.error, `The list holds at most ${ENTITY_LIMITS.entries} entities.`);
  assert.deepEqual((await get('/desktop/features')).body.entities, kept.body.entities);

  // Exactly the limit is taken, duplicates found by their normalised value.
  const full = await post('/desktop/entities', { list: { entries: valid } });
  assert.equal(full.body.error, undefined);
  assert.equal(full.body.entities.entries.length, ENTITY_LIMITS.entries);
  const twice = await post('/desktop/entities', {
    list: { entries: [...valid.slice(2), { value: ' entity   0 ' }, { value: 'ENTITY 0' }] },
  });
  assert.equal(twice.body.error, 'This entity is already in Custom.');
});

test('entity values from requests and from the policy file come out well-formed', async (t) => {
  const directory = await tempDir(t);
  const policyPath = path.join(directory, 'policy.json');
  await fs.writeFile(policyPath, '{"entities": [{"value": "Pro\\u0000ject \\udfffX", "category": "Org\\ud800"}]}');
  const { call, get } = await startSidecar(t, { policyPath });
  const text =
    '{"list": {"entries": [{"value": "Fal\\ud800con\\u0000", "substitute": "Ki\\udc00te", "category": "Bi\\u0000rds"}]}}';
  const answer = await call('POST', '/desktop/entities', { body: text });
  assert.equal(answer.status, 200, answer.text);
  const entries = (await get('/desktop/features')).body.entities.entries.map(({ value, category, substitute }) => [
    value,
    category,
    substitute,
  ]);
  assert.deepEqual(entries, [
    ['Project X', 'Org', ''],
    ['Falcon', 'Birds', 'Kite'],
  ]);
});
