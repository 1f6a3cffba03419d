#!/usr/bin/env node
// Measures the sidecar as the application starts it: time from spawn to the first
// answer of /health, and resident memory once it has settled.
// Usage: node tools/measure.mjs [runs]   (default 5; prints the median and the range)
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as delay } from 'node:timers/promises';

const SERVER = fileURLToPath(new URL('../server.mjs', import.meta.url));
const runs = Number(process.argv[2] ?? 5);
const SETTLE_MS = 2000;

function health(port) {
  return new Promise((resolve) => {
    const request = http.get({ host: '127.0.0.1', port, path: '/health', agent: false }, (response) => {
      response.resume();
      response.on('end', () => resolve(response.statusCode === 200));
    });
    request.on('error', () => resolve(false));
  });
}

async function freePort() {
  const server = http.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

async function residentKiB(pid) {
  const status = await fs.readFile(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

async function once() {
  const directory = await fs.mkdtemp(path.join(os.tmpdir(), 'nw-sidecar-measure-'));
  const port = await freePort();
  const started = process.hrtime.bigint();
  const child = spawn(process.execPath, [SERVER], {
    cwd: path.dirname(SERVER),
    stdio: ['pipe', 'ignore', 'ignore'],
    env: {
      ...process.env,
      RAMPART_HOST: '127.0.0.1',
      RAMPART_PORT: String(port),
      NIMBUSWARD_SETTINGS: path.join(directory, 'settings.json'),
      NIMBUSWARD_KEY_STDIN: '1',
    },
  });
  child.stdin.end(`${crypto.randomBytes(32).toString('hex')}\n`);
  try {
    while (!(await health(port))) {
      if (child.exitCode !== null) throw new Error('the sidecar exited');
      await delay(5);
    }
    const startupMs = Number(process.hrtime.bigint() - started) / 1e6;
    await delay(SETTLE_MS);
    return { startupMs, rssKiB: await residentKiB(child.pid) };
  } finally {
    child.kill('SIGKILL');
    await fs.rm(directory, { recursive: true, force: true });
  }
}

const results = [];
for (let i = 0; i < runs; i += 1) results.push(await once());
const summary = (values, unit, digits) => {
  const sorted = [...values].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  return `${median.toFixed(digits)} ${unit} median (${sorted[0].toFixed(digits)}–${sorted.at(-1).toFixed(digits)}, ${runs} runs)`;
};
process.stdout.write(`node ${process.version}\n`);
process.stdout.write(`start-up to first /health answer: ${summary(results.map((r) => r.startupMs), 'ms', 1)}\n`);
process.stdout.write(`resident memory at rest: ${summary(results.map((r) => r.rssKiB / 1024), 'MiB', 1)}\n`);
