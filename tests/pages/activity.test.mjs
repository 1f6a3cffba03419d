// The dashboard's activity log: the 3-second poll, what a list renders to, escaping,
// the detail dialog, the remembered open state and Clear Session.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { startHarness } from './harness.mjs';
import {
  attribute, chatgptMissing, commandNames, entry, isShown, openDashboard, resolveRank, snapshot, style, textOf,
} from './dashboard-support.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness?.close());

const EMPTY_LINE = 'No private data cloaked yet. Start chatting in ChatGPT.';

async function openLog(view) {
  await view.page.click('#logToggleBtn');
  await view.settle();
}

// Each row as the user reads it.
async function rows(view) {
  return view.page.locator('#logContainer .log-row').evaluateAll((items) => items.map((item) => ({
    badge: item.querySelector('.log-badge')?.textContent ?? null,
    original: item.querySelector('.log-original')?.textContent ?? null,
    twin: item.querySelector('.log-twin')?.textContent ?? null,
    meta: item.querySelector('.log-meta')?.textContent ?? null,
    info: item.querySelector('button')?.title ?? null,
  })));
}

async function details(view) {
  return view.page.locator('#logModalContent .detail-row').evaluateAll((items) => items.map((item) => [
    item.querySelector('dt').textContent,
    item.querySelector('dd').textContent,
  ]));
}

describe('a list renders its newest 30 entries, 20 of them as rows', () => {
  const list = (count) => Array.from({ length: count }, (_, n) => entry(n));
  const cases = [
    { count: 0, shown: [], grows: false },
    { count: 1, shown: [0], grows: false },
    { count: 5, shown: [4, 3, 2, 1, 0], grows: false },
    { count: 6, shown: [5, 4, 3, 2, 1, 0], grows: true },
    { count: 20, shown: Array.from({ length: 20 }, (_, i) => 19 - i), grows: true },
    { count: 31, shown: Array.from({ length: 20 }, (_, i) => 30 - i), grows: true },
  ];
  for (const { count, shown, grows } of cases) {
    test(`${count} entries`, async (t) => {
      const view = await openDashboard(harness, t, { activity: { log: list(count) } });
      await openLog(view);
      assert.deepEqual((await rows(view)).map((row) => row.original), shown.map((n) => `person${n}@example.com`));
      assert.equal(await view.page.locator('#logContainer .log-empty').count(), count === 0 ? 1 : 0);
      if (count === 0) assert.equal(await textOf(view, '#logContainer'), EMPTY_LINE);
      assert.equal(await view.page.locator('#clearBtn').isDisabled(), count === 0);
      assert.equal((await attribute(view, '#clearBtn', 'class')).includes('disabled'), count === 0);
      assert.equal(await style(view, '#logContainer', 'maxHeight'), grows ? '600px' : '200px');
      await view.expectClean();
    });
  }
});

test('a row: badge, values, platform and time, and a details button', async (t) => {
  const log = [
    { timestamp: Date.UTC(2025, 2, 14, 8, 5), type: 'email', label: 'Email', original: 'ann@example.com',
      twin: 'kim@example.org', platform: 'ChatGPT' },
    { timestamp: Date.UTC(2025, 2, 14, 17, 45), type: 'phone', original: '+1 555 0100', twin: '+1 555 0199' },
    { type: 'notice', label: 'Local model', twin: 'built-in detection used (timeout)' },
    {},
  ];
  const view = await openDashboard(harness, t, { activity: { log } });
  await openLog(view);
  assert.deepEqual(await rows(view), [
    { badge: 'PII', original: null, twin: null, meta: null, info: 'View details' },
    { badge: 'LOCAL MODEL', original: null, twin: 'built-in detection used (timeo…', meta: null, info: 'View details' },
    { badge: 'PHONE', original: '+1 555 0100', twin: '+1 555 0199', meta: '05:45 PM', info: 'View details' },
    { badge: 'EMAIL', original: 'ann@example.com', twin: 'kim@example.org', meta: 'ChatGPT · 08:05 AM',
      info: 'View details' },
  ]);
  const original = view.page.locator('.log-original').first();
  assert.equal(await original.evaluate((element) => getComputedStyle(element).textDecorationLine), 'line-through');
  assert.equal(await original.evaluate((element) => getComputedStyle(element).color), 'rgb(200, 30, 30)');
  assert.equal(await view.page.locator('.log-twin').first().evaluate((element) => getComputedStyle(element).color),
    'rgb(13, 115, 119)');
  await view.expectClean();
});

describe('values longer than 30 characters are cut; the details show them whole', () => {
  const cases = [
    { length: 29, cut: false },
    { length: 30, cut: false },
    { length: 31, cut: true },
    { length: 200, cut: true },
  ];
  for (const { length, cut } of cases) {
    test(`${length} characters`, async (t) => {
      const value = Array.from({ length }, (_, n) => 'abcdefghij'[n % 10]).join('');
      const view = await openDashboard(harness, t, { activity: { log: [entry(1, { original: value, twin: `T${value}` })] } });
      await openLog(view);
      const [row] = await rows(view);
      assert.equal(row.original, cut ? `${value.slice(0, 30)}…` : value);
      assert.equal(row.twin, `T${value}`.length > 30 ? `${`T${value}`.slice(0, 30)}…` : `T${value}`);
      await view.page.click('.log-info');
      const shown = Object.fromEntries(await details(view));
      assert.equal(shown['Original Value'], value);
      assert.equal(shown['Cloaked Value'], `T${value}`);
      await view.expectClean();
    });
  }
});

test('entry text is shown literally, never as markup', async (t) => {
  const hostile = {
    timestamp: Date.UTC(2025, 2, 14, 8, 0),
    type: '<i>type</i>',
    label: 'A&B <b>label</b>',
    original: '<img src=x id=injected>',
    twin: 'Tom & "Jerry\'s" <script>',
    platform: '<em>Chat</em>&amp;',
  };
  const view = await openDashboard(harness, t, { activity: { log: [hostile] } });
  await openLog(view);
  assert.deepEqual(await rows(view), [{
    badge: 'A&B <B>LABEL</B>',
    original: '<img src=x id=injected>',
    twin: 'Tom & "Jerry\'s" <script>',
    meta: '<em>Chat</em>&amp; · 08:00 AM',
    info: 'View details',
  }]);
  await view.page.click('.log-info');
  assert.deepEqual(await details(view), [
    ['Time', new Date(hostile.timestamp).toLocaleString('en-US', { timeZone: 'UTC' })],
    ['Type', 'A&B <b>label</b>'],
    ['Platform', '<em>Chat</em>&amp;'],
    ['Original Value', '<img src=x id=injected>'],
    ['Cloaked Value', 'Tom & "Jerry\'s" <script>'],
  ]);
  const injected = await view.page.locator('#logContainer img, #logContainer b, #logContainer i, #logContainer em, ' +
    '#logContainer script, #logModalContent img, #logModalContent b, #logModalContent em, #logModalContent script, ' +
    '#injected').count();
  assert.equal(injected, 0);
  await view.expectClean();
});

describe('the detail dialog', () => {
  const cases = [
    {
      name: 'a full entry',
      entry: { timestamp: Date.UTC(2025, 2, 14, 8, 5, 9), type: 'email', label: 'Email', original: 'ann@example.com',
        twin: 'kim@example.org', platform: 'ChatGPT' },
      expected: [['Time', '3/14/2025, 8:05:09 AM'], ['Type', 'Email'], ['Platform', 'ChatGPT'],
        ['Original Value', 'ann@example.com'], ['Cloaked Value', 'kim@example.org']],
    },
    {
      name: 'an entry with a type only',
      entry: { type: 'iban' },
      expected: [['Time', 'N/A'], ['Type', 'iban'], ['Platform', 'ChatGPT'], ['Original Value', '—'],
        ['Cloaked Value', '—']],
    },
    {
      name: 'an empty entry',
      entry: {},
      expected: [['Time', 'N/A'], ['Type', 'PII'], ['Platform', 'ChatGPT'], ['Original Value', '—'],
        ['Cloaked Value', '—']],
    },
  ];
  for (const { name, entry: given, expected } of cases) {
    test(name, async (t) => {
      const view = await openDashboard(harness, t, { activity: { log: [given] } });
      await openLog(view);
      assert.equal(await isShown(view, '#logModalOverlay'), false);
      await view.page.click('.log-info');
      assert.equal(await isShown(view, '#logModalOverlay'), true);
      assert.equal(await textOf(view, '#logModalTitle'), 'Event Details');
      assert.deepEqual(await details(view), expected);
      if (given.twin) {
        const twin = view.page.locator('.detail-twin');
        assert.equal(await twin.evaluate((element) => getComputedStyle(element).fontWeight), '700');
        assert.equal(await twin.evaluate((element) => getComputedStyle(element).color), 'rgb(13, 115, 119)');
        assert.equal(await view.page.locator('.detail-original').evaluate(
          (element) => getComputedStyle(element).textDecorationLine), 'line-through');
      }
      await view.expectClean();
    });
  }

  const closers = [
    ['its ✕ button', (view) => view.page.click('#logModalClose'), true],
    ['a click on the backdrop', (view) => view.page.click('#logModalOverlay', { position: { x: 5, y: 5 } }), true],
    ['a click inside the dialog: stays open', (view) => view.page.click('#logModalContent'), false],
  ];
  for (const [name, act, closes] of closers) {
    test(`closing with ${name}`, async (t) => {
      const view = await openDashboard(harness, t, { activity: { log: [entry(1)] } });
      await openLog(view);
      await view.page.click('.log-info');
      await act(view);
      assert.equal(await isShown(view, '#logModalOverlay'), !closes);
      if (closes) {
        assert.equal(await focusedButton(view), 'View details person1@example.com',
          'focus goes back to the button that opened the dialog');
      }
    });
  }

  test('Escape closes it and gives the focus back; other keys do not', async (t) => {
    const view = await openDashboard(harness, t, { activity: { log: [entry(1), entry(2)] } });
    await openLog(view);
    await view.page.locator('.log-info').nth(1).focus();
    await view.page.keyboard.press('Enter');
    assert.equal(await isShown(view, '#logModalOverlay'), true);
    assert.equal(await focusedButton(view), 'Close');
    await view.page.keyboard.press('a');
    assert.equal(await isShown(view, '#logModalOverlay'), true);
    await view.page.keyboard.press('Escape');
    assert.equal(await isShown(view, '#logModalOverlay'), false);
    assert.equal(await focusedButton(view), 'View details person1@example.com');
    await view.expectClean();
  });

  test('Tab and Shift+Tab never leave the open dialog', async (t) => {
    const view = await openDashboard(harness, t, { activity: { log: [entry(1)] } });
    await openLog(view);
    await view.page.click('.log-info');
    for (const key of ['Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
      await view.page.keyboard.press(key);
      assert.equal(await view.page.evaluate(() => document.querySelector('.modal').contains(document.activeElement)),
        true, `focus inside after ${key}`);
    }
    // A click on the dialog's text leaves the focus on the page: Tab brings it back in.
    await view.page.click('#logModalContent');
    await view.page.keyboard.press('Tab');
    assert.equal(await focusedButton(view), 'Close');
    await view.expectClean();
  });
  test('the install gate opened over it takes Escape and Tab; the dialog beneath keeps its focus for later', async (t) => {
    const view = await openDashboard(harness, t, { activity: { log: [entry(1)] } });
    await openLog(view);
    await view.page.locator('.log-info').focus();
    await view.page.keyboard.press('Enter');
    await view.emit('chatgpt-status', chatgptMissing);
    await view.settle();
    const inGate = () => view.page.evaluate(() => document.getElementById('cgModal').contains(document.activeElement));
    assert.equal(await inGate(), true, 'the gate takes the focus');
    for (const key of ['Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
      await view.page.keyboard.press(key);
      assert.equal(await inGate(), true, `focus stays in the gate after ${key}`);
    }
    await view.page.keyboard.press('Escape');
    assert.equal(await isShown(view, '#logModalOverlay'), true, 'the dialog beneath stays open');
    assert.equal(await focusedButton(view), 'Close', 'focus goes back to the dialog beneath');
    await view.page.keyboard.press('Escape');
    assert.equal(await isShown(view, '#logModalOverlay'), false);
    assert.equal(await focusedButton(view), 'View details person1@example.com');
  });
});

// The focused button, by its label and the row it belongs to.
async function focusedButton(view) {
  return view.page.evaluate(() => {
    const active = document.activeElement;
    if (!active || active.tagName !== 'BUTTON') return active?.tagName ?? null;
    const row = active.closest('.log-row');
    const label = active.getAttribute('aria-label') ?? active.textContent;
    return row ? `${label} ${row.querySelector('.log-original')?.textContent}` : label;
  });
}

test('polls redraw only what changed: a focused "View details" keeps its focus', async (t) => {
  let log = [entry(1), entry(2), entry(3)];
  const view = await openDashboard(harness, t, { activity: () => ({ value: { log } }) });
  await openLog(view);
  await view.page.locator('.log-info').nth(1).focus();
  await view.page.evaluate(() => {
    window.__changes = 0;
    new MutationObserver((records) => { window.__changes += records.length; })
      .observe(document.getElementById('logContainer'), { subtree: true, childList: true, characterData: true });
  });
  for (let i = 0; i < 3; i += 1) {
    await view.page.clock.runFor(3000);
    await view.settle();
  }
  assert.equal(view.bridge.invocations('get_activity').length, 4);
  assert.equal(await view.page.evaluate(() => window.__changes), 0, 'the same list changes nothing');
  assert.equal(await focusedButton(view), 'View details person2@example.com');

  log = [entry(2), entry(3), entry(4), entry(5)];  // one dropped at the old end, two new
  await view.page.clock.runFor(3000);
  await view.settle();
  assert.deepEqual(await view.page.locator('.log-original').allTextContents(),
    ['person5@example.com', 'person4@example.com', 'person3@example.com', 'person2@example.com']);
  assert.equal(await focusedButton(view), 'View details person2@example.com', 'still focused');

  log = [entry(3)];
  await view.page.clock.runFor(3000);
  await view.settle();
  assert.deepEqual(await view.page.locator('.log-original').allTextContents(), ['person3@example.com']);
  await view.expectClean();
});

test('an answer older than the one shown is dropped', async (t) => {
  const held = [];
  const view = await openDashboard(harness, t, {
    activity: () => new Promise((resolve) => { held.push(resolve); }),
    settle: false,
  });
  await view.page.click('#logToggleBtn');
  await view.bridge.waitForCall((call) => call.name === 'get_activity');
  await view.page.clock.runFor(3000);
  await view.bridge.waitForCall(() => view.bridge.invocations('get_activity').length === 2);
  // The newer poll is answered first, with five entries; then the older one, with one.
  held[1]({ value: { log: Array.from({ length: 5 }, (_, n) => entry(n)) } });
  await view.page.waitForFunction(() => document.querySelectorAll('#logContainer .log-row').length === 5);
  held[0]({ value: { log: [entry(0)] } });
  await view.settle();
  assert.equal((await rows(view)).length, 5);

  // A newer poll still replaces it.
  await view.page.clock.runFor(3000);
  await view.bridge.waitForCall(() => view.bridge.invocations('get_activity').length === 3);
  held[2]({ value: { log: [entry(7)] } });
  await view.settle();
  assert.deepEqual((await rows(view)).map((row) => row.original), ['person7@example.com']);
  await view.expectClean();
});

test('the toggle opens and closes the log, fetches on opening and remembers its state', async (t) => {
  const view = await openDashboard(harness, t, { activity: { log: [entry(1)] } });
  const state = async () => [await textOf(view, '#logToggleLabel'), await attribute(view, '#logToggleBtn', 'aria-expanded'),
    await isShown(view, '#activityLog'), await view.page.evaluate(() => localStorage.getItem('nw.logOpen'))];
  assert.deepEqual(await state(), ['Show activity log', 'false', false, null]);
  assert.deepEqual(commandNames(view), ['get_state']);

  await openLog(view);
  assert.deepEqual(await state(), ['Hide activity log', 'true', true, '1']);
  assert.deepEqual(commandNames(view), ['get_state', 'get_activity']);
  assert.equal((await rows(view)).length, 1);

  await openLog(view);
  assert.deepEqual(await state(), ['Show activity log', 'false', false, '0']);
  assert.deepEqual(commandNames(view), ['get_state', 'get_activity'], 'closing fetches nothing');
  await view.expectClean();
});

describe('the log opens at boot as it was left', () => {
  const cases = [
    { stored: '1', open: true },
    { stored: '0', open: false },
    { stored: 'true', open: false },
    { stored: null, open: false },
    { stored: 'throws', open: false },
  ];
  for (const { stored, open } of cases) {
    test(`nw.logOpen ${stored}`, async (t) => {
      const setUp = stored === 'throws'
        ? `Object.defineProperty(window, 'localStorage', { get() { throw new DOMException('denied', 'SecurityError'); } });`
        : stored === null ? '' : `localStorage.setItem('nw.logOpen', ${JSON.stringify(stored)});`;
      const view = await openDashboard(harness, t, { activity: { log: [entry(1)] }, initScripts: [setUp] });
      assert.equal(await isShown(view, '#activityLog'), open);
      assert.equal(await textOf(view, '#logToggleLabel'), open ? 'Hide activity log' : 'Show activity log');
      assert.equal(await attribute(view, '#logToggleBtn', 'aria-expanded'), String(open));
      assert.deepEqual(commandNames(view), open ? ['get_activity', 'get_state'] : ['get_state']);
      if (open) assert.equal((await rows(view)).length, 1);

      // Toggling works, remembered or not.
      await openLog(view);
      assert.equal(await isShown(view, '#activityLog'), !open);
      await view.expectClean();
    });
  }
});

test('the activity is polled every 3 seconds, open or not; a failed poll keeps the list', async (t) => {
  let answers = 0;
  const view = await openDashboard(harness, t, {
    activity: () => {
      answers += 1;
      if (answers === 3) return { error: 'NimbusWard is still starting (connection refused)' };
      if (answers === 4) return { value: { nothing: 'here' } };
      return { value: { log: Array.from({ length: answers }, (_, n) => entry(n)) } };
    },
  });
  const polls = () => view.bridge.invocations('get_activity').length;
  await view.page.clock.runFor(2999);
  await view.settle();
  assert.equal(polls(), 0);
  await view.page.clock.runFor(1);
  await view.settle();
  assert.equal(polls(), 1, 'first poll at 3 s, with the log closed');

  await view.page.clock.runFor(3000);
  await view.settle();
  assert.equal(polls(), 2);
  await openLog(view);
  assert.equal(polls(), 3);
  assert.equal((await rows(view)).length, 2, 'the failed answer left the list');
  await view.page.clock.runFor(3000);
  await view.settle();
  assert.equal(polls(), 4);
  assert.equal((await rows(view)).length, 2, 'an answer without a log left the list');
  await view.page.clock.runFor(3000);
  await view.settle();
  assert.equal(polls(), 5);
  assert.equal((await rows(view)).length, 5);
  await view.expectClean();
});

test('Clear Session empties the list and zeroes the counters; the rank stays', async (t) => {
  const view = await openDashboard(harness, t, {
    state: snapshot({ settings: { totalRedacted: 60, totalUncloaked: 4, totalPrompts: 21 } }),
    activity: { log: [entry(1), entry(2)] },
  });
  await openLog(view);
  assert.equal((await rows(view)).length, 2);
  await view.page.click('#clearBtn');
  await view.settle();
  assert.deepEqual(view.bridge.invocations('clear_session').map((call) => call.args), [{}]);
  assert.equal(await textOf(view, '#logContainer'), EMPTY_LINE);
  assert.equal(await view.page.locator('#clearBtn').isDisabled(), true);
  assert.deepEqual([await textOf(view, '#statCloaked'), await textOf(view, '#statUncloaked'),
    await textOf(view, '#statPrompts')], ['0', '0', '0']);
  assert.equal(await textOf(view, '#rankName'), 'Shadow Adept');
  assert.equal(await textOf(view, '#rankSub'), '60 cloaked · 90 to Phantom Agent');

  await view.emit('stats', { cloaked: 0, uncloaked: 0, prompts: 0, rank: resolveRank(0) });
  assert.equal(await textOf(view, '#rankName'), 'Initiate');
  await view.expectClean();
});

test('a refused Clear Session keeps the list and the counters', async (t) => {
  const view = await openDashboard(harness, t, {
    state: snapshot({ settings: { totalRedacted: 60, totalUncloaked: 4, totalPrompts: 21 } }),
    activity: { log: [entry(1), entry(2)] },
    replies: { clear_session: { error: 'NimbusWard is still starting (timeout)' } },
  });
  await openLog(view);
  await view.page.click('#clearBtn');
  await view.settle();
  assert.equal((await rows(view)).length, 2);
  assert.deepEqual([await textOf(view, '#statCloaked'), await textOf(view, '#statUncloaked'),
    await textOf(view, '#statPrompts')], ['60', '4', '21']);
  await view.expectClean();
});

test('a poll answered after Clear Session does not bring the cleared entries back', async (t) => {
  const view = await openDashboard(harness, t, { activity: { log: [entry(1), entry(2)] } });
  await openLog(view);
  let answer;
  view.bridge.reply('get_activity', () => new Promise((resolve) => { answer = resolve; }));
  await openLog(view);
  await view.page.click('#logToggleBtn');
  await view.bridge.waitForCall((call) => call.name === 'get_activity' && view.bridge.invocations('get_activity').length === 2);
  await view.page.click('#clearBtn');
  await view.bridge.waitForCall((call) => call.name === 'clear_session');
  // Let the clear be handled, then the stale answer arrive.
  await view.page.waitForFunction(() => document.querySelector('#logContainer .log-empty') !== null);
  answer({ value: { log: [entry(1), entry(2)] } });
  await view.settle();
  assert.equal(await textOf(view, '#logContainer'), EMPTY_LINE);
  await view.expectClean();
});
