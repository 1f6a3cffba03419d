// The network-level backstop: requests to ChatGPT's backend are paused over the debug
// protocol before they leave (from the page, its frames, its workers and service
// workers, beacons), and every user-authored message in a JSON body is cloaked there
// with the map's twins, whatever the page script saw or did not see. Text the page
// script already had cloaked is known by its digest and left alone; twins already in
// a text stay as they are. A prompt body that cannot be read or cloaked in time is
// failed, never sent in clear.
//
// What it cannot reach: WebSocket frames (the debug protocol can pause a request, not
// rewrite a frame) and prompts carried in a URL (a GET's query) rather than a body.
import crypto from 'node:crypto';
import { createRestorer } from './restore.mjs';

export const BACKSTOP_PATHS = Object.freeze(['/backend-api/*', '/backend-anon/*']);
// Digests of texts the page script had cloaked, the most recent ones.
const CLOAKED_LIMIT = 512;
const MAX_BODY_BYTES = 8 * 1024 * 1024;
const MAX_DEPTH = 32;

// Request-stage patterns for the backend of each origin (http or https only).
export function backstopPatterns(origins) {
  const patterns = [];
  for (const origin of new Set(origins)) {
    if (!/^https?:\/\/[^/*?]+$/.test(origin)) continue;
    for (const path of BACKSTOP_PATHS) patterns.push({ urlPattern: `${origin}${path}`, requestStage: 'Request' });
  }
  return patterns;
}

// A conversation or prepare request: its body must be read and cloaked, or it is failed.
export function isPromptUrl(text) {
  try {
    return /\/conversation(\/prepare)?\/?$/.test(new URL(text).pathname);
  } catch {
    return false;
  }
}

const digest = (text) => crypto.createHash('sha256').update(text).digest('base64');

// Texts the page script sent cloaked (or found nothing in): the backstop passes them.
export class CloakedTexts {
  #digests = new Map();

  remember(text) {
    if (typeof text !== 'string') return;
    const key = digest(text);
    this.#digests.delete(key);
    this.#digests.set(key, true);
    while (this.#digests.size > CLOAKED_LIMIT) this.#digests.delete(this.#digests.keys().next().value);
  }

  has(text) {
    return this.#digests.has(digest(text));
  }
}

// The text parts of every user-authored message in a parsed body: { get, set } slots.
export function userSlots(payload) {
  const slots = [];
  const visit = (value, depth) => {
    if (depth > MAX_DEPTH || typeof value !== 'object' || value === null) return;
    if (Array.isArray(value)) {
      for (const item of value) visit(item, depth + 1);
      return;
    }
    const author = Object.hasOwn(value, 'author') ? value.author : null;
    const content = Object.hasOwn(value, 'content') ? value.content : null;
    const parts = content && typeof content === 'object' && Object.hasOwn(content, 'parts') ? content.parts : null;
    if (author && typeof author === 'object' && author.role === 'user' && Array.isArray(parts)) {
      parts.forEach((part, index) => {
        if (typeof part === 'string' && part.length) slots.push({ get: () => parts[index], set: (text) => (parts[index] = text) });
      });
      return;
    }
    for (const key of Object.keys(value)) visit(value[key], depth + 1);
  };
  visit(payload, 0);
  return slots;
}

// The body of a paused request as text: null when there is none, undefined when there
// is one that cannot be read (a stream, a file, or too large).
export function pausedBody(request) {
  const entries = request?.postDataEntries;
  if (Array.isArray(entries) && entries.length) {
    const buffers = [];
    let size = 0;
    for (const entry of entries) {
      if (typeof entry?.bytes !== 'string') return undefined;
      const bytes = Buffer.from(entry.bytes, 'base64');
      size += bytes.length;
      if (size > MAX_BODY_BYTES) return undefined;
      buffers.push(bytes);
    }
    return Buffer.concat(buffers).toString('utf8');
  }
  if (typeof request?.postData === 'string') return request.postData.length > MAX_BODY_BYTES ? undefined : request.postData;
  return request?.hasPostData ? undefined : null;
}

// What to do with one paused request: { body } to send it with a new body, {} to send
// it as it is, { fail: reason } to fail it. cloak(texts) resolves to { parts, commit,
// discard }; alreadyCloaked(text) tells texts to leave alone; timeLimitMs bounds it all.
export async function decideRequest(request, { cloak, alreadyCloaked = () => false, timeLimitMs = 10000 }) {
  const prompt = isPromptUrl(request.url);
  const text = pausedBody(request);
  if (text === null) return {};
  if (text === undefined) return prompt ? { fail: 'a body that cannot be read' } : {};
  let payload;
  try {
    payload = JSON.parse(text);
  } catch {
    return prompt ? { fail: 'a body that is not JSON' } : {};
  }
  const slots = userSlots(payload).filter((slot) => !alreadyCloaked(slot.get()));
  if (!slots.length) return {};
  let timer;
  let late = false;
  const work = cloak(slots.map((slot) => slot.get()));
  const expired = new Promise((resolve) => {
    timer = setTimeout(() => {
      late = true;
      resolve(null);
    }, timeLimitMs);
  });
  let outcome;
  try {
    outcome = await Promise.race([work, expired]);
  } catch (error) {
    return { fail: `cloaking failed: ${error.message}` };
  } finally {
    clearTimeout(timer);
  }
  if (late || !outcome) {
    // Twins made after the request was failed are not kept.
    work.then((done) => done?.discard?.(), () => {});
    return { fail: 'not cloaked in time' };
  }
  if (!Array.isArray(outcome.parts) || outcome.parts.length !== slots.length) {
    outcome.discard?.();
    return { fail: 'cloaking failed' };
  }
  slots.forEach((slot, index) => slot.set(outcome.parts[index]));
  outcome.commit?.();
  return { body: JSON.stringify(payload) };
}

// Stand-ins for the twins already in a text while it is cloaked: characters for
// private use, which no detection takes for a value or a word.
const MARK_OPEN = '\uE000';
const MARK_CLOSE = '\uE001';
const markFor = (index) => `${MARK_OPEN}${[...index.toString(16)].map((digit) => String.fromCharCode(0xe010 + parseInt(digit, 16))).join('')}${MARK_CLOSE}`;
const MARKS = /\uE000([\uE010-\uE01F]+)\uE001/g;
// Pieces of a long text searched for twins, overlapping by far more than a twin's length.
const PIECE = 16 * 1024;
const OVERLAP = 1024;
const nextTurn = () => new Promise((resolve) => setImmediate(resolve));

// Cloaks texts with protector (hold: new twins join the map on commit) leaving the
// twins the map knows as they are. Resolves to { parts, items, commit, discard }.
export async function cloakKeepingTwins(protector, map, texts, { sliceMs = 8, pause = nextTurn } = {}) {
  // A long prompt is searched a piece at a time, giving others a turn between pieces.
  let sliceStart = performance.now();
  const twinsIn = async (text) => {
    const found = new Map();
    for (let at = 0; at < text.length; at += PIECE) {
      for (const [twin, original] of map.pairsOccurringIn(text.slice(Math.max(0, at - OVERLAP), at + PIECE), { touch: false })) {
        found.set(twin, original);
      }
      if (performance.now() - sliceStart >= sliceMs) {
        await pause();
        sliceStart = performance.now();
      }
    }
    return [...found];
  };
  const masked = [];
  for (const text of texts) {
    const found = await twinsIn(text);
    if (!found.length) {
      masked.push({ text, twins: [] });
      continue;
    }
    const matches = createRestorer(found.map(([twin]) => [twin, twin])).matches(text);
    const twins = [];
    let out = '';
    let from = 0;
    for (const match of matches) {
      out += text.slice(from, match.start) + markFor(twins.length);
      twins.push(text.slice(match.start, match.end));
      from = match.end;
    }
    masked.push({ text: out + text.slice(from), twins });
  }
  const outcome = await protector.cloak(
    masked.map((entry) => entry.text),
    { hold: true },
  );
  const parts = outcome.parts.map((part, index) =>
    part.replace(MARKS, (mark, digits) => {
      const at = parseInt([...digits].map((ch) => (ch.charCodeAt(0) - 0xe010).toString(16)).join(''), 16);
      return masked[index].twins[at] ?? mark;
    }),
  );
  return {
    parts,
    items: outcome.items,
    commit: () => outcome.draft.commit(),
    discard: () => outcome.draft.discard(),
  };
}
