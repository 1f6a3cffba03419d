// What the dashboard's tests share: records shaped like the application's, and opening
// the page at the main window's size with the stand-in bridge answering them.
import assert from 'node:assert/strict';

import { CATEGORIES } from '../../sidecar/lib/categories.mjs';

// The rank ladder as the application resolves it.
const LADDER = [
  [1, 'Initiate', 0, 0x9ca3af, 0x6b7280, 0x94a3b8],
  [2, 'Apprentice Cloaker', 10, 0xf59e0b, 0xb45309, 0xd97706],
  [3, 'Shadow Adept', 50, 0xe2e8f0, 0x94a3b8, 0xcbd5e1],
  [4, 'Phantom Agent', 150, 0xfde68a, 0xb8860b, 0xf59e0b],
  [5, 'Cipher Sentinel', 400, 0x5eead4, 0x0d7377, 0x14b8a6],
  [6, 'Master of Disguise', 1000, 0xc4b5fd, 0x7c3aed, 0x8b5cf6],
  [7, '007 Level Cloaking', 2500, 0x93c5fd, 0x1d4ed8, 0x3b82f6],
  [8, 'Cloak Grandmaster', 6000, 0xfca5a5, 0xb91c1c, 0xef4444],
  [9, 'Privacy Legend', 15000, 0xfcd34d, 0xf472b6, 0xf59e0b],
].map(([tier, name, threshold, ring0, ring1, accent]) => ({ tier, name, threshold, ring0, ring1, accent }));

export function resolveRank(total) {
  let index = 0;
  while (index + 1 < LADDER.length && LADDER[index + 1].threshold <= total) index += 1;
  const rank = LADDER[index];
  if (index === LADDER.length - 1) {
    return { rank, index, progress: 1, remaining: 0, isMax: true, total };
  }
  const next = LADDER[index + 1];
  const progress = Math.min(1, (total - rank.threshold) / (next.threshold - rank.threshold));
  return { rank, index, next, progress, remaining: next.threshold - total, isMax: false, total };
}

export function settings(overrides = {}) {
  return {
    enabled: true,
    review: true,
    remember: true,
    revealInBubbles: false,
    launchAtLogin: true,
    toldTray: false,
    totalRedacted: 0,
    totalUncloaked: 0,
    totalPrompts: 0,
    ...overrides,
  };
}

export const chatgptReady = Object.freeze({ installed: true, running: true, cdpReady: true, portBlocked: false });
export const chatgptMissing = Object.freeze({ installed: false, running: false, cdpReady: false, portBlocked: false });

export function snapshot({ settings: given = {}, sidecar = { status: 'ready' }, chatgpt = chatgptReady, ...rest } = {}) {
  const current = settings(given);
  return {
    settings: current,
    sidecar,
    chatgpt,
    rank: resolveRank(current.totalRedacted),
    needsAccessibility: false,
    launchAtLoginSupported: false,
    ...rest,
  };
}

// The categories of private data and their options, as the sidecar lists them.
export { CATEGORIES };

// The sidecar's features record: no organisation policy, the built-in model detecting.
// `policy.has` is merged member by member, `detection` over the saved defaults.
export function features({ policy = {}, detection = {}, ...rest } = {}) {
  const { has = {}, ...values } = policy;
  return {
    managed: false,
    policy: {
      has: { protect: false, review: false, remember: false, detection: false, entities: false, ...has },
      protectByEntities: false,
      ...values,
    },
    entities: { entries: [], categories: [] },
    detection: {
      mode: 'builtin', baseUrl: 'http://127.0.0.1:11434', model: '', apiKey: '', timeoutMs: 60000, strategy: {},
      testedAt: 0, ...detection,
    },
    inUse: { kind: 'builtin' },
    categories: CATEGORIES,
    engine: 'builtin',
    remembering: true,
    ...rest,
  };
}

// An activity entry as the sidecar records it.
export function entry(n, overrides = {}) {
  return {
    timestamp: Date.UTC(2025, 2, 14, 8, n % 60),
    type: 'email',
    label: 'Email',
    original: `person${n}@example.com`,
    twin: `twin${n}@example.org`,
    ...overrides,
  };
}

export const WINDOW = Object.freeze({ width: 400, height: 780 });

// The dashboard at the main window's size; `state` answers get_state (a snapshot, or
// any reply the stand-in bridge takes), `activity` answers get_activity and `features`
// get_desktop_features (a features record, or any reply the bridge takes). Unless `settle`
// is false (an answer is held back), every call of the boot has been answered on return.
// The page's clock is fake and stands still until a test moves it (view.page.clock), so
// that no poll slips into what a test expects.
export async function openDashboard(harness, t, {
  query = '', state = snapshot(), activity = { log: [] }, features: record = features(), replies = {},
  contextOptions = {}, settle = true, clock = true, ...options
} = {}) {
  const reply = (answer) => (typeof answer === 'function' || 'value' in Object(answer) || 'error' in Object(answer)
    ? answer : { value: answer });
  const view = await harness.open(`index.html${query}`, {
    replies: {
      get_state: reply(state),
      get_activity: typeof activity === 'function' ? activity : { value: activity },
      get_desktop_features: reply(record),
      set_protect: { value: null },
      set_review: { value: null },
      set_remember: { value: null },
      set_launch_at_login: { value: null },
      open_url: { value: null },
      send_feedback: { value: null },
      request_pro: { value: null },
      grant_accessibility: { value: null },
      quit: { value: null },
      clear_session: { value: {} },
      refresh_chatgpt: { value: chatgptMissing },
      ...replies,
    },
    contextOptions: { viewport: WINDOW, locale: 'en-US', timezoneId: 'UTC', ...contextOptions },
    clock,
    ...options,
  });
  t.after(() => view.close());
  if (settle) await view.settle();
  return view;
}

// The AI Model card reads the features record and the model server's state on its own,
// at boot and every 3 seconds; the commands of the rest of the dashboard are the others.
const PANEL_READS = new Set(['get_desktop_features', 'model_status']);
export const dashboardCalls = (view) => view.bridge.invocations().filter((call) => !PANEL_READS.has(call.name));
export const commandNames = (view) => dashboardCalls(view).map((call) => call.name);

export async function textOf(view, selector) {
  return view.page.locator(selector).textContent();
}

export async function isShown(view, selector) {
  return view.page.locator(selector).isVisible();
}

export async function attribute(view, selector, name) {
  return view.page.locator(selector).getAttribute(name);
}

export async function dotTone(view, selector) {
  const classes = (await attribute(view, selector, 'class')).split(/\s+/);
  assert.ok(classes.includes('dot'), `${selector} is a dot`);
  const tones = classes.filter((name) => ['ok', 'warn', 'bad'].includes(name));
  assert.equal(tones.length, 1, `${selector} has one tone: ${classes.join(' ')}`);
  return tones[0];
}

// Computed colours come back as rgb(r, g, b).
export const rgb = (hex) => `rgb(${[1, 3, 5].map((at) => parseInt(hex.slice(at, at + 2), 16)).join(', ')})`;

export async function style(view, selector, property) {
  return view.page.locator(selector).evaluate((element, name) => getComputedStyle(element)[name], property);
}

// Sends the document event the features loader raises.
export async function raiseFeatures(view, features) {
  await view.page.evaluate((detail) => document.dispatchEvent(new CustomEvent('nw-features', { detail })), features);
  await view.settle();
}

// ---- The switches ----

export const PROTECT_ON = "Detect and cloak private data with substitute data before it's sent to AI.";
export const PROTECT_OFF = 'Sensitive information will be sent to AI without cloaking.';
export const REVIEW_ON = "Confirm private data that should be cloaked with substitutes before it's sent to AI.";
export const REVIEW_OFF = 'Preview detected private data and choose which items to cloak before each prompt is sent.';
export const REMEMBER_ON = 'Cloak private data with the same substitute data for every session with an AI.';
export const REMEMBER_OFF = "You'll be asked about every piece of detected private data each time a prompt is sent.";

// What each switch shows for a value: [selector, attribute or null for text, on, off].
export const SWITCHES = {
  protect: {
    element: '#protectSwitch', card: '#protectCard', command: 'set_protect', stored: 'enabled',
    shows: [
      ['#protectTitle', null, 'Protect', 'Not Protected'],
      ['#protectSwitch', 'aria-label', 'Protect', 'Not Protected'],
      ['#protectSub', null, PROTECT_ON, PROTECT_OFF],
    ],
  },
  review: {
    element: '#reviewSwitch', card: '#reviewCard', command: 'set_review', stored: 'review',
    shows: [['#reviewSub', null, REVIEW_ON, REVIEW_OFF]],
  },
  remember: {
    element: '#rememberSwitch', card: '#rememberCard', command: 'set_remember', stored: 'remember',
    shows: [['#rememberSub', null, REMEMBER_ON, REMEMBER_OFF]],
  },
  login: {
    element: '#loginSwitch', card: '#loginLine', command: 'set_launch_at_login', stored: 'launchAtLogin',
    shows: [['#detailLogin', null, 'On at sign-in', 'Off']],
  },
};

export async function expectSwitch(view, key, on) {
  const parts = SWITCHES[key];
  const value = String(on);
  assert.equal(await attribute(view, parts.element, 'data-on'), value, `${key} switch`);
  assert.equal(await attribute(view, parts.element, 'aria-checked'), value, `${key} aria-checked`);
  assert.equal(await attribute(view, parts.card, 'data-on'), value, `${key} card`);
  for (const [selector, name, whenOn, whenOff] of parts.shows) {
    const shown = name === null ? await textOf(view, selector) : await attribute(view, selector, name);
    assert.equal(shown, on ? whenOn : whenOff, `${selector} ${name ?? 'text'}`);
  }
  if (key === 'login') assert.equal(await dotTone(view, '#dotLogin'), on ? 'ok' : 'warn');
  if (key === 'protect') {
    assert.equal(await style(view, '#protectIcon', 'backgroundColor'),
      on ? 'rgba(0, 117, 120, 0.1)' : 'rgba(203, 213, 225, 0.4)');
  }
}


// ---- Contrast ----

// Every shown text of the page whose colour, against what is drawn behind it, reads
// below WCAG AA: 4.5:1 for small text, 3:1 from 24 px (18.66 px bold). The background is
// composed in the browser from the element's ancestors (their colours and the stops of
// their gradients, each stop taken as a possible background; opacity included); running
// transitions are finished first. Returns "text (selector): ratio < floor" lines.
export async function contrastProblems(view) {
  return view.page.evaluate(() => {
    for (const animation of document.getAnimations()) animation.finish();
    const parse = (value) => {
      const match = value.match(/rgba?\(([^)]+)\)/);
      if (!match) return null;
      const [r, g, b, a = 1] = match[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return [r, g, b, a];
    };
    const over = ([r, g, b, a], [R, G, B]) => [r * a + R * (1 - a), g * a + G * (1 - a), b * a + B * (1 - a)];
    const luminance = (colour) => {
      const [r, g, b] = colour.map((channel) => {
        const c = channel / 255;
        return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const ratio = (one, two) => {
      const [dark, light] = [luminance(one), luminance(two)].sort((x, y) => x - y);
      return (light + 0.05) / (dark + 0.05);
    };
    // Possible backgrounds behind `element`, composed from the root down.
    const backgrounds = (element) => {
      const chain = [];
      for (let node = element; node; node = node.parentElement) chain.unshift(node);
      let layers = [[255, 255, 255]];
      for (const node of chain) {
        const style = getComputedStyle(node);
        const opacity = Number(style.opacity);
        const colour = parse(style.backgroundColor);
        if (colour && colour[3] > 0) layers = layers.map((below) => over([...colour.slice(0, 3), colour[3] * opacity], below));
        const stops = [...style.backgroundImage.matchAll(/rgba?\([^)]+\)/g)].map((stop) => parse(stop[0]));
        if (style.backgroundImage.includes('gradient') && stops.length > 0) {
          layers = layers.flatMap((below) => stops.map((stop) => over([...stop.slice(0, 3), stop[3] * opacity], below)));
        }
      }
      return layers;
    };
    const shown = (element) => element.getClientRects().length > 0 && getComputedStyle(element).visibility !== 'hidden';
    const name = (element) => `${element.tagName.toLowerCase()}${element.id ? `#${element.id}` : ''}` +
      `${typeof element.className === 'string' && element.className ? `.${element.className.split(/\s+/).join('.')}` : ''}`;
    const problems = [];
    for (const element of document.querySelectorAll('body *')) {
      if (!shown(element) || element.closest('svg, [aria-hidden="true"], select, option, script, style')) continue;
      const own = [...element.childNodes].filter((node) => node.nodeType === Node.TEXT_NODE && node.textContent.trim());
      if (own.length === 0) continue;
      const style = getComputedStyle(element);
      let opacity = 1;
      for (let node = element; node; node = node.parentElement) opacity *= Number(getComputedStyle(node).opacity);
      const colour = parse(style.color);
      const size = parseFloat(style.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
      const floor = large ? 3 : 4.5;
      const worst = Math.min(...backgrounds(element).map((behind) =>
        ratio(over([...colour.slice(0, 3), colour[3] * opacity], behind), behind)));
      if (worst < floor) {
        problems.push(`"${own[0].textContent.trim().slice(0, 40)}" (${name(element)}, ${size}px): ` +
          `${worst.toFixed(2)} < ${floor}`);
      }
    }
    return problems;
  });
}
