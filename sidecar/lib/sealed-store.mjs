// Records kept encrypted beside settings.json: AES-256-GCM under a key derived from
// the storage key the application hands over, a fresh random nonce for every write,
// the record's name bound in as additional data. Without a key records live in memory
// only. A file that cannot be opened (another key, damage) is never overwritten.
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';
import { UnsafePathError, readOwnFile, writeFileAtomic } from './atomic-file.mjs';
import { parseBoundedJson } from './bounded-json.mjs';

const FORMAT = 'nimbusward-sealed-1';
const NONCE_BYTES = 12;
// Well above the largest record (20,000 remembered pairs) once sealed and encoded.
export const SEALED_FILE_LIMIT = 64 * 1024 * 1024;

// Separates the key used here from any other use of the storage key.
export function deriveStoreKey(storageKey) {
  return Buffer.from(crypto.hkdfSync('sha256', storageKey, Buffer.alloc(0), 'nimbusward sidecar sealed store', 32));
}

function additionalData(name) {
  return Buffer.from(`${FORMAT}:${name}`);
}

export function seal(storeKey, name, value) {
  const nonce = crypto.randomBytes(NONCE_BYTES);
  const cipher = crypto.createCipheriv('aes-256-gcm', storeKey, nonce);
  cipher.setAAD(additionalData(name));
  const data = Buffer.concat([cipher.update(JSON.stringify(value), 'utf8'), cipher.final()]);
  return `${JSON.stringify({
    format: FORMAT,
    nonce: nonce.toString('base64'),
    tag: cipher.getAuthTag().toString('base64'),
    data: data.toString('base64'),
  })}\n`;
}

export class SealedFileError extends Error {}

export function open(storeKey, name, text) {
  let envelope;
  try {
    envelope = parseBoundedJson(text);
  } catch {
    throw new SealedFileError('is damaged');
  }
  if (envelope?.format !== FORMAT) throw new SealedFileError('is not in a format this version reads');
  try {
    const decipher = crypto.createDecipheriv('aes-256-gcm', storeKey, Buffer.from(envelope.nonce, 'base64'));
    decipher.setAAD(additionalData(name));
    decipher.setAuthTag(Buffer.from(envelope.tag, 'base64'));
    const plain = Buffer.concat([decipher.update(Buffer.from(envelope.data, 'base64')), decipher.final()]);
    return parseBoundedJson(plain.toString('utf8'));
  } catch {
    throw new SealedFileError('cannot be opened with this storage key, or is damaged');
  }
}

// One record, e.g. the custom entities. state is "memory" (no key), "stored" (on disk)
// or "unreadable" (a file is there that this key cannot open; it is left alone).
export class SealedRecord {
  #name;
  #path;
  #storeKey;
  #value;
  #state = 'memory';
  #problem = null;
  #writes = Promise.resolve();

  constructor({ directory, name, storeKey, initial }) {
    this.#name = name;
    this.#path = directory ? path.join(directory, `${name}.sealed`) : null;
    this.#storeKey = storeKey ?? null;
    this.#value = initial;
  }

  get path() {
    return this.#path;
  }
  get state() {
    return this.#state;
  }
  // A text for the user when the stored file cannot be used, else null.
  get problem() {
    return this.#problem;
  }
  get value() {
    return this.#value;
  }

  async load() {
    if (!this.#storeKey || !this.#path) return this;
    await removeOwnLeftovers(this.#path);
    let text;
    try {
      text = await readOwnFile(this.#path, SEALED_FILE_LIMIT);
    } catch (error) {
      if (error.code === 'ENOENT') {
        this.#state = 'stored';
        return this;
      }
      // Refused paths (a link, too large) are told in full; system errors by their code.
      if (error instanceof UnsafePathError) {
        this.#state = 'unreadable';
        this.#problem = error.message;
      } else {
        this.#unreadable(`could not be read (${error.code ?? error.message})`);
      }
      return this;
    }
    try {
      this.#value = open(this.#storeKey, this.#name, text);
      this.#state = 'stored';
    } catch (error) {
      this.#unreadable(error.message);
    }
    return this;
  }

  #unreadable(reason) {
    this.#state = 'unreadable';
    this.#problem = `${this.#path} ${reason}`;
  }

  // Replaces the value; resolves once it is on disk (or at once when kept in memory).
  save(value) {
    this.#value = value;
    if (this.#state !== 'stored') return Promise.resolve();
    const text = seal(this.#storeKey, this.#name, value);
    const write = this.#writes.then(() => writeFileAtomic(this.#path, text, { fsync: true }));
    this.#writes = write.catch(() => {});
    return write;
  }

  // Forgets what is on disk: the file goes once any write under way has finished, and
  // the value lives in memory only from then on.
  remove() {
    this.#state = 'memory';
    this.#problem = null;
    if (!this.#path) return Promise.resolve();
    const removal = this.#writes.then(() => fs.rm(this.#path, { force: true }));
    this.#writes = removal.catch(() => {});
    return removal;
  }
}

// Temporary files of writers that died before their rename.
async function removeOwnLeftovers(filePath) {
  const directory = path.dirname(filePath);
  const prefix = `${path.basename(filePath)}.`;
  const names = await fs.readdir(directory).catch(() => []);
  for (const name of names) {
    const match = name.startsWith(prefix) && /^(\d+)\.tmp$/.exec(name.slice(prefix.length));
    if (match && !processAlive(Number(match[1]))) await fs.rm(path.join(directory, name), { force: true });
  }
}

function processAlive(pid) {
  if (pid === process.pid) return true;
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
}
