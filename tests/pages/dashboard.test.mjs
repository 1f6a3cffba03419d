// The dashboard in headless Chromium with the stand-in bridge: boot, the system lines,
// the counters, the links and the layout at the main window's size.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { startHarness } from './harness.mjs';
import {
  attribute, chatgptMissing, chatgptReady, commandNames, contrastProblems, dashboardCalls, dotTone, entry, expectSwitch,
  features as featuresRecord, isShown, openDashboard, PROTECT_ON, raiseFeatures, REMEMBER_ON, resolveRank, REVIEW_ON, rgb,
  snapshot, style, textOf, WINDOW,
} from './dashboard-support.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness?.close());

describe('boot applies the state snapshot', () => {
  const cases = [
    {
      name: 'everything on, ChatGPT protected, launch at login supported',
      state: snapshot({
        settings: { totalRedacted: 12, totalUncloaked: 3, totalPrompts: 40 },
        launchAtLoginSupported: true,
      }),
      expected: {
        switches: { protect: true, review: true, remember: true, login: true },
        loginShown: true, a11yShown: false,
        engine: ['Ready', 'ok'], chatgpt: ['Detected', 'ok'], interceptor: ['Active', 'ok'], installButton: false,
        counters: ['12', '3', '40'], rankName: 'Apprentice Cloaker',
      },
    },
    {
      name: 'everything off, model loading, ChatGPT missing, accessibility needed',
      state: snapshot({
        settings: { enabled: false, review: false, remember: false, launchAtLogin: false },
        sidecar: { status: 'loadingModel' },
        chatgpt: chatgptMissing,
        needsAccessibility: true,
        launchAtLoginSupported: true,
      }),
      expected: {
        switches: { protect: false, review: false, remember: false, login: false },
        loginShown: true, a11yShown: true,
        engine: ['Loading model…', 'warn'], chatgpt: ['Not installed', 'bad'],
        interceptor: ['Needs ChatGPT app', 'bad'], installButton: true,
        counters: ['0', '0', '0'], rankName: 'Initiate',
      },
    },
    {
      name: 'launch at login unsupported: its line stays hidden whatever the setting',
      state: snapshot({ settings: { review: false, totalPrompts: 7 }, sidecar: { status: 'starting' } }),
      expected: {
        switches: { protect: true, review: false, remember: true },
        loginShown: false, a11yShown: false,
        engine: ['Starting…', 'warn'], chatgpt: ['Detected', 'ok'], interceptor: ['Active', 'ok'], installButton: false,
        counters: ['0', '0', '7'], rankName: 'Initiate',
      },
    },
  ];

  for (const { name, state, expected } of cases) {
    test(name, async (t) => {
      const view = await openDashboard(harness, t, { state });
      assert.deepEqual(commandNames(view), ['get_state']);
      for (const [key, on] of Object.entries(expected.switches)) await expectSwitch(view, key, on);
      assert.equal(await isShown(view, '#loginLine'), expected.loginShown);
      assert.equal(await isShown(view, '#a11yLine'), expected.a11yShown);
      assert.equal(await isShown(view, '#grantBtn'), expected.a11yShown);
      assert.deepEqual([await textOf(view, '#detailEngine'), await dotTone(view, '#dotEngine')], expected.engine);
      assert.deepEqual([await textOf(view, '#detailChatgpt'), await dotTone(view, '#dotChatgpt')], expected.chatgpt);
      assert.deepEqual([await textOf(view, '#detailInterceptor'), await dotTone(view, '#dotInterceptor')],
        expected.interceptor);
      assert.equal(await isShown(view, '#chatgptInstallBtn'), expected.installButton);
      assert.deepEqual([await textOf(view, '#statCloaked'), await textOf(view, '#statUncloaked'),
        await textOf(view, '#statPrompts')], expected.counters);
      assert.equal(await textOf(view, '#rankName'), expected.rankName);
      await view.expectClean();
    });
  }
});

test('the page before any state: its initial content', async (t) => {
  // The state never arrives.
  const view = await openDashboard(harness, t, { state: () => new Promise(() => {}), settle: false });
  const { page } = view;
  assert.equal(await page.title(), 'NimbusWard Desktop');
  assert.equal(await attribute(view, 'header img', 'alt'), 'NimbusWard Desktop');
  const texts = [
    ['h1', 'NimbusWard'],
    ['.header-tagline', 'Sovereign AI that protects your private data in AI chatbots.'],
    ['#protectTitle', 'Protect'], ['#protectSub', PROTECT_ON], ['#protectManaged', 'Managed by your organization'],
    ['#reviewSub', REVIEW_ON], ['#rememberSub', REMEMBER_ON],
    ['.rank-lead', 'Your cloaking level is:'], ['#rankName', 'Initiate'], ['#rankLevel', 'Lv. 1'],
    ['#statCloaked', '0'], ['#statUncloaked', '0'], ['#statPrompts', '0'],
    ['.pro-title', 'Upgrade to NimbusWard Max'], ['.pro-button', 'Contact NimbusWard →'],
    ['#advancedToggleLabel', 'Show advanced settings'],
    ['#logToggleLabel', 'Show activity log'], ['#clearBtn', 'Clear Session'],
    ['#logModalTitle', 'Event Details'], ['#logModalClose', '✕'],
    ['#detailEngine', 'Starting…'], ['#detailChatgpt', 'Not running'], ['#detailInterceptor', 'Inactive'],
    ['#detailA11y', 'Needs permission'], ['#detailLogin', 'On at sign-in'],
    ['#chatgptInstallBtn', 'Download the ChatGPT app…'], ['#grantBtn', 'Grant Accessibility Permission…'],
    ['#feedbackLink', 'Give feedback'], ['#websiteLink', 'Visit website'],
    ['.footer-line', 'Zero-knowledge · On-device · No data leaves your machine'],
    ['#rampartLink', 'Rampart'], ['#rampartEdgeLink', 'Rampart Edge'], ['#quitBtn', 'Quit NimbusWard Desktop'],
  ];
  for (const [selector, expected] of texts) assert.equal((await textOf(view, selector)).trim(), expected, selector);
  assert.equal((await textOf(view, '.pro-icon')).trim(), '✨');
  assert.equal((await textOf(view, '.log-empty')).trim(), 'No private data cloaked yet. Start chatting in ChatGPT.');
  assert.match(await textOf(view, '#platformsCard'), /Supported Platforms\s+ChatGPT\s+This app protects the ChatGPT desktop app\. Claude, Gemini, Grok, DeepSeek, Copilot, and Cowork are covered by the NimbusWard browser extension\./);
  assert.match(await textOf(view, '#loginLine'), /Start with Windows/);
  assert.equal(await attribute(view, '#loginSwitch', 'aria-label'), 'Start with Windows');
  assert.equal(await attribute(view, '#protectSwitch', 'role'), 'switch');
  assert.equal(await attribute(view, '#clearBtn', 'class'), 'clear-button disabled');
  assert.deepEqual(view.problems(), []);
  for (const [selector, tone] of [['#dotEngine', 'warn'], ['#dotChatgpt', 'warn'], ['#dotInterceptor', 'warn'],
    ['#dotA11y', 'warn'], ['#dotLogin', 'ok']]) {
    assert.equal(await dotTone(view, selector), tone, selector);
  }
  const hidden = ['#protectManaged', '#reviewManaged', '#rememberManaged', '#modelCard', '#advancedToggle',
    '#advancedSettings', '#activityLog', '#logModalOverlay', '#a11yLine', '#loginLine', '#chatgptInstallBtn',
    '#grantBtn', '#cgScrim'];
  for (const selector of hidden) assert.equal(await isShown(view, selector), false, `${selector} hidden`);
});

test('events are taken only once the state is in', async (t) => {
  let answer;
  const view = await openDashboard(harness, t, {
    state: () => new Promise((resolve) => { answer = resolve; }),
    settle: false,
  });
  await view.bridge.waitForCall((call) => call.name === 'get_state');
  await view.emit('stats', { cloaked: 5, uncloaked: 5, prompts: 5, rank: resolveRank(5) });
  await view.emit('sidecar-status', { status: 'error', message: 'boom' });
  assert.equal(await textOf(view, '#statPrompts'), '0');
  assert.equal(await textOf(view, '#detailEngine'), 'Starting…');

  answer({ value: snapshot({ settings: { totalPrompts: 1 } }) });
  await view.settle();
  assert.equal(await textOf(view, '#statPrompts'), '1');
  await view.emit('stats', { cloaked: 5, uncloaked: 6, prompts: 7, rank: resolveRank(5) });
  await view.emit('sidecar-status', { status: 'error', message: 'boom' });
  assert.deepEqual([await textOf(view, '#statCloaked'), await textOf(view, '#statUncloaked'),
    await textOf(view, '#statPrompts'), await textOf(view, '#detailEngine')], ['5', '6', '7', 'Error']);
  await view.expectClean();
});

test('a refused state stops the boot: logged, initial content kept, what was wired still works', async (t) => {
  const view = await openDashboard(harness, t, { state: { error: 'no backend yet' } });
  assert.ok(view.consoleErrors.some((line) => /^dashboard boot failed\b.*no backend yet/.test(line)),
    view.consoleErrors.join('\n'));
  await view.emit('stats', { cloaked: 9, uncloaked: 9, prompts: 9, rank: resolveRank(9) });
  await view.emit('chatgpt-status', chatgptMissing);
  assert.equal(await textOf(view, '#statPrompts'), '0');
  assert.equal(await textOf(view, '#detailChatgpt'), 'Not running');
  assert.equal(await isShown(view, '#cgScrim'), false);

  await view.page.click('#protectSwitch');
  await view.page.click('#quitBtn');
  await view.settle();
  assert.deepEqual(view.bridge.invocations().map(({ name, args }) => [name, args]),
    [['get_state', {}], ['set_protect', { enabled: false }], ['quit', {}]]);
  await expectSwitch(view, 'protect', false);
  assert.deepEqual(view.problems(), []);
});

describe('engine line from a sidecar status', () => {
  const cases = [
    ['ready', 'Ready', 'ok'],
    [{ status: 'ready' }, 'Ready', 'ok'],
    [{ status: 'loadingModel' }, 'Loading model…', 'warn'],
    ['starting', 'Starting…', 'warn'],
    [{ status: 'stopped' }, 'Stopped', 'warn'],
    [{ status: 'error', message: 'port 8787 is taken' }, 'Error', 'warn'],
    ['error', 'Error', 'warn'],
    [{ status: 'restarting' }, 'Stopped', 'warn'],
    ['constructor', 'Stopped', 'warn'],
    [{}, 'Stopped', 'warn'],
    [null, 'Stopped', 'warn'],
  ];
  for (const [payload, detail, tone] of cases) {
    test(JSON.stringify(payload), async (t) => {
      // Booted on a status that differs from every expectation.
      const view = await openDashboard(harness, t, { state: snapshot({ sidecar: { status: 'unheard-of' } }) });
      await view.emit('sidecar-status', { status: 'starting' });
      await view.emit('sidecar-status', payload);
      assert.equal(await textOf(view, '#detailEngine'), detail);
      assert.equal(await dotTone(view, '#dotEngine'), tone);
      await view.expectClean();
    });
  }
});

describe('ChatGPT and interceptor lines from a ChatGPT status', () => {
  // installed, running, cdpReady → app line, interceptor line, download button shown
  const cases = [
    [[true, true, true], ['Detected', 'ok'], ['Active', 'ok'], false],
    [[true, true, false], ['Detected', 'ok'], ['Inactive', 'warn'], false],
    [[true, false, false], ['Not running', 'warn'], ['Inactive', 'warn'], false],
    [[true, false, true], ['Not running', 'warn'], ['Active', 'ok'], false],
    [[false, false, false], ['Not installed', 'bad'], ['Needs ChatGPT app', 'bad'], true],
    [[false, true, false], ['Not installed', 'ok'], ['Needs ChatGPT app', 'bad'], true],
    [[false, false, true], ['Not installed', 'bad'], ['Needs ChatGPT app', 'ok'], true],
    [[false, true, true], ['Not installed', 'ok'], ['Needs ChatGPT app', 'ok'], true],
  ];
  for (const [[installed, running, cdpReady], app, interceptor, button] of cases) {
    test(`installed ${installed}, running ${running}, cdpReady ${cdpReady}`, async (t) => {
      const start = installed ? chatgptMissing : chatgptReady;
      const view = await openDashboard(harness, t, { state: snapshot({ chatgpt: start }) });
      await view.emit('chatgpt-status', { installed, running, cdpReady, portBlocked: false });
      assert.deepEqual([await textOf(view, '#detailChatgpt'), await dotTone(view, '#dotChatgpt')], app);
      assert.deepEqual([await textOf(view, '#detailInterceptor'), await dotTone(view, '#dotInterceptor')], interceptor);
      assert.equal(await isShown(view, '#chatgptInstallBtn'), button);
      await view.expectClean();
    });
  }
});

test('a statistics event writes the counters it carries and redraws the rank, numbers grouped alike', async (t) => {
  const view = await openDashboard(harness, t, {
    state: snapshot({ settings: { totalRedacted: 3, totalUncloaked: 2, totalPrompts: 1 } }),
  });
  await view.emit('stats', { cloaked: 1234, uncloaked: 56, prompts: 12789, rank: resolveRank(1234) });
  assert.deepEqual([await textOf(view, '#statCloaked'), await textOf(view, '#statUncloaked'),
    await textOf(view, '#statPrompts'), await textOf(view, '#rankName')], ['1,234', '56', '12,789', 'Master of Disguise']);
  assert.equal(await textOf(view, '#rankSub'), '1,234 cloaked · 1,266 to 007 Level Cloaking',
    'the counter and the line above it write the number the same way');

  await view.emit('stats', { uncloaked: 57 });
  assert.deepEqual([await textOf(view, '#statCloaked'), await textOf(view, '#statUncloaked'),
    await textOf(view, '#statPrompts'), await textOf(view, '#rankName')], ['1,234', '57', '12,789', 'Master of Disguise']);
  await view.expectClean();
});

describe('links and buttons send their commands', () => {
  const cases = [
    ['#proCard', 'request_pro', {}],
    ['.pro-button', 'request_pro', {}],
    ['#feedbackLink', 'send_feedback', {}],
    ['#websiteLink', 'open_url', 'website'],
    ['#rampartLink', 'open_url', 'article'],
    ['#rampartEdgeLink', 'open_url', 'article'],
    ['#grantBtn', 'grant_accessibility', {}],
    ['#quitBtn', 'quit', {}],
  ];
  for (const [selector, command, args] of cases) {
    test(selector, async (t) => {
      const view = await openDashboard(harness, t, { state: snapshot({ needsAccessibility: true }) });
      await view.page.click(selector);
      await view.settle();
      const sent = dashboardCalls(view).filter((call) => call.name !== 'get_state');
      assert.deepEqual(sent.map((call) => call.name), [command]);
      if (typeof args === 'string') {
        assert.deepEqual(Object.keys(sent[0].args), ['url']);
        assert.equal(new URL(sent[0].args.url).protocol, 'https:');
      } else {
        assert.deepEqual(sent[0].args, args);
      }
      await view.expectClean();
    });
  }

  test('the website and the two articles are three different addresses', async (t) => {
    const view = await openDashboard(harness, t);
    for (const selector of ['#websiteLink', '#rampartLink', '#rampartEdgeLink']) await view.page.click(selector);
    await view.settle();
    const urls = view.bridge.invocations('open_url').map((call) => call.args.url);
    assert.equal(new Set(urls).size, 3, urls.join(' '));
  });

  test('a refused link is not an error of the page', async (t) => {
    const view = await openDashboard(harness, t, {
      replies: { open_url: { error: 'no opener' }, send_feedback: { error: 'no mail client' } },
    });
    await view.page.click('#websiteLink');
    await view.page.click('#feedbackLink');
    await view.expectClean();
  });
});

describe('the colours of the page', () => {
  const cases = [
    {
      name: 'switches on',
      state: snapshot({ launchAtLoginSupported: true, settings: { totalRedacted: 400 } }),
      looks: [
        ['body', 'backgroundColor', rgb('#f6f7fa')],
        ['body', 'color', rgb('#1b293e')],
        ['body', 'userSelect', 'none'],
        ['#platformsCard', 'backgroundColor', rgb('#ffffff')],
        ['#platformsCard', 'borderTopColor', rgb('#e1e8f1')],
        ['#platformsCard', 'borderTopLeftRadius', '12px'],
        ['#protectSub', 'color', rgb('#556275')],
        ['#protectSwitch', 'backgroundColor', rgb('#0d7377')],
        ['#protectCard', 'backgroundColor', rgb('#e3f5f4')],
        ['#reviewSwitch', 'backgroundColor', rgb('#2563eb')],
        ['#reviewCard', 'backgroundColor', rgb('#e6f1fd')],
        ['#rememberSwitch', 'backgroundColor', rgb('#7c3aed')],
        ['#rememberCard', 'backgroundColor', rgb('#f1ebfd')],
        ['#dotEngine', 'backgroundColor', rgb('#14b8a6')],
        ['#rankLevel', 'backgroundColor', rgb('#14b8a6')],
        ['#statUncloaked', 'color', rgb('#66d1c5')],
      ],
    },
    {
      name: 'switches off, ChatGPT missing',
      state: snapshot({
        launchAtLoginSupported: true, chatgpt: { installed: true, running: false, cdpReady: false },
        settings: { enabled: false, review: false, remember: false, launchAtLogin: false },
      }),
      after: (view) => view.emit('chatgpt-status', chatgptMissing),
      looks: [
        ['#protectSwitch', 'backgroundColor', rgb('#cbd5e1')],
        ['#reviewSwitch', 'backgroundColor', rgb('#cbd5e1')],
        ['#rememberSwitch', 'backgroundColor', rgb('#cbd5e1')],
        ['#loginSwitch', 'backgroundColor', rgb('#cbd5e1')],
        ['#protectCard', 'backgroundColor', rgb('#ffffff')],
        ['#reviewCard', 'backgroundColor', rgb('#ffffff')],
        ['#rememberCard', 'backgroundColor', rgb('#ffffff')],
        ['#dotLogin', 'backgroundColor', rgb('#f59e0b')],
        ['#dotChatgpt', 'backgroundColor', rgb('#ef4444')],
      ],
    },
  ];
  for (const { name, state, after: then, looks } of cases) {
    test(name, async (t) => {
      const view = await openDashboard(harness, t, { state, contextOptions: { reducedMotion: 'reduce' } });
      if (then) await then(view);
      for (const [selector, property, expected] of looks) {
        assert.equal(await style(view, selector, property), expected, `${selector} ${property}`);
      }
      const promotion = await style(view, '#proCard', 'backgroundImage');
      assert.match(promotion, new RegExp(`^linear-gradient\\(.*${rgb('#7c3aed').replace(/[()]/g, '\\$&')}.*${rgb('#4f46e5').replace(/[()]/g, '\\$&')}`));
      await view.expectClean();
    });
  }
});

describe('the rank bar slides over 0.6 s, at once under reduced motion', () => {
  for (const [motion, transition] of [['no-preference', ['width', '0.6s']], ['reduce', ['none', '0s']]]) {
    test(motion, async (t) => {
      const view = await openDashboard(harness, t, { contextOptions: { reducedMotion: motion } });
      assert.deepEqual([await style(view, '#rankBarFill', 'transitionProperty'),
        await style(view, '#rankBarFill', 'transitionDuration')], transition);
    });
  }
});

// ---- Layout at the window's size ----

// Boxes of the page's blocks and of every visible text-bearing element.
async function layoutProblems(view) {
  return view.page.evaluate(() => {
    const problems = [];
    const width = document.documentElement.clientWidth;
    if (document.documentElement.scrollWidth > width) problems.push(`page scrolls sideways: ${document.documentElement.scrollWidth}`);
    const visible = (element) => element.getClientRects().length > 0 && getComputedStyle(element).visibility !== 'hidden';
    const describe = (element) => `${element.tagName.toLowerCase()}${element.id ? `#${element.id}` : ''}.${element.className}`;
    for (const element of document.querySelectorAll('body *')) {
      if (!visible(element) || element.closest('svg')) continue;
      const box = element.getBoundingClientRect();
      if (box.left < -0.5 || box.right > width + 0.5) problems.push(`${describe(element)} leaves the window sideways`);
      const style = getComputedStyle(element);
      if (element.children.length === 0 && element.textContent.trim() && style.overflow !== 'hidden' &&
          element.scrollWidth > element.clientWidth + 1 && style.display !== 'inline') {
        problems.push(`${describe(element)} text is cut off`);
      }
    }
    const blocks = [...document.querySelector('.page').children].filter(visible);
    for (let i = 1; i < blocks.length; i += 1) {
      const above = blocks[i - 1].getBoundingClientRect();
      const below = blocks[i].getBoundingClientRect();
      if (below.top < above.bottom - 0.5) problems.push(`${describe(blocks[i])} overlaps ${describe(blocks[i - 1])}`);
    }
    for (const dialog of document.querySelectorAll('.cg-modal, .modal')) {
      if (!visible(dialog)) continue;
      const box = dialog.getBoundingClientRect();
      if (box.top < 0 || box.bottom > window.innerHeight || dialog.scrollHeight > dialog.clientHeight + 1) {
        problems.push(`${describe(dialog)} does not fit the window`);
      }
    }
    return problems;
  });
}

describe('the page fits the 400 × 780 window', () => {
  const longLog = Array.from({ length: 31 }, (_, n) => ({
    timestamp: Date.UTC(2025, 2, 14, 8, n), type: 'name', label: 'Full name',
    original: 'Alexandra-Catherine Montgomery-Smithson the Third', twin: 'x'.repeat(40), platform: 'ChatGPT',
  }));
  const cases = [
    { name: 'everything shown', state: snapshot({
      settings: { totalRedacted: 4294967295, totalUncloaked: 4294967295, totalPrompts: 4294967295 },
      needsAccessibility: true, launchAtLoginSupported: true, chatgpt: chatgptMissing }), dismissGate: true },
    { name: 'switches off and locked', state: snapshot({ settings: { enabled: false, review: false, remember: false } }),
      features: { policy: { has: { protect: true, review: true, remember: true }, protectByEntities: true } } },
    { name: 'a full activity log', activity: { log: longLog }, openLog: true },
    { name: 'the event details', activity: { log: longLog }, openLog: true, details: true },
    { name: 'the gate, missing', query: '?gate=missing' },
    { name: 'the gate, ready', query: '?gate=ready' },
    {
      name: 'the AI Model card with an own model, its servers, cloaking settings and guide',
      record: featuresRecord({
        managed: true,
        detection: { mode: 'local', baseUrl: 'http://127.0.0.1:1234', model: 'llama-3.1-nemotron-70b-instruct-hf-q4_k_m',
          strategy: { email: 'generalize', medicalCondition: 'keep' } },
        inUse: { kind: 'builtin', note: 'Your model did not answer. Check it again to use it.' },
      }),
      replies: { model_status: { value: { ok: false, reason: 'a-very-long-reason-given-by-the-sidecar-without-spaces',
        models: [] } } },
      open: ['#lmHelp', '#lmStrategy summary', '#advancedToggle', '#lmUrlHelp'],
    },
  ];
  for (const { name, state, activity, features, record, replies, open = [], query, openLog, details, dismissGate }
    of cases) {
    test(name, async (t) => {
      const view = await openDashboard(harness, t, {
        state, activity, features: record, replies, query, contextOptions: { reducedMotion: 'reduce' },
      });
      assert.deepEqual(view.page.viewportSize(), WINDOW);
      if (dismissGate) await view.page.click('#cgLaterBtn');
      if (features) await raiseFeatures(view, features);
      for (const selector of open) await view.page.click(selector);
      if (openLog) await view.page.click('#logToggleBtn');
      await view.settle();
      if (details) await view.page.locator('.log-info').first().click();
      await view.page.evaluate(() => document.fonts.ready);
      assert.deepEqual(await layoutProblems(view), []);
      await view.expectClean();
    });
  }
});

// ---- The sidecar's heartbeat ----

// Counts every change of the page's tree from now on.
async function watchMutations(view) {
  await view.page.evaluate(() => {
    window.__mutations = [];
    new MutationObserver((records) => {
      for (const record of records) {
        const target = record.target.nodeType === Node.ELEMENT_NODE ? record.target : record.target.parentElement;
        window.__mutations.push(`${record.type} ${target?.id || target?.className || target?.tagName}`);
      }
    }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  });
}
const mutations = (view) => view.page.evaluate(() => window.__mutations);

describe('the heartbeat: the features are loaded when the sidecar becomes ready, not on every ready', () => {
  const readies = (count) => Array.from({ length: count }, () => ({ status: 'ready' }));
  const cases = [
    { name: 'ready at boot, then 30 ready events', boot: 'ready', events: readies(30), fetches: 1 },
    { name: 'starting at boot, then 30 ready events', boot: 'starting', events: [{ status: 'starting' }, ...readies(30)],
      fetches: 2 },
    { name: 'a restart between the readies', boot: 'ready',
      events: [...readies(10), { status: 'error', message: 'exited' }, { status: 'starting' }, ...readies(20)],
      fetches: 2 },
  ];
  // The cloaking selections on show, an entity listed, the advanced settings open.
  const record = featuresRecord({
    managed: true,
    detection: { mode: 'local', model: 'qwen2.5:7b', strategy: { email: 'generalize' } },
    entities: { entries: [{ id: 'e1', value: 'Project Falcon', category: 'Projects', substitute: '' }], categories: [] },
  });
  for (const { name, boot, events, fetches } of cases) {
    test(name, async (t) => {
      const view = await openDashboard(harness, t, {
        state: snapshot({ sidecar: { status: boot } }),
        features: record,
        replies: { model_status: { value: { ok: true, models: ['qwen2.5:7b'] } } },
      });
      await view.page.click('#advancedToggle');
      await view.page.click('#lmStrategy summary');
      const select = view.page.locator('#lmStrategyBody select').first();
      await select.focus();
      await view.page.evaluate(() => { window.__focused = document.activeElement; });
      await view.settle();
      await watchMutations(view);
      const engineLines = [];
      for (const status of events) {
        await view.emit('sidecar-status', status);
        await view.settle();
        engineLines.push(await textOf(view, '#detailEngine'));
      }
      await view.emit('sidecar-status', { status: 'ready' });
      await view.settle();
      assert.equal(view.bridge.invocations('get_desktop_features').length, fetches);
      assert.equal(await view.page.evaluate(() => document.activeElement === window.__focused && window.__focused.isConnected),
        true, 'the focused selection keeps the focus');
      const changed = (await mutations(view)).filter((line) => !/detailEngine|dotEngine|protection/.test(line));
      assert.deepEqual(changed, [], 'nothing but the engine lines was redrawn');
      assert.equal(engineLines.at(-1), 'Ready');
      await view.expectClean();
    });
  }

  test('a steady heartbeat rewrites nothing at all', async (t) => {
    const view = await openDashboard(harness, t);
    await watchMutations(view);
    for (let i = 0; i < 30; i += 1) await view.emit('sidecar-status', { status: 'ready' });
    await view.settle();
    assert.deepEqual(await mutations(view), []);
    assert.equal(view.bridge.invocations('get_desktop_features').length, 1);
  });

  test('a record that changed while the sidecar restarted is applied', async (t) => {
    const view = await openDashboard(harness, t);
    assert.equal(await isShown(view, '#advancedToggle'), false);
    view.bridge.reply('get_desktop_features', { value: featuresRecord({ managed: true }) });
    await view.emit('sidecar-status', { status: 'starting' });
    await view.emit('sidecar-status', { status: 'ready' });
    await view.settle();
    assert.equal(view.bridge.invocations('get_desktop_features').length, 2);
    assert.equal(await isShown(view, '#advancedToggle'), true);
    await view.expectClean();
  });
});

// ---- Protection at a glance ----

const notConnected = Object.freeze({ installed: true, running: true, cdpReady: false, portBlocked: false });
const closedChatgpt = Object.freeze({ installed: true, running: false, cdpReady: false, portBlocked: false });

async function protectionLine(view) {
  return view.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const action = $('protectionAction');
    const text = $('protectionText');
    return {
      line: text.textContent,
      tone: $('protectionBar').dataset.tone,
      dot: ['ok', 'warn', 'bad'].filter((tone) => $('protectionDot').classList.contains(tone)).join(' '),
      action: action.hidden ? null : action.textContent,
      cut: text.scrollWidth > text.clientWidth + 1,
    };
  });
}

// Where the line and the first card sit: the same in every state.
async function topLayout(view) {
  return view.page.evaluate(() => ['protectionBar', 'protectCard']
    .map((id) => document.getElementById(id).getBoundingClientRect())
    .map((box) => [box.top, box.height]));
}

describe('one line at the top says whether ChatGPT is protected, and when not, why and what to do', () => {
  const cases = [
    { name: 'protected', state: snapshot(),
      shows: { line: 'ChatGPT is protected', tone: 'ok', action: null } },
    { name: 'the engine in error', state: snapshot({ sidecar: { status: 'error', message: 'no node' } }),
      shows: { line: 'Not protected: the PII engine failed', tone: 'bad', action: null },
      recover: (view) => view.emit('sidecar-status', { status: 'ready' }) },
    { name: 'the engine loading its model', state: snapshot({ sidecar: { status: 'loadingModel' } }),
      shows: { line: 'Protection is starting…', tone: 'warn', action: null },
      recover: (view) => view.emit('sidecar-status', { status: 'ready' }) },
    { name: 'ChatGPT missing', state: snapshot({ chatgpt: chatgptMissing }), dismissGate: true,
      shows: { line: 'Not protected: no ChatGPT app', tone: 'bad', action: 'Get ChatGPT' }, opensGate: true },
    { name: 'ChatGPT missing on Linux', state: snapshot({ chatgpt: chatgptMissing, os: 'linux' }), dismissGate: true,
      shows: { line: 'Not protected: no browser', tone: 'bad', action: 'Get a browser' }, opensGate: true },
    { name: 'ChatGPT closed', state: snapshot({ chatgpt: closedChatgpt }),
      shows: { line: 'ChatGPT is not open', tone: 'warn', action: 'Open ChatGPT' }, command: 'refresh_chatgpt' },
    { name: 'the interceptor inactive', state: snapshot({ chatgpt: notConnected }),
      shows: { line: 'Not protected: not connected', tone: 'bad', action: 'Restart protection' },
      command: 'refresh_chatgpt' },
    { name: 'protection switched off', state: snapshot({ settings: { enabled: false } }),
      shows: { line: 'Not protected: protection is switched off', tone: 'bad', action: null },
      recover: async (view) => {
        await view.page.click('#protectSwitch');
        await view.settle();
      } },
  ];
  for (const { name, state, dismissGate, shows, opensGate, command, recover } of cases) {
    test(name, async (t) => {
      const view = await openDashboard(harness, t, {
        state, replies: { refresh_chatgpt: { value: chatgptReady } }, contextOptions: { reducedMotion: 'reduce' },
      });
      if (dismissGate) {
        await view.page.click('#cgLaterBtn');
        await view.page.clock.runFor(200);
        assert.equal(await view.page.evaluate(() => document.activeElement.id), 'protectionAction',
          'focus goes to the line\'s action when the gate is put off');
      }
      assert.deepEqual(await protectionLine(view), { ...shows, dot: shows.tone, cut: false });
      assert.equal(await attribute(view, '#protectionText', 'role'), 'status');
      const layout = await topLayout(view);

      if (opensGate) {
        await view.page.click('#protectionAction');
        assert.equal(await view.page.locator('#cgScrim').isVisible(), true);
        return;
      }
      if (command) {
        await view.page.click('#protectionAction');
        await view.settle();
        assert.deepEqual(view.bridge.invocations(command).map((call) => call.args), [{}]);
      } else if (recover) {
        await recover(view);
      }
      await view.settle();
      assert.deepEqual(await protectionLine(view),
        { line: 'ChatGPT is protected', tone: 'ok', dot: 'ok', action: null, cut: false });
      assert.deepEqual(await topLayout(view), layout, 'nothing of the layout moved');
      await view.expectClean();
    });
  }

  test('the line follows the events the System card follows', async (t) => {
    const view = await openDashboard(harness, t);
    const steps = [
      ['sidecar-status', { status: 'stopped' }, 'Not protected: the PII engine stopped', 'Stopped'],
      ['sidecar-status', { status: 'ready' }, 'ChatGPT is protected', 'Ready'],
      ['chatgpt-status', notConnected, 'Not protected: not connected', 'Inactive'],
      ['chatgpt-status', chatgptReady, 'ChatGPT is protected', 'Active'],
    ];
    for (const [event, payload, line, system] of steps) {
      await view.emit(event, payload);
      assert.equal(await textOf(view, '#protectionText'), line, `${event} ${JSON.stringify(payload)}`);
      const detail = event === 'sidecar-status' ? '#detailEngine' : '#detailInterceptor';
      assert.equal(await textOf(view, detail), system);
    }
    await view.expectClean();
  });
});

// ---- Contrast ----

describe('every text reads at 4.5:1 against its background (3:1 when large)', () => {
  const log = Array.from({ length: 6 }, (_, n) => entry(n, { platform: 'ChatGPT' }));
  const cases = [
    { name: 'protected, switches on, the activity log open', activity: { log }, openLog: true,
      state: snapshot({ launchAtLoginSupported: true, settings: { totalRedacted: 1234 } }) },
    { name: 'switches off, ChatGPT missing, an empty log (Clear Session disabled)', openLog: true, dismissGate: true,
      state: snapshot({ needsAccessibility: true, launchAtLoginSupported: true, chatgpt: chatgptMissing,
        settings: { enabled: false, review: false, remember: false, launchAtLogin: false } }) },
    { name: 'starting, ChatGPT closed', state: snapshot({ sidecar: { status: 'starting' }, chatgpt: closedChatgpt }) },
    { name: 'the event details', activity: { log }, openLog: true, details: true },
    { name: 'the gate, missing', state: snapshot({ chatgpt: chatgptMissing }) },
    { name: 'the gate, missing, on Linux', state: snapshot({ chatgpt: chatgptMissing, os: 'linux' }) },
    { name: 'the gate, ready', query: '?gate=ready' },
    { name: 'switches locked by the organisation', state: snapshot({ settings: { enabled: false } }),
      features: { policy: { has: { protect: true, review: true, remember: true }, protectByEntities: true } } },
    {
      name: 'the AI Model card with an own model, its status, cloaking settings and guide; custom entities',
      record: featuresRecord({
        managed: true,
        detection: { mode: 'local', model: 'qwen2.5:7b', strategy: { email: 'generalize' } },
        inUse: { kind: 'builtin', note: 'Your model did not answer. Check it again to use it.' },
        entities: { entries: [{ id: 'e1', value: 'Project Falcon', category: 'Projects', substitute: 'Kestrel' },
          { id: 'e2', value: 'Bravo', category: 'Custom', substitute: '' }], categories: ['Projects'] },
      }),
      replies: { model_status: { value: { ok: false, reason: 'origin-blocked', models: [] } } },
      open: ['#advancedToggle', '#lmStrategy summary', '#lmHelp', '#lmUrlHelp'],
    },
  ];
  for (const { name, state, activity, features, record, replies, open = [], query, openLog, details, dismissGate }
    of cases) {
    test(name, async (t) => {
      const view = await openDashboard(harness, t, {
        state, activity, features: record, replies, query, contextOptions: { reducedMotion: 'reduce' },
      });
      if (dismissGate) {
        await view.page.click('#cgLaterBtn');
        await view.page.clock.runFor(200);
      }
      if (features) await raiseFeatures(view, features);
      for (const selector of open) await view.page.click(selector);
      if (openLog) await view.page.click('#logToggleBtn');
      await view.settle();
      if (details) await view.page.locator('.log-info').first().click();
      assert.deepEqual(await contrastProblems(view), []);
      await view.expectClean();
    });
  }
});
