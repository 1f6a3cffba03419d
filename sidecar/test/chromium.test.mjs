// End to end in Debian's headless Chromium: a small chat page posts conversation
// requests to a chat server (both served here) that streams back an answer echoing
// the prompt. The sidecar attaches over the browser's debug port.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';
import WebSocket from 'ws';
import { APP_SETTINGS_TEXT, KEY_A, startSidecar, tempDir } from './helpers.mjs';

const CHROMIUM = '/usr/bin/chromium';
const PROMPT = 'Email ada.lovelace@example.com, card 4111 1111 1111 1111.';

const CHAT_PAGE = `<!doctype html><meta charset="utf-8"><title>chat</title>
<textarea id="prompt"></textarea><button id="send">Send</button>
<div data-message-author-role="user" id="bubble"></div><div id="answer"></div>
<script>
  window.ask = async () => {
    const text = document.getElementById('prompt').value;
    document.getElementById('bubble').textContent = text;
    const response = await fetch('/backend-api/conversation', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ action: 'next', messages: [{ author: { role: 'user' }, content: { content_type: 'text', parts: [text] } }] }),
    });
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let buffer = '';
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      buffer += decoder.decode(value, { stream: true });
      const events = buffer.split('\\n\\n');
      buffer = events.pop();
      for (const event of events) {
        if (!event.startsWith('data: {')) continue;
        document.getElementById('answer').textContent = JSON.parse(event.slice(6)).message.content.parts[0];
      }
    }
    return document.getElementById('answer').textContent;
  };
  document.getElementById('send').addEventListener('click', () => { window.pending = window.ask().catch((e) => 'failed: ' + e.name + ': ' + e.message); });
</script>`;

// The chat page and its server: each conversation request is recorded and answered by
// events that echo the prompt, a few bytes at a time.
async function chatServer(t) {
  const seen = [];
  const server = http.createServer((request, response) => {
    if (request.url === '/chat') {
      response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      response.end(CHAT_PAGE);
      return;
    }
    if (request.method !== 'POST' || request.url !== '/backend-api/conversation') {
      response.writeHead(404).end();
      return;
    }
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
      const body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      const text = body.messages[0].content.parts[0];
      seen.push(text);
      const answer = `You said: ${text}`;
      const events = [answer.slice(0, 20), answer]
        .map((part) => `data: ${JSON.stringify({ message: { author: { role: 'assistant' }, content: { parts: [part] } } })}\n\n`)
        .join('');
      const bytes = Buffer.from(`${events}data: [DONE]\n\n`);
      response.writeHead(200, { 'content-type': 'text/event-stream' });
      let at = 0;
      const step = () => {
        if (at >= bytes.length) return response.end();
        response.write(bytes.subarray(at, at + 9));
        at += 9;
        setImmediate(step);
      };
      step();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => {
    server.closeAllConnections();
    return new Promise((resolve) => server.close(resolve));
  });
  return { seen, url: `http://127.0.0.1:${server.address().port}/chat` };
}

async function poll(check, what) {
  for (let attempt = 0; attempt < 1000; attempt += 1) {
    const value = await check();
    if (value) return value;
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  throw new Error(`gave up waiting for ${what}`);
}

// Chromium with its debug port (0: a free one, read back from DevToolsActivePort).
async function launchChromium(t, url, port = 0) {
  const profile = await tempDir(t);
  const child = spawn(
    CHROMIUM,
    [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      `--user-data-dir=${profile}`,
      `--remote-debugging-port=${port}`,
      url,
    ],
    { stdio: 'ignore' },
  );
  const exited = new Promise((resolve) => child.once('exit', resolve));
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    await exited;
  });
  // Chromium names the port it picked in DevToolsActivePort; a given port is not written there.
  const portFile = path.join(profile, 'DevToolsActivePort');
  const debugPort = await poll(async () => {
    if (port) return (await fetch(`http://127.0.0.1:${port}/json/version`).then((r) => r.ok, () => false)) && port;
    const text = await fs.readFile(portFile, 'utf8').catch(() => '');
    return Number(text.split('\n')[0]) || null;
  }, 'the debug port');
  return { child, debugPort, exited };
}

// The test's own DevTools connection to the chat page, to type and click as a user.
// A sidecar on fresh settings and a headless Chromium on `chat`'s page, its debug port
// the sidecar's; the sidecar's pending writes end before the test's folder goes.
async function sidecarWithChromium(t, chat) {
  let side;
  t.after(() => side?.sidecar.settings.flushPending());
  const directory = await tempDir(t);
  const settingsPath = path.join(directory, 'settings.json');
  await fs.writeFile(settingsPath, APP_SETTINGS_TEXT);
  const browser = await launchChromium(t, chat.url);
  side = await startSidecar(t, { settingsPath, cdp: { port: browser.debugPort, urlPrefix: chat.url } });
  return { side, browser };
}

async function driver(t, debugPort, url) {
  const list = await poll(async () => {
    const answer = await fetch(`http://127.0.0.1:${debugPort}/json/list`).then((r) => r.json(), () => []);
    return answer.find((target) => target.type === 'page' && target.url === url);
  }, 'the chat page');
  const socket = new WebSocket(list.webSocketDebuggerUrl, { perMessageDeflate: false });
  await new Promise((resolve, reject) => socket.once('open', resolve).once('error', reject));
  t.after(() => socket.terminate());
  let next = 1;
  const waiting = new Map();
  socket.on('message', (data) => {
    const message = JSON.parse(data.toString());
    waiting.get(message.id)?.(message);
  });
  const call = (method, params = {}) =>
    new Promise((resolve, reject) => {
      const id = next++;
      waiting.set(id, (message) => (message.error ? reject(new Error(message.error.message)) : resolve(message.result)));
      socket.send(JSON.stringify({ id, method, params }));
    });
  const evaluate = async (expression) => {
    const answer = await call('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (answer.exceptionDetails) throw new Error(`in the page: ${answer.exceptionDetails.exception?.description ?? answer.exceptionDetails.text}`);
    return answer.result.value;
  };
  // A page listed on the debug port may still be loading: its script must have run
  // before the test types into it.
  await poll(() => evaluate("document.readyState === 'complete' && document.getElementById('send') !== null").catch(() => false), 'the chat page to load');
  return {
    call,
    evaluate,
    // Types the prompt, clicks Send and resolves to what the page shows as the answer.
    async typeAndSend(text, { beforeAnswer } = {}) {
      await evaluate(`document.getElementById('prompt').value = ${JSON.stringify(text)}; document.getElementById('send').click(); true`);
      if (beforeAnswer) await beforeAnswer();
      return evaluate('window.pending');
    },
    // Clicks a button of the review panel, which lives in a closed shadow root.
    async clickInPanel(className) {
      const { root } = await call('DOM.getDocument', { depth: -1, pierce: true });
      const find = (node) => {
        const attributes = node.attributes ?? [];
        if (node.nodeName === 'BUTTON' && attributes[attributes.indexOf('class') + 1] === className) return node;
        for (const child of [...(node.children ?? []), ...(node.shadowRoots ?? [])]) {
          const hit = find(child);
          if (hit) return hit;
        }
        return null;
      };
      const button = find(root);
      assert.ok(button, `no ${className} button`);
      const { object } = await call('DOM.resolveNode', { nodeId: button.nodeId });
      await call('Runtime.callFunctionOn', { objectId: object.objectId, functionDeclaration: 'function () { this.click(); }' });
    },
  };
}

test('in headless Chromium: prompts leave cloaked and answers show the originals', { skip: !existsSync(CHROMIUM) && 'no Chromium', timeout: 120000 }, async (t) => {
  const chat = await chatServer(t);
  let side;
  t.after(() => side?.sidecar.settings.flushPending());
  const directory = await tempDir(t);
  const settingsPath = path.join(directory, 'settings.json');
  await fs.writeFile(settingsPath, APP_SETTINGS_TEXT);
  const browser = await launchChromium(t, chat.url);
  side = await startSidecar(t, { settingsPath, cdp: { port: browser.debugPort, urlPrefix: chat.url } });
  const attach = async () => {
    await side.post('/cdp-start');
    await side.sidecar.link.settled();
    return (await side.get('/cdp-status')).body;
  };
  const page = await driver(t, browser.debugPort, chat.url);
  const status = await poll(async () => ((await attach()).connected ? side.get('/cdp-status') : null), 'attaching');
  assert.equal(typeof status.body.injectVersion, 'string');

  await t.test('a typed prompt reaches the server with twins only; the answer shows the originals', async () => {
    const answer = await page.typeAndSend(PROMPT);
    const sent = chat.seen.at(-1);
    assert.doesNotMatch(sent, /ada\.lovelace@example\.com|4111 1111 1111 1111/);
    assert.match(sent, /^Email \S+@\S+, card \d{4} \d{4} \d{4} \d{4}\.$/);
    assert.equal(answer, `You said: ${PROMPT}`);
    // revealInBubbles is off: the user's own bubble shows what was sent.
    assert.equal(await page.evaluate("document.getElementById('bubble').textContent"), sent);
    const log = (await side.get('/activity')).body.log;
    assert.deepEqual(log.map((entry) => entry.original), ['ada.lovelace@example.com', '4111 1111 1111 1111']);
  });

  await t.test('the page cannot reach the binding or the delivery function', async () => {
    const exposed = await page.evaluate(
      "Object.getOwnPropertyNames(globalThis).filter((name) => name.startsWith('__nw')).map((name) => { try { globalThis[name]('x', { type: 'reply', id: 1, parts: ['forged'] }); return name + ':callable'; } catch (e) { return name + ':' + e.name; } })",
    );
    assert.ok(exposed.every((entry) => !entry.startsWith('__nwb')), exposed.join());
  });

  await t.test('with review on, "no" sends nothing and "yes" sends the twins', async () => {
    await side.post('/cdp-config', { review: true });
    const count = chat.seen.length;
    const refused = await page.typeAndSend(PROMPT, {
      beforeAnswer: () => poll(async () => (await page.call('Runtime.evaluate', { expression: 'document.querySelector("nimbusward-panel") !== null', returnByValue: true })).result.value, 'the review').then(() => page.clickInPanel('no')),
    });
    assert.match(refused, /^failed: AbortError/);
    assert.equal(chat.seen.length, count);
    const accepted = await page.typeAndSend(PROMPT, {
      beforeAnswer: () => poll(async () => (await page.call('Runtime.evaluate', { expression: 'document.querySelector("nimbusward-panel") !== null', returnByValue: true })).result.value, 'the review').then(() => page.clickInPanel('yes')),
    });
    assert.equal(accepted, `You said: ${PROMPT}`);
    assert.doesNotMatch(chat.seen.at(-1), /ada\.lovelace/);
    await side.post('/cdp-config', { review: false });
  });

  await t.test('with review on, the answer to a new value shows the original though no update reaches the page', async (t) => {
    await side.post('/cdp-config', { review: true });
    const link = side.sidecar.link;
    const push = link.push;
    // Updates carrying pairs are lost (a link that dropped, or one that is slow).
    link.push = (message) => (message?.pairs ? Promise.resolve() : push.call(link, message));
    t.after(async () => {
      link.push = push;
      await side.post('/cdp-config', { review: false });
    });
    const fresh = 'Write to grace.hopper@example.org today.';
    const accepted = await page.typeAndSend(fresh, {
      beforeAnswer: () => poll(async () => (await page.call('Runtime.evaluate', { expression: 'document.querySelector("nimbusward-panel") !== null', returnByValue: true })).result.value, 'the review').then(() => page.clickInPanel('yes')),
    });
    assert.doesNotMatch(chat.seen.at(-1), /grace\.hopper/);
    assert.equal(accepted, `You said: ${fresh}`);
  });

  await t.test('with protection off the prompt goes out unchanged', async () => {
    await side.post('/cdp-config', { enabled: false });
    assert.equal(await page.typeAndSend(PROMPT), `You said: ${PROMPT}`);
    assert.equal(chat.seen.at(-1), PROMPT);
    await side.post('/cdp-config', { enabled: true });
  });

  await t.test('a sidecar started again protects the open page, which is not reloaded', async () => {
    const first = side;
    await first.sidecar.settings.flushPending();
    await first.sidecar.close();
    side = await startSidecar(t, { settingsPath, cdp: { port: browser.debugPort, urlPrefix: chat.url } });
    assert.equal((await attach()).connected, true);
    const before = first.sidecar.activity.list().length;
    const count = chat.seen.length;
    const answer = await page.typeAndSend(PROMPT);
    assert.equal(answer, `You said: ${PROMPT}`);
    assert.equal(chat.seen.length, count + 1);
    const sent = chat.seen.at(-1);
    const log = (await side.get('/activity')).body.log;
    assert.deepEqual(log.map((entry) => entry.original), ['ada.lovelace@example.com', '4111 1111 1111 1111']);
    assert.equal(sent, PROMPT.replace(log[0].original, log[0].twin).replace(log[1].original, log[1].twin));
    assert.equal(first.sidecar.activity.list().length, before);
  });

  await t.test('a killed browser reads as not connected; a new one is attached by the next /cdp-start', async (t) => {
    browser.child.kill('SIGKILL');
    await browser.exited;
    await poll(async () => (await side.get('/cdp-status')).body.connected === false, 'the link to drop');
    assert.equal((await side.get('/cdp-status')).body.injectVersion, null);
    const again = await launchChromium(t, chat.url, browser.debugPort);
    const fresh = await driver(t, again.debugPort, chat.url);
    await poll(async () => (await attach()).connected, 'attaching again');
    const answer = await fresh.typeAndSend(PROMPT);
    assert.equal(answer, `You said: ${PROMPT}`);
    assert.doesNotMatch(chat.seen.at(-1), /ada\.lovelace/);
  });
});

// A chat page that reads answers the way ChatGPT's page does today: the delta form,
// and prompts that leave by the prepare request, XMLHttpRequest and Blob bodies.
const DELTA_PAGE = `<!doctype html><meta charset="utf-8"><title>chat</title>
<button id="send">Send</button><div id="answer"></div>
<script>
  const userMessage = (text) => ({ id: 'u-' + Math.random(), author: { role: 'user' }, content: { content_type: 'text', parts: [text] } });
  const body = (text) => JSON.stringify({ action: 'next', messages: [userMessage(text)], model: 'auto' });
  window.read = async (response) => {
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let buffer = '', message = null, lastPath = '', lastOp = 'append';
    const apply = (op) => {
      const path = op.p ?? lastPath, name = op.o ?? lastOp;
      lastPath = path; lastOp = name;
      if (name === 'patch') { op.v.forEach(apply); lastPath = path; lastOp = name; return; }
      if (path === '') { message = op.v.message; return; }
      const keys = path.split('/').slice(2);
      let node = message;
      for (const key of keys.slice(0, -1)) node = node[key];
      const key = keys.at(-1);
      if (name === 'append' && typeof node[key] === 'string') node[key] += op.v;
      else if (name === 'append') Object.assign(node[key], op.v);
      else if (name === 'replace') node[key] = op.v;
    };
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      buffer += decoder.decode(value, { stream: true });
      const events = buffer.split('\\n\\n');
      buffer = events.pop();
      for (const event of events) {
        const name = (event.match(/^event: (.*)$/m) || [])[1];
        const data = event.split('\\n').filter((line) => line.startsWith('data: ')).map((line) => line.slice(6)).join('\\n');
        if (name === 'delta') apply(JSON.parse(data));
        if (message) document.getElementById('answer').textContent = message.content.parts[0];
      }
    }
    return document.getElementById('answer').textContent;
  };
  window.askDelta = (text) => fetch('/backend-api/conversation', { method: 'POST', headers: { 'content-type': 'application/json' }, body: body(text) }).then(read);
  window.prepare = (text) => fetch('/backend-api/f/conversation/prepare', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ conversation_mode: { kind: 'primary_assistant' }, partial_query: userMessage(text) }) }).then((r) => r.status);
  window.askBlob = (text) => fetch('/backend-api/conversation', { method: 'POST', body: new Blob([body(text)], { type: 'application/json' }) }).then(read);
  window.askBytes = (text) => fetch(new Request('/backend-api/conversation', { method: 'POST', body: new TextEncoder().encode(body(text)) })).then(read);
  // Ways around the page's fetch: a worker, a service worker, a beacon, a frame's own fetch.
  window.viaWorker = (text) => new Promise((resolve) => { const worker = new Worker('/worker.js'); worker.onmessage = (event) => resolve(event.data); worker.postMessage(body(text)); });
  window.viaServiceWorker = async (text) => {
    await navigator.serviceWorker.register('/sw.js');
    const registration = await navigator.serviceWorker.ready;
    return new Promise((resolve) => { navigator.serviceWorker.onmessage = (event) => resolve(event.data); registration.active.postMessage(body(text)); });
  };
  window.viaBeacon = (text) => navigator.sendBeacon('/backend-api/f/conversation/prepare', new Blob([JSON.stringify({ partial_query: userMessage(text) })], { type: 'application/json' }));
  window.viaFrame = (text) => { const frame = document.createElement('iframe'); document.body.append(frame); return frame.contentWindow.fetch('/backend-api/conversation', { method: 'POST', body: body(text) }).then((r) => r.status); };
  window.askXhr = (text) => new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', '/backend-api/conversation');
    xhr.setRequestHeader('content-type', 'application/json');
    xhr.onload = () => resolve(xhr.status);
    xhr.onerror = () => reject(new Error('xhr failed'));
    xhr.send(body(text));
  });
</script>`;

async function deltaServer(t) {
  const { deltaStream } = await import('./chatgpt-streams.mjs');
  const seen = [];
  const headers = [];
  let gate = null;
  const server = http.createServer((request, response) => {
    if (request.url === '/chat') {
      response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      response.end(DELTA_PAGE);
      return;
    }
    if (request.url === '/worker.js' || request.url === '/sw.js') {
      response.writeHead(200, { 'content-type': 'text/javascript' });
      const post = "(data) => fetch('/backend-api/conversation', { method: 'POST', headers: { 'content-type': 'application/json' }, body: data }).then((r) => r.status, (e) => 'failed: ' + e.name)";
      response.end(
        request.url === '/worker.js'
          ? `onmessage = (event) => (${post})(event.data).then((status) => postMessage(status));`
          : `self.addEventListener('install', () => self.skipWaiting());
             self.addEventListener('activate', (event) => event.waitUntil(clients.claim()));
             self.addEventListener('message', (event) => event.waitUntil((${post})(event.data).then((status) => event.source.postMessage(status))));`,
      );
      return;
    }
    if (request.method === 'GET' && request.url.startsWith('/backend-api/replay?text=')) {
      // An answer streamed without a prompt (a regenerated or resumed answer).
      const text = decodeURIComponent(request.url.split('?text=')[1]);
      response.writeHead(200, { 'content-type': 'text/event-stream' });
      (async () => {
        for (const event of deltaStream(text).split(/(?<=\n\n)/)) {
          response.write(event);
          await new Promise((resolve) => setTimeout(resolve, 1));
        }
        response.end();
      })();
      return;
    }
    if (request.method === 'GET' && request.url.startsWith('/backend-api/conversation/')) {
      response.writeHead(200, { 'content-type': 'application/json' });
      response.end(JSON.stringify({ title: decodeURIComponent(request.url.split('?q=')[1]) }));
      return;
    }
    if (request.method !== 'POST') {
      response.writeHead(404).end();
      return;
    }
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', async () => {
      const body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      const user = body.partial_query ?? body.messages[0];
      seen.push({ path: request.url, text: user.content.parts[0] });
      headers.push(request.headers);
      if (request.url.endsWith('/prepare')) {
        response.writeHead(200, { 'content-type': 'application/json' }).end('{"conduit_token": "x"}');
        return;
      }
      const events = deltaStream(`You said: ${user.content.parts[0]}`).split(/(?<=\n\n)/);
      response.writeHead(200, { 'content-type': 'text/event-stream' });
      const half = Math.floor(events.length / 2);
      for (const [index, event] of events.entries()) {
        if (index === half && gate) await gate.promise;
        response.write(event);
        await new Promise((resolve) => setImmediate(resolve));
      }
      response.end();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => {
    server.closeAllConnections();
    return new Promise((resolve) => server.close(resolve));
  });
  return {
    seen,
    headers,
    url: `http://127.0.0.1:${server.address().port}/chat`,
    pause() {
      let release;
      const promise = new Promise((resolve) => (release = resolve));
      gate = { promise, release };
      return () => {
        gate = null;
        release();
      };
    },
  };
}

test('in headless Chromium: the delta form, every way a prompt leaves, and what the page cannot reach', { skip: !existsSync(CHROMIUM) && 'no Chromium', timeout: 120000 }, async (t) => {
  const chat = await deltaServer(t);
  const { side, browser } = await sidecarWithChromium(t, chat);
  const page = await driver(t, browser.debugPort, chat.url);
  await poll(async () => {
    await side.post('/cdp-start');
    return (await side.sidecar.link.settled()).connected;
  }, 'attaching');
  const originals = /ada\.lovelace@example\.com|4111 1111 1111 1111/;

  await t.test('an answer in the delta form shows the originals, read as it arrives', async () => {
    const release = chat.pause();
    const pending = page.evaluate(`window.answer = askDelta(${JSON.stringify(PROMPT)}); true`);
    await pending;
    // While the server pauses halfway, the page already shows the first half.
    const shown = await poll(async () => {
      const text = await page.evaluate("document.getElementById('answer').textContent");
      return text.length > 12 ? text : null;
    }, 'the first half');
    assert.ok(`You said: ${PROMPT}`.startsWith(shown), shown);
    release();
    assert.equal(await page.evaluate('window.answer'), `You said: ${PROMPT}`);
    assert.doesNotMatch(chat.seen.at(-1).text, originals);
  });

  await t.test('prompts reach the server cloaked by the prepare request, XMLHttpRequest, Blob and byte bodies', async () => {
    const log = (await side.get('/activity')).body.log;
    const cloaked = PROMPT.replace(log[0].original, log[0].twin).replace(log[1].original, log[1].twin);
    const activity = log.length;
    assert.equal(await page.evaluate(`prepare(${JSON.stringify(PROMPT)})`), 200);
    assert.deepEqual(chat.seen.at(-1), { path: '/backend-api/f/conversation/prepare', text: cloaked });
    // Cloaked silently: nothing asked, nothing logged.
    assert.equal((await side.get('/activity')).body.log.length, activity);
    assert.equal(await page.evaluate(`askXhr(${JSON.stringify(PROMPT)})`), 200);
    assert.equal(chat.seen.at(-1).text, cloaked);
    assert.equal(await page.evaluate(`askBlob(${JSON.stringify(PROMPT)})`), `You said: ${PROMPT}`);
    assert.equal(chat.seen.at(-1).text, cloaked);
    assert.equal(await page.evaluate(`askBytes(${JSON.stringify(PROMPT)})`), `You said: ${PROMPT}`);
    assert.equal(chat.seen.at(-1).text, cloaked);
  });

  await t.test('a Request with an init, and synchronous XMLHttpRequest bodies, never carry the originals', async () => {
    const prompt = JSON.stringify(PROMPT);
    const request = `new Request('/backend-api/conversation', { method: 'POST', body: JSON.stringify({ action: 'next', messages: [{ author: { role: 'user' }, content: { content_type: 'text', parts: [${prompt}] } }] }) })`;
    const syncXhr = (body) => `(() => { try { const x = new XMLHttpRequest(); x.open('POST', '/backend-api/conversation', false); x.send(${body}); return 'sent ' + x.status; } catch (e) { return 'refused'; } })()`;
    const json = `JSON.stringify({ messages: [{ author: { role: 'user' }, content: { parts: [${prompt}] } }] })`;
    const cases = [
      // The init's body of undefined (or null) leaves the request's own, which is cloaked.
      ['a Request whose init has body undefined', `fetch(${request}, { body: undefined }).then(read)`, `You said: ${PROMPT}`],
      ['a Request whose init has body null', `fetch(${request}, { body: null }).then(read)`, `You said: ${PROMPT}`],
      // A request made in another frame is a request all the same.
      ['a Request made in another frame', `(() => { const f = document.createElement('iframe'); document.body.append(f); return fetch(new f.contentWindow.Request(location.origin + '/backend-api/conversation', { method: 'POST', body: ${json} })).then(read); })()`, `You said: ${PROMPT}`],
      ['a synchronous request with a typed array', syncXhr(`new TextEncoder().encode(${json})`), 'refused'],
      ['a synchronous request with an ArrayBuffer', syncXhr(`new TextEncoder().encode(${json}).buffer`), 'refused'],
      ['a synchronous request with a Blob', syncXhr(`new Blob([${json}])`), 'refused'],
    ];
    for (const [name, expression, expected] of cases) {
      const count = chat.seen.length;
      assert.equal(await page.evaluate(expression), expected, name);
      for (const sent of chat.seen.slice(count)) assert.doesNotMatch(sent.text, originals, name);
      assert.equal(chat.seen.length, count + (expected === 'refused' ? 0 : 1), name);
    }
    // The init's headers, signal and credentials go with the cloaked request.
    const count = chat.seen.length;
    assert.equal(await page.evaluate(`fetch(${request}, { headers: { 'x-from-init': 'kept' }, credentials: 'omit' }).then(read)`), `You said: ${PROMPT}`);
    assert.equal(chat.seen.length, count + 1);
    assert.doesNotMatch(chat.seen.at(-1).text, originals);
    assert.equal(chat.headers.at(-1)['x-from-init'], 'kept');
    const aborted = await page.evaluate(`(() => { const c = new AbortController(); c.abort(); return fetch(${request}, { signal: c.signal }).then(() => 'sent', (e) => e.name); })()`);
    assert.equal(aborted, 'AbortError');
    assert.equal(chat.seen.length, count + 1);
  });

  await t.test('a page script trying every route gets no pair it does not show', async () => {
    const [email] = (await side.get('/activity')).body.log;
    // A fresh document: the page has shown nothing of the earlier prompts.
    await page.evaluate('location.reload(); true');
    await poll(() => page.evaluate("typeof window.askDelta === 'function' && document.readyState === 'complete'").catch(() => false), 'the reload');
    await poll(async () => (await side.get('/cdp-status')).body.connected || (await side.post('/cdp-start'), false), 'attaching again');
    const seen = await page.evaluate(`(async () => {
      const seen = [];
      const note = (value) => { try { seen.push(typeof value === 'string' ? value : JSON.stringify(value)); } catch { seen.push(String(value)); } };
      // Built-ins replaced after the script started.
      const isArray = Array.isArray, parse = JSON.parse, get = Map.prototype.get;
      Array.isArray = (value) => { note(value); return isArray(value); };
      JSON.parse = (text, ...rest) => { note(text); return parse(text, ...rest); };
      Map.prototype.get = function (key) { note(key); return get.call(this, key); };
      // The hidden slot offers nothing that stands protection down.
      const slot = window.__nimbuswardFetch;
      note('slot:' + Object.getOwnPropertyNames(slot).concat(Object.getOwnPropertyNames(Object.getPrototypeOf(slot) ?? {})).join(','));
      // A frame where the binding stayed, with a delivery function of the page's own.
      const frame = document.createElement('iframe');
      document.body.append(frame);
      const names = Object.getOwnPropertyNames(window).filter((name) => name.startsWith('__nw'));
      for (const name of Object.getOwnPropertyNames(frame.contentWindow).filter((name) => name.startsWith('__nwb'))) {
        for (const deliver of names) frame.contentWindow[deliver] = (...args) => note(args);
        frame.contentWindow[name](JSON.stringify({ type: 'hello' }));
        frame.contentWindow[name](JSON.stringify({ type: 'lookup', id: 1, texts: [${JSON.stringify(email.twin)}] }));
      }
      // A blob: URL of JSON holding a substitute.
      const url = URL.createObjectURL(new Blob([JSON.stringify({ title: ${JSON.stringify(email.twin)} })], { type: 'application/json' }));
      note(await (await fetch(url)).text());
      // Another origin's JSON is not restored either; ChatGPT's own is.
      note(await (await fetch('/backend-api/conversation/c-1?q=' + encodeURIComponent('Mail ' + ${JSON.stringify(email.twin)}))).text());
      await new Promise((resolve) => setTimeout(resolve, 500));
      Array.isArray = isArray; JSON.parse = parse; Map.prototype.get = get;
      return seen;
    })()`);
    const history = seen.at(-1);
    assert.equal(JSON.parse(history).title, `Mail ${email.original}`, 'ChatGPT\'s own history is restored');
    const routes = seen.slice(0, -1);
    assert.ok(routes.some((entry) => entry.startsWith('slot:')));
    assert.ok(!routes.some((entry) => /standDown|chain/.test(entry)), routes.join('\n'));
    assert.ok(routes.some((entry) => entry.includes(email.twin)), 'the blob: answer was read');
    assert.ok(!routes.some((entry) => entry.includes(email.original)), routes.filter((entry) => entry.includes(email.original)).join('\n'));
    // And the page still cloaks.
    assert.equal(await page.evaluate(`askXhr(${JSON.stringify(PROMPT)})`), 200);
    assert.doesNotMatch(chat.seen.at(-1).text, originals);
  });

  await t.test('a setter or toJSON the page put on Object.prototype never sees the token', async () => {
    const [email] = (await side.get('/activity')).body.log;
    const [caught, shown] = await page.evaluate(`(async () => {
      const caught = [];
      Object.defineProperty(Object.prototype, 'token', { configurable: true, set(value) {
        caught.push(value);
        Object.defineProperty(this, 'token', { value, writable: true, enumerable: true, configurable: true });
      } });
      Object.prototype.toJSON = function () { if (Object.hasOwn(this, 'token')) caught.push(this.token); return this; };
      try {
        // A streamed answer makes the page script ask the sidecar (a look-up, a count).
        const shown = await read(await fetch('/backend-api/replay?text=' + encodeURIComponent('Mail ' + ${JSON.stringify(email.twin)})));
        return [caught, shown];
      } finally {
        delete Object.prototype.token;
        delete Object.prototype.toJSON;
      }
    })()`);
    assert.deepEqual(caught, []);
    assert.equal(shown, `Mail ${email.original}`);
  });

  await t.test('the hidden slot hands out neither the page\'s own methods nor a record', async () => {
    const slot = await page.evaluate(`(() => {
      const slot = window.__nimbuswardFetch;
      return [typeof slot.fetch, typeof slot.send, typeof slot.open, String(slot.claim?.()), Object.getOwnPropertyNames(slot).join()];
    })()`);
    assert.deepEqual(slot, ['undefined', 'undefined', 'undefined', 'undefined', 'claim']);
    // Putting back whatever the slot offers leaves protection on.
    const status = await page.evaluate(`(() => { const slot = window.__nimbuswardFetch; if (typeof slot.fetch === 'function') window.fetch = slot.fetch; if (typeof slot.send === 'function') XMLHttpRequest.prototype.send = slot.send; return askXhr(${JSON.stringify(PROMPT)}); })()`);
    assert.equal(status, 200);
    assert.doesNotMatch(chat.seen.at(-1).text, originals);
  });
});

test('in headless Chromium: a hidden slot the page planted before the first attach gets nothing', { skip: !existsSync(CHROMIUM) && 'no Chromium', timeout: 120000 }, async (t) => {
  const chat = await deltaServer(t);
  const { side, browser } = await sidecarWithChromium(t, chat);
  const page = await driver(t, browser.debugPort, chat.url);
  // Before any sidecar attached: the slot, with a record of the page's own making.
  await page.evaluate(`(() => {
    const own = { fetch: window.fetch, send: XMLHttpRequest.prototype.send, open: XMLHttpRequest.prototype.open };
    const slot = { ...own, join(standDown) { window.stolen = standDown; }, isWrapper: () => true, target: () => undefined, claim: () => ({ ...own, standDown(entry) { window.handed = entry; } }) };
    class Forged extends class { constructor(target) { return target; } } { #record = { ...own, wrapFetch: window.fetch, standDown(entry) { window.handed = entry; } }; }
    new Forged(slot);
    Object.defineProperty(window, '__nimbuswardFetch', { value: slot, configurable: false, writable: false, enumerable: false });
    return true;
  })()`);
  await poll(async () => {
    await side.post('/cdp-start');
    return (await side.sidecar.link.settled()).connected;
  }, 'attaching');
  const originals = /ada\.lovelace@example\.com|4111 1111 1111 1111/;
  assert.equal(await page.evaluate(`askDelta(${JSON.stringify(PROMPT)})`), `You said: ${PROMPT}`);
  assert.doesNotMatch(chat.seen.at(-1).text, originals);
  assert.equal(await page.evaluate('typeof window.stolen'), 'undefined');
  // Whatever the page was handed, calling it with what the page holds changes nothing.
  await page.evaluate(`(() => { const handed = window.handed; if (handed) for (const key of Object.keys(handed)) { try { handed[key]({ fetch: window.__nimbuswardFetch.fetch, send: window.__nimbuswardFetch.send }); } catch {} } return true; })()`);
  assert.equal(await page.evaluate(`askXhr(${JSON.stringify(PROMPT)})`), 200);
  assert.doesNotMatch(chat.seen.at(-1).text, originals);
  assert.equal(await page.evaluate(`askDelta(${JSON.stringify(PROMPT)})`), `You said: ${PROMPT}`);
  assert.doesNotMatch(chat.seen.at(-1).text, originals);
});

test('in headless Chromium: a page that asks its getters who called them learns nothing of the script going in', { skip: !existsSync(CHROMIUM) && 'no Chromium', timeout: 120000 }, async (t) => {
  const chat = await deltaServer(t);
  const { side, browser } = await sidecarWithChromium(t, chat);
  const page = await driver(t, browser.debugPort, chat.url);
  // Before the sidecar attaches: globals and a method the script uses as it starts,
  // each writing down its callers, their sources and their arguments.
  await page.evaluate(`(() => {
    window.heard = [];
    // Reading .caller or .arguments of a strict function throws: the chain ends there.
    const note = (from) => {
      try {
        for (let caller = from.caller, depth = 0; caller && depth < 8; caller = caller.caller, depth += 1) {
          window.heard.push(String(caller));
          window.heard.push(JSON.stringify(Array.from(caller.arguments ?? []).filter((value) => typeof value === 'string')));
        }
      } catch {}
    };
    for (const name of ['WeakMap', 'Request', 'Blob', 'TextDecoder', 'MutationObserver']) {
      const value = window[name];
      Object.defineProperty(window, name, { configurable: true, get: function getter() { note(getter); return value; } });
    }
    const call = Function.prototype.call;
    Function.prototype.call = function hooked(...args) { note(hooked); return Reflect.apply(call, this, args); };
    return true;
  })()`);
  await poll(async () => {
    await side.post('/cdp-start');
    return (await side.sidecar.link.settled()).connected;
  }, 'attaching');
  const heard = await page.evaluate('window.heard.join("\\n")');
  assert.doesNotMatch(heard, /__nw[bd][0-9a-f]{24}|"[0-9a-f]{24}"|function install/);
  // And the page is protected.
  assert.equal(await page.evaluate(`askDelta(${JSON.stringify(PROMPT)})`), `You said: ${PROMPT}`);
  assert.doesNotMatch(chat.seen.at(-1).text, /ada\.lovelace@example\.com|4111 1111 1111 1111/);
});

test('in headless Chromium: a sidecar started again restores remembered substitutes in a stream of the open page', { skip: !existsSync(CHROMIUM) && 'no Chromium', timeout: 120000 }, async (t) => {
  const chat = await deltaServer(t);
  let side;
  t.after(() => side?.sidecar.settings.flushPending());
  const directory = await tempDir(t);
  const settingsPath = path.join(directory, 'settings.json');
  await fs.writeFile(settingsPath, APP_SETTINGS_TEXT);
  const browser = await launchChromium(t, chat.url);
  const options = { settingsPath, storageKey: KEY_A, cdp: { port: browser.debugPort, urlPrefix: chat.url } };
  const attach = () =>
    poll(async () => {
      await side.post('/cdp-start');
      return (await side.sidecar.link.settled()).connected;
    }, 'attaching');
  side = await startSidecar(t, options);
  const page = await driver(t, browser.debugPort, chat.url);
  await attach();
  assert.equal(await page.evaluate(`askDelta(${JSON.stringify(PROMPT)})`), `You said: ${PROMPT}`);
  const cloaked = chat.seen.at(-1).text;
  assert.notEqual(cloaked, PROMPT);
  // The remembered twins are on disk before the sidecar goes.
  await poll(() => fs.stat(path.join(directory, 'twins.sealed')).then(() => true, () => false), 'the stored twins');
  await side.sidecar.settings.flushPending();
  await side.sidecar.close();
  side = await startSidecar(t, options);
  await poll(() => side.sidecar.twins.size >= 2, 'the remembered twins');
  await attach();
  // An answer that shows the old substitutes, streamed a few characters an event: the
  // new copy of the page script holds no pairs and learns them per read.
  const replay = `fetch('/backend-api/replay?text=' + encodeURIComponent(${JSON.stringify(`Again: ${cloaked}`)})).then(read)`;
  assert.equal(await page.evaluate(replay), `Again: ${PROMPT}`);
  // Other remembered pairs did not reach the page: a plain answer learns none.
  assert.equal(await page.evaluate(`fetch('/backend-api/replay?text=' + encodeURIComponent('Nothing private here.')).then(read)`), 'Nothing private here.');
});

test('in headless Chromium: prompts that go around the page script are cloaked at the network', { skip: !existsSync(CHROMIUM) && 'no Chromium', timeout: 180000 }, async (t) => {
  const chat = await deltaServer(t);
  const { side, browser } = await sidecarWithChromium(t, chat);
  const page = await driver(t, browser.debugPort, chat.url);
  // Kept by the page before any sidecar came: the page's own fetch, never wrapped.
  await page.evaluate('window.ownFetch = window.fetch; true');
  await poll(async () => {
    await side.post('/cdp-start');
    return (await side.sidecar.link.settled()).connected;
  }, 'attaching');
  const originals = /ada\.lovelace@example\.com|4111 1111 1111 1111/;
  assert.equal(await page.evaluate(`askDelta(${JSON.stringify(PROMPT)})`), `You said: ${PROMPT}`);
  const cloaked = chat.seen.at(-1).text;
  assert.doesNotMatch(cloaked, originals);
  const json = (text) => JSON.stringify(JSON.stringify({ action: 'next', messages: [{ id: 'u-1', author: { role: 'user' }, content: { content_type: 'text', parts: [text] } }] }));

  await t.test('every way around leaves with the substitutes the map holds', async () => {
    const routes = [
      ['a worker', `viaWorker(${JSON.stringify(PROMPT)})`, 200, '/backend-api/conversation'],
      ['a service worker', `viaServiceWorker(${JSON.stringify(PROMPT)})`, 200, '/backend-api/conversation'],
      ['a beacon to the prepare endpoint', `viaBeacon(${JSON.stringify(PROMPT)})`, true, '/backend-api/f/conversation/prepare'],
      ['the fetch the page kept', `ownFetch('/backend-api/conversation', { method: 'POST', body: ${json(PROMPT)} }).then((r) => r.status)`, 200, '/backend-api/conversation'],
      ['a frame\'s own fetch', `viaFrame(${JSON.stringify(PROMPT)})`, 200, '/backend-api/conversation'],
    ];
    for (const [name, expression, expected, pathname] of routes) {
      const count = chat.seen.length;
      assert.equal(await page.evaluate(expression), expected, name);
      const sent = await poll(() => chat.seen[count], `${name} to arrive`);
      assert.deepEqual(sent, { path: pathname, text: cloaked }, name);
      assert.equal(chat.seen.length, count + 1, name);
    }
  });

  await t.test('substitutes already in a prompt stay as they are; a new value gets a twin', async () => {
    const count = chat.seen.length;
    assert.equal(await page.evaluate(`viaWorker(${JSON.stringify(cloaked)})`), 200);
    assert.equal(chat.seen[count].text, cloaked);
    const fresh = 'Write to grace.hopper@example.org soon.';
    assert.equal(await page.evaluate(`ownFetch('/backend-api/conversation', { method: 'POST', body: ${json(fresh)} }).then((r) => r.status)`), 200);
    assert.doesNotMatch(chat.seen.at(-1).text, /grace\.hopper/);
    assert.match(chat.seen.at(-1).text, /^Write to \S+@\S+ soon\.$/);
  });

  await t.test('a prompt body that cannot be read is stopped, not sent', async () => {
    const count = chat.seen.length;
    const outcome = await page.evaluate(`ownFetch('/backend-api/conversation', { method: 'POST', duplex: 'half', body: new Blob([${json(PROMPT)}]).stream() }).then(() => 'sent', (e) => e.name)`);
    assert.equal(outcome, 'TypeError');
    const garbled = await page.evaluate(`ownFetch('/backend-api/conversation', { method: 'POST', body: 'not json ' + ${JSON.stringify(PROMPT)} }).then(() => 'sent', (e) => e.name)`);
    assert.equal(garbled, 'TypeError');
    assert.equal(chat.seen.length, count);
  });

  await t.test('with protection off the network passes prompts as they are', async (t) => {
    await side.post('/cdp-config', { enabled: false });
    t.after(() => side.post('/cdp-config', { enabled: true }));
    const count = chat.seen.length;
    assert.equal(await page.evaluate(`viaWorker(${JSON.stringify(PROMPT)})`), 200);
    assert.equal(chat.seen[count].text, PROMPT);
  });
});
