#!/usr/bin/env node
// Hostile input sizes against the sidecar in this process: how long a full entity list
// (10,000, the limit), a list one over the limit and a body nested 4 million levels deep
// keep it busy, each beside a floor measured in the same run (JSON.parse of the same
// text, which any JSON service pays).
// Usage: node tools/bench-input.mjs [runs]   (default 3; prints the median of each)
import http from 'node:http';
import { performance } from 'node:perf_hooks';
import { createSidecar } from '../lib/app.mjs';
import { ENTITY_LIMITS } from '../lib/entities.mjs';
import { createMemoryLogger } from '../lib/log.mjs';

const runs = Number(process.argv[2] ?? 3);

function post(port, pathname, text) {
  return new Promise((resolve, reject) => {
    const request = http.request(
      {
        host: '127.0.0.1',
        port,
        method: 'POST',
        path: pathname,
        agent: false,
        headers: { 'content-type': 'application/json' },
      },
      (response) => {
        const chunks = [];
        response.on('data', (chunk) => chunks.push(chunk));
        response.on('end', () => resolve({ status: response.statusCode, text: Buffer.concat(chunks).toString('utf8') }));
      },
    );
    request.on('error', reject);
    request.end(text);
  });
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function entityList(count) {
  const entries = Array.from({ length: count }, (_, i) => ({ value: `Entity number ${i}`, category: `Group ${i % 50}` }));
  return JSON.stringify({ list: { entries, categories: [] } });
}

const cases = [
  ['10,000 entities (saved)', entityList(ENTITY_LIMITS.entries), 200],
  ['10,001 entities (refused)', entityList(ENTITY_LIMITS.entries + 1), 200],
  ['4,000,000 levels (refused)', '['.repeat(4_000_000), 400],
];

const sidecar = createSidecar({ port: 0, logger: createMemoryLogger(), systemPolicyPath: null });
const port = await sidecar.start();
try {
  console.log('case                          sidecar ms   floor ms (JSON.parse of the same text)');
  for (const [name, text, status] of cases) {
    const took = [];
    const floor = [];
    for (let run = 0; run < runs; run++) {
      const started = performance.now();
      const answer = await post(port, '/desktop/entities', text);
      took.push(performance.now() - started);
      if (answer.status !== status) throw new Error(`${name}: answered ${answer.status}: ${answer.text.slice(0, 200)}`);
      const floorStarted = performance.now();
      try {
        JSON.parse(text);
      } catch {
        // the nested body: what parsing costs before it fails
      }
      floor.push(performance.now() - floorStarted);
    }
    console.log(`${name.padEnd(30)}${median(took).toFixed(1).padStart(10)}${median(floor).toFixed(1).padStart(11)}`);
  }
} finally {
  await sidecar.close();
}
