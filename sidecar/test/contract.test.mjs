// The answers the desktop application and its pages read, endpoint by endpoint.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { parseSettingsText } from '../lib/settings-file.mjs';
import { APP_SETTINGS_TEXT, KEY_A, answerJson, chatAnswer, fakeModelServer, startSidecar, tempDir } from './helpers.mjs';

// Checks that value has exactly these members, each of one of the given types.
function assertShape(value, shape, where = 'answer') {
  assert.equal(typeof value, 'object', where);
  for (const [key, types] of Object.entries(shape)) {
    assert.ok(key in value, `${where} lacks ${key}`);
    const actual = value[key] === null ? 'null' : Array.isArray(value[key]) ? 'array' : typeof value[key];
    assert.ok(types.split('|').includes(actual), `${where}.${key} is ${actual}, expected ${types}`);
  }
}

async function withSettings(t, text = APP_SETTINGS_TEXT) {
  const directory = await tempDir(t);
  const settingsPath = path.join(directory, 'settings.json');
  await fs.writeFile(settingsPath, text);
  return { directory, settingsPath };
}

test('every endpoint answers with the status and members its reader expects', async (t) => {
  const { settingsPath } = await withSettings(t);
  const model = await fakeModelServer(t, (request, body, response) => {
    if (request.url === '/v1/models') answerJson(response, 200, { object: 'list', data: [{ id: 'tiny' }] });
    else answerJson(response, 200, chatAnswer('{"entities":[{"text":"Ada Lovelace","category":"name"}]}'));
  });
  const { get, post, call } = await startSidecar(t, { settingsPath, storageKey: Buffer.from(KEY_A, 'hex') });
  const query = { baseUrl: model.baseUrl, model: 'tiny', apiKey: '', timeoutMs: 5000, strategy: {}, wantLoaded: true };

  const cases = [
    ['GET', '/health', undefined, 200, { ready: 'boolean', loading: 'boolean', error: 'null', remembering: 'boolean' }],
    ['GET', '/cdp-status', undefined, 200, { connected: 'boolean', injectVersion: 'null' }],
    ['POST', '/cdp-start', undefined, 202, { connected: 'boolean' }],
    ['POST', '/cdp-config', { enabled: true, remember: false, review: true }, 200, { switches: 'object' }],
    ['GET', '/activity', undefined, 200, { log: 'array' }],
    ['GET', '/desktop/features', undefined, 200, FEATURES_SHAPE],
    ['POST', '/desktop/detection', { mode: 'local' }, 200, FEATURES_SHAPE],
    ['POST', '/desktop/entities', { list: { entries: [], categories: [] } }, 200, FEATURES_SHAPE],
    ['POST', '/desktop/model-status', query, 200, { ok: 'boolean', models: 'array' }],
    ['POST', '/desktop/model-test', query, 200, { ok: 'boolean', missed: 'array' }],
    ['POST', '/session/clear', {}, 200, { ok: 'boolean' }],
  ];
  for (const [method, pathname, body, status, shape] of cases) {
    await t.test(`${method} ${pathname}`, async () => {
      const answer = await call(method, pathname, { body });
      assert.equal(answer.status, status, answer.text);
      assert.match(answer.headers['content-type'], /^application\/json/);
      assertShape(answer.body, shape, pathname);
    });
  }

  await t.test('the features record in detail', async () => {
    const { body } = await get('/desktop/features');
    assertShape(body.policy, { has: 'object', protectByEntities: 'boolean' }, 'policy');
    assertShape(body.policy.has, { protect: 'boolean', review: 'boolean', remember: 'boolean', detection: 'boolean' });
    assertShape(body.entities, { entries: 'array', categories: 'array' }, 'entities');
    assertShape(body.detection, {
      mode: 'string',
      baseUrl: 'string',
      model: 'string',
      apiKey: 'string',
      timeoutMs: 'number',
      strategy: 'object',
      testedAt: 'number',
    });
    assertShape(body.inUse, { kind: 'string' }, 'inUse');
    const ids = body.categories.map((category) => category.id);
    for (const id of ['name', 'email', 'phone', 'age', 'weight', 'financial', 'location', 'medicalCondition', 'gender']) {
      assert.ok(ids.includes(id), id);
    }
    for (const category of body.categories) {
      assertShape(category, { id: 'string', title: 'string', options: 'array' }, category.id);
      assert.deepEqual(
        category.options.map((option) => option.id),
        ['cloak', 'generalize', 'keep'],
      );
      for (const option of category.options) assertShape(option, { id: 'string', label: 'string' });
    }
  });

  await t.test('the passed check made the local model the one in use', async () => {
    const { body } = await get('/desktop/features');
    assert.equal(body.engine, 'local');
    assert.deepEqual(body.inUse, { kind: 'local', baseUrl: model.baseUrl, model: 'tiny' });
    assert.ok(body.detection.testedAt > 0);
  });

  await t.test('an unknown path and a wrong method answer with a JSON error', async () => {
    const missing = await get('/nothing');
    assert.equal(missing.status, 404);
    assert.equal(typeof missing.body.error, 'string');
    const wrong = await post('/health', {});
    assert.equal(wrong.status, 405);
    assert.equal(wrong.headers.allow, 'GET');
    assert.equal(typeof wrong.body.error, 'string');
  });
});

const FEATURES_SHAPE = {
  managed: 'boolean',
  policy: 'object',
  entities: 'object',
  detection: 'object',
  inUse: 'object',
  categories: 'array',
  engine: 'string',
};

test('the activity log: entries newest last, bounded, emptied by /session/clear', async (t) => {
  const { sidecar, get, post } = await startSidecar(t, { activityLimit: 3 });
  for (let i = 1; i <= 5; i += 1) {
    sidecar.activity.record({ type: 'email', label: 'Email', original: `a${i}@example.com`, twin: `b${i}@example.org` }, i);
  }
  const { body } = await get('/activity');
  assert.deepEqual(
    body.log.map((entry) => [entry.timestamp, entry.original]),
    [
      [3, 'a3@example.com'],
      [4, 'a4@example.com'],
      [5, 'a5@example.com'],
    ],
  );
  assert.deepEqual(Object.keys(body.log[0]).sort(), ['label', 'original', 'platform', 'timestamp', 'twin', 'type']);
  assert.equal(body.log[0].platform, 'ChatGPT');
  assert.deepEqual((await post('/session/clear', {})).body, { ok: true });
  assert.deepEqual((await get('/activity')).body, { log: [] });
});

test('switches: settings.json first, /cdp-config as the newer word', async (t) => {
  const { settingsPath } = await withSettings(t, '{"review": false, "revealInBubbles": true}');
  const { get, post } = await startSidecar(t, { settingsPath });
  const switches = async () => (await get('/cdp-status')).body.switches;
  assert.deepEqual(await switches(), { enabled: true, review: false, remember: true, revealInBubbles: true });
  await post('/cdp-config', { enabled: false, remember: false, review: true });
  assert.deepEqual(await switches(), { enabled: false, review: true, remember: false, revealInBubbles: true });
  await fs.writeFile(settingsPath, '{"enabled": true, "review": false, "revealInBubbles": false}');
  await get('/health');
  assert.deepEqual(await switches(), { enabled: false, review: true, remember: false, revealInBubbles: false });

  const refused = [{ enabled: 'yes' }, { protect: true }, [true]];
  for (const body of refused) {
    const answer = await post('/cdp-config', body);
    assert.equal(answer.status, 400, JSON.stringify(body));
    assert.equal(typeof answer.body.error, 'string');
  }
  assert.deepEqual(await switches(), { enabled: false, review: true, remember: false, revealInBubbles: false });
});

test('/health reports an unreadable settings file until it is readable again, then writes held totals', async (t) => {
  const { settingsPath } = await withSettings(t, '{"totalPrompts": -1}');
  const { sidecar, get } = await startSidecar(t, { settingsPath });
  const broken = (await get('/health')).body;
  assert.equal(broken.ready, false);
  assert.equal(broken.loading, false);
  assert.match(broken.error, /settings\.json could not be read: "totalPrompts" is not an unsigned 32-bit integer/);

  assert.equal((await sidecar.settings.raiseTotals({ redacted: 3 })).written, false);
  assert.equal(await fs.readFile(settingsPath, 'utf8'), '{"totalPrompts": -1}');

  await fs.writeFile(settingsPath, APP_SETTINGS_TEXT);
  const healthy = (await get('/health')).body;
  assert.deepEqual(healthy, { ready: true, loading: false, error: null, remembering: false });
  // /health has taken the held amounts into a write; this waits for that write.
  assert.deepEqual(sidecar.settings.pendingTotals, { totalRedacted: 0, totalUncloaked: 0, totalPrompts: 0 });
  await sidecar.settings.flushPending();
  assert.equal(parseSettingsText(await fs.readFile(settingsPath, 'utf8')).get('totalRedacted'), 8);
});
