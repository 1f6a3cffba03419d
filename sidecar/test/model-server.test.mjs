// Model checks against a fake OpenAI-style server on loopback.
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';
import { SAMPLE_VALUES } from '../lib/model-server.mjs';
import { KEY_A, answerJson, chatAnswer, fakeModelServer, startSidecar, tempDir } from './helpers.mjs';

// Time-outs shortened so that a silent server is given up on quickly.
const modelTiming = { minTimeoutMs: 20, maxTimeoutMs: 60000, statusCapMs: 7000 };
const query = (baseUrl, extra = {}) => ({ baseUrl, model: 'tiny', apiKey: '', timeoutMs: 5000, strategy: {}, wantLoaded: true, ...extra });

async function closedPort() {
  const server = http.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

test('model-status lists chat models and sends the API key', async (t) => {
  const model = await fakeModelServer(t, (request, body, response) =>
    answerJson(response, 200, { object: 'list', data: [{ id: 'llama3.2:3b' }, { id: 'nomic-embed-text' }, { id: 'qwen2.5:7b' }] }),
  );
  const { post } = await startSidecar(t, { modelTiming });
  const answer = await post('/desktop/model-status', query(`${model.baseUrl}/v1/`, { apiKey: 'sk-local' }));
  assert.deepEqual(answer.body, { ok: true, models: ['llama3.2:3b', 'qwen2.5:7b'] });
  assert.equal(model.seen[0].url, '/v1/models');
  assert.equal(model.seen[0].headers.authorization, 'Bearer sk-local');
});

test('model-status reasons', async (t) => {
  const answers = {
    '/garbage': (response) => answerJson(response, 200, '<html>hello</html>'),
    '/no-list': (response) => answerJson(response, 200, { data: 'none' }),
    '/blocked': (response) => answerJson(response, 403, 'Forbidden'),
    '/loading': (response) => answerJson(response, 503, { error: 'Loading model' }),
    '/locked': (response) => answerJson(response, 401, { error: 'bad key' }),
    '/broken': (response) => answerJson(response, 500, { error: 'oops' }),
    '/moved': (response) => {
      response.writeHead(302, { location: 'http://192.0.2.7/v1/models' });
      response.end();
    },
    '/silent': () => {},
  };
  const model = await fakeModelServer(t, (request, body, response) => {
    answers[request.url.replace(/\/v1\/models$/, '')](response);
  });
  const { post } = await startSidecar(t, { modelTiming });
  const cases = [
    ['/garbage', 'bad-answer'],
    ['/no-list', 'bad-answer'],
    ['/blocked', 'origin-blocked'],
    ['/loading', 'loading'],
    ['/locked', 'unauthorized'],
    ['/broken', 'http-500'],
    ['/moved', 'redirect'],
    ['/silent', 'timeout'],
  ];
  for (const [route, reason] of cases) {
    await t.test(`${route} gives ${reason}`, async () => {
      const answer = await post('/desktop/model-status', query(`${model.baseUrl}${route}`, { timeoutMs: 50 }));
      assert.deepEqual(answer.body, { ok: false, reason, models: [] });
    });
  }
  assert.equal(model.seen.filter((seen) => seen.url.startsWith('/moved')).length, 1);
  await t.test('nobody listening gives unreachable', async () => {
    const answer = await post('/desktop/model-status', query(`http://127.0.0.1:${await closedPort()}`));
    assert.deepEqual(answer.body, { ok: false, reason: 'unreachable', models: [] });
  });
});

const ALL = SAMPLE_VALUES.map((sample) => sample.value);
const entities = (texts) => JSON.stringify({ entities: texts.map((text) => ({ text, category: 'x' })) });

test('model-test finds out whether the model finds personal data', async (t) => {
  let reply;
  const model = await fakeModelServer(t, (request, body, response) => reply(response, body));
  const { post, get } = await startSidecar(t, { modelTiming });
  const cases = [
    ['finds everything', (r) => answerJson(r, 200, chatAnswer(entities(ALL))), { ok: true, missed: [] }],
    [
      'misses the email and the phone number',
      (r) => answerJson(r, 200, chatAnswer(entities(['Ada Lovelace', '12 Marylebone Road, London', '36']))),
      { ok: true, missed: ['ada.lovelace@example.com', '+44 20 7946 0958'] },
    ],
    [
      'misses the name',
      (r) => answerJson(r, 200, chatAnswer(entities(['ada.lovelace@example.com', '+44 20 7946 0958', 'Marylebone', '36']))),
      { ok: false, reason: 'missed-fixture', missed: ['Ada Lovelace'] },
    ],
    [
      'answers in a code fence with a bare list',
      (r) => answerJson(r, 200, chatAnswer(`Sure!\n\`\`\`json\n${JSON.stringify(ALL)}\n\`\`\``)),
      { ok: true, missed: [] },
    ],
    ['answers prose', (r) => answerJson(r, 200, chatAnswer('I found a name: Ada.')), { ok: false, reason: 'bad-format', missed: [] }],
    ['answers garbage', (r) => answerJson(r, 200, 'not json at all'), { ok: false, reason: 'bad-format', missed: [] }],
    [
      'has too small a context',
      (r) => answerJson(r, 400, { error: { message: 'the request exceeds the available context size' } }),
      { ok: false, reason: 'context-length', missed: [] },
    ],
    ['does not have the model', (r) => answerJson(r, 404, { error: 'model "tiny" not found' }), { ok: false, reason: 'model-missing', missed: [] }],
    ['is too slow', () => {}, { ok: false, reason: 'timeout', missed: [] }],
  ];
  for (const [name, answer, expected] of cases) {
    await t.test(`a model that ${name}`, async () => {
      reply = answer;
      const before = (await get('/desktop/features')).body.detection;
      const outcome = await post('/desktop/model-test', query(model.baseUrl, { timeoutMs: 100 }));
      assert.deepEqual(outcome.body, expected);
      const after = (await get('/desktop/features')).body.detection;
      if (expected.ok) {
        assert.ok(after.testedAt > 0);
        assert.equal(after.baseUrl, model.baseUrl);
        assert.equal(after.model, 'tiny');
      } else {
        assert.equal(after.testedAt, before.testedAt);
      }
    });
  }
  const request = model.seen.at(-1);
  assert.equal(request.url, '/v1/chat/completions');
  assert.equal(request.body.model, 'tiny');
  assert.match(request.body.messages.at(-1).content, /Ada Lovelace/);

  await t.test('a query without a model is not sent', async () => {
    const count = model.seen.length;
    assert.deepEqual((await post('/desktop/model-test', query(model.baseUrl, { model: '' }))).body, {
      ok: false,
      reason: 'no-model',
      missed: [],
    });
    assert.equal(model.seen.length, count);
  });
});

test('a stored local model is warmed up at start; /health says loading meanwhile', async (t) => {
  const directory = await tempDir(t);
  const settingsPath = path.join(directory, 'settings.json');
  const storageKey = Buffer.from(KEY_A, 'hex');
  let hold = null;
  const model = await fakeModelServer(t, (request, body, response) => {
    if (body.max_tokens === 1 && hold) hold(response);
    else answerJson(response, 200, chatAnswer(entities(ALL)));
  });
  const first = await startSidecar(t, { settingsPath, storageKey, modelTiming });
  await first.post('/desktop/detection', { mode: 'local' });
  assert.equal((await first.post('/desktop/model-test', query(model.baseUrl))).body.ok, true);
  await first.sidecar.close();

  for (const [name, finish, expectedInUse] of [
    ['answers', (response) => answerJson(response, 200, chatAnswer('Hi')), { kind: 'local', baseUrl: model.baseUrl, model: 'tiny' }],
    [
      'fails',
      (response) => answerJson(response, 500, { error: 'crashed' }),
      { kind: 'builtin', note: 'Your model did not answer. Check it again to use it.' },
    ],
  ]) {
    await t.test(`a model that ${name}`, async (t) => {
      const held = new Promise((resolve) => (hold = resolve));
      const again = await startSidecar(t, { settingsPath, storageKey, modelTiming });
      const response = await held;
      assert.deepEqual((await again.get('/health')).body, { ready: false, loading: true, error: null, remembering: true });
      finish(response);
      let health;
      for (let attempt = 0; attempt < 200; attempt += 1) {
        health = (await again.get('/health')).body;
        if (!health.loading) break;
      }
      assert.deepEqual(health, { ready: true, loading: false, error: null, remembering: true });
      assert.deepEqual((await again.get('/desktop/features')).body.inUse, expectedInUse);
    });
  }
});
