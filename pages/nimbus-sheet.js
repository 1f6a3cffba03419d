// The spreadsheet reader behind the custom-entities import. It turns a chosen CSV, TSV,
// text or XLSX file into rows of trimmed strings, all of one length, without any
// library: an XLSX file is read through its ZIP central directory, and only the parts
// that name and hold the sheet are inflated, with the web view's own raw-DEFLATE stream.
//
// Files come from the user and may be broken or hostile. Everything a file could blow up
// is bounded (LIMITS), and every failure is a SheetError; anything else thrown is a bug.
//
// A plain script, so that the dashboard loads it under its policy (own origin, no inline
// code): the page gets window.NimbusWardSheet, Node's require() gets the same object.
(function (root) {
  'use strict';

  const MiB = 1024 * 1024;

  // At most this many non-empty rows are kept, the first ones in sheet order.
  const MAX_ROWS = 10000;

  const LIMITS = Object.freeze({
    fileBytes: 64 * MiB, // a chosen file, before anything is read
    partBytes: 32 * MiB, // one ZIP entry, decompressed
    totalBytes: 64 * MiB, // every ZIP entry read for one file, decompressed
    rowNumber: 1048576, // the highest row a sheet may name (the spreadsheet format's own)
    columns: 16384, // columns a row may have, A to XFD (the spreadsheet format's own)
    cells: 4 * MiB, // rows kept times their padded width; cells held while reading
    cellChars: 32 * 1024, // characters kept of one delimited field
    rowsHeld: 4 * 10000, // rows held while reading a sheet (more than MAX_ROWS only out of order)
  });

  // Compressed input goes to the inflater in slices of this size: the web view inflates
  // each written chunk in full before the reader sees any of it, so the slice bounds
  // what a part can inflate past its limit (DEFLATE expands at most about 1032 times).
  const INFLATE_SLICE = 16 * 1024;

  class SheetError extends Error {
    // code: "unsupported" (file name), "not-xlsx", "corrupt" or "too-large".
    constructor(code, message) {
      super(message);
      this.name = 'SheetError';
      this.code = code;
    }
  }

  const notXlsx = (why) => new SheetError('not-xlsx', `not an XLSX file: ${why}`);
  const corrupt = (why) => new SheetError('corrupt', `broken file: ${why}`);
  const tooLarge = (why) => new SheetError('too-large', `too large: ${why}`);

  const utf8 = new TextDecoder('utf-8');

  // Large inputs are decoded a slice at a time: the web view's decoder is many times
  // slower on one big buffer than on the same bytes in pieces.
  const DECODE_SLICE = 64 * 1024;
  function decode(bytes, encoding = 'utf-8') {
    if (bytes.length <= DECODE_SLICE) return new TextDecoder(encoding).decode(bytes);
    const decoder = new TextDecoder(encoding);
    let text = '';
    for (let at = 0; at < bytes.length; at += DECODE_SLICE) {
      text += decoder.decode(bytes.subarray(at, at + DECODE_SLICE), { stream: true });
    }
    return text + decoder.decode();
  }

  // ---- Row clean-up -------------------------------------------------------------------

  // Pads every row to the widest one, after making sure the padded grid stays bounded.
  function padRows(rows, width) {
    if (rows.length * width > LIMITS.cells) {
      throw tooLarge(`${rows.length} rows of ${width} columns`);
    }
    for (const row of rows) {
      while (row.length < width) row.push('');
    }
    return rows;
  }

  // ---- Delimited text -----------------------------------------------------------------

  // The delimiter is the one counted most often on the first line, outside quotes; ties
  // go to the comma, then the semicolon. The count stops at the first line break, or
  // after SNIFF_CHARS characters of a first line that never ends.
  const SNIFF_CHARS = 1024 * 1024;

  class Sniffer {
    constructor() {
      this.commas = 0;
      this.semicolons = 0;
      this.tabs = 0;
      this.quoted = false;
      this.seen = 0;
      this.done = false;
    }

    // Counts `text`, the next piece of the first line; true once the line has ended.
    scan(text) {
      const n = Math.min(text.length, SNIFF_CHARS - this.seen);
      for (let at = 0; at < n; at += 1) {
        const c = text.charCodeAt(at);
        if (c === 34) this.quoted = !this.quoted;
        else if (this.quoted) continue;
        else if (c === 10 || c === 13) {
          this.done = true;
          return true;
        } else if (c === 44) this.commas += 1;
        else if (c === 59) this.semicolons += 1;
        else if (c === 9) this.tabs += 1;
      }
      this.seen += n;
      if (this.seen >= SNIFF_CHARS) this.done = true;
      return this.done;
    }

    get delimiter() {
      if (this.commas >= this.semicolons && this.commas >= this.tabs) return ',';
      return this.semicolons >= this.tabs ? ';' : '\t';
    }
  }

  // Where the scan of a field stands between two pieces of text.
  const FIELD_START = 0;
  const QUOTED = 1;
  const QUOTE_SEEN = 2; // a quote inside a quoted field: closing, or the first of a pair
  const UNQUOTED = 3; // after the opening quotes, where a quote is an ordinary character
  const AFTER_CR = 4; // a row ended at a carriage return; a line feed after it belongs to it

  // Reads delimited text handed over in pieces of any size, so that a file is read a
  // slice at a time and never held whole. A field may hold a line break when quoted, and
  // a quote never closed takes the rest of the text. Fields are cut with indexOf rather
  // than a character at a time. Rows are trimmed and dropped when empty as they end, and
  // reading stops at MAX_ROWS kept rows. A field keeps at most LIMITS.cellChars
  // characters (no entity is that long), so one that never ends holds no more.
  //
  // strict: the cell limit fails as too large; otherwise reading stops before the row
  // that passes it, and the rows before are the answer.
  class DelimitedReader {
    constructor(delimiter, strict) {
      this.delim = typeof delimiter === 'string' && delimiter !== '' ? delimiter[0] : null;
      this.sniffer = this.delim === null ? new Sniffer() : null;
      this.waiting = []; // text held until the delimiter is known
      this.strict = strict;
      this.started = false;
      this.mode = FIELD_START;
      this.field = '';
      this.row = [];
      this.rowHasText = false;
      this.rows = [];
      this.width = 0;
      this.stored = 0;
      this.stopped = null; // null, 'rows' (MAX_ROWS kept) or 'size' (a limit reached)
    }

    get full() {
      return this.stopped !== null;
    }

    push(input) {
      let text = input;
      if (this.full || text.length === 0) return;
      if (!this.started) {
        this.started = true;
        if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);
      }
      if (this.delim === null) {
        this.waiting.push(text);
        if (!this.sniffer.scan(text)) return;
        this.release();
        return;
      }
      this.scan(text);
    }

    release() {
      this.delim = this.sniffer.delimiter;
      const held = this.waiting;
      this.waiting = [];
      for (const text of held) {
        if (this.full) break;
        this.scan(text);
      }
    }

    // The end of the text: the row under way ends.
    finish() {
      if (this.delim === null) this.release();
      if (this.full) return;
      switch (this.mode) {
        case FIELD_START:
          // Only after a delimiter: a last, empty field.
          if (this.row.length > 0) {
            this.addField();
            this.endRow();
          }
          break;
        case AFTER_CR:
          break;
        default:
          this.addField();
          this.endRow();
      }
    }

    // Reading ends before the text does: the row under way is not complete.
    cutShort() {
      if (this.stopped === null) this.stopped = 'size';
    }

    append(text, from, to) {
      if (to <= from) return;
      const room = LIMITS.cellChars - this.field.length;
      if (room <= 0) return;
      let piece = text.slice(from, to);
      // Leading blanks are trimmed as they come, so the kept characters are the text's.
      if (this.field === '') piece = piece.trimStart();
      this.field += piece.length > room ? piece.slice(0, room) : piece;
    }

    addField() {
      const cell = this.field.trim();
      this.field = '';
      if (cell !== '') this.rowHasText = true;
      this.row.push(cell);
      if (this.row.length > LIMITS.columns) throw tooLarge(`a row of more than ${LIMITS.columns} fields`);
    }

    endRow() {
      const { row } = this;
      if (!this.rowHasText) {
        row.length = 0;
        return;
      }
      if (this.stored + row.length > LIMITS.cells) {
        if (this.strict) throw tooLarge(`more than ${LIMITS.cells} cells`);
        this.stopped = 'size';
        return;
      }
      this.stored += row.length;
      this.rows.push(row);
      if (row.length > this.width) this.width = row.length;
      this.row = [];
      this.rowHasText = false;
      if (this.rows.length >= MAX_ROWS) this.stopped = 'rows';
    }

    scan(text) {
      const n = text.length;
      const delim = this.delim;
      // The next delimiter and line breaks, remembered until the scan passes them.
      let nextDelim = -1;
      let nextLf = -1;
      let nextCr = -1;
      let at = 0;
      while (at < n) {
        switch (this.mode) {
          case FIELD_START: {
            // Line breaks before anything of a row end rows with nothing in them, which
            // are dropped: a run of blank lines is stepped over at once.
            if (this.row.length === 0) {
              let c = text.charCodeAt(at);
              while (c === 10 || c === 13) {
                at += 1;
                c = text.charCodeAt(at);
              }
              if (at >= n) break;
            }
            if (text.charCodeAt(at) === 34) {
              this.mode = QUOTED;
              at += 1;
            } else {
              this.mode = UNQUOTED;
            }
            break;
          }
          case QUOTED: {
            const quote = text.indexOf('"', at);
            if (quote < 0) {
              this.append(text, at, n);
              at = n;
            } else {
              this.append(text, at, quote);
              at = quote + 1;
              this.mode = QUOTE_SEEN;
            }
            break;
          }
          case QUOTE_SEEN:
            if (text.charCodeAt(at) === 34) {
              this.append('"', 0, 1);
              at += 1;
              this.mode = QUOTED;
            } else {
              this.mode = UNQUOTED;
            }
            break;
          case AFTER_CR:
            if (text.charCodeAt(at) === 10) at += 1;
            this.mode = FIELD_START;
            break;
          default: {
            if (nextDelim < at) {
              nextDelim = text.indexOf(delim, at);
              if (nextDelim < 0) nextDelim = n;
            }
            if (nextLf < at) {
              nextLf = text.indexOf('\n', at);
              if (nextLf < 0) nextLf = n;
            }
            if (nextCr < at) {
              nextCr = text.indexOf('\r', at);
              if (nextCr < 0) nextCr = n;
            }
            const lineEnd = nextLf < nextCr ? nextLf : nextCr;
            const end = nextDelim < lineEnd ? nextDelim : lineEnd;
            this.append(text, at, end);
            if (end >= n) {
              at = n;
              break;
            }
            this.addField();
            at = end + 1;
            if (end === nextDelim) {
              this.mode = FIELD_START;
              break;
            }
            this.endRow();
            if (this.full) return;
            this.mode = text.charCodeAt(end) === 13 ? AFTER_CR : FIELD_START;
          }
        }
      }
    }

    // { rows, cut }: the rows padded to one width; cut is null when the whole text was
    // read, 'rows' when reading stopped at MAX_ROWS and 'size' when a limit stopped it.
    result() {
      let { rows, width } = this;
      let cut = this.stopped;
      if (rows.length * width > LIMITS.cells) {
        if (this.strict) throw tooLarge(`${rows.length} rows of ${width} columns`);
        rows = rows.slice(0, Math.floor(LIMITS.cells / width));
        width = rows.reduce((widest, row) => Math.max(widest, row.length), 0);
        cut = 'size';
      }
      return { rows: padRows(rows, width), cut };
    }
  }

  // Delimited text, whole or as a list of its pieces in order; a limit passed fails as
  // too large.
  function parseCsv(text, delimiter) {
    const pieces = Array.isArray(text) ? text.map(String) : [typeof text === 'string' ? text : String(text ?? '')];
    const reader = new DelimitedReader(delimiter, true);
    for (const piece of pieces) reader.push(piece);
    reader.finish();
    return reader.result().rows;
  }

  // ---- XML ----------------------------------------------------------------------------

  // One pass, so that what a reference produces is never read again: "&#38;lt;" is
  // "&lt;", not "<".
  const XML_ESCAPE = /&(?:#[xX]([0-9a-fA-F]+)|#([0-9]+)|(lt|gt|quot|apos|amp));/g;
  const NAMED = { lt: '<', gt: '>', quot: '"', apos: "'", amp: '&' };
  const SHEET_ESCAPE = /_x([0-9A-F]{4})_/g;

  function unescapeXml(text) {
    let out = text;
    if (out.indexOf('&') >= 0) {
      out = out.replace(XML_ESCAPE, (whole, hex, decimal, name) => {
        if (name !== undefined) return NAMED[name];
        const code = hex !== undefined ? parseInt(hex, 16) : parseInt(decimal, 10);
        // Not a character: left as written.
        return code <= 0x10ffff ? String.fromCodePoint(code) : whole;
      });
    }
    if (out.indexOf('_x') >= 0) {
      out = out.replace(SHEET_ESCAPE, (whole, hex) => String.fromCharCode(parseInt(hex, 16)));
    }
    return out;
  }

  // One element tag, as found by nextTag: where it starts and ends, its local name
  // (without a namespace prefix), where its attributes lie, and whether it is an end
  // tag or an empty-element tag. Comments, CDATA, declarations and processing
  // instructions are stepped over.
  class Tag {
    constructor() {
      this.start = 0;
      this.end = 0;
      this.name = '';
      this.attrs = 0;
      this.attrsEnd = 0;
      this.closing = false;
      this.empty = false;
    }
  }

  // The names the readers look for come back as these very strings rather than as new
  // slices, which keeps the per-cell work small.
  function nameOf(xml, start, end) {
    switch (end - start) {
      case 1: {
        const c = xml.charCodeAt(start);
        if (c === 99) return 'c';
        if (c === 118) return 'v';
        if (c === 116) return 't';
        break;
      }
      case 2:
        if (xml.startsWith('si', start)) return 'si';
        if (xml.startsWith('is', start)) return 'is';
        break;
      case 3:
        if (xml.startsWith('row', start)) return 'row';
        if (xml.startsWith('rPh', start)) return 'rPh';
        break;
      default:
        break;
    }
    return xml.slice(start, end);
  }

  // Finds the next tag at or after `from`; false when there is none (or the rest is cut
  // short). Every tag found ends after `from`, so scans always move on.
  function nextTag(xml, from, tag) {
    const n = xml.length;
    let lt = xml.indexOf('<', from);
    for (;;) {
      if (lt < 0) return false;
      const c = xml.charCodeAt(lt + 1);
      if (c === 33) {
        let close;
        if (xml.startsWith('<!--', lt)) close = xml.indexOf('-->', lt + 4);
        else if (xml.startsWith('<![CDATA[', lt)) close = xml.indexOf(']]>', lt + 9);
        else close = xml.indexOf('>', lt + 2);
        if (close < 0) return false;
        lt = xml.indexOf('<', close + 1);
        continue;
      }
      if (c === 63) {
        const close = xml.indexOf('?>', lt + 2);
        if (close < 0) return false;
        lt = xml.indexOf('<', close + 2);
        continue;
      }
      break;
    }
    let at = lt + 1;
    const closing = xml.charCodeAt(at) === 47;
    if (closing) at += 1;
    let local = at;
    for (; at < n; at += 1) {
      const c = xml.charCodeAt(at);
      if (c === 58) local = at + 1;
      else if (c <= 32 || c === 62 || c === 47) break;
    }
    tag.name = nameOf(xml, local, at);
    tag.attrs = at;
    // On to the ">" that ends the tag; quoted attribute values may hold one.
    for (;;) {
      if (at >= n) return false;
      const c = xml.charCodeAt(at);
      if (c === 62) break;
      if (c === 34 || c === 39) {
        const close = xml.indexOf(c === 34 ? '"' : "'", at + 1);
        if (close < 0) return false;
        at = close + 1;
      } else {
        at += 1;
      }
    }
    tag.start = lt;
    tag.attrsEnd = at;
    tag.end = at + 1;
    tag.closing = closing;
    tag.empty = !closing && xml.charCodeAt(at - 1) === 47;
    return true;
  }

  // The unescaped value of the first attribute of `tag` whose full name is `want` (a
  // string) or passes `want` (a function of the name); null when there is none.
  function attr(xml, tag, want) {
    const end = tag.attrsEnd;
    const byName = typeof want === 'string';
    let at = tag.attrs;
    while (at < end) {
      let c = xml.charCodeAt(at);
      if (c <= 32 || c === 47 || c === 61) {
        at += 1;
        continue;
      }
      const nameStart = at;
      while (at < end && (c = xml.charCodeAt(at)) > 32 && c !== 61 && c !== 47) at += 1;
      const nameEnd = at;
      while (at < end && xml.charCodeAt(at) <= 32) at += 1;
      if (xml.charCodeAt(at) !== 61) continue;
      at += 1;
      while (at < end && xml.charCodeAt(at) <= 32) at += 1;
      const quote = xml.charCodeAt(at);
      if (quote !== 34 && quote !== 39) continue;
      const close = xml.indexOf(quote === 34 ? '"' : "'", at + 1);
      if (close < 0 || close > end) return null;
      const matches = byName
        ? nameEnd - nameStart === want.length && xml.startsWith(want, nameStart)
        : want(xml.slice(nameStart, nameEnd));
      if (matches) return unescapeXml(xml.slice(at + 1, close));
      at = close + 1;
    }
    return null;
  }

  // The `r` and `t` attributes of a cell tag in one pass, left in cellRef and cellType
  // (null when absent). The same scan as attr(), for the tag read most often.
  let cellRef = null;
  let cellType = null;
  function readCellAttrs(xml, tag) {
    cellRef = null;
    cellType = null;
    const end = tag.attrsEnd;
    let at = tag.attrs;
    while (at < end) {
      let c = xml.charCodeAt(at);
      if (c <= 32 || c === 47 || c === 61) {
        at += 1;
        continue;
      }
      const nameStart = at;
      while (at < end && (c = xml.charCodeAt(at)) > 32 && c !== 61 && c !== 47) at += 1;
      const nameEnd = at;
      while (at < end && xml.charCodeAt(at) <= 32) at += 1;
      if (xml.charCodeAt(at) !== 61) continue;
      at += 1;
      while (at < end && xml.charCodeAt(at) <= 32) at += 1;
      const quote = xml.charCodeAt(at);
      if (quote !== 34 && quote !== 39) continue;
      const close = xml.indexOf(quote === 34 ? '"' : "'", at + 1);
      if (close < 0 || close > end) return;
      if (nameEnd - nameStart === 1) {
        const name = xml.charCodeAt(nameStart);
        if (name === 114 && cellRef === null) cellRef = unescapeXml(xml.slice(at + 1, close));
        else if (name === 116 && cellType === null) cellType = unescapeXml(xml.slice(at + 1, close));
      }
      at = close + 1;
    }
  }

  // The unescaped text from `from` to the next tag, CDATA sections taken as written;
  // the position after it is left in textEnd.
  let textEnd = 0;
  function readText(xml, from) {
    let text = '';
    let at = from;
    for (;;) {
      const lt = xml.indexOf('<', at);
      if (lt < 0) {
        textEnd = xml.length;
        return text + unescapeXml(xml.slice(at));
      }
      if (lt > at) text += unescapeXml(xml.slice(at, lt));
      if (xml.charCodeAt(lt + 1) === 33 && xml.startsWith('<![CDATA[', lt)) {
        const close = xml.indexOf(']]>', lt + 9);
        if (close < 0) {
          textEnd = xml.length;
          return text + xml.slice(lt + 9);
        }
        text += xml.slice(lt + 9, close);
        at = close + 3;
        continue;
      }
      textEnd = lt;
      return text;
    }
  }

  // Tags that end whatever text run or cell is being read, even without its end tag.
  const STRUCTURE = new Set(['si', 'c', 'row', 'sheetData', 'sst']);

  // The concatenated texts of the `t` elements from `from` up to the end tag `closeName`,
  // leaving out phonetic runs (`rPh`). Returns the text; the position after it is in
  // textEnd.
  function readRichText(xml, from, closeName, tag) {
    let text = '';
    let phonetic = 0;
    let pos = from;
    while (nextTag(xml, pos, tag)) {
      const name = tag.name;
      if (tag.closing && name === closeName) {
        pos = tag.end;
        break;
      }
      if (STRUCTURE.has(name)) {
        pos = tag.start;
        break;
      }
      pos = tag.end;
      if (name === 'rPh') {
        if (tag.closing) phonetic = Math.max(0, phonetic - 1);
        else if (!tag.empty) phonetic += 1;
      } else if (name === 't' && !tag.closing && !tag.empty) {
        const value = readText(xml, pos);
        pos = textEnd;
        if (phonetic === 0) text += value;
      }
    }
    textEnd = pos;
    return text;
  }

  function readSharedStrings(xml) {
    const strings = [];
    const tag = new Tag();
    let pos = 0;
    while (nextTag(xml, pos, tag)) {
      pos = tag.end;
      if (tag.closing || tag.name !== 'si') continue;
      if (tag.empty) {
        strings.push('');
        continue;
      }
      // Most items are one plain <t>; anything else takes the general way.
      if (xml.startsWith('<t>', pos)) {
        const text = readText(xml, pos + 3);
        if (xml.startsWith('</t></si>', textEnd)) {
          strings.push(text);
          pos = textEnd + 9;
          continue;
        }
      }
      strings.push(readRichText(xml, pos, 'si', tag));
      pos = textEnd;
    }
    return strings;
  }

  // ---- Sheet --------------------------------------------------------------------------

  const DIGITS = /^[0-9]+$/;

  // A whole number written in decimal digits, else -1.
  function wholeNumber(text) {
    const trimmed = text.trim();
    return DIGITS.test(trimmed) ? Number(trimmed) : -1;
  }

  // wholeNumber() for the numbers of every row and text cell, mostly without a regex.
  function indexNumber(text) {
    const n = text.length;
    if (n === 0 || n > 15) return wholeNumber(text);
    let number = 0;
    for (let at = 0; at < n; at += 1) {
      const c = text.charCodeAt(at) - 48;
      if (c < 0 || c > 9) return wholeNumber(text);
      number = number * 10 + c;
    }
    return number;
  }

  // The column named by the letters at the start of a cell reference (A = 0, Z = 25,
  // AA = 26), or -1 without letters.
  function columnOf(ref) {
    let column = 0;
    let at = 0;
    for (; at < ref.length; at += 1) {
      let c = ref.charCodeAt(at);
      if (c >= 97 && c <= 122) c -= 32;
      if (c < 65 || c > 90) break;
      column = column * 26 + (c - 64);
      if (column > LIMITS.columns) throw tooLarge(`a cell beyond column ${LIMITS.columns}`);
    }
    return at === 0 ? -1 : column - 1;
  }

  // The text of the cell whose start tag is in `tag`; the position after the cell is
  // left in textEnd.
  function readCell(xml, tag, strings, type) {
    let value = null;
    let inline = '';
    let pos = tag.end;
    let done = tag.empty;
    // Most cells are <v>…</v></c>; anything else takes the general way.
    if (!done && xml.startsWith('<v>', pos)) {
      const text = readText(xml, pos + 3);
      if (xml.startsWith('</v></c>', textEnd)) {
        value = text;
        pos = textEnd + 8;
        done = true;
      }
    }
    if (!done) {
      while (nextTag(xml, pos, tag)) {
        const name = tag.name;
        if (tag.closing && name === 'c') {
          pos = tag.end;
          break;
        }
        if (STRUCTURE.has(name)) {
          pos = tag.start;
          break;
        }
        pos = tag.end;
        if (tag.closing) continue;
        if (name === 'v') {
          const text = tag.empty ? '' : readText(xml, pos);
          if (!tag.empty) pos = textEnd;
          if (value === null) value = text;
        } else if (name === 'is' && !tag.empty) {
          inline += readRichText(xml, pos, 'is', tag);
          pos = textEnd;
        }
      }
    }
    textEnd = pos;
    switch (type) {
      case 's': {
        const index = value === null ? -1 : indexNumber(value);
        return index >= 0 && index < strings.length ? strings[index] : '';
      }
      case 'inlineStr':
        return inline;
      case 'b':
        if (value === null) return '';
        return value === '1' ? 'TRUE' : 'FALSE';
      default:
        return value === null ? '' : value;
    }
  }

  // A row as read: its cells (trimmed) with their columns when they are not simply
  // 0, 1, 2…, its width, and whether any cell has text.
  function readRow(xml, rowTag, strings, tag) {
    const texts = [];
    let columns = null;
    let width = 0;
    let previous = -1;
    let pos = rowTag.end;
    if (!rowTag.empty) {
      while (nextTag(xml, pos, tag)) {
        const name = tag.name;
        if (tag.closing && name === 'row') {
          pos = tag.end;
          break;
        }
        if (!tag.closing && name === 'row') {
          pos = tag.start;
          break;
        }
        if (tag.closing && name === 'sheetData') {
          pos = tag.start;
          break;
        }
        pos = tag.end;
        if (tag.closing || name !== 'c') continue;
        readCellAttrs(xml, tag);
        let column = cellRef === null ? -1 : columnOf(cellRef);
        if (column < 0) column = previous + 1;
        if (column >= LIMITS.columns) throw tooLarge(`a cell beyond column ${LIMITS.columns}`);
        // Only a row naming some cell twice has more cells than columns.
        if (texts.length === LIMITS.columns) throw tooLarge(`a row of more than ${LIMITS.columns} cells`);
        const text = readCell(xml, tag, strings, cellType).trim();
        pos = textEnd;
        if (columns === null && column !== texts.length) columns = texts.map((_, at) => at);
        if (columns !== null) columns.push(column);
        texts.push(text);
        if (column + 1 > width) width = column + 1;
        previous = column;
      }
    }
    textEnd = pos;
    let hasText = false;
    if (columns === null) {
      for (const text of texts) {
        if (text !== '') {
          hasText = true;
          break;
        }
      }
    } else {
      // A cell named twice: the later one wins, as in materialise().
      const last = new Map();
      for (let at = 0; at < texts.length; at += 1) last.set(columns[at], texts[at]);
      for (const text of last.values()) {
        if (text !== '') {
          hasText = true;
          break;
        }
      }
    }
    return { texts, columns, width, hasText };
  }

  // Cells skipped inside a row become empty.
  function materialise(row) {
    if (row.columns === null) return row.texts;
    const cells = new Array(row.width).fill('');
    for (let at = 0; at < row.texts.length; at += 1) cells[row.columns[at]] = row.texts[at];
    return cells;
  }

  // Rows go to the number their `r` names, or after the highest so far. Sheets list
  // their rows in order; while they do, rows past the first MAX_ROWS with text are only
  // stepped over. Gaps are never allocated: rows are kept with their numbers and sorted
  // only when they came out of order.
  function readSheet(xml, strings, strict) {
    const placed = [];
    const tag = new Tag();
    const cellTag = new Tag();
    let highest = 0;
    let ordered = true;
    let kept = 0;
    let held = 0;
    let skipped = false;
    let pos = 0;
    while (nextTag(xml, pos, tag)) {
      pos = tag.end;
      if (tag.closing || tag.name !== 'row') continue;
      const ref = attr(xml, tag, 'r');
      let number = ref === null ? -1 : indexNumber(ref);
      if (number <= 0) number = highest + 1;
      if (number > LIMITS.rowNumber) throw tooLarge(`a row beyond ${LIMITS.rowNumber}`);
      const row = readRow(xml, tag, strings, cellTag);
      pos = textEnd;
      const movedBack = number <= highest;
      if (movedBack) {
        ordered = false;
        // A row moved back could bring a stepped-over row into the first MAX_ROWS.
        if (skipped) throw corrupt('rows out of order');
      } else {
        highest = number;
      }
      if (ordered && kept >= MAX_ROWS) {
        skipped = true;
        continue;
      }
      // An empty row only matters when it replaces one already read.
      if (!row.hasText && !movedBack) continue;
      if (row.hasText) kept += 1;
      placed.push({ number, row });
      held += row.texts.length;
      if (placed.length > LIMITS.rowsHeld || held > LIMITS.cells) throw tooLarge('too many rows out of order');
    }

    let inOrder = placed;
    if (!ordered) {
      const byNumber = new Map();
      for (const entry of placed) byNumber.set(entry.number, entry);
      inOrder = [...byNumber.values()].sort((a, b) => a.number - b.number);
    }
    const chosen = [];
    let width = 0;
    for (const { row } of inOrder) {
      if (!row.hasText) continue;
      chosen.push(row);
      if (row.width > width) width = row.width;
      if (chosen.length >= MAX_ROWS) break;
    }
    // Checked before any gap is filled in. A wide sheet read leniently keeps the rows
    // that fit.
    let cut = chosen.length >= MAX_ROWS ? 'rows' : null;
    let taken = chosen;
    if (chosen.length * width > LIMITS.cells) {
      if (strict) throw tooLarge(`${chosen.length} rows of ${width} columns`);
      taken = chosen.slice(0, Math.floor(LIMITS.cells / width));
      width = taken.reduce((widest, row) => Math.max(widest, row.width), 0);
      cut = 'size';
    }
    return { rows: padRows(taken.map(materialise), width), cut };
  }

  // ---- ZIP ----------------------------------------------------------------------------

  // Bytes as a Uint8Array: from any typed array or view, or from a buffer (of this realm
  // or another).
  function viewOf(data) {
    if (ArrayBuffer.isView(data)) {
      return data instanceof Uint8Array ? data : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    }
    const kind = Object.prototype.toString.call(data);
    if (kind === '[object ArrayBuffer]' || kind === '[object SharedArrayBuffer]') return new Uint8Array(data);
    throw notXlsx('no bytes given');
  }

  // Entry name -> { method, compressed, size, local }, from the central directory.
  function readDirectory(bytes) {
    const length = bytes.length;
    const u16 = (at) => bytes[at] | (bytes[at + 1] << 8);
    const u32 = (at) => (bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (bytes[at + 3] << 24)) >>> 0;

    let end = -1;
    const lowest = Math.max(0, length - 65557);
    for (let at = length - 22; at >= lowest; at -= 1) {
      if (bytes[at] === 0x50 && bytes[at + 1] === 0x4b && bytes[at + 2] === 0x05 && bytes[at + 3] === 0x06) {
        end = at;
        break;
      }
    }
    if (end < 0) throw notXlsx('no ZIP directory');

    const count = u16(end + 10);
    let at = u32(end + 16);
    const entries = new Map();
    for (let index = 0; index < count; index += 1) {
      if (at + 46 > length || u32(at) !== 0x02014b50) throw notXlsx('broken ZIP directory');
      const nameLength = u16(at + 28);
      const next = at + 46 + nameLength + u16(at + 30) + u16(at + 32);
      if (at + 46 + nameLength > length) throw notXlsx('broken ZIP directory');
      const name = utf8.decode(bytes.subarray(at + 46, at + 46 + nameLength));
      if (!entries.has(name)) {
        entries.set(name, {
          method: u16(at + 10),
          compressed: u32(at + 20),
          size: u32(at + 24),
          local: u32(at + 42),
        });
      }
      at = next;
    }
    return { entries, u16, u32 };
  }

  // Raw DEFLATE through the platform's DecompressionStream, decoded as UTF-8 as it
  // comes, stopped once the output passes `limit` bytes. Returns { text, size }.
  async function inflateText(data, limit) {
    const Stream = root.DecompressionStream;
    let stream;
    try {
      stream = new Stream('deflate-raw');
    } catch {
      throw new SheetError('not-xlsx', 'no raw-DEFLATE decompression available');
    }
    const writer = stream.writable.getWriter();
    const reader = stream.readable.getReader();
    const feeding = (async () => {
      for (let at = 0; at < data.length; at += INFLATE_SLICE) {
        await writer.write(data.subarray(at, Math.min(data.length, at + INFLATE_SLICE)));
      }
      await writer.close();
    })();
    feeding.catch(() => {});

    const decoder = new TextDecoder('utf-8');
    let text = '';
    let size = 0;
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        size += value.byteLength;
        if (size > limit) throw tooLarge(`a part inflates beyond ${limit} bytes`);
        text += decoder.decode(value, { stream: true });
      }
      await feeding;
    } catch (error) {
      reader.cancel().catch(() => {});
      if (error instanceof SheetError) throw error;
      throw corrupt('broken compressed data');
    }
    return { text: text + decoder.decode(), size };
  }

  // Reads ZIP entries as text, within the limits for one part and for the whole file.
  class Archive {
    constructor(data) {
      this.bytes = viewOf(data);
      const { entries, u16, u32 } = readDirectory(this.bytes);
      this.entries = entries;
      this.u16 = u16;
      this.u32 = u32;
      this.budget = LIMITS.totalBytes;
    }

    has(name) {
      return this.entries.has(name);
    }

    async text(name) {
      const entry = this.entries.get(name);
      const { bytes, u16, u32 } = this;
      const at = entry.local;
      if (at + 30 > bytes.length || u32(at) !== 0x04034b50) throw corrupt(`no local header for ${name}`);
      const start = at + 30 + u16(at + 26) + u16(at + 28);
      const end = start + entry.compressed;
      if (end > bytes.length) throw corrupt(`${name} runs past the end of the file`);
      const limit = Math.min(LIMITS.partBytes, this.budget);
      if (entry.size > limit) throw tooLarge(`${name} holds ${entry.size} bytes`);
      let content;
      if (entry.method === 0) content = { text: null, size: end - start };
      else if (entry.method === 8) content = await inflateText(bytes.subarray(start, end), limit);
      else throw notXlsx(`compression method ${entry.method}`);
      if (content.size !== entry.size) throw corrupt(`${name} is not the size its directory says`);
      this.budget -= content.size;
      return content.text ?? decode(bytes.subarray(start, end));
    }

    async textIfPresent(name) {
      return this.has(name) ? this.text(name) : null;
    }
  }

  const WORKSHEET = /^xl\/worksheets\/[^/]+\.xml$/;
  const PREFIXED_ID = (name) => /^[^:]+:id$/.test(name);

  // The relationship id of the workbook's first sheet, or null.
  function firstSheetId(workbook) {
    const tag = new Tag();
    let pos = 0;
    while (nextTag(workbook, pos, tag)) {
      pos = tag.end;
      if (tag.closing || tag.name !== 'sheet') continue;
      return attr(workbook, tag, 'r:id') ?? attr(workbook, tag, PREFIXED_ID);
    }
    return null;
  }

  function relationshipTarget(rels, id) {
    const tag = new Tag();
    let pos = 0;
    while (nextTag(rels, pos, tag)) {
      pos = tag.end;
      if (tag.closing || tag.name !== 'Relationship') continue;
      if (attr(rels, tag, 'Id') === id) return attr(rels, tag, 'Target');
    }
    return null;
  }

  // The part the workbook's relationships name for its first sheet, else the first
  // worksheet part by name.
  async function chooseSheet(archive) {
    const workbook = await archive.textIfPresent('xl/workbook.xml');
    const rels = await archive.textIfPresent('xl/_rels/workbook.xml.rels');
    if (workbook !== null && rels !== null) {
      const id = firstSheetId(workbook);
      const target = id === null ? null : relationshipTarget(rels, id);
      if (target !== null) {
        const name = target.startsWith('/') ? target.slice(1) : `xl/${target.replace(/^\.\//, '')}`;
        if (archive.has(name)) return name;
      }
    }
    const sheets = [...archive.entries.keys()].filter((name) => WORKSHEET.test(name)).sort();
    if (sheets.length === 0) throw notXlsx('no worksheet');
    return sheets[0];
  }

  async function readXlsxTable(data, strict) {
    const archive = new Archive(data);
    const sheetName = await chooseSheet(archive);
    const shared = await archive.textIfPresent('xl/sharedStrings.xml');
    const strings = shared === null ? [] : readSharedStrings(shared);
    return readSheet(await archive.text(sheetName), strings, strict);
  }

  async function readXlsx(data) {
    return (await readXlsxTable(data, true)).rows;
  }

  // ---- Files --------------------------------------------------------------------------

  // Text files are read and decoded this many bytes at a time; the page runs between
  // two slices, so a large file never holds it for long.
  const READ_SLICE = 256 * 1024;

  // UTF-8 unless the file starts with a UTF-16 byte-order mark (as spreadsheet programs
  // write "Unicode text"); a UTF-8 mark is dropped by the decoder.
  function encodingOf(bytes) {
    if (bytes[0] === 0xff && bytes[1] === 0xfe) return 'utf-16le';
    if (bytes[0] === 0xfe && bytes[1] === 0xff) return 'utf-16be';
    return 'utf-8';
  }

  // The bytes from `from` to `to`: a slice of a Blob is read on its own; anything else
  // that only offers arrayBuffer() is read whole once.
  function sliceReader(file) {
    if (typeof file.slice === 'function') {
      return async (from, to) => new Uint8Array(await file.slice(from, to).arrayBuffer());
    }
    let whole = null;
    return async (from, to) => {
      whole ??= new Uint8Array(await file.arrayBuffer());
      return whole.subarray(from, to);
    };
  }

  // A file's first LIMITS.fileBytes bytes at most, slice by slice, until MAX_ROWS rows
  // are kept. A file cut at the byte limit keeps the rows that ended before it.
  async function readDelimited(file, delimiter) {
    const size = typeof file.size === 'number' ? file.size : Infinity;
    const limit = Math.min(size, LIMITS.fileBytes);
    const read = sliceReader(file);
    const reader = new DelimitedReader(delimiter, false);
    let decoder = null;
    let at = 0;
    let ended = false;
    while (!reader.full) {
      const bytes = await read(at, Math.min(limit, at + READ_SLICE));
      if (bytes.length === 0) {
        ended = at >= size || size === Infinity;
        break;
      }
      decoder ??= new TextDecoder(encodingOf(bytes));
      for (let piece = 0; piece < bytes.length && !reader.full; piece += DECODE_SLICE) {
        reader.push(decoder.decode(bytes.subarray(piece, piece + DECODE_SLICE), { stream: true }));
      }
      at += bytes.length;
      if (at >= limit) {
        ended = at >= size;
        break;
      }
    }
    if (!reader.full) {
      if (ended) {
        if (decoder !== null) reader.push(decoder.decode());
        reader.finish();
      } else {
        reader.cutShort();
      }
    }
    const table = reader.result();
    if (table.cut === 'size' && table.rows.length === 0) throw tooLarge(`no row ends within ${LIMITS.fileBytes} bytes`);
    return table;
  }

  function kindOf(file) {
    const name = String(file?.name ?? '').toLowerCase();
    if (name.endsWith('.xlsx')) return 'xlsx';
    if (name.endsWith('.tsv')) return 'tsv';
    if (name.endsWith('.csv') || name.endsWith('.txt')) return 'text';
    throw new SheetError('unsupported', 'not a CSV, TSV, text or XLSX file');
  }

  // { rows, cut } of a chosen file: cut is null when the whole sheet was read, 'rows'
  // when reading stopped at MAX_ROWS, 'size' when the file or its sheet is larger than
  // the reader takes and the rows are its first ones. Fails as too large only when no
  // row can be taken.
  async function readTable(file) {
    const kind = kindOf(file);
    if (kind !== 'xlsx') return readDelimited(file, kind === 'tsv' ? '\t' : undefined);
    // The directory that says where the sheet lies is at the end of an XLSX file.
    if (typeof file.size === 'number' && file.size > LIMITS.fileBytes) {
      throw tooLarge(`the file has ${file.size} bytes`);
    }
    const bytes = new Uint8Array(await file.arrayBuffer());
    if (bytes.length > LIMITS.fileBytes) throw tooLarge(`the file has ${bytes.length} bytes`);
    const table = await readXlsxTable(bytes, false);
    if (table.cut === 'size' && table.rows.length === 0) throw tooLarge('not one row fits');
    return table;
  }

  // The rows of a chosen file, strictly: a file or sheet larger than the reader takes
  // fails as too large.
  async function readFile(file) {
    const table = await readTable(file);
    if (table.cut === 'size') throw tooLarge('the file is larger than the reader takes');
    return table.rows;
  }

  const NimbusWardSheet = Object.freeze({
    readTable,
    readFile,
    readXlsx,
    parseCsv,
    MAX_ROWS,
    LIMITS,
    SheetError,
  });

  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = NimbusWardSheet;
  } else {
    root.NimbusWardSheet = NimbusWardSheet;
  }
})(typeof globalThis === 'object' ? globalThis : this);
