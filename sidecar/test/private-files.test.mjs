// Our files against another user on the same machine: no link at one of our paths is
// written through or narrowed, temporary files are always new, folders are ours alone.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { createNewFile, ensurePrivateDir, readOwnFile, temporaryPathFor, writeFileAtomic } from '../lib/atomic-file.mjs';
import { SealedRecord, deriveStoreKey } from '../lib/sealed-store.mjs';
import { SettingsFile } from '../lib/settings-file.mjs';
import { APP_SETTINGS_TEXT, KEY_A, startSidecar, tempDir } from './helpers.mjs';

const ROOT = process.geteuid?.() === 0;
const NOBODY = 65534;
const asRoot = { skip: ROOT ? false : 'another user is played by dropping from root' };

// Runs a command as uid nobody, the way another local user would.
function asNobody(...command) {
  execFileSync('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', '--', ...command], { stdio: 'pipe' });
}

async function victim(t, text = 'precious') {
  const directory = await tempDir(t);
  const file = path.join(directory, 'victim');
  await fs.writeFile(file, text);
  await fs.chmod(file, 0o644);
  return file;
}

async function unchanged(file, text = 'precious') {
  assert.equal(await fs.readFile(file, 'utf8'), text);
  assert.equal((await fs.stat(file)).mode & 0o7777, 0o644);
}

const storeKey = deriveStoreKey(Buffer.from(KEY_A, 'hex'));

test('a link planted at the temporary name is replaced, never written through', async (t) => {
  const directory = await tempDir(t);
  const target = await victim(t);
  const record = await new SealedRecord({ directory, name: 'entities', storeKey }).load();
  await fs.symlink(target, temporaryPathFor(record.path));
  await record.save({ entries: [{ value: 'Falcon' }] });
  await unchanged(target);
  const stored = await fs.lstat(record.path);
  assert.ok(stored.isFile());
  assert.equal(stored.mode & 0o777, 0o600);
  const again = await new SealedRecord({ directory, name: 'entities', storeKey }).load();
  assert.deepEqual(again.value, { entries: [{ value: 'Falcon' }] });
});

test('another user’s folder with their link in it is refused, nothing written', asRoot, async (t) => {
  const base = await tempDir(t);
  await fs.chmod(base, 0o711); // the other user may pass through to the folder
  const directory = path.join(base, 'planted');
  const target = await victim(t);
  await fs.mkdir(directory);
  await fs.chown(directory, NOBODY, NOBODY);
  await fs.chmod(directory, 0o777);
  const record = await new SealedRecord({ directory, name: 'entities', storeKey }).load();
  assert.equal(record.state, 'unreadable');
  assert.equal(record.problem, `${directory} belongs to another user`);
  asNobody('ln', '-s', target, temporaryPathFor(record.path));
  await record.save({ entries: [] }); // kept in memory only
  assert.deepEqual(record.value, { entries: [] });
  await assert.rejects(writeFileAtomic(record.path, 'x'), /planted belongs to another user/);
  await unchanged(target);
  assert.equal((await fs.stat(directory)).mode & 0o777, 0o777);
  await assert.rejects(fs.lstat(record.path), { code: 'ENOENT' });
});

test('settings another user left in our folder, or in a folder they made, are not read', asRoot, async (t) => {
  const protectionOff = '{"enabled": false, "review": false, "totalPrompts": 99}';
  const cases = [
    // Made before we first ran; ensurePrivateDir refuses it and never narrows it.
    { name: 'their folder', owner: NOBODY },
    // Open to others for a while: tightening it later does not make their file ours.
    { name: 'our loose folder', owner: 0 },
  ];
  for (const { name, owner } of cases) {
    await t.test(name, async (t) => {
      const base = await tempDir(t);
      const directory = path.join(base, 'nimbusward');
      await fs.mkdir(directory);
      await fs.chmod(directory, 0o777);
      await fs.chown(directory, owner, owner);
      const settingsPath = path.join(directory, 'settings.json');
      await fs.writeFile(settingsPath, protectionOff);
      await fs.chmod(settingsPath, 0o644);
      await fs.chown(settingsPath, NOBODY, NOBODY);

      const side = await startSidecar(t, { settingsPath });
      assert.equal(side.sidecar.switches.enabled, true);
      assert.equal(side.sidecar.switches.review, true);
      const health = (await side.get('/health')).body;
      const refused = owner === NOBODY ? directory : settingsPath;
      assert.equal(health.error, `${settingsPath} could not be read: ${refused} belongs to another user`);
      assert.equal(health.ready, false);
      assert.equal(side.sidecar.switches.enabled, true);

      assert.equal((await side.sidecar.settings.raiseTotals({ prompts: 1 })).written, false);
      assert.equal(await fs.readFile(settingsPath, 'utf8'), protectionOff);
      const stats = await fs.stat(settingsPath);
      assert.deepEqual([stats.uid, stats.mode & 0o777], [NOBODY, 0o644]);
      assert.equal((await fs.stat(directory)).mode & 0o777, 0o777);
    });
  }
});

test('a link at a stored record or at settings.json is told, not followed', async (t) => {
  const directory = await tempDir(t);
  const target = await victim(t);

  const linkedRecord = path.join(directory, 'entities.sealed');
  await fs.symlink(target, linkedRecord);
  const record = await new SealedRecord({ directory, name: 'entities', storeKey }).load();
  assert.equal(record.state, 'unreadable');
  assert.equal(record.problem, `${linkedRecord} is a symbolic link; it is not followed`);
  await assert.rejects(writeFileAtomic(linkedRecord, 'x'), /is a symbolic link; it is not followed/);

  const settingsPath = path.join(directory, 'settings.json');
  await fs.symlink(target, settingsPath);
  const settings = new SettingsFile(settingsPath);
  const read = await settings.read();
  assert.equal(read.error, `${settingsPath} could not be read: ${settingsPath} is a symbolic link; it is not followed`);
  assert.equal((await settings.raiseTotals({ prompts: 1 })).written, false);
  await unchanged(target);
  assert.ok((await fs.lstat(settingsPath)).isSymbolicLink());
});

test('our folder is made owner-only; links and other files are refused', async (t) => {
  const base = await tempDir(t);
  const loose = path.join(base, 'loose');
  await fs.mkdir(loose, { mode: 0o755 });
  await fs.chmod(loose, 0o755);
  await fs.writeFile(path.join(loose, 'settings.json'), APP_SETTINGS_TEXT);
  await new SettingsFile(path.join(loose, 'settings.json')).raiseTotals({ prompts: 1 });
  assert.equal((await fs.stat(loose)).mode & 0o777, 0o700);

  const nested = path.join(base, 'a', 'b');
  const previous = process.umask(0);
  try {
    await ensurePrivateDir(nested);
  } finally {
    process.umask(previous);
  }
  assert.equal((await fs.stat(nested)).mode & 0o777, 0o700);

  const elsewhere = path.join(base, 'elsewhere');
  await fs.mkdir(elsewhere);
  await fs.chmod(elsewhere, 0o755);
  await fs.symlink(elsewhere, path.join(base, 'link'));
  await assert.rejects(ensurePrivateDir(path.join(base, 'link')), /link is a symbolic link/);
  assert.equal((await fs.stat(elsewhere)).mode & 0o777, 0o755);
  await fs.writeFile(path.join(base, 'file'), '');
  await assert.rejects(ensurePrivateDir(path.join(base, 'file')), /file is not a folder/);
});

test('new files get their mode exactly; reads refuse links, FIFOs and oversized files', async (t) => {
  const directory = await tempDir(t);
  const previous = process.umask(0o077);
  let handle;
  try {
    handle = await createNewFile(path.join(directory, 'entry'), 0o644);
  } finally {
    process.umask(previous);
  }
  await handle.close();
  assert.equal((await fs.stat(path.join(directory, 'entry'))).mode & 0o777, 0o644);

  const target = await victim(t);
  await fs.symlink(target, path.join(directory, 'link'));
  execFileSync('mkfifo', [path.join(directory, 'fifo')]);
  await fs.writeFile(path.join(directory, 'big'), 'x'.repeat(101));
  await assert.rejects(readOwnFile(path.join(directory, 'link'), 100), /is a symbolic link/);
  await assert.rejects(readOwnFile(path.join(directory, 'fifo'), 100), /is not a regular file/);
  await assert.rejects(readOwnFile(path.join(directory, 'big'), 100), /is larger than 100 bytes/);
  assert.equal(await readOwnFile(path.join(directory, 'big'), 101), 'x'.repeat(101));
  await assert.rejects(readOwnFile(path.join(directory, 'absent'), 100), { code: 'ENOENT' });
});
