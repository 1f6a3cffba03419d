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

// A column's letters: 0 is A, 26 is AA.
function columnName(index) {
  let name = '';
  for (let n = index + 1; n > 0; n = Math.floor((n - 1) / 26)) name = String.fromCharCode(65 + ((n - 1) % 26)) + name;
  return name;
}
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

  test('a field keeps its first cellChars characters, counted from its first non-blank one', () => {
    const max = sheet.LIMITS.cellChars;
    const long = 'x'.repeat(max + 100);
    assert.deepEqual(sheet.parseCsv(`a,"${long}`), [['a', long.slice(0, max)]], 'a quote never closed');
    assert.deepEqual(sheet.parseCsv(`${long},b\nc,d`), [[long.slice(0, max), 'b'], ['c', 'd']]);
    assert.deepEqual(sheet.parseCsv(`"${' '.repeat(max + 5)}Ada ",b`), [['Ada', 'b']]);
    assert.deepEqual(sheet.parseCsv(['a,"', ' '.repeat(max), ' Ada', '"']), [['a', 'Ada']], 'blanks over several pieces');
  });

  test('text in pieces: a cut between the two quotes of a pair, or between CR and LF', () => {
    assert.deepEqual(sheet.parseCsv(['"a"', '"b",c\r', '\nd,e']), [['a"b', 'c'], ['d', 'e']]);
    assert.deepEqual(sheet.parseCsv(['\uFEFFx;y;', 'z\n1;2;3']), [['x', 'y', 'z'], ['1', '2', '3']], 'sniffed across pieces');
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

  test('an XLSX file larger than the file limit is refused before it is read', async () => {
    let read = false;
    const file = { name: 'huge.xlsx', size: sheet.LIMITS.fileBytes + 1, arrayBuffer: async () => { read = true; return new ArrayBuffer(0); } };
    for (const reading of [sheet.readFile, sheet.readTable]) assert.equal((await failure(reading(file))).code, 'too-large');
    assert.equal(read, false);
  });

  // A text file of `size` bytes, `line` over and over, made as it is read; `furthest`
  // is the end of the furthest slice read.
  function endlessText(name, line, size) {
    const pattern = Buffer.from(line);
    const file = {
      name,
      size,
      furthest: 0,
      slice(from, to) {
        file.furthest = Math.max(file.furthest, to);
        const shift = from % pattern.length;
        const rotated = Buffer.concat([pattern.subarray(shift), pattern.subarray(0, shift)]);
        return { arrayBuffer: async () => Buffer.alloc(Math.max(0, Math.min(to, size) - from)).fill(rotated) };
      },
    };
    return file;
  }

  test('a long sheet in a file beyond the file limit: its first MAX_ROWS rows, read no further', async () => {
    const file = endlessText('long.csv', 'term,kind\n', sheet.LIMITS.fileBytes * 4);
    const { rows, cut } = await sheet.readTable(file);
    assert.deepEqual([rows.length, rows[0], rows.at(-1), cut], [10000, ['term', 'kind'], ['term', 'kind'], 'rows']);
    assert.ok(file.furthest <= 1024 * 1024, `read up to ${file.furthest}`);
  });

  test('a file beyond the file limit with fewer rows: the rows that end within the limit', async () => {
    const line = `${'x'.repeat(10239)}\n`;
    const file = endlessText('tall.csv', line, sheet.LIMITS.fileBytes + 1);
    const { rows, cut } = await sheet.readTable(file);
    assert.equal(cut, 'size');
    assert.equal(rows.length, Math.floor(sheet.LIMITS.fileBytes / line.length));
    assert.equal(file.furthest, sheet.LIMITS.fileBytes);
    assert.equal(shapeProblem(rows), null);
    assert.equal((await failure(sheet.readFile(endlessText('tall.csv', line, sheet.LIMITS.fileBytes + 1)))).code, 'too-large');
    // Not one line break within the limit: nothing to take.
    assert.equal((await failure(sheet.readTable(endlessText('one.csv', 'x', sheet.LIMITS.fileBytes + 1)))).code, 'too-large');
  });

  test('a file within the limit is read to its end, a row without a line break included', async () => {
    const file = endlessText('all.csv', 'ab,cd\n', 1024 * 1024 * 3 + 2);
    const { rows, cut } = await sheet.readTable(file);
    assert.equal(cut, 'rows');
    const short = await sheet.readTable(endlessText('short.csv', 'ab,cd\n', 6 * 9 + 2));
    assert.deepEqual(short, { rows: [...Array(9).fill(['ab', 'cd']), ['ab', '']], cut: null });
    assert.equal(rows.length, 10000);
  });

  test('a sheet wider than the cell limit: the rows that fit, said to be cut; strictly, too large', async () => {
    // A first row as wide as rows go, then 300 short ones: 301 rows of 16384 cells once padded.
    const width = sheet.LIMITS.columns;
    const fit = Math.floor(sheet.LIMITS.cells / width);
    const text = `${'x,'.repeat(width - 1)}x\n${Array.from({ length: 300 }, (_, at) => `y${at}`).join('\n')}`;
    const { rows, cut } = await sheet.readTable(fileLike('wide.csv', text));
    assert.deepEqual([rows.length, rows[0].length, rows.at(-1)[0], cut], [fit, width, `y${fit - 2}`, 'size']);
    assert.equal(shapeProblem(rows), null);
    assert.equal((await failure(sheet.readFile(fileLike('wide.csv', text)))).code, 'too-large');

    const rowsXml = [row(1, [v('A1', 'x', 'str'), v(`${columnName(width - 1)}1`, 'x', 'str')]),
      ...Array.from({ length: 300 }, (_, at) => row(at + 2, [v(`A${at + 2}`, `y${at}`, 'str')]))];
    const book = xlsx({ sheets: { 'sheet1.xml': rowsXml.join('') } });
    const read = await sheet.readTable(fileLike('wide.xlsx', book));
    assert.deepEqual([read.rows.length, read.rows[0].length, read.rows.at(-1)[0], read.cut], [fit, width, `y${fit - 2}`, 'size']);
    assert.equal((await failure(sheet.readXlsx(book))).code, 'too-large');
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
      [typeof sheet.readTable, typeof sheet.readFile, typeof sheet.readXlsx, typeof sheet.parseCsv, sheet.MAX_ROWS],
      ['function', 'function', 'function', 'function', 10000],
    );
    assert.deepEqual({ ...sheet.LIMITS }, {
      fileBytes: 64 * 1024 * 1024,
      partBytes: 32 * 1024 * 1024,
      totalBytes: 64 * 1024 * 1024,
      rowNumber: 1048576,
      columns: 16384,
      cells: 4 * 1024 * 1024,
      cellChars: 32 * 1024,
      rowsHeld: 40000,
    });
  });
});
