// Restoring twins in answers: literal, whole words, any letter case, and across the
// chunks of a stream wherever they are cut.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { createRestorer } from '../lib/restore.mjs';

const PAIRS = [
  ['Bob Jones', 'Ada Lovelace'],
  ['Bob', 'Ada'],
  ['bob.jones@example.org', 'ada@lovelace.io'],
  ['4406 4775 0739 9436', '4111 1111 1111 1111'],
  ['Zürich', 'Köln'],
  ['a.b*c', '"quoted" \\ value'],
];

test('whole texts', async (t) => {
  const cases = [
    ['a twin', 'Hello Bob Jones!', 'Hello Ada Lovelace!'],
    ['the longest twin first', 'Bob Jones and Bob', 'Ada Lovelace and Ada'],
    ['another letter case', 'BOB JONES, bob jones', 'ADA LOVELACE, Ada Lovelace'],
    ['a possessive', "Bob Jones's and Bob’s", "Ada Lovelace's and Ada’s"],
    ['not inside a word', 'Bobby and Jimbob and Bob_x', 'Bobby and Jimbob and Bob_x'],
    ['an e-mail at the end of a sentence', 'Mail bob.jones@example.org.', 'Mail ada@lovelace.io.'],
    ['digits with spaces', 'card 4406 4775 0739 9436 ok', 'card 4111 1111 1111 1111 ok'],
    ['letters beyond ASCII', 'In zürich 🏔 now', 'In Köln 🏔 now'],
    ['a twin with pattern characters is literal', 'see a.b*c and aXbbc', 'see "quoted" \\ value and aXbbc'],
    ['nothing to restore', 'Plain text — ünïcödé 👍', 'Plain text — ünïcödé 👍'],
  ];
  for (const [name, text, expected] of cases) {
    await t.test(name, () => assert.equal(createRestorer(PAIRS).restore(text), expected));
  }
});

// Every way of cutting the UTF-8 bytes of the answer into two or three chunks around
// each twin gives the same restored text.
test('a stream cut at every byte position of a twin restores exactly', async (t) => {
  const escape = (text) => JSON.stringify(text).slice(1, -1);
  const answers = [
    ['plain text', 'Sure, Bob Jones. Write to bob.jones@example.org — or Bob.', null],
    ['an event stream of JSON', `data: ${JSON.stringify({ parts: ['Hi Bob Jones, Zürich is fine; a.b*c.'] })}\n\n`, escape],
    ['twins at the very start and end', 'Bob Jones met Bob', null],
  ];
  for (const [name, answer, escaper] of answers) {
    await t.test(name, () => {
      const expected = createRestorer(PAIRS, { escape: escaper ?? undefined }).restore(answer);
      assert.notEqual(expected, answer);
      const bytes = new TextEncoder().encode(answer);
      for (let cut = 0; cut <= bytes.length; cut += 1) {
        for (const second of [cut, Math.min(bytes.length, cut + 3)]) {
          const restorer = createRestorer(PAIRS, { escape: escaper ?? undefined });
          const decoder = new TextDecoder();
          let out = '';
          for (const piece of [bytes.slice(0, cut), bytes.slice(cut, second), bytes.slice(second)]) {
            out += restorer.push(decoder.decode(piece, { stream: true }));
          }
          out += restorer.push(decoder.decode()) + restorer.flush();
          assert.equal(out, expected, `cut at ${cut} and ${second}`);
        }
      }
    });
  }
  await t.test('the restored event stream is still valid JSON', () => {
    const event = JSON.stringify({ parts: ['a.b*c'] });
    const restored = createRestorer(PAIRS, { escape }).restore(event);
    assert.deepEqual(JSON.parse(restored), { parts: ['"quoted" \\ value'] });
  });
});

test('only what could begin a twin is held back', async (t) => {
  const cases = [
    ['text that cannot begin a twin flows at once', ['Hello there, '], ['Hello there, ']],
    ['a tail that may begin a twin waits', ['Hello B'], ['Hello ']],
    ['a complete twin waits for the next character', ['Hi Bob'], ['Hi ']],
    ['and is restored once the word ends', ['Hi Bob', ' and'], ['Hi ', 'Ada and']],
    ['a longer twin may still follow', ['Hi Bob', ' J', 'ones!'], ['Hi ', '', 'Ada Lovelace!']],
    ['a tail inside a word is not held', ['Jimbo'], ['Jimbo']],
  ];
  for (const [name, chunks, outputs] of cases) {
    await t.test(name, () => {
      const restorer = createRestorer(PAIRS);
      assert.deepEqual(chunks.map((chunk) => restorer.push(chunk)), outputs);
    });
  }
  await t.test('the count of restored twins', () => {
    const restorer = createRestorer(PAIRS);
    restorer.restore('Bob, Bob Jones and zürich');
    assert.equal(restorer.count, 3);
  });
});
