import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { SealedFileError, SealedRecord, deriveStoreKey, open, seal } from '../lib/sealed-store.mjs';
import { KEY_A, KEY_B, tempDir } from './helpers.mjs';

const keyA = deriveStoreKey(Buffer.from(KEY_A, 'hex'));
const keyB = deriveStoreKey(Buffer.from(KEY_B, 'hex'));
const value = { entries: [{ id: 'x', value: 'Project Falcon' }] };

test('a sealed record opens with its key and name only', async (t) => {
  const text = seal(keyA, 'entities', value);
  assert.deepEqual(open(keyA, 'entities', text), value);
  const envelope = JSON.parse(text);
  const cases = [
    ['another key', () => open(keyB, 'entities', text)],
    ['another record name', () => open(keyA, 'detection', text)],
    ['a changed byte', () => open(keyA, 'entities', JSON.stringify({ ...envelope, data: flipFirst(envelope.data) }))],
    ['a changed tag', () => open(keyA, 'entities', JSON.stringify({ ...envelope, tag: flipFirst(envelope.tag) }))],
    ['broken text', () => open(keyA, 'entities', text.slice(0, 20))],
    ['another format', () => open(keyA, 'entities', JSON.stringify({ ...envelope, format: 'other' }))],
  ];
  for (const [name, attempt] of cases) {
    await t.test(`refuses ${name}`, () => assert.throws(attempt, SealedFileError));
  }
});

function flipFirst(base64) {
  const bytes = Buffer.from(base64, 'base64');
  bytes[0] ^= 1;
  return bytes.toString('base64');
}

test('every write takes a fresh nonce and the plain text never shows', () => {
  const first = JSON.parse(seal(keyA, 'entities', value));
  const second = JSON.parse(seal(keyA, 'entities', value));
  assert.notEqual(first.nonce, second.nonce);
  assert.notEqual(first.data, second.data);
  assert.ok(!JSON.stringify(first).includes('Falcon'));
});

test('without a key a record stays in memory and no file is written', async (t) => {
  const directory = await tempDir(t);
  const record = await new SealedRecord({ directory, name: 'entities', storeKey: null }).load();
  await record.save(value);
  assert.equal(record.state, 'memory');
  assert.deepEqual(record.value, value);
  assert.deepEqual(await fs.readdir(directory), []);
});

test('a stored record is written 0600 and read back with the same key', async (t) => {
  const directory = await tempDir(t);
  const record = await new SealedRecord({ directory, name: 'entities', storeKey: keyA }).load();
  await record.save(value);
  assert.equal((await fs.stat(record.path)).mode & 0o777, 0o600);
  const again = await new SealedRecord({ directory, name: 'entities', storeKey: keyA }).load();
  assert.equal(again.state, 'stored');
  assert.deepEqual(again.value, value);
});

test('a file another key sealed is reported and never overwritten', async (t) => {
  const directory = await tempDir(t);
  await (await new SealedRecord({ directory, name: 'entities', storeKey: keyA }).load()).save(value);
  const before = await fs.readFile(path.join(directory, 'entities.sealed'));
  const other = await new SealedRecord({ directory, name: 'entities', storeKey: keyB, initial: { entries: [] } }).load();
  assert.equal(other.state, 'unreadable');
  assert.match(other.problem, /entities\.sealed cannot be opened with this storage key/);
  assert.deepEqual(other.value, { entries: [] });
  await other.save({ entries: [{ id: 'y', value: 'Other' }] });
  assert.deepEqual(await fs.readFile(path.join(directory, 'entities.sealed')), before);
});

test('removing a record takes its file away after the writes under way, and keeps it in memory', async (t) => {
  const directory = await tempDir(t);
  const record = await new SealedRecord({ directory, name: 'twins', storeKey: keyA }).load();
  const writes = [record.save(value), record.save({ entries: [] })];
  await record.remove();
  await Promise.all(writes);
  assert.deepEqual(await fs.readdir(directory), []);
  assert.equal(record.state, 'memory');
  await record.save(value);
  assert.deepEqual(record.value, value);
  assert.deepEqual(await fs.readdir(directory), []);
});

test('temporary files of dead writers are removed, those of live ones kept', async (t) => {
  const directory = await tempDir(t);
  const dead = spawn(process.execPath, ['-e', '']);
  await new Promise((resolve) => dead.once('exit', resolve));
  const deadName = `entities.sealed.${dead.pid}.tmp`;
  const liveName = `entities.sealed.${process.ppid}.tmp`;
  for (const name of [deadName, liveName, 'unrelated.tmp']) await fs.writeFile(path.join(directory, name), 'x');
  await new SealedRecord({ directory, name: 'entities', storeKey: keyA }).load();
  assert.deepEqual((await fs.readdir(directory)).sort(), [liveName, 'unrelated.tmp'].sort());
});
