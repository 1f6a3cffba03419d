#!/usr/bin/env node
// Measures the cloaking path with the built-in detection:
//   - cloaking latency per prompt (p50, p99) for prompts of about 1 KB and 20 KB;
//   - the delay restoring adds to each streamed chunk (p99) and to the first words;
//   - precision and recall per category on a labelled set of generated prompts;
//   - a pasted list of 22,000 e-mail addresses (about 460 KB): the whole cloak beside a
//     floor (one pass of the address pattern over the same text), and how long /health
//     takes to answer meanwhile.
// Usage: node tools/bench-cloak.mjs [labelled prompts, default 300]
import fs from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { faker } from '@faker-js/faker/locale/en';
import { createSidecar } from '../lib/app.mjs';
import { createMemoryLogger } from '../lib/log.mjs';
import { Protector } from '../lib/protector.mjs';
import { detectBuiltin, loadLibraries } from '../lib/recognizers.mjs';
import { cloakKeepingTwins } from '../lib/network-cloak.mjs';
import { createRestorer } from '../lib/restore.mjs';
import { PROMPT_NEW_PAIRS, TwinMap } from '../lib/twin-map.mjs';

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

// A pasted list: 22,000 addresses, one per line, about 460 KB.
const ADDRESSES = 22000;
const lines = [];
for (let i = 0; i < ADDRESSES; i += 1) lines.push(faker.internet.email({ provider: faker.helpers.arrayElement(['gmx.de', 'web.de', 'mail.ru', 'yahoo.fr', 'gmail.com']) }));
const list = lines.join('\n');
const floorTimes = [];
for (let round = 0; round < 5; round += 1) {
  const start = now();
  const count = [...list.matchAll(/[\p{L}\p{N}._%+-]+@[\p{L}\p{N}-]+(?:\.[\p{L}\p{N}-]+)*\.\p{L}{2,}/gu)].length;
  floorTimes.push(now() - start);
  if (count !== ADDRESSES) throw new Error(`the floor found ${count} addresses`);
}

const directory = await fs.mkdtemp(path.join(os.tmpdir(), 'nw-bench-'));
const sidecar = createSidecar({ port: 0, settingsPath: path.join(directory, 'settings.json'), logger: createMemoryLogger() });
const port = await sidecar.start();
const healthOnce = () =>
  new Promise((resolve, reject) => {
    const start = now();
    http
      .get({ host: '127.0.0.1', port, path: '/health', agent: false }, (response) => {
        response.resume();
        response.on('end', () => resolve(now() - start));
      })
      .on('error', reject);
  });

// Cloaks the list once with a cap on new twins, polling /health all the while and
// noting the longest time the event loop was held. backstop: as the network backstop
// does, keeping twins already in the list.
async function cloakList(maxNewPairs, { backstop = false } = {}) {
  const map = new TwinMap();
  const protector = new Protector({ features, getTwins: () => map, maxNewPairs });
  const health = [];
  let running = true;
  const poller = (async () => {
    while (running) {
      health.push(await healthOnce());
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
  })();
  let held = 0;
  let last = now();
  const ticker = () => {
    const at = now();
    held = Math.max(held, at - last);
    last = at;
    if (running) setImmediate(ticker);
  };
  ticker();
  const start = now();
  const outcome = backstop ? await cloakKeepingTwins(protector, map, [list]) : await protector.cloak([list]);
  const took = now() - start;
  running = false;
  await poller;
  health.held = held;
  const leaked = lines.filter((line) => outcome.parts[0].includes(line)).length;
  if (leaked) throw new Error(`${leaked} addresses left the cloak as they were`);
  return { took, health, twins: outcome.items.filter((item) => item.strategy === 'cloak').length, items: outcome.items.length };
}
const idleHealth = [];
for (let i = 0; i < 20; i += 1) idleHealth.push(await healthOnce());
const capped = await cloakList(PROMPT_NEW_PAIRS);
const uncapped = await cloakList(ADDRESSES);
const backstopped = await cloakList(PROMPT_NEW_PAIRS, { backstop: true });
await sidecar.close();
await fs.rm(directory, { recursive: true, force: true });

const healthLine = (values) => `/health p50 ${ms(percentile(values, 50))}, max ${ms(Math.max(...values))} (${values.length} requests, goal max <= 100 ms)`;
process.stdout.write(`a pasted list of ${ADDRESSES} e-mail addresses (${(list.length / 1024).toFixed(0)} KB):\n`);
process.stdout.write(`  floor, one pass of the address pattern: ${ms(percentile(floorTimes, 50))}\n`);
process.stdout.write(`  /health while idle: ${healthLine(idleHealth)}\n`);
for (const [name, run] of [
  [`cap of ${PROMPT_NEW_PAIRS} new twins (as shipped)`, capped],
  ['cap lifted, a twin for every address', uncapped],
  ['at the network backstop, around the page script', backstopped],
]) {
  process.stdout.write(`  cloak, ${name}: ${ms(run.took)} (goal <= 1000 ms), ${run.twins} twins, ${run.items - run.twins} generalized\n`);
  process.stdout.write(`    meanwhile ${healthLine(run.health)}; the event loop held at most ${ms(run.health.held)}\n`);
}
