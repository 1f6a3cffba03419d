// Start-up: the port answers before the detection is loaded, and nothing a page sends
// meanwhile leaves unread; the path to the first answer stays free of heavy modules;
// the word lists kept on disk are those of the installed lexicon.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import { createRequire } from 'node:module';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { createSidecar, loadDetection } from '../lib/app.mjs';
import { createMemoryLogger } from '../lib/log.mjs';
import { STARTING } from '../lib/listener.mjs';
import { loadWordLists, packWordLists, unpackWordLists, wordListsFromLexicon } from '../lib/word-lists.mjs';
import { conversationRequest, echoingChatServer, fakeDevTools, lastAnswer } from './fake-devtools.mjs';
import { APP_SETTINGS_TEXT, SERVER, request, spawnSidecar, tempDir } from './helpers.mjs';

const PROMPT = 'Mail ada.lovelace@example.com, card 4111 1111 1111 1111, thanks.';

async function waitFor(check) {
  for (let attempt = 0; attempt < 2000 && !check(); attempt += 1) await new Promise((resolve) => setTimeout(resolve, 5));
  assert.ok(check(), 'the awaited state never came');
}

// A sidecar whose detection loads only once release() is called.
async function heldSidecar(t, options = {}) {
  const directory = await tempDir(t);
  const settingsPath = path.join(directory, 'settings.json');
  await fs.writeFile(settingsPath, APP_SETTINGS_TEXT);
  let release;
  const gate = new Promise((resolve) => (release = resolve));
  const sidecar = createSidecar({
    port: 0,
    logger: createMemoryLogger(),
    systemPolicyPath: null,
    settingsPath,
    detectionLoader: async () => {
      await gate;
      await loadDetection();
    },
    ...options,
  });
  const started = sidecar.start();
  started.catch(() => {});
  t.after(async () => {
    release();
    await started.catch(() => {});
    await sidecar.settings.flushPending();
    await sidecar.close();
  });
  const port = await sidecar.listening;
  const call = (method, pathname, extra) => request(port, method, pathname, extra);
  return { sidecar, started, release, call, settingsPath };
}

test('a prompt sent before the detection is loaded waits for it and leaves cloaked, once', async (t) => {
  const chat = echoingChatServer();
  const page = await fakeDevTools(t, { fetchImpl: chat.fetchImpl });
  const { sidecar, started, release, call } = await heldSidecar(t, { cdp: { port: page.port } });

  assert.deepEqual((await call('GET', '/health')).body, STARTING);
  assert.equal((await call('POST', '/cdp-start')).status, 202);
  assert.equal((await sidecar.link.settled()).connected, true);

  const answered = page.pageFetch('https://chatgpt.test/backend-api/conversation', conversationRequest(PROMPT));
  await waitFor(() => page.state.fromPage.some((message) => message.type === 'cloak'));
  // The sidecar holds the prompt: nothing has reached the chat server, and it still
  // says it is starting.
  await new Promise((resolve) => setTimeout(resolve, 50));
  assert.equal(chat.seen.length, 0);
  assert.deepEqual((await call('GET', '/health')).body, STARTING);

  release();
  await started;
  const answer = lastAnswer(await (await answered).text());
  assert.equal(chat.seen.length, 1);
  const sent = chat.seen[0].messages[0].content.parts[0];
  assert.doesNotMatch(sent, /ada\.lovelace@example\.com|4111 1111 1111 1111/);
  assert.match(sent, /^Mail \S+@\S+, card \d{4} \d{4} \d{4} \d{4}, thanks\.$/);
  assert.equal(answer, `You wrote: ${PROMPT}`);
  assert.equal(page.state.fromPage.filter((message) => message.type === 'cloak').length, 1);
  const health = (await call('GET', '/health')).body;
  assert.equal(health.ready, true);
});

test('while loading, the link answers and the rest waits, at most the page wait', async (t) => {
  const { release, call } = await heldSidecar(t, { pageWait: { builtinMs: 150, localExtraMs: 0 } });
  const cases = [
    ['GET', '/cdp-status', 200],
    ['GET', '/desktop/features', 503],
    ['GET', '/activity', 503],
    ['POST', '/cdp-config', 503, { enabled: false }],
    ['POST', '/session/clear', 503],
  ];
  for (const [method, pathname, status, body] of cases) {
    const answer = await call(method, pathname, body === undefined ? {} : { body });
    assert.equal(answer.status, status, `${method} ${pathname}: ${answer.text}`);
  }
  release();
  // The switch pushed too early was refused, not applied and then overwritten.
  const features = call('GET', '/desktop/features');
  assert.equal((await features).status, 200);
  assert.equal((await call('GET', '/cdp-status')).body.switches.enabled, true);
});

test('requests waiting for the loaded sidecar are answered once it is in', async (t) => {
  const { release, call } = await heldSidecar(t);
  const pushed = call('POST', '/cdp-config', { body: { review: true } });
  const features = call('GET', '/desktop/features');
  await new Promise((resolve) => setTimeout(resolve, 50));
  release();
  assert.equal((await pushed).status, 200);
  assert.equal((await pushed).body.switches.review, true, 'the pushed switch is applied over what was read');
  assert.equal((await features).status, 200);
  assert.equal((await call('GET', '/cdp-status')).body.switches.review, true);
});

// The static imports reachable from a module (dynamic import() is where loading waits).
async function staticImports(file, seen = new Map()) {
  if (seen.has(file)) return seen;
  const text = await fs.readFile(file, 'utf8');
  const specifiers = [...text.matchAll(/^\s*(?:import|export)\s[^;]*?from\s+'([^']+)'|^\s*import\s+'([^']+)'/gm)].map(
    (match) => match[1] ?? match[2],
  );
  seen.set(file, specifiers);
  for (const specifier of specifiers) {
    if (specifier.startsWith('.')) await staticImports(path.resolve(path.dirname(file), specifier), seen);
  }
  return seen;
}

test('the path to the first answer loads no package and none of the sidecar proper', async () => {
  const graph = await staticImports(SERVER);
  const modules = [...graph.keys()].map((file) => path.relative(path.dirname(SERVER), file));
  const packages = [...graph.values()].flat().filter((specifier) => !specifier.startsWith('.') && !specifier.startsWith('node:'));
  assert.deepEqual(packages, [], `npm packages on the start path: ${packages}`);
  for (const heavy of ['lib/app.mjs', 'lib/recognizers.mjs', 'lib/cdp.mjs', 'lib/twins.mjs']) {
    assert.ok(!modules.includes(heavy), `${heavy} is on the start path: ${modules}`);
  }
});

test('server.mjs answers "starting" or better as soon as it says it listens, and says when it has loaded', async (t) => {
  const directory = await tempDir(t);
  const side = await spawnSidecar(t, { settingsPath: path.join(directory, 'settings.json'), untilLoaded: false });
  const first = await side.get('/health');
  assert.equal(first.status, 200);
  assert.equal(first.body.error, null);
  await waitFor(() => /^loaded \d+ ms after start$/m.test(side.output.stdout));
  assert.ok(side.output.stdout.indexOf('listening on') < side.output.stdout.indexOf('loaded'));
  assert.equal((await side.get('/health')).body.ready, true);
});

test('the word lists on disk are those of the installed compromise lexicon', () => {
  const require = createRequire(import.meta.url);
  const expected = wordListsFromLexicon(require('compromise/two').model().one.lexicon);
  const stored = loadWordLists();
  for (const name of ['firstNames', 'lastNames', 'places', 'otherWords']) {
    assert.deepEqual(stored[name], expected[name], `${name}: run node tools/build-word-lists.mjs`);
  }
  // Words with the characters the file's form leans on survive the round trip.
  const odd = { firstNames: new Map([['zoë', 'female']]), lastNames: new Set(['o’neil']), places: new Map(), otherWords: new Set([':|', '"q"']) };
  assert.deepEqual(unpackWordLists(JSON.parse(JSON.stringify(packWordLists(odd)))), odd);
  assert.throws(() => packWordLists({ ...odd, otherWords: new Set(['two\nlines']) }), /cannot hold/);
});

test('the detection loads without compromise itself', async () => {
  const script = `
    const { loadLibraries } = await import(${JSON.stringify(new URL('../lib/recognizers.mjs', import.meta.url).href)});
    const { createRequire } = await import('node:module');
    const libs = loadLibraries();
    const loaded = Object.keys(createRequire(import.meta.url).cache);
    console.log(JSON.stringify({ compromise: loaded.filter((file) => file.includes('/compromise/')).length, names: libs.firstNames.size }));`;
  const { stdout } = await promisify(execFile)(process.execPath, ['--input-type=module', '-e', script], {
    cwd: path.dirname(fileURLToPath(import.meta.url)),
  });
  const outcome = JSON.parse(stdout);
  assert.equal(outcome.compromise, 0);
  assert.ok(outcome.names > 1000);
});
