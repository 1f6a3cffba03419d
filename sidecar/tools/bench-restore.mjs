// Restore delay per event of a ChatGPT answer, in the delta form and, in the same run,
// the older form (every event carries the whole message so far), with the characters
// held back at most beside the longest substitute. Two ways of knowing the pairs:
//   - held: the page holds the pairs of the prompts it sent (as before a restart);
//   - asked: the page holds none and asks the sidecar per read which pairs occur and
//     how much of each text's end could begin one; the in-page part and the sidecar's
//     look-up are timed apart.
// With Chromium at /usr/bin/chromium it also streams an answer to a real page with the
// sidecar attached, protection on and off, and prints the delay added per event with
// the look-up's round trip. Prints figures; asserts nothing.
//   node tools/bench-restore.mjs [words=2000] [pairs=2000] [events in Chromium=400]
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import fs from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { createSidecar } from '../lib/app.mjs';
import { createMemoryLogger } from '../lib/log.mjs';
import { createAnswerRestorer, createRestorer } from '../lib/restore.mjs';
import { TwinMap } from '../lib/twin-map.mjs';
import { deltaStream, olderStream } from '../test/chatgpt-streams.mjs';

const words = Number(process.argv[2] ?? 2000);
const pairCount = Number(process.argv[3] ?? 2000);
const browserEvents = Number(process.argv[4] ?? 400);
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
const map = new TwinMap();
pairs.forEach(([twin, original], index) => map.twinFor(`kind${index}`, original, { fixed: twin }));

const quantile = (times, q) => {
  const sorted = [...times].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};

function measure(stream, asked) {
  const events = stream.split(/(?<=\n\n)/);
  const restorer = createAnswerRestorer(asked ? [] : pairs, { kind: 'sse', makeRestorer: createRestorer });
  const page = [];
  const sidecar = [];
  let held = 0;
  for (const event of events) {
    let start = performance.now();
    let inPage = 0;
    restorer.take(event);
    if (asked) {
      const texts = restorer.lookupTexts();
      inPage += performance.now() - start;
      const sidecarStart = performance.now();
      const found = texts.flatMap((one) => map.pairsOccurringIn(one));
      const holds = texts.map((one) => map.tailHold(one));
      sidecar.push(performance.now() - sidecarStart);
      start = performance.now();
      restorer.addPairs(found);
      restorer.setHolds(texts.map((one, k) => one.slice(one.length - holds[k])).filter(Boolean));
    }
    restorer.drain();
    inPage += performance.now() - start;
    page.push(inPage);
    held = Math.max(held, restorer.held);
  }
  restorer.end();
  return { events: events.length, p50: quantile(page, 0.5), p99: quantile(page, 0.99), max: Math.max(...page), sidecar99: asked ? quantile(sidecar, 0.99) : null, held, count: restorer.count };
}

const setup = performance.now();
createRestorer(pairs);
const trieMs = performance.now() - setup;
const row = (name, r) =>
  `${name.padEnd(24)} events ${String(r.events).padStart(6)}  in page p50 ${r.p50.toFixed(3)} ms  p99 ${r.p99.toFixed(3)} ms  max ${r.max.toFixed(3)} ms` +
  `${r.sidecar99 === null ? '' : `  sidecar look-up p99 ${r.sidecar99.toFixed(3)} ms`}  held at most ${r.held} chars  restored ${r.count}`;
console.log(`answer of ${words} words (${text.length} characters), ${pairs.length} pairs; building the restorer ${trieMs.toFixed(1)} ms`);
let worstHeld = 0;
for (const [name, stream] of [['delta form', deltaStream(text)], ['older form', olderStream(text)]]) {
  for (const asked of [false, true]) {
    const result = measure(stream, asked);
    worstHeld = Math.max(worstHeld, result.held);
    console.log(row(`${name}, ${asked ? 'asked' : 'held'}`, result));
  }
}
console.log(`longest substitute ${longest} characters; bound for held back ${longest + 8}: ${worstHeld <= longest + 8 ? 'kept' : 'exceeded'}`);

// In Chromium: the same answer cut into `browserEvents` events, read by a page whose
// script asks the sidecar per read, against the same page with protection off.
const CHROMIUM = '/usr/bin/chromium';
if (existsSync(CHROMIUM) && browserEvents > 0) await inChromium();

async function inChromium() {
  const answer = text.slice(0, browserEvents * 6);
  const stream = deltaStream(answer, { cuts: Array.from({ length: browserEvents }, (_, i) => i * 6) });
  const PAGE = `<!doctype html><meta charset="utf-8"><script>
    window.readAll = async () => {
      const start = performance.now();
      const reader = (await fetch('/backend-api/stream')).body.getReader();
      for (;;) { const { done } = await reader.read(); if (done) break; }
      return performance.now() - start;
    };</script>`;
  const server = http.createServer((request, response) => {
    if (request.url === '/chat') return response.writeHead(200, { 'content-type': 'text/html' }).end(PAGE);
    response.writeHead(200, { 'content-type': 'text/event-stream' });
    const events = stream.split(/(?<=\n\n)/);
    let at = 0;
    // One event a turn, so that the page reads them one by one.
    const step = () => (at < events.length ? (response.write(events[at++]), setImmediate(step)) : response.end());
    step();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}/chat`;
  const directory = await fs.mkdtemp(path.join(os.tmpdir(), 'nw-bench-restore-'));
  const child = spawn(CHROMIUM, ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', `--user-data-dir=${directory}/profile`, '--remote-debugging-port=0', url], { stdio: 'ignore' });
  let sidecar;
  try {
    let port = null;
    for (let i = 0; i < 1000 && !port; i += 1) {
      await new Promise((resolve) => setTimeout(resolve, 20));
      port = Number((await fs.readFile(`${directory}/profile/DevToolsActivePort`, 'utf8').catch(() => '')).split('\n')[0]) || null;
    }
    sidecar = createSidecar({ port: 0, settingsPath: path.join(directory, 'settings.json'), logger: createMemoryLogger(), systemPolicyPath: null, cdp: { port, urlPrefix: url } });
    await sidecar.start();
    sidecar.twins.twinFor('name', 'Ada Lovelace7', { fixed: 'Marlon Vega7' });
    for (let i = 0; i < 200 && !sidecar.link.connected; i += 1) {
      sidecar.link.requestStart();
      await sidecar.link.settled();
      if (!sidecar.link.connected) await new Promise((resolve) => setTimeout(resolve, 50));
    }
    const { WebSocket } = await import('ws');
    const list = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
    const socket = new WebSocket(list.find((target) => target.url === url).webSocketDebuggerUrl, { perMessageDeflate: false });
    await new Promise((resolve) => socket.once('open', resolve));
    let next = 1;
    const evaluate = (expression) =>
      new Promise((resolve) => {
        const id = next++;
        const listener = (data) => {
          const message = JSON.parse(data.toString());
          if (message.id !== id) return;
          socket.off('message', listener);
          resolve(message.result?.result?.value);
        };
        socket.on('message', listener);
        socket.send(JSON.stringify({ id, method: 'Runtime.evaluate', params: { expression, awaitPromise: true, returnByValue: true } }));
      });
    const runs = { on: [], off: [] };
    for (let round = 0; round < 5; round += 1) {
      for (const enabled of [true, false]) {
        sidecar.link.push({ config: { ...(await (await import('../lib/page-script.mjs')).pageConfig({ ...sidecar.switches, enabled, answerTimeoutMs: 10000 })) } });
        await new Promise((resolve) => setTimeout(resolve, 50));
        runs[enabled ? 'on' : 'off'].push(await evaluate('readAll()'));
      }
    }
    socket.close();
    const median = (values) => quantile(values, 0.5);
    const added = (median(runs.on) - median(runs.off)) / browserEvents;
    console.log(`in Chromium, ${browserEvents} events: reading with look-ups ${median(runs.on).toFixed(1)} ms, protection off ${median(runs.off).toFixed(1)} ms (floor); added per event, round trip included: ${added.toFixed(3)} ms`);
  } finally {
    await sidecar?.close();
    child.kill('SIGKILL');
    server.closeAllConnections();
    server.close();
    await fs.rm(directory, { recursive: true, force: true, maxRetries: 5 }).catch(() => {});
  }
}
