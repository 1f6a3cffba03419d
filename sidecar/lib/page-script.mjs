// The script put into ChatGPT's page. It wraps the page's fetch: a conversation
// request (a POST whose JSON body holds the user's message parts) goes to the sidecar
// through the binding before it leaves and is sent with the cloaked text; answers
// (server-sent events or JSON) have every twin turned back into its original before
// the page reads them.
//
// What the page gains: nothing it did not have. The binding is taken off the global
// object before any page script runs, the sidecar's replies are only accepted with a
// token the page never sees, and the map of twins lives in this closure. Built-ins are
// captured at document start, before page code could replace them.
//
// A document outlives the sidecar that protected it (a sidecar that crashed and was
// started again attaches to the same open page). So the first copy of the script in a
// document leaves the page's own fetch, and a way to stand the copy down, under a fixed
// hidden name; a later copy, with the new sidecar's binding and token, starts from that
// fetch and stands the earlier copy down, which from then on hands every call to the
// newest copy. Exactly one copy cloaks, and it talks to the newest sidecar. Nothing
// secret is kept there: the page's fetch is what any frame of the page has anyway.
import { createRestorer } from './restore.mjs';

export const PAGE_SCRIPT_VERSION = 1;
// The global property, not enumerable, that holds { fetch, wrapper, standDown } of the
// copy of the script that protects the document now.
export const PAGE_SLOT = '__nimbuswardFetch';

// What a page needs to know from the sidecar; pushed again when it changes.
export function pageConfig({ enabled, review, revealInBubbles, answerTimeoutMs }) {
  return {
    enabled,
    review,
    revealInBubbles,
    answerTimeoutMs,
    userBubbleSelector: '[data-message-author-role="user"]',
  };
}

function install(BINDING, DELIVER, TOKEN, VERSION, SLOT, initialConfig, makeRestorer) {
  const g = globalThis;
  // This sidecar's copy already runs in this document.
  if (Object.prototype.hasOwnProperty.call(g, DELIVER)) return;
  const binding = g[BINDING];
  if (typeof binding !== 'function') return;
  try {
    delete g[BINDING];
  } catch {
    // a binding that cannot be removed still works
  }
  const { parse, stringify } = JSON;
  const { apply, defineProperty, getOwnPropertyDescriptor } = Reflect;
  const { freeze } = Object;
  // The copy an earlier sidecar left in this document, if any: its fetch is the page's
  // own, and its wrapper must not be wrapped again.
  const slot = getOwnPropertyDescriptor(g, SLOT);
  const earlier = slot && typeof slot.value === 'object' && slot.value !== null ? slot.value : null;
  const earlierFetch = earlier && earlier.fetch;
  const nativeFetch = typeof earlierFetch === 'function' ? earlierFetch : g.fetch;
  const NativeRequest = g.Request;
  const NativeResponse = g.Response;
  const NativeReadableStream = g.ReadableStream;
  const NativeTextDecoder = g.TextDecoder;
  const NativeTextEncoder = g.TextEncoder;
  const NativeMutationObserver = g.MutationObserver;
  const NativeDOMException = g.DOMException;
  const setTimer = g.setTimeout.bind(g);
  const clearTimer = g.clearTimeout.bind(g);

  let config = initialConfig;
  let pairs = [];
  let nextId = 1;
  const waiting = new Map();
  const send = (message) => binding(stringify(message));
  // Set once a later copy took over: every call goes to it from then on.
  let successor = null;

  const jsonEscape = (text) => stringify(text).slice(1, -1);

  function addPairs(more) {
    const known = new Set(pairs.map(([twin]) => twin));
    const fresh = more.filter(([twin]) => !known.has(twin));
    if (fresh.length) pairs = fresh.concat(pairs);
    watchBubbles();
  }

  defineProperty(g, DELIVER, {
    value(token, message) {
      if (token !== TOKEN || successor || typeof message !== 'object' || message === null) return;
      if (message.config) config = { ...config, ...message.config };
      if (Array.isArray(message.pairs)) addPairs(message.pairs);
      if (message.type === 'reply') {
        const resolve = waiting.get(message.id);
        if (resolve) {
          waiting.delete(message.id);
          resolve(message);
        }
      }
      watchBubbles();
    },
    enumerable: false,
    configurable: false,
    writable: false,
  });

  function ask(message) {
    const id = nextId;
    nextId += 1;
    return new Promise((resolve, reject) => {
      const timer = setTimer(() => {
        waiting.delete(id);
        reject(new Error('no answer'));
      }, config.answerTimeoutMs);
      waiting.set(id, (reply) => {
        clearTimer(timer);
        resolve(reply);
      });
      send({ ...message, id });
    });
  }

  // The user's text parts of a conversation request, as slots that can be rewritten.
  function userParts(payload) {
    const slots = [];
    const messages = payload && Array.isArray(payload.messages) ? payload.messages : [];
    for (const message of messages) {
      const role = message && message.author && message.author.role;
      const parts = message && message.content && message.content.parts;
      if (role !== 'user' || !Array.isArray(parts)) continue;
      parts.forEach((part, index) => {
        if (typeof part === 'string' && part.length) {
          slots.push({ get: () => parts[index], set: (text) => (parts[index] = text) });
        }
      });
    }
    return slots;
  }

  function restoreResponse(response) {
    const type = (response.headers.get('content-type') || '').toLowerCase();
    const restorable = type.includes('text/event-stream') || type.includes('json');
    if (!pairs.length || !restorable || !response.body) return response;
    const restorer = makeRestorer(pairs, { escape: jsonEscape });
    const reader = response.body.getReader();
    const decoder = new NativeTextDecoder();
    const encoder = new NativeTextEncoder();
    const stream = new NativeReadableStream({
      // Reads on until there is something to pass on: a pull that enqueues nothing is
      // not called again.
      async pull(controller) {
        for (;;) {
          const { done, value } = await reader.read();
          if (done) {
            const tail = restorer.push(decoder.decode()) + restorer.flush();
            if (tail) controller.enqueue(encoder.encode(tail));
            controller.close();
            if (restorer.count) send({ type: 'restored', count: restorer.count });
            return;
          }
          const text = restorer.push(decoder.decode(value, { stream: true }));
          if (text) {
            controller.enqueue(encoder.encode(text));
            return;
          }
        }
      },
      cancel(reason) {
        return reader.cancel(reason);
      },
    });
    const restored = new NativeResponse(stream, {
      status: response.status,
      statusText: response.statusText,
      headers: response.headers,
    });
    defineProperty(restored, 'url', { value: response.url });
    defineProperty(restored, 'redirected', { value: response.redirected });
    return restored;
  }

  // A small box in a closed shadow root, so that neither the page's styles nor its
  // scripts reach into it.
  function panel(build) {
    const host = document.createElement('nimbusward-panel');
    const root = host.attachShadow({ mode: 'closed' });
    const style = document.createElement('style');
    style.textContent =
      ':host{all:initial}.box{position:fixed;z-index:2147483647;right:24px;bottom:24px;max-width:420px;' +
      'background:#fff;color:#1b293e;border:1px solid #e1e8f1;border-radius:12px;padding:16px;' +
      'font:14px system-ui,sans-serif;box-shadow:0 8px 30px rgba(0,0,0,.18)}h2{font-size:15px;margin:0 0 8px}' +
      'ul{margin:0 0 12px;padding-left:18px;max-height:240px;overflow:auto}s{color:#ef4444}b{color:#0d7377}' +
      'button{font:inherit;border-radius:8px;padding:6px 12px;margin-left:8px;border:1px solid #cbd5e1;background:#fff}' +
      '.yes{background:#0d7377;color:#fff;border-color:#0d7377}.row{text-align:right}';
    const box = document.createElement('div');
    box.className = 'box';
    root.append(style, box);
    build(box);
    (document.body || document.documentElement).append(host);
    return host;
  }

  function tell(text) {
    if (typeof document === 'undefined') return;
    const host = panel((box) => {
      box.setAttribute('role', 'alert');
      box.textContent = text;
    });
    setTimer(() => host.remove(), 10000);
  }

  function review(items) {
    return new Promise((resolve) => {
      let host;
      const finish = (answer) => {
        host.remove();
        resolve(answer);
      };
      host = panel((box) => {
        box.setAttribute('role', 'dialog');
        box.setAttribute('aria-modal', 'true');
        const title = document.createElement('h2');
        title.textContent = 'NimbusWard will replace before sending:';
        const list = document.createElement('ul');
        for (const item of items) {
          const line = document.createElement('li');
          const original = document.createElement('s');
          original.textContent = item.original;
          const twin = document.createElement('b');
          twin.textContent = item.twin;
          line.append(`${item.label}: `, original, ' → ', twin);
          list.append(line);
        }
        const row = document.createElement('div');
        row.className = 'row';
        const no = document.createElement('button');
        no.textContent = "Don't send";
        no.className = 'no';
        const yes = document.createElement('button');
        yes.textContent = 'Send protected';
        yes.className = 'yes';
        no.addEventListener('click', () => finish(false));
        yes.addEventListener('click', () => finish(true));
        box.addEventListener('keydown', (event) => {
          if (event.key === 'Escape') finish(false);
        });
        row.append(no, yes);
        box.append(title, list, row);
        setTimer(() => yes.focus(), 0);
      });
    });
  }

  // With revealInBubbles off, the user's own messages show what was actually sent.
  let observer = null;
  function rewriteBubbles() {
    if (config.revealInBubbles || !config.enabled || !pairs.length || typeof document === 'undefined') return;
    const swap = makeRestorer(pairs.map(([twin, original]) => [original, twin]));
    for (const bubble of document.querySelectorAll(config.userBubbleSelector)) {
      const walker = document.createTreeWalker(bubble, 4);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const text = swap.restore(node.nodeValue);
        if (text !== node.nodeValue) node.nodeValue = text;
      }
    }
  }
  function watchBubbles() {
    if (observer || config.revealInBubbles || !pairs.length || !NativeMutationObserver) return;
    if (typeof document === 'undefined' || !document.documentElement) return;
    observer = new NativeMutationObserver(() => rewriteBubbles());
    observer.observe(document.documentElement, { subtree: true, childList: true, characterData: true });
    rewriteBubbles();
  }

  const NOT_SENT = 'NimbusWard could not protect this message in time, so it was not sent. Try again in a moment.';

  async function protectedFetch(input, init) {
    if (successor) return apply(successor, g, [input, init]);
    if (!config.enabled) return apply(nativeFetch, g, [input, init]);
    const isRequest = input instanceof NativeRequest;
    const method = String((init && init.method) || (isRequest ? input.method : 'GET')).toUpperCase();
    let bodyText = null;
    if (method === 'POST') {
      if (init && typeof init.body === 'string') bodyText = init.body;
      else if (isRequest && !(init && 'body' in init)) bodyText = await input.clone().text();
    }
    let payload = null;
    if (bodyText) {
      try {
        payload = parse(bodyText);
      } catch {
        payload = null;
      }
    }
    const slots = userParts(payload);
    if (!slots.length) return restoreResponse(await apply(nativeFetch, g, [input, init]));

    let reply;
    try {
      reply = await ask({ type: 'cloak', parts: slots.map((slot) => slot.get()) });
    } catch {
      reply = null;
    }
    // A prompt still waiting when a later copy took over goes out through that copy.
    if (successor) return apply(successor, g, [input, init]);
    if (!reply || !Array.isArray(reply.parts) || reply.parts.length !== slots.length) {
      tell(NOT_SENT);
      throw new TypeError(NOT_SENT);
    }
    if (reply.review && reply.items.length) {
      const yes = await review(reply.items);
      send({ type: 'decision', id: reply.id, send: yes });
      if (!yes) throw new NativeDOMException('The message was not sent.', 'AbortError');
    }
    slots.forEach((slot, index) => slot.set(reply.parts[index]));
    const body = stringify(payload);
    const response = isRequest && !(init && 'body' in init)
      ? await apply(nativeFetch, g, [new NativeRequest(input, { body })])
      : await apply(nativeFetch, g, [input, { ...init, body }]);
    return restoreResponse(response);
  }

  // Hands everything to the copy of a newer sidecar: its fetch from now on, the prompts
  // waiting for this copy's sidecar at once. The copy this one replaced is pointed
  // straight at the newest too, so no call passes more than one stood-down copy.
  function standDown(next) {
    if (typeof next !== 'function' || next === protectedFetch) return;
    successor = next;
    pairs = [];
    if (observer) observer.disconnect();
    observer = null;
    for (const settle of [...waiting.values()]) settle(null);
    waiting.clear();
    if (earlier && typeof earlier.standDown === 'function') earlier.standDown(next);
  }

  // The page's fetch is replaced only where it is still the earlier copy's wrapper; a
  // wrapper the page put over it stays, and reaches this copy through the earlier one.
  if (!earlier || g.fetch === earlier.wrapper) {
    defineProperty(g, 'fetch', { value: protectedFetch, writable: true, configurable: true, enumerable: false });
  }
  defineProperty(g, SLOT, {
    value: freeze({ fetch: nativeFetch, wrapper: protectedFetch, standDown }),
    writable: false,
    configurable: true,
    enumerable: false,
  });
  if (earlier && typeof earlier.standDown === 'function') {
    try {
      earlier.standDown(protectedFetch);
    } catch {
      // an earlier copy that cannot be reached keeps what it has
    }
  }
  send({ type: 'hello', version: VERSION });
}

// The source evaluated in the page: install() with its arguments and the restorer.
export function pageScript({ bindingName, deliverName, token, config }) {
  const args = [bindingName, deliverName, token, PAGE_SCRIPT_VERSION, PAGE_SLOT, config].map((value) => JSON.stringify(value));
  return `(${install.toString()})(${args.join(', ')}, ${createRestorer.toString()});`;
}
