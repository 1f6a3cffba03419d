// Support for the spreadsheet reader's tests: the reader loaded into Node, a small ZIP
// writer, XLSX and delimited-text fixtures with what they must read as, the files that
// must fail and how, and seeded mutations for the fuzz run. Everything is built here;
// no fixture file is stored.
import { createRequire } from 'node:module';
import path from 'node:path';
import { Duplex } from 'node:stream';
import zlib from 'node:zlib';

import { PAGES_DIR } from './harness.mjs';

export const SCRIPT = 'nimbus-sheet.js';

// ---- The reader in Node ------------------------------------------------------------

function hasRawDeflate() {
  try {
    new globalThis.DecompressionStream('deflate-raw');
    return true;
  } catch {
    return false;
  }
}

// The platform's stream when it knows raw DEFLATE, otherwise one over node:zlib.
export class ZlibDecompressionStream {
  constructor(format) {
    if (format !== 'deflate-raw') throw new TypeError(`unsupported format ${format}`);
    const { readable, writable } = Duplex.toWeb(zlib.createInflateRaw());
    this.readable = readable;
    this.writable = writable;
  }
}

let loaded;
export function loadSheet() {
  if (!hasRawDeflate()) globalThis.DecompressionStream = ZlibDecompressionStream;
  loaded ??= createRequire(import.meta.url)(path.join(PAGES_DIR, SCRIPT));
  return loaded;
}

// ---- ZIP writer ----------------------------------------------------------------------

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n += 1) {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

export function crc32(bytes) {
  if (zlib.crc32) return zlib.crc32(bytes);
  let crc = 0xffffffff;
  for (const byte of bytes) crc = CRC_TABLE[(crc ^ byte) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

const bytesOf = (data) => (typeof data === 'string' ? Buffer.from(data, 'utf8') : Buffer.from(data));

// entries: [{ name, data (string or bytes), method: 8 (default) or 0, and optionally
// compressed (bytes to store as they are), size, compressedSize, methodField to write
// into the headers instead of the true ones }]. comment: the archive comment.
export function zip(entries, { comment = '' } = {}) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const entry of entries) {
    const name = Buffer.from(entry.name, 'utf8');
    const raw = bytesOf(entry.data ?? '');
    const method = entry.method ?? 8;
    const stored = entry.compressed ? Buffer.from(entry.compressed) : method === 8 ? zlib.deflateRawSync(raw) : raw;
    const methodField = entry.methodField ?? method;
    const size = entry.size ?? raw.length;
    const compressedSize = entry.compressedSize ?? stored.length;
    const crc = crc32(raw);

    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6); // names in UTF-8
    local.writeUInt16LE(methodField, 8);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(compressedSize >>> 0, 18);
    local.writeUInt32LE(size >>> 0, 22);
    local.writeUInt16LE(name.length, 26);
    locals.push(local, name, stored);

    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt16LE(methodField, 10);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(compressedSize >>> 0, 20);
    central.writeUInt32LE(size >>> 0, 24);
    central.writeUInt16LE(name.length, 28);
    central.writeUInt32LE(offset, 42);
    centrals.push(central, name);

    offset += local.length + name.length + stored.length;
  }
  const directory = Buffer.concat(centrals);
  const commentBytes = Buffer.from(comment, 'utf8');
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  end.writeUInt16LE(commentBytes.length, 20);
  return new Uint8Array(Buffer.concat([...locals, directory, end, commentBytes]));
}

// ---- XLSX fixtures -------------------------------------------------------------------

const MAIN = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main';
const REL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
const PKG_REL = 'http://schemas.openxmlformats.org/package/2006/relationships';
const XML_DECL = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\r\n';

export const workbookXml = (sheets) =>
  `${XML_DECL}<workbook xmlns="${MAIN}" xmlns:r="${REL}"><bookViews><workbookView/></bookViews><sheets>` +
  sheets.map(([name, id]) => `<sheet name="${name}" sheetId="${id.replace(/\D/g, '') || 1}" r:id="${id}"/>`).join('') +
  '</sheets></workbook>';

export const relsXml = (rels) =>
  `${XML_DECL}<Relationships xmlns="${PKG_REL}">` +
  rels.map(([id, target, type = `${REL}/worksheet`]) => `<Relationship Id="${id}" Type="${type}" Target="${target}"/>`).join('') +
  '</Relationships>';

export const sheetXml = (rows) =>
  `${XML_DECL}<worksheet xmlns="${MAIN}" xmlns:r="${REL}"><dimension ref="A1"/><sheetViews><sheetView workbookViewId="0"/></sheetViews>` +
  `<sheetFormatPr defaultRowHeight="15"/><sheetData>${rows}</sheetData>` +
  '<pageMargins left="0.7" right="0.7" top="0.75" bottom="0.75" header="0.3" footer="0.3"/></worksheet>';

export const sharedXml = (items) =>
  `${XML_DECL}<sst xmlns="${MAIN}" count="${items.length}" uniqueCount="${items.length}">${items.join('')}</sst>`;

const OFFICE = 'application/vnd.openxmlformats-officedocument.spreadsheetml';
const contentTypesXml = (sheetParts, shared) =>
  `${XML_DECL}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">` +
  '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>' +
  '<Default Extension="xml" ContentType="application/xml"/>' +
  `<Override PartName="/xl/workbook.xml" ContentType="${OFFICE}.sheet.main+xml"/>` +
  sheetParts.map((part) => `<Override PartName="/xl/worksheets/${part}" ContentType="${OFFICE}.worksheet+xml"/>`).join('') +
  (shared ? `<Override PartName="/xl/sharedStrings.xml" ContentType="${OFFICE}.sharedStrings+xml"/>` : '') +
  '</Types>';

const rootRels = relsXml([['rId1', 'xl/workbook.xml', `${REL}/officeDocument`]]);

// An XLSX archive: `sheets` maps worksheet part names below xl/worksheets/ to their
// sheetData rows; the workbook's first sheet is `first` (a part name) unless
// `workbook`/`rels` are given as XML (or null to leave the part out).
export function xlsx({ sheets, shared = null, first, workbook, rels, method = 8, extra = [] }) {
  const parts = Object.keys(sheets);
  const order = first ? [first, ...parts.filter((part) => part !== first)] : parts;
  const ids = new Map(order.map((part, index) => [part, `rId${index + 1}`]));
  const entries = [
    { name: '[Content_Types].xml', data: contentTypesXml(parts, shared !== null) },
    { name: '_rels/.rels', data: rootRels },
  ];
  const wb = workbook === undefined ? workbookXml(order.map((part, index) => [`Sheet${index + 1}`, ids.get(part)])) : workbook;
  const wbRels = rels === undefined ? relsXml(order.map((part) => [ids.get(part), `worksheets/${part}`])) : rels;
  if (wb !== null) entries.push({ name: 'xl/workbook.xml', data: wb });
  if (wbRels !== null) entries.push({ name: 'xl/_rels/workbook.xml.rels', data: wbRels });
  if (shared !== null) entries.push({ name: 'xl/sharedStrings.xml', data: typeof shared === 'string' ? shared : sharedXml(shared) });
  for (const part of parts) entries.push({ name: `xl/worksheets/${part}`, data: sheetXml(sheets[part]) });
  entries.push(...extra);
  return zip(entries.map((entry) => ({ method, ...entry })));
}

// Cell and row markup.
export const v = (ref, value, type) => `<c r="${ref}"${type ? ` t="${type}"` : ''}><v>${value}</v></c>`;
export const s = (ref, index) => v(ref, index, 's');
export const row = (number, cells) => `<row${number ? ` r="${number}"` : ''} spans="1:3">${cells.join('')}</row>`;

export const CONTACTS = [
  ['Name', 'Type', 'Replacement'],
  ['Ada Lovelace', 'Person', 'Grace'],
  ['ACME-4411', 'Project code', ''],
];

// What XLSX files must read as: [name, build(), rows].
export const XLSX_CASES = [
  [
    'shared strings, as spreadsheet programs write them',
    () => xlsx({
      shared: ['<si><t>Name</t></si>', '<si><t>Type</t></si>', '<si><t>Replacement</t></si>',
        '<si><t>Ada Lovelace</t></si>', '<si><t>Person</t></si>', '<si><t>Grace</t></si>',
        '<si><t>ACME-4411</t></si>', '<si><t>Project code</t></si>'],
      sheets: { 'sheet1.xml': [
        row(1, [s('A1', 0), s('B1', 1), s('C1', 2)]),
        row(2, [s('A2', 3), s('B2', 4), s('C2', 5)]),
        row(3, [s('A3', 6), s('B3', 7)]),
      ].join('') },
    }),
    CONTACTS,
  ],
  [
    'the relationships name a worksheet that is not the first by name',
    () => xlsx({
      first: 'sheet2.xml',
      sheets: {
        'sheet1.xml': row(1, [v('A1', 'from sheet1', 'str')]),
        'sheet2.xml': row(1, [v('A1', 'from sheet2', 'str')]),
      },
    }),
    [['from sheet2']],
  ],
  [
    'a relationship target from the archive root',
    () => xlsx({
      sheets: { 'a.xml': row(1, [v('A1', 'a', 'str')]), 'b.xml': row(1, [v('A1', 'b', 'str')]) },
      rels: relsXml([['rId1', '/xl/worksheets/b.xml']]),
    }),
    [['b']],
  ],
  [
    'a relationship target starting with ./',
    () => xlsx({
      sheets: { 'a.xml': row(1, [v('A1', 'a', 'str')]), 'b.xml': row(1, [v('A1', 'b', 'str')]) },
      rels: relsXml([['rId1', './worksheets/b.xml']]),
    }),
    [['b']],
  ],
  [
    'a relationship id under another prefix than r:',
    () => xlsx({
      sheets: { 'a.xml': row(1, [v('A1', 'a', 'str')]), 'b.xml': row(1, [v('A1', 'b', 'str')]) },
      workbook: `<workbook xmlns:rel="${REL}"><sheets><sheet name="B" sheetId="2" rel:id="rIdB"/>` +
        '<sheet name="A" sheetId="1" rel:id="rIdA"/></sheets></workbook>',
      rels: relsXml([['rIdA', 'worksheets/a.xml'], ['rIdB', 'worksheets/b.xml']]),
    }),
    [['b']],
  ],
  [
    'no workbook: the first worksheet part in plain string order',
    () => xlsx({
      sheets: { 'sheet2.xml': row(1, [v('A1', 'two', 'str')]), 'sheet10.xml': row(1, [v('A1', 'ten', 'str')]) },
      workbook: null,
    }),
    [['ten']],
  ],
  [
    'the named part is missing: the first worksheet part instead',
    () => xlsx({
      sheets: { 'b.xml': row(1, [v('A1', 'b', 'str')]), 'c.xml': row(1, [v('A1', 'c', 'str')]) },
      rels: relsXml([['rId1', 'worksheets/gone.xml']]),
    }),
    [['b']],
  ],
  [
    'shared strings without their phonetic runs, rich runs joined, empty items kept in place',
    () => xlsx({
      shared: [
        '<si><t>東京</t><rPh sb="0" eb="2"><t>トウキョウ</t></rPh><phoneticPr fontId="1"/></si>',
        '<si><r><rPr><b/><sz val="11"/></rPr><t>Ada</t></r><r><t xml:space="preserve"> Lovelace</t></r></si>',
        '<si/>',
        '<si></si>',
        '<si><r><t>大</t></r><r><t>阪</t></r><rPh sb="0" eb="1"><t>オオ</t></rPh><rPh sb="1" eb="2"><t>サカ</t></rPh></si>',
        '<si><t>two</t><t xml:space="preserve"> parts</t></si>',
      ],
      sheets: { 'sheet1.xml': row(1, [s('A1', 0), s('B1', 1), s('C1', 2), s('D1', 3), s('E1', 4), s('F1', 99),
        '<c r="G1" t="s"/>', s('H1', 5)]) },
    }),
    [['東京', 'Ada Lovelace', '', '', '大阪', '', '', 'two parts']],
  ],
  [
    'inline strings, booleans and plain values',
    () => xlsx({
      sheets: { 'sheet1.xml': row(1, [
        '<c r="A1" t="inlineStr"><is><t>Inline</t></is></c>',
        '<c r="B1" t="inlineStr"><is><r><t>rich</t></r><r><t xml:space="preserve"> run</t></r><rPh><t>ルン</t></rPh></is></c>',
        v('C1', '1', 'b'), v('D1', '0', 'b'), '<c r="E1" t="b"/>',
        v('F1', '42'), v('G1', '3.5', 'n'), v('H1', '#N/A', 'e'),
        '<c r="I1"><f>A1&amp;B1</f><v>formula result</v></c>', v('J1', 'text', 'str'),
        '<c r="K1" t="str"><v>value first</v><f>K2</f></c>', '<c r="L1"><v>1</v><v>2</v></c>',
      ]) },
    }),
    [['Inline', 'rich run', 'TRUE', 'FALSE', '', '42', '3.5', '#N/A', 'formula result', 'text', 'value first', '1']],
  ],
  [
    'rows 1, 2 and 5: the gap rows are dropped',
    () => xlsx({
      sheets: { 'sheet1.xml': [
        row(1, [v('A1', 'one', 'str')]),
        row(2, [v('A2', 'two', 'str')]),
        row(5, [v('A5', 'five', 'str')]),
      ].join('') },
    }),
    [['one'], ['two'], ['five']],
  ],
  [
    'cells without r follow the cell before them; rows without r follow the highest row',
    () => xlsx({
      sheets: { 'sheet1.xml': [
        `<row r="3"><c><v>a</v></c><c r="C3"><v>c</v></c><c t="str"><v>d</v></c></row>`,
        `<row><c><v>next</v></c></row>`,
        `<row r="1"><c r="B1"><v>first</v></c></row>`,
      ].join('') },
    }),
    [['', 'first', '', ''], ['a', '', 'c', 'd'], ['next', '', '', '']],
  ],
  [
    'a row without r takes the number after the highest, which a later row may take over',
    () => xlsx({
      sheets: { 'sheet1.xml': [
        row(1, [v('A1', 'a', 'str')]),
        row(0, [v('A2', 'b', 'str')]),
        row(2, [v('A2', 'c', 'str')]),
      ].join('') },
    }),
    [['a'], ['c']],
  ],
  [
    'an archive comment of the greatest length',
    () => zip([{ name: 'xl/worksheets/sheet1.xml', data: sheetXml(row(1, [v('A1', 'found', 'str')])) }],
      { comment: 'c'.repeat(65535) }),
    [['found']],
  ],
  [
    'a row named twice: the later one stands',
    () => xlsx({
      sheets: { 'sheet1.xml': [
        row(1, [v('A1', 'old', 'str')]),
        row(2, [v('A2', 'two', 'str')]),
        row(1, [v('A1', 'new', 'str')]),
        row(2, []),
      ].join('') },
    }),
    [['new']],
  ],
  [
    'cells out of order and named twice within a row',
    () => xlsx({ sheets: { 'sheet1.xml': `<row r="1">${v('C1', 'c', 'str')}${v('A1', 'a', 'str')}${v('C1', 'C', 'str')}</row>` } }),
    [['a', '', 'C']],
  ],
  [
    'row clean-up: empty and blank rows dropped, cells trimmed, rows padded',
    () => xlsx({
      sheets: { 'sheet1.xml': [
        row(1, [v('A1', '  spaced  ', 'str')]),
        row(2, [v('A2', '   ', 'str'), v('B2', '', 'str')]),
        '<row r="3"/>',
        row(4, [v('A4', 'x', 'str'), v('D4', 'y', 'str')]),
      ].join('') },
    }),
    [['spaced', '', '', ''], ['x', '', '', 'y']],
  ],
  [
    'XML escapes and the spreadsheet escape, each undone once',
    () => xlsx({
      shared: [
        '<si><t>Smith &amp; Sons &lt;Ltd&gt; &quot;q&quot; &apos;a&apos;</t></si>',
        '<si><t>&#38;lt; &#x26;amp; &amp;lt; &#X41;&#x42;&#67;</t></si>',
        '<si><t>a_x000D_b _x005F_x0041_ _x00e9_ _x00E9_</t></si>',
        '<si><t>&#x1F600; &#1114112; &#xFFFFFFFFFF; &bogus;</t></si>',
      ],
      sheets: { 'sheet1.xml': row(1, [s('A1', 0), s('B1', 1), s('C1', 2), s('D1', 3)]) },
    }),
    [['Smith & Sons <Ltd> "q" \'a\'', '&lt; &amp; &lt; ABC', 'a\rb _x0041_ _x00e9_ é', '😀 &#1114112; &#xFFFFFFFFFF; &bogus;']],
  ],
  [
    'escapes in attribute values: the relationship target',
    () => xlsx({
      sheets: { 'a&b.xml': row(1, [v('A1', 'amp', 'str')]), 'a.xml': row(1, [v('A1', 'plain', 'str')]) },
      rels: relsXml([['rId1', 'worksheets/a&amp;b.xml']]),
    }),
    [['amp']],
  ],
  [
    'elements under a namespace prefix, CDATA, comments and single-quoted attributes',
    () => zip([
      { name: 'xl/workbook.xml', data: `<x:workbook xmlns:x="${MAIN}" xmlns:r="${REL}"><x:sheets><x:sheet name="S" sheetId="1" r:id='rId9'/></x:sheets></x:workbook>` },
      { name: 'xl/_rels/workbook.xml.rels', data: relsXml([['rId9', 'worksheets/s.xml']]) },
      { name: 'xl/sharedStrings.xml', data: `<x:sst xmlns:x="${MAIN}"><x:si><x:t>prefixed</x:t></x:si></x:sst>` },
      { name: 'xl/worksheets/s.xml', data: `<x:worksheet xmlns:x="${MAIN}"><x:sheetData><!-- <row r="9"><c><v>no</v></c></row> -->` +
        `<x:row r='1'><x:c r='A1' t='s'><x:v>0</x:v></x:c><x:c r="B1" t="str"><x:v><![CDATA[<b>&amp;</b>]]></x:v></x:c></x:row>` +
        '</x:sheetData></x:worksheet>' },
    ]),
    [['prefixed', '<b>&amp;</b>']],
  ],
  [
    'stored and deflated entries in one archive',
    () => zip([
      { name: 'xl/workbook.xml', data: workbookXml([['S', 'rId1']]), method: 0 },
      { name: 'xl/_rels/workbook.xml.rels', data: relsXml([['rId1', 'worksheets/sheet1.xml']]), method: 8 },
      { name: 'xl/sharedStrings.xml', data: sharedXml(['<si><t>stored</t></si>']), method: 0 },
      { name: 'xl/worksheets/sheet1.xml', data: sheetXml(row(1, [s('A1', 0), v('B1', 'deflated', 'str')])), method: 8 },
    ], { comment: 'a comment after the directory' }),
    [['stored', 'deflated']],
  ],
  [
    'the highest row a sheet may name',
    () => xlsx({ sheets: { 'sheet1.xml': row(1048576, [v('A1048576', 'last', 'str')]) } }),
    [['last']],
  ],
  [
    'the last column a sheet may name',
    () => xlsx({ sheets: { 'sheet1.xml': row(1, [v('A1', 'first', 'str'), v('XFD1', 'last', 'str')]) } }),
    [['first', ...Array(16382).fill(''), 'last']],
  ],
];

// Many rows: `count` rows numbered from 1, each "r{n}" in A (blank every `blankEvery`th).
export function manyRowsXlsx(count, { blankEvery = 0, after = '' } = {}) {
  let rows = '';
  for (let n = 1; n <= count; n += 1) {
    rows += blankEvery && n % blankEvery === 0 ? `<row r="${n}"/>` : row(n, [v(`A${n}`, `r${n}`, 'str')]);
  }
  return xlsx({ sheets: { 'sheet1.xml': rows + after } });
}

// Far more bytes inflated than stored: `size` spaces between `before` and `after`.
export function inflating(size, before = '', after = '') {
  return Buffer.concat([Buffer.from(before), Buffer.alloc(size, 0x20), Buffer.from(after)]);
}

// Files that must fail, with the SheetError code: [name, build(), code].
export const XLSX_FAILURES = [
  ['no bytes at all', () => new Uint8Array(0), 'not-xlsx'],
  ['a text file', () => new TextEncoder().encode('Name,Type\nAda,Person\n'), 'not-xlsx'],
  ['cut in half', () => { const file = XLSX_CASES[0][1](); return file.subarray(0, file.length >> 1); }, 'not-xlsx'],
  ['the directory offset points into the data', () => {
    const file = Buffer.from(XLSX_CASES[0][1]());
    file.writeUInt32LE(10, file.length - 6);
    return file;
  }, 'not-xlsx'],
  ['a directory entry past the end', () => {
    const file = Buffer.from(XLSX_CASES[0][1]());
    file.writeUInt16LE(200, file.length - 12);
    return file;
  }, 'not-xlsx'],
  ['more bytes after the directory than a comment may hold', () => Buffer.concat([
    Buffer.from(XLSX_CASES[0][1]()), Buffer.alloc(65536, 0x20)]), 'not-xlsx'],
  ['no worksheet', () => zip([{ name: 'xl/workbook.xml', data: workbookXml([['S', 'rId1']]) }]), 'not-xlsx'],
  ['an unknown compression method', () => zip([
    { name: 'xl/worksheets/sheet1.xml', data: sheetXml(row(1, [v('A1', 'x', 'str')])), methodField: 12 },
  ]), 'not-xlsx'],
  ['a sheet whose data runs past the end of the file', () => zip([
    { name: 'xl/worksheets/sheet1.xml', data: sheetXml(row(1, [v('A1', 'x', 'str')])), compressedSize: 0x7fffffff },
  ]), 'corrupt'],
  ['a sheet stored with a size smaller than its data', () => zip([
    { name: 'xl/worksheets/sheet1.xml', data: sheetXml(row(1, [v('A1', 'x', 'str')])), method: 0, size: 10 },
  ]), 'corrupt'],
  ['a deflated sheet larger than its directory says', () => zip([
    { name: 'xl/worksheets/sheet1.xml', data: sheetXml(row(1, [v('A1', 'x', 'str')])), size: 100 },
  ]), 'corrupt'],
  ['a deflated sheet smaller than its directory says', () => zip([
    { name: 'xl/worksheets/sheet1.xml', data: sheetXml(row(1, [v('A1', 'x', 'str')])), size: 100000 },
  ]), 'corrupt'],
  ['a compressed size that cuts the DEFLATE stream short', () => {
    const data = Buffer.from(sheetXml(row(1, [v('A1', 'x'.repeat(5000), 'str')])));
    const compressed = zlib.deflateRawSync(data);
    return zip([{ name: 'xl/worksheets/sheet1.xml', data, compressed: compressed.subarray(0, compressed.length - 20) }]);
  }, 'corrupt'],
  ['data that is not DEFLATE', () => zip([
    { name: 'xl/worksheets/sheet1.xml', data: 'xx', compressed: Buffer.from([0xff, 0xff, 0xff, 0xff, 0xff, 0xff]) },
  ]), 'corrupt'],
  ['a local header that is not one', () => {
    const file = Buffer.from(zip([{ name: 'xl/worksheets/sheet1.xml', data: sheetXml(row(1, [v('A1', 'x', 'str')])) }]));
    file.writeUInt32LE(0, 0);
    return file;
  }, 'corrupt'],
  ['a sheet that inflates beyond the part limit, its size told', () => zip([
    { name: 'xl/worksheets/sheet1.xml', data: inflating(33 * 1024 * 1024) },
  ]), 'too-large'],
  ['a sheet that inflates beyond the part limit, its size hidden', () => zip([
    { name: 'xl/worksheets/sheet1.xml', data: inflating(40 * 1024 * 1024), size: 1000 },
  ]), 'too-large'],
  ['parts that together inflate beyond the file limit', () => zip([
    { name: 'xl/workbook.xml', data: inflating(30 * 1024 * 1024, '<workbook>', '<sheets><sheet r:id="rId1"/></sheets></workbook>') },
    { name: 'xl/_rels/workbook.xml.rels', data: inflating(30 * 1024 * 1024, relsXml([['rId1', 'worksheets/sheet1.xml']])) },
    { name: 'xl/sharedStrings.xml', data: inflating(30 * 1024 * 1024) },
    { name: 'xl/worksheets/sheet1.xml', data: sheetXml(row(1, [v('A1', 'x', 'str')])) },
  ]), 'too-large'],
  ['a row numbered 999999999', () => xlsx({ sheets: { 'sheet1.xml': row(999999999, [v('A1', 'far', 'str')]) } }), 'too-large'],
  ['a row after row 1048576', () => xlsx({ sheets: { 'sheet1.xml': row(1048576, [v('A1', 'x', 'str')]) + row(0, [v('A1', 'y', 'str')]) } }), 'too-large'],
  ['a row number with more digits than a number holds', () => xlsx({ sheets: { 'sheet1.xml': row('9'.repeat(400), [v('A1', 'x', 'str')]) } }), 'too-large'],
  ['a cell beyond column XFD', () => xlsx({ sheets: { 'sheet1.xml': row(1, [v('XFE1', 'x', 'str')]) } }), 'too-large'],
  ['a cell named by a thousand letters', () => xlsx({ sheets: { 'sheet1.xml': row(1, [v(`${'Z'.repeat(1000)}1`, 'x', 'str')]) } }), 'too-large'],
  ['a cell without r after column XFD', () => xlsx({ sheets: { 'sheet1.xml': row(1, [v('XFD1', 'x', 'str'), '<c><v>y</v></c>']) } }), 'too-large'],
  ['a grid too large once padded: 300 rows, one as wide as XFD', () => {
    let rows = row(1, [v('XFD1', 'wide', 'str')]);
    for (let n = 2; n <= 300; n += 1) rows += row(n, [v(`A${n}`, 'x', 'str')]);
    return xlsx({ sheets: { 'sheet1.xml': rows } });
  }, 'too-large'],
  ['rows out of order after more than MAX_ROWS rows', () => manyRowsXlsx(10002, { after: row(3, []) }), 'corrupt'],
  ['more rows out of order than may be held', () => {
    let rows = row(2, [v('A2', 'x', 'str')]) + row(1, []);
    for (let n = 3; n <= 40001; n += 1) rows += `<row r="${n}"><c><v>${n}</v></c></row>`;
    return xlsx({ sheets: { 'sheet1.xml': rows } });
  }, 'too-large'],
  ['a row with more cells than columns', () => xlsx({ sheets: { 'sheet1.xml': row(1, Array(16385).fill('<c r="A1"/>')) } }), 'too-large'],
];

// Chromium's stream refuses bytes after the end of the DEFLATE data, Node's ignores
// them, so this one is read in Chromium only.
export const JUNK_AFTER_DEFLATE = ['a compressed size that runs past the end of the DEFLATE data', () => {
  const data = sheetXml(row(1, [v('A1', 'x', 'str')]));
  const compressed = zlib.deflateRawSync(Buffer.from(data));
  return zip([
    { name: 'xl/worksheets/sheet1.xml', data, compressed: Buffer.concat([compressed, Buffer.from('trailing bytes')]) },
  ]);
}, 'corrupt'];

// Delimited text: [name, text, delimiter (undefined to sniff), rows].
export const CSV_CASES = [
  ['a;b;c with a comma inside a quoted field sniffs the semicolon', 'a;b;c\n1;"x,y";3\n', undefined,
    [['a', 'b', 'c'], ['1', 'x,y', '3']]],
  ['a quoted line break and a doubled quote stay in one cell', 'name,note\n"Ada","line one\nsaid ""hi"""\n', undefined,
    [['name', 'note'], ['Ada', 'line one\nsaid "hi"']]],
  ['a byte-order mark is not part of the first header', '\uFEFFname,type\r\nAda,Person\r\n', undefined,
    [['name', 'type'], ['Ada', 'Person']]],
  ['a byte-order mark before a quoted header', '\uFEFF"name;x",type\n', undefined, [['name;x', 'type']]],
  ['tab-separated with the tab given', 'a\tb\n"c,d"\te\n', '\t', [['a', 'b'], ['c,d', 'e']]],
  ['the given delimiter wins over sniffing', 'a;b;c,d\n', ',', [['a;b;c', 'd']]],
  ['a tie between comma and semicolon goes to the comma', 'a,b;c\n', undefined, [['a', 'b;c']]],
  ['a tie between semicolon and tab goes to the semicolon', 'a;b\tc\n', undefined, [['a', 'b\tc']]],
  ['tabs counted most', 'a\tb\tc,d\n', undefined, [['a', 'b', 'c,d']]],
  ['no delimiter on the first line: the comma', 'alone\nx,y\n', undefined, [['alone', ''], ['x', 'y']]],
  ['delimiters inside quotes on the first line are not counted', '"a;b;c";x,y\n', undefined, [['a;b;c;x', 'y']]],
  ['the first line ends at a carriage return', 'a;b\rc,d,e,f\r', undefined, [['a', 'b'], ['c,d,e,f', '']]],
  ['a quoted line break does not end the first line', '"x\ny,z,w";1;2\n', undefined, [['x\ny,z,w', '1', '2']]],
  ['CRLF, lone CR and LF line ends', 'a,1\r\nb,2\rc,3\nd,4', undefined, [['a', '1'], ['b', '2'], ['c', '3'], ['d', '4']]],
  ['a quote inside a field is an ordinary character', 'a"b,c""d\n', undefined, [['a"b', 'c""d']]],
  ['text after the closing quote joins the field', '"ab"cd,"e"\n', undefined, [['abcd', 'e']]],
  ['a quote never closed takes the rest of the text', 'a,"bc\nd,e', undefined, [['a', 'bc\nd,e']]],
  ['a delimiter at the very end ends an empty field', 'a,b,', undefined, [['a', 'b', '']]],
  ['a quoted empty field', 'a,"",c\n', undefined, [['a', '', 'c']]],
  ['row clean-up: blank rows dropped, cells trimmed, rows padded', 'a\n b , c ,d\n  \n,,\n\n"  "\ne', undefined,
    [['a', '', ''], ['b', 'c', 'd'], ['e', '', '']]],
  ['nothing but blanks', ' \n,\n\r\n"",""', undefined, []],
  ['no text', '', undefined, []],
];

// Rows "r1", "r2", … one per line.
export const numberedLines = (count) => Array.from({ length: count }, (_, at) => `r${at + 1}`).join('\n');

// readFile: [name, file name, content (string or bytes), rows or { code }].
export const FILE_CASES = [
  ['.csv sniffs', 'list.csv', 'a;b\nc;d\n', [['a', 'b'], ['c', 'd']]],
  ['upper-case .CSV', 'LIST.CSV', 'a,b\n', [['a', 'b']]],
  ['.tsv always splits at tabs', 'list.TSV', 'a,b,c\td\n', [['a,b,c', 'd']]],
  ['.txt sniffs', 'notes.txt', 'x;y;z\n', [['x', 'y', 'z']]],
  ['UTF-8 with a byte-order mark', 'bom.csv', Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), Buffer.from('naïve,b\n')]), [['naïve', 'b']]],
  ['UTF-16 text with its byte-order mark', 'unicode.txt', Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from('Name\tTyp\nÅsa\tPerson\n', 'utf16le')]),
    [['Name', 'Typ'], ['Åsa', 'Person']]],
  ['.xlsx', 'Contacts.XLSX', () => XLSX_CASES[0][1](), CONTACTS],
  ['an XLSX name on a text file', 'fake.xlsx', 'a,b\n', { code: 'not-xlsx' }],
  ['.xls is not read', 'old.xls', 'a,b\n', { code: 'unsupported' }],
  ['no extension', 'README', 'a,b\n', { code: 'unsupported' }],
  ['a name that only contains .csv', 'list.csv.zip', 'a,b\n', { code: 'unsupported' }],
];

// A file as a page would get it from a file input, for Node.
export function fileLike(name, content, size) {
  const bytes = typeof content === 'string' ? Buffer.from(content, 'utf8') : Buffer.from(content);
  return {
    name,
    size: size ?? bytes.length,
    async arrayBuffer() {
      return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
    },
  };
}

// ---- Checks ------------------------------------------------------------------------------

// What a reader's answer must look like, whatever the input: rows of strings, all of one
// length, no more than MAX_ROWS, no row empty, every cell trimmed.
export function shapeProblem(rows, maxRows = 10000) {
  if (!Array.isArray(rows)) return 'not an array';
  if (rows.length > maxRows) return `${rows.length} rows`;
  const width = rows.length ? rows[0].length : 0;
  for (const cells of rows) {
    if (!Array.isArray(cells) || cells.length !== width) return 'rows of different lengths';
    if (cells.every((cell) => cell === '')) return 'an empty row';
    for (const cell of cells) {
      if (typeof cell !== 'string' || cell !== cell.trim()) return `cell ${JSON.stringify(cell)}`;
    }
  }
  return null;
}

// ---- Fuzzing --------------------------------------------------------------------------

// Small, fast and seeded: the same seed gives the same mutations everywhere.
export function random(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const EXTREMES = [0, 1, 0x7f, 0xff, 0xffff, 0x7fffffff, 0xffffffff];

// One mutation of `bytes`: flipped bits, overwritten numbers (often extremes), bytes
// cut, inserted or repeated, or a cut-off end.
export function mutate(bytes, rand) {
  const out = Buffer.from(bytes);
  const at = () => Math.floor(rand() * out.length);
  switch (Math.floor(rand() * 7)) {
    case 0: {
      for (let n = 1 + Math.floor(rand() * 4); n > 0 && out.length; n -= 1) out[at()] ^= 1 << Math.floor(rand() * 8);
      return out;
    }
    case 1: {
      if (out.length < 4) return out;
      const value = rand() < 0.6 ? EXTREMES[Math.floor(rand() * EXTREMES.length)] : Math.floor(rand() * 0x100000000);
      const where = Math.min(at(), out.length - 4);
      if (rand() < 0.5) out.writeUInt16LE(value & 0xffff, where);
      else out.writeUInt32LE(value >>> 0, where);
      return out;
    }
    case 2: {
      const from = at();
      return Buffer.concat([out.subarray(0, from), out.subarray(from + 1 + Math.floor(rand() * 64))]);
    }
    case 3: {
      const from = at();
      const junk = Buffer.from(Array.from({ length: 1 + Math.floor(rand() * 16) }, () => Math.floor(rand() * 256)));
      return Buffer.concat([out.subarray(0, from), junk, out.subarray(from)]);
    }
    case 4: {
      const from = at();
      const piece = out.subarray(from, from + 1 + Math.floor(rand() * 200));
      return Buffer.concat([out.subarray(0, from), piece, piece, out.subarray(from)]);
    }
    case 5:
      return out.subarray(0, at());
    default: {
      const value = EXTREMES[Math.floor(rand() * EXTREMES.length)];
      // The numbers of the directory and its end record, where the reader trusts the file.
      const end = out.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
      if (end < 0 || end + 22 > out.length) return out;
      const field = [8, 10, 12, 16][Math.floor(rand() * 4)];
      if (field === 12 || field === 16) out.writeUInt32LE(value >>> 0, end + field);
      else out.writeUInt16LE(value & 0xffff, end + field);
      return out;
    }
  }
}

// Markup noise for sheets stored without compression, so that the mutations reach the
// XML reader rather than the inflater.
const XML_NOISE = ['<', '>', '"', "'", '/', '&', '&#', '&#x', ';', '_x', '<!--', '<![CDATA[', ']]>', '<?', '?>',
  ' r="', '<row', '</row>', '<c', '</c>', '<v>', '</v>', ' t="s"', ' t="b"', ' t="inlineStr"', '<is>', '<t>', '</t>',
  '<rPh>', '</rPh>', ' r="XFD1"', ' r="1048577"', ' r="0"', '<si>', '</si>', ':', '\u0000', '\uFFFF', '\uD800'];

export function mutateXml(text, rand) {
  let out = text;
  for (let n = 1 + Math.floor(rand() * 3); n > 0; n -= 1) {
    const at = Math.floor(rand() * (out.length + 1));
    const roll = rand();
    if (roll < 0.5) out = out.slice(0, at) + XML_NOISE[Math.floor(rand() * XML_NOISE.length)] + out.slice(at);
    else if (roll < 0.8) out = out.slice(0, at) + out.slice(at + 1 + Math.floor(rand() * 12));
    else out = out.slice(0, at);
  }
  return out;
}

// The base files of the fuzz run: a full workbook with shared, inline and boolean cells,
// deflated and stored.
export function fuzzSheetParts() {
  return {
    workbook: workbookXml([['Second', 'rId2'], ['First', 'rId1']]),
    rels: relsXml([['rId1', 'worksheets/sheet1.xml'], ['rId2', 'worksheets/sheet2.xml']]),
    shared: sharedXml(['<si><t>Name</t></si>', '<si><t>東京</t><rPh sb="0" eb="2"><t>トウキョウ</t></rPh></si>',
      '<si><r><t>Ada</t></r><r><t xml:space="preserve"> &amp;#38;lt;</t></r></si>', '<si/>']),
    sheet: sheetXml([
      row(1, [s('A1', 0), s('B1', 1), s('C1', 2)]),
      row(2, ['<c r="A2" t="inlineStr"><is><t>in_x0041_line</t></is></c>', v('B2', '1', 'b'), v('C2', '7')]),
      row(5, ['<c><v>no ref</v></c>', '<c t="s"><v>3</v></c>']),
      '<row><c r="AA6"><v>wide</v></c></row>',
    ].join('')),
  };
}

export function fuzzXlsx(parts, method) {
  return zip([
    { name: 'xl/workbook.xml', data: parts.workbook, method },
    { name: 'xl/_rels/workbook.xml.rels', data: parts.rels, method },
    { name: 'xl/sharedStrings.xml', data: parts.shared, method },
    { name: 'xl/worksheets/sheet1.xml', data: sheetXml(row(1, [v('A1', 'first', 'str')])), method },
    { name: 'xl/worksheets/sheet2.xml', data: parts.sheet, method },
  ]);
}

// `count` mutated files from the seed: ZIP-level mutations of the deflated and the
// stored file, and markup-level ones of the stored parts.
export function fuzzFiles(seed, count) {
  const rand = random(seed);
  const parts = fuzzSheetParts();
  const deflated = fuzzXlsx(parts, 8);
  const stored = fuzzXlsx(parts, 0);
  const files = [];
  for (let n = 0; n < count; n += 1) {
    const kind = n % 3;
    if (kind === 0) files.push(mutate(deflated, rand));
    else if (kind === 1) files.push(mutate(stored, rand));
    else {
      const key = ['workbook', 'rels', 'shared', 'sheet', 'sheet'][Math.floor(rand() * 5)];
      files.push(fuzzXlsx({ ...parts, [key]: mutateXml(parts[key], rand) }, 0));
    }
  }
  return files;
}

// Delimited text read the slow, literal way, one character at a time, to hold the
// reader's faster scan against: [rows] after the same clean-up.
export function literalCsv(input, delimiter) {
  const text = input.startsWith('\uFEFF') ? input.slice(1) : input;
  let delim = delimiter;
  if (delim === undefined) {
    const counts = { ',': 0, ';': 0, '\t': 0 };
    let inside = false;
    for (const c of text) {
      if (c === '"') inside = !inside;
      else if (inside) continue;
      else if (c === '\n' || c === '\r') break;
      else if (c in counts) counts[c] += 1;
    }
    delim = [',', ';', '\t'].reduce((best, c) => (counts[c] > counts[best] ? c : best), ',');
  }
  const rows = [];
  let cells = [];
  let field = '';
  let atStart = true;
  let quoted = false;
  const endField = () => {
    cells.push(field);
    field = '';
    atStart = true;
  };
  const endRow = () => {
    endField();
    rows.push(cells);
    cells = [];
  };
  for (let at = 0; at < text.length; at += 1) {
    const c = text[at];
    if (quoted) {
      if (c !== '"') field += c;
      else if (text[at + 1] === '"') {
        field += '"';
        at += 1;
      } else quoted = false;
    } else if (c === '"' && atStart) {
      quoted = true;
      atStart = false;
    } else if (c === delim) endField();
    else if (c === '\n') endRow();
    else if (c === '\r') {
      endRow();
      if (text[at + 1] === '\n') at += 1;
    } else {
      field += c;
      atStart = false;
    }
  }
  if (field !== '' || cells.length > 0) endRow();
  const kept = rows.filter((row) => row.some((cell) => cell.trim() !== '')).slice(0, 10000)
    .map((row) => row.map((cell) => cell.trim()));
  const width = Math.max(0, ...kept.map((row) => row.length));
  return kept.map((row) => [...row, ...Array(width - row.length).fill('')]);
}

const CSV_NOISE = ['"', '""', ',', ';', '\t', '\n', '\r', '\r\n', ' ', 'a', 'bc', '\uFEFF', 'é'];

export function fuzzCsvTexts(seed, count) {
  const rand = random(seed);
  return Array.from({ length: count }, () => {
    let text = '';
    for (let n = Math.floor(rand() * 40); n > 0; n -= 1) text += CSV_NOISE[Math.floor(rand() * CSV_NOISE.length)];
    return text;
  });
}
