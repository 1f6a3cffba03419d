#!/usr/bin/env node
// Measures the sidecar as the application starts it, beside a bare Node HTTP server
// started the same way in the same run (the floor), the two taking turns so that both
// see the same load:
//   start -> first /health answer   spawn to the first HTTP answer (the floor's likewise)
//   start -> ready                  spawn to the first /health that says ready
//   resident memory                 VmRSS 5 s after the spawn (the floor's likewise)
//   killed -> new child ready       the application's respawn: SIGKILL, the exit seen,
//                                   its sweep (the same lsof and pgrep look-ups, nothing
//                                   killed), a new child with its token and key on
//                                   standard input, until /health says ready; p50/p99
//                                   over the rounds, beside the floor's spawn -> answer.
// The application's health loop reads the new child's state on its next pass, which
// comes one period (1 s) after the spawn: a child ready by then is seen ready then.
//
// Usage: node tools/measure.mjs [--runs N] [--rounds N] [--server path/to/server.mjs]
//                               [--sweep-pause MS]
//   --runs      start-up and memory runs (default 5)
//   --rounds    respawn rounds (default 20; 0 skips them)
//   --server    another copy of the sidecar to measure (default: this one)
//   --sweep-pause  a pause after the sweep, for comparing with an application that
//                  always pauses (default 0: it pauses only when the sweep killed)
import { spawn, execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as delay } from 'node:timers/promises';

const options = { runs: 5, rounds: 20, server: fileURLToPath(new URL('../server.mjs', import.meta.url)), sweepPause: 0 };
{
  const args = process.argv.slice(2);
  for (let i = 0; i < args.length; i += 2) {
    const [name, value] = [args[i], args[i + 1]];
    if (value === undefined) throw new Error(`${name} needs a value`);
    if (name === '--runs') options.runs = Number(value);
    else if (name === '--rounds') options.rounds = Number(value);
    else if (name === '--server') options.server = path.resolve(value);
    else if (name === '--sweep-pause') options.sweepPause = Number(value);
    else throw new Error(`unknown option ${name}`);
  }
}
const REST_MS = 5000;
const POLL_MS = 5;
const GIVE_UP_MS = 30000;
// The application's sweep pattern (platform/sidecar_pattern.hpp).
const SWEEP_PATTERN = '(^|/)node /.*/sidecar/server\\.mjs$';

// The floor: node's own start-up and one listening socket, given its token on
// standard input like the sidecar.
const BARE_SERVER = `
const http = require('node:http');
let input = '';
process.stdin.on('data', (chunk) => (input += chunk));
process.stdin.on('end', () => {
  http.createServer((request, response) => {
    response.writeHead(200, { 'content-type': 'application/json' });
    response.end('{"ready":true}');
  }).listen(Number(process.env.RAMPART_PORT), process.env.RAMPART_HOST);
});`;

const now = () => Number(process.hrtime.bigint()) / 1e6;

// { status, ready } of one /health request, or null when nothing answered.
function health(port, token) {
  return new Promise((resolve) => {
    const headers = token ? { authorization: `Bearer ${token}` } : {};
    const request = http.get({ host: '127.0.0.1', port, path: '/health', headers, agent: false }, (response) => {
      let text = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => (text += chunk.slice(0, 4096)));
      response.on('end', () => {
        let ready = false;
        try {
          ready = JSON.parse(text).ready === true;
        } catch {}
        resolve({ status: response.statusCode, ready });
      });
    });
    request.setTimeout(2000, () => request.destroy());
    request.on('error', () => resolve(null));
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

function launch(kind, port, directory) {
  const token = crypto.randomBytes(32).toString('hex');
  const key = crypto.randomBytes(32).toString('hex');
  const env = { ...process.env, RAMPART_HOST: '127.0.0.1', RAMPART_PORT: String(port) };
  let child;
  if (kind === 'bare') {
    child = spawn(process.execPath, ['-e', BARE_SERVER], { stdio: ['pipe', 'ignore', 'ignore'], env });
  } else {
    Object.assign(env, {
      NIMBUSWARD_SETTINGS: path.join(directory, 'settings.json'),
      NIMBUSWARD_TOKEN_STDIN: '1',
      NIMBUSWARD_KEY_STDIN: '1',
    });
    child = spawn(process.execPath, [options.server], { cwd: path.dirname(options.server), stdio: ['pipe', 'ignore', 'pipe'], env });
    // The last of what it said, for a child that exits early.
    child.said = '';
    child.stderr.on('data', (chunk) => (child.said = (child.said + chunk).slice(-2000)));
  }
  child.stdin.end(`${token}\n${key}\n`);
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return { child, token, exited };
}

// Milliseconds from `started` to the first answer and to the first ready answer.
async function watch(port, token, child, started) {
  let answered = null;
  for (;;) {
    const answer = await health(port, token);
    if (answer && answered === null) answered = now() - started;
    if (answer?.ready) return { answered, ready: now() - started };
    if (child.exitCode !== null || child.signalCode !== null) {
      throw new Error(`the child exited (${child.exitCode ?? child.signalCode}) before it was ready: ${child.said ?? ''}`);
    }
    if (now() - started > GIVE_UP_MS) throw new Error('not ready within 30 s');
    await delay(POLL_MS);
  }
}

async function startOnce(kind) {
  const directory = await fs.mkdtemp(path.join(os.tmpdir(), 'nw-sidecar-measure-'));
  const port = await freePort();
  const started = now();
  const { child, token, exited } = launch(kind, port, directory);
  try {
    const times = await watch(port, token, child, started);
    await delay(Math.max(0, REST_MS - (now() - started)));
    return { ...times, rssKiB: await residentKiB(child.pid) };
  } finally {
    child.kill('SIGKILL');
    await exited;
    await fs.rm(directory, { recursive: true, force: true });
  }
}

// The application's look-ups before a spawn; their answers are not acted on here.
function sweepLookups(port) {
  const uid = String(os.userInfo().uid);
  const run = (program, args) => new Promise((resolve) => execFile(program, args, { timeout: 5000 }, () => resolve()));
  return Promise.all([
    run('lsof', ['-a', '-u', uid, '-nP', `-iTCP:${port}`, '-sTCP:LISTEN', '-t']),
    run('pgrep', ['-U', uid, '-f', SWEEP_PATTERN]),
  ]);
}

async function respawnRounds(rounds) {
  const directory = await fs.mkdtemp(path.join(os.tmpdir(), 'nw-sidecar-measure-'));
  const port = await freePort();
  const times = [];
  const floors = [];
  let current = launch('sidecar', port, directory);
  try {
    await watch(port, current.token, current.child, now());
    for (let round = 0; round < rounds; round += 1) {
      // A random moment after it became ready, as a crash would come.
      await delay(200 + Math.floor(Math.random() * 300));
      const killed = now();
      current.child.kill('SIGKILL');
      await current.exited;
      await sweepLookups(port);
      if (options.sweepPause > 0) await delay(options.sweepPause);
      current = launch('sidecar', port, directory);
      const { ready } = await watch(port, current.token, current.child, killed);
      times.push(ready);
      if (round % 2 === 0) {
        const floorPort = await freePort();
        const started = now();
        const bare = launch('bare', floorPort, null);
        floors.push((await watch(floorPort, bare.token, bare.child, started)).answered);
        bare.child.kill('SIGKILL');
        await bare.exited;
      }
    }
  } finally {
    current.child.kill('SIGKILL');
    await current.exited;
    await fs.rm(directory, { recursive: true, force: true });
  }
  return { times, floors };
}

const sorted = (values) => [...values].sort((a, b) => a - b);
const median = (values) => sorted(values)[Math.floor(values.length / 2)];
const percentile = (values, p) => sorted(values)[Math.max(0, Math.ceil((values.length * p) / 100) - 1)];
const range = (values, digits) => `${sorted(values)[0].toFixed(digits)}–${sorted(values).at(-1).toFixed(digits)}`;
const line = (label, values, floorValues, unit, digits) => {
  const ratio = median(values) / median(floorValues);
  return `${label.padEnd(34)} ${median(values).toFixed(digits).padStart(7)} ${unit} (${range(values, digits)})   floor ${median(floorValues).toFixed(digits).padStart(6)} ${unit} (${range(floorValues, digits)})   ${ratio.toFixed(2)}×\n`;
};

const sidecar = [];
const bare = [];
for (let i = 0; i < Math.max(1, options.runs); i += 1) {
  bare.push(await startOnce('bare'));
  sidecar.push(await startOnce('sidecar'));
}
const out = process.stdout;
out.write(`node ${process.version}, ${os.cpus().length} cores, load ${os.loadavg()[0].toFixed(2)}; ${options.server}\n`);
out.write(`medians of ${options.runs} runs (range), beside a bare Node HTTP server started the same way\n`);
out.write(line('start -> first /health answer', sidecar.map((r) => r.answered), bare.map((r) => r.answered), 'ms', 0));
out.write(line('start -> ready', sidecar.map((r) => r.ready), bare.map((r) => r.answered), 'ms', 0));
out.write(line(`resident memory ${REST_MS / 1000} s after start`, sidecar.map((r) => r.rssKiB / 1024), bare.map((r) => r.rssKiB / 1024), 'MiB', 1));
if (options.rounds > 0) {
  const { times, floors } = await respawnRounds(options.rounds);
  out.write(
    `killed -> new child ready (${times.length} rounds${options.sweepPause ? `, ${options.sweepPause} ms sweep pause` : ''}): ` +
      `p50 ${percentile(times, 50).toFixed(0)} ms, p99 ${percentile(times, 99).toFixed(0)} ms, max ${sorted(times).at(-1).toFixed(0)} ms; ` +
      `floor (bare server spawn -> answer, ${floors.length} runs): p50 ${percentile(floors, 50).toFixed(0)} ms, p99 ${percentile(floors, 99).toFixed(0)} ms\n`,
  );
}
