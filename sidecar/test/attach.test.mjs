// Attaching to ChatGPT's page over a fake DevTools endpoint whose page runs the real
// page script: prompts leave cloaked, answers come back restored, and a lost page is
// noticed and attached again.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import vm from 'node:vm';
import { checkedSocketUrl, findChatGptPage } from '../lib/cdp.mjs';
import { currentPhoneRegions } from '../lib/find-phones.mjs';
import { setPageLanguages } from '../lib/recognizers.mjs';
import { parseSettingsText } from '../lib/settings-file.mjs';
import { conversationRequest, echoingChatServer, fakeDevTools, lastAnswer } from './fake-devtools.mjs';
import { APP_SETTINGS_TEXT, startSidecar, tempDir } from './helpers.mjs';

const PROMPT = 'Mail ada.lovelace@example.com, card 4111 1111 1111 1111, thanks.';

async function setUp(t, { settingsText = APP_SETTINGS_TEXT, devtools = {}, sidecar = {} } = {}) {
  let side;
  const later = [];
  // Totals still being written are waited for before the directory goes.
  t.after(() => Promise.all([side, ...later].map((one) => one?.sidecar.settings.flushPending())));
  const directory = await tempDir(t);
  const settingsPath = path.join(directory, 'settings.json');
  await fs.writeFile(settingsPath, settingsText);
  const chat = echoingChatServer();
  const page = await fakeDevTools(t, { fetchImpl: chat.fetchImpl, ...devtools });
  side = await startSidecar(t, { settingsPath, cdp: { port: page.port }, ...sidecar });
  const attach = async () => {
    assert.equal((await side.post('/cdp-start')).status, 202);
    await side.sidecar.link.settled();
    return (await side.get('/cdp-status')).body;
  };
  const totals = async () => parseSettingsText(await fs.readFile(settingsPath, 'utf8'));
  // Another sidecar process on the same settings and page, attached at once.
  const startAnother = async () => {
    const another = await startSidecar(t, { settingsPath, cdp: { port: page.port } });
    later.push(another);
    assert.equal((await another.post('/cdp-start')).status, 202);
    assert.equal((await another.sidecar.link.settled()).connected, true);
    return another;
  };
  return { page, chat, side, attach, settingsPath, totals, startAnother };
}

async function send(page, text) {
  const response = await page.pageFetch('https://chatgpt.test/backend-api/conversation', conversationRequest(text));
  return lastAnswer(await response.text());
}

test('attaches, cloaks what the page sends and restores what it reads', async (t) => {
  const { page, chat, side, attach, totals } = await setUp(t);
  const before = (await side.get('/cdp-status')).body;
  assert.equal(before.connected, false);
  assert.equal(before.injectVersion, null);

  const status = await attach();
  assert.equal(status.connected, true);
  assert.match(status.injectVersion, /^\d+\.[0-9a-f]{8}$/);
  for (const method of ['Runtime.addBinding', 'Page.addScriptToEvaluateOnNewDocument', 'Runtime.evaluate']) {
    assert.ok(page.state.methods.includes(method), method);
  }
  // The binding is taken off the page's global object.
  assert.equal(page.state.bindings.some((name) => name in page.state.context), false);

  const answer = await send(page, PROMPT);
  const sent = chat.seen[0].messages[0].content.parts[0];
  assert.doesNotMatch(sent, /ada\.lovelace@example\.com|4111 1111 1111 1111/);
  assert.match(sent, /^Mail \S+@\S+, card \d{4} \d{4} \d{4} \d{4}, thanks\.$/);
  assert.equal(answer, `You wrote: ${PROMPT}`);

  const log = (await side.get('/activity')).body.log;
  assert.deepEqual(
    log.map((entry) => [entry.type, entry.original, sent.includes(entry.twin)]),
    [
      ['email', 'ada.lovelace@example.com', true],
      ['card', '4111 1111 1111 1111', true],
    ],
  );
  await side.sidecar.settings.flushPending();
  const written = await totals();
  // Two values cloaked in one prompt, both restored in its answer.
  assert.deepEqual(
    ['totalRedacted', 'totalUncloaked', 'totalPrompts'].map((key) => written.get(key)),
    [5 + 2, 1 + 2, 2 + 1],
  );

  await t.test('the same value gets the same twin in the next prompt', async () => {
    await send(page, 'Again: ada.lovelace@example.com');
    assert.ok(chat.seen[1].messages[0].content.parts[0].endsWith(sent.slice(5, sent.indexOf(','))));
  });

  await t.test('with protection off the prompt goes out unchanged', async () => {
    await side.post('/cdp-config', { enabled: false });
    assert.equal(await send(page, PROMPT), `You wrote: ${PROMPT}`);
    assert.equal(chat.seen.at(-1).messages[0].content.parts[0], PROMPT);
    await side.post('/cdp-config', { enabled: true });
  });

  await t.test('a prompt with nothing private leaves byte for byte as it was', async () => {
    const plain = 'Wie koche ich Pasta? 🍝 «Bitte» kurz — danke.';
    assert.equal(await send(page, plain), `You wrote: ${plain}`);
    assert.equal(chat.seen.at(-1).messages[0].content.parts[0], plain);
  });

  await t.test('other requests pass untouched', async () => {
    const count = chat.seen.length;
    const response = await page.pageFetch('https://chatgpt.test/x', { method: 'POST', body: '{"messages":"none"}' });
    assert.deepEqual(await response.json(), { ok: true });
    assert.equal(chat.seen.length, count + 1);
    assert.deepEqual(chat.seen.at(-1), { messages: 'none' });
  });
});

test('a reloaded page or a lost connection reads as not connected until the next /cdp-start', async (t) => {
  const { page, chat, side, attach } = await setUp(t);
  assert.equal((await attach()).connected, true);

  page.reload();
  await waitFor(async () => (await side.get('/cdp-status')).body.connected === false);
  // The reloaded document got the script through the registration and is protected.
  assert.equal(await send(page, PROMPT), `You wrote: ${PROMPT}`);
  assert.doesNotMatch(chat.seen.at(-1).messages[0].content.parts[0], /ada\.lovelace/);
  assert.equal((await attach()).connected, true);

  page.dropConnections();
  await waitFor(async () => (await side.get('/cdp-status')).body.connected === false);
  assert.equal((await side.get('/cdp-status')).body.injectVersion, null);
  const again = await attach();
  assert.equal(again.connected, true);
  assert.equal(await send(page, PROMPT), `You wrote: ${PROMPT}`);
});

test('totalUncloaked grows by the number of values an answer restored', async (t) => {
  const { page, side, attach, totals } = await setUp(t);
  assert.equal((await attach()).connected, true);
  const cases = [
    [{ count: 3 }, 3],
    [{ count: 0 }, 0],
    [{ count: -2 }, 0],
    [{ count: 1.5 }, 0],
    [{ count: '4' }, 0],
    [{}, 0],
  ];
  for (const [fields] of cases) page.sendThroughBinding({ type: 'restored', ...fields });
  // Other code in the page that calls the binding is not heard.
  page.sendThroughBinding({ type: 'restored', count: 50 }, { withToken: false });
  // Page messages are handled in order: once this last one is counted, all are.
  page.sendThroughBinding({ type: 'restored', count: 1 });
  const expected = 1 + cases.reduce((sum, [, amount]) => sum + amount, 0) + 1;
  let uncloaked;
  for (let attempt = 0; attempt < 200 && uncloaked !== expected; attempt += 1) {
    await side.sidecar.settings.flushPending();
    uncloaked = (await totals()).get('totalUncloaked');
    if (uncloaked !== expected) await new Promise((resolve) => setTimeout(resolve, 5));
  }
  assert.equal(uncloaked, expected);
  const written = await totals();
  assert.deepEqual([written.get('totalRedacted'), written.get('totalPrompts')], [5, 2]);
});

test('no prompt leaves unprotected when the sidecar does not answer in time', async (t) => {
  const { page, chat, attach } = await setUp(t, {
    devtools: { swallowBindingCalls: true },
    sidecar: { pageWait: { builtinMs: 30, localExtraMs: 0 } },
  });
  assert.equal((await attach()).connected, true);
  await assert.rejects(send(page, PROMPT), /not sent/);
  assert.equal(chat.seen.length, 0);
  assert.equal(page.state.fromPage.at(-1).type, 'cloak');
});

// A sidecar that crashed is started again while ChatGPT's page stays open: the new one
// attaches to a document that the old one's script still wraps.
test('a sidecar started again protects the page an earlier one protected, without a reload', async (t) => {
  const SECOND = 'Call +44 20 7946 0958 or write to grace.hopper@example.org today.';
  const cases = [
    ['the first sidecar is gone', { firstStays: false }],
    ['the first sidecar still runs', { firstStays: true }],
    ['the page wrapped fetch itself after the first attached', { firstStays: false, pageWraps: true }],
  ];
  for (const [name, { firstStays, pageWraps = false }] of cases) {
    await t.test(name, async (t) => {
      // A short wait: a prompt that went through the first sidecar's stale copy would
      // fail here rather than hang.
      const { page, chat, side: first, attach, startAnother } = await setUp(t, {
        sidecar: { pageWait: { builtinMs: 2000, localExtraMs: 0 } },
      });
      assert.equal((await attach()).connected, true);
      assert.equal(await send(page, PROMPT), `You wrote: ${PROMPT}`);
      if (pageWraps) {
        vm.runInContext('globalThis.ownCalls = 0; const inner = fetch; fetch = function (...args) { ownCalls += 1; return inner.apply(this, args); };', page.state.context);
      }
      if (!firstStays) await first.sidecar.close();
      const firstLog = first.sidecar.activity.list().length;

      const second = await startAnother();
      const cloaksBefore = page.state.fromPage.filter((message) => message.type === 'cloak').length;
      const seenBefore = chat.seen.length;
      assert.equal(await send(page, SECOND), `You wrote: ${SECOND}`);
      // Sent once, cloaked once, by the new sidecar alone.
      assert.equal(chat.seen.length, seenBefore + 1);
      assert.equal(page.state.fromPage.filter((message) => message.type === 'cloak').length, cloaksBefore + 1);
      const sent = chat.seen.at(-1).messages[0].content.parts[0];
      const log = second.sidecar.activity.list();
      assert.deepEqual(log.map((entry) => entry.original), ['+44 20 7946 0958', 'grace.hopper@example.org']);
      assert.equal(sent, SECOND.replace(log[0].original, log[0].twin).replace(log[1].original, log[1].twin));
      assert.equal(first.sidecar.activity.list().length, firstLog);
      if (pageWraps) assert.equal(page.state.context.ownCalls, 1);

      // A reload runs every registered copy again; the newest still protects alone.
      page.reload();
      const cloaksAfterReload = page.state.fromPage.filter((message) => message.type === 'cloak').length;
      assert.equal(await send(page, SECOND), `You wrote: ${SECOND}`);
      assert.equal(chat.seen.at(-1).messages[0].content.parts[0], sent);
      assert.equal(page.state.fromPage.filter((message) => message.type === 'cloak').length, cloaksAfterReload + 1);
      assert.equal(first.sidecar.activity.list().length, firstLog);
    });
  }
});

test('a prompt waiting for a sidecar that died goes out through the one that took over', async (t) => {
  const { page, chat, side: first, attach, startAnother } = await setUp(t);
  assert.equal((await attach()).connected, true);
  await first.sidecar.close();
  const pending = send(page, PROMPT);
  await waitFor(() => page.state.fromPage.some((message) => message.type === 'cloak'));
  assert.equal(chat.seen.length, 0);

  const second = await startAnother();
  assert.equal(await pending, `You wrote: ${PROMPT}`);
  assert.equal(chat.seen.length, 1);
  const sent = chat.seen[0].messages[0].content.parts[0];
  assert.doesNotMatch(sent, /ada\.lovelace@example\.com|4111 1111 1111 1111/);
  assert.deepEqual(second.sidecar.activity.list().map((entry) => sent.includes(entry.twin)), [true, true]);
});

test('attaching fails cleanly without ChatGPT\'s page', async (t) => {
  const { page, side, attach } = await setUp(t);
  const cases = [
    ['no page with the prefix', [{ type: 'page', url: 'https://example.com/', webSocketDebuggerUrl: 'ws://127.0.0.1:1/x' }], /not listed/],
    ['an app page that is not a page', [{ type: 'worker', url: 'app://chatgpt/', webSocketDebuggerUrl: 'ws://127.0.0.1:1/x' }], /not listed/],
    ['a socket on another computer', [{ type: 'page', url: 'app://chatgpt/', webSocketDebuggerUrl: 'ws://192.0.2.1:9/x' }], /not on this computer/],
    ['not a list', { nope: true }, /not listed/],
  ];
  for (const [name, targets, reason] of cases) {
    await t.test(name, async () => {
      page.state.targets = targets;
      const status = await attach();
      assert.equal(status.connected, false);
      assert.equal(status.injectVersion, null);
      assert.match(status.lastError, reason);
    });
  }
  await t.test('nothing listening', async () => {
    const lone = await startSidecar(t, { cdp: { port: 1 } });
    await lone.post('/cdp-start');
    const status = await lone.sidecar.link.settled();
    assert.equal(status.connected, false);
    assert.equal(typeof status.lastError, 'string');
  });
  assert.equal(side.sidecar.link.connected, false);
});

test('page and socket addresses', () => {
  const list = [
    { type: 'page', url: 'about:blank', webSocketDebuggerUrl: 'ws://127.0.0.1:9222/a' },
    { type: 'service_worker', url: 'app://x/sw.js', webSocketDebuggerUrl: 'ws://127.0.0.1:9222/b' },
    { type: 'page', url: 'app://x/', webSocketDebuggerUrl: 'ws://127.0.0.1:9222/c' },
  ];
  assert.equal(findChatGptPage(list, 'app://').webSocketDebuggerUrl, 'ws://127.0.0.1:9222/c');
  assert.equal(findChatGptPage(list, 'http://'), null);
  for (const [url, ok] of [
    ['ws://127.0.0.1:9222/devtools/page/1', true],
    ['ws://localhost:9222/devtools/page/1', true],
    ['ws://[::1]:9222/devtools/page/1', true],
    ['ws://127.0.0.1:9333/devtools/page/1', false],
    ['ws://10.0.0.5:9222/devtools/page/1', false],
    ['wss://127.0.0.1:9222/devtools/page/1', false],
    ['not a url', false],
  ]) {
    if (ok) assert.equal(typeof checkedSocketUrl(url, 9222), 'string', url);
    else assert.throws(() => checkedSocketUrl(url, 9222), url);
  }
});

async function waitFor(check) {
  for (let attempt = 0; attempt < 500; attempt += 1) {
    if (await check()) return;
    await new Promise((resolve) => setImmediate(resolve));
  }
  assert.fail('the condition never held');
}

test("the page's languages choose the countries whose phone numbers are expected first", async (t) => {
  t.after(() => setPageLanguages([]));
  const { attach, page } = await setUp(t, { devtools: { languages: ['nl-NL', 'en-GB', '<script>'] } });
  await attach();
  for (let tries = 0; tries < 100 && currentPhoneRegions()[0] !== 'NL'; tries += 1) await new Promise((resolve) => setTimeout(resolve, 20));
  assert.deepEqual(currentPhoneRegions().slice(0, 2), ['NL', 'GB']);
  assert.deepEqual(page.state.fromPage.find((message) => message.type === 'hello')?.languages, ['nl-NL', 'en-GB', '<script>']);
});

// A JSON answer from ChatGPT's backend, as the page's own code would fetch it.
async function fetchJson(page, url) {
  const response = await page.pageFetch(url, { method: 'GET' });
  return response.text();
}

test('JSON answers: looked up only where ChatGPT shows them, a bounded number of pairs, never waited for twice', async (t) => {
  const emails = Array.from({ length: 12 }, (_, index) => `person${index}.x@example.com`);
  let answer = '{}';
  const pauses = [];
  const { page, side, attach } = await setUp(t, {
    devtools: {
      fetchImpl: async (input, init) => {
        if (!init?.body) return new Response(answer, { headers: { 'content-type': 'application/json' } });
        return echoingChatServer().fetchImpl(input, init);
      },
    },
    sidecar: { lookup: { maxChars: 4000, maxPairs: 5, pieceChars: 40, overlapChars: 30, sliceMs: 0, pause: () => pauses.push(1) } },
  });
  assert.equal((await attach()).connected, true);
  await send(page, `Write to ${emails.join(', ')}.`);
  const log = side.sidecar.activity.list();
  assert.equal(log.length, emails.length);
  // A fresh document: the page holds none of these pairs.
  page.reload();
  assert.equal((await attach()).connected, true);
  const lookups = () => page.state.fromPage.filter((message) => message.type === 'lookup').length;
  const restoredIn = (text) => log.filter((entry) => text.includes(entry.original)).length;

  answer = JSON.stringify({ title: `Mail ${log[0].twin} and ${log[1].twin}` });
  const before = pauses.length;
  assert.equal(JSON.parse(await fetchJson(page, 'https://chatgpt.test/backend-api/conversation/gen_title/c-1')).title, `Mail ${log[0].original} and ${log[1].original}`);
  // Searched a piece at a time, with the event loop given turns between.
  assert.ok(pauses.length > before);

  const all = log.map((entry) => entry.twin).join(' ');
  answer = JSON.stringify({ items: [{ title: all }] });
  // No more than five pairs come back from one look-up (the first five found, among
  // them the two known already): seven of twelve stay substitutes.
  assert.equal(restoredIn(await fetchJson(page, 'https://chatgpt.test/backend-api/conversations?offset=0')), 5);

  // Other JSON of the backend is not looked up.
  const count = lookups();
  answer = JSON.stringify({ echo: log.at(-1).twin });
  assert.equal(await fetchJson(page, 'https://chatgpt.test/backend-api/me'), answer);
  assert.equal(lookups(), count);
  // Nor is a conversation larger than the sidecar looks into.
  answer = JSON.stringify({ mapping: { a: log.at(-1).twin, b: 'x'.repeat(5000) } });
  assert.equal(await fetchJson(page, 'https://chatgpt.test/backend-api/conversation/c-2'), answer);
});

test('while the sidecar does not answer, a JSON answer waits once and then not at all', async (t) => {
  const { page, attach } = await setUp(t, {
    devtools: { swallowBindingCalls: true, fetchImpl: async () => new Response('{"title": "Plain"}', { headers: { 'content-type': 'application/json' } }) },
    sidecar: { pageWait: { builtinMs: 50, localExtraMs: 0 } },
  });
  assert.equal((await attach()).connected, true);
  const lookups = () => page.state.fromPage.filter((message) => message.type === 'lookup').length;
  for (let round = 0; round < 3; round += 1) {
    assert.equal(await fetchJson(page, 'https://chatgpt.test/backend-api/conversation/c-1'), '{"title": "Plain"}');
  }
  assert.equal(lookups(), 1);
});

test('a page that hands back no objects (a stand-in without JavaScript) is attached all the same', async (t) => {
  const { page, attach } = await setUp(t);
  // The fake page keeps no objects for the debug protocol, as such a stand-in does.
  page.state.noObjects = true;
  const status = await attach();
  assert.equal(status.connected, true, status.lastError);
});

test('a page message nested past the bound is dropped before any tree is built', async (t) => {
  const { attach, page, side } = await setUp(t);
  await attach();
  const depth = 100_000;
  page.sendRawThroughBinding('['.repeat(depth) + ']'.repeat(depth));
  for (let tries = 0; tries < 100 && !side.logger.lines.some((line) => line.includes('dropped a page message')); tries += 1) {
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  assert.ok(side.logger.lines.some((line) => line.includes('dropped a page message: nested deeper than 64 levels')));
  // The page is still served.
  assert.equal((await side.get('/cdp-status')).body.connected, true);
});
