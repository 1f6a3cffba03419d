// The dashboard's switches in headless Chromium with the stand-in bridge: flipping by
// click, Space and Enter, and the organisation's policy locks.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { startHarness } from './harness.mjs';
import {
  attribute, commandNames, dashboardCalls, expectSwitch, isShown, openDashboard, raiseFeatures, snapshot, style, SWITCHES,
  textOf,
} from './dashboard-support.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness?.close());

describe('a switch flips on click, Space and Enter', () => {
  const ways = {
    click: (view, selector) => view.page.click(selector),
    Space: async (view, selector) => {
      await view.page.focus(selector);
      await view.page.keyboard.press('Space');
    },
    Enter: async (view, selector) => {
      await view.page.focus(selector);
      await view.page.keyboard.press('Enter');
    },
  };
  for (const key of Object.keys(SWITCHES)) {
    for (const [way, act] of Object.entries(ways)) {
      test(`${key} by ${way}`, async (t) => {
        const view = await openDashboard(harness, t, { state: snapshot({ launchAtLoginSupported: true }) });
        const { element, command } = SWITCHES[key];
        await view.page.locator(element).scrollIntoViewIfNeeded();
        const scrolled = await view.page.evaluate(() => window.scrollY);

        await act(view, element);
        await view.settle();
        await expectSwitch(view, key, false);
        await act(view, element);
        await view.settle();
        await expectSwitch(view, key, true);

        const sent = dashboardCalls(view).filter((call) => call.name !== 'get_state');
        assert.deepEqual(sent.map(({ name, args }) => [name, args]),
          [[command, { enabled: false }], [command, { enabled: true }]]);
        assert.equal(await view.page.evaluate(() => window.scrollY), scrolled, 'the key did not scroll the page');
        if (key === 'login') assert.equal(await isShown(view, '#loginLine'), true);
        await view.expectClean();
      });
    }
  }
});

test('the card around a switch does not react, and other keys do nothing', async (t) => {
  const view = await openDashboard(harness, t);
  await view.page.click('#protectTitle');
  await view.page.click('#reviewCard', { position: { x: 20, y: 10 } });
  await view.page.focus('#rememberSwitch');
  await view.page.keyboard.press('a');
  await view.page.keyboard.press('ArrowRight');
  await view.settle();
  assert.deepEqual(commandNames(view), ['get_state']);
  for (const key of ['protect', 'review', 'remember']) await expectSwitch(view, key, true);
});

test('a refused switch command leaves the switch as flipped', async (t) => {
  const view = await openDashboard(harness, t, { replies: { set_review: { error: 'settings are read-only' } } });
  await view.page.click('#reviewSwitch');
  await view.settle();
  await expectSwitch(view, 'review', false);
  await view.expectClean();
});

describe('policy locks', () => {
  const ways = [
    ['pointer', (view, selector) => view.page.click(selector, { force: true })],
    ['click event', (view, selector) => view.page.locator(selector).dispatchEvent('click')],
    ['Space', (view, selector) => view.page.locator(selector).press('Space')],
    ['Enter', (view, selector) => view.page.locator(selector).press('Enter')],
  ];

  for (const key of ['protect', 'review', 'remember']) {
    test(`${key}: locked shows the policy's value and ignores the user; released shows the stored value`, async (t) => {
      const { element, command, stored } = SWITCHES[key];
      const managed = `#${key}Managed`;
      // Reduced motion: the locked look is read at once, not halfway through its fade.
      const view = await openDashboard(harness, t, { contextOptions: { reducedMotion: 'reduce' } });
      await expectSwitch(view, key, true);

      await raiseFeatures(view, { policy: { has: { [key]: true }, [key]: false } });
      await expectSwitch(view, key, false);
      assert.equal(await attribute(view, element, 'data-locked'), 'true');
      assert.equal(await isShown(view, managed), true);
      assert.equal(await textOf(view, managed), 'Managed by your organization');
      assert.equal(await style(view, element, 'opacity'), '0.6');
      assert.equal(await style(view, element, 'pointerEvents'), 'none');
      for (const [, act] of ways) await act(view, element);
      await view.settle();
      await expectSwitch(view, key, false);
      assert.deepEqual(commandNames(view), ['get_state'], 'no command while locked, no state while locked');

      // The user's stored value differs from what the policy showed.
      view.bridge.reply('get_state', { value: snapshot({ settings: { [stored]: true } }) });
      await raiseFeatures(view, { policy: { has: { [key]: false } } });
      assert.deepEqual(commandNames(view), ['get_state', 'get_state']);
      await expectSwitch(view, key, true);
      assert.equal(await attribute(view, element, 'data-locked'), 'false');
      assert.equal(await isShown(view, managed), false);
      await view.page.click(element);
      await view.settle();
      await expectSwitch(view, key, false);
      assert.deepEqual(view.bridge.invocations(command).map((call) => call.args), [{ enabled: false }]);
      await view.expectClean();
    });
  }

  test('protect required by custom entities says so; the other notes keep theirs', async (t) => {
    const view = await openDashboard(harness, t, { state: snapshot({ settings: { enabled: false, review: false } }) });
    await raiseFeatures(view, {
      policy: { has: { protect: true, review: true }, protect: true, review: true, protectByEntities: true },
    });
    assert.equal(await textOf(view, '#protectManaged'), "Required by your organization's custom entities");
    assert.equal(await textOf(view, '#reviewManaged'), 'Managed by your organization');
    assert.equal(await isShown(view, '#rememberManaged'), false);
    await expectSwitch(view, 'protect', true);
    await expectSwitch(view, 'review', true);

    await raiseFeatures(view, { policy: { has: { protect: true }, protect: true, protectByEntities: false } });
    assert.equal(await textOf(view, '#protectManaged'), 'Managed by your organization');
    await view.expectClean();
  });

  describe('what counts as a lock and what releases one', () => {
    const cases = [
      { name: 'no policy at all', features: {}, locked: [] },
      { name: 'a policy without has', features: { policy: { protect: false } }, locked: [] },
      { name: 'only a true member locks', features: { policy: { has: { protect: 'yes', review: 1, remember: true } } },
        locked: ['remember'] },
      { name: 'a record that is not an object', features: null, locked: [] },
    ];
    for (const { name, features, locked } of cases) {
      test(name, async (t) => {
        const view = await openDashboard(harness, t);
        await raiseFeatures(view, features);
        for (const key of ['protect', 'review', 'remember']) {
          assert.equal(await attribute(view, SWITCHES[key].element, 'data-locked'), String(locked.includes(key)), key);
          assert.equal(await isShown(view, `#${key}Managed`), locked.includes(key), `${key} note`);
        }
        assert.deepEqual(commandNames(view), ['get_state'], 'nothing was released');
        await view.expectClean();
      });
    }
  });

  test('a lock held over several updates asks for the state only when it is lifted', async (t) => {
    const view = await openDashboard(harness, t);
    const locked = { policy: { has: { review: true }, review: false } };
    await raiseFeatures(view, locked);
    await raiseFeatures(view, locked);
    assert.deepEqual(commandNames(view), ['get_state']);
    await raiseFeatures(view, {});
    await raiseFeatures(view, {});
    assert.deepEqual(commandNames(view), ['get_state', 'get_state']);
  });

  test('a lifted lock with no state to be had keeps what the switch showed', async (t) => {
    const view = await openDashboard(harness, t);
    await raiseFeatures(view, { policy: { has: { remember: true }, remember: false } });
    view.bridge.reply('get_state', { error: 'sidecar gone' });
    await raiseFeatures(view, { policy: {} });
    await expectSwitch(view, 'remember', false);
    assert.equal(await attribute(view, '#rememberSwitch', 'data-locked'), 'false');
    await view.expectClean();
  });

  test('a lock that returns while the state is on its way keeps the policy value', async (t) => {
    const view = await openDashboard(harness, t);
    const lockProtect = { policy: { has: { protect: true }, protect: false } };
    const dispatch = (detail) => view.page.evaluate(
      (features) => document.dispatchEvent(new CustomEvent('nw-features', { detail: features })), detail);
    await raiseFeatures(view, lockProtect);
    let answer;
    view.bridge.reply('get_state', () => new Promise((resolve) => { answer = resolve; }));
    await dispatch({});
    await view.bridge.waitForCall((call) => call.name === 'get_state' && view.bridge.invocations('get_state').length === 2);
    await dispatch(lockProtect);
    answer({ value: snapshot({ settings: { enabled: true } }) });
    await view.settle();
    await expectSwitch(view, 'protect', false);
    assert.equal(await attribute(view, '#protectSwitch', 'data-locked'), 'true');
    await view.expectClean();
  });
});
