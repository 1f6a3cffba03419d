// The page-test harness itself: what it reports as a problem, and that its stand-in
// bridge answers, fails and delivers events the way the application's bridge does.
// Small pages of its own are served beside the real ones, under the same policy.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { startHarness } from './harness.mjs';

const page = (script, extra = '') =>
  `<!doctype html><html><head><meta charset="utf-8"><title>fixture</title>${extra}` +
  `${script ? `<script src="${script}" defer></script>` : ''}</head><body></body></html>`;

const files = {
  'clean.html': page('clean.js', '<style>body { color: red; }</style>'),
  'clean.js': 'document.body.dataset.ran = "yes";',
  'inline.html': page(null, '<script>document.title = "ran";</script>'),
  'throws.html': page('throws.js'),
  'throws.js': 'throw new Error("thrown by the page");',
  'unhandled.html': page('unhandled.js'),
  'unhandled.js': 'window.nimbus.invoke("refused");',
  'missing.html': page(null, '<link rel="stylesheet" href="absent.css">'),
  'timer.html': page('timer.js'),
  'timer.js': `
    window.nimbus.invoke('loaded', { search: location.search });
    setTimeout(() => window.nimbus.invoke('late'), 1000);`,
  'bridge.html': page('bridge.js'),
  'bridge.js': `
    window.nimbus.listen('tick', (envelope) => window.nimbus.invoke('seen', envelope));
    const probe = window.__probe;
    Promise.allSettled([
      window.nimbus.invoke('echo', { n: 1 }),
      window.nimbus.invoke('refused'),
      window.nimbus.invoke('nobody_answers'),
      window.nimbus.closeWindow(),
    ]).then((outcomes) => window.nimbus.invoke('report', {
      probe,
      outcomes: outcomes.map((o) => (o.status === 'fulfilled' ? { value: o.value } : { error: o.reason })),
    }));`,
};

let harness;
before(async () => {
  harness = await startHarness({ files });
});
after(() => harness?.close());

async function open(t, name, options) {
  const view = await harness.open(name, options);
  t.after(() => view.close());
  return view;
}

describe('problems a page runs into are reported', () => {
  const cases = [
    { file: 'clean.html', problem: null },
    { file: 'inline.html', problem: /^CSP violation: .*script-src/ },
    { file: 'throws.html', problem: /^page error: .*thrown by the page/ },
    { file: 'unhandled.html', problem: /^page error: .*\bno$/ },
    { file: 'missing.html', problem: /^failed request: .*absent\.css 404/ },
  ];
  for (const { file, problem } of cases) {
    test(file, async (t) => {
      const view = await open(t, file, { replies: { refused: { error: 'no' } } });
      await view.settle();
      if (problem === null) {
        assert.equal(await view.page.locator('body').getAttribute('data-ran'), 'yes');
        await view.expectClean();
      } else {
        assert.ok(view.problems().some((text) => problem.test(text)), view.problems().join('\n') || 'no problem');
        await assert.rejects(view.expectClean(), assert.AssertionError);
      }
    });
  }
});

test('pages are served with the application\'s policy', async (t) => {
  const view = await open(t, 'clean.html');
  assert.equal(view.response.headers()['content-security-policy'], harness.policy);
  assert.match(harness.policy, /script-src 'self'/);
  assert.match(harness.policy, /form-action 'none'/);
});

test('the stand-in bridge answers, fails, records and delivers events', async (t) => {
  const view = await open(t, 'bridge.html', {
    globals: { __probe: { set: 'before the page ran' } },
    replies: {
      echo: (args) => ({ value: { got: args } }),
      refused: { error: 'not allowed' },
      report: { value: null },
      seen: { value: null },
    },
    closeWindow: { error: 'window is gone' },
  });
  const report = await view.bridge.waitForCall((call) => call.name === 'report');
  assert.deepEqual(report.args, {
    probe: { set: 'before the page ran' },
    outcomes: [
      { value: { got: { n: 1 } } },
      { error: 'not allowed' },
      { error: 'unknown command: nobody_answers' },
      { error: 'window is gone' },
    ],
  });
  assert.deepEqual(view.bridge.invocations('refused'), [{ kind: 'invoke', name: 'refused', args: {} }]);
  assert.equal(view.bridge.closeCalls, 1);

  await view.emit('tick', { count: 2 });
  const seen = await view.bridge.waitForCall((call) => call.name === 'seen');
  assert.deepEqual(seen.args, { event: 'tick', payload: { count: 2 } });

  view.bridge.reply('echo', { value: 'changed' });
  assert.equal(await view.page.evaluate(() => window.nimbus.invoke('echo')), 'changed');
  assert.equal(await view.page.evaluate(() => Object.isFrozen(window.nimbus)), true);
  await view.expectClean();
});

test('a page on the fake clock: its timers wait for the test, settling does not', async (t) => {
  const view = await open(t, 'timer.html?x=1', { clock: true, replies: { loaded: { value: null }, late: { value: null } } });
  await view.settle();
  assert.deepEqual(view.bridge.invocations().map((call) => [call.name, call.args]), [['loaded', { search: '?x=1' }]]);
  await view.page.clock.runFor(999);
  await view.settle();
  assert.equal(view.bridge.invocations('late').length, 0);
  await view.page.clock.runFor(1);
  await view.settle();
  assert.equal(view.bridge.invocations('late').length, 1);
  await view.expectClean();
});
