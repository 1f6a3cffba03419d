// settings.json, shared with the desktop application. The application owns the
// switches; this process only raises the three running totals. Writers on both sides
// take the lock directory "settings.json.lock" first, so a switch flipped in the
// application and a total raised here never overwrite each other.
import fs from 'node:fs/promises';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { setTimeout as delay } from 'node:timers/promises';
import { parse as parseJson, evaluate } from '@humanwhocodes/momoa';
import { UnsafePathError, readOwnFile, writeFileAtomic } from './atomic-file.mjs';
import { jsonNestingExceeds, JSON_DEPTH_LIMIT } from './bounded-json.mjs';

export const SWITCH_KEYS = ['enabled', 'review', 'remember', 'revealInBubbles', 'launchAtLogin', 'toldTray'];
export const TOTAL_KEYS = ['totalRedacted', 'totalUncloaked', 'totalPrompts'];
// The application's defaults, in the order it writes the keys.
export const DEFAULT_SETTINGS = Object.freeze({
  enabled: true,
  review: true,
  remember: true,
  revealInBubbles: false,
  launchAtLogin: true,
  toldTray: false,
  totalRedacted: 0,
  totalUncloaked: 0,
  totalPrompts: 0,
});
export const TOTAL_MAX = 4294967295;

// Far beyond anything the application writes (a few hundred bytes).
export const SETTINGS_FILE_LIMIT = 1024 * 1024;

export const LOCK_TIMING = Object.freeze({ staleMs: 5000, giveUpMs: 2000, pollMs: 2 });

export class SettingsFileError extends Error {}

// Reads the file's text the way the application does: one JSON object, no key twice,
// booleans for the switches, unsigned 32-bit integers written as plain digits for the
// totals. Returns the members in file order; keys the application does not know are
// kept as they are.
export function parseSettingsText(text) {
  if (jsonNestingExceeds(text)) throw new SettingsFileError(`nested deeper than ${JSON_DEPTH_LIMIT} levels`);
  let document;
  try {
    document = parseJson(text, { mode: 'json' });
  } catch (error) {
    throw new SettingsFileError(`not valid JSON (${error.message})`);
  }
  if (document.body.type !== 'Object') throw new SettingsFileError('not a JSON object');
  const members = new Map();
  for (const member of document.body.members) {
    const key = member.name.value;
    if (members.has(key)) throw new SettingsFileError(`"${key}" is given twice`);
    if (SWITCH_KEYS.includes(key) && member.value.type !== 'Boolean') {
      throw new SettingsFileError(`"${key}" is not a boolean`);
    }
    if (TOTAL_KEYS.includes(key)) {
      const raw = text.slice(member.value.loc.start.offset, member.value.loc.end.offset);
      if (member.value.type !== 'Number' || !/^(0|[1-9][0-9]*)$/.test(raw) || Number(raw) > TOTAL_MAX) {
        throw new SettingsFileError(`"${key}" is not an unsigned 32-bit integer`);
      }
    }
    members.set(key, evaluate(member.value));
  }
  return members;
}

// Pretty-printed with two spaces, no newline at the end, like the application writes it.
export function serializeSettings(members) {
  const lines = [...members].map(
    ([key, value]) => `  ${JSON.stringify(key)}: ${JSON.stringify(value, null, 2).replaceAll('\n', '\n  ')}`,
  );
  return lines.length ? `{\n${lines.join(',\n')}\n}` : '{}';
}

export function settingsFromMembers(members) {
  const settings = { ...DEFAULT_SETTINGS };
  for (const key of Object.keys(settings)) if (members.has(key)) settings[key] = members.get(key);
  return settings;
}

export function lockPathFor(settingsPath) {
  return `${settingsPath}.lock`;
}

// Takes the lock directory beside the settings file. Resolves to a release function,
// or to null when the lock could not be had (another failure than "exists", or still
// held after giveUpMs): the caller then writes without it, as the application does.
export async function acquireSettingsLock(
  settingsPath,
  { logger, timing = LOCK_TIMING, monotonic = () => performance.now(), wallClock = () => Date.now(), sleep = delay } = {},
) {
  const lockPath = lockPathFor(settingsPath);
  await fs.mkdir(path.dirname(lockPath), { recursive: true, mode: 0o700 }).catch(() => {});
  const start = monotonic();
  for (;;) {
    try {
      await fs.mkdir(lockPath, { mode: 0o777 });
      return async () => {
        await fs.rmdir(lockPath).catch(() => {});
      };
    } catch (error) {
      if (error.code !== 'EEXIST') return null;
    }
    const modified = await fs.stat(lockPath).then((stats) => stats.mtimeMs, () => null);
    if (modified !== null && wallClock() - modified > timing.staleMs) {
      // Left behind by a writer that died while holding it.
      await fs.rmdir(lockPath).catch(() => {});
      continue;
    }
    if (monotonic() - start > timing.giveUpMs) {
      logger?.warn(`${lockPath} is busy; saving settings without it`);
      return null;
    }
    await sleep(timing.pollMs);
  }
}

function describe(error) {
  if (error instanceof SettingsFileError || error instanceof UnsafePathError) return error.message;
  return error.code ?? error.message;
}

export class SettingsFile {
  #path;
  #logger;
  #lockOptions;
  #pending = { totalRedacted: 0, totalUncloaked: 0, totalPrompts: 0 };
  #draining = null;
  // Kept apart: a successful read says nothing about whether the file can be written.
  #readError = null;
  #writeError = null;

  constructor(settingsPath, { logger, timing, monotonic, wallClock, sleep } = {}) {
    this.#path = settingsPath;
    this.#logger = logger;
    this.#lockOptions = { logger, timing, monotonic, wallClock, sleep };
  }

  get path() {
    return this.#path;
  }

  // Why the file could not be used the last time it was read, or null.
  get readError() {
    return this.#readError;
  }

  // Why the last attempt to write the file failed, or null once a write succeeds.
  get writeError() {
    return this.#writeError;
  }

  // Both, for a report: null when the file was read and written as it should.
  get lastError() {
    const errors = [this.#readError, this.#writeError].filter(Boolean);
    return errors.length ? errors.join('; ') : null;
  }

  get pendingTotals() {
    return { ...this.#pending };
  }

  // Resolves to { members, settings } or, when missing, to { missing: true, settings: defaults }.
  // An unreadable or invalid file is reported through readError and the returned error.
  async read() {
    let text;
    try {
      text = await readOwnFile(this.#path, SETTINGS_FILE_LIMIT);
    } catch (error) {
      if (error.code === 'ENOENT') {
        this.#readError = null;
        return { missing: true, members: new Map(), settings: { ...DEFAULT_SETTINGS } };
      }
      return { error: this.#readFailed(`${this.#path} could not be read: ${describe(error)}`) };
    }
    try {
      const members = parseSettingsText(text);
      this.#readError = null;
      return { members, settings: settingsFromMembers(members) };
    } catch (error) {
      return { error: this.#readFailed(`${this.#path} could not be read: ${describe(error)}`) };
    }
  }

  #readFailed(message) {
    if (this.#readError !== message) this.#logger?.error(message);
    this.#readError = message;
    return message;
  }

  #writeFailed(message) {
    if (this.#writeError !== message) this.#logger?.error(message);
    this.#writeError = message;
    return message;
  }

  // Adds to the running totals. Concurrent calls are folded into as few writes as
  // possible. When the file cannot be read, nothing is written and the amounts wait
  // in memory for the next successful write. Resolves to { written, error? }.
  raiseTotals({ redacted = 0, uncloaked = 0, prompts = 0 } = {}) {
    for (const amount of [redacted, uncloaked, prompts]) {
      if (!Number.isSafeInteger(amount) || amount < 0) throw new RangeError('totals only grow by whole numbers');
    }
    this.#pending.totalRedacted += redacted;
    this.#pending.totalUncloaked += uncloaked;
    this.#pending.totalPrompts += prompts;
    this.#draining ??= this.#drain().finally(() => {
      this.#draining = null;
    });
    return this.#draining;
  }

  // Writes amounts held back by an earlier failure, if the file is readable again.
  flushPending() {
    return this.raiseTotals();
  }

  async #drain() {
    let outcome = { written: false };
    while (TOTAL_KEYS.some((key) => this.#pending[key] > 0)) {
      const batch = this.#pending;
      this.#pending = { totalRedacted: 0, totalUncloaked: 0, totalPrompts: 0 };
      outcome = await this.#writeBatch(batch);
      if (!outcome.written) {
        for (const key of TOTAL_KEYS) this.#pending[key] += batch[key];
        break;
      }
    }
    return outcome;
  }

  async #writeBatch(batch) {
    const release = await acquireSettingsLock(this.#path, this.#lockOptions);
    try {
      const current = await this.read();
      if (current.error) return { written: false, error: current.error };
      const members = current.missing ? new Map(Object.entries(DEFAULT_SETTINGS)) : current.members;
      for (const key of TOTAL_KEYS) {
        members.set(key, Math.min(TOTAL_MAX, (members.get(key) ?? 0) + batch[key]));
      }
      try {
        await writeFileAtomic(this.#path, serializeSettings(members));
      } catch (error) {
        return { written: false, error: this.#writeFailed(`${this.#path} could not be written: ${describe(error)}`) };
      }
      this.#writeError = null;
      return { written: true, totals: Object.fromEntries(TOTAL_KEYS.map((key) => [key, members.get(key)])) };
    } finally {
      await release?.();
    }
  }
}
