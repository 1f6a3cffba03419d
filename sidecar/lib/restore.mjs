// Finds known texts literally (never as patterns) in any letter case, as whole words,
// and puts other texts in their place; also works on a stream cut into arbitrary
// chunks. createRestorer is self-contained: its source is embedded in the page script
// as it is, so that the page restores answers with exactly this code.

// pairs: [[find, replaceWith], ...]. Options: escape(text) is applied to every
// replacement (for JSON string context, say). Returns an object with
//   push(chunk) -> text safe to pass on now; holds back only the longest tail that
//                  could still begin a known text
//   flush()     -> whatever was held back, at the end of the stream
//   restore(text) -> the whole text at once (for a fresh restorer)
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
  const root = new Map();
  let longest = 0;
  pairs.forEach(([find, replacement], index) => {
    if (typeof find !== 'string' || find.length === 0) return;
    const folded = fold(find);
    let node = root;
    let leaf = null;
    for (const unit of folded) {
      let next = node.get(unit);
      if (!next) {
        next = { children: new Map(), end: null };
        node.set(unit, next);
      }
      leaf = next;
      node = next.children;
    }
    // The first pair for a text wins.
    if (leaf.end === null) {
      leaf.end = {
        index,
        find,
        replacement,
        rightWord: isWord(find[find.length - 1]),
        shouted: find.toUpperCase() === find,
      };
    }
    longest = Math.max(longest, folded.length);
  });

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
      const next = node.get(folded[j]);
      if (!next) break;
      const endInfo = next.end;
      if (endInfo) {
        if (j + 1 === folded.length && !final) return { hold: true };
        if (!endInfo.rightWord || !isWord(text[j + 1])) best = { length: j + 1 - i, end: endInfo };
      }
      node = next.children;
    }
    if (j === folded.length && !final && node.size > 0 && j > i) return { hold: true };
    return best;
  }

  let carry = '';
  let before = '';
  let count = 0;

  function run(text, final) {
    if (root.size === 0) return { out: text, rest: '' };
    const folded = fold(text);
    let out = '';
    let plainFrom = 0;
    let i = 0;
    while (i < text.length) {
      if (!root.has(folded[i])) {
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

  return {
    get count() {
      return count;
    },
    get longest() {
      return longest;
    },
    push(chunk) {
      const text = carry + chunk;
      const { out, rest } = run(text, false);
      const passed = text.length - rest.length;
      if (passed > 0) before = text[passed - 1];
      carry = rest;
      return out;
    },
    flush() {
      const { out } = run(carry, true);
      carry = '';
      return out;
    },
    restore(text) {
      return this.push(text) + this.flush();
    },
    matches(text) {
      const found = [];
      if (root.size === 0) return found;
      const folded = fold(text);
      let i = 0;
      while (i < text.length) {
        const boundary = !(isWord(text[i]) && i > 0 && isWord(text[i - 1]));
        const hit = boundary && root.has(folded[i]) ? look(text, folded, i, true) : null;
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
