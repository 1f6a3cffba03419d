// Shared harness for the page tests: Debian's Chromium driven headless through
// playwright-core, the pages served from a loopback HTTP server under the application's
// Content-Security-Policy, and a stand-in for the application bridge (`window.nimbus`)
// that records what the page asks and answers from a per-test table.
//
//   const harness = await startHarness();
//   after(() => harness.close());
//   const view = await harness.open('notice.html', {
//     globals: { __notice: { title: 'Hi' } },         // window.__notice = {...}; before page scripts
//     replies: { get_state: { value: {} }, quit: { error: 'no' }, other: (args) => ({ value: args }) },
//     closeWindow: { error: 'refused' },               // default: resolves with null
//   });
//   await view.page.click('#close');
//   await view.settle();                               // every bridge call answered and handled
//   view.bridge.calls                                  // [{ kind: 'close' }, { kind: 'invoke', name, args }]
//   await view.emit('stats', { cloaked: 3 });          // listeners get { event, payload }
//   harness.open('index.html?gate=ready', { clock: true })  // then view.page.clock.runFor(ms)
//   await view.expectClean();                          // no page error, CSP violation or failed load
//
// Nothing is downloaded: the browser is /usr/bin/chromium (scripts/deps.sh), and
// playwright-core comes pinned from tests/pages/package-lock.json (scripts/page-test-deps.sh).

import assert from 'node:assert/strict';
import { EventEmitter } from 'node:events';
import { readFileSync } from 'node:fs';
import { readFile, realpath } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceRoot = path.resolve(here, '../..');

export const PAGES_DIR = path.resolve(process.env.PAGES_DIR ?? path.join(sourceRoot, 'pages'));
export const CHROMIUM = '/usr/bin/chromium';

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// The one copy of the policy is the application's own header constant; the pages are
// tested under exactly what the application serves them with.
const POLICY_SOURCE = path.join(sourceRoot, 'src/shell/gtk/page_scheme.hpp');

export function readContentSecurityPolicy(file = POLICY_SOURCE) {
  const source = readFileSync(file, 'utf8');
  const declaration = source.match(/kContentSecurityPolicy\s*=\s*((?:"(?:[^"\\]|\\.)*"\s*)+);/);
  if (!declaration) throw new Error(`no kContentSecurityPolicy string in ${file}`);
  const policy = [...declaration[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((literal) => literal[1]).join('');
  if (!/\bscript-src\b/.test(policy)) throw new Error(`unexpected policy in ${file}: ${policy}`);
  return policy;
}

export const CONTENT_SECURITY_POLICY = readContentSecurityPolicy();

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.ico': 'image/x-icon',
  '.woff2': 'font/woff2',
};

// Serves `root` (and any extra in-memory files, which win) on 127.0.0.1, every answer
// with the policy header. Paths that leave the folder are not found.
async function startServer(root, extraFiles) {
  const realRoot = await realpath(root);
  const server = http.createServer(async (request, response) => {
    const headers = { 'Content-Security-Policy': CONTENT_SECURITY_POLICY, 'Cache-Control': 'no-store' };
    try {
      const name = decodeURIComponent(new URL(request.url, 'http://host').pathname).replace(/^\/+/, '');
      if (name === 'favicon.ico') {
        // Chromium asks every site for one; the application's web view does not.
        response.writeHead(204, headers);
        response.end();
        return;
      }
      let body;
      if (Object.hasOwn(extraFiles, name)) {
        body = Buffer.from(extraFiles[name]);
      } else {
        const file = await realpath(path.join(realRoot, name));
        if (!file.startsWith(realRoot + path.sep)) throw new Error('outside the pages folder');
        body = await readFile(file);
      }
      const type = CONTENT_TYPES[path.extname(name).toLowerCase()] ?? 'application/octet-stream';
      response.writeHead(200, { ...headers, 'Content-Type': type, 'Content-Length': body.length });
      response.end(body);
    } catch {
      response.writeHead(404, { ...headers, 'Content-Type': 'text/plain' });
      response.end('not found');
    }
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

// Runs in the page before any of its scripts: the stand-in bridge. Shaped like the
// application's (frozen, non-writable `window.nimbus`; replies travel as JSON; events
// reach listeners as { event, payload }), but every call goes to the test through the
// `__nimbusHarness` binding. `__nimbusHarnessIdle` lets the test wait until every call
// has been answered and the page has handled the answer.
function installStubBridge() {
  const report = window.__nimbusHarness;
  const listeners = new Map();
  let pending = 0;
  let idleWaiters = [];
  // A message round trip rather than a timer: tests that fake the page's clock hold
  // its timers, not its message queue.
  const afterTasks = () => new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
  const flushIdle = () => {
    if (pending !== 0) return;
    const waiters = idleWaiters;
    idleWaiters = [];
    // A task later, so that rejections nobody handled have been reported.
    afterTasks().then(() => waiters.forEach((resolve) => resolve()));
  };
  const post = (message) => {
    pending += 1;
    const answer = report(JSON.stringify(message)).then((text) => JSON.parse(text));
    answer.catch(() => {}).finally(() => {
      pending -= 1;
      afterTasks().then(flushIdle);
    });
    return answer.then((reply) => ('error' in reply ? Promise.reject(reply.error) : reply.value));
  };
  const nimbus = {
    invoke(name, args = {}) {
      return post({ kind: 'invoke', name, args });
    },
    listen(name, handler) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return () => listeners.get(name).delete(handler);
    },
    closeWindow() {
      return post({ kind: 'close' });
    },
    __dispatch(name, envelope) {
      for (const handler of listeners.get(name) || []) {
        try { handler(envelope); } catch (error) { console.error(error); }
      }
    },
  };
  Object.defineProperty(window, 'nimbus', { value: Object.freeze(nimbus) });
  Object.defineProperty(window, '__nimbusHarnessIdle', {
    value: () => new Promise((resolve) => {
      idleWaiters.push(resolve);
      flushIdle();
    }),
  });
  document.addEventListener('securitypolicyviolation', (event) => {
    report(JSON.stringify({
      kind: 'csp',
      directive: event.effectiveDirective,
      blocked: event.blockedURI,
      source: `${event.sourceFile}:${event.lineNumber}`,
    }));
  }, true);
}

// The test's side of the bridge: every call in order, answered from the reply table.
class StubBridge extends EventEmitter {
  constructor({ replies = {}, closeWindow = { value: null } } = {}) {
    super();
    this.replies = new Map(Object.entries(replies));
    this.closeReply = closeWindow;
    this.calls = [];
  }

  // Sets or replaces the answer to `name`: { value }, { error }, or a function of the
  // arguments returning either (or a promise of one, to hold the page waiting).
  reply(name, answer) {
    this.replies.set(name, answer);
  }

  invocations(name) {
    return this.calls.filter((call) => call.kind === 'invoke' && (name === undefined || call.name === name));
  }

  get closeCalls() {
    return this.calls.filter((call) => call.kind === 'close').length;
  }

  // Resolves with the first call (already made or still to come) that `matches`.
  waitForCall(matches) {
    const found = this.calls.find(matches);
    if (found) return Promise.resolve(found);
    return new Promise((resolve) => {
      const check = (call) => {
        if (!matches(call)) return;
        this.off('call', check);
        resolve(call);
      };
      this.on('call', check);
    });
  }

  async answer(call) {
    this.calls.push(call);
    this.emit('call', call);
    let answer;
    if (call.kind === 'close') {
      answer = this.closeReply;
    } else if (this.replies.has(call.name)) {
      answer = this.replies.get(call.name);
    } else {
      answer = { error: `unknown command: ${call.name}` };
    }
    if (typeof answer === 'function') answer = await answer(call.args, call);
    if (answer === null || typeof answer !== 'object' || !('value' in answer || 'error' in answer)) {
      throw new Error(`reply to ${call.kind} ${call.name ?? ''} must be { value } or { error }`);
    }
    return 'error' in answer ? { error: answer.error } : { value: answer.value ?? null };
  }
}

class PageView {
  constructor(context, page, bridge) {
    this.context = context;
    this.page = page;
    this.bridge = bridge;
    this.response = null;
    this.pageErrors = [];
    this.cspViolations = [];
    this.failedRequests = [];
    this.consoleErrors = [];
  }

  // Every bridge call answered and handled by the page, and a task more.
  async settle() {
    await this.page.evaluate(() => window.__nimbusHarnessIdle());
  }

  // Sends a back-end event to the page's listeners, as the application does.
  async emit(event, payload) {
    await this.page.evaluate(
      ([name, envelope]) => window.nimbus.__dispatch(name, envelope),
      [event, { event, payload }],
    );
  }

  problems() {
    return [
      ...this.pageErrors.map((text) => `page error: ${text}`),
      ...this.cspViolations.map((text) => `CSP violation: ${text}`),
      ...this.failedRequests.map((text) => `failed request: ${text}`),
    ];
  }

  async expectClean() {
    await this.settle();
    assert.deepEqual(this.problems(), [], 'the page ran into problems');
  }

  async close() {
    await this.context.close();
  }
}

export async function startHarness({ pagesDir = PAGES_DIR, files = {} } = {}) {
  const { server, origin } = await startServer(pagesDir, files);
  let browser;
  try {
    // Playwright gives the browser a fresh temporary --user-data-dir and removes it on close.
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      chromiumSandbox: false,
      args: CHROMIUM_ARGS,
      env: { ...process.env, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD: '1' },
    });
  } catch (error) {
    server.close();
    throw error;
  }

  return {
    origin,
    browser,
    policy: CONTENT_SECURITY_POLICY,

    // Opens `pageName` (a query string may follow) in a context of its own (fresh
    // storage) and waits for its load event. `globals` become "window.<name> = <JSON>;"
    // scripts and `initScripts` run as given, both before the page's own scripts;
    // `contextOptions` go to Playwright (for instance { reducedMotion: 'reduce' });
    // `clock: true` gives the page a paused fake clock (view.page.clock) before it loads.
    async open(pageName, {
      globals = {}, initScripts = [], replies, closeWindow, contextOptions = {}, clock = false,
    } = {}) {
      const context = await browser.newContext({ viewport: { width: 384, height: 150 }, ...contextOptions });
      const page = await context.newPage();
      const bridge = new StubBridge({ replies, closeWindow });
      const view = new PageView(context, page, bridge);

      page.on('pageerror', (error) => view.pageErrors.push(error?.stack || String(error)));
      page.on('console', (message) => {
        if (message.type() !== 'error') return;
        view.consoleErrors.push(message.text());
        if (/Content Security Policy/i.test(message.text())) view.cspViolations.push(message.text());
      });
      page.on('requestfailed', (request) => view.failedRequests.push(`${request.url()} ${request.failure()?.errorText}`));
      page.on('response', (response) => {
        if (response.status() >= 400) view.failedRequests.push(`${response.url()} ${response.status()}`);
      });

      await context.exposeBinding('__nimbusHarness', async (_source, text) => {
        const message = JSON.parse(text);
        if (message.kind === 'csp') {
          view.cspViolations.push(`${message.directive} blocked ${message.blocked} at ${message.source}`);
          return null;
        }
        try {
          return JSON.stringify(await bridge.answer(message));
        } catch (error) {
          view.pageErrors.push(`stub bridge: ${error.message}`);
          throw error;
        }
      });
      await context.addInitScript(installStubBridge);
      for (const [name, value] of Object.entries(globals)) {
        await context.addInitScript({ content: `window.${name} = ${JSON.stringify(value)};` });
      }
      for (const content of initScripts) await context.addInitScript({ content });
      if (clock) {
        await page.clock.install({ time: new Date('2025-03-14T09:26:53') });
        await page.clock.pauseAt(new Date('2025-03-14T09:27:00'));
      }

      view.response = await page.goto(`${origin}/${pageName}`, { waitUntil: 'load' });
      return view;
    },

    async close() {
      await browser.close();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
