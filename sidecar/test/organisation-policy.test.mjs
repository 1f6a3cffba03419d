// The organisation policy where administrators put it: used only when root owns it and
// its folder and nobody else may write to them; the development file never overrides it.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import {
  MANAGED_PREFERENCES_PATH,
  SYSTEM_POLICY_PATH,
  defaultSystemPolicyPath,
  loadOrganisationPolicy,
} from '../lib/policy.mjs';
import { startSidecar, tempDir } from './helpers.mjs';

const ROOT = process.geteuid?.() === 0;
const NOBODY = 65534;
const asRoot = { skip: ROOT ? false : 'a root-owned policy file needs root to make' };

// A system policy in a folder of its own: `file` and `folder` give owner and mode.
async function systemPolicy(t, policy, { file = {}, folder = {} } = {}) {
  const base = await tempDir(t);
  const directory = path.join(base, 'nimbusward-desktop');
  await fs.mkdir(directory);
  const policyPath = path.join(directory, 'policy.json');
  await fs.writeFile(policyPath, JSON.stringify(policy));
  await fs.chmod(policyPath, file.mode ?? 0o644);
  await fs.chmod(directory, folder.mode ?? 0o755);
  if (file.uid !== undefined) await fs.chown(policyPath, file.uid, file.uid);
  if (folder.uid !== undefined) await fs.chown(directory, folder.uid, folder.uid);
  return policyPath;
}

test('a root-owned policy locks protection on and the dashboard shows the lock', asRoot, async (t) => {
  const systemPolicyPath = await systemPolicy(t, { protect: true });
  const { get, post } = await startSidecar(t, { systemPolicyPath });
  const health = (await get('/health')).body;
  assert.equal(health.ready, true);
  assert.equal(health.error, null);
  const features = (await get('/desktop/features')).body;
  assert.equal(features.managed, true);
  assert.equal(features.policy.has.protect, true);
  assert.equal(features.policy.protect, true);

  await post('/cdp-config', { enabled: false });
  assert.equal((await get('/cdp-status')).body.switches.enabled, true);
});

test('a policy others could have written is ignored, and /health names it', asRoot, async (t) => {
  const cases = [
    ['owned by another user', { file: { uid: NOBODY } }, /does not belong to root/],
    ['writable by others', { file: { mode: 0o646 } }, /group or others may write to it/],
    ['writable by the group', { file: { mode: 0o664 } }, /group or others may write to it/],
    ['in a folder others may write to', { folder: { mode: 0o777 } }, /its folder .* others may write to it/],
    ['in another user’s folder', { folder: { uid: NOBODY } }, /its folder .* does not belong to root/],
  ];
  for (const [name, where, reason] of cases) {
    await t.test(name, async (t) => {
      const systemPolicyPath = await systemPolicy(t, { protect: true, review: false }, where);
      const { get, post } = await startSidecar(t, { systemPolicyPath });
      const health = (await get('/health')).body;
      assert.equal(health.ready, true);
      assert.ok(health.error.startsWith(`the policy file ${systemPolicyPath} is ignored: `), health.error);
      assert.match(health.error, reason);
      assert.equal((await get('/desktop/features')).body.managed, false);
      await post('/cdp-config', { enabled: false });
      assert.equal((await get('/cdp-status')).body.switches.enabled, false);
    });
  }
});

test('the development policy applies only where there is no system policy', asRoot, async (t) => {
  const development = path.join(await tempDir(t), 'dev-policy.json');
  await fs.writeFile(development, JSON.stringify({ protect: false, review: false }));
  const system = await systemPolicy(t, { review: true });

  const both = await loadOrganisationPolicy({ systemPath: system, developmentPath: development });
  assert.deepEqual(both.switches, { review: true });
  // Even an ignored system file keeps the development one out.
  await fs.chmod(system, 0o666);
  const ignored = await loadOrganisationPolicy({ systemPath: system, developmentPath: development });
  assert.deepEqual(ignored.switches, {});
  assert.match(ignored.problem, /is ignored/);

  const absent = path.join(path.dirname(system), 'absent.json');
  const alone = await loadOrganisationPolicy({ systemPath: absent, developmentPath: development });
  assert.deepEqual(alone.switches, { protect: false, review: false });
  assert.equal(alone.problem, undefined);
});

test('a system policy that root owns but that is broken keeps the sidecar from being ready', asRoot, async (t) => {
  const systemPolicyPath = await systemPolicy(t, { protekt: true });
  const { get } = await startSidecar(t, { systemPolicyPath });
  const health = (await get('/health')).body;
  assert.equal(health.ready, false);
  assert.match(health.error, /unknown policy setting: protekt/);
});

test('macOS reads the managed preferences, converted from their property list', asRoot, async (t) => {
  assert.equal(defaultSystemPolicyPath('darwin'), MANAGED_PREFERENCES_PATH);
  assert.equal(defaultSystemPolicyPath('linux'), SYSTEM_POLICY_PATH);
  const directory = path.dirname(await systemPolicy(t, {}));
  const plist = path.join(directory, 'com.brightfen.nimbusward.desktop.plist');
  const bytes = '<plist><dict><key>review</key><true/></dict></plist>';
  await fs.writeFile(plist, bytes);
  const converted = [];
  const convertPlist = async (input) => {
    converted.push(input.toString('utf8'));
    return '{"review": true}';
  };
  const policy = await loadOrganisationPolicy({ systemPath: plist, convertPlist });
  assert.deepEqual(converted, [bytes]);
  assert.deepEqual(policy.switches, { review: true });
  // The same ownership rules: a plist others may write is not even converted.
  await fs.chmod(plist, 0o666);
  const ignored = await loadOrganisationPolicy({ systemPath: plist, convertPlist });
  assert.equal(converted.length, 1);
  assert.match(ignored.problem, /is ignored/);
});
