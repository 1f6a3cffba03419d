// The network-level backstop: what it does with each paused request, how it keeps the
// twins already in a prompt, and how the link continues or fails every paused request.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { ChatGptLink } from '../lib/cdp.mjs';
import { CloakedTexts, backstopPatterns, cloakKeepingTwins, decideRequest } from '../lib/network-cloak.mjs';
import { TwinMap } from '../lib/twin-map.mjs';
import { fakeDevTools } from './fake-devtools.mjs';

const URL_CONVERSATION = 'https://chatgpt.com/backend-api/conversation';
const URL_PREPARE = 'https://chatgpt.com/backend-api/f/conversation/prepare';
const user = (text) => ({ id: 'u-1', author: { role: 'user' }, content: { content_type: 'text', parts: [text] } });
const bytes = (text) => [{ bytes: Buffer.from(text).toString('base64') }];

// A cloak that puts every e-mail address in upper case, and notes what it was asked.
function upperCloak() {
  const asked = [];
  const done = [];
  return {
    asked,
    done,
    cloak: async (texts) => {
      asked.push(texts);
      return {
        parts: texts.map((text) => text.replace(/\S+@\S+/g, (address) => address.toUpperCase())),
        commit: () => done.push('commit'),
        discard: () => done.push('discard'),
      };
    },
  };
}

test('each paused request: sent as it is, sent cloaked, or stopped', async (t) => {
  const cases = [
    ['a GET', { url: URL_CONVERSATION, method: 'GET' }, {}],
    ['no user message', { url: URL_CONVERSATION, postDataEntries: bytes('{"action":"next","messages":[{"author":{"role":"system"},"content":{"parts":["a@b.co"]}}]}') }, {}],
    ['a conversation request', { url: URL_CONVERSATION, postDataEntries: bytes(JSON.stringify({ messages: [user('mail a@b.co')] })) }, { body: JSON.stringify({ messages: [user('mail A@B.CO')] }) }],
    ['a prepare request', { url: URL_PREPARE, postData: JSON.stringify({ partial_query: user('mail a@b.co') }) }, { body: JSON.stringify({ partial_query: user('mail A@B.CO') }) }],
    ['a user message anywhere', { url: 'https://chatgpt.com/backend-api/other', postDataEntries: bytes(JSON.stringify({ deep: { list: [{ x: user('a@b.co') }] } })) }, { body: JSON.stringify({ deep: { list: [{ x: user('A@B.CO') }] } }) }],
    ['a prompt in several entries', { url: URL_CONVERSATION, postDataEntries: [...bytes('{"messages":[{"author":{"role":"user"},'), ...bytes('"content":{"parts":["a@b.co"]}}]}')] }, { body: '{"messages":[{"author":{"role":"user"},"content":{"parts":["A@B.CO"]}}]}' }],
    ['a prompt body that cannot be read', { url: URL_CONVERSATION, hasPostData: true, postDataEntries: [{}] }, { fail: 'a body that cannot be read' }],
    ['a prompt body that is not JSON', { url: URL_PREPARE, postData: 'mail a@b.co' }, { fail: 'a body that is not JSON' }],
    ['another endpoint\'s body that is not JSON', { url: 'https://chatgpt.com/backend-api/files', postData: 'a@b.co' }, {}],
  ];
  for (const [name, request, expected] of cases) {
    await t.test(name, async () => {
      const cloak = upperCloak();
      assert.deepEqual(await decideRequest(request, { cloak: cloak.cloak }), expected);
      assert.deepEqual(cloak.done, expected.body ? ['commit'] : []);
    });
  }
});

test('texts the page script had cloaked are passed as they are; only the others are cloaked', async () => {
  const cloaked = new CloakedTexts();
  cloaked.remember('already done a@b.co');
  const cloak = upperCloak();
  const body = JSON.stringify({ messages: [user('already done a@b.co'), user('new c@d.co')] });
  const decision = await decideRequest({ url: URL_CONVERSATION, postData: body }, { cloak: cloak.cloak, alreadyCloaked: (text) => cloaked.has(text) });
  assert.deepEqual(cloak.asked, [['new c@d.co']]);
  assert.deepEqual(JSON.parse(decision.body).messages.map((message) => message.content.parts[0]), ['already done a@b.co', 'new C@D.CO']);
  const again = await decideRequest({ url: URL_CONVERSATION, postData: JSON.stringify({ messages: [user('already done a@b.co')] }) }, { cloak: cloak.cloak, alreadyCloaked: (text) => cloaked.has(text) });
  assert.deepEqual(again, {});
});

test('a cloak that fails or is late stops the request, and its twins are dropped', async () => {
  const body = JSON.stringify({ messages: [user('a@b.co')] });
  const failing = await decideRequest({ url: URL_CONVERSATION, postData: body }, { cloak: async () => Promise.reject(new Error('boom')) });
  assert.deepEqual(failing, { fail: 'cloaking failed: boom' });
  let finish;
  const done = [];
  const late = decideRequest({ url: URL_CONVERSATION, postData: body }, {
    timeLimitMs: 20,
    cloak: () => new Promise((resolve) => (finish = () => resolve({ parts: ['x'], commit: () => done.push('commit'), discard: () => done.push('discard') }))),
  });
  assert.deepEqual(await late, { fail: 'not cloaked in time' });
  finish();
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(done, ['discard']);
});

test('twins already in a prompt are left as they are while the rest is cloaked', async () => {
  const map = new TwinMap();
  map.twinFor('name', 'Ada Lovelace', { fixed: 'Marlon Vega' });
  map.twinFor('email', 'ada@example.com', { fixed: 'marlon.vega@mailbox.test' });
  const seen = [];
  // A protector that would cloak every capitalised pair of words and every address.
  const protector = {
    cloak: async (texts) => {
      seen.push(...texts);
      return {
        parts: texts.map((text) => text.replace(/[A-Z]\w+ [A-Z]\w+|\S+@\S+\.\w+/g, '[X]')),
        items: [],
        draft: { commit() {}, discard() {} },
      };
    },
  };
  const text = 'Dear Marlon Vega, write marlon.vega@mailbox.test and Grace Hopper at grace@example.org.';
  const { parts } = await cloakKeepingTwins(protector, map, [text]);
  assert.equal(parts[0], 'Dear Marlon Vega, write marlon.vega@mailbox.test and [X] at [X].');
  assert.doesNotMatch(seen[0], /Marlon|marlon/);
});

test('patterns cover the backend of each web origin only', () => {
  assert.deepEqual(backstopPatterns(['https://chatgpt.com', 'app://chatgpt', 'http://127.0.0.1:8080']).map((pattern) => pattern.urlPattern), [
    'https://chatgpt.com/backend-api/*',
    'https://chatgpt.com/backend-anon/*',
    'http://127.0.0.1:8080/backend-api/*',
    'http://127.0.0.1:8080/backend-anon/*',
  ]);
});

async function attached(t, backstop, { answerTimeoutMs = 10000, onMessage } = {}) {
  const page = await fakeDevTools(t, { fetchImpl: () => Promise.reject(new Error('no chat server')) });
  const link = new ChatGptLink({
    options: { port: page.port },
    pagePush: () => ({ config: { answerTimeoutMs } }),
    onMessage,
    backstop,
  });
  t.after(() => link.close());
  link.requestStart();
  assert.equal((await link.settled()).connected, true);
  const calls = (method) => page.state.calls.filter((call) => call.method === method);
  const until = async (check) => {
    for (let attempt = 0; attempt < 500 && !check(); attempt += 1) await new Promise((resolve) => setTimeout(resolve, 5));
    assert.ok(check());
  };
  return { page, link, calls, until };
}

test('the link pauses the backend\'s requests, on the page and in its workers, and releases each one', async (t) => {
  const cloak = upperCloak();
  const { page, calls, until } = await attached(t, { active: () => true, cloak: cloak.cloak });
  assert.deepEqual(calls('Fetch.enable')[0].params.patterns.map((pattern) => pattern.urlPattern), [
    'https://chatgpt.com/backend-api/*',
    'https://chatgpt.com/backend-anon/*',
    'https://chat.openai.com/backend-api/*',
    'https://chat.openai.com/backend-anon/*',
  ]);
  assert.equal(calls('Target.setAutoAttach')[0].params.flatten, true);

  page.emit('Fetch.requestPaused', { requestId: 'r1', request: { url: URL_CONVERSATION, method: 'POST', postData: JSON.stringify({ messages: [user('a@b.co')] }) } });
  page.emit('Fetch.requestPaused', { requestId: 'r2', request: { url: URL_CONVERSATION, method: 'GET' } });
  page.emit('Fetch.requestPaused', { requestId: 'r3', request: { url: URL_CONVERSATION, method: 'POST', hasPostData: true, postDataEntries: [{}] } });
  await until(() => calls('Fetch.continueRequest').length === 2 && calls('Fetch.failRequest').length === 1);
  const continued = (requestId) => calls('Fetch.continueRequest').find((call) => call.params.requestId === requestId);
  const [first, second] = [continued('r1'), continued('r2')];
  assert.equal(JSON.parse(Buffer.from(first.params.postData, 'base64').toString()).messages[0].content.parts[0], 'A@B.CO');
  assert.deepEqual(second.params, { requestId: 'r2' });
  assert.deepEqual(calls('Fetch.failRequest')[0].params, { requestId: 'r3', errorReason: 'BlockedByClient' });

  // A service worker attached on its own session: watched, then let run.
  page.emit('Target.attachedToTarget', { sessionId: 'sw-1', targetInfo: { type: 'service_worker', url: 'https://chatgpt.com/sw.js' }, waitingForDebugger: true });
  await until(() => calls('Runtime.runIfWaitingForDebugger').length === 1);
  assert.deepEqual(calls('Fetch.enable').map((call) => call.sessionId), [undefined, 'sw-1']);
  assert.equal(calls('Runtime.runIfWaitingForDebugger')[0].sessionId, 'sw-1');
  page.emit('Fetch.requestPaused', { requestId: 'w1', request: { url: URL_PREPARE, method: 'POST', postData: JSON.stringify({ partial_query: user('c@d.co') }) } }, 'sw-1');
  await until(() => calls('Fetch.continueRequest').length === 3);
  assert.equal(calls('Fetch.continueRequest')[2].sessionId, 'sw-1');
});

test('requests still paused when the link closes are failed; a late or stopped cloak fails its request', async (t) => {
  let release;
  const { page, link, calls, until } = await attached(t, {
    active: () => true,
    cloak: () => new Promise((resolve) => (release = () => resolve({ parts: ['late'], commit() {}, discard() {} }))),
  }, { answerTimeoutMs: 60000 });
  page.emit('Fetch.requestPaused', { requestId: 'p1', request: { url: URL_CONVERSATION, method: 'POST', postData: JSON.stringify({ messages: [user('a@b.co')] }) } });
  await until(() => typeof release === 'function');
  link.close();
  await until(() => calls('Fetch.failRequest').length === 1);
  assert.deepEqual(calls('Fetch.failRequest')[0].params, { requestId: 'p1', errorReason: 'BlockedByClient' });
  release();
  await new Promise((resolve) => setTimeout(resolve, 20));
  assert.equal(calls('Fetch.continueRequest').length, 0);
});

test('a prompt the page passed while protection was off is cloaked at the network once it is on', async (t) => {
  const cloak = upperCloak();
  let on = false;
  const { page, calls, until } = await attached(t, { active: () => on, cloak: cloak.cloak }, {
    // With protection off the sidecar hands the page its own text back.
    onMessage: (message, reply) =>
      message.type === 'cloak' && reply({ type: 'reply', id: message.id, parts: message.parts, items: [], review: false }),
  });
  const evaluated = calls('Runtime.evaluate').length;
  page.sendThroughBinding({ type: 'cloak', id: 1, parts: ['mail a@b.co'] });
  await until(() => calls('Runtime.evaluate').length > evaluated);
  on = true;
  page.emit('Fetch.requestPaused', { requestId: 'later', request: { url: URL_CONVERSATION, method: 'POST', postData: JSON.stringify({ messages: [user('mail a@b.co')] }) } });
  await until(() => calls('Fetch.continueRequest').length === 1);
  const { postData } = calls('Fetch.continueRequest')[0].params;
  assert.ok(postData, 'the prompt went as the page had it');
  assert.equal(JSON.parse(Buffer.from(postData, 'base64').toString()).messages[0].content.parts[0], 'mail A@B.CO');
});

test('past the page\'s time limit a paused prompt is failed', async (t) => {
  const { page, calls, until } = await attached(t, { active: () => true, cloak: () => new Promise(() => {}) }, { answerTimeoutMs: 30 });
  page.emit('Fetch.requestPaused', { requestId: 'slow', request: { url: URL_CONVERSATION, method: 'POST', postData: JSON.stringify({ messages: [user('a@b.co')] }) } });
  await until(() => calls('Fetch.failRequest').length === 1);
  assert.equal(calls('Fetch.continueRequest').length, 0);
});
