// The access token: handed over on standard input, required on every request, and a
// sidecar that was promised one and did not get it does not run.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { parseHandover, TOKEN_PROBLEM } from '../lib/handover.mjs';
import { KEY_PROBLEM } from '../lib/storage-key.mjs';
import { KEY_A, KEY_B, request, spawnSidecar, startSidecar, tempDir } from './helpers.mjs';

const TOKEN = 'c3'.repeat(32);

test('the handover is read line by line: the token, then the key', () => {
  const both = { token: true, key: true };
  const cases = [
    [`${TOKEN}\n${KEY_A}\n`, both, { token: TOKEN, key: KEY_A, problem: null }],
    [`${TOKEN}\n${KEY_A}`, both, { token: TOKEN, key: KEY_A, problem: null }],
    [`${TOKEN}\n`, { token: true, key: false }, { token: TOKEN, key: null, problem: null }],
    [`${TOKEN}\n`, both, { token: TOKEN, key: null, problem: KEY_PROBLEM }],
    [`${KEY_A}\n`, { token: false, key: true }, { token: null, key: KEY_A, problem: null }],
    ['', both, { token: null, key: null, problem: TOKEN_PROBLEM }],
    [`${TOKEN.toUpperCase()}\n${KEY_A}\n`, both, { token: null, key: null, problem: TOKEN_PROBLEM }],
    [`${TOKEN}x\n${KEY_A}\n`, both, { token: null, key: null, problem: TOKEN_PROBLEM }],
    [`${TOKEN}\n${KEY_A}\n${KEY_B}\n`, both, { token: TOKEN, key: null, problem: KEY_PROBLEM }],
    [`${TOKEN}\nextra\n`, { token: true, key: false }, { token: TOKEN, key: null, problem: 'unexpected input after the access token' }],
  ];
  for (const [text, wanted, expected] of cases) {
    const outcome = parseHandover(text, wanted);
    assert.deepEqual(
      { token: outcome.token, key: outcome.key?.toString('hex') ?? null, problem: outcome.problem },
      expected,
      JSON.stringify(text),
    );
  }
});

test('with a token, a request without it is refused and changes nothing', async (t) => {
  const directory = await tempDir(t);
  const settingsPath = path.join(directory, 'settings.json');
  await fs.writeFile(settingsPath, '{"protect": true, "totalRedacted": 3}');
  const { sidecar, port } = await startSidecar(t, { settingsPath, accessToken: TOKEN });
  sidecar.activity.record({ type: 'email', original: 'ada@example.com', twin: 'grace@example.org' });
  const authorised = { authorization: `Bearer ${TOKEN}` };
  const settingsBefore = await fs.readFile(settingsPath, 'utf8');
  const activityBefore = (await request(port, 'GET', '/activity', { headers: authorised })).body;

  const attempts = [
    ['read the activity', 'GET', '/activity', {}],
    ['read the features', 'GET', '/desktop/features', {}],
    ['turn protection off', 'POST', '/cdp-config', { body: { enabled: false } }],
    ['clear the session', 'POST', '/session/clear', { body: {} }],
    ['point detection elsewhere', 'POST', '/desktop/detection', { body: { mode: 'local', baseUrl: 'http://127.0.0.1:9' } }],
  ];
  const tokens = [
    ['no token', {}],
    ['a wrong token', { authorization: `Bearer ${'d4'.repeat(32)}` }],
    ['a prefix of the token', { authorization: `Bearer ${TOKEN.slice(0, 32)}` }],
    ['the token without its scheme', { authorization: TOKEN }],
    ['another scheme', { authorization: `Basic ${TOKEN}` }],
  ];
  for (const [what, method, pathname, options] of attempts) {
    for (const [how, headers] of tokens) {
      const answer = await request(port, method, pathname, { ...options, headers });
      assert.equal(answer.status, 401, `${what} with ${how}: ${answer.text}`);
      assert.equal(typeof answer.body?.error, 'string');
    }
  }
  assert.equal(await fs.readFile(settingsPath, 'utf8'), settingsBefore);
  assert.deepEqual((await request(port, 'GET', '/activity', { headers: authorised })).body, activityBefore);
  assert.notEqual((await request(port, 'GET', '/cdp-status', { headers: authorised })).body.switches.enabled, false);
  assert.equal((await request(port, 'GET', '/health', { headers: authorised })).status, 200);
});

test('server.mjs takes its token from standard input and refuses to run without it', async (t) => {
  const directory = await tempDir(t);
  const settingsPath = path.join(directory, 'settings.json');
  const env = { NIMBUSWARD_TOKEN_STDIN: '1' };
  const served = await spawnSidecar(t, { settingsPath, key: `${TOKEN}\n${KEY_A}\n`, env });
  assert.equal((await served.get('/health')).status, 401);
  const health = await request(served.port, 'GET', '/health', { headers: { authorization: `Bearer ${TOKEN}` } });
  assert.equal(health.status, 200);
  assert.ok(!served.output.stdout.includes(TOKEN) && !served.output.stderr.includes(TOKEN), 'the token is never logged');

  for (const input of ['', 'not a token\n', `${TOKEN.slice(2)}\n`]) {
    await assert.rejects(spawnSidecar(t, { settingsPath, key: input, env }), /exited \(1\)/, JSON.stringify(input));
  }
});
