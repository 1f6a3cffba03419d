// The notice page in headless Chromium, with the stand-in bridge and the notice handed
// over the way the notice window's initialisation script does it.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { startHarness } from './harness.mjs';

const TEAL = '#0d7377';
const AMBER = '#d97706';
const INK = '#1b293e';
const SECONDARY = '#64748b';
const CARD_BORDER = '#e1e8f1';

// Computed colours come back as rgb(r, g, b).
const rgb = (hex) => `rgb(${[1, 3, 5].map((at) => parseInt(hex.slice(at, at + 2), 16)).join(', ')})`;

// The payload as the application writes it: members in alphabetical order.
const payload = (title, body, tone) => ({ body, edge: 'top', title, tone });

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness?.close());

async function openNotice(t, options) {
  const view = await harness.open('notice.html', options);
  t.after(() => view.close());
  return view;
}

const card = (view) => view.page.locator('#notice');

describe('the card shows the notice it was given', () => {
  const cases = [
    {
      name: 'an info notice',
      notice: payload('Restarting ChatGPT to protect your prompts',
        'It was running without NimbusWard. It will reopen once protection is on.', 'info'),
      expected: { title: 'Restarting ChatGPT to protect your prompts',
        body: 'It was running without NimbusWard. It will reopen once protection is on.',
        tone: 'info', edge: 'top', border: TEAL },
    },
    {
      name: 'a warning',
      notice: payload('ChatGPT was closed to protect your prompts',
        'Another program is using the connection NimbusWard needs. ChatGPT will reopen once it is free.', 'warn'),
      expected: { title: 'ChatGPT was closed to protect your prompts',
        body: 'Another program is using the connection NimbusWard needs. ChatGPT will reopen once it is free.',
        tone: 'warn', edge: 'top', border: AMBER },
    },
    {
      name: 'no notice at all: an empty card in the info tone',
      notice: undefined,
      expected: { title: '', body: '', tone: 'info', edge: 'top', border: TEAL },
    },
    {
      name: 'a notice with only a title',
      notice: { title: 'NimbusWard is still running' },
      expected: { title: 'NimbusWard is still running', body: '', tone: 'info', edge: 'top', border: TEAL },
    },
    {
      name: 'text that looks like markup stays text',
      notice: payload('<b>Opening</b> ChatGPT', '<img src=x>', 'info'),
      expected: { title: '<b>Opening</b> ChatGPT', body: '<img src=x>', tone: 'info', edge: 'top', border: TEAL },
    },
  ];

  for (const { name, notice, expected } of cases) {
    test(name, async (t) => {
      const view = await openNotice(t, { globals: notice === undefined ? {} : { __notice: notice } });
      const { page } = view;
      await page.waitForSelector('#notice.shown');

      assert.equal(await page.title(), 'NimbusWard');
      assert.equal(await page.locator('#title').textContent(), expected.title);
      assert.equal(await page.locator('#body').textContent(), expected.body);
      assert.equal(await card(view).getAttribute('data-tone'), expected.tone);
      assert.equal(await card(view).getAttribute('data-edge'), expected.edge);
      assert.equal(await card(view).evaluate((element) => getComputedStyle(element).borderLeftColor),
        rgb(expected.border));
      assert.equal(await page.locator('#title > *, #body > *').count(), 0, 'the texts added no elements');
      assert.deepEqual(view.bridge.calls, []);
      await view.expectClean();
    });
  }
});

test('the card, its parts and their looks', async (t) => {
  const view = await openNotice(t, { globals: { __notice: payload('Opening ChatGPT',
    'NimbusWard is opening ChatGPT so it can protect your prompts.', 'info') } });
  const { page } = view;
  await page.waitForSelector('#notice.shown');

  assert.equal(view.response.headers()['content-security-policy'], harness.policy);
  assert.equal(await card(view).getAttribute('role'), 'status');
  assert.equal(await card(view).getAttribute('aria-live'), 'polite');
  assert.equal(await page.locator('#close').textContent(), '×');
  assert.equal(await page.locator('#close').getAttribute('aria-label'), 'Dismiss');
  await assert.doesNotReject(page.getByRole('button', { name: 'Dismiss' }).waitFor());
  await assert.doesNotReject(page.getByText('NimbusWard', { exact: true }).waitFor());

  const logo = page.locator('#notice img');
  assert.match(await logo.getAttribute('src'), /^nimbusWardNoBackground\.svg$/);
  assert.ok(await logo.evaluate((image) => image.complete && image.naturalWidth > 0), 'the logo loaded');

  const box = (selector) => page.locator(selector).evaluate((element) => element.getBoundingClientRect().toJSON());
  const viewport = page.viewportSize();
  const [cardBox, closeBox, logoBox] = [await box('#notice'), await box('#close'), await box('#notice img')];
  assert.deepEqual([cardBox.left, cardBox.top, viewport.width - cardBox.right], [12, 10, 12]);
  assert.deepEqual([closeBox.width, closeBox.height], [22, 22]);
  assert.deepEqual([closeBox.top - cardBox.top, cardBox.right - closeBox.right], [8, 8]);
  assert.deepEqual([logoBox.width, logoBox.height], [34, 34]);
  assert.ok(logoBox.right <= closeBox.left && (await box('#title')).right <= closeBox.left,
    'the close button has the right-hand side to itself');

  const looks = [
    ['html', 'backgroundColor', 'rgba(0, 0, 0, 0)'],
    ['body', 'backgroundColor', 'rgba(0, 0, 0, 0)'],
    ['body', 'userSelect', 'none'],
    ['#notice', 'backgroundColor', rgb('#ffffff')],
    ['#notice', 'borderTopColor', rgb(CARD_BORDER)],
    ['#notice', 'borderTopWidth', '1px'],
    ['#notice', 'borderLeftWidth', '4px'],
    ['#notice', 'borderTopLeftRadius', '12px'],
    ['#notice', 'borderBottomRightRadius', '12px'],
    ['#notice', 'opacity', '1'],
    ['.notice-app', 'fontSize', '11px'],
    ['.notice-app', 'fontWeight', '600'],
    ['.notice-app', 'color', rgb(TEAL)],
    ['#title', 'fontSize', '13.5px'],
    ['#title', 'fontWeight', '600'],
    ['#title', 'color', rgb(INK)],
    ['#body', 'fontSize', '12.5px'],
    ['#body', 'color', rgb(SECONDARY)],
  ];
  for (const [selector, property, expected] of looks) {
    const actual = await page.locator(selector).evaluate((element, name) => getComputedStyle(element)[name], property);
    assert.equal(actual, expected, `${selector} ${property}`);
  }
  assert.notEqual(await card(view).evaluate((element) => getComputedStyle(element).boxShadow), 'none');
  assert.equal(await page.locator('.notice-app').textContent(), 'NimbusWard');
  await view.expectClean();
});

test('the card starts invisible and is shown on the next animation frame', async (t) => {
  // Frames are held until the test lets them run.
  const holdFrames = `{
    const held = [];
    window.requestAnimationFrame = (callback) => held.push(callback);
    Object.defineProperty(window, '__runFrame', {
      value: () => held.splice(0).forEach((callback) => callback(performance.now())),
    });
  }`;
  const view = await openNotice(t, {
    initScripts: [holdFrames],
    globals: { __notice: payload('Reopening ChatGPT', 'The connection is free again. NimbusWard is reopening ChatGPT.', 'info') },
    contextOptions: { reducedMotion: 'reduce' },
  });
  const opacity = () => card(view).evaluate((element) => getComputedStyle(element).opacity);

  assert.equal(await card(view).getAttribute('class'), 'notice');
  assert.equal(await opacity(), '0');
  await view.page.evaluate(() => window.__runFrame());
  assert.match(await card(view).getAttribute('class'), /\bshown\b/);
  assert.equal(await opacity(), '1');
  await view.expectClean();
});

describe('the card fades in from above unless motion is reduced', () => {
  const cases = [
    { motion: 'no-preference', fades: true },
    { motion: 'reduce', fades: false },
  ];
  for (const { motion, fades } of cases) {
    test(`reduced motion: ${motion}`, async (t) => {
      const view = await openNotice(t, {
        globals: { __notice: payload('Opening ChatGPT', 'NimbusWard is opening ChatGPT so it can protect your prompts.', 'info') },
        contextOptions: { reducedMotion: motion },
      });
      await view.page.waitForSelector('#notice.shown');
      // Read from the computed style and the stylesheet, not from running animations,
      // which end 0.18 s after the class is added.
      const animation = await card(view).evaluate((element) => {
        const style = getComputedStyle(element);
        if (style.animationName === 'none') return null;
        const keyframes = [...document.styleSheets].flatMap((sheet) => [...sheet.cssRules])
          .find((rule) => rule instanceof CSSKeyframesRule && rule.name === style.animationName);
        const from = keyframes.findRule('from');
        return { duration: style.animationDuration, opacity: from.style.opacity, transform: from.style.transform };
      });
      assert.deepEqual(animation, fades ? { duration: '0.18s', opacity: '0', transform: 'translateY(-6px)' } : null);
      await view.expectClean();
    });
  }
});

describe('× closes the window through the bridge', () => {
  const cases = [
    { name: 'the shell closes it', closeWindow: { value: null } },
    { name: 'the shell refuses: the failure is ignored', closeWindow: { error: 'window is gone' } },
  ];
  for (const { name, closeWindow } of cases) {
    test(name, async (t) => {
      const view = await openNotice(t, {
        globals: { __notice: payload('NimbusWard is connected to ChatGPT', 'ChatGPT is ready to use.', 'info') },
        closeWindow,
      });
      await view.page.getByRole('button', { name: 'Dismiss' }).click();
      await view.settle();
      assert.deepEqual(view.bridge.calls, [{ kind: 'close' }]);
      await view.expectClean();
    });
  }
});

// ---- The card in its window ----

const sourceRoot = new URL('../../', import.meta.url);

// The notice window's size, from the application's own constants.
function windowSize() {
  const header = readFileSync(new URL('src/notice.hpp', sourceRoot), 'utf8');
  const constant = (name) => Number(header.match(new RegExp(`${name}\\s*=\\s*(\\d+)`))[1]);
  return { width: constant('kWidth'), height: constant('kHeight') };
}

// Every notice the application shows: title, body and tone from its text table.
function noticeTexts() {
  const source = readFileSync(new URL('src/chatgpt/notice_kind.cpp', sourceRoot), 'utf8');
  const literal = '"((?:[^"\\\\]|\\\\.)*)"';
  const texts = [...source.matchAll(new RegExp(`\\{${literal},\\s*${literal},\\s*"(info|warn)"`, 'g'))]
    .map(([, title, body, tone]) => payload(title, body, tone));
  assert.ok(texts.length >= 6, `notice texts found: ${texts.length}`);
  return texts;
}

describe('each notice fits its window with its shadow, with room for a line more at 1.25× text', () => {
  const size = windowSize();
  for (const scale of [1, 1.25]) {
    test(`text at ${scale}×`, async (t) => {
      for (const notice of noticeTexts()) {
        const view = await openNotice(t, { globals: { __notice: notice }, contextOptions: { viewport: size } });
        await view.page.waitForSelector('#notice.shown');
        const room = await view.page.evaluate((factor) => {
          for (const element of document.querySelectorAll('.notice-app, .notice-title, .notice-body')) {
            element.style.fontSize = `${parseFloat(getComputedStyle(element).fontSize) * factor}px`;
          }
          const card = document.getElementById('notice');
          const box = card.getBoundingClientRect();
          // How far the shadows reach below and to the right: offset plus blur plus spread.
          const shadows = [...getComputedStyle(card).boxShadow.matchAll(/(-?[\d.]+)px (-?[\d.]+)px ([\d.]+)px(?: (-?[\d.]+)px)?/g)]
            .map(([, x, y, blur, spread = '0']) => [Number(x), Number(y), Number(blur), Number(spread)]);
          const below = Math.max(0, ...shadows.map(([, y, blur, spread]) => y + blur + spread));
          const right = Math.max(0, ...shadows.map(([x, , blur, spread]) => x + blur + spread));
          const line = parseFloat(getComputedStyle(document.getElementById('body')).lineHeight);
          return {
            bottom: window.innerHeight - (box.bottom + below + line),
            right: window.innerWidth - (box.right + right),
          };
        }, scale);
        assert.ok(room.bottom >= 0 && room.right >= 0,
          `"${notice.title}" at ${scale}×: ${JSON.stringify(room)} px to spare in ${size.width} × ${size.height}`);
        await view.close();
      }
    });
  }
});
