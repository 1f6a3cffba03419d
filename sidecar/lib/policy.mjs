// The organisation policy: a JSON file an administrator puts where users cannot change
// it, /etc/nimbusward-desktop/policy.json. It is used only when it and its folder
// belong to root and nobody else may write to them; otherwise it is ignored and /health
// names the file. NIMBUSWARD_POLICY names a file for tests and development, used only
// where there is no system policy. A value the policy sets overrides the user's choice
// and is shown as managed.
//
//   {
//     "protect": true, "review": true, "remember": false,
//     "protectByEntities": true,
//     "detection": { "mode": "local", "baseUrl": "http://127.0.0.1:11434", "model": "…",
//                    "timeoutMs": 30000, "strategy": { "email": "keep" } },
//     "entities": [ { "value": "Project Falcon", "category": "Projects", "substitute": "Kite" } ]
//   }
import { execFile } from 'node:child_process';
import { constants } from 'node:fs';
import fs from 'node:fs/promises';
import path from 'node:path';
import { JsonDepthError, parseBoundedJson } from './bounded-json.mjs';
import { DetectionError, validateDetectionFields } from './detection.mjs';
import {
  ENTITY_LIMITS,
  EntityRuleError,
  EntityShapeError,
  cleanEntry,
  lockedEntries,
  uniqueEntries,
} from './entities.mjs';

export const SYSTEM_POLICY_PATH = '/etc/nimbusward-desktop/policy.json';
// macOS: the managed preferences of the bundle identifier, as a configuration profile
// installs them; read (converted by plutil), never written.
export const MANAGED_PREFERENCES_PATH = '/Library/Managed Preferences/com.brightfen.nimbusward.desktop.plist';
const PLUTIL = '/usr/bin/plutil';
const PLUTIL_TIMEOUT_MS = 5000;

export function defaultSystemPolicyPath(platform = process.platform) {
  return platform === 'darwin' ? MANAGED_PREFERENCES_PATH : SYSTEM_POLICY_PATH;
}

// A property list's bytes as JSON text, by plutil reading standard input.
export function plistToJson(bytes) {
  return new Promise((resolve, reject) => {
    const child = execFile(
      PLUTIL,
      ['-convert', 'json', '-o', '-', '--', '-'],
      { timeout: PLUTIL_TIMEOUT_MS, maxBuffer: POLICY_FILE_LIMIT, encoding: 'utf8' },
      (error, stdout) => (error ? reject(error) : resolve(stdout)),
    );
    child.stdin.on('error', () => {});
    child.stdin.end(bytes);
  });
}
// A policy is a few settings and at most ENTITY_LIMITS.entries entities.
export const POLICY_FILE_LIMIT = 8 * 1024 * 1024;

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
    if (document.entities.length > ENTITY_LIMITS.entries) {
      throw new PolicyError(`entities: at most ${ENTITY_LIMITS.entries} entities`);
    }
    const isNew = uniqueEntries();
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
      if (isNew(entry)) entities.push(entry);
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

// Reads and checks one policy file. `trusted`: only a file that root owns, in a folder
// root owns, neither writable by group or others, is used. A ".plist" file is turned
// into JSON by `convertPlist` first.
export async function loadPolicy(policyPath, { trusted = false, convertPlist = plistToJson } = {}) {
  if (!policyPath) return NO_POLICY;
  let handle;
  let text;
  try {
    // O_NONBLOCK: a FIFO at the name must not keep the open waiting for a writer.
    handle = await fs.open(policyPath, constants.O_RDONLY | constants.O_NONBLOCK);
    const stats = await handle.stat();
    if (!stats.isFile()) throw new PolicyError(`the policy file ${policyPath} is not a regular file`);
    if (trusted) await checkTrusted(policyPath, stats);
    if (stats.size > POLICY_FILE_LIMIT) {
      throw new PolicyError(`the policy file ${policyPath} is larger than ${POLICY_FILE_LIMIT} bytes`);
    }
    if (policyPath.endsWith('.plist')) text = await convertPlist(await handle.readFile());
    else text = await handle.readFile('utf8');
  } catch (error) {
    if (error instanceof PolicyError) throw error;
    throw new PolicyError(`the policy file ${policyPath} could not be read (${error.code ?? error.message})`);
  } finally {
    await handle?.close();
  }
  let document;
  try {
    document = parseBoundedJson(text);
  } catch (error) {
    if (error instanceof JsonDepthError) throw new PolicyError(`the policy file ${policyPath} is ${error.message}`);
    throw new PolicyError(`the policy file ${policyPath} is not valid JSON`);
  }
  try {
    return interpretPolicy(document);
  } catch (error) {
    if (error instanceof PolicyError) throw new PolicyError(`the policy file ${policyPath}: ${error.message}`);
    throw error;
  }
}

// Ignored policies: the sidecar runs without them and says why.
export class UntrustedPolicyError extends PolicyError {}

const GROUP_OR_OTHER_WRITE = 0o022;

async function checkTrusted(policyPath, stats) {
  const ignored = (why) => new UntrustedPolicyError(`the policy file ${policyPath} is ignored: ${why}`);
  // The opened file itself, so a link cannot swap in another between check and read.
  if (stats.uid !== 0) throw ignored('it does not belong to root');
  if (stats.mode & GROUP_OR_OTHER_WRITE) throw ignored('group or others may write to it');
  const folder = path.dirname(policyPath);
  const folderStats = await fs.stat(folder);
  if (folderStats.uid !== 0 || folderStats.mode & GROUP_OR_OTHER_WRITE) {
    throw ignored(`its folder ${folder} does not belong to root or others may write to it`);
  }
}

// The policy in force: the system file when there is one (`systemPath`, checked as
// above), else the development file (`developmentPath`), which never overrides it.
// Resolves to the policy, with `problem` set when the system file was ignored;
// throws PolicyError when a file in use cannot be read or is invalid.
export async function loadOrganisationPolicy({
  systemPath = defaultSystemPolicyPath(),
  developmentPath = null,
  convertPlist,
} = {}) {
  const present = systemPath ? await fs.lstat(systemPath).then(() => true, (error) => error.code !== 'ENOENT') : false;
  if (!present) return loadPolicy(developmentPath);
  try {
    return await loadPolicy(systemPath, { trusted: true, convertPlist });
  } catch (error) {
    if (!(error instanceof UntrustedPolicyError)) throw error;
    return { ...NO_POLICY, problem: error.message };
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
