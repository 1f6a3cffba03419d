// Detection settings, custom entities and the organisation policy.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { temporaryPathFor } from '../lib/atomic-file.mjs';
import { DetectionError, applyDetectionPatch, DEFAULT_DETECTION } from '../lib/detection.mjs';
import { Features } from '../lib/features.mjs';
import { NO_POLICY } from '../lib/policy.mjs';
import { startSidecar, tempDir } from './helpers.mjs';

test('detection patches are validated', async (t) => {
  const saved = { ...DEFAULT_DETECTION, strategy: { email: 'keep' } };
  const accepted = [
    [{ mode: 'local' }, { mode: 'local' }],
    [{ mode: 'builtin' }, { mode: 'builtin' }],
    [{ timeoutMs: 5000 }, { timeoutMs: 5000 }],
    [{ timeoutMs: 60000 }, { timeoutMs: 60000 }],
    [{ strategy: { phone: 'generalize' } }, { strategy: { email: 'keep', phone: 'generalize' } }],
    [{ baseUrl: ' http://localhost:1234 ' }, { baseUrl: 'http://localhost:1234' }],
    [{ baseUrl: 'https://[::1]:8000/' }, { baseUrl: 'https://[::1]:8000/' }],
    [{ baseUrl: 'http://127.0.0.2:9931' }, { baseUrl: 'http://127.0.0.2:9931' }],
  ];
  for (const [patch, expected] of accepted) {
    await t.test(`accepts ${JSON.stringify(patch)}`, () => {
      const next = applyDetectionPatch(saved, patch);
      for (const [key, value] of Object.entries(expected)) assert.deepEqual(next[key], value);
    });
  }
  const refused = [
    [{ mode: 'cloud' }, /mode must be/],
    [{ timeoutMs: 4999 }, /timeoutMs/],
    [{ timeoutMs: 60001 }, /timeoutMs/],
    [{ timeoutMs: 10000.5 }, /timeoutMs/],
    [{ timeoutMs: '10000' }, /timeoutMs/],
    [{ baseUrl: 'http://192.168.1.20:11434' }, /on this computer/],
    [{ baseUrl: 'http://ollama.example' }, /on this computer/],
    [{ baseUrl: 'file:///etc/passwd' }, /http/],
    [{ baseUrl: 'http://user:secret@127.0.0.1:1' }, /user/],
    [{ strategy: { shoeSize: 'keep' } }, /unknown category/],
    [{ strategy: { email: 'delete' } }, /not an option/],
    [{ strategy: ['keep'] }, /strategy must be/],
    [{ testedAt: 5 }, /unknown detection setting/],
    [[], /JSON object/],
  ];
  for (const [patch, message] of refused) {
    await t.test(`refuses ${JSON.stringify(patch)}`, () => {
      assert.throws(() => applyDetectionPatch(saved, patch), (error) => error instanceof DetectionError && message.test(error.message));
    });
  }
  await t.test('another server or model withdraws a passed check', () => {
    const tested = { ...saved, mode: 'local', model: 'a', testedAt: 99 };
    assert.equal(applyDetectionPatch(tested, { strategy: { name: 'keep' } }).testedAt, 99);
    assert.equal(applyDetectionPatch(tested, { model: 'b' }).testedAt, 0);
    assert.equal(applyDetectionPatch(tested, { baseUrl: 'http://127.0.0.1:1234' }).testedAt, 0);
  });
});

test('entity lists: rules, clean-up and ids', async (t) => {
  const { post } = await startSidecar(t);
  const save = async (entries, categories = []) => (await post('/desktop/entities', { list: { entries, categories } })).body;

  const first = await save([{ value: '  Project   Falcon ', category: 'Projects', substitute: 'Kite' }, { value: 'ZX-81' }], [
    ' Projects ',
    'Custom',
    '',
  ]);
  assert.equal(first.error, undefined);
  assert.deepEqual(
    first.entities.entries.map(({ value, category, substitute, locked }) => [value, category, substitute, locked]),
    [
      ['Project Falcon', 'Projects', 'Kite', false],
      ['ZX-81', 'Custom', '', false],
    ],
  );
  assert.deepEqual(first.entities.categories, ['Projects']);
  const [falcon, zx] = first.entities.entries;

  await t.test('known ids are kept, new entries get one', async () => {
    const next = await save([{ ...zx, value: 'ZX-82' }, { value: 'Orion', id: 'made-up' }]);
    assert.equal(next.entities.entries[0].id, zx.id);
    assert.notEqual(next.entities.entries[1].id, 'made-up');
    assert.ok(next.entities.entries[1].id);
  });
  const baseline = await save([falcon, zx]);

  const broken = [
    [[{ value: 'A' }], 'Type at least 2 characters.'],
    [[{ value: 'x'.repeat(201) }], 'An entity has at most 200 characters.'],
    [[{ value: 'Falcon', substitute: ' falcon ' }], 'The substitute must differ from the entity.'],
    [[{ value: 'Falcon', substitute: 's'.repeat(201) }], 'A substitute has at most 200 characters.'],
    [[{ value: 'Falcon', category: 'c'.repeat(41) }], 'A category name has at most 40 characters.'],
    [[{ value: 'Falcon', category: 'Birds' }, { value: 'FALCON', category: 'Birds' }], 'This entity is already in Birds.'],
  ];
  for (const [entries, message] of broken) {
    await t.test(`refuses: ${message}`, async () => {
      const answer = await save(entries);
      assert.equal(answer.error, message);
      assert.deepEqual(answer.entities.entries, baseline.entities.entries);
    });
  }

  await t.test('the same value in two categories is allowed', async () => {
    const answer = await save([{ value: 'Falcon', category: 'Birds' }, { value: 'Falcon', category: 'Cars' }]);
    assert.equal(answer.error, undefined);
    assert.equal(answer.entities.entries.length, 2);
  });

  const malformed = [{ entries: 'x' }, 'list', { entries: [7] }, { entries: [{ value: 3 }] }, { entries: [], categories: 'x' }];
  for (const list of malformed) {
    await t.test(`answers 400 to ${JSON.stringify(list)}`, async () => {
      const answer = await post('/desktop/entities', { list });
      assert.equal(answer.status, 400);
      assert.equal(typeof answer.body.error, 'string');
    });
  }
  await t.test('answers 400 without the key "list"', async () => {
    assert.equal((await post('/desktop/entities', { entries: [] })).status, 400);
  });
});

async function policyFile(t, policy) {
  const directory = await tempDir(t);
  const policyPath = path.join(directory, 'policy.json');
  await fs.writeFile(policyPath, typeof policy === 'string' ? policy : JSON.stringify(policy));
  return policyPath;
}

test('an organisation policy overrides the user and is shown as managed', async (t) => {
  const policyPath = await policyFile(t, {
    review: false,
    protectByEntities: true,
    detection: { mode: 'builtin', strategy: { email: 'keep' } },
    entities: [{ value: 'Project  Falcon', category: 'Projects', substitute: 'Kite' }],
  });
  const { get, post } = await startSidecar(t, { policyPath });
  const features = (await get('/desktop/features')).body;
  assert.equal(features.managed, true);
  assert.deepEqual(features.policy, {
    has: { protect: true, review: true, remember: false, detection: true, entities: true },
    protect: true,
    review: false,
    protectByEntities: true,
  });
  assert.deepEqual(features.entities.entries, [
    { id: 'org-1', value: 'Project Falcon', category: 'Projects', substitute: 'Kite', locked: true },
  ]);
  assert.equal(features.detection.strategy.email, 'keep');

  await post('/cdp-config', { enabled: false, review: true, remember: false });
  assert.deepEqual((await get('/cdp-status')).body.switches, {
    enabled: true,
    review: false,
    remember: false,
    revealInBubbles: false,
  });

  const patch = await post('/desktop/detection', { mode: 'local' });
  assert.equal(patch.status, 403);
  assert.equal(patch.body.error, 'Detection is managed by your organization');
  assert.equal((await get('/desktop/features')).body.detection.mode, 'builtin');

  // The page sends locked entries back with the user's own; they are not stored twice.
  const saved = await post('/desktop/entities', {
    list: { entries: [...features.entities.entries, { value: 'Orion' }], categories: [] },
  });
  assert.deepEqual(
    saved.body.entities.entries.map((entry) => [entry.value, entry.locked]),
    [
      ['Project Falcon', true],
      ['Orion', false],
    ],
  );
  const clash = await post('/desktop/entities', { list: { entries: [{ value: 'project falcon', category: 'Other' }] } });
  assert.equal(clash.body.error, 'Your organization already set this entity.');
});

test('a policy that cannot be used is reported on /health', async (t) => {
  const cases = [
    ['not JSON', '{', /not valid JSON/],
    ['an unknown setting', { protekt: true }, /unknown policy setting: protekt/],
    ['a switch that is not a boolean', { review: 'on' }, /review must be true or false/],
    ['a remote model server', { detection: { baseUrl: 'http://10.0.0.5:11434' } }, /detection: the model server must be on this computer/],
    ['a broken entity', { entities: [{ value: 'x' }] }, /entities\[0\]: Type at least 2 characters/],
  ];
  for (const [name, policy, message] of cases) {
    await t.test(name, async (t) => {
      const { get } = await startSidecar(t, { policyPath: await policyFile(t, policy) });
      const health = (await get('/health')).body;
      assert.equal(health.ready, false);
      assert.match(health.error, message);
      assert.equal((await get('/desktop/features')).body.managed, false);
    });
  }
  await t.test('a missing file', async (t) => {
    const { get } = await startSidecar(t, { policyPath: path.join(await tempDir(t), 'absent.json') });
    assert.match((await get('/health')).body.error, /could not be read \(ENOENT\)/);
  });
});

// A stored record whose saves fail while `failing` is set.
function flakyRecord() {
  const record = {
    state: 'stored',
    value: undefined,
    failing: false,
    saved: [],
    async save(value) {
      await new Promise((resolve) => setImmediate(resolve));
      if (record.failing) throw Object.assign(new Error('no space left on device'), { code: 'ENOSPC' });
      record.saved.push(value);
    },
  };
  return record;
}

test('a change that could not be saved changes nothing', async (t) => {
  const cases = [
    ['a detection patch', 'detection', (features) => features.patchDetection({ mode: 'local', timeoutMs: 20000 })],
    [
      'a passed model check',
      'detection',
      (features) => features.recordPassedCheck({ baseUrl: 'http://127.0.0.1:11434', model: 'tiny', apiKey: '', timeoutMs: 10000 }, 1234),
    ],
    ['an entity list', 'entities', (features) => features.setEntities({ entries: [{ value: 'Falcon' }], categories: [] })],
  ];
  for (const [name, which, change] of cases) {
    await t.test(name, async () => {
      const records = { detection: flakyRecord(), entities: flakyRecord() };
      const features = new Features({ policy: NO_POLICY, ...records });
      const before = features.record();
      records[which].failing = true;
      await assert.rejects(change(features), { code: 'ENOSPC' });
      assert.deepEqual(features.record(), before);
      assert.deepEqual(records[which].saved, []);
      records[which].failing = false;
      await change(features);
      assert.notDeepEqual(features.record(), before);
      assert.equal(records[which].saved.length, 1);
    });
  }
  await t.test('changes made at once each build on the one before', async () => {
    const records = { detection: flakyRecord(), entities: flakyRecord() };
    const features = new Features({ policy: NO_POLICY, ...records });
    await Promise.all([
      features.patchDetection({ strategy: { email: 'keep' } }),
      features.patchDetection({ strategy: { phone: 'generalize' } }),
      features.patchDetection({ mode: 'local' }),
    ]);
    const { strategy, mode } = features.record().detection;
    assert.deepEqual([strategy.email, strategy.phone, mode], ['keep', 'generalize', 'local']);
    assert.deepEqual(records.detection.saved.at(-1), features.savedDetection);
  });
});

test('/desktop/detection and /desktop/entities answer 500 and keep the old record when saving fails', async (t) => {
  const directory = await tempDir(t);
  const side = await startSidecar(t, { settingsPath: path.join(directory, 'settings.json'), storageKey: Buffer.alloc(32, 9) });
  const cases = [
    ['detection.sealed', '/desktop/detection', { mode: 'local' }],
    ['entities.sealed', '/desktop/entities', { list: { entries: [{ value: 'Falcon' }], categories: [] } }],
  ];
  for (const [file, route, body] of cases) {
    await t.test(route, async () => {
      const before = (await side.get('/desktop/features')).body;
      // A directory where the new file would first be written: every save fails.
      const blocker = temporaryPathFor(path.join(directory, file));
      await fs.mkdir(blocker);
      const failed = await side.post(route, body);
      assert.equal(failed.status, 500);
      assert.equal(typeof failed.body.error, 'string');
      assert.deepEqual((await side.get('/desktop/features')).body, before);
      await fs.rmdir(blocker);
      const saved = await side.post(route, body);
      assert.equal(saved.status, 200);
      assert.notDeepEqual(saved.body, before);
      assert.deepEqual((await side.get('/desktop/features')).body, saved.body);
    });
  }
});
