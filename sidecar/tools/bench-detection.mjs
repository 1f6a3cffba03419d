#!/usr/bin/env node
// Measures the built-in detection on the labelled prompts of bench-data/ (letters, CVs,
// medical notes, tickets, code and config, chat in several languages), beside the npm
// packages redact-pii and openredaction on the same prompts and machine in the same run
// (development dependencies of this script only: cd tools/bench && npm ci):
//   - precision and recall per category and micro-averaged;
//   - cloaking latency (p50, p99) for prompts of about 1 KB and 20 KB, each library in a
//     child process of its own on the same prompts, beside one pass of a word pattern
//     over each prompt in the same child (what any detector pays);
//   - a 200 KB single token of several shapes, each library in a child process of its
//     own that is stopped after a time limit (a pattern that rescans may take minutes);
//   - resident memory at rest of a Node process that has loaded each library and
//     detected in one prompt, beside a bare Node process.
// A finding counts as found when it overlaps a labelled span of its category; a label is
// found whole when one finding of its category covers all of it.
// Usage: node tools/bench-detection.mjs [--only-ours] [--misses] [--rounds N]
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

// The sidecar's modules are loaded only where they are measured, so that a child timing
// or weighing another library holds none of them.
let Protector;
let KINDS;
let detectBuiltin;
let loadLibraries;
let TwinMap;
async function loadOurs() {
  ({ Protector } = await import('../lib/protector.mjs'));
  ({ KINDS, detectBuiltin, loadLibraries } = await import('../lib/recognizers.mjs'));
  ({ TwinMap } = await import('../lib/twin-map.mjs'));
}

const argv = process.argv.slice(2);
const args = new Set(argv);
const optionValue = (name, fallback) => (argv.includes(name) ? argv[argv.indexOf(name) + 1] : fallback);
const prompts = fs
  .readFileSync(new URL('../bench-data/labelled-prompts.jsonl', import.meta.url), 'utf8')
  .split('\n')
  .filter(Boolean)
  .map((line) => JSON.parse(line));

const now = () => performance.now();
const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};
const ms = (value) => `${value.toFixed(2)} ms`;
const CATEGORIES = ['name', 'location', 'email', 'phone', 'financial', 'ipAddress', 'age', 'weight', 'medicalCondition', 'idNumber', 'secret'];

// ---- Detectors -----------------------------------------------------------------------------

const benchRequire = createRequire(new URL('./bench/package.json', import.meta.url));
const unmappedTypes = { 'redact-pii': new Set(), openredaction: new Set() };
const ourDetector = (text) => detectBuiltin(text).map((f) => ({ start: f.start, end: f.end, category: KINDS[f.kind]?.category }));

// The two other libraries as detectors: text -> [{ start, end, category }].
function comparisonDetectors() {
  let redactPii;
  let OpenRedaction;
  try {
    redactPii = benchRequire('redact-pii');
    ({ OpenRedaction } = benchRequire('openredaction'));
  } catch (error) {
    process.stderr.write(`the comparison packages are missing (cd tools/bench && npm ci): ${error.message}\n`);
    process.exit(2);
  }
  // redact-pii returns only the redacted text, each value replaced by its rule's
  // placeholder (PERSON_NAME, EMAIL_ADDRESS, ...); the spans are read back by finding
  // the literal pieces between placeholders in the original, in order.
  const REDACT_PII_CATEGORY = {
    PERSON_NAME: 'name', EMAIL_ADDRESS: 'email', PHONE_NUMBER: 'phone', CREDIT_CARD_NUMBER: 'financial', IP_ADDRESS: 'ipAddress',
    STREET_ADDRESS: 'location', ZIPCODE: 'location', US_SOCIAL_SECURITY_NUMBER: 'idNumber', CREDENTIALS: 'secret', PASSWORD: 'secret',
    USERNAME: null, URL: null, DIGITS: null,
  };
  const PLACEHOLDER = new RegExp(`(${Object.keys(REDACT_PII_CATEGORY).join('|')})`);
  const redactor = new redactPii.SyncRedactor();
  const redactPiiFindings = (text) => {
    const pieces = redactor.redact(text).split(PLACEHOLDER);
    const findings = [];
    let at = 0;
    for (let i = 0; i < pieces.length; i += 1) {
      if (i % 2 === 0) {
        const found = text.indexOf(pieces[i], at);
        at = (found < 0 ? at : found) + pieces[i].length;
        continue;
      }
      const next = pieces[i + 1] ?? '';
      const resume = next ? text.indexOf(next, at + 1) : text.length;
      const end = resume < 0 ? text.length : resume;
      const category = REDACT_PII_CATEGORY[pieces[i]];
      if (category) findings.push({ start: at, end, category });
      else unmappedTypes['redact-pii'].add(pieces[i]);
      at = end;
    }
    return findings;
  };
  const detectors = [['redact-pii', redactPiiFindings]];

  const openRedaction = new OpenRedaction();
  const OPEN_RULES = [
    [/NAME|PERSON/, 'name'],
    [/EMAIL/, 'email'],
    [/PHONE|MOBILE|TELEPHONE/, 'phone'],
    [/CREDIT_CARD|CARD|IBAN|SORT_CODE|ROUTING|SWIFT|BIC/, 'financial'],
    [/IPV?[46]?_?ADDRESS|^IPV?[46]?$|^IP_/, 'ipAddress'],
    [/ADDRESS|POSTCODE|POST_CODE|ZIP|POSTAL|STREET/, 'location'],
    [/DOB|DATE_OF_BIRTH|BIRTH|^AGE/, 'age'],
    [/WEIGHT/, 'weight'],
    [/MEDICAL|CONDITION|DIAGNOS|HEALTH_CONDITION/, 'medicalCondition'],
    [/KEY|TOKEN|SECRET|PASSWORD|JWT|CREDENTIAL|PRIVATE/, 'secret'],
    [/SSN|SOCIAL_SECURITY|PASSPORT|NATIONAL_INSURANCE|NINO|NHS|DNI|NIE|BSN|AADHAAR|NIR|TAX|ACCOUNT|DRIVING|LICEN[CS]E|_ID$|^ID_|NATIONAL_ID/, 'idNumber'],
  ];
  const openCategory = (type) => OPEN_RULES.find(([pattern]) => pattern.test(type))?.[1];
  detectors.push([
    'openredaction',
    async (text) => {
      const result = await openRedaction.detect(text);
      const findings = [];
      for (const detection of result.detections ?? []) {
        const category = openCategory(detection.type);
        if (!category) {
          unmappedTypes.openredaction.add(detection.type);
          continue;
        }
        findings.push({ start: detection.position[0], end: detection.position[1], category });
      }
      return findings;
    },
  ]);
  return detectors;
}

// A child of this script: one detector's time on one token, or its memory at rest.
const TOKEN = 200 * 1024;
const TOKENS = [
  ['hex dump', () => Array.from({ length: TOKEN }, (_, i) => '0123456789abcdef'[(i * 7 + (i >> 3)) % 16]).join('')],
  ['JWT-like (base64url with dots)', () => Array.from({ length: TOKEN }, (_, i) => (i % 4096 === 4095 ? '.' : 'AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_'[(i * 13) % 38])).join('')],
  ['letters', () => 'Ab'.repeat(TOKEN / 2)],
  ['digits', () => Array.from({ length: TOKEN }, (_, i) => String((i * 7) % 10)).join('')],
  ['e-mail-like (a.b.c@…)', () => `${'a.b'.repeat(TOKEN / 3 - 10)}@`],
];
const features = { allEntities: [], localEngine: null, detection: { strategy: {} } };

// The detector a child times: ours is the whole cloak, as a prompt gets it.
async function childDetector(name) {
  if (name === 'built-in') {
    await loadOurs();
    loadLibraries();
    const map = new TwinMap();
    const protector = new Protector({ features, getTwins: () => map });
    return (text) => protector.cloak([text]);
  }
  if (name === 'bare') return async () => [];
  return comparisonDetectors().find(([detectorName]) => detectorName === name)[1];
}

if (args.has('--token-child')) {
  const detect = await childDetector(optionValue('--token-child'));
  const token = TOKENS[Number(optionValue('--shape'))][1]();
  // Warmed up first on prompts and a short piece of the token, as a running process is.
  for (const prompt of prompts.slice(0, 20)) await detect(prompt.text);
  await detect(token.slice(0, 4096));
  const times = [];
  for (let round = 0; round < 3; round += 1) {
    const start = now();
    await detect(token);
    times.push(now() - start);
  }
  process.stdout.write(`${JSON.stringify({ worst: Math.max(...times) })}\n`);
  process.exit(0);
}
const WORDS = /[\p{L}\p{N}]+/gu;
const floorPass = (text) => {
  let count = 0;
  for (const _ of text.matchAll(WORDS)) count += 1;
  return count;
};
const labelled = prompts.filter((prompt) => prompt.labels.length).map((prompt) => prompt.text);
function promptOfSize(size, offset) {
  let text = '';
  for (let i = offset; text.length < size; i += 1) text += `${labelled[i % labelled.length]}\n\n`;
  return text.slice(0, size);
}
if (args.has('--latency-child')) {
  const detect = await childDetector(optionValue('--latency-child'));
  const size = Number(optionValue('--size'));
  const rounds = Number(optionValue('--rounds'));
  const texts = Array.from({ length: 40 }, (_, i) => promptOfSize(size, i * 7));
  for (const text of texts) await detect(text);
  const times = [];
  const floors = [];
  for (let i = 0; i < rounds; i += 1) {
    const text = texts[i % texts.length];
    let start = now();
    await detect(text);
    times.push(now() - start);
    start = now();
    floorPass(text);
    floors.push(now() - start);
  }
  const summary = (values) => ({ p50: percentile(values, 50), p99: percentile(values, 99) });
  process.stdout.write(`${JSON.stringify({ detect: summary(times), floor: summary(floors) })}\n`);
  process.exit(0);
}
if (args.has('--rest-child')) {
  const detect = await childDetector(optionValue('--rest-child'));
  await detect(prompts.find((prompt) => prompt.labels.length > 3).text);
  await new Promise((resolve) => setTimeout(resolve, 3000));
  process.stdout.write(`${JSON.stringify({ rssKiB: Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) })}\n`);
  process.exit(0);
}

await loadOurs();
loadLibraries();
const detectors = [['built-in', ourDetector], ...(args.has('--only-ours') ? [] : comparisonDetectors())];

// ---- Precision and recall ------------------------------------------------------------------

const overlaps = (a, b) => a.start < b.end && b.start < a.end;
const results = [];
const misses = [];
for (const [detectorName, detect] of detectors) {
  const counts = Object.fromEntries(CATEGORIES.map((category) => [category, { tp: 0, fp: 0, fn: 0, whole: 0, labels: 0 }]));
  let negativesWithFindings = 0;
  const started = now();
  for (const prompt of prompts) {
    const found = (await detect(prompt.text)).filter((finding) => CATEGORIES.includes(finding.category));
    if (!prompt.labels.length && found.length) negativesWithFindings += 1;
    for (const label of prompt.labels) {
      const same = found.filter((finding) => finding.category === label.category && overlaps(finding, label));
      const count = counts[label.category];
      count.labels += 1;
      if (same.length) count.tp += 1;
      else {
        count.fn += 1;
        if (detectorName === 'built-in') misses.push(`  miss ${label.category}: ${JSON.stringify(label.text)} in #${prompt.id}`);
      }
      if (same.some((finding) => finding.start <= label.start && finding.end >= label.end)) count.whole += 1;
    }
    for (const finding of found) {
      if (!prompt.labels.some((label) => label.category === finding.category && overlaps(finding, label))) {
        counts[finding.category].fp += 1;
        if (detectorName === 'built-in') misses.push(`  false ${finding.category}: ${JSON.stringify(prompt.text.slice(finding.start, finding.end))} in #${prompt.id}`);
      }
    }
  }
  results.push({ detectorName, counts, negativesWithFindings, took: now() - started });
}

const ratio = (a, b) => (b ? a / b : 1);
const negatives = prompts.filter((prompt) => !prompt.labels.length).length;
const out = [];
out.push(`node ${process.version}`);
out.push(`labelled prompts: ${prompts.length} (${negatives} with nothing private), ${prompts.reduce((n, p) => n + p.labels.length, 0)} labelled values`);
out.push('precision / recall per category (goals: micro precision >= 0.95 and recall >= 0.95; recall >= 0.90 in every category)');
const header = ['category'.padEnd(17), ...results.map((r) => r.detectorName.padEnd(24))].join(' ');
out.push(`  ${header}`);
for (const category of [...CATEGORIES, 'micro']) {
  const cells = results.map(({ counts }) => {
    const c =
      category === 'micro'
        ? Object.values(counts).reduce((sum, x) => ({ tp: sum.tp + x.tp, fp: sum.fp + x.fp, fn: sum.fn + x.fn }), { tp: 0, fp: 0, fn: 0 })
        : counts[category];
    return `P ${ratio(c.tp, c.tp + c.fp).toFixed(3)} R ${ratio(c.tp, c.tp + c.fn).toFixed(3)}`.padEnd(24);
  });
  const labels = category === 'micro' ? '' : ` (${results[0].counts[category].labels})`;
  out.push(`  ${(category + labels).padEnd(17)} ${cells.join(' ')}`);
}
const whole = results[0].counts;
const wholeTotal = Object.values(whole).reduce((n, c) => n + c.whole, 0);
const tpTotal = Object.values(whole).reduce((n, c) => n + c.tp, 0);
out.push(`  built-in: ${wholeTotal} of ${tpTotal} found values covered whole; names ${whole.name.whole}/${whole.name.tp}, places and addresses ${whole.location.whole}/${whole.location.tp}`);
for (const r of results) out.push(`  ${r.detectorName}: ${r.negativesWithFindings} of ${negatives} prompts with nothing private got a finding; ${ms(r.took)} for the set`);
for (const [name, types] of Object.entries(unmappedTypes)) if (types.size) out.push(`  ${name} types outside these categories (not counted): ${[...types].sort().join(', ')}`);
process.stdout.write(`${out.join('\n')}\n`);
if (args.has('--misses')) process.stdout.write(`${misses.join('\n')}\n`);

// ---- Latency -----------------------------------------------------------------------------

const SELF = fileURLToPath(import.meta.url);
const CHILD_LIMIT_MS = 20000;
// One child of this script; its JSON answer, or null when it was stopped or failed.
function child(mode, name, extra = [], limitMs = CHILD_LIMIT_MS) {
  const result = spawnSync(process.execPath, [SELF, mode, name, ...extra], { encoding: 'utf8', timeout: limitMs, maxBuffer: 1 << 16 });
  try {
    return result.status === 0 ? JSON.parse(result.stdout.trim().split('\n').pop()) : null;
  } catch {
    return null;
  }
}
// Each library in a child of its own (another library's garbage is not collected in
// its time), the word pass timed after each of its prompts in the same child.
const roundsOption = Number(optionValue('--rounds', 0));
const latency = [];
for (const size of [1024, 20 * 1024]) {
  const rounds = roundsOption || (size > 4096 ? 200 : 1000);
  const goal = size > 4096 ? 50 : 5;
  latency.push(`  ${size / 1024} KB, ${rounds} prompts (goal: built-in p99 <= ${goal} ms)`);
  for (const [name] of detectors) {
    const answer = child('--latency-child', name, ['--size', String(size), '--rounds', String(rounds)], 600000);
    const label = name === 'built-in' ? 'built-in (cloak)' : name;
    latency.push(
      answer
        ? `    ${label.padEnd(18)} p50 ${ms(answer.detect.p50).padStart(10)}   p99 ${ms(answer.detect.p99).padStart(10)}    its word pass p50 ${ms(answer.floor.p50)}, p99 ${ms(answer.floor.p99)}`
        : `    ${label.padEnd(18)} failed or stopped`,
    );
  }
}
process.stdout.write(`cloaking latency per prompt (prompts cut from the labelled set):\n${latency.join('\n')}\n`);

const timedNames = detectors.map(([name]) => name);
const tokenLines = [];
TOKENS.forEach(([shape, make], index) => {
  const token = make();
  let floor = Infinity;
  for (let round = 0; round < 3; round += 1) {
    const start = now();
    floorPass(token);
    floor = Math.min(floor, now() - start);
  }
  const cells = timedNames.map((name) => {
    const answer = child('--token-child', name, ['--shape', String(index)]);
    return `${name} ${answer ? ms(answer.worst) : `> ${CHILD_LIMIT_MS / 1000} s (stopped)`}`;
  });
  tokenLines.push(`  ${shape}: ${cells.join(', ')}; word pass ${ms(floor)}`);
});
process.stdout.write(`a single token of ${TOKEN / 1024} KB, worst of 3 (goal: built-in cloak <= 100 ms):\n${tokenLines.join('\n')}\n`);

const memoryLines = ['bare', ...timedNames].map((name) => {
  const answer = child('--rest-child', name);
  return `  ${(name === 'bare' ? 'bare Node (floor)' : name).padEnd(20)} ${answer ? `${(answer.rssKiB / 1024).toFixed(1)} MiB` : 'failed'}`;
});
process.stdout.write(`resident memory at rest, libraries loaded and one prompt detected:\n${memoryLines.join('\n')}\n`);
