#!/usr/bin/env node
// Benchmark of the dashboard's custom-entities card and of the spreadsheet reader on large
// inputs, in headless Chromium with the stand-in bridge answering through the sidecar's
// own features record. Not a test: nothing here passes or fails on time. Prints:
//
// - import: main-thread time of importing N rows (from the click on Import to the list
//   drawn from the answer), into an empty list and into a list of N/2 entries;
// - search: main-thread time of one keystroke in the search field over N entries;
// - reader: time, longest main-thread block and peak memory of the renderer while the
//   reader takes a 60 MiB file of blank lines and one of a quoted field never closed.
//
// Beside each, a floor measured in the same run: for import, sending the same list through
// the bridge again and receiving the answer, drawing nothing; for search, a bare loop over the same entries' texts; for the
// reader, reading the file's bytes once and counting its line breaks.
//
//   node bench/entities-bench.mjs [card|reader] [sizes…]   (from tests/pages; default both
//                                                          parts, sizes 1000 10000)
//   PAGES_DIR=/other/pages node bench/entities-bench.mjs    (another version of the pages)
import { readFileSync, readdirSync } from 'node:fs';

import { Features } from '../../../sidecar/lib/features.mjs';
import { interpretPolicy } from '../../../sidecar/lib/policy.mjs';
import { openDashboard } from '../dashboard-support.mjs';
import { PAGES_DIR, startHarness } from '../harness.mjs';

const ARGS = process.argv.slice(2);
const PARTS = ARGS.filter((arg) => arg === 'card' || arg === 'reader');
const SIZES = ARGS.map(Number).filter((n) => n > 0);
if (SIZES.length === 0) SIZES.push(1000, 10000);
const KEYSTROKES = 9;
const MiB = 1024 * 1024;
const READER_BYTES = 60 * MiB;

const entry = (at) => ({ id: `u${at}`, value: `Term ${at}`, category: 'Custom', substitute: '' });

function sidecarFeatures(count) {
  const record = (value) => ({ value, state: 'stored', async save(next) { this.value = next; } });
  return new Features({
    policy: interpretPolicy({ entities: [] }),
    detection: record(null),
    entities: record({ entries: Array.from({ length: count }, (_, at) => entry(at)), categories: [] }),
  });
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

const noTest = { after() {} };

// Main-thread time of the page's renderer (CDP's TaskDuration), in milliseconds.
async function mainThread(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  return metrics.find((metric) => metric.name === 'TaskDuration').value * 1000;
}

async function openCard(harness, listed) {
  const features = sidecarFeatures(listed);
  const view = await openDashboard(harness, noTest, {
    clock: false,
    replies: {
      get_desktop_features: () => ({ value: features.record() }),
      set_entities: async ({ list }) => ({ value: await features.setEntities(list) }),
    },
  });
  await view.page.click('#advancedToggle');
  await view.settle();
  const cdp = await view.context.newCDPSession(view.page);
  await cdp.send('Performance.enable');
  return { view, features, cdp };
}

async function importRows(harness, rows, listed) {
  const { view, cdp } = await openCard(harness, listed);
  try {
    // Half the table is listed already (when the list is not empty), in another case.
    const lines = Array.from({ length: rows }, (_, at) => (listed > 0 && at % 2 === 0 ? `TERM ${at / 2}` : `New term ${at}`));
    await view.page.setInputFiles('#entityFile',
      { name: 'terms.csv', mimeType: 'text/csv', buffer: Buffer.from(['Entity', ...lines].join('\n')) });
    await view.page.waitForSelector('#entityImport:not([hidden])');
    await view.settle();
    const before = await mainThread(cdp);
    // Clicked from a task of its own: a page that blocks for long must not time the click out.
    await view.page.$eval('#entityImportGo', (button) => { setTimeout(() => button.click(), 0); });
    await view.page.waitForFunction(() => document.getElementById('entityNote').textContent !== '', null,
      { timeout: 600000, polling: 100 });
    await view.settle();
    const took = (await mainThread(cdp)) - before;
    // The same list sent again through the bridge and its answer received, drawing nothing.
    const sent = view.bridge.invocations('set_entities').at(-1).args.list;
    const resend = await mainThread(cdp);
    await view.page.evaluate(async (list) => {
      await window.nimbus.invoke('set_entities', { list });
    }, sent);
    const floor = (await mainThread(cdp)) - resend;
    return { took, floor, shown: await view.page.textContent('#entityNote') };
  } finally {
    await view.close();
  }
}

async function searchKeystrokes(harness, listed) {
  const { view, cdp } = await openCard(harness, listed);
  try {
    const times = [];
    const queries = ['t', 'te', 'term', 'term ', 'term 1', 'term 12', 'term 123', 'term 12', ''];
    for (let round = 0; round < KEYSTROKES; round += 1) {
      const query = queries[round % queries.length];
      const before = await mainThread(cdp);
      await view.page.evaluate((typed) => new Promise((resolve) => {
        const search = document.getElementById('entitySearch');
        search.value = typed;
        search.dispatchEvent(new Event('input', { bubbles: true }));
        // Drawn and painted: the frame after the one that showed it.
        requestAnimationFrame(() => requestAnimationFrame(() => resolve()));
      }), query);
      times.push((await mainThread(cdp)) - before);
    }
    // The same frames with nothing typed: what any keystroke costs here.
    const idle = [];
    for (let round = 0; round < KEYSTROKES; round += 1) {
      const before = await mainThread(cdp);
      await view.page.evaluate(() => new Promise((resolve) => {
        requestAnimationFrame(() => requestAnimationFrame(() => resolve()));
      }));
      idle.push((await mainThread(cdp)) - before);
    }
    const loop = await view.page.evaluate((count) => {
      const texts = Array.from({ length: count }, (_, at) => `term ${at}\u0000custom\u0000`);
      const start = performance.now();
      let found = 0;
      for (const text of texts) if (text.includes('term 12')) found += 1;
      return { took: performance.now() - start, found };
    }, listed);
    return { took: median(times), worst: Math.max(...times), idle: median(idle), loop: loop.took };
  } finally {
    await view.close();
  }
}

// ---- The reader on 60 MiB files ------------------------------------------------------

// Resident memory of the renderers this process started (through the browser), in bytes.
function rendererBytes(ancestor) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(name));
    } catch {
      // Gone meanwhile.
    }
  }
  let total = 0;
  const walk = (pid) => {
    for (const child of children.get(pid) ?? []) {
      try {
        if (readFileSync(`/proc/${child}/cmdline`, 'utf8').includes('--type=renderer')) {
          const rss = readFileSync(`/proc/${child}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/);
          if (rss) total += Number(rss[1]) * 1024;
        }
      } catch {
        // Gone meanwhile.
      }
      walk(child);
    }
  };
  walk(ancestor);
  return total;
}

const READER_FILES = {
  'blank lines': "'\\n'.repeat(size)",
  'a quoted field never closed': "'\"' + 'x'.repeat(size - 1)",
};

async function readerRuns(harness) {
  const { pid } = process;
  const results = [];
  for (const [name, make] of Object.entries(READER_FILES)) {
    for (const job of ['floor', 'reader']) {
      const view = await harness.open('sheet.html');
      try {
        const cdp = await view.context.newCDPSession(view.page);
        await view.page.evaluate(`window.__file = new File([${make.replaceAll('size', String(READER_BYTES))}], 'big.csv')`);
        await cdp.send('HeapProfiler.collectGarbage');
        const base = pid ? rendererBytes(pid) : 0;
        let peak = base;
        const sampler = setInterval(() => {
          if (pid) peak = Math.max(peak, rendererBytes(pid));
        }, 20);
        const outcome = await view.page.evaluate(async (kind) => {
          // The longest gap between two turns of a message loop: the longest block.
          let longest = 0;
          let last = performance.now();
          let ticking = true;
          const channel = new MessageChannel();
          channel.port1.onmessage = () => {
            const now = performance.now();
            longest = Math.max(longest, now - last);
            last = now;
            if (ticking) channel.port2.postMessage(null);
          };
          channel.port2.postMessage(null);
          const sheet = window.NimbusWardSheet;
          const file = window.__file;
          const start = performance.now();
          let said;
          try {
            if (kind === 'floor') {
              const bytes = new Uint8Array(await file.arrayBuffer());
              let lines = 0;
              for (let at = 0; at < bytes.length; at += 1) if (bytes[at] === 10) lines += 1;
              said = `${lines} line breaks`;
            } else if (typeof sheet.readTable === 'function') {
              const { rows, cut } = await sheet.readTable(file);
              said = `${rows.length} rows, cut: ${cut}`;
            } else {
              said = `${(await sheet.readFile(file)).length} rows`;
            }
          } catch (error) {
            said = `${error.name}: ${error.message}`;
          }
          const took = performance.now() - start;
          ticking = false;
          await new Promise((resolve) => setTimeout(resolve, 50));
          return { took, longest, said };
        }, job);
        clearInterval(sampler);
        results.push({ name, job, ...outcome, peak: peak - base });
      } finally {
        await view.close();
      }
    }
  }
  return results;
}

// ---- Run -----------------------------------------------------------------------------

const harness = await startHarness({
  files: {
    'sheet.html': '<!doctype html><html><head><meta charset="utf-8"><title>sheet</title>' +
      '<script src="nimbus-sheet.js" defer></script></head><body></body></html>',
  },
});
const ms = (value) => `${value.toFixed(1).padStart(8)} ms`;
try {
  console.log(`Chromium ${harness.browser.version()}; pages from ${PAGES_DIR}`);
  if (PARTS.length === 0 || PARTS.includes('card')) await cardRuns(harness);
  if (PARTS.length === 0 || PARTS.includes('reader')) await printReaderRuns(harness);
} finally {
  await harness.close();
}

async function cardRuns(harness) {
  console.log('Import (main-thread time from the click on Import to the list drawn; floor: the same list sent again and its answer received)');
  for (const rows of SIZES) {
    // Into a list of half as many entries, so that the sidecar's limit of 10 000 holds.
    for (const listed of [0, rows / 2]) {
      const { took, floor, shown } = await importRows(harness, rows, listed);
      console.log(`  ${String(rows).padStart(6)} rows into ${String(listed).padStart(6)} entries ${ms(took)}   floor ${ms(floor)}   (${shown})`);
    }
  }
  console.log(`Search (main-thread time of one keystroke to the frame drawn, median and worst of ${KEYSTROKES}; ` +
    'floors: the same frames with no keystroke, a bare loop over the entries\' texts)');
  for (const listed of SIZES) {
    const { took, worst, idle, loop } = await searchKeystrokes(harness, listed);
    console.log(`  ${String(listed).padStart(6)} entries ${ms(took)}  worst ${ms(worst)}   floors ${ms(idle)} ${ms(loop)}`);
  }
}

async function printReaderRuns(harness) {
  console.log(`Reader, ${READER_BYTES / MiB} MiB files (time; longest main-thread block; renderer's peak resident ` +
    'memory above its level before; floor: the bytes read once and their line breaks counted)');
  for (const { name, job, took, longest, peak, said } of await readerRuns(harness)) {
    console.log(`  ${name.padEnd(28)} ${job.padEnd(6)} ${ms(took)}   block ${ms(longest)}   peak +${(peak / MiB).toFixed(0).padStart(5)} MiB   (${said})`);
  }
}
