// Shared pieces of the sidecar's tests: temporary directories, a sidecar in this
// process or as a child process, raw HTTP requests and a fake model server.
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createSidecar } from '../lib/app.mjs';
import { createMemoryLogger } from '../lib/log.mjs';

export const SERVER = fileURLToPath(new URL('../server.mjs', import.meta.url));
export const KEY_A = 'a1'.repeat(32);
export const KEY_B = '5e'.repeat(32);

export async function tempDir(t) {
  const directory = await fs.mkdtemp(path.join(os.tmpdir(), 'nw-sidecar-'));
  // Hooks run in the order they were added, so a sidecar started later may still be
  // writing here; a removal that fails must not keep the hooks after it (closing that
  // sidecar) from running, or a failed test would leave the run hanging.
  t.after(() => fs.rm(directory, { recursive: true, force: true, maxRetries: 5 }).catch(() => {}));
  return directory;
}

// Raw request through node:http, so that Host, Origin and the like can be set freely.
export function request(port, method, pathname, { body, headers = {}, json = true } = {}) {
  return new Promise((resolve, reject) => {
    const payload = body === undefined ? undefined : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
    const allHeaders = { ...headers };
    if (payload && json && !Object.keys(headers).some((name) => name.toLowerCase() === 'content-type')) {
      allHeaders['content-type'] = 'application/json';
    }
    const outgoing = http.request(
      { host: '127.0.0.1', port, method, path: pathname, headers: allHeaders, agent: false },
      (response) => {
        const chunks = [];
        response.on('data', (chunk) => chunks.push(chunk));
        response.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          let parsed;
          try {
            parsed = JSON.parse(text);
          } catch {
            parsed = undefined;
          }
          resolve({ status: response.statusCode, headers: response.headers, body: parsed, text });
        });
      },
    );
    outgoing.on('error', reject);
    outgoing.end(payload);
  });
}

// A sidecar in this process on an ephemeral port.
export async function startSidecar(t, options = {}) {
  const logger = createMemoryLogger();
  // No system policy unless a test names one: the machine's own must not change results.
  const sidecar = createSidecar({ port: 0, logger, systemPolicyPath: null, ...options });
  const port = await sidecar.start();
  t.after(() => sidecar.close());
  const call = (method, pathname, extra) => request(port, method, pathname, extra);
  return { sidecar, port, logger, call, get: (p) => call('GET', p), post: (p, body) => call('POST', p, { body }) };
}

// server.mjs as a child process. key: text written to standard input (with
// NIMBUSWARD_KEY_STDIN=1), or undefined for none. Resolves once it has loaded (what is
// stored and the detection loaded), or with `untilLoaded: false` once it listens.
export async function spawnSidecar(t, { settingsPath, key, env = {}, untilLoaded = true } = {}) {
  const childEnv = { ...process.env, RAMPART_HOST: '127.0.0.1', RAMPART_PORT: '0', ...env };
  delete childEnv.NIMBUSWARD_KEY_STDIN;
  delete childEnv.NIMBUSWARD_POLICY;
  if (settingsPath) childEnv.NIMBUSWARD_SETTINGS = settingsPath;
  if (key !== undefined) childEnv.NIMBUSWARD_KEY_STDIN = '1';
  Object.assign(childEnv, env);
  const child = spawn(process.execPath, [SERVER], {
    cwd: path.dirname(SERVER),
    env: childEnv,
    stdio: [key === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'],
  });
  const output = { stdout: '', stderr: '' };
  child.stdout.on('data', (chunk) => (output.stdout += chunk));
  child.stderr.on('data', (chunk) => (output.stderr += chunk));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    await exited;
  });
  if (key !== undefined) child.stdin.end(key);
  const port = await new Promise((resolve, reject) => {
    const look = () => {
      const match = /listening on http:\/\/127\.0\.0\.1:(\d+)/.exec(output.stdout);
      if (match && (!untilLoaded || /^loaded /m.test(output.stdout))) resolve(Number(match[1]));
    };
    child.stdout.on('data', look);
    exited.then(({ code }) => reject(new Error(`sidecar exited (${code}) before it was up: ${output.stderr}`)));
  });
  const call = (method, pathname, extra) => request(port, method, pathname, extra);
  return { child, port, output, exited, call, get: (p) => call('GET', p), post: (p, body) => call('POST', p, { body }) };
}

// An OpenAI-style model server on loopback. handler(request, body, response) answers;
// every request is recorded.
export async function fakeModelServer(t, handler) {
  const seen = [];
  const server = http.createServer((incoming, response) => {
    const chunks = [];
    incoming.on('data', (chunk) => chunks.push(chunk));
    incoming.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      const body = text ? JSON.parse(text) : undefined;
      seen.push({ method: incoming.method, url: incoming.url, headers: incoming.headers, body });
      handler(incoming, body, response);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => {
    server.closeAllConnections();
    return new Promise((resolve) => server.close(resolve));
  });
  return { server, seen, baseUrl: `http://127.0.0.1:${server.address().port}` };
}

export function answerJson(response, status, value) {
  const text = typeof value === 'string' ? value : JSON.stringify(value);
  response.writeHead(status, { 'content-type': 'application/json' });
  response.end(text);
}

// A chat answer whose content is the given text.
export function chatAnswer(content) {
  return { choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }] };
}

export const APP_SETTINGS_TEXT = `{
  "enabled": true,
  "review": false,
  "remember": true,
  "revealInBubbles": false,
  "launchAtLogin": true,
  "toldTray": false,
  "totalRedacted": 5,
  "totalUncloaked": 1,
  "totalPrompts": 2
}`;
