// The AI Model card in headless Chromium with the stand-in bridge, on the fake page
// clock: loading and refreshing the features record, the form and its commands, the
// model server's status, the model check, the cloaking rows, the setup guide and the
// advanced-settings toggle.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { startHarness } from './harness.mjs';
import {
  attribute, CATEGORIES, dotTone, features, isShown, openDashboard, rgb, style, textOf,
} from './dashboard-support.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness?.close());

const OLLAMA = 'http://127.0.0.1:11434';
const LM_STUDIO = 'http://127.0.0.1:1234';
const MODELS = ['llama3.2:3b', 'qwen2.5:7b'];
const CONTROLS = ['#detBuiltin', '#detLocal', '#lmBaseUrl', '#lmModel', '#lmApiKey', '#lmTimeout', '#lmCheck',
  '#lmUrlHelp'];

// Every features record the panel applies, as the dashboard receives it.
const COUNT_FEATURE_EVENTS = `window.__featureEvents = [];
document.addEventListener('nw-features', (event) => window.__featureEvents.push(event.detail));`;

const local = ({ detection = {}, ...rest } = {}) => features({ detection: { mode: 'local', ...detection }, ...rest });

async function openPanel(t, {
  record = local(), status = { ok: true, models: MODELS }, replies = {}, initScripts = [], ...options
} = {}) {
  return openDashboard(harness, t, {
    features: record,
    replies: { model_status: { value: status }, ...replies },
    initScripts: [COUNT_FEATURE_EVENTS, ...initScripts],
    contextOptions: { reducedMotion: 'reduce' },
    ...options,
  });
}

async function advance(view, ms) {
  await view.page.clock.runFor(ms);
  await view.settle();
}

const calls = (view, name) => view.bridge.invocations(name);
const lastQuery = (view) => calls(view, 'model_status').at(-1).args.query;
const featureEvents = (view) => view.page.evaluate(() => window.__featureEvents.length);
const value = (view, selector) => view.page.locator(selector).inputValue();
const disabled = (view, selector) => view.page.locator(selector).isDisabled();

// The status line as the user reads it; null while it is hidden.
async function statusLine(view) {
  if (!(await isShown(view, '#lmStatus'))) return null;
  return {
    tone: await dotTone(view, '#lmDot'),
    line: await textOf(view, '#lmLine'),
    detail: await textOf(view, '#lmDetail'),
    check: await isShown(view, '#lmCheck'),
    help: await isShown(view, '#lmHelp'),
  };
}

async function serverRows(view) {
  return view.page.locator('#lmServerList .server-row').evaluateAll((rows) => rows.map((row) => ({
    name: row.querySelector('.server-name').textContent,
    address: row.querySelector('.server-address').textContent,
    on: row.classList.contains('on'),
    button: row.querySelector('button').textContent,
    disabled: row.querySelector('button').disabled,
  })));
}

async function strategyRows(view) {
  return view.page.locator('#lmStrategyBody .strategy-row').evaluateAll((rows) => rows.map((row) => ({
    title: row.querySelector('.strategy-name').textContent,
    icon: row.querySelector('svg') !== null,
    localOnly: row.querySelector('.strategy-badge')?.textContent ?? null,
    category: row.querySelector('select').dataset.category,
    options: [...row.querySelector('select').options].map((option) => `${option.value}:${option.text}`),
    selected: row.querySelector('select').value,
    disabled: row.querySelector('select').disabled,
  })));
}

// An answer held back: `reply` goes into the bridge's reply table; give(answer) lets
// every call that waits on it through.
function heldReply() {
  const waiting = [];
  return {
    reply: () => new Promise((resolve) => waiting.push(resolve)),
    give: (answer) => waiting.splice(0).forEach((resolve) => resolve(answer)),
  };
}

// Runs `action` and waits until the page applied one more features record (while a
// reply is held back, view.settle() would wait for it).
async function applying(view, action) {
  await view.page.evaluate(() => {
    window.__nextApply = new Promise((resolve) => document.addEventListener('nw-features', () => resolve(), { once: true }));
  });
  await action();
  await view.page.evaluate(() => window.__nextApply);
}

// Moves the clock to the next refresh and holds its fetch.
async function holdNextRefresh(view) {
  const held = heldReply();
  view.bridge.reply('get_desktop_features', held.reply);
  const fetched = calls(view, 'get_desktop_features').length;
  await view.page.clock.runFor(3000);
  await view.bridge.waitForCall(() => calls(view, 'get_desktop_features').length > fetched);
  return held;
}

const modelOptions = (view) => view.page.locator('#lmModel option').evaluateAll((options) => options.map((o) => o.value));

// ---- Start and the first record ----

test('boot: the card with the Rampart model in use, its fixed texts, the servers and the cloaking rows', async (t) => {
  const view = await openPanel(t, { record: features() });
  assert.deepEqual(view.bridge.invocations().map((call) => call.name), ['get_state', 'get_desktop_features'],
    'the features once; no status check while the own model is not chosen');
  assert.equal(await isShown(view, '#modelCard'), true);
  assert.equal(await textOf(view, '#modelCard .card-title'), 'AI Model');
  assert.equal(await attribute(view, '#detActive', 'role'), 'status');
  assert.equal((await textOf(view, '#detActive .det-active-label')), 'In use now');
  assert.equal(await textOf(view, '#modelInUse'), 'Rampart model');
  assert.equal(await textOf(view, '#modelInUseNote'), '');
  assert.equal(await view.page.locator('#detBuiltin').isChecked(), true);
  assert.equal(await view.page.locator('#detLocal').isChecked(), false);
  for (const selector of ['#detectionManaged', '#localFields', '#lmStatus', '#lmGuide', '#advancedToggle',
    '#advancedSettings']) {
    assert.equal(await isShown(view, selector), false, `${selector} hidden`);
  }

  const squeeze = (text) => text.replace(/\s+/g, ' ').trim();
  const texts = [
    ['#detectionManaged', 'Detection is managed by your organization'],
    ['label:has(#detBuiltin)', 'Rampart model included with NimbusWard Runs on this computer.'],
    ['label:has(#detLocal)',
      'Your own model on this computer Ollama, LM Studio, llama.cpp, Jan, or vLLM finds private data on its own.'],
    ['label[for="lmBaseUrl"]', 'Local model server URL'],
    ['#lmUrlHelp', 'Select model server'],
    ['#lmUrlTip .server-tip-lead', 'Pick the program that runs your model on this computer. Use fills in its address.'],
    ['#lmUrlTip .server-tip-note',
      'Changed the port in that program? Type the address it shows in the field, without /v1.'],
    ['label[for="lmModel"]', 'Model'],
    ['label[for="lmApiKey"]', 'API key (optional)'],
    ['label[for="lmTimeout"]', 'Timeout in seconds'],
    ['#lmStrategy summary', 'Cloaking settings'],
    ['#lmStrategy .strategy-hint',
      'Cloak sends a digital twin. Generalize sends a broader value written by your model. Keep leaves the value as it is.'],
    ['#lmHelp', 'Need help?'],
    ['#lmCheck', 'Check again'],
  ];
  for (const [selector, expected] of texts) assert.equal(squeeze(await textOf(view, selector)), expected, selector);
  const attributes = [
    ['#lmUrlTip', 'role', 'dialog'], ['#lmUrlTip', 'aria-label', 'Model servers'],
    ['#lmBaseUrl', 'placeholder', OLLAMA], ['#lmApiKey', 'type', 'password'],
    ['#lmTimeout', 'type', 'number'], ['#lmTimeout', 'min', '5'], ['#lmTimeout', 'max', '60'], ['#lmTimeout', 'step', '1'],
  ];
  for (const [selector, name, expected] of attributes) {
    assert.equal(await attribute(view, selector, name), expected, `${selector} ${name}`);
  }

  assert.deepEqual(await serverRows(view), [
    { name: 'Ollama', address: OLLAMA, on: true, button: '✓ In use', disabled: true },
    { name: 'LM Studio', address: LM_STUDIO, on: false, button: 'Use', disabled: false },
    { name: 'llama.cpp', address: 'http://127.0.0.1:9931', on: false, button: 'Use', disabled: false },
    { name: 'Jan', address: 'http://127.0.0.1:1337', on: false, button: 'Use', disabled: false },
    { name: 'vLLM', address: 'http://127.0.0.1:8000', on: false, button: 'Use', disabled: false },
  ]);
  const withIcons = ['name', 'email', 'phone', 'age', 'weight', 'financial', 'location', 'medicalCondition', 'gender',
    'idNumber', 'secret'];
  assert.deepEqual(await strategyRows(view), CATEGORIES.map((category) => ({
    title: category.title, icon: withIcons.includes(category.id),
    localOnly: category.id === 'gender' ? 'Local model only' : null, category: category.id,
    options: ['cloak:Cloak', 'generalize:Generalize', 'keep:Keep'], selected: 'cloak', disabled: false,
  })));
  assert.equal(await textOf(view, '#lmLocalOnlyNote'), 'Only a local model finds Gender; the Rampart model leaves it as written.');
  assert.equal(await textOf(view, '#lmStrategyCount'), '');
  assert.equal(await featureEvents(view), 1);
  await view.expectClean();
});

describe('the form is filled once from the saved settings', () => {
  const cases = [
    {
      name: 'saved values',
      detection: { baseUrl: LM_STUDIO, apiKey: 'sk-local', timeoutMs: 12400, model: 'qwen2.5:7b',
        strategy: { email: 'keep', phone: 'generalize', gender: 'cloak' } },
      expected: { address: LM_STUDIO, key: 'sk-local', timeout: '12', model: 'qwen2.5:7b', changed: '2 changed' },
    },
    {
      name: 'nothing saved: the defaults',
      detection: { baseUrl: undefined, apiKey: undefined, timeoutMs: undefined, model: undefined, strategy: undefined },
      expected: { address: OLLAMA, key: '', timeout: '60', model: MODELS[0], changed: '' },
    },
    {
      name: 'a strategy naming an unknown option counts as the first',
      detection: { strategy: { email: 'shred', age: 'keep' } },
      expected: { address: OLLAMA, key: '', timeout: '60', model: MODELS[0], changed: '1 changed' },
    },
  ];
  for (const { name, detection, expected } of cases) {
    test(name, async (t) => {
      const view = await openPanel(t, { record: local({ detection }) });
      assert.equal(await isShown(view, '#localFields'), true);
      assert.equal(await view.page.locator('#detLocal').isChecked(), true);
      assert.deepEqual([await value(view, '#lmBaseUrl'), await value(view, '#lmApiKey'), await value(view, '#lmTimeout'),
        await value(view, '#lmModel'), await textOf(view, '#lmStrategyCount')],
      [expected.address, expected.key, expected.timeout, expected.model, expected.changed]);
      const [query] = calls(view, 'model_status').map((call) => call.args.query);
      assert.deepEqual(query, {
        baseUrl: expected.address, model: detection.model ?? '', apiKey: expected.key,
        timeoutMs: Number(expected.timeout) * 1000, strategy: detection.strategy ?? {}, wantLoaded: true,
      }, 'the status check of the start');
      const selected = Object.fromEntries((await strategyRows(view)).map((row) => [row.category, row.selected]));
      for (const [category, option] of Object.entries(detection.strategy ?? {})) {
        assert.equal(selected[category], option === 'shred' ? 'cloak' : option, category);
      }
      await view.expectClean();
    });
  }
});

describe('"In use now"', () => {
  const cases = [
    [{ kind: 'local', baseUrl: LM_STUDIO, model: 'qwen2.5:7b' }, 'LM Studio · qwen2.5:7b', '', true],
    [{ kind: 'local', baseUrl: 'http://localhost:8000/', model: 'm' }, 'vLLM · m', '', true],
    [{ kind: 'local', baseUrl: 'http://localhost', model: 'm' }, 'your model server · m', '', true],
    [{ kind: 'local', baseUrl: 'not an address', model: 'm' }, 'your model server · m', '', true],
    [{ kind: 'builtin', note: 'Check your model to start using it.' }, 'Rampart model',
      'Check your model to start using it.', false],
    [{ kind: 'builtin' }, 'Rampart model', '', false],
    [undefined, 'Rampart model', '', false],
  ];
  for (const [inUse, line, note, teal] of cases) {
    test(JSON.stringify(inUse) ?? 'absent', async (t) => {
      const view = await openPanel(t, { record: features({ inUse, engine: inUse?.kind ?? 'builtin' }) });
      assert.deepEqual([await textOf(view, '#modelInUse'), await textOf(view, '#modelInUseNote'),
        await view.page.locator('#detActive').evaluate((box) => box.classList.contains('local'))], [line, note, teal]);
      if (teal) assert.equal(await style(view, '#detActive', 'backgroundColor'), rgb('#e3f5f4'));
    });
  }
});

test('features that cannot be had at start: "still starting", no refresh until the sidecar is ready', async (t) => {
  const view = await openPanel(t, { record: { error: 'NimbusWard is still starting (connection refused)' } });
  assert.equal(await isShown(view, '#modelCard'), true);
  assert.equal(await textOf(view, '#modelInUse'), 'NimbusWard is still starting');
  await advance(view, 9000);
  assert.equal(calls(view, 'get_desktop_features').length, 1, 'no refresh was set up');
  assert.equal(calls(view, 'model_status').length, 0);

  view.bridge.reply('get_desktop_features', { value: local({ managed: true, inUse: { kind: 'builtin', note: 'n' } }) });
  await view.emit('sidecar-status', { status: 'ready' });
  await view.settle();
  assert.equal(calls(view, 'get_desktop_features').length, 2);
  assert.equal(await textOf(view, '#modelInUse'), 'Rampart model');
  assert.equal(await view.page.locator('#detLocal').isChecked(), true);
  assert.equal(await isShown(view, '#advancedToggle'), true);
  await advance(view, 3000);
  assert.equal(calls(view, 'get_desktop_features').length, 3, 'refreshing from the first record on');
  assert.equal(calls(view, 'model_status').length, 1, 'the refresh checks the shown local fields');

  // The sidecar repeats "ready": nothing is fetched for it and no second refresh starts;
  // nothing is wired twice.
  await view.emit('sidecar-status', { status: 'ready' });
  await view.settle();
  assert.equal(calls(view, 'get_desktop_features').length, 3);
  await advance(view, 3000);
  assert.equal(calls(view, 'get_desktop_features').length, 4);
  await view.page.click('#advancedToggle');
  assert.equal(await isShown(view, '#advancedSettings'), true);
  await view.expectClean();
});

// ---- Periodic refresh ----

test('the refresh runs every 3 s and not at all while the page is hidden', async (t) => {
  const view = await openPanel(t, {
    initScripts: [`let hidden = false;
      Object.defineProperty(Document.prototype, 'visibilityState', { get: () => (hidden ? 'hidden' : 'visible') });
      window.__hide = (value) => { hidden = value; };`],
  });
  const counts = () => [calls(view, 'get_desktop_features').length, calls(view, 'model_status').length];
  assert.deepEqual(counts(), [1, 1]);
  await advance(view, 2999);
  assert.deepEqual(counts(), [1, 1]);
  await advance(view, 1);
  assert.deepEqual(counts(), [2, 2]);

  await view.page.evaluate(() => window.__hide(true));
  await advance(view, 9000);
  assert.deepEqual(counts(), [2, 2], 'nothing while hidden');
  await view.page.evaluate(() => window.__hide(false));
  await advance(view, 3000);
  assert.deepEqual(counts(), [3, 3]);
  await view.expectClean();
});

test('a refresh re-applies only when the policy, entities, managed flag or mode changed', async (t) => {
  const first = local({ detection: { baseUrl: OLLAMA, apiKey: '' } });
  const view = await openPanel(t, { record: first });
  await view.page.fill('#lmBaseUrl', 'http://127.0.0.1:1337');
  await view.page.fill('#lmApiKey', 'typed-key');
  await view.page.fill('#lmTimeout', '17');
  const typed = async () => [await value(view, '#lmBaseUrl'), await value(view, '#lmApiKey'),
    await value(view, '#lmTimeout')];
  assert.equal(await featureEvents(view), 1);

  // Everything but the key's members differs.
  view.bridge.reply('get_desktop_features', { value: local({
    detection: { baseUrl: LM_STUDIO, apiKey: 'sk-other', timeoutMs: 5000, model: 'x', testedAt: 9, strategy: { email: 'keep' } },
    inUse: { kind: 'local', baseUrl: LM_STUDIO, model: 'x' }, engine: 'local', categories: CATEGORIES.slice(0, 2),
  }) });
  await advance(view, 3000);
  assert.deepEqual(await typed(), ['http://127.0.0.1:1337', 'typed-key', '17']);
  assert.equal(await textOf(view, '#modelInUse'), 'Rampart model');
  assert.equal((await strategyRows(view)).length, CATEGORIES.length);
  assert.equal(await featureEvents(view), 1, 'not applied');

  const changes = [
    ['entities', { entities: { entries: [{ id: 'e1', value: 'Falcon', category: 'Custom', substitute: '', locked: false }],
      categories: [] } }],
    ['policy', { policy: { has: { review: true }, review: true } }],
    ['managed flag', { managed: true }],
    ['mode', { detection: { mode: 'builtin' } }],
  ];
  for (const [index, [what, change]] of changes.entries()) {
    const { detection: mode = {}, ...rest } = change;
    view.bridge.reply('get_desktop_features', { value: local({
      detection: { strategy: { email: 'keep' }, ...mode },
      inUse: { kind: 'local', baseUrl: LM_STUDIO, model: what }, categories: CATEGORIES.slice(0, 2), ...rest,
    }) });
    await advance(view, 3000);
    assert.equal(await featureEvents(view), 2 + index, `${what}: applied`);
    assert.equal(await textOf(view, '#modelInUse'), `LM Studio · ${what}`);
    assert.equal((await strategyRows(view)).length, 2);
    assert.equal(await textOf(view, '#lmStrategyCount'), '1 changed');
    assert.deepEqual(await typed(), ['http://127.0.0.1:1337', 'typed-key', '17'], `${what}: the form was filled once`);
  }
  assert.equal(await isShown(view, '#localFields'), false, 'the mode came back as the Rampart model');
  await view.expectClean();
});

test('a failed refresh is ignored and the next one applies', async (t) => {
  const view = await openPanel(t);
  view.bridge.reply('get_desktop_features', { error: 'NimbusWard is still starting (timeout)' });
  await advance(view, 3000);
  assert.equal(await featureEvents(view), 1);
  view.bridge.reply('get_desktop_features', { value: local({ managed: true }) });
  await advance(view, 3000);
  assert.equal(await featureEvents(view), 2);
  assert.equal(await isShown(view, '#advancedToggle'), true);
  await view.expectClean();
});

describe('a refresh answered after a newer record was applied drops its answer', () => {
  const cases = [
    {
      name: 'a choice of model',
      record: features(),
      answer: local(),
      act: (view) => view.page.check('#detLocal'),
      expect: async (view) => {
        assert.equal(await view.page.locator('#detLocal').isChecked(), true);
        assert.equal(await isShown(view, '#localFields'), true);
      },
    },
    {
      name: 'a cloaking choice',
      record: local(),
      answer: local({ detection: { strategy: { email: 'keep' } } }),
      act: async (view) => {
        await view.page.click('#lmStrategy summary');
        await view.page.selectOption('#lmStrategyBody select[data-category="email"]', 'keep');
      },
      expect: async (view) => assert.equal(await textOf(view, '#lmStrategyCount'), '1 changed'),
    },
  ];
  for (const { name, record, answer, act, expect } of cases) {
    test(name, async (t) => {
      const view = await openPanel(t, { record, replies: { set_detection: { value: answer } } });
      const refresh = await holdNextRefresh(view);
      await applying(view, () => act(view));
      assert.equal(await featureEvents(view), 2);

      // The sidecar answered the refresh before the change: the policy it brings is
      // news, the rest is old. Applied, it would undo the change.
      view.bridge.reply('get_desktop_features', { value: { ...answer, managed: true } });
      refresh.give({ value: { ...record, managed: true } });
      await view.settle();
      assert.equal(await featureEvents(view), 2, 'dropped');
      assert.equal(await isShown(view, '#advancedToggle'), false);
      await expect(view);

      await advance(view, 3000);
      assert.equal(await featureEvents(view), 3, 'the next refresh brings the news');
      assert.equal(await isShown(view, '#advancedToggle'), true);
      await expect(view);
      await view.expectClean();
    });
  }
});

test('a refresh still waiting for its record skips the next ticks', async (t) => {
  const view = await openPanel(t);
  const refresh = await holdNextRefresh(view);
  await view.page.clock.runFor(9000);
  view.bridge.reply('get_desktop_features', { value: local() });
  refresh.give({ value: local() });
  await view.settle();
  assert.equal(calls(view, 'get_desktop_features').length, 2, 'one fetch at a time');
  await advance(view, 3000);
  assert.equal(calls(view, 'get_desktop_features').length, 3, 'and the ticks go on after it');
  await view.expectClean();
});

describe('a first fetch that ends after the sidecar\'s "ready" already brought a record', () => {
  const cases = [
    ['it fails: no "still starting"', { error: 'NimbusWard is still starting (operation timed out)' }],
    ['it brings an older record: dropped', { value: features({ inUse: { kind: 'builtin', note: 'old' } }) }],
  ];
  for (const [name, late] of cases) {
    test(name, async (t) => {
      const boot = heldReply();
      const view = await openPanel(t, { settle: false, replies: { get_desktop_features: boot.reply } });
      await view.bridge.waitForCall((call) => call.name === 'get_desktop_features');
      view.bridge.reply('get_desktop_features', { value: local({
        inUse: { kind: 'local', baseUrl: LM_STUDIO, model: MODELS[1] }, engine: 'local',
      }) });
      await applying(view, () => view.emit('sidecar-status', { status: 'ready' }));
      assert.equal(await textOf(view, '#modelInUse'), `LM Studio · ${MODELS[1]}`);

      boot.give(late);
      await view.settle();
      assert.deepEqual([await textOf(view, '#modelInUse'), await textOf(view, '#modelInUseNote')],
        [`LM Studio · ${MODELS[1]}`, '']);
      assert.equal(await featureEvents(view), 1);
      await advance(view, 3000);
      assert.equal(calls(view, 'get_desktop_features').length, 3, 'refreshing');
      await view.expectClean();
    });
  }
});

// ---- Server names, the server tip and the debounce ----

test('"Select model server": Use fills the address, the rows follow it, a check follows after 800 ms', async (t) => {
  const view = await openPanel(t, { status: { ok: false, reason: 'unreachable', models: [] } });
  const tip = async () => [await isShown(view, '#lmUrlTip'), await attribute(view, '#lmUrlHelp', 'aria-expanded')];
  assert.deepEqual(await tip(), [false, 'false']);
  await view.page.click('#lmUrlHelp');
  assert.deepEqual(await tip(), [true, 'true']);
  await view.page.click('#lmUrlTip .server-tip-lead');
  assert.deepEqual(await tip(), [true, 'true'], 'a click inside keeps it open');
  await view.page.click('#modelCard .card-title');
  assert.deepEqual(await tip(), [false, 'false'], 'a click outside closes it');
  await view.page.click('#lmUrlHelp');
  await view.page.click('#lmUrlHelp');
  assert.deepEqual(await tip(), [false, 'false'], 'the button closes it too');

  await view.page.click('#lmUrlHelp');
  await view.page.locator('#lmServerList .server-row', { hasText: 'LM Studio' }).locator('button').click();
  assert.deepEqual(await tip(), [false, 'false']);
  assert.equal(await value(view, '#lmBaseUrl'), LM_STUDIO);
  assert.equal(await view.page.evaluate(() => document.activeElement.id), 'lmBaseUrl');
  assert.deepEqual((await serverRows(view)).map((row) => [row.name, row.button, row.disabled]), [
    ['Ollama', 'Use', false], ['LM Studio', '✓ In use', true], ['llama.cpp', 'Use', false], ['Jan', 'Use', false],
    ['vLLM', 'Use', false],
  ]);
  const before = calls(view, 'model_status').length;
  await advance(view, 799);
  assert.equal(calls(view, 'model_status').length, before);
  await advance(view, 1);
  assert.equal(calls(view, 'model_status').length, before + 1);
  assert.equal(lastQuery(view).baseUrl, LM_STUDIO);
  assert.equal((await statusLine(view)).line, 'Waiting for LM Studio to start…');

  await view.page.click('#lmUrlHelp');
  await view.page.keyboard.press('Escape');
  assert.deepEqual(await tip(), [false, 'false']);
  await view.expectClean();
});

describe('the typed address marks its server row', () => {
  const cases = [
    [`${OLLAMA}/`, 'Ollama'],
    [`  ${OLLAMA}// `, 'Ollama'],
    [`${LM_STUDIO}`, 'LM Studio'],
    ['http://127.0.0.1:11435', null],
    ['http://localhost:11434', null],
  ];
  for (const [typed, marked] of cases) {
    test(JSON.stringify(typed), async (t) => {
      const view = await openPanel(t, { record: local({ detection: { baseUrl: 'http://127.0.0.1:9999' } }) });
      await view.page.fill('#lmBaseUrl', typed);
      for (const row of await serverRows(view)) {
        const on = row.name === marked;
        assert.deepEqual([row.on, row.button, row.disabled], [on, on ? '✓ In use' : 'Use', on], row.name);
      }
    });
  }
});

test('each edit of the address, the key or the model restarts the 800 ms wait', async (t) => {
  const view = await openPanel(t);
  const checks = () => calls(view, 'model_status').length;
  assert.equal(checks(), 1);
  await view.page.fill('#lmBaseUrl', `${LM_STUDIO}/`);
  await advance(view, 500);
  await view.page.fill('#lmApiKey', 'sk-1');
  await advance(view, 500);
  await view.page.selectOption('#lmModel', MODELS[1]);
  await advance(view, 799);
  assert.equal(checks(), 1);
  await advance(view, 1);
  assert.equal(checks(), 2);
  assert.deepEqual(lastQuery(view), {
    baseUrl: `${LM_STUDIO}/`, model: MODELS[1], apiKey: 'sk-1', timeoutMs: 60000, strategy: {}, wantLoaded: true,
  });
  await view.expectClean();
});

// ---- The status check ----

describe('the status check', () => {
  const colours = { ok: rgb('#14b8a6'), warn: rgb('#f59e0b'), bad: rgb('#ef4444') };
  const bad = (line, detail = '') => ({ tone: 'bad', line, detail, check: true, help: true });
  const wait = (line, detail = '') => ({ tone: 'warn', line, detail, check: true, help: false });
  const tested = { baseUrl: LM_STUDIO, model: MODELS[0], apiKey: 'k', testedAt: 1741940000000 };
  const cases = [
    ['not on this computer', { baseUrl: 'http://10.0.0.5:1234' },
      { ok: false, reason: 'not-loopback', error: 'not a loopback address', models: [] },
      bad('Use an address on this computer', '127.0.0.1, localhost, or ::1.')],
    ['unreachable', {}, { ok: false, reason: 'unreachable', models: [] }, wait('Waiting for LM Studio to start…')],
    ['unreachable, no port', { baseUrl: 'http://localhost' }, { ok: false, reason: 'unreachable', models: [] },
      wait('Waiting for your model server to start…')],
    ['origin blocked', {}, { ok: false, reason: 'origin-blocked', models: [] }, bad('LM Studio is blocking NimbusWard')],
    ['loading', {}, { ok: false, reason: 'loading', models: [] }, wait('LM Studio is loading its model…')],
    ['another reason', {}, { ok: false, reason: 'http-500', models: [] }, bad('LM Studio is not answering', 'http-500')],
    ['a reason named like a built-in member', {}, { ok: false, reason: 'constructor', models: [] },
      bad('LM Studio is not answering', 'constructor')],
    ['no reason', { baseUrl: 'http://127.0.0.1:9931' }, { ok: false, models: [] }, bad('llama.cpp is not answering')],
    ['no answer', {}, null, bad('LM Studio is not answering')],
    ['no models', {}, { ok: true, models: [] }, bad('No chat models on LM Studio')],
    ['the saved model is gone', { model: 'gone:1b' }, { ok: true, models: MODELS },
      bad('gone:1b is not on this server anymore')],
    ['listed, never checked', { model: MODELS[0] }, { ok: true, models: MODELS },
      wait('Listed. Check the model to start using it.')],
    ['checked and used', tested, { ok: true, models: MODELS },
      { tone: 'ok', line: `Connected · LM Studio · ${MODELS[0]}`, detail: '', check: false, help: false }, 'local'],
    ['checked, but the built-in model detects', tested, { ok: true, models: MODELS },
      wait('Listed. Check the model to start using it.'), 'builtin'],
    ['the command fails', {}, { refused: 'NimbusWard is still starting (connection refused)' },
      wait('Could not reach NimbusWard', 'NimbusWard is still starting (connection refused)')],
  ];
  for (const [name, detection, answer, expected, engine = 'builtin'] of cases) {
    test(name, async (t) => {
      const view = await openPanel(t, {
        record: local({ detection: { baseUrl: LM_STUDIO, ...detection }, engine }),
        status: answer,
        replies: answer?.refused ? { model_status: { error: answer.refused } } : {},
      });
      assert.deepEqual(await statusLine(view), expected);
      assert.equal(await style(view, '#lmDot', 'backgroundColor'), colours[expected.tone]);
      await view.expectClean();
    });
  }
});

test('the model list: the server\'s names, rebuilt only when they change, the choice kept', async (t) => {
  const answers = [
    { ok: true, models: ['llama3.2:3b', 'qwen2.5:7b'] },
    { ok: true, models: ['llama3.2:3b', 'qwen2.5:7b'] },
    { ok: true, models: [] },
    { ok: true, models: ['mistral:7b', 'phi3'] },
  ];
  const view = await openPanel(t, {
    record: local({ detection: { model: 'qwen2.5:7b' } }),
    replies: { model_status: () => ({ value: answers.shift() }) },
  });
  assert.equal(calls(view, 'model_status')[0].args.query.model, 'qwen2.5:7b', 'the saved model is asked about');
  assert.deepEqual([await modelOptions(view), await value(view, '#lmModel')],
    [['llama3.2:3b', 'qwen2.5:7b'], 'qwen2.5:7b']);

  await view.page.selectOption('#lmModel', 'llama3.2:3b');
  await view.page.locator('#lmModel option').first().evaluate((option) => { option.dataset.mark = 'kept'; });
  await advance(view, 800);
  assert.equal(lastQuery(view).model, 'llama3.2:3b');
  assert.equal(await view.page.locator('#lmModel option').first().getAttribute('data-mark'), 'kept', 'not rebuilt');
  assert.equal(await value(view, '#lmModel'), 'llama3.2:3b');

  await advance(view, 3000);
  assert.deepEqual([await modelOptions(view), await value(view, '#lmModel')], [['llama3.2:3b'], 'llama3.2:3b'],
    'no names: the chosen model alone');
  assert.equal((await statusLine(view)).line, 'No chat models on Ollama');

  await advance(view, 3000);
  assert.deepEqual([await modelOptions(view), await value(view, '#lmModel')], [['mistral:7b', 'phi3'], 'mistral:7b'],
    'the chosen model is gone: the first is chosen');
  assert.equal((await statusLine(view)).line, 'llama3.2:3b is not on this server anymore');
  await view.expectClean();
});

// ---- Commands from the form ----

describe('the timeout is sent held to 5..60 seconds', () => {
  const cases = [['3', 5000], ['90', 60000], ['', 60000], ['12', 12000]];
  for (const [typed, timeoutMs] of cases) {
    test(JSON.stringify(typed), async (t) => {
      const answer = local({ detection: { timeoutMs, strategy: { name: 'keep' } }, inUse: { kind: 'local', baseUrl: OLLAMA, model: 'x' } });
      const view = await openPanel(t, { replies: { set_detection: { value: answer } } });
      await view.page.fill('#lmTimeout', typed);
      await view.page.locator('#lmTimeout').blur();
      await view.settle();
      assert.deepEqual(calls(view, 'set_detection').map((call) => call.args), [{ patch: { timeoutMs } }]);
      assert.equal(await value(view, '#lmTimeout'), typed, 'the field keeps what was typed');
      // The answer is the page's record, not applied.
      assert.equal(await featureEvents(view), 1);
      assert.equal(await textOf(view, '#modelInUse'), 'Rampart model');
      assert.equal(await textOf(view, '#lmStrategyCount'), '');
      await advance(view, 3000);
      assert.deepEqual([lastQuery(view).timeoutMs, lastQuery(view).strategy], [timeoutMs, { name: 'keep' }]);
      await view.expectClean();
    });
  }
});

test('choosing a model: set_detection with the mode, the answer applied, a status check', async (t) => {
  const view = await openPanel(t, {
    record: features(),
    replies: { set_detection: (args) => ({ value: args.patch.mode === 'local' ? local() : features() }) },
  });
  await view.page.check('#detLocal');
  await view.settle();
  assert.deepEqual(calls(view, 'set_detection').map((call) => call.args), [{ patch: { mode: 'local' } }]);
  assert.equal(await isShown(view, '#localFields'), true);
  assert.equal(calls(view, 'model_status').length, 1);
  assert.equal((await statusLine(view)).line, 'Listed. Check the model to start using it.');
  assert.equal(await featureEvents(view), 2);

  await view.page.check('#detBuiltin');
  await view.settle();
  assert.deepEqual(calls(view, 'set_detection').at(-1).args, { patch: { mode: 'builtin' } });
  assert.deepEqual([await isShown(view, '#localFields'), await isShown(view, '#lmStatus')], [false, false]);
  assert.equal(calls(view, 'model_status').length, 1, 'no check while the own model is not chosen');

  // A refused change leaves the form as the user set it.
  view.bridge.reply('set_detection', { error: 'request failed' });
  await view.page.check('#detLocal');
  await view.settle();
  assert.equal(await view.page.locator('#detLocal').isChecked(), true);
  assert.equal(await isShown(view, '#localFields'), true);
  assert.equal(await featureEvents(view), 3);
  await view.expectClean();
});

test('a cloaking choice sends that category alone and applies the answer', async (t) => {
  const view = await openPanel(t, {
    record: local({ detection: { strategy: { phone: 'keep' } } }),
    replies: { set_detection: { value: local({ detection: { strategy: { phone: 'keep', email: 'generalize' } } }) } },
  });
  assert.equal(await textOf(view, '#lmStrategyCount'), '1 changed');
  await view.page.click('#lmStrategy summary');
  await view.page.selectOption('#lmStrategyBody select[data-category="email"]', 'generalize');
  await view.settle();
  assert.deepEqual(calls(view, 'set_detection').map((call) => call.args), [{ patch: { strategy: { email: 'generalize' } } }]);
  assert.equal(await textOf(view, '#lmStrategyCount'), '2 changed');
  assert.equal(await featureEvents(view), 2);

  view.bridge.reply('set_detection', { error: 'request failed' });
  await view.page.selectOption('#lmStrategyBody select[data-category="name"]', 'keep');
  await view.settle();
  assert.equal(await value(view, '#lmStrategyBody select[data-category="name"]'), 'keep');
  assert.equal(await textOf(view, '#lmStrategyCount'), '2 changed');
  await view.expectClean();
});

test('detection locked by the organisation: every control of the card is disabled', async (t) => {
  const lockedRecord = local({ policy: { has: { detection: true } } });
  const view = await openPanel(t, {
    record: lockedRecord, status: { ok: false, reason: 'unreachable', models: [] },
    replies: { set_detection: { value: lockedRecord } },
  });
  assert.equal(await isShown(view, '#detectionManaged'), true);
  for (const selector of CONTROLS) assert.equal(await disabled(view, selector), true, selector);
  assert.ok((await strategyRows(view)).every((row) => row.disabled), 'the cloaking selections');
  assert.ok((await serverRows(view)).every((row) => row.disabled), 'the Use buttons');

  // The card's own guards, with the controls enabled behind its back.
  await view.page.locator('#lmStrategy summary').click();
  await view.page.evaluate(() => {
    const enabled = (selector) => {
      const control = document.querySelector(selector);
      control.removeAttribute('disabled');
      return control;
    };
    const change = (selector, to) => {
      const control = enabled(selector);
      control.value = to;
      control.dispatchEvent(new Event('change', { bubbles: true }));
    };
    enabled('#detBuiltin').click();
    enabled('#lmCheck').click();
    change('#lmTimeout', '12');
    change('#lmStrategyBody select[data-category="email"]', 'keep');
    enabled('#lmUrlHelp').click(); // last: any other click would close the tip
  });
  await view.settle();
  assert.equal(await view.page.locator('#detLocal').isChecked(), true);
  assert.equal(await view.page.locator('#detBuiltin').isChecked(), false);
  assert.equal(await isShown(view, '#lmUrlTip'), false);
  assert.equal(await value(view, '#lmStrategyBody select[data-category="email"]'), 'cloak');
  assert.deepEqual([calls(view, 'set_detection').length, calls(view, 'model_test').length], [0, 0]);

  view.bridge.reply('get_desktop_features', { value: local() });
  await advance(view, 3000);
  assert.equal(await isShown(view, '#detectionManaged'), false);
  for (const selector of CONTROLS) assert.equal(await disabled(view, selector), false, selector);
  assert.ok((await strategyRows(view)).every((row) => !row.disabled));
  await view.expectClean();
});

// ---- The model check ----

describe('a passed check', () => {
  const cases = [
    [[], 'Ada was found.'],
    [['a', 'b'], 'Ada was found. Missed: a, b.'],
  ];
  for (const [missed, detail] of cases) {
    test(`missed ${JSON.stringify(missed)}`, async (t) => {
      let pass;
      const view = await openPanel(t, {
        status: { ok: false, reason: 'loading', models: MODELS },
        replies: { model_test: () => new Promise((resolve) => { pass = resolve; }) },
      });
      await view.page.click('#lmCheck');
      await view.bridge.waitForCall((call) => call.name === 'model_test');
      assert.deepEqual(calls(view, 'model_test')[0].args.query, {
        baseUrl: OLLAMA, model: MODELS[0], apiKey: '', timeoutMs: 60000, strategy: {}, wantLoaded: true,
      });
      assert.equal(await disabled(view, '#lmCheck'), true);
      const checking = { tone: 'warn', line: 'Checking that the model finds personal data…',
        detail: 'The first check also loads the model. It can take a few minutes.', check: true, help: false };
      assert.deepEqual(await statusLine(view), checking);
      await view.page.clock.runFor(3000);
      await view.bridge.waitForCall((call) => call.name === 'get_desktop_features' &&
        calls(view, 'get_desktop_features').length === 2);
      assert.deepEqual(await statusLine(view), checking, 'the refresh leaves the check its line');

      const fetched = calls(view, 'get_desktop_features').length;
      view.bridge.reply('get_desktop_features', { value: local({
        detection: { model: MODELS[0], testedAt: 1741940000000 }, inUse: { kind: 'local', baseUrl: OLLAMA, model: MODELS[0] },
        engine: 'local',
      }) });
      pass({ value: { ok: true, missed } });
      await view.settle();
      assert.equal(calls(view, 'get_desktop_features').length, fetched + 1);
      assert.equal(await textOf(view, '#modelInUse'), `Ollama · ${MODELS[0]}`);
      assert.deepEqual(await statusLine(view),
        { tone: 'ok', line: `Connected · Ollama · ${MODELS[0]}`, detail, check: false, help: false });
      assert.equal(await disabled(view, '#lmCheck'), false);

      view.bridge.reply('model_status', { value: { ok: true, models: MODELS } });
      await advance(view, 3000);
      assert.equal((await statusLine(view)).line, `Connected · Ollama · ${MODELS[0]}`, 'and it stays connected');
      await view.expectClean();
    });
  }
});

describe('a check that does not pass', () => {
  const cases = [
    ['missed-fixture', MODELS, [`${MODELS[0]} missed the name in a sample sentence`, 'Try a larger model.']],
    ['timeout', MODELS, [`${MODELS[0]} answers too slowly`, 'Raise the timeout or pick a smaller model.']],
    ['context-length', MODELS,
      [`${MODELS[0]} has too small a context`, 'Raise the context length, or start llama.cpp with -c 8192.']],
    ['bad-format', MODELS, [`${MODELS[0]} did not pass the check`,
      'The model answered in a format NimbusWard cannot read. Try another model.']],
    ['no-model', [], ['The model did not pass the check',
      'The model answered in a format NimbusWard cannot read. Try another model.']],
    ['timeout', [], ['The model answers too slowly', 'Raise the timeout or pick a smaller model.']],
    [{ error: 'NimbusWard is still starting (operation timed out)' }, MODELS,
      ['The check did not finish', 'NimbusWard is still starting (operation timed out)']],
  ];
  for (const [reason, models, [line, detail]] of cases) {
    test(`${JSON.stringify(reason)}${models.length ? '' : ', no model chosen'}`, async (t) => {
      const view = await openPanel(t, {
        status: { ok: true, models },
        replies: { model_test: typeof reason === 'string' ? { value: { ok: false, reason, missed: [] } } : reason },
      });
      await view.page.click('#lmCheck');
      await view.settle();
      assert.equal(calls(view, 'model_test')[0].args.query.model, models[0] ?? '');
      assert.deepEqual(await statusLine(view), { tone: 'bad', line, detail, check: true, help: true });
      assert.equal(await disabled(view, '#lmCheck'), false);
      assert.equal(calls(view, 'get_desktop_features').length, 1, 'nothing to fetch');
      await view.expectClean();
    });
  }
});

// ---- The setup guide ----

describe('"Need help?" shows the setup guide for the platform', () => {
  const mac = ['launchctl setenv OLLAMA_ORIGINS "*"', 'OLLAMA_ORIGINS="*" ollama serve'];
  const windows = ['setx OLLAMA_ORIGINS "*"', 'set "OLLAMA_ORIGINS=*" && ollama serve'];
  const other = ['export OLLAMA_ORIGINS="*"', 'OLLAMA_ORIGINS="*" ollama serve'];
  const pretend = (platform, hint) => `Object.defineProperty(Navigator.prototype, 'platform', { get: () => ${JSON.stringify(platform)} });
    Object.defineProperty(Navigator.prototype, 'userAgentData', { get: () => (${JSON.stringify(hint)} === null ? undefined : { platform: ${JSON.stringify(hint)} }) });`;
  const cases = [
    ['this browser', [], null],
    ['a Mac', [pretend('MacIntel', 'macOS')], mac],
    ['a Mac named only by navigator.platform', [pretend('MacIntel', null)], mac],
    ['Windows', [pretend('Win32', 'Windows')], windows],
    ['Linux', [pretend('Linux x86_64', 'Linux')], other],
  ];
  for (const [name, initScripts, ollama] of cases) {
    test(name, async (t) => {
      const view = await openPanel(t, { status: { ok: false, reason: 'origin-blocked', models: [] }, initScripts });
      assert.equal(await isShown(view, '#lmGuide'), false);
      await view.page.click('#lmHelp');
      assert.equal(await isShown(view, '#lmGuide'), true);
      const sections = await view.page.locator('#lmGuide .guide-item').evaluateAll((items) => items.map((item) => [
        item.querySelector('.guide-title').textContent,
        item.querySelector('pre')?.textContent.split('\n') ?? item.querySelector('.guide-text').textContent,
      ]));
      const platform = await view.page.evaluate(() => navigator.platform);
      assert.deepEqual(sections, [
        ['Ollama', ollama ?? (/mac/i.test(platform) ? mac : /win/i.test(platform) ? windows : other)],
        ['LM Studio', 'Turn on Enable CORS, or run lms server start --cors.'],
        ['llama.cpp', 'It allows this app with no extra setting. Default port 9931. If the context is too small, start it with -c 8192.'],
        ['Jan', 'Local API Server, Configuration: Trusted Hosts *, then quit Jan and open it again before Start Server.'],
        ['vLLM', `Start it with --allowed-origins '["*"]'.`],
      ]);
      await view.page.click('#lmHelp');
      assert.equal(await isShown(view, '#lmGuide'), false);
      await view.expectClean();
    });
  }
});

test('the guide goes when "Need help?" goes; the button tells whether the guide is open', async (t) => {
  const blocked = { value: { ok: false, reason: 'origin-blocked', models: [] } };
  const view = await openPanel(t, {
    status: blocked.value,
    replies: { set_detection: (args) => ({ value: args.patch.mode === 'local' ? local() : features() }) },
  });
  const guide = async () => [await isShown(view, '#lmHelp'), await attribute(view, '#lmHelp', 'aria-expanded'),
    await isShown(view, '#lmGuide')];
  assert.equal(await attribute(view, '#lmHelp', 'aria-controls'), 'lmGuide');
  assert.deepEqual(await guide(), [true, 'false', false]);
  await view.page.click('#lmHelp');
  assert.deepEqual(await guide(), [true, 'true', true]);

  view.bridge.reply('model_status', { value: { ok: false, reason: 'loading', models: [] } });
  await advance(view, 3000);
  assert.deepEqual(await guide(), [false, 'false', false], 'no longer bad');
  view.bridge.reply('model_status', blocked);
  await advance(view, 3000);
  assert.deepEqual(await guide(), [true, 'false', false], 'bad again: the guide waits for a click');

  // Leaving the own model hides the status line, and the guide with it.
  await view.page.click('#lmHelp');
  await view.page.check('#detBuiltin');
  await view.settle();
  await view.page.check('#detLocal');
  await view.settle();
  assert.deepEqual(await guide(), [true, 'false', false]);
  await view.expectClean();
});

// ---- The advanced settings ----

test('the advanced toggle: offered when managed, opens and closes, hidden again when no longer managed', async (t) => {
  const view = await openPanel(t, { record: features({ managed: true }) });
  const toggle = async () => [await isShown(view, '#advancedToggle'), await textOf(view, '#advancedToggleLabel'),
    await attribute(view, '#advancedToggle', 'aria-expanded'), await isShown(view, '#advancedSettings'),
    await style(view, '#advancedToggle .chevron', 'transform')];
  const turned = 'matrix(-1, 0, 0, -1, 0, 0)';
  assert.deepEqual(await toggle(), [true, 'Show advanced settings', 'false', false, 'none']);
  await view.page.click('#advancedToggle');
  assert.deepEqual(await toggle(), [true, 'Hide advanced settings', 'true', true, turned]);
  assert.equal(await view.page.locator('#advancedToggle').evaluate((button) => button.classList.contains('open')), true);
  await view.page.click('#advancedToggle');
  assert.deepEqual(await toggle(), [true, 'Show advanced settings', 'false', false, 'none']);

  await view.page.click('#advancedToggle');
  view.bridge.reply('get_desktop_features', { value: features({ managed: false }) });
  await advance(view, 3000);
  assert.deepEqual((await toggle()).slice(0, 4), [false, 'Show advanced settings', 'false', false]);
  view.bridge.reply('get_desktop_features', { value: features({ managed: true }) });
  await advance(view, 3000);
  assert.deepEqual(await toggle(), [true, 'Show advanced settings', 'false', false, 'none'], 'offered again, closed');
  await view.expectClean();
});

// ---- The custom-entities card ----

describe('the custom-entities card', () => {
  // Stands in for the card's script whether the page loads it or not.
  const FAKE_CARD = `(() => {
    const log = window.__entityCard = { wired: 0, rendered: [], context: null };
    const card = { create(context) { log.context = context; return {
      wire() { log.wired += 1; },
      render(features) { log.rendered.push(features.entities); },
    }; } };
    Object.defineProperty(window, 'NimbusWardEntityCard', { get: () => card, set() {} });
  })();`;

  test('made once, wired once, rendered on every application; its context reaches the panel', async (t) => {
    const view = await openPanel(t, { record: features({ managed: true }), initScripts: [FAKE_CARD] });
    const entities = { entries: [{ id: 'e1', value: 'Falcon', category: 'Custom', substitute: '', locked: false }],
      categories: [] };
    view.bridge.reply('get_desktop_features', { value: features({ managed: true, entities }) });
    // The sidecar restarts: the record is fetched again.
    await view.emit('sidecar-status', { status: 'starting' });
    await view.emit('sidecar-status', { status: 'ready' });
    await view.settle();
    const log = () => view.page.evaluate(() => ({
      wired: window.__entityCard.wired, rendered: window.__entityCard.rendered,
      current: window.__entityCard.context.currentFeatures()?.entities,
    }));
    assert.deepEqual(await log(), { wired: 1, rendered: [{ entries: [], categories: [] }, entities], current: entities });

    // The card's own answers become the page's record.
    await view.page.evaluate(() => window.__entityCard.context.applyFeatures({
      managed: true, policy: { has: { protect: true }, protect: true }, entities: { entries: [], categories: ['Projects'] },
      detection: { mode: 'builtin' }, inUse: { kind: 'builtin', note: 'from the card' }, categories: [],
    }));
    await view.settle();
    assert.equal(await textOf(view, '#modelInUseNote'), 'from the card');
    assert.equal(await attribute(view, '#protectSwitch', 'data-locked'), 'true', 'the dashboard got "nw-features"');
    assert.deepEqual((await log()).current, { entries: [], categories: ['Projects'] });
    assert.equal(await view.page.evaluate(() => typeof window.__entityCard.context.invoke), 'function');
    await view.expectClean();
  });

  test('without the card the panel works alone', async (t) => {
    const view = await openPanel(t, {
      record: features({ managed: true }),
      initScripts: [`Object.defineProperty(window, 'NimbusWardEntityCard', { get: () => undefined, set() {} });`],
    });
    assert.equal(await isShown(view, '#advancedToggle'), true);
    assert.equal(await featureEvents(view), 1);
    await view.expectClean();
  });
});

// ---- Screen readers ----

test('the status line is a live region: the check\'s result is announced, a repeated status is not', async (t) => {
  let pass;
  const view = await openPanel(t, {
    status: { ok: true, models: MODELS },
    replies: { model_test: () => new Promise((resolve) => { pass = resolve; }) },
  });
  const region = view.page.locator('#lmStatus [role="status"]');
  assert.deepEqual(await region.evaluate((element) => [element.getAttribute('aria-live'),
    element.getAttribute('aria-atomic'), element.contains(document.getElementById('lmLine')),
    element.contains(document.getElementById('lmDetail'))]), ['polite', 'true', true, true]);
  // What a screen reader is handed: every change of the region's text.
  await region.evaluate((element) => {
    window.__announced = [];
    new MutationObserver(() => window.__announced.push(element.textContent.replace(/\s+/g, ' ').trim()))
      .observe(element, { subtree: true, childList: true, characterData: true });
  });
  const announced = () => view.page.evaluate(() => window.__announced.splice(0));

  await advance(view, 3000);
  await advance(view, 3000);
  assert.deepEqual(await announced(), [], 'the same status twice says nothing');

  await view.page.click('#lmCheck');
  await view.bridge.waitForCall((call) => call.name === 'model_test');
  assert.ok((await announced()).some((text) => text.startsWith('Checking that the model finds personal data…')));
  view.bridge.reply('get_desktop_features', { value: local({
    detection: { model: MODELS[0], testedAt: 1741940000000 }, inUse: { kind: 'local', baseUrl: OLLAMA, model: MODELS[0] },
    engine: 'local',
  }) });
  pass({ value: { ok: true, missed: [] } });
  await view.settle();
  const result = await announced();
  assert.equal(result.at(-1), `Connected · Ollama · ${MODELS[0]} Ada was found.`);

  await advance(view, 3000);
  await advance(view, 3000);
  assert.deepEqual(await announced(), [], 'the checks that follow repeat it without a word');
  await view.expectClean();
});
