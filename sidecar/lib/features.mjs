// Detection settings, custom entities and organisation policy together: keeps the
// user's stored parts, applies the policy over them and builds the features record the
// dashboard reads.
import { CATEGORIES } from './categories.mjs';
import {
  DEFAULT_DETECTION,
  applyDetectionPatch,
  effectiveDetection,
  localEngine,
  restoreDetection,
} from './detection.mjs';
import { EntityRuleError, applyEntityList, restoreEntities } from './entities.mjs';
import { policyRecord } from './policy.mjs';

export class ManagedError extends Error {}

export class Features {
  #policy;
  #detection;
  #entities;
  #localTrouble = null;
  #savedDetection;
  #ownEntities;
  #entityCache = { own: null, list: [] };
  #changes = Promise.resolve();

  // detection and entities are SealedRecords, already loaded.
  constructor({ policy, detection, entities }) {
    this.#policy = policy;
    this.#detection = detection;
    this.#entities = entities;
    this.#savedDetection = restoreDetection(detection.value ?? DEFAULT_DETECTION);
    this.#ownEntities = restoreEntities(entities.value);
  }

  // Every custom entity, the organisation's first; the same list until one changes.
  get allEntities() {
    if (this.#entityCache.own !== this.#ownEntities) {
      this.#entityCache = { own: this.#ownEntities, list: this.#entitiesRecord().entries };
    }
    return this.#entityCache.list;
  }

  get savedDetection() {
    return this.#savedDetection;
  }

  // Runs one change after the other, each from the state the one before left: a change
  // takes effect in memory only once it is saved, so that a failed save changes nothing.
  #serially(change) {
    const outcome = this.#changes.then(change);
    this.#changes = outcome.catch(() => {});
    return outcome;
  }

  // next(saved) -> the detection settings to save.
  #saveDetection(next) {
    return this.#serially(async () => {
      const value = next(this.#savedDetection);
      await this.#detection.save(value);
      this.#savedDetection = value;
    });
  }

  get detection() {
    return effectiveDetection(this.savedDetection, this.#policy.detection);
  }

  // The local model that detects now, or null for the built-in one.
  get localEngine() {
    return this.#localTrouble ? null : localEngine(this.detection);
  }

  // A local model that failed to answer is set aside until it passes a check again.
  set localTrouble(reason) {
    this.#localTrouble = reason;
  }

  #inUse() {
    const engine = this.localEngine;
    if (engine) return { kind: 'local', baseUrl: engine.baseUrl, model: engine.model };
    const detection = this.detection;
    if (detection.mode !== 'local') return { kind: 'builtin' };
    if (this.#localTrouble) return { kind: 'builtin', note: 'Your model did not answer. Check it again to use it.' };
    return { kind: 'builtin', note: 'Check your model to start using it.' };
  }

  #entitiesRecord() {
    const own = this.#ownEntities;
    return {
      entries: [
        ...this.#policy.entities,
        ...own.entries.map((entry) => ({ ...entry, locked: false })),
      ],
      categories: own.categories,
    };
  }

  record(extra = {}) {
    const inUse = this.#inUse();
    return {
      managed: this.#policy.managed,
      policy: policyRecord(this.#policy),
      entities: this.#entitiesRecord(),
      detection: this.detection,
      inUse,
      categories: CATEGORIES,
      engine: inUse.kind,
      remembering: this.#detection.state === 'stored' && this.#entities.state === 'stored',
      ...extra,
    };
  }

  // Throws DetectionError for an invalid patch, ManagedError when the policy sets detection.
  async patchDetection(patch) {
    if (this.#policy.detection) throw new ManagedError('Detection is managed by your organization');
    await this.#saveDetection((saved) => applyDetectionPatch(saved, patch));
    return this.record();
  }

  // Throws EntityShapeError for a malformed list. A list that breaks a rule is not
  // saved; the answer is the unchanged record with the reason in `error`.
  async setEntities(list) {
    return this.#serially(async () => {
      let next;
      try {
        next = applyEntityList(this.#ownEntities, list, this.#policy.entities);
      } catch (error) {
        if (error instanceof EntityRuleError) return this.record({ error: error.message });
        throw error;
      }
      await this.#entities.save(next);
      this.#ownEntities = next;
      return this.record();
    });
  }

  // A passed model check: that server and model are saved and used from now on.
  async recordPassedCheck({ baseUrl, model, apiKey, timeoutMs }, now = Date.now()) {
    await this.#saveDetection((saved) => ({ ...saved, baseUrl, model, apiKey, timeoutMs, testedAt: now }));
    this.#localTrouble = null;
  }
}
