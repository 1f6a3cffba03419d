// The spreadsheet reader in headless Chromium, loaded the way the dashboard loads it (a
// script of the pages folder, under the application's policy) and decompressing with
// the browser's own DecompressionStream. Same fixtures as the Node tests.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { startHarness } from './harness.mjs';
import {
  CSV_CASES, FILE_CASES, JUNK_AFTER_DEFLATE, SCRIPT, XLSX_CASES, XLSX_FAILURES, numberedLines,
} from './sheet-support.mjs';

const fixtures = {};
const serve = (name, bytes) => {
  fixtures[`fixtures/${name}`] = bytes;
  return `fixtures/${name}`;
};
const xlsxCases = XLSX_CASES.map(([name, build, rows], at) => ({ name, url: serve(`case-${at}.xlsx`, build()), rows }));
const xlsxFailures = [...XLSX_FAILURES, JUNK_AFTER_DEFLATE].map(([name, build, code], at) => ({ name, url: serve(`failure-${at}.xlsx`, build()), code }));
const fileCases = FILE_CASES.map(([name, fileName, content, expected], at) => ({
  name,
  fileName,
  url: serve(`file-${at}`, typeof content === 'function' ? content() : Buffer.from(content)),
  expected,
}));

const files = {
  'sheet.html': '<!doctype html><html><head><meta charset="utf-8"><title>sheet</title>' +
    `<script src="${SCRIPT}" defer></script></head><body></body></html>`,
  ...fixtures,
};

let harness;
let view;
before(async () => {
  harness = await startHarness({ files });
  view = await harness.open('sheet.html');
});
after(async () => {
  await view?.close();
  await harness?.close();
});

// Runs one read in the page: { rows } or { error, code }, error being "SheetError" for
// the reader's own.
function read(job) {
  return view.page.evaluate(async ({ kind, url, name, text, delimiter }) => {
    const sheet = window.NimbusWardSheet;
    try {
      let rows;
      if (kind === 'csv') {
        rows = sheet.parseCsv(text, delimiter ?? undefined);
      } else {
        const bytes = await (await fetch(url)).arrayBuffer();
        rows = kind === 'xlsx' ? await sheet.readXlsx(bytes) : await sheet.readFile(new File([bytes], name));
      }
      return { rows };
    } catch (error) {
      return { error: error instanceof sheet.SheetError ? 'SheetError' : String(error?.stack ?? error), code: error?.code };
    }
  }, job);
}

test('the script defines a frozen window.NimbusWardSheet under the page policy', async () => {
  const shape = await view.page.evaluate(() => {
    const sheet = window.NimbusWardSheet;
    return {
      frozen: Object.isFrozen(sheet),
      functions: ['readFile', 'readXlsx', 'parseCsv'].map((name) => typeof sheet[name]),
      maxRows: sheet.MAX_ROWS,
      rawDeflate: (() => { try { new DecompressionStream('deflate-raw'); return true; } catch { return false; } })(),
    };
  });
  assert.deepEqual(shape, { frozen: true, functions: ['function', 'function', 'function'], maxRows: 10000, rawDeflate: true });
  await view.expectClean();
});

describe('parseCsv in Chromium', () => {
  for (const [name, text, delimiter, rows] of CSV_CASES) {
    test(name, async () => {
      assert.deepEqual(await read({ kind: 'csv', text, delimiter: delimiter ?? null }), { rows });
    });
  }

  test('keeps the first MAX_ROWS rows', async () => {
    const { rows } = await read({ kind: 'csv', text: numberedLines(10003), delimiter: null });
    assert.deepEqual([rows.length, rows[0], rows.at(-1)], [10000, ['r1'], ['r10000']]);
  });
});

describe('readXlsx in Chromium', () => {
  for (const { name, url, rows } of xlsxCases) {
    test(name, async () => {
      assert.deepEqual(await read({ kind: 'xlsx', url }), { rows });
    });
  }

  for (const { name, url, code } of xlsxFailures) {
    test(`fails cleanly: ${name}`, async () => {
      assert.deepEqual(await read({ kind: 'xlsx', url }), { error: 'SheetError', code });
    });
  }
});

describe('readFile in Chromium, with File objects', () => {
  for (const { name, fileName, url, expected } of fileCases) {
    test(name, async () => {
      const outcome = await read({ kind: 'file', url, name: fileName });
      assert.deepEqual(outcome, Array.isArray(expected) ? { rows: expected } : { error: 'SheetError', code: expected.code });
    });
  }
});

test('readTable reads a File a slice at a time: characters and quoted line breaks cut between slices', async () => {
  const outcome = await view.page.evaluate(async () => {
    const sheet = window.NimbusWardSheet;
    // About 600 KB: several slices, each cut inside some two-byte character or quoted field.
    const rows = Array.from({ length: 9000 }, (_, n) => `"${'é'.repeat(20 + (n % 7))}${n}\n${'x'.repeat(n % 13)}",ü${n}`);
    const text = rows.join('\r\n');
    const table = await sheet.readTable(new File([text], 'many.csv'));
    const whole = sheet.parseCsv(text);
    return {
      bytes: new Blob([text]).size,
      rows: table.rows.length,
      cut: table.cut,
      same: JSON.stringify(table.rows) === JSON.stringify(whole),
      last: table.rows.at(-1),
    };
  });
  assert.ok(outcome.bytes > 512 * 1024, `${outcome.bytes} bytes`);
  assert.deepEqual({ ...outcome, bytes: 0 },
    { bytes: 0, rows: 9000, cut: null, same: true, last: [`${'é'.repeat(20 + (8999 % 7))}8999\n${'x'.repeat(8999 % 13)}`, 'ü8999'] });
});

test('nothing went wrong in the page', async () => {
  await view.expectClean();
});
