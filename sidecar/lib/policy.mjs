// The organisation policy: an optional JSON file named by NIMBUSWARD_POLICY. A value it
// sets overrides the user's choice and is shown as managed.
//
//   {
//     "protect": true, "review": true, "remember": false,
//     "protectByEntities": true,
//     "detection": { "mode": "local", "baseUrl": "http://127.0.0.1:11434", "model": "…",
//                    "timeoutMs": 30000, "strategy": { "email": "keep" } },
//     "entities": [ { "value": "Project Falcon", "category": "Projects", "substitute": "Kite" } ]
//   }
import fs from 'node:fs/promises';
import { DetectionError, validateDetectionFields } from './detection.mjs';
import { EntityRuleError, EntityShapeError, cleanEntry, lockedEntries, sameValue } from './entities.mjs';

const SWITCHES = ['protect', 'review', 'remember'];
const KEYS = new Set([...SWITCHES, 'protectByEntities', 'detection', 'entities']);

export class PolicyError extends Error {}

export const NO_POLICY = Object.freeze({
  managed: false,
  switches: Object.freeze({}),
  protectByEntities: false,
  detection: null,
  entities: Object.freeze([]),
});

// Checks a parsed policy document and returns its normalised form.
export function interpretPolicy(document) {
  if (typeof document !== 'object' || document === null || Array.isArray(document)) {
    throw new PolicyError('the policy must be a JSON object');
  }
  for (const key of Object.keys(document)) if (!KEYS.has(key)) throw new PolicyError(`unknown policy setting: ${key}`);
  const switches = {};
  for (const name of SWITCHES) {
    if (!(name in document)) continue;
    if (typeof document[name] !== 'boolean') throw new PolicyError(`${name} must be true or false`);
    switches[name] = document[name];
  }
  const protectByEntities = document.protectByEntities ?? false;
  if (typeof protectByEntities !== 'boolean') throw new PolicyError('protectByEntities must be true or false');
  // Custom entities of the organisation only protect anything while protection is on.
  if (protectByEntities) switches.protect = true;

  let detection = null;
  if (document.detection !== undefined) {
    try {
      detection = validateDetectionFields(document.detection);
    } catch (error) {
      if (error instanceof DetectionError) throw new PolicyError(`detection: ${error.message}`);
      throw error;
    }
  }

  const entities = [];
  if (document.entities !== undefined) {
    if (!Array.isArray(document.entities)) throw new PolicyError('entities must be a list');
    document.entities.forEach((raw, index) => {
      let entry;
      try {
        entry = cleanEntry(raw, index);
      } catch (error) {
        if (error instanceof EntityShapeError || error instanceof EntityRuleError) {
          throw new PolicyError(`entities[${index}]: ${error.message}`);
        }
        throw error;
      }
      if (!entities.some((other) => other.category === entry.category && sameValue(other.value, entry.value))) {
        entities.push(entry);
      }
    });
  }
  return {
    managed: true,
    switches,
    protectByEntities,
    detection,
    entities: lockedEntries(entities),
  };
}

export async function loadPolicy(policyPath) {
  if (!policyPath) return NO_POLICY;
  let text;
  try {
    text = await fs.readFile(policyPath, 'utf8');
  } catch (error) {
    throw new PolicyError(`the policy file ${policyPath} could not be read (${error.code ?? error.message})`);
  }
  let document;
  try {
    document = JSON.parse(text);
  } catch {
    throw new PolicyError(`the policy file ${policyPath} is not valid JSON`);
  }
  try {
    return interpretPolicy(document);
  } catch (error) {
    if (error instanceof PolicyError) throw new PolicyError(`the policy file ${policyPath}: ${error.message}`);
    throw error;
  }
}

// The record the dashboard reads: what the policy sets, and the values it sets.
export function policyRecord(policy) {
  const record = {
    has: {
      protect: 'protect' in policy.switches,
      review: 'review' in policy.switches,
      remember: 'remember' in policy.switches,
      detection: policy.detection !== null,
      entities: policy.entities.length > 0,
    },
  };
  for (const name of SWITCHES) if (name in policy.switches) record[name] = policy.switches[name];
  record.protectByEntities = policy.protectByEntities;
  return record;
}
