// What was cloaked and uncloaked in this session, for the dashboard's activity log.
// Held in memory only (it holds the original private values) and bounded in number;
// the oldest entries fall off first.

export const ACTIVITY_LIMIT = 200;

const TEXT_FIELDS = ['type', 'label', 'original', 'twin', 'platform'];

export class ActivityLog {
  #entries = [];
  #limit;

  constructor({ limit = ACTIVITY_LIMIT } = {}) {
    this.#limit = limit;
  }

  // entry: { type, label?, original?, twin?, platform?, timestamp? (ms since the epoch) }
  record(entry, now = Date.now()) {
    const clean = { timestamp: Number.isFinite(entry.timestamp) ? entry.timestamp : now };
    for (const field of TEXT_FIELDS) {
      if (typeof entry[field] === 'string') clean[field] = entry[field];
    }
    clean.type ??= 'PII';
    clean.platform ??= 'ChatGPT';
    this.#entries.push(clean);
    if (this.#entries.length > this.#limit) this.#entries.splice(0, this.#entries.length - this.#limit);
    return clean;
  }

  // Oldest first, newest last.
  list() {
    return this.#entries.map((entry) => ({ ...entry }));
  }

  clear() {
    this.#entries = [];
  }
}
