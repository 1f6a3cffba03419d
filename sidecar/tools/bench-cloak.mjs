#!/usr/bin/env node
// Measures the cloaking path with the built-in detection:
//   - cloaking latency per prompt (p50, p99) for prompts of about 1 KB and 20 KB;
//   - the delay restoring adds to each streamed chunk (p99) and to the first words;
//   - precision and recall per category on a labelled set of generated prompts.
// Usage: node tools/bench-cloak.mjs [labelled prompts, default 300]
import { faker } from '@faker-js/faker/locale/en';
import { Protector } from '../lib/protector.mjs';
import { detectBuiltin, loadLibraries } from '../lib/recognizers.mjs';
import { createRestorer } from '../lib/restore.mjs';
import { TwinMap } from '../lib/twin-map.mjs';

const labelledCount = Number(process.argv[2] ?? 300);
const now = () => performance.now();
const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};
const ms = (value) => `${value.toFixed(3)} ms`;

faker.seed(20240601);
const FILLER = [
  'Could you help me rewrite this paragraph so it sounds more friendly?',
  'The quarterly numbers look fine, but the summary needs to be shorter.',
  'Please explain the difference between a list and a tuple in Python.',
  'We met last week to talk about the roadmap and the hiring plan.',
  'I would like a short poem about autumn leaves and quiet evenings.',
  'What are good ways to structure a README for a small open source tool?',
];

// One labelled prompt: ordinary sentences with private values mixed in.
function labelledPrompt(withValues) {
  const pieces = [];
  const labels = [];
  const add = (text, category) => {
    const start = pieces.join('').length;
    pieces.push(text);
    if (category) labels.push({ start, end: start + text.length, category, text });
  };
  add(`${faker.helpers.arrayElement(FILLER)} `);
  if (withValues) {
    const kinds = faker.helpers.arrayElements(['name', 'location', 'email', 'phone', 'card', 'iban', 'ip'], { min: 1, max: 4 });
    for (const kind of kinds) {
      switch (kind) {
        case 'name':
          add('Please forward it to ');
          add(`${faker.person.firstName()} ${faker.person.lastName()}`, 'name');
          add('. ');
          break;
        case 'location':
          add('The office moved to ');
          add(faker.helpers.arrayElement([faker.location.country(), faker.location.state(), faker.location.city()]), 'location');
          add(' last month. ');
          break;
        case 'email':
          add('Write to ');
          add(faker.internet.email(), 'email');
          add(' for details. ');
          break;
        case 'phone':
          add('Call me at ');
          add(faker.helpers.arrayElement([faker.phone.number({ style: 'national' }), faker.phone.number({ style: 'international' })]), 'phone');
          add(' tomorrow. ');
          break;
        case 'card':
          add('My card is ');
          add(faker.finance.creditCardNumber({ issuer: faker.helpers.arrayElement(['visa', 'mastercard', 'amex']) }), 'financial');
          add('. ');
          break;
        case 'iban':
          add('Send it to ');
          add(faker.finance.iban({ formatted: faker.datatype.boolean() }), 'financial');
          add(' please. ');
          break;
        case 'ip':
          add('The server at ');
          add(faker.internet.ipv4(), 'ipAddress');
          add(' is slow. ');
          break;
        default:
      }
    }
  }
  add(faker.helpers.arrayElement(FILLER));
  return { text: pieces.join(''), labels };
}

function promptOfSize(size) {
  let text = '';
  while (text.length < size) {
    text += `${faker.helpers.arrayElement(FILLER)} Ask ${faker.person.firstName()} ${faker.person.lastName()} at ${faker.internet.email()} or +1 415 555 ${faker.string.numeric(4)}. `;
  }
  return text.slice(0, size);
}

loadLibraries();
const features = { allEntities: [], localEngine: null, detection: { strategy: {} } };

// Cloaking latency per prompt.
const latency = [];
for (const size of [1024, 20 * 1024]) {
  const prompts = Array.from({ length: 40 }, () => promptOfSize(size));
  const protector = new Protector({ features, getTwins: (() => { const map = new TwinMap(); return () => map; })() });
  const rounds = size > 4096 ? 200 : 1000;
  for (let i = 0; i < 50; i += 1) await protector.cloak([prompts[i % prompts.length]]);
  const times = [];
  for (let i = 0; i < rounds; i += 1) {
    const start = now();
    await protector.cloak([prompts[i % prompts.length]]);
    times.push(now() - start);
  }
  latency.push(`  ${size / 1024} KB: p50 ${ms(percentile(times, 50))}, p99 ${ms(percentile(times, 99))} (${rounds} prompts)`);
}

// Restore delay per streamed chunk: an answer of 4 KB with twins, in chunks of 24
// bytes, as an event stream.
const map = new TwinMap();
const answerValues = Array.from({ length: 30 }, () => [`${faker.person.firstName()} ${faker.person.lastName()}`, faker.internet.email()]).flat();
const twinsUsed = answerValues.map((value) => map.twinFor(value.includes('@') ? 'email' : 'name', value).twin);
let answer = '';
while (answer.length < 4096) answer += `${faker.helpers.arrayElement(FILLER)} ${faker.helpers.arrayElement(twinsUsed)} `;
const sse = answer.match(/.{1,16}/gs).map((part) => `data: ${JSON.stringify({ v: part })}\n\n`).join('');
const chunks = sse.match(/.{1,24}/gs);
const chunkTimes = [];
let firstVisibleDelayChars = null;
for (let round = 0; round < 200; round += 1) {
  const restorer = createRestorer(map.pairs(), { escape: (text) => JSON.stringify(text).slice(1, -1) });
  let passed = 0;
  for (const [index, chunk] of chunks.entries()) {
    const start = now();
    const out = restorer.push(chunk);
    chunkTimes.push(now() - start);
    if (round === 0 && firstVisibleDelayChars === null && out.length > 0) firstVisibleDelayChars = index;
    passed += out.length;
  }
  restorer.flush();
}

// Precision and recall per category.
const counts = {};
const bump = (category, key) => {
  counts[category] ??= { tp: 0, fp: 0, fn: 0 };
  counts[category][key] += 1;
};
const categoryOf = { email: 'email', phone: 'phone', card: 'financial', iban: 'financial', ip: 'ipAddress', name: 'name', location: 'location' };
let emptyPrompts = 0;
let emptyPromptsWithFindings = 0;
for (let i = 0; i < labelledCount; i += 1) {
  const withValues = i % 5 !== 0;
  const { text, labels } = labelledPrompt(withValues);
  const found = detectBuiltin(text).map((finding) => ({ ...finding, category: categoryOf[finding.kind] }));
  if (!withValues) {
    emptyPrompts += 1;
    if (found.length) emptyPromptsWithFindings += 1;
  }
  for (const label of labels) {
    const hit = found.find((finding) => finding.category === label.category && finding.start < label.end && label.start < finding.end);
    bump(label.category, hit ? 'tp' : 'fn');
  }
  for (const finding of found) {
    const hit = labels.some((label) => label.category === finding.category && finding.start < label.end && label.start < finding.end);
    if (!hit) bump(finding.category, 'fp');
  }
}

process.stdout.write(`node ${process.version}\n`);
process.stdout.write(`cloaking latency per prompt (built-in detection):\n${latency.join('\n')}\n`);
process.stdout.write(
  `restore delay per streamed chunk of 24 bytes: p50 ${ms(percentile(chunkTimes, 50))}, p99 ${ms(percentile(chunkTimes, 99))}\n`,
);
process.stdout.write(`first words held back by the restore: ${firstVisibleDelayChars === 0 ? 'none (the first chunk passes at once)' : `${firstVisibleDelayChars} chunks`}\n`);
process.stdout.write(`detection on ${labelledCount} generated prompts (${emptyPrompts} with nothing private, ${emptyPromptsWithFindings} of them with a false finding):\n`);
for (const [category, { tp, fp, fn }] of Object.entries(counts).sort()) {
  const precision = tp + fp ? tp / (tp + fp) : 1;
  const recall = tp + fn ? tp / (tp + fn) : 1;
  process.stdout.write(`  ${category.padEnd(10)} precision ${precision.toFixed(3)}  recall ${recall.toFixed(3)}  (tp ${tp}, fp ${fp}, fn ${fn})\n`);
}
