#!/usr/bin/env node
// Benchmark of the spreadsheet reader in headless Chromium against SheetJS (xlsx) and
// PapaParse, the development packages pinned in ../package-lock.json: a generated sheet
// of 10 000 rows by 3 columns, as XLSX (written the way spreadsheet programs write it,
// and once more as SheetJS writes it) and as CSV. Each job turns the file's bytes or
// text into rows of strings; the libraries get the same job. Reports the median time of
// each and the ratios. Not a test: nothing here passes or fails on time.
//
//   node bench/sheet-bench.mjs [rounds]      (from tests/pages; default 25 rounds)
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

import { startHarness } from '../harness.mjs';
import { SCRIPT, row, sharedXml, xlsx } from '../sheet-support.mjs';

const require = createRequire(import.meta.url);
const XLSX = require('xlsx');
const ROUNDS = Number(process.argv[2] ?? 25);
const WARM_UP = 5;
const ROWS = 10000;

// ---- The sheet ---------------------------------------------------------------------------

const TYPES = ['Person', 'Project code', 'Customer', 'Place', 'Product'];
const data = [['Name', 'Type', 'Replacement']];
for (let n = 1; n < ROWS; n += 1) {
  // Every tenth name holds a comma, so that the CSV quotes it.
  const name = n % 10 === 0 ? `Lovelace, Ada ${n}` : `Ada Lovelace ${n}`;
  data.push([name, TYPES[n % TYPES.length], n % 4 === 0 ? '' : `Grace Hopper ${n}`]);
}

function spreadsheetXlsx() {
  const strings = new Map();
  const index = (text) => {
    if (!strings.has(text)) strings.set(text, strings.size);
    return strings.get(text);
  };
  const letters = ['A', 'B', 'C'];
  let rows = '';
  data.forEach((cells, at) => {
    const number = at + 1;
    rows += row(number, cells.map((text, column) => (text === ''
      ? ''
      : `<c r="${letters[column]}${number}" t="s"><v>${index(text)}</v></c>`)));
  });
  const escape = (text) => text.replace(/&/g, '&amp;').replace(/</g, '&lt;');
  return xlsx({
    shared: sharedXml([...strings.keys()].map((text) => `<si><t>${escape(text)}</t></si>`)),
    sheets: { 'sheet1.xml': rows },
  });
}

function sheetJsXlsx() {
  const book = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(book, XLSX.utils.aoa_to_sheet(data), 'Entities');
  return new Uint8Array(XLSX.write(book, { type: 'array', bookType: 'xlsx', compression: true }));
}

const quote = (text) => (/[",\r\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text);
const csv = `${data.map((cells) => cells.map(quote).join(',')).join('\r\n')}\r\n`;

// ---- The page ------------------------------------------------------------------------------

const modules = path.join(path.dirname(require.resolve('xlsx/package.json')), '..');
const files = {
  'bench.html': '<!doctype html><html><head><meta charset="utf-8"><title>bench</title>' +
    `<script src="${SCRIPT}" defer></script><script src="xlsx.full.min.js" defer></script>` +
    '<script src="papaparse.min.js" defer></script></head><body></body></html>',
  'xlsx.full.min.js': readFileSync(path.join(modules, 'xlsx/dist/xlsx.full.min.js')),
  'papaparse.min.js': readFileSync(path.join(modules, 'papaparse/papaparse.min.js')),
  'spreadsheet.xlsx': spreadsheetXlsx(),
  'sheetjs.xlsx': sheetJsXlsx(),
  'sheet.csv': csv,
};

// Runs in the page: every job once per round, after a warm-up; the times of each, and
// whether every job's rows equal the reader's. Each round runs the jobs in another
// (seeded) order, so that the garbage one job leaves is collected during every other job
// alike rather than always during the one after it. The
// page's clock is coarse (0.1 ms), so the short CSV jobs are timed ten runs at a time.
async function runJobs({ rounds, warmUp }) {
  const fetchBytes = async (name) => new Uint8Array(await (await fetch(name)).arrayBuffer());
  const spreadsheet = await fetchBytes('spreadsheet.xlsx');
  const sheetjsFile = await fetchBytes('sheetjs.xlsx');
  const text = await (await fetch('sheet.csv')).text();
  const { NimbusWardSheet: reader, XLSX: sheetJs, Papa: papa } = window;

  const sheetJsRows = (bytes) => {
    const book = sheetJs.read(bytes, { type: 'array' });
    const first = book.Sheets[book.SheetNames[0]];
    return sheetJs.utils.sheet_to_json(first, { header: 1, raw: false, defval: '', blankrows: false });
  };
  const jobs = {
    'readXlsx, spreadsheet-style file': () => reader.readXlsx(spreadsheet),
    'SheetJS, spreadsheet-style file': () => sheetJsRows(spreadsheet),
    'readXlsx, SheetJS-written file': () => reader.readXlsx(sheetjsFile),
    'SheetJS, SheetJS-written file': () => sheetJsRows(sheetjsFile),
    'parseCsv, sniffed': () => reader.parseCsv(text),
    'PapaParse, guessed': () => papa.parse(text, { skipEmptyLines: true }).data,
    'parseCsv, comma given': () => reader.parseCsv(text, ','),
    'PapaParse, comma given': () => papa.parse(text, { delimiter: ',', skipEmptyLines: true }).data,
  };

  const reference = JSON.stringify(await reader.readXlsx(spreadsheet));
  const agree = {};
  for (const [name, job] of Object.entries(jobs)) agree[name] = JSON.stringify(await job()) === reference;

  const times = Object.fromEntries(Object.keys(jobs).map((name) => [name, []]));
  const list = Object.entries(jobs);
  let seed = 12345;
  const random = () => {
    seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
    return seed / 4294967296;
  };
  for (let round = 0; round < warmUp + rounds; round += 1) {
    for (let at = list.length - 1; at > 0; at -= 1) {
      const other = Math.floor(random() * (at + 1));
      [list[at], list[other]] = [list[other], list[at]];
    }
    for (const [name, job] of list) {
      const runs = name.includes('xlsx') || name.includes('SheetJS') ? 1 : 10;
      const start = performance.now();
      for (let run = 0; run < runs; run += 1) await job();
      const took = (performance.now() - start) / runs;
      if (round >= warmUp) times[name].push(took);
    }
  }
  return { times, agree, rows: JSON.parse(reference).length };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

const harness = await startHarness({ files });
try {
  const view = await harness.open('bench.html');
  const browser = harness.browser.version();
  const { times, agree, rows } = await view.page.evaluate(runJobs, { rounds: ROUNDS, warmUp: WARM_UP });
  await view.expectClean();
  await view.close();

  const versions = ['xlsx', 'papaparse'].map((name) => `${name} ${require(`${name}/package.json`).version}`);
  console.log(`Chromium ${browser}, ${versions.join(', ')}; ${rows} rows x 3 columns; ` +
    `XLSX ${files['spreadsheet.xlsx'].length} and ${files['sheetjs.xlsx'].length} bytes, CSV ${csv.length} characters; ` +
    `median of ${ROUNDS} rounds after ${WARM_UP} warm-up rounds`);
  const medians = {};
  for (const [name, values] of Object.entries(times)) {
    medians[name] = median(values);
    console.log(`  ${name.padEnd(36)} ${medians[name].toFixed(2).padStart(8)} ms   rows equal the reader's: ${agree[name] ? 'yes' : 'NO'}`);
  }
  const ratio = (theirs, ours) => `${(medians[theirs] / medians[ours]).toFixed(2)}x`;
  console.log('Speed-up of the reader (their median / ours; goal: at least 2x SheetJS, at least 1x PapaParse):');
  console.log(`  readXlsx vs SheetJS, spreadsheet-style file  ${ratio('SheetJS, spreadsheet-style file', 'readXlsx, spreadsheet-style file')}`);
  console.log(`  readXlsx vs SheetJS, SheetJS-written file    ${ratio('SheetJS, SheetJS-written file', 'readXlsx, SheetJS-written file')}`);
  console.log(`  parseCsv vs PapaParse, sniffed/guessed       ${ratio('PapaParse, guessed', 'parseCsv, sniffed')}`);
  console.log(`  parseCsv vs PapaParse, comma given           ${ratio('PapaParse, comma given', 'parseCsv, comma given')}`);
} finally {
  await harness.close();
}
