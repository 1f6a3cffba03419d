// Restore delay per event of a ChatGPT answer, in the delta form and, in the same run,
// the older form (every event carries the whole message so far), with the characters
// held back at most beside the longest substitute. Prints figures; asserts nothing.
//   node tools/bench-restore.mjs [words=2000] [pairs=2000]
import { performance } from 'node:perf_hooks';
import { createAnswerRestorer, createRestorer } from '../lib/restore.mjs';
import { deltaStream, olderStream } from '../test/chatgpt-streams.mjs';

const words = Number(process.argv[2] ?? 2000);
const pairCount = Number(process.argv[3] ?? 2000);
// Substitutes as the sidecar makes them: names, e-mail addresses, phone numbers.
const pairs = [];
for (let i = 0; i < pairCount; i += 1) {
  pairs.push([`Marlon Vega${i}`, `Ada Lovelace${i}`]);
  if (i % 3 === 0) pairs.push([`m.vega${i}@mailbox.test`, `ada${i}@example.com`]);
  if (i % 5 === 0) pairs.push([`+1 415 555 ${String(i).padStart(4, '0')}`, `+44 20 7946 ${String(i).padStart(4, '0')}`]);
}
const longest = Math.max(...pairs.map(([twin]) => twin.length));
const vocabulary = ['the', 'letter', 'to', 'Marlon Vega7,', '—', 'über', 'straße', '“quoted”', 'Привет', 'こんにちは', '\n\n', 'm.vega3@mailbox.test', 'call', '+1 415 555 0010', 'done.'];
const text = Array.from({ length: words }, (_, i) => vocabulary[(i * 7) % vocabulary.length]).join(' ');

function measure(stream) {
  const events = stream.split(/(?<=\n\n)/);
  const restorer = createAnswerRestorer(pairs, { kind: 'sse', makeRestorer: createRestorer });
  const times = [];
  let held = 0;
  for (const event of events) {
    const start = performance.now();
    restorer.push(event);
    times.push(performance.now() - start);
    held = Math.max(held, restorer.held);
  }
  restorer.end();
  times.sort((a, b) => a - b);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  return { events: events.length, p50: at(0.5), p99: at(0.99), max: times.at(-1), held, count: restorer.count };
}

const setup = performance.now();
createRestorer(pairs);
const trieMs = performance.now() - setup;
const delta = measure(deltaStream(text));
const older = measure(olderStream(text));
const row = (name, r) =>
  `${name.padEnd(12)} events ${String(r.events).padStart(6)}  p50 ${r.p50.toFixed(3)} ms  p99 ${r.p99.toFixed(3)} ms  max ${r.max.toFixed(3)} ms  held at most ${r.held} chars  restored ${r.count}`;
console.log(`answer of ${words} words (${text.length} characters), ${pairs.length} pairs; building the restorer ${trieMs.toFixed(1)} ms`);
console.log(row('delta form', delta));
console.log(row('older form', older));
console.log(`longest substitute ${longest} characters; bound for held back ${longest + 8}: ${delta.held <= longest + 8 ? 'kept' : 'exceeded'}`);
