// Custom entities: names, codes and terms always cloaked. The user's own list is
// stored; the organisation's entries come from its policy and are shown locked.
import crypto from 'node:crypto';

export const ENTITY_LIMITS = Object.freeze({ entries: 10000, categories: 500, value: 200, substitute: 200, category: 40 });
export const CUSTOM = 'Custom';
export const EMPTY_ENTITIES = Object.freeze({ entries: Object.freeze([]), categories: Object.freeze([]) });

// A request that is not shaped like an entity list at all.
export class EntityShapeError extends Error {}
// A list that is well formed but breaks a rule the user can fix.
export class EntityRuleError extends Error {}

const isPlainObject = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);

export function collapse(text) {
  return text.replace(/\s+/g, ' ').trim();
}

export function sameValue(a, b) {
  return collapse(a).toLowerCase() === collapse(b).toLowerCase();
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
  const lockedIds = new Set(locked.map((entry) => entry.id));
  const knownIds = new Set(current.entries.map((entry) => entry.id));
  const usedIds = new Set();
  const entries = [];
  list.entries.forEach((raw, index) => {
    if (isPlainObject(raw) && (raw.locked === true || lockedIds.has(raw.id))) return;
    const entry = cleanEntry(raw, index);
    if (locked.some((other) => sameValue(other.value, entry.value))) {
      throw new EntityRuleError('Your organization already set this entity.');
    }
    if (entries.some((other) => other.category === entry.category && sameValue(other.value, entry.value))) {
      throw new EntityRuleError(`This entity is already in ${entry.category}.`);
    }
    const id = typeof raw.id === 'string' && knownIds.has(raw.id) && !usedIds.has(raw.id) ? raw.id : crypto.randomUUID();
    usedIds.add(id);
    entries.push({ id, ...entry });
  });
  if (entries.length > ENTITY_LIMITS.entries) {
    throw new EntityRuleError(`The list holds at most ${ENTITY_LIMITS.entries} entities.`);
  }
  const categories = [];
  for (const [index, name] of (list.categories ?? current.categories).entries()) {
    if (typeof name !== 'string') throw new EntityShapeError(`categories[${index}] must be a string`);
    const clean = collapse(name);
    if (clean.length > ENTITY_LIMITS.category) {
      throw new EntityRuleError(`A category name has at most ${ENTITY_LIMITS.category} characters.`);
    }
    if (clean && clean !== CUSTOM && !categories.includes(clean)) categories.push(clean);
  }
  if (categories.length > ENTITY_LIMITS.categories) {
    throw new EntityRuleError(`There are at most ${ENTITY_LIMITS.categories} categories.`);
  }
  return { entries, categories };
}

// Reads a stored record back; an entry that no longer validates is dropped.
export function restoreEntities(stored) {
  if (!isPlainObject(stored)) return { entries: [], categories: [] };
  const entries = [];
  for (const [index, raw] of (Array.isArray(stored.entries) ? stored.entries : []).entries()) {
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
