// What is stored survives a restart with the same key, stays unreadable and untouched
// with another key or none, and the key itself is never written or shown.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { deriveStoreKey } from '../lib/sealed-store.mjs';
import { conversationRequest, echoingChatServer, fakeDevTools } from './fake-devtools.mjs';
import { APP_SETTINGS_TEXT, KEY_A, KEY_B, spawnSidecar, startSidecar, tempDir } from './helpers.mjs';

async function filesIn(directory) {
  const names = (await fs.readdir(directory)).sort();
  return Object.fromEntries(await Promise.all(names.map(async (name) => [name, await fs.readFile(path.join(directory, name))])));
}

function keyForms(hex) {
  const key = Buffer.from(hex, 'hex');
  const derived = deriveStoreKey(key);
  return [hex, key.toString('base64'), derived.toString('hex'), derived.toString('base64')];
}

test('entities and detection settings across restarts and keys', async (t) => {
  const directory = await tempDir(t);
  const settingsPath = path.join(directory, 'settings.json');
  const stored = async (sidecar) => {
    const { body } = await sidecar.get('/desktop/features');
    return { entities: body.entities.entries.map((entry) => entry.value), detection: body.detection };
  };
  const outputs = [];

  const first = await spawnSidecar(t, { settingsPath, key: `${KEY_A}\n` });
  outputs.push(first.output);
  await first.post('/desktop/detection', { mode: 'local', timeoutMs: 30000, strategy: { email: 'keep' } });
  await first.post('/desktop/entities', { list: { entries: [{ value: 'Project Falcon' }, { value: 'ZX-81' }], categories: [] } });
  const saved = await stored(first);
  assert.deepEqual(saved.entities, ['Project Falcon', 'ZX-81']);
  first.child.kill('SIGKILL');
  await first.exited;
  const onDisk = await filesIn(directory);
  assert.deepEqual(Object.keys(onDisk), ['detection.sealed', 'entities.sealed']);

  await t.test('the same key reads everything back', async (t) => {
    const again = await spawnSidecar(t, { settingsPath, key: `${KEY_A}\n` });
    outputs.push(again.output);
    assert.deepEqual(await stored(again), saved);
    assert.deepEqual((await again.get('/health')).body, { ready: true, loading: false, error: null, remembering: true });
  });

  await t.test('another key reads nothing and overwrites nothing', async (t) => {
    const other = await spawnSidecar(t, { settingsPath, key: `${KEY_B}\n` });
    outputs.push(other.output);
    const health = (await other.get('/health')).body;
    assert.equal(health.ready, true, 'prompts are still protected with the records in memory');
    assert.equal(health.remembering, false);
    assert.match(health.error, /detection\.sealed cannot be opened with this storage key.*entities\.sealed cannot be opened/);
    const seen = await stored(other);
    assert.deepEqual(seen.entities, []);
    assert.equal(seen.detection.mode, 'builtin');
    await other.post('/desktop/entities', { list: { entries: [{ value: 'Intruder' }] } });
    await other.post('/desktop/detection', { mode: 'builtin' });
    assert.deepEqual(await filesIn(directory), onDisk);
  });

  await t.test('no key keeps everything in memory and leaves the files alone', async (t) => {
    const bare = await spawnSidecar(t, { settingsPath });
    outputs.push(bare.output);
    assert.deepEqual((await bare.get('/health')).body, { ready: true, loading: false, error: null, remembering: false });
    assert.deepEqual((await stored(bare)).entities, []);
    const answer = await bare.post('/desktop/entities', { list: { entries: [{ value: 'Only in memory' }] } });
    assert.deepEqual(answer.body.entities.entries.map((entry) => entry.value), ['Only in memory']);
    assert.equal(answer.body.remembering, false);
    assert.deepEqual(await filesIn(directory), onDisk);
  });

  await t.test('the first key still reads everything afterwards', async (t) => {
    const last = await spawnSidecar(t, { settingsPath, key: `${KEY_A}\n` });
    outputs.push(last.output);
    assert.deepEqual(await stored(last), saved);
  });

  await t.test('the key appears in no file and no output', async () => {
    const written = Object.values(await filesIn(directory)).map((bytes) => bytes.toString('latin1'));
    const said = outputs.flatMap((output) => [output.stdout, output.stderr]);
    for (const form of [...keyForms(KEY_A), ...keyForms(KEY_B)]) {
      for (const text of [...written, ...said]) assert.ok(!text.includes(form));
    }
  });
});

test('standard input that is not one key line: an error, and no key', async (t) => {
  const cases = [
    ['nothing', ''],
    ['upper-case digits', `${KEY_A.toUpperCase()}\n`],
    ['63 digits', `${KEY_A.slice(1)}\n`],
    ['two lines', `${KEY_A}\n${KEY_A}\n`],
    ['a carriage return', `${KEY_A}\r\n`],
    ['a space before it', ` ${KEY_A}\n`],
  ];
  for (const [name, input] of cases) {
    await t.test(name, async (t) => {
      const sidecar = await spawnSidecar(t, { settingsPath: path.join(await tempDir(t), 'settings.json'), key: input });
      assert.deepEqual((await sidecar.get('/health')).body, { ready: true, loading: false, error: null, remembering: false });
      assert.match(sidecar.output.stderr, /standard input did not hold one line of 64 lowercase hex digits; running without a storage key/);
      if (input.trim()) assert.ok(!sidecar.output.stderr.includes(input.trim().slice(0, 16).toLowerCase()));
    });
  }
  await t.test('a key line without the final newline is accepted', async (t) => {
    const sidecar = await spawnSidecar(t, { settingsPath: path.join(await tempDir(t), 'settings.json'), key: KEY_A });
    assert.equal((await sidecar.get('/health')).body.remembering, true);
    assert.equal(sidecar.output.stderr.includes('standard input'), false);
  });
});

test('start-up refuses an address that is not loopback', async (t) => {
  await assert.rejects(
    spawnSidecar(t, { env: { RAMPART_HOST: '0.0.0.0' } }),
    /RAMPART_HOST must be a loopback address, not 0\.0\.0\.0/,
  );
});

// The map of twins is kept across restarts only with "remember" on and a storage key;
// with "remember" off it lives in memory and the stored map is removed.
test('the twins are stored only while remember is on', async (t) => {
  const directory = await tempDir(t);
  const settingsPath = path.join(directory, 'settings.json');
  const twinsPath = path.join(directory, 'twins.sealed');
  const writeSettings = (remember) => fs.writeFile(settingsPath, APP_SETTINGS_TEXT.replace('"remember": true', `"remember": ${remember}`));
  const stored = () => fs.access(twinsPath).then(() => true, () => false);
  const chat = echoingChatServer();
  const page = await fakeDevTools(t, { fetchImpl: chat.fetchImpl });
  const PROMPT = 'Please write to ada.lovelace@example.com today.';

  // One run of the sidecar: fn gets it and a function that sends the prompt and
  // resolves to the address's twin.
  async function run(storageKey, fn) {
    page.reload();
    const side = await startSidecar(t, { settingsPath, storageKey, cdp: { port: page.port } });
    await side.post('/cdp-start');
    assert.equal((await side.sidecar.link.settled()).connected, true);
    const twinOfPrompt = async () => {
      await page.pageFetch('https://chatgpt.test/backend-api/conversation', conversationRequest(PROMPT)).then((response) => response.text());
      const sent = chat.seen.at(-1).messages[0].content.parts[0];
      return /^Please write to (\S+) today\.$/.exec(sent)[1];
    };
    try {
      await fn(side, twinOfPrompt);
    } finally {
      await side.sidecar.settings.flushPending();
      await side.sidecar.close();
    }
  }
  const key = Buffer.from(KEY_A, 'hex');
  let twin;

  await writeSettings(true);
  await run(key, async (side, twinOfPrompt) => {
    twin = await twinOfPrompt();
    await waitFor(stored);
    assert.ok(!(await fs.readFile(twinsPath, 'utf8')).includes('lovelace'));
  });

  await run(key, async (side, twinOfPrompt) => {
    assert.equal(side.sidecar.twins.size, 1);
    assert.equal(await twinOfPrompt(), twin);
    // Turned off in the application's settings: the stored map goes, the one in use stays.
    await writeSettings(false);
    assert.equal((await side.get('/health')).body.remembering, true);
    assert.equal(await stored(), false);
    assert.equal(await twinOfPrompt(), twin);
    // And on again, pushed: the map in use is stored.
    await side.post('/cdp-config', { remember: true });
    await waitFor(stored);
  });

  await writeSettings(false);
  await run(key, async (side, twinOfPrompt) => {
    assert.equal(await stored(), false);
    assert.equal(side.sidecar.twins.size, 0);
    await twinOfPrompt();
    assert.equal(side.sidecar.twins.size, 1);
    assert.equal(await stored(), false);
  });

  await writeSettings(true);
  await run(null, async (side, twinOfPrompt) => {
    await twinOfPrompt();
    assert.equal(side.sidecar.twins.size, 1);
    // The prompt's totals may still be being written (under the settings lock).
    await side.sidecar.settings.flushPending();
    assert.deepEqual((await fs.readdir(directory)).sort(), ['settings.json']);
  });
});

async function waitFor(check) {
  for (let attempt = 0; attempt < 500; attempt += 1) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 2));
  }
  assert.fail('the condition never held');
}
