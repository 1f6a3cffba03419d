// The map from private values to their twins for the conversation (and, with
// "remember" on and a storage key, across restarts). A twin is never shared by two
// values and is never itself a value the map knows.
//
// Twins are made for a prompt through a draft: they are reserved at once (no other
// value gets them, the same value gets the same twin) but join the map only when the
// draft is committed, so a prompt the user declines leaves nothing behind. The map
// keeps its pairs in order of last use and, when full, drops the least recently used.
import crypto from 'node:crypto';
import { makeTwin, valueKey } from './twins.mjs';

export const TWIN_MAP_LIMIT = 20000;
// New pairs one prompt may add: a pasted list of thousands of addresses must not push
// out the pairs of the conversations in use. Values past it are generalized.
export const PROMPT_NEW_PAIRS = 2000;

const fold = (text) => text.toLowerCase();
// Lower case that keeps every UTF-16 unit in place, as restoring folds.
function unitFold(text) {
  const lower = text.toLowerCase();
  if (lower.length === text.length) return lower;
  let out = '';
  for (const ch of text) {
    const low = ch.toLowerCase();
    out += low.length === ch.length ? low : ch;
  }
  return out;
}
const WORD = /[\p{L}\p{N}_]/u;
const compare = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
function lowerBound(sorted, text) {
  let lo = 0;
  let hi = sorted.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (sorted[mid] < text) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}
// A word character, as restoring sees one: a twin is found only as whole words.
const WORD_RUN = /[\p{L}\p{N}_]+/gu;

function wordRuns(text) {
  return Array.from(text.matchAll(WORD_RUN), (match) => ({ start: match.index, end: match.index + match[0].length }));
}

// A multiset of folded texts: two values may share an original in another kind.
class Tally {
  #counts = new Map();
  add(text) {
    this.#counts.set(text, (this.#counts.get(text) ?? 0) + 1);
  }
  delete(text) {
    const count = this.#counts.get(text) ?? 0;
    if (count <= 1) this.#counts.delete(text);
    else this.#counts.set(text, count - 1);
  }
  has(text) {
    return this.#counts.has(text);
  }
}

// The words of a text, to ask in constant time whether a candidate twin occurs in it
// as whole words (in any letter case). Built in one pass, words kept as numbers. Errs
// on the side of "it occurs": separators between the words are not compared, and a
// candidate of three or more words whose first two words follow each other very often
// in the text counts as occurring.
export class TextIndex {
  static #VERIFY_LIMIT = 64;
  #ids = new Map();
  #pairs = new Map();
  #tokens = [];
  #folded;

  #previous = -1;
  #words;

  constructor(text, { deferred = false } = {}) {
    this.#folded = fold(text);
    this.#words = this.#folded.matchAll(WORD_RUN);
    if (!deferred) this.#read(Infinity);
  }

  // The same, built a slice at a time so that a long prompt leaves others their turn.
  static async build(text, { sliceMs = 8, pause = () => new Promise((resolve) => setImmediate(resolve)) } = {}) {
    const index = new TextIndex(text, { deferred: true });
    let sliceStart = performance.now();
    while (!index.#read(256)) {
      if (performance.now() - sliceStart < sliceMs) continue;
      await pause();
      sliceStart = performance.now();
    }
    return index;
  }

  // Reads up to `limit` more words; true once all are read.
  #read(limit) {
    for (let count = 0; count < limit; count += 1) {
      const next = this.#words.next();
      if (next.done) return true;
      const word = next.value[0];
      let id = this.#ids.get(word);
      if (id === undefined) {
        id = this.#ids.size;
        this.#ids.set(word, id);
      }
      const at = this.#tokens.length;
      this.#tokens.push(id);
      if (this.#previous >= 0) {
        const pair = this.#previous * 0x4000000 + id;
        const starts = this.#pairs.get(pair);
        if (starts === undefined) this.#pairs.set(pair, at - 1);
        else if (typeof starts === 'number') this.#pairs.set(pair, [starts, at - 1]);
        else if (starts.length <= TextIndex.#VERIFY_LIMIT) starts.push(at - 1);
      }
      this.#previous = id;
    }
    return false;
  }

  has(candidate) {
    const words = Array.from(fold(candidate).matchAll(WORD_RUN), (match) => this.#ids.get(match[0]));
    if (words.length === 0) return this.#folded.includes(fold(candidate));
    if (words.includes(undefined)) return false;
    if (words.length === 1) return true;
    for (let i = 1; i < words.length; i += 1) {
      if (!this.#pairs.has(words[i - 1] * 0x4000000 + words[i])) return false;
    }
    if (words.length === 2) return true;
    const found = this.#pairs.get(words[0] * 0x4000000 + words[1]);
    const starts = typeof found === 'number' ? [found] : found;
    if (starts.length > TextIndex.#VERIFY_LIMIT) return true;
    return starts.some((start) => words.every((word, offset) => this.#tokens[start + offset] === word));
  }
}

const NO_TEXT = new TextIndex('');

export class TwinMap {
  #secret;
  #limit;
  // Committed pairs by value key, least recently used first.
  #byKey = new Map();
  // Reserved for drafts not yet committed: key -> { entry, holders: Set of drafts }.
  #pending = new Map();
  #twins = new Tally();
  #originals = new Tally();
  // For finding twins in a text: folded twin from its first to its last word character
  // -> entries, and how many twins have each number of words.
  #byCore = new Map();
  #wordCounts = new Map();
  // Committed twins folded as restoring folds them, sorted, for asking what a text's
  // tail could begin; made when first asked, then kept in order.
  #sorted = null;
  #longest = 0;

  constructor({ secret = crypto.randomBytes(32), entries = [], limit = TWIN_MAP_LIMIT } = {}) {
    this.#secret = secret;
    this.#limit = limit;
    for (const entry of entries) {
      const clean = { kind: entry.kind, original: entry.original, twin: entry.twin };
      this.#twins.add(fold(clean.twin));
      this.#originals.add(fold(clean.original));
      this.#insert(valueKey(clean.kind, clean.original), clean);
    }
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

  get limit() {
    return this.#limit;
  }

  // Adds a committed entry whose twin and original are already counted, dropping the
  // least recently used pairs past the limit.
  #insert(key, entry) {
    const replaced = this.#byKey.get(key);
    if (replaced) this.#forget(key, replaced);
    this.#byKey.set(key, entry);
    const folded = unitFold(entry.twin);
    if (folded.length > this.#longest) this.#longest = folded.length;
    if (this.#sorted) this.#sorted.splice(lowerBound(this.#sorted, folded), 0, folded);
    const core = this.#core(entry.twin);
    if (core) {
      const list = this.#byCore.get(core.text);
      if (list) list.push(entry);
      else this.#byCore.set(core.text, [entry]);
      this.#wordCounts.set(core.words, (this.#wordCounts.get(core.words) ?? 0) + 1);
    }
    while (this.#byKey.size > this.#limit) {
      const [oldestKey, oldest] = this.#byKey.entries().next().value;
      this.#forget(oldestKey, oldest);
    }
  }

  #forget(key, entry) {
    this.#byKey.delete(key);
    if (this.#sorted) {
      const folded = unitFold(entry.twin);
      const at = lowerBound(this.#sorted, folded);
      if (this.#sorted[at] === folded) this.#sorted.splice(at, 1);
    }
    this.#twins.delete(fold(entry.twin));
    this.#originals.delete(fold(entry.original));
    const core = this.#core(entry.twin);
    if (!core) return;
    const list = this.#byCore.get(core.text).filter((other) => other !== entry);
    if (list.length) this.#byCore.set(core.text, list);
    else this.#byCore.delete(core.text);
    const count = this.#wordCounts.get(core.words) - 1;
    if (count > 0) this.#wordCounts.set(core.words, count);
    else this.#wordCounts.delete(core.words);
  }

  // A twin's part from its first to its last word character, folded, and its words.
  #core(twin) {
    const runs = wordRuns(twin);
    if (!runs.length) return null;
    return { text: fold(twin.slice(runs[0].start, runs.at(-1).end)), words: runs.length, start: runs[0].start, end: runs.at(-1).end };
  }

  #touch(key) {
    const entry = this.#byKey.get(key);
    this.#byKey.delete(key);
    this.#byKey.set(key, entry);
  }

  // Starts the twins of one prompt. context: the prompt's text (a new twin appears
  // nowhere in it); maxNew: how many new pairs it may add.
  draft({ context = '', maxNew = PROMPT_NEW_PAIRS } = {}) {
    const index = typeof context === 'string' ? (context ? new TextIndex(context) : NO_TEXT) : context;
    return new TwinMap.#Draft(this, index, maxNew);
  }

  // One prompt's twins. A class, not an object literal with getters made for each
  // prompt: such a literal keeps the prompt's index and findings alive through the
  // young-generation collections until a full one, and those collections then take
  // tens of milliseconds.
  static #Draft = class Draft {
    #map;
    #index;
    #maxNew;
    #keys = new Set(); // new for this prompt (pending until committed)
    #used = new Set(); // already in the map
    #state = 'open';

    constructor(map, index, maxNew) {
      this.#map = map;
      this.#index = index;
      this.#maxNew = maxNew;
    }

    get added() {
      return this.#keys.size;
    }

    get state() {
      return this.#state;
    }

    // The twin of a value: { twin, added } or null when none fits or the prompt has
    // made as many new pairs as it may (fixed: a twin the user chose).
    twinFor(kind, original, { fixed } = {}) {
      if (this.#state !== 'open') throw new Error(`the draft was ${this.#state}`);
      return this.#map.#twinFor(kind, original, { fixed, index: this.#index, keys: this.#keys, used: this.#used, maxNew: this.#maxNew, draft: this });
    }

    // Adds the prompt's new pairs to the map; returns them as [[twin, original], …].
    commit() {
      if (this.#state !== 'open') return [];
      this.#state = 'committed';
      const map = this.#map;
      const added = [];
      for (const key of this.#keys) {
        const held = map.#pending.get(key);
        if (!held) continue;
        map.#pending.delete(key);
        map.#insert(key, held.entry);
        added.push([held.entry.twin, held.entry.original]);
      }
      return added;
    }

    // Drops the prompt's new pairs; twins other prompts still hold stay reserved.
    discard() {
      if (this.#state !== 'open') return;
      this.#state = 'discarded';
      const map = this.#map;
      for (const key of this.#keys) {
        const held = map.#pending.get(key);
        if (!held) continue;
        held.holders.delete(this);
        if (held.holders.size > 0) continue;
        map.#pending.delete(key);
        map.#twins.delete(fold(held.entry.twin));
        map.#originals.delete(fold(held.entry.original));
      }
    }
  };

  #twinFor(kind, original, { fixed, index, keys, used, maxNew, draft }) {
    const key = valueKey(kind, original);
    const known = this.#byKey.get(key);
    if (known && (!fixed || known.twin === fixed)) {
      this.#touch(key);
      used.add(key);
      return { twin: known.twin, added: false };
    }
    // Room for one more: the prompt's cap, and never so many that committing would push
    // out a pair this same prompt uses.
    const room = () => keys.size < maxNew && keys.size + used.size < this.#limit;
    const held = this.#pending.get(key);
    if (held) {
      if (!keys.has(key)) {
        if (!room()) return null;
        keys.add(key);
        held.holders.add(draft);
      }
      return { twin: held.entry.twin, added: true };
    }
    if (!room()) return null;
    this.#originals.add(fold(original));
    const taken = (candidate) => {
      const folded = fold(candidate);
      return this.#twins.has(folded) || this.#originals.has(folded) || index.has(candidate);
    };
    const twin = fixed ?? makeTwin(kind, original, { secret: this.#secret, taken });
    if (!twin) {
      this.#originals.delete(fold(original));
      return null;
    }
    this.#twins.add(fold(twin));
    this.#pending.set(key, { entry: { kind, original, twin }, holders: new Set([draft]) });
    keys.add(key);
    return { twin, added: true };
  }

  // The twin of a value, added to the map at once: the known one, else a new one that
  // appears nowhere in `context`, is no other value's twin and no known value. fixed: a
  // twin chosen by the user for a custom entity. Returns { twin, added } or null.
  twinFor(kind, original, { context = '', fixed } = {}) {
    const draft = this.draft({ context, maxNew: Infinity });
    const made = draft.twinFor(kind, original, { fixed });
    draft.commit();
    return made;
  }

  // [[twin, original], …] for restoring, most recently used first.
  pairs() {
    return [...this.#byKey.values()].reverse().map((entry) => [entry.twin, entry.original]);
  }

  // The pairs whose twins occur in a text as whole words, in any letter case, each
  // once: [[twin, original], …]. One pass over the text's words with a hashed look-up
  // at each; the pairs found count as used (touch: false leaves the order alone).
  pairsOccurringIn(text, { touch = true } = {}) {
    if (typeof text !== 'string' || this.#byCore.size === 0) return [];
    const runs = wordRuns(text);
    const counts = [...this.#wordCounts.keys()];
    const found = new Set();
    for (let i = 0; i < runs.length; i += 1) {
      for (const count of counts) {
        const last = i + count - 1;
        if (last >= runs.length) continue;
        const list = this.#byCore.get(fold(text.slice(runs[i].start, runs[last].end)));
        if (!list) continue;
        for (const entry of list) {
          if (found.has(entry)) continue;
          const core = this.#core(entry.twin);
          const lead = entry.twin.slice(0, core.start);
          const tail = entry.twin.slice(core.end);
          const at = runs[i].start;
          const to = runs[last].end;
          if (lead && fold(text.slice(at - lead.length, at)) !== fold(lead)) continue;
          if (tail && fold(text.slice(to, to + tail.length)) !== fold(tail)) continue;
          found.add(entry);
        }
      }
    }
    const pairs = [];
    for (const entry of found) {
      if (touch) {
        const key = valueKey(entry.kind, entry.original);
        if (this.#byKey.get(key) === entry) this.#touch(key);
      }
      pairs.push([entry.twin, entry.original]);
    }
    return pairs;
  }

  // How many characters at the end of a text could begin a twin the map knows (one
  // longer than what is there), counted from the earliest such start; 0 for none. A
  // start inside a word counts only for a twin that does not begin with a word
  // character. Tells nothing of which twin.
  tailHold(text) {
    if (typeof text !== 'string' || text === '' || this.#byKey.size === 0) return 0;
    if (!this.#sorted) this.#sorted = [...this.#byKey.values()].map((entry) => unitFold(entry.twin)).sort(compare);
    const folded = unitFold(text);
    const sorted = this.#sorted;
    for (let i = Math.max(0, text.length - this.#longest + 1); i < text.length; i += 1) {
      if (i > 0 && WORD.test(text[i]) && WORD.test(text[i - 1])) continue;
      const tail = folded.slice(i);
      let at = lowerBound(sorted, tail);
      while (at < sorted.length && sorted[at] === tail) at += 1;
      if (at < sorted.length && sorted[at].startsWith(tail)) return text.length - i;
    }
    return 0;
  }

  // Committed pairs only, least recently used first, so that the order survives.
  toJSON() {
    return { secret: this.#secret.toString('base64'), entries: [...this.#byKey.values()] };
  }
}
