// Requests that must be refused, and what must stay unchanged when they are.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { KEY_A, request, startSidecar, tempDir } from './helpers.mjs';

test('refused requests answer with a JSON error and change nothing', async (t) => {
  const directory = await tempDir(t);
  const settingsPath = path.join(directory, 'settings.json');
  await fs.writeFile(settingsPath, '{"totalRedacted": 1}');
  const outbound = [];
  const { sidecar, port, post, get } = await startSidecar(t, {
    settingsPath,
    storageKey: Buffer.from(KEY_A, 'hex'),
    bodyLimits: { default: 1024, entities: 4096 },
    // No model server may be contacted by any of these requests.
    requestImpl: async (url) => {
      outbound.push(url);
      throw new Error('no request expected');
    },
  });
  sidecar.activity.record({ type: 'name', original: 'Ada', twin: 'Grace' });
  const saved = await post('/desktop/entities', { list: { entries: [{ value: 'Project Falcon' }], categories: [] } });
  assert.equal(saved.status, 200);

  const snapshot = async () => ({
    features: (await get('/desktop/features')).body,
    switches: (await get('/cdp-status')).body.switches,
    activity: (await get('/activity')).body,
    files: Object.fromEntries(
      await Promise.all(
        (await fs.readdir(directory)).sort().map(async (name) => [name, await fs.readFile(path.join(directory, name), 'utf8')]),
      ),
    ),
  });
  const before = await snapshot();

  const entities = (list) => JSON.stringify({ list });
  const big = entities({ entries: [{ value: 'x'.repeat(150) }, ...Array(40).fill({ value: 'yy'.repeat(50) })] });
  const cases = [
    ['a foreign Host', 'GET', '/activity', { headers: { host: 'attacker.example:8787' } }, 403],
    ['our address on another port', 'GET', '/activity', { headers: { host: `127.0.0.1:${port + 1}` } }, 403],
    ['a rebound name on our port', 'POST', '/session/clear', { body: {}, headers: { host: `rebind.example:${port}` } }, 403],
    ['an Origin header', 'GET', '/activity', { headers: { origin: 'https://attacker.example' } }, 403],
    ['a null Origin', 'POST', '/session/clear', { body: {}, headers: { origin: 'null' } }, 403],
    ['a cross-site fetch', 'POST', '/cdp-config', { body: { enabled: false }, headers: { 'sec-fetch-site': 'cross-site' } }, 403],
    ['a same-site fetch', 'GET', '/activity', { headers: { 'sec-fetch-site': 'same-site' } }, 403],
    ['an oversized body', 'POST', '/desktop/detection', { body: { model: 'm'.repeat(2000) } }, 413],
    ['an oversized entity list', 'POST', '/desktop/entities', { body: big }, 413],
    ['bad JSON', 'POST', '/desktop/detection', { body: '{"mode": ' }, 400],
    ['a form post', 'POST', '/session/clear', { body: 'a=b', headers: { 'content-type': 'text/plain' } }, 415],
    ['a non-loopback model server in a patch', 'POST', '/desktop/detection', { body: { baseUrl: 'http://192.0.2.7:11434' } }, 400],
    ['an unknown detection setting', 'POST', '/desktop/detection', { body: { engine: 'x' } }, 400],
    ['an entity list that is not a list', 'POST', '/desktop/entities', { body: { list: { entries: 'x' } } }, 400],
  ];
  for (const [name, method, pathname, options, status] of cases) {
    await t.test(`refuses ${name}`, async () => {
      const answer = await request(port, method, pathname, options);
      assert.equal(answer.status, status, answer.text);
      assert.equal(typeof answer.body?.error, 'string', answer.text);
      assert.deepEqual(await snapshot(), before);
    });
  }

  for (const pathname of ['/desktop/model-status', '/desktop/model-test']) {
    for (const baseUrl of ['http://192.0.2.7:11434', 'http://model.example:1234', 'http://[2001:db8::1]:8000']) {
      await t.test(`${pathname} refuses ${baseUrl}`, async () => {
        const answer = await post(pathname, { baseUrl, model: 'm', apiKey: '', timeoutMs: 5000 });
        assert.equal(answer.status, 200);
        assert.equal(answer.body.ok, false);
        assert.equal(answer.body.reason, 'not-loopback');
        assert.equal(typeof answer.body.error, 'string');
      });
    }
  }
  assert.deepEqual(outbound, []);
  assert.deepEqual(await snapshot(), before);

  await t.test('the application\'s own requests are served', async () => {
    for (const headers of [{ host: `localhost:${port}` }, { host: `127.0.0.1:${port}` }, { 'sec-fetch-site': 'none' }]) {
      assert.equal((await request(port, 'GET', '/health', { headers })).status, 200, JSON.stringify(headers));
    }
  });
});
