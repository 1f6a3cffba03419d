// Answers restored as ChatGPT's backend sends them: the text the chat page rebuilds
// from the restored stream equals the answer with the originals, character for
// character, wherever the stream cuts a substitute.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { createAnswerRestorer, createRestorer } from '../lib/restore.mjs';
import { TwinMap } from '../lib/twin-map.mjs';
import { backendJson, createPageReader, deltaStream, olderStream, readAll } from './chatgpt-streams.mjs';

// [substitute, original]
const PAIRS = [
  ['Marlon Vega', 'Ada Lovelace'],
  ['Marlon', 'Ada'],
  ['marlon.vega@mailbox.test', 'ada@example.com'],
  ['+1 415 555 0199', '+44 20 7946 0958'],
  ['Zoë Müller', 'Grace Hopper'],
  ['Зоя Крылова', 'Анна Павлова'],
];

// Answers with substitutes after escapes (\n, \t, “, —), beside multi-byte text.
const ANSWERS = [
  ['a letter', 'Here is the letter:\n\nDear Marlon Vega,\n\nI wrote to marlon.vega@mailbox.test —\tcall +1 415 555 0199.\n“Marlon” signs it.'],
  ['many languages', 'こんにちは、Zoë Müller。Привет, Зоя Крылова! 👋 Marlon Vega 🎉—Marlon’s.'],
  ['shouted and at the very end', 'MARLON VEGA wrote\tMarlon Vega'],
];

const original = (text) => {
  let out = text;
  for (const [twin, value] of [...PAIRS].sort((a, b) => b[0].length - a[0].length)) out = out.split(twin).join(`\u0000${PAIRS.indexOf(PAIRS.find((p) => p[0] === twin))}\u0000`);
  return out.replace(/\u0000(\d+)\u0000/g, (_, index) => PAIRS[Number(index)][1]).replace('MARLON VEGA', 'ADA LOVELACE');
};

function restoreStream(stream, chunks, kind = 'sse') {
  const restorer = createAnswerRestorer(PAIRS, { kind, makeRestorer: createRestorer });
  const decoder = new TextDecoder();
  let out = '';
  for (const chunk of chunks) out += restorer.push(decoder.decode(chunk, { stream: true }));
  out += restorer.push(decoder.decode()) + restorer.end();
  return { out, restorer };
}

// Where every substitute sits in an answer.
function spans(answer) {
  const found = [];
  for (const [twin] of PAIRS) {
    for (let at = answer.toLowerCase().indexOf(twin.toLowerCase()); at >= 0; at = answer.toLowerCase().indexOf(twin.toLowerCase(), at + 1)) {
      found.push([at, at + twin.length]);
    }
  }
  return found;
}

test('the expected answers', () => {
  assert.equal(original(ANSWERS[0][1]), 'Here is the letter:\n\nDear Ada Lovelace,\n\nI wrote to ada@example.com —\tcall +44 20 7946 0958.\n“Ada” signs it.');
  assert.equal(original(ANSWERS[1][1]), 'こんにちは、Grace Hopper。Привет, Анна Павлова! 👋 Ada Lovelace 🎉—Ada’s.');
});

test('a substitute cut by events at every character, in both forms and inside one patch', async (t) => {
  for (const [name, answer] of ANSWERS) {
    const expected = original(answer);
    for (const [form, make] of [
      ['delta form', (cut) => deltaStream(answer, { cuts: [cut], title: 'Letter to Marlon Vega' })],
      ['delta form, the two pieces in one patch', (cut) => deltaStream(answer, { pairedAt: [cut] })],
      ['older form', (cut) => olderStream(answer, { cuts: [cut] })],
    ]) {
      await t.test(`${name}, ${form}`, () => {
        for (const [start, end] of spans(answer)) {
          for (let cut = start; cut <= end; cut += 1) {
            const stream = make(cut);
            const { out, restorer } = restoreStream(stream, [Buffer.from(stream)]);
            const page = readAll(out);
            assert.equal(page.text, expected, `cut at ${cut}`);
            if (form === 'delta form') assert.equal(page.title, 'Letter to Ada Lovelace');
            assert.equal(restorer.held, 0);
            // What the page rebuilt never shows a substitute on its way.
            for (const shown of readAll(out).shown) assert.ok(!shown.includes('Marlon Vega') && !shown.includes('marlon.vega@'), shown);
          }
        }
      });
    }
  }
});

test('a stream cut by the network at every byte: inside escapes and multi-byte characters', async (t) => {
  for (const [name, answer] of ANSWERS) {
    const expected = original(answer);
    for (const [form, stream] of [
      ['delta form', deltaStream(answer)],
      ['older form', olderStream(answer)],
    ]) {
      await t.test(`${name}, ${form}`, () => {
        // Some of the stream as the server writes it, some as UTF-8 beyond ASCII.
        const bytes = Buffer.from(stream.replace(/\\u201c/g, '“').replace(/\\u2014/g, '—'));
        for (let cut = 0; cut <= bytes.length; cut += 1) {
          const second = Math.min(bytes.length, cut + 5);
          const { out } = restoreStream(stream, [bytes.subarray(0, cut), bytes.subarray(cut, second), bytes.subarray(second)]);
          assert.equal(readAll(out).text, expected, `cut at ${cut}`);
        }
      });
    }
  }
});

test('the page reads progressively: only a tail that could begin a substitute waits', () => {
  const answer = ANSWERS[0][1];
  const stream = deltaStream(answer);
  const restorer = createAnswerRestorer(PAIRS, { kind: 'sse', makeRestorer: createRestorer });
  const page = createPageReader();
  const longest = Math.max(...PAIRS.map(([twin]) => twin.length));
  let most = 0;
  const events = stream.split(/(?<=\n\n)/);
  let fed = '';
  for (const event of events) {
    fed += event;
    page.push(restorer.push(event));
    most = Math.max(most, restorer.held);
    const sent = readAll(fed).text ?? '';
    const shown = page.text ?? '';
    // What the page shows is the original of what was sent, less a short tail.
    let tail = 0;
    while (tail <= sent.length && original(sent.slice(0, sent.length - tail)) !== shown) tail += 1;
    assert.ok(tail <= longest + 8, `${JSON.stringify(sent)} shown as ${JSON.stringify(shown)}`);
  }
  page.push(restorer.end());
  assert.equal(page.text, original(answer));
  assert.ok(most > 0 && most <= longest, `held ${most}`);
});

test('other forms of answers', async (t) => {
  const history = {
    title: 'Letter to Marlon Vega',
    current_node: 'a-1',
    mapping: {
      'u-1': { id: 'u-1', message: { id: 'u-1', author: { role: 'user' }, content: { content_type: 'text', parts: ['Write to Marlon Vega\nat marlon.vega@mailbox.test'] } }, children: ['a-1'] },
      'a-1': { id: 'a-1', parent: 'u-1', message: { id: 'a-1', author: { role: 'assistant' }, content: { content_type: 'text', parts: [ANSWERS[0][1]] } }, children: [] },
    },
  };
  const list = { items: [{ id: 'c-1', title: 'Zoë Müller’s trip' }, { id: 'c-2', title: 'Plain' }], total: 2, limit: 28, offset: 0 };
  const cases = [
    ['a conversation from history', 'json', backendJson(history), (value) => {
      assert.equal(value.title, 'Letter to Ada Lovelace');
      assert.equal(value.mapping['u-1'].message.content.parts[0], 'Write to Ada Lovelace\nat ada@example.com');
      assert.equal(value.mapping['a-1'].message.content.parts[0], original(ANSWERS[0][1]));
    }],
    ['the list of conversations', 'json', backendJson(list), (value) => assert.deepEqual(value.items.map((item) => item.title), ['Grace Hopper’s trip', 'Plain'])],
    ['a generated title', 'json', backendJson({ title: 'Marlon Vega’s letter' }), (value) => assert.equal(value.title, 'Ada Lovelace’s letter')],
    ['newline-delimited JSON', 'ndjson', `${backendJson({ text: 'Hi Marlon' })}\n${backendJson({ text: 'Bye Зоя Крылова' })}\n`, (value) => assert.equal(value, '{"text":"Hi Ada"}\n{"text":"Bye Анна Павлова"}\n')],
  ];
  for (const [name, kind, text, check] of cases) {
    await t.test(name, () => {
      const bytes = Buffer.from(text);
      for (const cut of [0, 7, Math.floor(bytes.length / 2), bytes.length]) {
        const { out } = restoreStream(text, [bytes.subarray(0, cut), bytes.subarray(cut)], kind);
        check(kind === 'json' ? JSON.parse(out) : out);
      }
    });
  }
});

test('what cannot be read passes through unchanged and is told once per form', async (t) => {
  const cases = [
    ['JSON that does not parse', 'json', '{"title": "Marlon Vega", '],
    ['an event that does not parse', 'sse', 'event: delta\ndata: {"v": "Marlon Vega\n\n'],
    ['events of another kind', 'sse', 'event: ping\ndata: Marlon Vega\n\n: comment\n\n'],
    ['a line of NDJSON that does not parse', 'ndjson', '{"a": "Marlon Vega"\n'],
    ['nothing to restore', 'json', backendJson({ title: 'Plain — text' })],
  ];
  for (const [name, kind, text] of cases) {
    await t.test(name, () => {
      const told = [];
      const restorer = createAnswerRestorer(PAIRS, { kind, makeRestorer: createRestorer, problem: (form) => told.push(form) });
      const out = restorer.push(text.slice(0, 9)) + restorer.push(text.slice(9)) + restorer.end();
      assert.equal(out, text);
      assert.ok(told.length <= 1, told.join());
    });
  }
});

// The page holds no pairs: each read asks the sidecar's map which pairs occur in what
// it is about to show and how much of each text's end could begin a twin.
function restoreAsking(map, chunks, kind = 'sse') {
  const restorer = createAnswerRestorer([], { kind, makeRestorer: createRestorer });
  const learnt = new Set();
  const learn = () => {
    const texts = restorer.lookupTexts();
    const found = texts.flatMap((text) => map.pairsOccurringIn(text, { touch: false }));
    for (const [twin] of found) learnt.add(twin);
    restorer.addPairs(found);
    restorer.setHolds(texts.map((text) => text.slice(text.length - map.tailHold(text))).filter(Boolean));
  };
  const decoder = new TextDecoder();
  let out = '';
  for (const chunk of chunks) {
    restorer.take(decoder.decode(chunk, { stream: true }));
    learn();
    out += restorer.drain();
  }
  restorer.take(decoder.decode());
  restorer.finishInput();
  learn();
  out += restorer.drain() + restorer.end();
  return { out, learnt };
}

// The remembered map: the pairs above among many others, some of which begin the same.
function rememberedMap() {
  const map = new TwinMap();
  for (const [index, [twin, value]] of PAIRS.entries()) map.twinFor(`kind${index}`, value, { fixed: twin });
  for (let i = 0; i < 300; i += 1) {
    map.twinFor('name', `Someone ${i}`, { fixed: `Marlon Vegas${i}` });
    map.twinFor('email', `someone${i}@example.com`, { fixed: `marlon.v${i}@mailbox.test` });
    map.twinFor('phone', `+44 20 7946 ${1000 + i}`, { fixed: `+1 415 555 ${1000 + i}` });
  }
  return map;
}

test('a page that holds no pairs restores with what the sidecar says per read, wherever a substitute is cut', async (t) => {
  const map = rememberedMap();
  const occurring = (answer) => new Set(PAIRS.filter(([twin]) => answer.toLowerCase().includes(twin.toLowerCase())).map(([twin]) => twin));
  for (const [name, answer] of ANSWERS) {
    const expected = original(answer);
    for (const [form, make] of [
      ['delta form', (cut) => deltaStream(answer, { cuts: [cut] })],
      ['delta form, the two pieces in one patch', (cut) => deltaStream(answer, { pairedAt: [cut] })],
      ['older form', (cut) => olderStream(answer, { cuts: [cut] })],
    ]) {
      await t.test(`${name}, ${form}`, () => {
        for (const [start, end] of spans(answer)) {
          for (let cut = start; cut <= end; cut += 1) {
            // One read per event: a substitute split across events is split across reads.
            const events = make(cut).split(/(?<=\n\n)/).map((event) => Buffer.from(event));
            const { out, learnt } = restoreAsking(map, events);
            const page = readAll(out);
            assert.equal(page.text, expected, `cut at ${cut}`);
            for (const shown of page.shown) assert.ok(!shown.includes('Marlon Vega') && !shown.includes('marlon.vega@'), shown);
            // Only pairs whose twins the answer shows reach the page.
            assert.deepEqual([...learnt].filter((twin) => !occurring(answer).has(twin)), []);
          }
        }
      });
    }
  }
});

test('a page that holds no pairs: a stream cut by the network at every byte', () => {
  const map = rememberedMap();
  const answer = ANSWERS[0][1];
  const stream = deltaStream(answer);
  const bytes = Buffer.from(stream.replace(/\\u201c/g, '“').replace(/\\u2014/g, '—'));
  // Cuts at even positions and three bytes on: every byte is a cut once.
  for (let cut = 0; cut <= bytes.length; cut += 2) {
    const second = Math.min(bytes.length, cut + 3);
    const { out } = restoreAsking(map, [bytes.subarray(0, cut), bytes.subarray(cut, second), bytes.subarray(second)]);
    assert.equal(readAll(out).text, original(answer), `cut at ${cut}`);
  }
});
