// The map from private values to their twins for the conversation (and, with
// "remember" on and a storage key, across restarts). A twin is never shared by two
// values and is never itself a value the map knows.
import crypto from 'node:crypto';
import { makeTwin, valueKey } from './twins.mjs';

export const TWIN_MAP_LIMIT = 20000;

const fold = (text) => text.toLowerCase();

export class TwinMap {
  #secret;
  #byKey = new Map();
  #twins = new Set();
  #originals = new Set();
  #limit;

  constructor({ secret = crypto.randomBytes(32), entries = [], limit = TWIN_MAP_LIMIT } = {}) {
    this.#secret = secret;
    this.#limit = limit;
    for (const entry of entries) this.#add(entry);
  }

  // A map read back from its stored form; anything malformed is dropped.
  static restore(stored, options = {}) {
    const secret = typeof stored?.secret === 'string' ? Buffer.from(stored.secret, 'base64') : null;
    if (!secret || secret.length !== 32) return new TwinMap(options);
    const entries = (Array.isArray(stored.entries) ? stored.entries : []).filter(
      (entry) => ['kind', 'original', 'twin'].every((key) => typeof entry?.[key] === 'string' && entry[key]),
    );
    return new TwinMap({ ...options, secret, entries });
  }

  get size() {
    return this.#byKey.size;
  }

  #add({ kind, original, twin }) {
    const entry = { kind, original, twin };
    this.#byKey.set(valueKey(kind, original), entry);
    this.#twins.add(fold(twin));
    this.#originals.add(fold(original));
    while (this.#byKey.size > this.#limit) {
      const [oldestKey, oldest] = this.#byKey.entries().next().value;
      this.#byKey.delete(oldestKey);
      this.#twins.delete(fold(oldest.twin));
      this.#originals.delete(fold(oldest.original));
    }
    return entry;
  }

  // The twin of a value: the known one, else a new one that appears nowhere in
  // `context` (the prompt), is no other value's twin and no known value. fixed: a twin
  // chosen by the user for a custom entity. Returns { twin, added } or null.
  twinFor(kind, original, { context = '', fixed } = {}) {
    const known = this.#byKey.get(valueKey(kind, original));
    if (known && (!fixed || known.twin === fixed)) return { twin: known.twin, added: false };
    const foldedContext = fold(context);
    this.#originals.add(fold(original));
    const taken = (candidate) => {
      const folded = fold(candidate);
      return this.#twins.has(folded) || this.#originals.has(folded) || foldedContext.includes(folded);
    };
    const twin = fixed ?? makeTwin(kind, original, { secret: this.#secret, taken });
    if (!twin) {
      this.#originals.delete(fold(original));
      return null;
    }
    this.#add({ kind, original, twin });
    return { twin, added: true };
  }

  // [[twin, original], …] for restoring, newest first.
  pairs() {
    return [...this.#byKey.values()].reverse().map((entry) => [entry.twin, entry.original]);
  }

  toJSON() {
    return { secret: this.#secret.toString('base64'), entries: [...this.#byKey.values()] };
  }
}
