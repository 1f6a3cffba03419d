// The protection switches as this process sees them: read from settings.json until the
// application pushes them on /cdp-config, whose word is newer from then on. A value
// the organisation policy sets always wins.
import { DEFAULT_SETTINGS } from './settings-file.mjs';

const PUSHED = ['enabled', 'review', 'remember'];

export class SwitchesError extends Error {}

export class Switches {
  #fromFile = {
    enabled: DEFAULT_SETTINGS.enabled,
    review: DEFAULT_SETTINGS.review,
    remember: DEFAULT_SETTINGS.remember,
    revealInBubbles: DEFAULT_SETTINGS.revealInBubbles,
  };
  #pushed = null;
  #policy;

  constructor(policySwitches = {}) {
    this.#policy = policySwitches;
  }

  // Takes the switches from a fresh read of settings.json.
  adoptFile(settings) {
    for (const key of Object.keys(this.#fromFile)) this.#fromFile[key] = settings[key];
  }

  // Applies a /cdp-config body: any of enabled, review, remember, each a boolean.
  applyPushed(body) {
    if (typeof body !== 'object' || body === null || Array.isArray(body)) {
      throw new SwitchesError('expected an object with enabled, review and remember');
    }
    for (const [key, value] of Object.entries(body)) {
      if (!PUSHED.includes(key)) throw new SwitchesError(`unknown switch: ${key}`);
      if (typeof value !== 'boolean') throw new SwitchesError(`${key} must be true or false`);
    }
    this.#pushed = { ...(this.#pushed ?? {}), ...body };
  }

  get current() {
    const merged = { ...this.#fromFile, ...(this.#pushed ?? {}) };
    if ('protect' in this.#policy) merged.enabled = this.#policy.protect;
    if ('review' in this.#policy) merged.review = this.#policy.review;
    if ('remember' in this.#policy) merged.remember = this.#policy.remember;
    return merged;
  }
}
