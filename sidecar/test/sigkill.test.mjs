// SIGKILL at any moment while saving: what was acknowledged is there, and every file
// still opens and parses.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { deriveStoreKey, open } from '../lib/sealed-store.mjs';
import { parseSettingsText } from '../lib/settings-file.mjs';
import { APP_SETTINGS_TEXT, KEY_A, spawnSidecar, tempDir } from './helpers.mjs';

const ROUNDS = 8;
const storeKey = deriveStoreKey(Buffer.from(KEY_A, 'hex'));
const RAISE_TOTALS = fileURLToPath(new URL('../tools/raise-totals.mjs', import.meta.url));

// Lets a few turns of the event loop pass, so the kill lands at varying points.
async function turns(count) {
  for (let i = 0; i < count; i += 1) await new Promise((resolve) => setImmediate(resolve));
}

test('stored records survive SIGKILL during saves', async (t) => {
  const directory = await tempDir(t);
  const settingsPath = path.join(directory, 'settings.json');
  let acknowledged = 0;
  for (let round = 0; round < ROUNDS; round += 1) {
    const sidecar = await spawnSidecar(t, { settingsPath, key: `${KEY_A}\n` });
    const saves = 1 + (round % 4);
    for (let i = 0; i < saves; i += 1) {
      const next = acknowledged + 1;
      const answer = await sidecar.post('/desktop/entities', { list: { entries: [{ value: `item-${next}` }] } });
      assert.equal(answer.status, 200);
      await sidecar.post('/desktop/detection', { timeoutMs: 5000 + next });
      acknowledged = next;
    }
    // One more save in flight while the process is killed.
    sidecar.post('/desktop/entities', { list: { entries: [{ value: `item-${acknowledged + 1}` }] } }).catch(() => {});
    sidecar.post('/desktop/detection', { timeoutMs: 5000 + acknowledged + 1 }).catch(() => {});
    await turns(round * 3);
    sidecar.child.kill('SIGKILL');
    await sidecar.exited;

    const entities = open(storeKey, 'entities', await fs.readFile(path.join(directory, 'entities.sealed'), 'utf8'));
    const detection = open(storeKey, 'detection', await fs.readFile(path.join(directory, 'detection.sealed'), 'utf8'));
    const stored = Number(entities.entries[0].value.slice('item-'.length));
    assert.ok(stored === acknowledged || stored === acknowledged + 1, `round ${round}: item-${stored}`);
    assert.ok([acknowledged, acknowledged + 1].includes(detection.timeoutMs - 5000), `round ${round}`);
    acknowledged = stored;
  }
});

test('settings.json survives SIGKILL of the totals writer', async (t) => {
  const directory = await tempDir(t);
  const settingsPath = path.join(directory, 'settings.json');
  await fs.writeFile(settingsPath, APP_SETTINGS_TEXT);
  let previous = parseSettingsText(APP_SETTINGS_TEXT).get('totalRedacted');
  for (let round = 0; round < ROUNDS; round += 1) {
    const writer = spawn(process.execPath, [RAISE_TOTALS, settingsPath, '1000000'], { stdio: 'ignore' });
    const exited = new Promise((resolve) => writer.once('exit', resolve));
    // Wait until it has written at least once, then let it run a little further.
    for (;;) {
      const total = parseSettingsText(await fs.readFile(settingsPath, 'utf8')).get('totalRedacted');
      if (total > previous) break;
      await turns(1);
    }
    await turns(round * 5);
    writer.kill('SIGKILL');
    await exited;
    const members = parseSettingsText(await fs.readFile(settingsPath, 'utf8'));
    assert.deepEqual([...members.keys()], [...parseSettingsText(APP_SETTINGS_TEXT).keys()]);
    assert.equal(members.get('review'), false);
    assert.ok(members.get('totalRedacted') > previous);
    assert.equal(members.get('totalRedacted') - 5, members.get('totalPrompts') - 2);
    previous = members.get('totalRedacted');
    // A killed writer may leave its lock behind; others take it over once it is stale.
    await fs.rm(`${settingsPath}.lock`, { recursive: true, force: true });
  }
});
