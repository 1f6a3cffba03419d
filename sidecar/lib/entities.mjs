// Custom entities: names, codes and terms always cloaked. The user's own list is
// stored; the organisation's entries come from its policy and are shown locked.
import crypto from 'node:crypto';
import { wellFormed } from './bounded-json.mjs';

export const ENTITY_LIMITS = Object.freeze({ entries: 10000, categories: 500, value: 200, substitute: 200, category: 40 });
export const CUSTOM = 'Custom';
export const EMPTY_ENTITIES = Object.freeze({ entries: Object.freeze([]), categories: Object.freeze([]) });

// A request that is not shaped like an entity list at all.
export class EntityShapeError extends Error {}
// A list that is well formed but breaks a rule the user can fix.
export class EntityRuleError extends Error {}

const isPlainObject = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);

// Runs of white space made one space; lone surrogates and NUL dropped, wherever the
// text came from (a request, the policy file, a stored record).
export function collapse(text) {
  return wellFormed(text).replace(/\s+/g, ' ').trim();
}

// What two values are compared by: the same key means the same entity.
export function valueKey(value) {
  return collapse(value).toLowerCase();
}

export function sameValue(a, b) {
  return valueKey(a) === valueKey(b);
}

// A category and a value as one key; NUL cannot occur in either once collapsed.
function entryKey(entry) {
  return `${entry.category}\u0000${valueKey(entry.value)}`;
}

// A test that is true for the first entry of every category and value, false for any
// later one. One look-up per entry, so a long list costs no more than its length.
export function uniqueEntries() {
  const seen = new Set();
  return (entry) => {
    const key = entryKey(entry);
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  };
}

function optionalText(entry, key, index) {
  const value = entry[key];
  if (value === undefined || value === null) return '';
  if (typeof value !== 'string') throw new EntityShapeError(`entries[${index}].${key} must be a string`);
  return collapse(value);
}

function cleanCategory(name) {
  if (name.length > ENTITY_LIMITS.category) {
    throw new EntityRuleError(`A category name has at most ${ENTITY_LIMITS.category} characters.`);
  }
  return name || CUSTOM;
}

// Turns the organisation's entries (already shape-checked) into locked entries.
export function lockedEntries(policyEntries = []) {
  return policyEntries.map((entry, index) => ({
    id: `org-${index + 1}`,
    value: entry.value,
    category: entry.category,
    substitute: entry.substitute,
    locked: true,
  }));
}

// Checks one entry's texts; shared by the user's list and the policy file.
export function cleanEntry(entry, index) {
  if (!isPlainObject(entry)) throw new EntityShapeError(`entries[${index}] must be an object`);
  if (typeof entry.value !== 'string') throw new EntityShapeError(`entries[${index}].value must be a string`);
  const value = collapse(entry.value);
  if (value.length < 2) throw new EntityRuleError('Type at least 2 characters.');
  if (value.length > ENTITY_LIMITS.value) {
    throw new EntityRuleError(`An entity has at most ${ENTITY_LIMITS.value} characters.`);
  }
  const category = cleanCategory(optionalText(entry, 'category', index));
  const substitute = optionalText(entry, 'substitute', index);
  if (substitute.length > ENTITY_LIMITS.substitute) {
    throw new EntityRuleError(`A substitute has at most ${ENTITY_LIMITS.substitute} characters.`);
  }
  if (substitute && sameValue(substitute, value)) throw new EntityRuleError('The substitute must differ from the entity.');
  return { value, category, substitute };
}

// The user's stored list after a save of `list` ({ entries, categories }). Entries the
// organisation set are recognised by their id or their locked flag and are not stored;
// ids of known entries are kept, new entries get one.
export function applyEntityList(current, list, locked) {
  if (!isPlainObject(list)) throw new EntityShapeError('list must be an object with entries and categories');
  if (!Array.isArray(list.entries)) throw new EntityShapeError('list.entries must be a list');
  if (list.categories !== undefined && !Array.isArray(list.categories)) {
    throw new EntityShapeError('list.categories must be a list');
  }
  // Refused before any work: the page may send the organisation's entries back with the
  // user's, so those are allowed on top.
  if (list.entries.length > ENTITY_LIMITS.entries + locked.length) {
    throw new EntityRuleError(`The list holds at most ${ENTITY_LIMITS.entries} entities.`);
  }
  const lockedIds = new Set(locked.map((entry) => entry.id));
  const lockedValues = new Set(locked.map((entry) => valueKey(entry.value)));
  const knownIds = new Set(current.entries.map((entry) => entry.id));
  const usedIds = new Set();
  const isNew = uniqueEntries();
  const entries = [];
  list.entries.forEach((raw, index) => {
    if (isPlainObject(raw) && (raw.locked === true || lockedIds.has(raw.id))) return;
    const entry = cleanEntry(raw, index);
    if (lockedValues.has(valueKey(entry.value))) {
      throw new EntityRuleError('Your organization already set this entity.');
    }
    if (!isNew(entry)) throw new EntityRuleError(`This entity is already in ${entry.category}.`);
    const id = typeof raw.id === 'string' && knownIds.has(raw.id) && !usedIds.has(raw.id) ? raw.id : crypto.randomUUID();
    usedIds.add(id);
    entries.push({ id, ...entry });
  });
  if (entries.length > ENTITY_LIMITS.entries) {
    throw new EntityRuleError(`The list holds at most ${ENTITY_LIMITS.entries} entities.`);
  }
  const categories = new Set();
  for (const [index, name] of (list.categories ?? current.categories).entries()) {
    if (typeof name !== 'string') throw new EntityShapeError(`categories[${index}] must be a string`);
    const clean = collapse(name);
    if (clean.length > ENTITY_LIMITS.category) {
      throw new EntityRuleError(`A category name has at most ${ENTITY_LIMITS.category} characters.`);
    }
    if (clean && clean !== CUSTOM) categories.add(clean);
    if (categories.size > ENTITY_LIMITS.categories) {
      throw new EntityRuleError(`There are at most ${ENTITY_LIMITS.categories} categories.`);
    }
  }
  return { entries, categories: [...categories] };
}

// Reads a stored record back; an entry that no longer validates is dropped.
export function restoreEntities(stored) {
  if (!isPlainObject(stored)) return { entries: [], categories: [] };
  const entries = [];
  const storedEntries = Array.isArray(stored.entries) ? stored.entries.slice(0, ENTITY_LIMITS.entries) : [];
  for (const [index, raw] of storedEntries.entries()) {
    try {
      const entry = cleanEntry(raw, index);
      entries.push({ id: typeof raw.id === 'string' && raw.id ? raw.id : crypto.randomUUID(), ...entry });
    } catch {
      // dropped
    }
  }
  const categories = (Array.isArray(stored.categories) ? stored.categories : []).filter(
    (name) => typeof name === 'string' && name && name.length <= ENTITY_LIMITS.category && name !== CUSTOM,
  );
  return { entries, categories };
}
