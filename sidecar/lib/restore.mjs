// Finds known texts literally (never as patterns) in any letter case, as whole words,
// and puts other texts in their place; also works on a stream cut into arbitrary
// chunks. createRestorer and createAnswerRestorer are self-contained: their sources are
// embedded in the page script as they are, so that the page restores answers with
// exactly this code. They touch no built-in prototype method with a pair: the trie is
// made of plain objects without prototype and walked by index.

// pairs: [[find, replaceWith], ...]. Options: escape(text) is applied to every
// replacement (for JSON string context, say). Returns an object with
//   push(chunk) -> text safe to pass on now; holds back only the longest tail that
//                  could still begin a known text
//   flush()     -> whatever was held back, at the end of the stream
//   held        -> how many characters push() holds back now
//   stream()    -> another independent push/flush/held state on the same texts
//   restore(text) -> a whole text at once (leaves the stream state alone)
//   matches(text) -> [{ start, end, index }] of every match in a whole text
//   count       -> how many replacements were made so far
export function createRestorer(pairs, { escape } = {}) {
  const WORD = /[\p{L}\p{N}_]/u;
  const isWord = (ch) => ch !== undefined && ch !== '' && WORD.test(ch);
  // Lower case that keeps every UTF-16 unit in place, so offsets stay valid.
  const fold = (text) => {
    const lower = text.toLowerCase();
    if (lower.length === text.length) return lower;
    let out = '';
    for (const ch of text) {
      const low = ch.toLowerCase();
      out += low.length === ch.length ? low : ch;
    }
    return out;
  };
  const newNode = () => {
    const node = Object.create(null);
    node.children = Object.create(null);
    node.size = 0;
    node.end = null;
    return node;
  };
  const root = newNode();
  let longest = 0;
  let added = 0;
  function insert(more) {
    for (let k = 0; k < more.length; k += 1) {
      const index = added;
      added += 1;
      const pair = more[k];
      const find = pair && pair[0];
      const replacement = pair && pair[1];
      if (typeof find !== 'string' || find.length === 0) continue;
      const folded = fold(find);
      let node = root;
      for (let j = 0; j < folded.length; j += 1) {
        const unit = folded[j];
        let next = node.children[unit];
        if (!next) {
          next = newNode();
          node.children[unit] = next;
          node.size += 1;
        }
        node = next;
      }
      // The first pair for a text wins.
      if (node.end === null) {
        node.end = {
          index,
          replacement,
          rightWord: isWord(find[find.length - 1]),
          shouted: find.toUpperCase() === find,
        };
      }
      if (folded.length > longest) longest = folded.length;
    }
  }
  insert(pairs);
  // Tails that could begin a text this restorer does not know (yet): a text that ends
  // in the start of one of them is held back as if it could begin a known text.
  let holdRoot = newNode();
  function setHolds(tails) {
    holdRoot = newNode();
    for (let k = 0; k < tails.length; k += 1) {
      const tail = tails[k];
      if (typeof tail !== 'string' || tail === '') continue;
      const folded = fold(tail);
      let node = holdRoot;
      for (let j = 0; j < folded.length; j += 1) {
        let next = node.children[folded[j]];
        if (!next) {
          next = newNode();
          node.children[folded[j]] = next;
          node.size += 1;
        }
        node = next;
      }
    }
  }
  // Whether the text from i to its end is the start of a tail to hold.
  function heldTail(folded, i) {
    if (holdRoot.size === 0 || i >= folded.length) return false;
    let node = holdRoot;
    for (let j = i; j < folded.length; j += 1) {
      node = node.children[folded[j]];
      if (!node) return false;
    }
    return true;
  }

  function shape(matched, end) {
    const text = end.replacement;
    // A model that shouts the substitute gets the original shouted back.
    if (!end.shouted && matched.length > 1 && matched === matched.toUpperCase() && matched !== matched.toLowerCase()) {
      return text.toUpperCase();
    }
    return text;
  }

  // Looks at position i of text (folded alongside). Returns { hold: true } when the
  // text from i to its end could still grow into a match, else the longest match
  // from i ({ length, end }) or null.
  function look(text, folded, i, final) {
    let node = root;
    let best = null;
    let j = i;
    for (; j < folded.length; j += 1) {
      const next = node.children[folded[j]];
      if (!next) break;
      const endInfo = next.end;
      if (endInfo) {
        if (j + 1 === folded.length && !final) return { hold: true };
        if (!endInfo.rightWord || !isWord(text[j + 1])) best = { length: j + 1 - i, end: endInfo };
      }
      node = next;
    }
    if (j === folded.length && !final && node.size > 0 && j > i) return { hold: true };
    if (!final && heldTail(folded, i)) return { hold: true };
    return best;
  }

  let count = 0;

  // before: the character just ahead of text, for the whole-word check.
  function run(text, final, before) {
    if (root.size === 0 && (final || holdRoot.size === 0)) return { out: text, rest: '' };
    const folded = fold(text);
    let out = '';
    let plainFrom = 0;
    let i = 0;
    while (i < text.length) {
      if (!root.children[folded[i]] && (final || !holdRoot.children[folded[i]])) {
        i += 1;
        continue;
      }
      // Every text starting with a word character needs a non-word one before it.
      if (isWord(text[i]) && isWord(i === 0 ? before : text[i - 1])) {
        i += 1;
        continue;
      }
      const found = look(text, folded, i, final);
      if (found === null) {
        i += 1;
      } else if (found.hold) {
        out += text.slice(plainFrom, i);
        return { out, rest: text.slice(i) };
      } else {
        const matched = text.slice(i, i + found.length);
        const replacement = shape(matched, found.end);
        out += text.slice(plainFrom, i) + (escape ? escape(replacement) : replacement);
        count += 1;
        i += found.length;
        plainFrom = i;
      }
    }
    out += text.slice(plainFrom);
    return { out, rest: '' };
  }

  function stream() {
    let carry = '';
    let before = '';
    return {
      get held() {
        return carry.length;
      },
      // What is held back now.
      get pending() {
        return carry;
      },
      push(chunk) {
        const text = carry + chunk;
        const { out, rest } = run(text, false, before);
        const passed = text.length - rest.length;
        if (passed > 0) before = text[passed - 1];
        carry = rest;
        return out;
      },
      flush() {
        const { out } = run(carry, true, before);
        if (carry.length) before = carry[carry.length - 1];
        carry = '';
        return out;
      },
    };
  }
  const main = stream();

  return {
    get count() {
      return count;
    },
    get longest() {
      return longest;
    },
    get held() {
      return main.held;
    },
    push: main.push,
    flush: main.flush,
    stream,
    // More pairs, for every stream of this restorer from now on.
    add: insert,
    // The tails to hold back (replacing those given before).
    setHolds,
    restore(text) {
      return run(text, true, '').out;
    },
    matches(text) {
      const found = [];
      if (root.size === 0) return found;
      const folded = fold(text);
      let i = 0;
      while (i < text.length) {
        const boundary = !(isWord(text[i]) && i > 0 && isWord(text[i - 1]));
        const hit = boundary && root.children[folded[i]] ? look(text, folded, i, true) : null;
        if (hit && !hit.hold) {
          found.push({ start: i, end: i + hit.length, index: hit.end.index });
          i += hit.length;
        } else {
          i += 1;
        }
      }
      return found;
    },
  };
}

// Restores the answers ChatGPT's backend sends, working on the text as the page will
// show it: JSON strings are decoded, restored and written back as valid JSON.
//   kind 'sse': server-sent events. The delta form (`event: delta` operations
//     {p, o, v}: append, replace, add, patch; a bare {v} continues the last path and
//     operation) is restored across operations and events of the same path, holding
//     back only a tail that could still begin a known text; held tails are sent as
//     appends of their own before anything that ends or replaces their text. The
//     older form (every event carries the whole message so far) leaves out the
//     uncertain tail until the message is finished or the stream ends.
//   kind 'ndjson': one JSON document a line.
//   kind 'json': one JSON document (a conversation with its mapping, the list of
//     conversations, a title), restored when it is whole.
// Anything that cannot be read passes through unchanged; problem(form) is told.
// Returns { push(text) -> text, end() -> text, count, held }.
export function createAnswerRestorer(pairs, options) {
  const { kind, makeRestorer, problem } = options;
  const parse = options.parse || JSON.parse;
  const stringify = options.stringify || JSON.stringify;
  const isArray = options.isArray || Array.isArray;
  const hasOwn = options.hasOwn || Object.hasOwn;
  const limit = options.limit || 64 * 1024 * 1024;
  const MAX_DEPTH = 64;
  const restorer = makeRestorer(pairs);
  const tell = (form) => {
    try {
      if (problem) problem(form);
    } catch {
      // a report that fails changes nothing
    }
  };
  const isObject = (value) => typeof value === 'object' && value !== null;
  // Paths whose text grows by appends: message parts and code text.
  const isTextPath = (path) => {
    const at = path.lastIndexOf('/');
    const last = path.slice(at + 1);
    if (last === 'text') return true;
    if (at < 6 || path.slice(at - 6, at) !== '/parts' || last === '') return false;
    for (let k = 0; k < last.length; k += 1) if (last[k] < '0' || last[k] > '9') return false;
    return true;
  };

  let buffer = '';
  let repeated = 0;
  let textCount = 0;
  const messageCounts = Object.create(null);
  let passing = false;
  let mode = 'whole';
  // Delta form: streaming state per path, in the order paths were opened.
  let streams = Object.create(null);
  let open = [];
  let lastPath = '';
  let lastOp = 'append';
  let lastSub = null;
  // Older form: the last event of each message whose tail was left out.
  let unfinished = Object.create(null);
  let unfinishedOrder = [];

  // Every string of a value restored whole; with streamAt, strings at text paths are
  // opened as streams (their tail may be held back) instead.
  function walk(value, path, depth, streamAt) {
    if (depth > MAX_DEPTH) return value;
    if (typeof value === 'string') {
      if (streamAt && isTextPath(path)) return openStream(path).push(value);
      return restorer.restore(value);
    }
    if (!isObject(value)) return value;
    if (isArray(value)) {
      for (let k = 0; k < value.length; k += 1) value[k] = walk(value[k], `${path}/${k}`, depth + 1, streamAt);
      return value;
    }
    for (const key in value) {
      if (hasOwn(value, key)) value[key] = walk(value[key], `${path}/${key}`, depth + 1, streamAt);
    }
    return value;
  }

  function openStream(path) {
    // Replaced text starts afresh; what was held of the old one goes with it.
    if (!streams[path]) open[open.length] = path;
    const state = restorer.stream();
    streams[path] = state;
    return state;
  }

  // Appends that send what is held for the paths chosen, and forget those streams.
  function flushOps(choose) {
    const ops = [];
    const keep = [];
    for (let k = 0; k < open.length; k += 1) {
      const path = open[k];
      if (!choose(path)) {
        keep[keep.length] = path;
        continue;
      }
      const state = streams[path];
      delete streams[path];
      const text = state.flush();
      if (text !== '') ops[ops.length] = { p: path, o: 'append', v: text };
    }
    open = keep;
    return ops;
  }

  // One operation; returns the operations to send in its place (held tails first).
  function operation(op, top) {
    if (!isObject(op) || isArray(op)) return [op];
    let path = hasOwn(op, 'p') ? op.p : undefined;
    let name = hasOwn(op, 'o') ? op.o : undefined;
    const bare = path === undefined && name === undefined;
    if (path === undefined) path = lastPath;
    if (name === undefined) name = lastOp;
    const value = op.v;
    // A bare string after a patch goes on with the patch's last text operation.
    if (bare && name === 'patch' && typeof value === 'string' && lastSub) {
      path = lastSub.p;
      name = lastSub.o;
    }
    if (top) {
      lastPath = path;
      lastOp = name;
    }
    if (typeof path !== 'string') return [op];
    if (name === 'append' && typeof value === 'string') {
      const state = streams[path] || openStream(path);
      op.v = state.push(value);
      if (!top) lastSub = { p: path, o: name };
      return [op];
    }
    if (name === 'patch' && isArray(value)) {
      const list = [];
      for (let k = 0; k < value.length; k += 1) {
        const done = operation(value[k], false);
        for (let m = 0; m < done.length; m += 1) list[list.length] = done[m];
      }
      op.v = list;
      return [op];
    }
    // Anything else on a text (or above it), and a message's end, sends what was held.
    const ends = path.slice(-7) === '/status' || path.slice(-9) === '/end_turn';
    const before = flushOps((held) => ends || path === '' || held === path || held.slice(0, path.length + 1) === `${path}/`);
    if (hasOwn(op, 'v')) op.v = walk(value, path, 0, name === 'add' || name === 'replace');
    if (before.length && top && bare) {
      op.p = path;
      op.o = name;
    }
    before[before.length] = op;
    return before;
  }

  function finishOlder(force) {
    let out = '';
    for (let k = 0; k < unfinishedOrder.length; k += 1) {
      const id = unfinishedOrder[k];
      const event = unfinished[id];
      if (!event) continue;
      out += wholeEvent(event.lines, event.dataAt, parse(event.data), true, force);
    }
    unfinished = Object.create(null);
    unfinishedOrder = [];
    return out;
  }

  function finish() {
    let out = '';
    const ops = flushOps(() => true);
    for (let k = 0; k < ops.length; k += 1) out += `event: delta\ndata: ${stringify(ops[k])}\n\n`;
    return out + finishOlder(true);
  }

  function write(lines, dataAt, value) {
    const out = [];
    for (let k = 0; k < lines.length; k += 1) {
      if (k === dataAt) out[out.length] = `data: ${stringify(value)}`;
      out[out.length] = lines[k];
    }
    if (dataAt >= lines.length) out[out.length] = `data: ${stringify(value)}`;
    return `${out.join('\n')}\n\n`;
  }

  // An event of the older form (or any other JSON event): its strings restored whole,
  // a message's text without its uncertain tail until the message is finished.
  function wholeEvent(lines, dataAt, value, again, force) {
    const message = isObject(value) && !isArray(value) && isObject(value.message) ? value.message : null;
    const content = message && isObject(message.content) ? message.content : null;
    const id = message && typeof message.id === 'string' ? message.id : '';
    const finished = force || (message && (message.status === 'finished_successfully' || message.end_turn === true));
    let heldAny = false;
    if (content) {
      const texts = isArray(content.parts) ? content.parts : null;
      const restoreText = (text) => {
        const state = restorer.stream();
        const out = state.push(text);
        if (finished) return out + state.flush();
        if (state.held) heldAny = true;
        return out;
      };
      // Each event repeats the message so far: its values are counted once, finished.
      const counted = restorer.count;
      if (texts) {
        for (let k = 0; k < texts.length; k += 1) {
          if (typeof texts[k] === 'string') texts[k] = restoreText(texts[k]);
          else texts[k] = walk(texts[k], '', 1, false);
        }
      }
      if (typeof content.text === 'string') content.text = restoreText(content.text);
      const made = restorer.count - counted;
      repeated += made;
      textCount += made - (messageCounts[id] || 0);
      messageCounts[id] = made;
      for (const key in content) {
        if (hasOwn(content, key) && key !== 'parts' && key !== 'text') content[key] = walk(content[key], '', 1, false);
      }
      for (const key in message) {
        if (hasOwn(message, key) && key !== 'content') message[key] = walk(message[key], '', 1, false);
      }
      for (const key in value) {
        if (hasOwn(value, key) && key !== 'message') value[key] = walk(value[key], '', 1, false);
      }
    } else {
      walk(value, '', 0, false);
    }
    if (!again && message) {
      if (heldAny) {
        if (!unfinished[id]) unfinishedOrder[unfinishedOrder.length] = id;
        unfinished[id] = { lines, dataAt, data: lastData };
      } else if (unfinished[id]) {
        unfinished[id] = null;
      }
    }
    return write(lines, dataAt, value);
  }

  // An event's lines other than data, where its data stood, its name and its data.
  function readEvent(raw) {
    const lines = raw.split('\n');
    const kept = [];
    const data = [];
    let dataAt = -1;
    let name = '';
    for (let k = 0; k < lines.length; k += 1) {
      let line = lines[k];
      if (line.slice(-1) === '\r') line = line.slice(0, -1);
      if (line.slice(0, 5) === 'data:') {
        if (dataAt < 0) dataAt = kept.length;
        data[data.length] = line.slice(5)[0] === ' ' ? line.slice(6) : line.slice(5);
        continue;
      }
      if (line.slice(0, 6) === 'event:') name = line.slice(6).trim();
      kept[kept.length] = line;
    }
    return { kept, dataAt, name, text: data.join('\n') };
  }

  let lastData = '';
  function sseEvent(raw, separator) {
    const { kept, dataAt, name, text } = readEvent(raw);
    if (dataAt < 0) return raw + separator;
    if (name === 'delta_encoding') {
      mode = 'delta';
      return raw + separator;
    }
    if (text === '[DONE]') return finish() + raw + separator;
    if (text === '' || (text[0] !== '{' && text[0] !== '[')) return raw + separator;
    let value;
    try {
      value = parse(text);
    } catch {
      tell('event');
      return raw + separator;
    }
    if (name === 'delta' || (mode === 'delta' && name === '' && isObject(value) && !isArray(value) && hasOwn(value, 'v'))) {
      const ops = operation(value, true);
      let out = '';
      for (let k = 0; k < ops.length - 1; k += 1) out += `event: delta\ndata: ${stringify(ops[k])}\n\n`;
      return out + write(kept, dataAt, ops[ops.length - 1]);
    }
    lastData = text;
    return wholeEvent(kept, dataAt, value, false, false);
  }

  function ndjsonLine(line) {
    const trimmed = line.trim();
    if (trimmed === '') return line;
    let value;
    try {
      value = parse(trimmed);
    } catch {
      tell('ndjson');
      return line;
    }
    const before = restorer.count;
    const restored = walk(value, '', 0, false);
    return restorer.count === before ? line : stringify(restored);
  }

  function nextBoundary(text) {
    const lf = text.indexOf('\n\n');
    const crlf = text.indexOf('\r\n\r\n');
    if (crlf >= 0 && (lf < 0 || crlf < lf)) return [crlf, 4];
    return lf >= 0 ? [lf, 2] : null;
  }

  // Complete events (or lines) read and not yet passed on: [text, separator].
  let queue = [];
  // What passes through unchanged once the answer is too large to hold.
  let through = '';
  let finishedPassing = false;

  // Reads a chunk into whole events; nothing is passed on until drain().
  function take(chunk) {
    if (passing) {
      through += chunk;
      return;
    }
    buffer += chunk;
    if (buffer.length > limit) {
      // Too large to hold: what is left goes through as it is.
      tell(`${kind} too large`);
      passing = true;
      through = buffer;
      buffer = '';
      return;
    }
    if (kind === 'json') return;
    if (kind === 'ndjson') {
      let at = buffer.indexOf('\n');
      while (at >= 0) {
        queue[queue.length] = [buffer.slice(0, at), '\n'];
        buffer = buffer.slice(at + 1);
        at = buffer.indexOf('\n');
      }
      return;
    }
    for (let found = nextBoundary(buffer); found; found = nextBoundary(buffer)) {
      queue[queue.length] = [buffer.slice(0, found[0]), buffer.slice(found[0], found[0] + found[1])];
      buffer = buffer.slice(found[0] + found[1]);
    }
  }

  // The end of the answer: an unfinished last event or line is read as it is.
  function finishInput() {
    if (passing || kind === 'json' || buffer === '') return;
    queue[queue.length] = [buffer, ''];
    buffer = '';
  }

  // Restores and passes on what take() read.
  function drain() {
    let out = '';
    const units = queue;
    queue = [];
    for (let k = 0; k < units.length; k += 1) {
      const unit = units[k];
      if (kind === 'ndjson') {
        out += unit[0].trim() === '' ? unit[0] + unit[1] : ndjsonLine(unit[0]) + unit[1];
        continue;
      }
      try {
        out += sseEvent(unit[0], unit[1]);
      } catch {
        tell('event');
        out += unit[0] + unit[1];
      }
    }
    if (passing && !finishedPassing) {
      finishedPassing = true;
      if (kind === 'sse') out += finish();
    }
    out += through;
    through = '';
    return out;
  }

  function push(chunk) {
    take(chunk);
    return drain();
  }

  function end() {
    if (passing) return drain();
    if (kind === 'json') {
      const rest = buffer;
      buffer = '';
      if (rest.trim() === '') return rest;
      let value;
      try {
        value = parse(rest);
      } catch {
        tell('json');
        return rest;
      }
      const before = restorer.count;
      const restored = walk(value, '', 0, false);
      return restorer.count === before ? rest : stringify(restored);
    }
    finishInput();
    const out = drain();
    return kind === 'sse' ? out + finish() : out;
  }

  // The texts the events read so far will show, for asking which pairs occur in them:
  // per streamed text what is held of it and what the events append (a text replaced
  // starts afresh), every other string whole, and of a message repeated whole (the
  // older form) what is new since its last event, with some overlap.
  const OVERLAP = 1024;
  let scanMode = mode;
  const scan = { lastPath: '', lastOp: 'append', lastSub: null };
  let scanned = Object.create(null);
  function collect(value, path, depth, streamAt, acc, done) {
    if (depth > MAX_DEPTH) return;
    if (typeof value === 'string') {
      if (streamAt && isTextPath(path)) {
        if (acc[path] !== undefined) done[done.length] = acc[path];
        acc[path] = value;
      } else if (value !== '') done[done.length] = value;
      return;
    }
    if (!isObject(value)) return;
    if (isArray(value)) {
      for (let k = 0; k < value.length; k += 1) collect(value[k], `${path}/${k}`, depth + 1, streamAt, acc, done);
      return;
    }
    for (const key in value) if (hasOwn(value, key)) collect(value[key], `${path}/${key}`, depth + 1, streamAt, acc, done);
  }
  function scanOp(op, top, acc, done) {
    if (!isObject(op) || isArray(op)) return;
    let path = hasOwn(op, 'p') ? op.p : undefined;
    let name = hasOwn(op, 'o') ? op.o : undefined;
    const bare = path === undefined && name === undefined;
    if (path === undefined) path = scan.lastPath;
    if (name === undefined) name = scan.lastOp;
    const value = op.v;
    if (bare && name === 'patch' && typeof value === 'string' && scan.lastSub) {
      path = scan.lastSub.p;
      name = scan.lastSub.o;
    }
    if (top) {
      scan.lastPath = path;
      scan.lastOp = name;
    }
    if (typeof path !== 'string') return;
    if (name === 'append' && typeof value === 'string') {
      if (acc[path] === undefined) acc[path] = streams[path] ? streams[path].pending : '';
      acc[path] += value;
      if (!top) scan.lastSub = { p: path, o: name };
      return;
    }
    if (name === 'patch' && isArray(value)) {
      for (let k = 0; k < value.length; k += 1) scanOp(value[k], false, acc, done);
      return;
    }
    collect(value, path, 0, name === 'add' || name === 'replace', acc, done);
  }
  function scanWhole(value, done) {
    const message = isObject(value) && !isArray(value) && isObject(value.message) ? value.message : null;
    const parts = message && isObject(message.content) && isArray(message.content.parts) ? message.content.parts : null;
    const id = message && typeof message.id === 'string' ? message.id : '';
    if (parts) {
      for (let k = 0; k < parts.length; k += 1) {
        const text = parts[k];
        if (typeof text !== 'string') continue;
        const key = `${id}/${k}`;
        const before = scanned[key];
        const from = before !== undefined && text.length >= before ? Math.max(0, before - OVERLAP) : 0;
        scanned[key] = text.length;
        if (text.length > from) done[done.length] = text.slice(from);
      }
      message.content.parts = null;
    }
    collect(value, '', 0, false, null, done);
  }
  function lookupTexts() {
    const acc = Object.create(null);
    const done = [];
    for (let k = 0; k < queue.length; k += 1) {
      try {
        if (kind === 'ndjson') {
          if (queue[k][0].trim() !== '') collect(parse(queue[k][0].trim()), '', 0, false, null, done);
          continue;
        }
        const { dataAt, name, text } = readEvent(queue[k][0]);
        if (dataAt < 0) continue;
        if (name === 'delta_encoding') {
          scanMode = 'delta';
          continue;
        }
        if (text === '' || (text[0] !== '{' && text[0] !== '[')) continue;
        const value = parse(text);
        if (name === 'delta' || (scanMode === 'delta' && name === '' && isObject(value) && !isArray(value) && hasOwn(value, 'v'))) {
          scanOp(value, true, acc, done);
        } else {
          scanWhole(value, done);
        }
      } catch {
        // what cannot be read passes as it is
      }
    }
    for (const path in acc) if (acc[path] !== '') done[done.length] = acc[path];
    return done;
  }

  return {
    push,
    end,
    take,
    finishInput,
    drain,
    lookupTexts,
    // Pairs learnt while the answer streams, and tails to hold back for now.
    addPairs: (more) => restorer.add(more),
    setHolds: (tails) => restorer.setHolds(tails),
    get count() {
      return restorer.count - repeated + textCount;
    },
    // Characters held back now, over every open text.
    get held() {
      let held = 0;
      for (let k = 0; k < open.length; k += 1) held += streams[open[k]].held;
      return held;
    },
  };
}

// Every string in a JSON value (bounded in depth), for asking which pairs occur.
export function jsonStrings(value, { isArray = Array.isArray, hasOwn = Object.hasOwn } = {}) {
  const out = [];
  const visit = (item, depth) => {
    if (depth > 64) return;
    if (typeof item === 'string') out[out.length] = item;
    else if (isArray(item)) for (let k = 0; k < item.length; k += 1) visit(item[k], depth + 1);
    else if (typeof item === 'object' && item !== null) for (const key in item) if (hasOwn(item, key)) visit(item[key], depth + 1);
  };
  visit(value, 0);
  return out;
}
