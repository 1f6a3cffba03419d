// Seeded fuzzing of the spreadsheet reader: mutated XLSX files (ZIP structure, DEFLATE
// data and the markup of stored parts) and random delimited text. Whatever the input,
// the reader answers with well-formed rows or fails with its own SheetError. Chromium
// reads a share of the same files and must come to the same outcome as Node (with this
// seed: the platforms' streams differ on bytes after the end of DEFLATE data, which
// Chromium refuses and Node ignores, and none of these files has such bytes).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startHarness } from './harness.mjs';
import { SCRIPT, fuzzCsvTexts, fuzzFiles, literalCsv, loadSheet, random, shapeProblem } from './sheet-support.mjs';

const SEED = 0x5eed1e55;
const FILES = 3000;
const TEXTS = 3000;
const IN_BROWSER = 600;

const sheet = loadSheet();

// The outcome of one read, as comparable text: the rows, or the error's code.
function describeOutcome(result) {
  if (result.error) return `error ${result.code}`;
  return `rows ${JSON.stringify(result.rows)}`;
}

async function readInNode(bytes) {
  try {
    return { rows: await sheet.readXlsx(bytes) };
  } catch (error) {
    if (!(error instanceof sheet.SheetError)) throw error;
    return { error: 'SheetError', code: error.code };
  }
}

test(`${FILES} mutated XLSX files: rows or the reader's own error`, { timeout: 120000 }, async () => {
  const files = fuzzFiles(SEED, FILES);
  const codes = new Map();
  let read = 0;
  for (const [index, bytes] of files.entries()) {
    let result;
    try {
      result = await readInNode(bytes);
    } catch (error) {
      assert.fail(`file ${index} of seed ${SEED}: ${error?.stack ?? error}`);
    }
    if (result.error) {
      codes.set(result.code, (codes.get(result.code) ?? 0) + 1);
    } else {
      read += 1;
      assert.equal(shapeProblem(result.rows), null, `file ${index} of seed ${SEED}`);
    }
  }
  // The mutations must reach past the first checks: every kind of outcome turns up.
  assert.ok(read > FILES / 10, `only ${read} files read`);
  for (const code of ['not-xlsx', 'corrupt', 'too-large']) assert.ok(codes.get(code) > 0, `no ${code}: ${[...codes]}`);
});

test(`${TEXTS} random delimited texts: the rows of a literal character-by-character reading`, () => {
  for (const [index, text] of fuzzCsvTexts(SEED, TEXTS).entries()) {
    for (const delimiter of [undefined, '\t']) {
      let rows;
      try {
        rows = sheet.parseCsv(text, delimiter);
      } catch (error) {
        assert.fail(`text ${index} ${JSON.stringify(text)}: ${error?.stack ?? error}`);
      }
      assert.equal(shapeProblem(rows), null, `text ${index} ${JSON.stringify(text)}`);
      assert.deepEqual(rows, literalCsv(text, delimiter), `text ${index} ${JSON.stringify(text)}`);
    }
  }
});

test(`${TEXTS} random delimited texts cut into random pieces read as they do whole`, () => {
  const rand = random(SEED ^ 0x9e3779b9);
  for (const [index, text] of fuzzCsvTexts(SEED, TEXTS).entries()) {
    // Cuts anywhere, a doubled quote, a CRLF and the byte-order mark included.
    const pieces = [];
    let from = 0;
    while (from < text.length) {
      const to = Math.min(text.length, from + 1 + Math.floor(rand() * 4));
      pieces.push(text.slice(from, to));
      from = to;
    }
    for (const delimiter of [undefined, '\t']) {
      assert.deepEqual(sheet.parseCsv(pieces, delimiter), literalCsv(text, delimiter),
        `text ${index} ${JSON.stringify(pieces)}`);
    }
  }
});

let harness;
let view;
before(async () => {
  harness = await startHarness({
    files: {
      'sheet.html': '<!doctype html><html><head><meta charset="utf-8"><title>sheet</title>' +
        `<script src="${SCRIPT}" defer></script></head><body></body></html>`,
    },
  });
  view = await harness.open('sheet.html');
});
after(async () => {
  await view?.close();
  await harness?.close();
});

test(`${IN_BROWSER} of the mutated files in Chromium end as they do in Node`, { timeout: 120000 }, async () => {
  const files = fuzzFiles(SEED, IN_BROWSER);
  const inBrowser = await view.page.evaluate(async (encoded) => {
    const sheet = window.NimbusWardSheet;
    const results = [];
    for (const text of encoded) {
      const bytes = Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
      try {
        results.push({ rows: await sheet.readXlsx(bytes) });
      } catch (error) {
        results.push(error instanceof sheet.SheetError
          ? { error: 'SheetError', code: error.code }
          : { error: String(error?.stack ?? error), code: 'foreign' });
      }
    }
    return results;
  }, files.map((bytes) => Buffer.from(bytes).toString('base64')));

  for (const [index, bytes] of files.entries()) {
    const browser = inBrowser[index];
    assert.equal(browser.error ?? 'SheetError', 'SheetError', `file ${index}: ${browser.error}`);
    assert.equal(describeOutcome(browser), describeOutcome(await readInNode(bytes)), `file ${index} of seed ${SEED}`);
  }
  await view.expectClean();
});
