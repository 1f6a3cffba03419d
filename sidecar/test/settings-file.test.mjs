import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { temporaryPathFor } from '../lib/atomic-file.mjs';
import { createMemoryLogger } from '../lib/log.mjs';
import {
  SettingsFile,
  SettingsFileError,
  TOTAL_MAX,
  acquireSettingsLock,
  parseSettingsText,
  serializeSettings,
} from '../lib/settings-file.mjs';
import { APP_SETTINGS_TEXT, startSidecar, tempDir } from './helpers.mjs';

test('reads what the application accepts and refuses what it refuses', async (t) => {
  const accepted = [
    ['the application file', APP_SETTINGS_TEXT, { review: false, totalRedacted: 5 }],
    ['a subset of keys', '{"totalRedacted": 12}', { totalRedacted: 12 }],
    ['unknown keys of any type', '{"theme": {"dark": [1, 2]}, "enabled": false}', { enabled: false }],
    ['the largest total', `{"totalPrompts": ${TOTAL_MAX}}`, { totalPrompts: TOTAL_MAX }],
    ['trailing whitespace', '{"remember": false} \n\t\r', { remember: false }],
  ];
  for (const [name, text, expected] of accepted) {
    await t.test(name, () => {
      const members = parseSettingsText(text);
      for (const [key, value] of Object.entries(expected)) assert.equal(members.get(key), value);
    });
  }
  const refused = [
    ['a key given twice', '{"enabled": true, "enabled": false}', /given twice/],
    ['a switch of another type', '{"review": "yes"}', /not a boolean/],
    ['a negative total', '{"totalPrompts": -1}', /unsigned/],
    ['a fractional total', '{"totalRedacted": 1.0}', /unsigned/],
    ['an exponent', '{"totalRedacted": 1e2}', /unsigned/],
    ['a total above 32 bits', `{"totalUncloaked": ${TOTAL_MAX + 1}}`, /unsigned/],
    ['text after the object', '{"enabled": true} x', /not valid JSON/],
    ['a byte-order mark', '\ufeff{}', /not valid JSON/],
    ['a list', '[]', /not a JSON object/],
    ['a trailing comma', '{"enabled": true,}', /not valid JSON/],
  ];
  for (const [name, text, message] of refused) {
    await t.test(`refuses ${name}`, () => {
      assert.throws(() => parseSettingsText(text), (error) => error instanceof SettingsFileError && message.test(error.message));
    });
  }
});

test('serialises like the application: two spaces, file order, no final newline', () => {
  assert.equal(serializeSettings(parseSettingsText(APP_SETTINGS_TEXT)), APP_SETTINGS_TEXT);
});

test('raising totals keeps every other key, their order and values', async (t) => {
  const directory = await tempDir(t);
  const file = path.join(directory, 'settings.json');
  await fs.writeFile(
    file,
    '{"zeta": {"nested": [1, "two"]}, "totalPrompts": 7, "enabled": false, "123": null, "totalRedacted": 1}',
  );
  const settings = new SettingsFile(file);
  const outcome = await settings.raiseTotals({ redacted: 2, uncloaked: 3, prompts: 1 });
  assert.deepEqual(outcome, { written: true, totals: { totalRedacted: 3, totalUncloaked: 3, totalPrompts: 8 } });
  assert.equal(
    await fs.readFile(file, 'utf8'),
    [
      '{',
      '  "zeta": {',
      '    "nested": [',
      '      1,',
      '      "two"',
      '    ]',
      '  },',
      '  "totalPrompts": 8,',
      '  "enabled": false,',
      '  "123": null,',
      '  "totalRedacted": 3,',
      '  "totalUncloaked": 3',
      '}',
    ].join('\n'),
  );
  assert.equal((await fs.stat(file)).mode & 0o777, 0o600);
  assert.deepEqual(await fs.readdir(directory), ['settings.json']);
});

test('a missing file is written with the application defaults and the totals', async (t) => {
  const file = path.join(await tempDir(t), 'settings.json');
  await new SettingsFile(file).raiseTotals({ prompts: 1 });
  const members = parseSettingsText(await fs.readFile(file, 'utf8'));
  assert.deepEqual(Object.fromEntries(members), {
    enabled: true,
    review: true,
    remember: true,
    revealInBubbles: false,
    launchAtLogin: true,
    toldTray: false,
    totalRedacted: 0,
    totalUncloaked: 0,
    totalPrompts: 1,
  });
});

test('totals stop at the largest 32-bit value', async (t) => {
  const file = path.join(await tempDir(t), 'settings.json');
  await fs.writeFile(file, `{"totalRedacted": ${TOTAL_MAX - 1}}`);
  await new SettingsFile(file).raiseTotals({ redacted: 5 });
  assert.equal(parseSettingsText(await fs.readFile(file, 'utf8')).get('totalRedacted'), TOTAL_MAX);
});

test('a file it cannot parse is left alone; the amounts wait until it can', async (t) => {
  const file = path.join(await tempDir(t), 'settings.json');
  const broken = '{"enabled": true, "enabled": true, "totalRedacted": 4}';
  await fs.writeFile(file, broken);
  const logger = createMemoryLogger();
  const settings = new SettingsFile(file, { logger });
  const outcome = await settings.raiseTotals({ redacted: 2, prompts: 1 });
  assert.equal(outcome.written, false);
  assert.match(outcome.error, /"enabled" is given twice/);
  assert.match(settings.lastError, /could not be read/);
  assert.equal(await fs.readFile(file, 'utf8'), broken);
  assert.deepEqual(settings.pendingTotals, { totalRedacted: 2, totalUncloaked: 0, totalPrompts: 1 });

  await fs.writeFile(file, '{"totalRedacted": 4}');
  assert.equal((await settings.flushPending()).written, true);
  assert.equal(settings.lastError, null);
  const members = parseSettingsText(await fs.readFile(file, 'utf8'));
  assert.equal(members.get('totalRedacted'), 6);
  assert.equal(members.get('totalPrompts'), 1);
});

// A directory where the new text is first written makes every write fail, whoever runs
// the test (a read-only folder does not stop root).
async function blockWrites(file) {
  const blocker = temporaryPathFor(file);
  await fs.mkdir(blocker);
  return () => fs.rmdir(blocker);
}

test('a write that keeps failing is reported until a write succeeds; reading does not clear it', async (t) => {
  const file = path.join(await tempDir(t), 'settings.json');
  await fs.writeFile(file, '{"totalPrompts": 1}');
  const unblock = await blockWrites(file);
  const logger = createMemoryLogger();
  const settings = new SettingsFile(file, { logger });
  const failed = await settings.raiseTotals({ prompts: 2 });
  assert.equal(failed.written, false);
  assert.match(failed.error, /settings\.json could not be written: EISDIR/);
  assert.equal((await settings.read()).error, undefined);
  assert.deepEqual([settings.readError, settings.writeError, settings.lastError], [null, failed.error, failed.error]);
  assert.equal((await settings.flushPending()).written, false);
  assert.equal(settings.writeError, failed.error);
  assert.deepEqual(settings.pendingTotals, { totalRedacted: 0, totalUncloaked: 0, totalPrompts: 2 });
  assert.equal(logger.lines.filter((line) => line.includes('could not be written')).length, 1);

  await unblock();
  assert.equal((await settings.flushPending()).written, true);
  assert.deepEqual([settings.readError, settings.writeError, settings.lastError], [null, null, null]);
  assert.equal(parseSettingsText(await fs.readFile(file, 'utf8')).get('totalPrompts'), 3);
});

test('/health tells of a settings file that cannot be written for as long as it lasts', async (t) => {
  const settingsPath = path.join(await tempDir(t), 'settings.json');
  await fs.writeFile(settingsPath, APP_SETTINGS_TEXT);
  const side = await startSidecar(t, { settingsPath });
  const unblock = await blockWrites(settingsPath);
  await side.sidecar.settings.raiseTotals({ redacted: 1, prompts: 1 });
  // Every /health reads the file, and tries the held totals again.
  for (let pass = 0; pass < 3; pass += 1) {
    const health = (await side.get('/health')).body;
    assert.match(health.error, /settings\.json could not be written: EISDIR/);
    // Prompts are still protected: the sidecar stays ready.
    assert.equal(health.ready, true);
    await side.sidecar.settings.flushPending();
  }
  await unblock();
  assert.equal((await side.sidecar.settings.flushPending()).written, true);
  assert.deepEqual((await side.get('/health')).body, { ready: true, loading: false, error: null, remembering: false });
  const written = parseSettingsText(await fs.readFile(settingsPath, 'utf8'));
  assert.deepEqual([written.get('totalRedacted'), written.get('totalPrompts')], [5 + 1, 2 + 1]);
});

test('raises made at once are all counted', async (t) => {
  const file = path.join(await tempDir(t), 'settings.json');
  const settings = new SettingsFile(file);
  await Promise.all(Array.from({ length: 40 }, () => settings.raiseTotals({ redacted: 1, uncloaked: 2 })));
  const members = parseSettingsText(await fs.readFile(file, 'utf8'));
  assert.equal(members.get('totalRedacted'), 40);
  assert.equal(members.get('totalUncloaked'), 80);
});

// A clock that only moves when the lock code sleeps.
function fakeTime(onSleep = () => {}) {
  const time = { now: 0, sleeps: 0 };
  return {
    time,
    monotonic: () => time.now,
    sleep: async (ms) => {
      time.sleeps += 1;
      time.now += ms;
      await onSleep(time);
    },
  };
}

test('lock directory protocol', async (t) => {
  await t.test('a lock older than five seconds is taken over at once', async (t) => {
    const file = path.join(await tempDir(t), 'settings.json');
    const lockPath = `${file}.lock`;
    await fs.mkdir(lockPath);
    const tenSecondsAgo = new Date(Date.now() - 10000);
    await fs.utimes(lockPath, tenSecondsAgo, tenSecondsAgo);
    const clock = fakeTime();
    const release = await acquireSettingsLock(file, clock);
    assert.equal(typeof release, 'function');
    assert.equal(clock.time.sleeps, 0);
    await release();
    await assert.rejects(fs.stat(lockPath), { code: 'ENOENT' });
  });

  await t.test('a lock exactly five seconds old is not stale yet', async (t) => {
    const file = path.join(await tempDir(t), 'settings.json');
    await fs.mkdir(`${file}.lock`);
    const modified = (await fs.stat(`${file}.lock`)).mtimeMs;
    const clock = fakeTime();
    const logger = createMemoryLogger();
    const release = await acquireSettingsLock(file, { ...clock, logger, wallClock: () => modified + 5000 });
    assert.equal(release, null);
    assert.ok((await fs.stat(`${file}.lock`)).isDirectory());
  });

  await t.test('waits in 2 ms steps while another writer holds it', async (t) => {
    const file = path.join(await tempDir(t), 'settings.json');
    await fs.mkdir(`${file}.lock`);
    const clock = fakeTime(async (time) => {
      if (time.sleeps === 25) await fs.rmdir(`${file}.lock`);
    });
    const release = await acquireSettingsLock(file, clock);
    assert.equal(typeof release, 'function');
    assert.equal(clock.time.sleeps, 25);
    assert.equal(clock.time.now, 50);
    await release();
  });

  await t.test('gives up after two seconds, warns once and writes all the same', async (t) => {
    const file = path.join(await tempDir(t), 'settings.json');
    await fs.writeFile(file, '{"totalPrompts": 1}');
    await fs.mkdir(`${file}.lock`);
    const clock = fakeTime();
    const logger = createMemoryLogger();
    const settings = new SettingsFile(file, { logger, ...clock });
    assert.equal((await settings.raiseTotals({ prompts: 1 })).written, true);
    assert.equal(clock.time.now, 2002);
    const warnings = logger.lines.filter((line) => line.includes(' WARN '));
    assert.equal(warnings.length, 1);
    assert.ok(warnings[0].endsWith(`${file}.lock is busy; saving settings without it`), warnings[0]);
    assert.equal(parseSettingsText(await fs.readFile(file, 'utf8')).get('totalPrompts'), 2);
    // The other writer's lock is not ours to remove.
    assert.ok((await fs.stat(`${file}.lock`)).isDirectory());
  });

  await t.test('a lock that cannot be created for another reason is skipped without waiting', async (t) => {
    const directory = await tempDir(t);
    const blocker = path.join(directory, 'not-a-directory');
    await fs.writeFile(blocker, '');
    const clock = fakeTime();
    assert.equal(await acquireSettingsLock(path.join(blocker, 'settings.json'), clock), null);
    assert.equal(clock.time.sleeps, 0);
  });
});
