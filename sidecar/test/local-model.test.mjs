// Detection with the user's local model: its findings are used together with the
// built-in patterns; a model that fails or is too slow falls back to the built-in
// detection and the activity says so.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { SAMPLE_TEXT, SAMPLE_VALUES } from '../lib/model-server.mjs';
import { modelFindings } from '../lib/protector.mjs';
import { conversationRequest, echoingChatServer, fakeDevTools, lastAnswer } from './fake-devtools.mjs';
import { APP_SETTINGS_TEXT, answerJson, chatAnswer, fakeModelServer, startSidecar, tempDir } from './helpers.mjs';

const PROMPT = 'Ask zorblat quimby at ada.lovelace@example.com about it.';

test('the local model finds what the built-in one cannot; a silent one falls back', async (t) => {
  let behaviour = 'answer';
  const model = await fakeModelServer(t, (request, body, response) => {
    const text = body.messages.at(-1).content;
    if (text === SAMPLE_TEXT) {
      answerJson(response, 200, chatAnswer(JSON.stringify({ entities: SAMPLE_VALUES.map(({ value }) => ({ text: value })) })));
    } else if (behaviour === 'answer') {
      answerJson(response, 200, chatAnswer('```json\n{"entities":[{"text":"zorblat quimby","category":"name"}]}\n```'));
    } else if (behaviour === 'garbage') {
      answerJson(response, 200, chatAnswer('I cannot help with that.'));
    }
    // 'silent': never answers
  });
  let side;
  t.after(() => side?.sidecar.settings.flushPending());
  const directory = await tempDir(t);
  const settingsPath = path.join(directory, 'settings.json');
  await fs.writeFile(settingsPath, APP_SETTINGS_TEXT);
  const chat = echoingChatServer();
  const page = await fakeDevTools(t, { fetchImpl: chat.fetchImpl });
  // The model's time-out is shortened so that a silent model is given up on quickly.
  side = await startSidecar(t, { settingsPath, cdp: { port: page.port }, modelTiming: { minTimeoutMs: 20, maxTimeoutMs: 150, statusCapMs: 150 } });
  await side.post('/desktop/detection', { mode: 'local' });
  const check = await side.post('/desktop/model-test', { baseUrl: model.baseUrl, model: 'tiny', timeoutMs: 5000 });
  assert.equal(check.body.ok, true);
  assert.equal((await side.get('/desktop/features')).body.engine, 'local');
  await side.post('/cdp-start');
  assert.equal((await side.sidecar.link.settled()).connected, true);

  const send = async () => {
    const response = await page.pageFetch('https://chatgpt.test/backend-api/conversation', conversationRequest(PROMPT));
    return { answer: lastAnswer(await response.text()), sent: chat.seen.at(-1).messages[0].content.parts[0] };
  };

  await t.test("the model's findings and the patterns are both cloaked", async () => {
    const { answer, sent } = await send();
    assert.doesNotMatch(sent, /zorblat|quimby|ada\.lovelace/);
    assert.equal(answer, `You wrote: ${PROMPT}`);
    const asked = model.seen.at(-1);
    assert.equal(asked.url, '/v1/chat/completions');
    assert.equal(asked.body.messages.at(-1).content, PROMPT);
    const log = (await side.get('/activity')).body.log;
    assert.deepEqual(log.map((entry) => [entry.type, entry.original]), [
      ['name', 'zorblat quimby'],
      ['email', 'ada.lovelace@example.com'],
    ]);
  });

  for (const [name, mode, reason] of [
    ['a model that is too slow', 'silent', 'timeout'],
    ['a model that answers something else', 'garbage', 'bad-format'],
  ]) {
    await t.test(`${name} falls back to the built-in detection`, async () => {
      behaviour = mode;
      await side.post('/session/clear', {});
      const { answer, sent } = await send();
      assert.doesNotMatch(sent, /ada\.lovelace/);
      assert.match(sent, /zorblat quimby/);
      assert.equal(answer, `You wrote: ${PROMPT}`);
      const log = (await side.get('/activity')).body.log;
      assert.deepEqual(log.map((entry) => entry.type), ['notice', 'email']);
      assert.equal(log[0].twin, `built-in detection used (${reason})`);
    });
  }
});

test("reading the model's answer", () => {
  const cases = [
    ['{"entities":[{"text":"Ada","category":"name"}]}', [{ text: 'Ada', category: 'name' }]],
    ['Here: ```json\n[{"value":"ada@x.io"}]\n```', [{ text: 'ada@x.io', category: undefined }]],
    ['["Ada Lovelace", 7, "x"]', [{ text: 'Ada Lovelace' }]],
    ['no JSON at all', null],
    ['{"found":[]}', null],
  ];
  for (const [content, expected] of cases) assert.deepEqual(modelFindings(content), expected, content);
});
