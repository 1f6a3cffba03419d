// Detection settings: which model finds private data (the built-in one or a model on
// a local model server) and how each category is treated.
import { CATEGORIES, findCategory } from './categories.mjs';
import { ModelServerAddressError, normalizeModelServerUrl } from './loopback.mjs';

export const TIMEOUT_RANGE = Object.freeze({ min: 5000, max: 60000 });

export const DEFAULT_DETECTION = Object.freeze({
  mode: 'builtin',
  baseUrl: 'http://127.0.0.1:11434',
  model: '',
  apiKey: '',
  timeoutMs: 60000,
  strategy: Object.freeze({}),
  testedAt: 0,
});

const PATCH_KEYS = ['mode', 'baseUrl', 'model', 'apiKey', 'timeoutMs', 'strategy'];

export class DetectionError extends Error {}

const isPlainObject = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);

export function validateStrategy(strategy) {
  if (!isPlainObject(strategy)) throw new DetectionError('strategy must be an object of category ids to option ids');
  for (const [categoryId, optionId] of Object.entries(strategy)) {
    const category = findCategory(categoryId);
    if (!category) throw new DetectionError(`unknown category: ${categoryId}`);
    if (!category.options.some((option) => option.id === optionId)) {
      throw new DetectionError(`${String(optionId)} is not an option of ${categoryId}`);
    }
  }
  return { ...strategy };
}

function checkText(value, name, maxLength) {
  if (typeof value !== 'string') throw new DetectionError(`${name} must be a string`);
  if (value.length > maxLength) throw new DetectionError(`${name} is longer than ${maxLength} characters`);
  return value;
}

// Validates the members of a detection patch (every member optional, no others).
// Returns a clean copy. Used for the user's patches and for an organisation policy.
export function validateDetectionFields(fields) {
  if (!isPlainObject(fields)) throw new DetectionError('the detection settings must be a JSON object');
  const clean = {};
  for (const [key, value] of Object.entries(fields)) {
    switch (key) {
      case 'mode':
        if (value !== 'builtin' && value !== 'local') throw new DetectionError('mode must be "builtin" or "local"');
        clean.mode = value;
        break;
      case 'baseUrl':
        try {
          normalizeModelServerUrl(value);
        } catch (error) {
          if (error instanceof ModelServerAddressError) throw new DetectionError(error.message);
          throw error;
        }
        clean.baseUrl = value.trim();
        break;
      case 'model':
        clean.model = checkText(value, 'model', 200);
        break;
      case 'apiKey':
        clean.apiKey = checkText(value, 'apiKey', 4096);
        break;
      case 'timeoutMs':
        if (!Number.isInteger(value) || value < TIMEOUT_RANGE.min || value > TIMEOUT_RANGE.max) {
          throw new DetectionError(`timeoutMs must be a whole number from ${TIMEOUT_RANGE.min} to ${TIMEOUT_RANGE.max}`);
        }
        clean.timeoutMs = value;
        break;
      case 'strategy':
        clean.strategy = validateStrategy(value);
        break;
      default:
        throw new DetectionError(`unknown detection setting: ${key}`);
    }
  }
  return clean;
}

// The saved settings after a user's patch. Pointing at another server or model
// withdraws the passed check.
export function applyDetectionPatch(saved, patch) {
  const clean = validateDetectionFields(patch);
  const next = { ...saved, ...clean, strategy: { ...saved.strategy, ...(clean.strategy ?? {}) } };
  if (next.baseUrl !== saved.baseUrl || next.model !== saved.model || next.apiKey !== saved.apiKey) next.testedAt = 0;
  return next;
}

// Reads a stored record back, dropping anything that no longer validates.
export function restoreDetection(stored) {
  const next = { ...DEFAULT_DETECTION, strategy: {} };
  if (!isPlainObject(stored)) return next;
  for (const key of PATCH_KEYS) {
    if (!(key in stored)) continue;
    try {
      Object.assign(next, validateDetectionFields({ [key]: stored[key] }));
    } catch {
      // keep the default for a member this version does not accept
    }
  }
  if (Number.isSafeInteger(stored.testedAt) && stored.testedAt > 0) next.testedAt = stored.testedAt;
  return next;
}

// What the organisation's values make of the user's settings. A passed check only
// counts for the server and model it was made against.
export function effectiveDetection(saved, policyDetection) {
  if (!policyDetection) return saved;
  const next = { ...saved, ...policyDetection, strategy: { ...saved.strategy, ...(policyDetection.strategy ?? {}) } };
  if (next.baseUrl !== saved.baseUrl || next.model !== saved.model) next.testedAt = 0;
  return next;
}

// The local model in use, or null when the built-in model detects.
export function localEngine(detection) {
  if (detection.mode !== 'local' || !detection.model || !(detection.testedAt > 0)) return null;
  return {
    baseUrl: detection.baseUrl,
    model: detection.model,
    apiKey: detection.apiKey,
    timeoutMs: detection.timeoutMs,
  };
}


export { CATEGORIES };
