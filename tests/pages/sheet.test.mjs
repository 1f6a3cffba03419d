// The spreadsheet reader in Node: delimited text, XLSX files, choosing by file name, the
// row clean-up, and every bound a hostile file runs into. The same fixtures are read in
// Chromium by sheet-browser.test.mjs.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import vm from 'node:vm';

import {
  CONTACTS, CSV_CASES, FILE_CASES, XLSX_CASES, XLSX_FAILURES, ZlibDecompressionStream,
  fileLike, inflating, loadSheet, manyRowsXlsx, numberedLines, relsXml, row, shapeProblem, v, xlsx, zip,
} from './sheet-support.mjs';

const sheet = loadSheet();
const { SheetError } = sheet;

async function failure(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  assert.fail('expected the read to fail');
}

describe('parseCsv', () => {
  for (const [name, text, delimiter, rows] of CSV_CASES) {
    test(name, () => {
      assert.deepEqual(sheet.parseCsv(text, delimiter), rows);
    });
  }

  test('keeps the first MAX_ROWS rows that have text', () => {
    const rows = sheet.parseCsv(`\n\n${numberedLines(10005)}`);
    assert.equal(sheet.MAX_ROWS, 10000);
    assert.equal(rows.length, 10000);
    assert.deepEqual(rows[0], ['r1']);
    assert.deepEqual(rows.at(-1), ['r10000']);
  });

  test('blank rows count neither towards MAX_ROWS nor towards the width', () => {
    const text = numberedLines(10000).replaceAll('\n', '\n ,,\n');
    const rows = sheet.parseCsv(text);
    assert.equal(rows.length, 10000);
    assert.deepEqual(rows.at(-1), ['r10000']);
  });

  test('a row wider than the column limit fails as too large', () => {
    assert.throws(() => sheet.parseCsv(`${','.repeat(sheet.LIMITS.columns)}x`),
      (error) => error instanceof SheetError && error.code === 'too-large');
    assert.equal(sheet.parseCsv(`${','.repeat(sheet.LIMITS.columns - 1)}x`)[0].length, sheet.LIMITS.columns);
  });

  test('a padded grid beyond the cell limit fails as too large', () => {
    // One row of 16384 fields, then 300 short rows: 301 * 16384 cells once padded.
    const text = `${'x,'.repeat(sheet.LIMITS.columns - 1)}x\n${'y\n'.repeat(300)}`;
    assert.throws(() => sheet.parseCsv(text), (error) => error instanceof SheetError && error.code === 'too-large');
  });

  test('text that is not a string is read as its string', () => {
    assert.deepEqual(sheet.parseCsv(undefined), []);
    assert.deepEqual(sheet.parseCsv(42), [['42']]);
  });
});

describe('readXlsx', () => {
  for (const [name, build, rows] of XLSX_CASES) {
    test(name, async () => {
      assert.deepEqual(await sheet.readXlsx(build()), rows);
    });
  }

  test('takes an ArrayBuffer (of any realm), a Uint8Array or a view into a larger buffer, and nothing else', async () => {
    const file = XLSX_CASES[0][1]();
    const padded = new Uint8Array(file.length + 16);
    padded.set(file, 8);
    assert.deepEqual(await sheet.readXlsx(file.slice().buffer), CONTACTS);
    assert.deepEqual(await sheet.readXlsx(new DataView(padded.buffer, 8, file.length)), CONTACTS);
    assert.deepEqual(await sheet.readXlsx(padded.subarray(8, 8 + file.length)), CONTACTS);
    const other = vm.runInNewContext('new ArrayBuffer(length)', { length: file.length });
    new Uint8Array(other).set(file);
    assert.deepEqual(await sheet.readXlsx(other), CONTACTS);
    for (const junk of [null, 'PK', [80, 75], { byteLength: 4 }]) {
      assert.equal((await failure(sheet.readXlsx(junk))).code, 'not-xlsx');
    }
  });

  test('keeps the first MAX_ROWS rows with text', async () => {
    const rows = await sheet.readXlsx(manyRowsXlsx(10010, { blankEvery: 1000 }));
    assert.equal(rows.length, 10000);
    assert.deepEqual(rows[0], ['r1']);
    // Ten blank rows among the first 10010: the last kept is row 10010.
    assert.deepEqual(rows.at(-1), ['r10010']);
  });

  test('rows out of order are sorted by number before MAX_ROWS is applied', async () => {
    let rows = '';
    for (let n = 10001; n >= 1; n -= 1) rows += row(n, [v(`A${n}`, `r${n}`, 'str')]);
    const read = await sheet.readXlsx(xlsx({ sheets: { 'sheet1.xml': rows } }));
    assert.equal(read.length, 10000);
    assert.deepEqual([read[0], read.at(-1)], [['r1'], ['r10000']]);
  });

  test('parts that together stay within the file limit are read', async () => {
    const file = zip([
      { name: 'xl/workbook.xml', data: inflating(30 * 1024 * 1024, '<workbook>', '<sheets><sheet r:id="rId1"/></sheets></workbook>') },
      { name: 'xl/_rels/workbook.xml.rels', data: inflating(30 * 1024 * 1024, relsXml([['rId1', 'worksheets/s.xml']])) },
      { name: 'xl/worksheets/a.xml', data: '<row><c t="str"><v>wrong</v></c></row>' },
      { name: 'xl/worksheets/s.xml', data: '<row><c t="str"><v>right</v></c></row>' },
    ]);
    assert.deepEqual(await sheet.readXlsx(file), [['right']]);
  });

  for (const [name, build, code] of XLSX_FAILURES) {
    test(`fails cleanly: ${name}`, async () => {
      const error = await failure(sheet.readXlsx(build()));
      assert.ok(error instanceof SheetError, `not the reader's error: ${error?.stack ?? error}`);
      assert.equal(error.code, code, error.message);
    });
  }

  test('works over a raw-DEFLATE stream built on node:zlib', async (t) => {
    const platform = globalThis.DecompressionStream;
    globalThis.DecompressionStream = ZlibDecompressionStream;
    t.after(() => {
      globalThis.DecompressionStream = platform;
    });
    assert.deepEqual(await sheet.readXlsx(XLSX_CASES[0][1]()), CONTACTS);
    const bomb = XLSX_FAILURES.find(([name]) => name.includes('size hidden'));
    assert.equal((await failure(sheet.readXlsx(bomb[1]()))).code, 'too-large');
  });

  test('without a raw-DEFLATE stream, a deflated file fails cleanly and a stored one reads', async (t) => {
    const platform = globalThis.DecompressionStream;
    globalThis.DecompressionStream = undefined;
    t.after(() => {
      globalThis.DecompressionStream = platform;
    });
    assert.equal((await failure(sheet.readXlsx(XLSX_CASES[0][1]()))).code, 'not-xlsx');
    const stored = xlsx({ sheets: { 'sheet1.xml': row(1, [v('A1', 'stored', 'str')]) }, method: 0 });
    assert.deepEqual(await sheet.readXlsx(stored), [['stored']]);
  });
});

describe('readFile', () => {
  for (const [name, fileName, content, expected] of FILE_CASES) {
    test(name, async () => {
      const file = fileLike(fileName, typeof content === 'function' ? content() : content);
      if (Array.isArray(expected)) {
        assert.deepEqual(await sheet.readFile(file), expected);
      } else {
        const error = await failure(sheet.readFile(file));
        assert.ok(error instanceof SheetError, String(error));
        assert.equal(error.code, expected.code);
      }
    });
  }

  test('a file larger than the file limit is refused before it is read', async () => {
    let read = false;
    const file = { name: 'huge.csv', size: sheet.LIMITS.fileBytes + 1, arrayBuffer: async () => { read = true; return new ArrayBuffer(0); } };
    assert.equal((await failure(sheet.readFile(file))).code, 'too-large');
    assert.equal(read, false);
  });

  test('the row limit applies to files too', async () => {
    const rows = await sheet.readFile(fileLike('many.csv', numberedLines(10001)));
    assert.equal(rows.length, 10000);
    assert.equal(shapeProblem(rows), null);
  });
});

describe('the module', () => {
  test('exposes the reader, frozen, with its limits', () => {
    assert.ok(Object.isFrozen(sheet));
    assert.ok(Object.isFrozen(sheet.LIMITS));
    assert.deepEqual(
      [typeof sheet.readFile, typeof sheet.readXlsx, typeof sheet.parseCsv, sheet.MAX_ROWS],
      ['function', 'function', 'function', 10000],
    );
    assert.deepEqual({ ...sheet.LIMITS }, {
      fileBytes: 64 * 1024 * 1024,
      partBytes: 32 * 1024 * 1024,
      totalBytes: 64 * 1024 * 1024,
      rowNumber: 1048576,
      columns: 16384,
      cells: 4 * 1024 * 1024,
      rowsHeld: 40000,
    });
  });
});
