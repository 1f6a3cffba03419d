// Writes the XLSX file that the application's own web view reads in the web view
// test: every entry DEFLATE-compressed, the workbook's first sheet a part that is not
// the first by name, shared strings with a phonetic run, an inline string, booleans,
// rows 1, 2 and 5 and cells without a reference. Usage: node webview-sheet-fixture.mjs OUT
import { writeFileSync } from 'node:fs';

import { row, s, v, xlsx } from '../sheet-support.mjs';

const [out] = process.argv.slice(2);
if (!out) {
  console.error('usage: node webview-sheet-fixture.mjs OUT.xlsx');
  process.exit(2);
}

const file = xlsx({
  first: 'sheet2.xml',
  shared: [
    '<si><t>Name</t></si>',
    '<si><t>Type</t></si>',
    '<si><r><t>Yamada</t></r><rPh sb="0" eb="6"><t>ヤマダ</t></rPh><r><t> Taro</t></r></si>',
  ],
  sheets: {
    'sheet1.xml': row(1, [v('A1', 'not this sheet', 'str')]),
    'sheet2.xml': [
      row(1, [s('A1', 0), s('B1', 1), '<c r="C1" t="inlineStr"><is><t>Flag</t></is></c>']),
      row(2, [s('A2', 2), v('B2', 'Person', 'str'), v('C2', 1, 'b')]),
      row(5, ['<c t="str"><v>ACME_x002D_4411</v></c>', '<c t="str"><v>Code &amp;amp; more</v></c>', v('C5', 0, 'b')]),
    ].join(''),
  },
});
writeFileSync(out, file);
