// The ChatGPT install gate over the dashboard: when it opens, watching for ChatGPT every
// 1500 ms on a fake clock, the celebration, dismissal, reopening, the preview addresses
// and the animations.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { startHarness } from './harness.mjs';
import {
  chatgptMissing, chatgptReady, commandNames, isShown, openDashboard, snapshot,
} from './dashboard-support.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness?.close());

const installedNotRunning = { installed: true, running: false, cdpReady: false, portBlocked: false };

// closed, missing or ready, and whether the backdrop is fading out.
async function gateState(view) {
  return view.page.evaluate(() => {
    const scrim = document.getElementById('cgScrim');
    const missing = !document.getElementById('cgPanelMissing').hidden;
    const ready = !document.getElementById('cgPanelReady').hidden;
    if (scrim.hidden) return 'closed';
    if (missing === ready) return `broken: missing ${missing}, ready ${ready}`;
    return `${missing ? 'missing' : 'ready'}${scrim.classList.contains('closing') ? ' closing' : ''}`;
  });
}

const focused = (view) => view.page.evaluate(() => document.activeElement?.id ?? null);
const refreshes = (view) => view.bridge.invocations('refresh_chatgpt').length;

async function advance(view, ms) {
  await view.page.clock.runFor(ms);
  await view.settle();
}

async function openGate(t, chatgpt = chatgptMissing, options = {}) {
  return openDashboard(harness, t, { state: snapshot({ chatgpt }), ...options });
}

test('ChatGPT missing at boot: the missing panel, focus on the download, watching every 1500 ms', async (t) => {
  const view = await openGate(t);
  assert.equal(await gateState(view), 'missing');
  assert.equal(await focused(view), 'cgDownloadBtn');
  assert.equal((await view.page.locator('#cgDownloadBtn').textContent()).replace(/\s+/g, ' ').trim(),
    'Download ChatGPT Official download from OpenAI');
  assert.equal(await isShown(view, '#cgHintIdle'), true);
  assert.equal(await isShown(view, '#cgHintWatching'), false);
  assert.equal(await view.page.locator('#cgTitle').textContent(), 'ChatGPT app not found');

  await advance(view, 1499);
  assert.equal(refreshes(view), 0);
  await advance(view, 1);
  assert.equal(refreshes(view), 1);
  await advance(view, 1500);
  assert.equal(refreshes(view), 2);
  assert.equal(await gateState(view), 'missing');
  await view.expectClean();
});

test('ChatGPT installed while the missing panel shows: the ready panel within 1.5 s, then Done closes', async (t) => {
  const view = await openGate(t);
  await advance(view, 1000);
  view.bridge.reply('refresh_chatgpt', { value: installedNotRunning });  // installed at 1.0 s
  await advance(view, 1500);
  assert.equal(refreshes(view), 1);
  assert.equal(await gateState(view), 'ready');
  assert.equal(await focused(view), 'cgDoneBtn');
  assert.equal(await view.page.locator('#detailChatgpt').textContent(), 'Not running', 'the lines follow the poll');
  assert.equal(await isShown(view, '#chatgptInstallBtn'), false);

  await advance(view, 6000);
  assert.equal(refreshes(view), 1, 'watching stopped');
  await view.page.click('#cgDoneBtn');
  assert.equal(await gateState(view), 'ready closing');
  await advance(view, 169);
  assert.equal(await gateState(view), 'ready closing');
  await advance(view, 1);
  assert.equal(await gateState(view), 'closed');
  assert.equal(await view.page.locator('#cgScrim').getAttribute('class'), 'cg-scrim');
  await view.expectClean();
});

test('the ready panel reads as it should', async (t) => {
  const view = await openDashboard(harness, t, { query: '?gate=ready' });
  const text = (await view.page.locator('#cgPanelReady').innerText()).split('\n').map((line) => line.trim())
    .filter(Boolean);
  assert.deepEqual(text, [
    'ChatGPT detected',
    'NimbusWard Desktop is on guard. Go ahead and chat as you normally would, your private data will not reach the AI unprotected.',
    'Every prompt is scanned on this device',
    'Private data is swapped for realistic substitutes',
    'Replies are restored so the chat still reads naturally',
    "Start chatting, I'm protected",
  ]);
  const missing = (await view.page.locator('#cgPanelMissing').evaluate((panel) => panel.textContent))
    .replace(/\s+/g, ' ').trim();
  assert.equal(missing, 'ChatGPT app not found NimbusWard Desktop stands guard inside the ChatGPT desktop app, ' +
    'swapping your private data for substitutes before a prompt ever leaves this device. Install ChatGPT and ' +
    'protection turns on by itself. Download ChatGPT Official download from OpenAI Already downloading? Keep this ' +
    "window open, we detect it automatically. Watching for ChatGPT to appear… I'll do this later");
});

test('ChatGPT installed at boot: the gate never opens and nothing is watched', async (t) => {
  const view = await openGate(t, chatgptReady);
  assert.equal(await gateState(view), 'closed');
  await view.emit('chatgpt-status', installedNotRunning);
  await advance(view, 10000);
  assert.equal(await gateState(view), 'closed');
  assert.equal(refreshes(view), 0);
  await view.expectClean();
});

describe('dismissing keeps the gate closed while ChatGPT is missing; the System button reopens it', () => {
  const ways = [
    ["I'll do this later", (view) => view.page.click('#cgLaterBtn')],
    ['a click on the backdrop', (view) => view.page.click('#cgScrim', { position: { x: 4, y: 4 } })],
    ['Escape', (view) => view.page.keyboard.press('Escape')],
  ];
  for (const [name, dismiss] of ways) {
    test(name, async (t) => {
      const view = await openGate(t);
      await dismiss(view);
      assert.equal(await gateState(view), 'missing closing');
      await advance(view, 170);
      assert.equal(await gateState(view), 'closed');

      await view.emit('chatgpt-status', chatgptMissing);
      await advance(view, 4500);
      assert.equal(await gateState(view), 'closed');
      assert.equal(refreshes(view), 0, 'dismissal stops watching');

      assert.equal(await isShown(view, '#chatgptInstallBtn'), true);
      await view.page.click('#chatgptInstallBtn');
      assert.equal(await gateState(view), 'missing');
      assert.equal(await focused(view), 'cgDownloadBtn');
      await advance(view, 1500);
      assert.equal(refreshes(view), 1, 'watching again');
      await view.emit('chatgpt-status', chatgptMissing);
      assert.equal(await gateState(view), 'missing', 'no longer dismissed');
      await view.expectClean();
    });
  }

  test('a click inside the dialog or another key does not dismiss', async (t) => {
    const view = await openGate(t);
    await view.page.click('.cg-text');
    await view.page.click('#cgTitle');
    await view.page.keyboard.press('Tab');
    await view.page.keyboard.press('a');
    await advance(view, 500);
    assert.equal(await gateState(view), 'missing');
  });
});

test('Download ChatGPT opens the download page and switches to the watching hint', async (t) => {
  const view = await openGate(t);
  await view.page.click('#cgDownloadBtn');
  await view.settle();
  const [call] = view.bridge.invocations('open_url');
  const url = new URL(call.args.url);
  assert.equal(url.protocol, 'https:');
  assert.equal(url.pathname, '/download');
  assert.equal(await isShown(view, '#cgHintIdle'), false);
  assert.equal(await isShown(view, '#cgHintWatching'), true);
  assert.equal((await view.page.locator('#cgHintWatching').textContent()).trim(), 'Watching for ChatGPT to appear…');
  assert.equal(await gateState(view), 'missing');

  // The hint stays for the rest of the page's life, through a dismissal and a reopening.
  await view.page.click('#cgLaterBtn');
  await advance(view, 200);
  await view.page.click('#chatgptInstallBtn');
  assert.equal(await isShown(view, '#cgHintWatching'), true);
  await view.expectClean();
});

test('a failed refresh is logged and watching goes on', async (t) => {
  const view = await openGate(t, chatgptMissing, { replies: { refresh_chatgpt: { error: 'no backend' } } });
  await advance(view, 1500);
  await advance(view, 1500);
  assert.equal(refreshes(view), 2);
  assert.equal(view.consoleErrors.filter((line) => /^chatgpt refresh failed\b.*no backend/.test(line)).length, 2,
    view.consoleErrors.join('\n'));
  assert.equal(await gateState(view), 'missing');
  view.bridge.reply('refresh_chatgpt', { value: installedNotRunning });
  await advance(view, 1500);
  assert.equal(await gateState(view), 'ready');
  assert.deepEqual(view.problems(), []);
});

test('one watch at a time however many statuses arrive', async (t) => {
  const view = await openGate(t);
  for (let i = 0; i < 4; i += 1) await view.emit('chatgpt-status', chatgptMissing);
  // The reopening button lies under the open gate; its handler runs all the same.
  await view.page.locator('#chatgptInstallBtn').dispatchEvent('click');
  await advance(view, 1500);
  assert.equal(refreshes(view), 1);
  await advance(view, 1500);
  assert.equal(refreshes(view), 2);
  await view.expectClean();
});

test('celebrated once per page: a removal and reinstallation opens and closes without a second ready panel', async (t) => {
  const view = await openGate(t);
  await view.emit('chatgpt-status', chatgptReady);
  assert.equal(await gateState(view), 'ready');
  await view.emit('chatgpt-status', chatgptReady);
  assert.equal(await gateState(view), 'ready', 'an installed status leaves the ready panel alone');
  await view.page.click('#cgDoneBtn');
  await advance(view, 170);
  assert.equal(await gateState(view), 'closed');

  await view.emit('chatgpt-status', chatgptMissing);
  assert.equal(await gateState(view), 'missing');
  await view.emit('chatgpt-status', chatgptReady);
  assert.equal(await gateState(view), 'missing closing');
  await advance(view, 170);
  assert.equal(await gateState(view), 'closed');
  await advance(view, 4500);
  assert.equal(refreshes(view), 0);
  await view.expectClean();
});

test('a gate reopened while it fades out stays open', async (t) => {
  const view = await openGate(t);
  await view.emit('chatgpt-status', chatgptReady);
  await view.page.click('#cgDoneBtn');
  await advance(view, 100);
  assert.equal(await gateState(view), 'ready closing');
  await view.emit('chatgpt-status', chatgptMissing);
  assert.equal(await gateState(view), 'missing');
  assert.equal(await focused(view), 'cgDownloadBtn');
  await advance(view, 500);
  assert.equal(await gateState(view), 'missing');
  await view.expectClean();
});

test('a dismissed gate is cleared by the celebration', async (t) => {
  const view = await openGate(t);
  await view.page.click('#cgLaterBtn');
  await advance(view, 170);
  await view.emit('chatgpt-status', chatgptReady);
  assert.equal(await gateState(view), 'ready', 'seen missing, now installed: celebrated even after a dismissal');
  await view.page.click('#cgDoneBtn');
  await advance(view, 170);
  await view.emit('chatgpt-status', chatgptMissing);
  assert.equal(await gateState(view), 'missing', 'the celebration cleared the dismissal');
});

describe('the gate address previews a panel and loads nothing', () => {
  const cases = [
    { query: '?gate=ready', state: 'ready', focus: 'cgDoneBtn' },
    { query: '?gate=missing', state: 'missing', focus: 'cgDownloadBtn' },
    { query: '?gate=other', state: 'closed', focus: null, boots: true },
  ];
  for (const { query, state, focus, boots } of cases) {
    test(query, async (t) => {
      const view = await openDashboard(harness, t, { query, state: snapshot({ chatgpt: chatgptReady }) });
      assert.equal(await gateState(view), state);
      if (focus) assert.equal(await focused(view), focus);
      await view.emit('chatgpt-status', chatgptMissing);
      await view.emit('stats', { cloaked: 1, uncloaked: 1, prompts: 1 });
      await advance(view, 9000);
      if (boots) {
        assert.deepEqual(commandNames(view).slice(0, 1), ['get_state']);
        return;
      }
      assert.deepEqual(commandNames(view), ['get_activity', 'get_activity', 'get_activity']);
      assert.equal(await gateState(view), state, 'no status reaches the gate');
      assert.equal(await view.page.locator('#statPrompts').textContent(), '0');
      await view.expectClean();
    });
  }
});

describe('animations, and none when the system asks for reduced motion', () => {
  // What the stylesheet runs on each part: name set, duration, delay, iteration count.
  async function animations(view) {
    return view.page.evaluate(() => {
      const read = (selector, pseudo = null) => {
        const style = getComputedStyle(document.querySelector(selector), pseudo);
        return style.animationName === 'none'
          ? 'none'
          : [style.animationDuration, style.animationDelay, style.animationIterationCount].join(' ');
      };
      const scrim = document.getElementById('cgScrim');
      const result = {
        scrim: read('#cgScrim'), modal: read('#cgModal'), panel: read('#cgPanelReady'), ping: read('.cg-ping'),
        check: read('.cg-check'), watching: read('.cg-pulse', '::after'),
      };
      scrim.classList.add('closing');
      result.closingScrim = read('#cgScrim');
      result.closingModal = read('#cgModal');
      scrim.classList.remove('closing');
      return result;
    });
  }
  const cases = [
    { motion: 'no-preference', expected: {
      scrim: '0.22s 0s 1', modal: '0.28s 0s 1', panel: '0.34s 0s 1', ping: '0.55s 0s 2', check: '0.45s 0.2s 1',
      watching: '1.4s 0s infinite', closingScrim: '0.16s 0s 1', closingModal: '0.16s 0s 1' } },
    { motion: 'reduce', expected: {
      scrim: 'none', modal: 'none', panel: 'none', ping: 'none', check: 'none', watching: 'none',
      closingScrim: 'none', closingModal: 'none' } },
  ];
  for (const { motion, expected } of cases) {
    test(motion, async (t) => {
      const view = await openDashboard(harness, t, { query: '?gate=ready', contextOptions: { reducedMotion: motion } });
      assert.deepEqual(await animations(view), expected);
      if (motion === 'reduce') {
        // The check mark is drawn at once.
        assert.equal(await view.page.locator('.cg-check').evaluate((path) => getComputedStyle(path).strokeDashoffset),
          '0px');
      }
    });
  }
});

// ---- Keyboard ----

describe('the gate keeps the focus while open and gives it back when it closes', () => {
  test('Tab and Shift+Tab go round the missing panel\'s buttons and never leave it', async (t) => {
    const view = await openGate(t);
    const order = [];
    for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab']) {
      await view.page.keyboard.press(key);
      order.push(await focused(view));
    }
    assert.deepEqual(order, ['cgLaterBtn', 'cgDownloadBtn', 'cgLaterBtn', 'cgDownloadBtn', 'cgLaterBtn']);
    await view.expectClean();
  });

  test('the ready panel holds its one button', async (t) => {
    const view = await openGate(t);
    await view.emit('chatgpt-status', installedNotRunning);
    for (const key of ['Tab', 'Shift+Tab']) {
      await view.page.keyboard.press(key);
      assert.equal(await focused(view), 'cgDoneBtn', key);
    }
    await view.page.keyboard.press('Enter');
    assert.equal(await gateState(view), 'ready closing');
    assert.equal(await focused(view), 'protectionAction', 'on the line that now offers to open ChatGPT');
    await advance(view, 170);
    await view.emit('chatgpt-status', chatgptMissing);
    await view.emit('chatgpt-status', chatgptReady);
    await advance(view, 170);
    assert.equal(await gateState(view), 'closed');
    assert.equal(await focused(view), 'protectSwitch', 'nothing to do: on the first switch');
    await view.expectClean();
  });

  const ways = [
    ["I'll do this later", (view) => view.page.click('#cgLaterBtn')],
    ['Escape', (view) => view.page.keyboard.press('Escape')],
  ];
  for (const [name, dismiss] of ways) {
    test(`opened at boot and put off with ${name}: the focus goes to the line's own way back in`, async (t) => {
      const view = await openGate(t);
      await dismiss(view);
      assert.equal(await focused(view), 'protectionAction');
      await view.page.keyboard.press('Enter');
      assert.equal(await gateState(view), 'missing');
      assert.equal(await focused(view), 'cgDownloadBtn');
      await view.page.keyboard.press('Escape');
      assert.equal(await focused(view), 'protectionAction', 'back to the button that opened it');
      await view.expectClean();
    });
  }

  test('reopened from the System card: put off, the focus is back on that button', async (t) => {
    const view = await openGate(t);
    await view.page.click('#cgLaterBtn');
    await advance(view, 170);
    await view.page.locator('#chatgptInstallBtn').focus();
    await view.page.keyboard.press('Enter');
    assert.equal(await focused(view), 'cgDownloadBtn');
    await view.page.keyboard.press('Tab');
    await view.page.keyboard.press('Enter');
    assert.equal(await focused(view), 'chatgptInstallBtn');
    await view.expectClean();
  });
});

// ---- Linux ----

describe('on Linux the gate asks for a Chromium-based browser', () => {
  test('its text, its download and the same watch', async (t) => {
    const view = await openGate(t, chatgptMissing, { state: snapshot({ chatgpt: chatgptMissing, os: 'linux' }) });
    assert.equal(await gateState(view), 'missing');
    const text = (await view.page.locator('#cgPanelMissing').innerText()).split('\n').map((line) => line.trim())
      .filter(Boolean);
    assert.equal(text[0], 'A browser for ChatGPT is needed');
    assert.match(text[1], /no ChatGPT app for Linux/);
    assert.match(text[1], /Chromium-based browser/);
    assert.match(text[1], /chromium package/);
    assert.match(text[1], /Google Chrome/);
    assert.ok(!/download from OpenAI/i.test(text.join(' ')), text.join('\n'));
    assert.equal((await view.page.locator('#cgDownloadBtn').innerText()).replace(/\s+/g, ' ').trim(),
      'Download Google Chrome Or install chromium from your distribution');
    assert.deepEqual([await view.page.locator('#detailChatgpt').textContent(),
      await view.page.locator('#detailInterceptor').textContent(),
      await view.page.locator('#chatgptInstallBtn').textContent()],
    ['No browser', 'Needs a browser', 'Get a browser for ChatGPT…']);

    await view.page.click('#cgDownloadBtn');
    await view.settle();
    assert.equal(new URL(view.bridge.invocations('open_url')[0].args.url).hostname, 'www.google.com');
    assert.equal((await view.page.locator('#cgHintWatching').textContent()).trim(), 'Watching for a browser to appear…');

    // The same watch closes it once a browser is found.
    await advance(view, 1500);
    assert.equal(refreshes(view), 1);
    view.bridge.reply('refresh_chatgpt', { value: installedNotRunning });
    await advance(view, 1500);
    assert.equal(await gateState(view), 'ready');
    assert.equal(await view.page.locator('#cgReadyTitle').textContent(), 'Browser found');
    await view.expectClean();
  });

  test('other systems keep the ChatGPT app\'s text', async (t) => {
    const view = await openGate(t, chatgptMissing, { state: snapshot({ chatgpt: chatgptMissing, os: 'macos' }) });
    assert.equal(await view.page.locator('#cgTitle').textContent(), 'ChatGPT app not found');
    assert.equal(await view.page.locator('#detailChatgpt').textContent(), 'Not installed');
    await view.page.click('#cgDownloadBtn');
    await view.settle();
    assert.equal(new URL(view.bridge.invocations('open_url')[0].args.url).hostname, 'chatgpt.com');
    await view.expectClean();
  });
});
