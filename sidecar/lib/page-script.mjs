// The script put into ChatGPT's page. It wraps the page's fetch and XMLHttpRequest: a
// request to ChatGPT's backend whose JSON body holds user messages (a conversation
// request, the prepare request ahead of it, any object with author.role "user" and
// text parts) goes to the sidecar through the binding before it leaves and is sent
// with the cloaked text; answers from ChatGPT's backend (event streams, conversations
// from history, the list of conversations, titles) have every substitute turned back
// into its original before the page reads them.
//
// What the page gains: nothing it did not have. The binding is taken off the global
// object before any page script runs; every message to the sidecar carries a token
// the page never sees, and the sidecar answers nothing without it. The page holds no
// remembered map: it learns only the pairs of the prompts it sends and those whose
// substitutes occur in an answer it is about to show (the sidecar says which). Those
// live in this closure, in objects without prototypes, and the built-ins the script
// needs are captured when it starts, before page code could replace them.
//
// A document outlives the sidecar that protected it (a sidecar that crashed and was
// started again attaches to the same open page). So every copy of the script keeps the
// page's own fetch and XMLHttpRequest methods, its wrappers and its stand-down function
// in a private field of an object under a fixed hidden name; the sidecar passes those
// records to the copy it puts into a running document, over the debug protocol. A copy
// that finds the page's fetch still being an earlier copy's wrapper puts its own in
// place and stands the earlier ones down: nothing on the page's globals does.
import { createAnswerRestorer, createRestorer } from './restore.mjs';

export const PAGE_SCRIPT_VERSION = 2;
// The global property, not enumerable nor configurable, whose private #record fields
// (reachable over the debug protocol only) hold each copy's record.
export const PAGE_SLOT = '__nimbuswardFetch';
export const BACKEND_ORIGINS = Object.freeze(['https://chatgpt.com', 'https://chat.openai.com']);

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

function install(BINDING, DELIVER, TOKEN, VERSION, SLOT, initialConfig, LIVE, makeRestorer, makeAnswerRestorer, LIVE_RECORDS) {
  const g = globalThis;
  // This sidecar's copy already runs in this document.
  if (Object.prototype.hasOwnProperty.call(g, DELIVER)) return undefined;
  const binding = g[BINDING];
  if (typeof binding !== 'function') return undefined;
  try {
    delete g[BINDING];
  } catch {
    // a binding that cannot be removed still works
  }
  const { parse, stringify } = JSON;
  const { apply, defineProperty, getOwnPropertyDescriptor } = Reflect;
  const { freeze, create } = Object;
  const hasOwn = Object.hasOwn;
  const isArray = Array.isArray;
  const NativeWeakMap = g.WeakMap;
  const weakGet = g.WeakMap.prototype.get;
  const weakSet = g.WeakMap.prototype.set;
  const NativeRequest = g.Request;
  const NativeResponse = g.Response;
  const NativeHeaders = g.Headers;
  const NativeURL = g.URL;
  const NativeBlob = g.Blob;
  const blobText = g.Blob && g.Blob.prototype.text;
  const NativeArrayBuffer = g.ArrayBuffer;
  const isView = g.ArrayBuffer && g.ArrayBuffer.isView;
  const NativeUint8Array = g.Uint8Array;
  const NativeReadableStream = g.ReadableStream;
  const NativeTextDecoder = g.TextDecoder;
  const NativeTextEncoder = g.TextEncoder;
  const NativeMutationObserver = g.MutationObserver;
  const NativeDOMException = g.DOMException;
  const NativeXHR = g.XMLHttpRequest;
  // Brand checks rather than instanceof: a Request, Blob or buffer made in another
  // frame of the page is still one.
  const branded = (proto, name) => {
    const getter = proto && getOwnPropertyDescriptor(proto, name)?.get;
    return (value) => {
      if (!getter || (typeof value !== 'object' && typeof value !== 'function') || value === null) return false;
      try {
        apply(getter, value, []);
        return true;
      } catch {
        return false;
      }
    };
  };
  const isRequestObject = branded(NativeRequest && NativeRequest.prototype, 'url');
  const isBlobObject = branded(NativeBlob && NativeBlob.prototype, 'size');
  const isBufferObject = branded(NativeArrayBuffer && NativeArrayBuffer.prototype, 'byteLength');
  const isStreamObject = branded(NativeReadableStream && NativeReadableStream.prototype, 'locked');
  const isByteView = (value) => !!isView && apply(isView, NativeArrayBuffer, [value]);
  const setTimer = g.setTimeout.bind(g);
  const clearTimer = g.clearTimeout.bind(g);
  const pageOrigin = g.location && /^https?:$/.test(g.location.protocol) ? g.location.origin : null;
  const pageHref = g.location ? g.location.href : undefined;

  // Every copy's record (the page's own fetch and XMLHttpRequest methods, the copy's
  // wrappers and its stand-down function) lives in a private field it stamps on the
  // hidden slot: the page can neither read it nor hand a copy a record of its own
  // making, since a copy reads records only as the debug protocol passes them in (a
  // copy put into a running document) or, in a fresh document, from the slot an
  // earlier copy made while nothing of the page had run yet.
  const xhrProto = NativeXHR ? NativeXHR.prototype : null;
  const documentElement = g.Document && getOwnPropertyDescriptor(g.Document.prototype, 'documentElement')?.get;
  const pageDocument = g.document;
  const slotFound = getOwnPropertyDescriptor(g, SLOT);
  let slotObject = slotFound && typeof slotFound.value === 'object' && slotFound.value !== null ? slotFound.value : null;
  let earlier = [];
  if (LIVE) {
    if (isArray(LIVE_RECORDS)) for (let k = 0; k < LIVE_RECORDS.length; k += 1) earlier[k] = LIVE_RECORDS[k];
  } else if (slotObject && slotFound.configurable === false) {
    try {
      const latest = apply(slotObject.claim, slotObject, []);
      if (latest) earlier = [latest];
    } catch {
      earlier = [];
    }
  }
  const first = earlier.length ? earlier[0] : null;
  const nativeFetch = first && typeof first.fetch === 'function' ? first.fetch : g.fetch;
  const nativeSend = first ? first.send : xhrProto ? xhrProto.send : null;
  const nativeOpen = first ? first.open : xhrProto ? xhrProto.open : null;
  // A wrapper of an earlier copy, or the page's own method: this copy's goes in its place.
  function isEarlier(value, name) {
    if (value === (name === 'fetch' ? nativeFetch : name === 'send' ? nativeSend : nativeOpen)) return true;
    for (let k = 0; k < earlier.length; k += 1) {
      try {
        if (value === earlier[k][name === 'fetch' ? 'wrapFetch' : name === 'send' ? 'wrapSend' : 'wrapOpen']) return true;
      } catch {
        // a record that cannot be read is none
      }
    }
    return false;
  }
  // Where each XMLHttpRequest goes, as this copy's open saw it.
  const targets = new NativeWeakMap();
  const openWrapper = function open(method, url) {
    let async = true;
    if (arguments.length > 2 && arguments[2] === false) async = false;
    apply(weakSet, targets, [this, { method: String(method), url: String(url), async }]);
    return apply(nativeOpen, this, arguments);
  };
  if (!slotObject) {
    // The first copy in this document: the slot, and while nothing of the page has run,
    // the latest record for the copies of other sidecars that run next.
    let setup = !LIVE;
    if (setup) setTimer(() => (setup = false), 0);
    const inSetup = () => {
      if (!setup) return false;
      try {
        return !documentElement || !pageDocument || apply(documentElement, pageDocument, []) === null;
      } catch {
        return false;
      }
    };
    const records = [];
    const claim = (record) => {
      if (!inSetup()) return undefined;
      if (record !== undefined) records[records.length] = record;
      return record === undefined ? records[records.length - 1] : undefined;
    };
    slotObject = create(null);
    defineProperty(slotObject, 'claim', { value: claim, writable: false, configurable: false, enumerable: false });
    freeze(slotObject);
    defineProperty(g, SLOT, { value: slotObject, writable: false, configurable: false, enumerable: false });
  }

  let config = initialConfig;
  // The pairs this page may show: [substitute, original], by substitute.
  let pairs = [];
  let pairIndex = create(null);
  let nextId = 1;
  const waiting = new NativeWeakMap();
  const waitingIds = create(null);
  // The token goes only into an object without a prototype: set on a plain object it
  // would reach a setter the page put on Object.prototype, and stringify would hand the
  // object to an Object.prototype.toJSON of the page's.
  const send = (message) => {
    const out = create(null);
    for (const key in message) if (hasOwn(message, key)) out[key] = message[key];
    out.token = TOKEN;
    binding(stringify(out));
  };
  // Set when a look-up went unanswered, cleared by the next word from the sidecar.
  let sidecarQuiet = false;
  // Set once a later copy took over: every call goes to it from then on.
  let successor = null;

  function addPairs(more) {
    if (!isArray(more)) return;
    let added = false;
    for (let k = 0; k < more.length; k += 1) {
      const pair = more[k];
      if (!isArray(pair) || pair.length !== 2 || typeof pair[0] !== 'string' || typeof pair[1] !== 'string' || pair[0] === '') continue;
      if (pairIndex[pair[0]]) continue;
      const copy = [pair[0], pair[1]];
      pairIndex[copy[0]] = copy;
      pairs = [copy].concat(pairs);
      added = true;
    }
    if (added) watchBubbles();
  }

  defineProperty(g, DELIVER, {
    value(token, message) {
      if (token !== TOKEN || successor || typeof message !== 'object' || message === null) return;
      sidecarQuiet = false;
      if (hasOwn(message, 'config') && typeof message.config === 'object' && message.config !== null) {
        config = { ...config, ...message.config };
      }
      if (hasOwn(message, 'pairs')) addPairs(message.pairs);
      if (hasOwn(message, 'type') && message.type === 'reply' && hasOwn(message, 'id')) {
        const resolve = waitingIds[message.id];
        if (resolve) {
          delete waitingIds[message.id];
          resolve(message);
        }
      }
      watchBubbles();
    },
    enumerable: false,
    configurable: false,
    writable: false,
  });

  // A reply comes back with the id asked under; a decision reuses its prompt's id.
  function ask(message, timeoutMs, fixedId) {
    let id = fixedId;
    if (id === undefined) {
      id = nextId;
      nextId += 1;
    }
    return new Promise((resolve, reject) => {
      const timer = setTimer(() => {
        delete waitingIds[id];
        reject(new Error('no answer'));
      }, timeoutMs || config.answerTimeoutMs);
      waitingIds[id] = (reply) => {
        clearTimer(timer);
        if (reply) resolve(reply);
        else reject(new Error('stood down'));
      };
      message.id = id;
      send(message);
    });
  }

  const told = create(null);
  function problem(form) {
    if (told[form]) return;
    told[form] = true;
    send({ type: 'problem', form });
  }

  // Where a request goes, when it goes over the network. Prompts are cloaked in
  // requests to anywhere; answers are restored from ChatGPT's backend alone.
  function webUrl(text) {
    let url;
    try {
      url = new NativeURL(String(text), pageHref);
    } catch {
      return null;
    }
    return url.protocol === 'https:' || url.protocol === 'http:' ? url : null;
  }

  // ChatGPT's backend: its own origins (and the page's, when it is served over http),
  // never blob:, data: or another site.
  function backendUrl(text) {
    const url = webUrl(text);
    if (!url) return null;
    const origins = isArray(config.backendOrigins) ? config.backendOrigins : [];
    let known = url.origin === pageOrigin;
    for (let k = 0; k < origins.length && !known; k += 1) known = origins[k] === url.origin;
    if (!known) return null;
    const path = url.pathname;
    if (path.slice(0, 13) !== '/backend-api/' && path.slice(0, 14) !== '/backend-anon/') return null;
    return url;
  }
  // The JSON answers worth a look-up: a conversation loaded from history, the list of
  // conversations and a generated title. Other JSON passes untouched.
  const isShownJson = (url) => /\/(conversations|conversation\/[^/]+|conversation\/gen_title\/[^/]+)\/?$/.test(url.pathname);
  const isConversation = (url) => /\/conversation(\/prepare)?\/?$/.test(url.pathname);
  const isPrepare = (url) => /\/prepare\/?$/.test(url.pathname);

  // The text parts of every user-authored message in a request body, as slots.
  function userParts(payload) {
    const slots = [];
    const visit = (value, depth) => {
      if (depth > 32 || typeof value !== 'object' || value === null) return;
      if (isArray(value)) {
        for (let k = 0; k < value.length; k += 1) visit(value[k], depth + 1);
        return;
      }
      const author = hasOwn(value, 'author') ? value.author : null;
      const content = hasOwn(value, 'content') ? value.content : null;
      const parts = content && typeof content === 'object' && hasOwn(content, 'parts') ? content.parts : null;
      if (author && typeof author === 'object' && author.role === 'user' && isArray(parts)) {
        for (let k = 0; k < parts.length; k += 1) {
          if (typeof parts[k] === 'string' && parts[k].length) {
            const index = k;
            slots[slots.length] = { get: () => parts[index], set: (text) => (parts[index] = text) };
          }
        }
        return;
      }
      for (const key in value) if (hasOwn(value, key)) visit(value[key], depth + 1);
    };
    visit(payload, 0);
    return slots;
  }

  const MAX_BODY = 8 * 1024 * 1024;
  // The most text of one JSON answer the sidecar is asked about (as it accepts).
  const MAX_LOOKUP = 2 * 1024 * 1024;
  // How long a read of a streamed answer waits for the sidecar's look-up.
  const STREAM_LOOKUP_MS = 1500;
  // A request body as text, and a function that makes the same kind of body from a
  // new text. Throws when it cannot be read.
  // Bytes as text, at once (a synchronous request cannot wait).
  function bytesText(body) {
    return new NativeTextDecoder().decode(isBufferObject(body) ? new NativeUint8Array(body) : new NativeUint8Array(body.buffer, body.byteOffset, body.byteLength));
  }
  async function readBody(body) {
    const encoder = new NativeTextEncoder();
    if (body === undefined || body === null) return null;
    if (typeof body === 'string') return { text: body, make: (text) => text };
    if (isBlobObject(body)) {
      if (body.size > MAX_BODY) throw new Error('too large');
      const type = body.type;
      return { text: await apply(blobText, body, []), make: (text) => new NativeBlob([text], { type }) };
    }
    if (isBufferObject(body) || isByteView(body)) {
      return { text: bytesText(body), make: (text) => encoder.encode(text) };
    }
    if (isStreamObject(body)) {
      const text = await new NativeResponse(body).text();
      return { text, make: (next) => encoder.encode(next), consumed: true };
    }
    // Form data and search parameters carry no JSON prompt.
    return null;
  }

  const NOT_SENT = 'NimbusWard could not protect this message in time, so it was not sent. Try again in a moment.';
  const UNREADABLE = 'NimbusWard could not read this message to protect it, so it was not sent.';
  const refuse = (text) => {
    tell(text);
    return new TypeError(text);
  };

  // Cloaks the user messages in a request body. Returns the new body text, null when
  // there is nothing to cloak; throws when the request must not leave.
  async function cloakBody(url, read) {
    if (!read) return null;
    let payload;
    try {
      payload = parse(read.text);
    } catch {
      return null;
    }
    const slots = userParts(payload);
    if (!slots.length) return null;
    const texts = [];
    for (let k = 0; k < slots.length; k += 1) texts[k] = slots[k].get();
    const quiet = isPrepare(url);
    let reply;
    try {
      reply = await ask({ type: 'cloak', parts: texts, silent: quiet });
    } catch {
      reply = null;
    }
    if (successor) return successor;
    if (!reply || !isArray(reply.parts) || reply.parts.length !== slots.length) throw refuse(NOT_SENT);
    if (!quiet && reply.review && isArray(reply.items) && reply.items.length) {
      const yes = await review(reply.items);
      if (!yes) {
        send({ type: 'decision', id: reply.id, send: false });
        throw new NativeDOMException('The message was not sent.', 'AbortError');
      }
      // The answer may show the new substitutes: their pairs must be here before the
      // request leaves, so the decision waits for the reply that carries them.
      let settled;
      try {
        settled = await ask({ type: 'decision', send: true }, undefined, reply.id);
      } catch {
        settled = null;
      }
      if (successor) return successor;
      if (!settled || settled.error) throw refuse(NOT_SENT);
    }
    for (let k = 0; k < slots.length; k += 1) slots[k].set(reply.parts[k]);
    return stringify(payload);
  }

  function restoreResponse(response, requestUrl) {
    const url = backendUrl(response.url || requestUrl);
    if (!url || !response.body) return response;
    const type = (response.headers.get('content-type') || '').toLowerCase();
    let kind = null;
    if (type.includes('text/event-stream')) kind = 'sse';
    else if (type.includes('ndjson') || type.includes('jsonl')) kind = 'ndjson';
    else if (type.includes('json') && isShownJson(url)) kind = 'json';
    if (!kind) return response;
    // Nothing known here and no sidecar to ask: nothing to restore.
    if (kind !== 'json' && !pairs.length && sidecarQuiet) return response;
    return kind === 'json' ? restoreJson(response) : restoreStream(response, kind);
  }

  function rebuilt(response, body) {
    const headers = new NativeHeaders(response.headers);
    headers.delete('content-length');
    headers.delete('content-encoding');
    const restored = new NativeResponse(body, { status: response.status, statusText: response.statusText, headers });
    defineProperty(restored, 'url', { value: response.url });
    defineProperty(restored, 'redirected', { value: response.redirected });
    return restored;
  }

  function restoreStream(response, kind) {
    const restorer = makeAnswerRestorer(pairs, { kind, makeRestorer, parse, stringify, isArray, hasOwn, problem });
    const reader = response.body.getReader();
    const decoder = new NativeTextDecoder();
    const encoder = new NativeTextEncoder();
    // The sidecar remembers more than this page holds: for what each read is about to
    // show it says which pairs occur and how much of each text's end could begin one.
    let asking = true;
    async function learn() {
      if (!asking || sidecarQuiet) {
        restorer.setHolds([]);
        return;
      }
      const texts = restorer.lookupTexts();
      if (!texts.length) return;
      let size = 0;
      for (let k = 0; k < texts.length; k += 1) size += texts[k].length;
      if (size > MAX_LOOKUP) {
        restorer.setHolds([]);
        return;
      }
      let reply;
      try {
        reply = await ask({ type: 'lookup', texts, tails: true }, Math.min(STREAM_LOOKUP_MS, config.answerTimeoutMs));
      } catch {
        // restored with the pairs known already
        sidecarQuiet = true;
        restorer.setHolds([]);
        return;
      }
      if (reply.empty === true) asking = false;
      if (isArray(reply.pairs) && reply.pairs.length) {
        addPairs(reply.pairs);
        restorer.addPairs(reply.pairs);
      }
      const tails = [];
      const holds = isArray(reply.holds) ? reply.holds : [];
      for (let k = 0; k < texts.length && k < holds.length; k += 1) {
        const n = holds[k];
        if (typeof n === 'number' && n > 0 && n <= texts[k].length) tails[tails.length] = texts[k].slice(texts[k].length - n);
      }
      restorer.setHolds(tails);
    }
    const stream = new NativeReadableStream({
      // Reads on until there is something to pass on: a pull that enqueues nothing is
      // not called again.
      async pull(controller) {
        for (;;) {
          const { done, value } = await reader.read();
          if (done) {
            restorer.take(decoder.decode());
            restorer.finishInput();
            await learn();
            const tail = restorer.drain() + restorer.end();
            if (tail) controller.enqueue(encoder.encode(tail));
            controller.close();
            if (restorer.count) send({ type: 'restored', count: restorer.count });
            return;
          }
          restorer.take(decoder.decode(value, { stream: true }));
          await learn();
          const text = restorer.drain();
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
    return rebuilt(response, stream);
  }

  // A whole JSON answer: the sidecar says which pairs occur in its strings.
  async function restoreJson(response) {
    const text = await response.text();
    let value = null;
    try {
      value = parse(text);
    } catch {
      problem('json');
      return rebuilt(response, text);
    }
    const strings = [];
    let size = 0;
    const visit = (item, depth) => {
      if (depth > 64 || size > MAX_LOOKUP) return;
      if (typeof item === 'string') {
        strings[strings.length] = item;
        size += item.length;
      } else if (isArray(item)) for (let k = 0; k < item.length; k += 1) visit(item[k], depth + 1);
      else if (typeof item === 'object' && item !== null) for (const key in item) if (hasOwn(item, key)) visit(item[key], depth + 1);
    };
    visit(value, 0);
    // While the sidecar does not answer, answers are not held up waiting for it.
    if (strings.length && size <= MAX_LOOKUP && !sidecarQuiet) {
      try {
        const reply = await ask({ type: 'lookup', texts: strings }, Math.min(3000, config.answerTimeoutMs));
        addPairs(reply.pairs);
      } catch {
        // restored with the pairs known already
        sidecarQuiet = true;
      }
    }
    if (!pairs.length) return rebuilt(response, text);
    const restorer = makeAnswerRestorer(pairs, { kind: 'json', makeRestorer, parse, stringify, isArray, hasOwn, problem });
    const out = restorer.push(text) + restorer.end();
    if (restorer.count) send({ type: 'restored', count: restorer.count });
    return rebuilt(response, out);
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
        for (let k = 0; k < items.length; k += 1) {
          const item = items[k];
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
    const swapped = [];
    for (let k = 0; k < pairs.length; k += 1) swapped[k] = [pairs[k][1], pairs[k][0]];
    const swap = makeRestorer(swapped);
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

  // The members of a fetch's init, each read once: what is checked is what is sent.
  const INIT_KEYS = ['method', 'headers', 'body', 'referrer', 'referrerPolicy', 'mode', 'credentials', 'cache', 'redirect', 'integrity', 'keepalive', 'signal', 'duplex', 'priority', 'window'];
  function initSnapshot(init) {
    if (init === undefined || init === null || (typeof init !== 'object' && typeof init !== 'function')) return init;
    const copy = {};
    for (let k = 0; k < INIT_KEYS.length; k += 1) {
      const value = init[INIT_KEYS[k]];
      if (value !== undefined) copy[INIT_KEYS[k]] = value;
    }
    return copy;
  }

  async function protectedFetch(input, init) {
    if (successor) return apply(successor.fetch, g, [input, init]);
    if (!config.enabled) return apply(nativeFetch, g, [input, init]);
    init = initSnapshot(init);
    const isRequest = isRequestObject(input);
    if (!isRequest) input = String(input);
    const requestUrl = isRequest ? input.url : input;
    const url = webUrl(requestUrl);
    const method = String((init && init.method) || (isRequest ? input.method : 'GET')).toUpperCase();
    if (!url || method === 'GET' || method === 'HEAD') return restoreResponse(await apply(nativeFetch, g, [input, init]), requestUrl);
    // As fetch itself reads it: an init body of undefined or null leaves a request's own.
    const ownBody = !!init && init.body !== undefined && init.body !== null;
    let read;
    try {
      read = ownBody ? await readBody(init.body) : isRequest ? { text: await input.clone().text(), make: (text) => text } : null;
    } catch {
      if (isConversation(url)) throw refuse(UNREADABLE);
      read = null;
    }
    const body = await cloakBody(url, read);
    // A prompt still waiting when a later copy took over goes out through that copy.
    if (body === successor && successor) return apply(successor.fetch, g, [input, init]);
    let response;
    if (body === null) {
      response = read && read.consumed ? await apply(nativeFetch, g, [input, { ...init, body: read.make(read.text) }]) : await apply(nativeFetch, g, [input, init]);
    } else if (!ownBody) {
      // The init's headers, signal and credentials stay; only the body is new.
      response = await apply(nativeFetch, g, [new NativeRequest(new NativeRequest(input, init), { body })]);
    } else {
      response = await apply(nativeFetch, g, [input, { ...init, body: read.make(body) }]);
    }
    return restoreResponse(response, requestUrl);
  }

  // An XMLHttpRequest that cannot be sent protected fails as a network error would.
  function failXhr(xhr) {
    try {
      apply(nativeOpen, xhr, ['GET', 'data:,']);
      xhr.abort();
      xhr.dispatchEvent(new g.ProgressEvent('error'));
      xhr.dispatchEvent(new g.ProgressEvent('loadend'));
    } catch {
      // nothing more to do
    }
  }

  function protectedSend(body) {
    if (successor) return apply(successor.send, this, [body]);
    const xhr = this;
    const target = apply(weakGet, targets, [xhr]);
    if (config.enabled && !target) {
      // Opened before this copy came (by a method the page kept): sent only when it
      // holds no prompt that can be seen at once.
      let text = typeof body === 'string' ? body : null;
      if (isBufferObject(body) || isByteView(body)) {
        try {
          text = bytesText(body);
        } catch {
          throw refuse(UNREADABLE);
        }
      }
      if ((text !== null && userParts(safeParse(text)).length) || isBlobObject(body) || isStreamObject(body)) throw refuse(NOT_SENT);
      return apply(nativeSend, xhr, [body]);
    }
    const url = config.enabled && target ? webUrl(target.url) : null;
    const method = target ? target.method.toUpperCase() : 'GET';
    if (!url || method === 'GET' || method === 'HEAD') return apply(nativeSend, this, [body]);
    if (!target.async) {
      // A synchronous request cannot wait for the sidecar: a prompt in it stays here,
      // and so does a body that cannot be read at once (a Blob, a stream), or any other
      // kind of body bound for ChatGPT's backend.
      let text = null;
      if (typeof body === 'string') text = body;
      else if (isBufferObject(body) || isByteView(body)) {
        try {
          text = bytesText(body);
        } catch {
          throw refuse(UNREADABLE);
        }
      } else if (body !== undefined && body !== null) {
        if (isBlobObject(body) || isStreamObject(body) || backendUrl(target.url)) throw refuse(UNREADABLE);
      }
      if (text === null || !userParts(safeParse(text)).length) return apply(nativeSend, xhr, [body]);
      throw refuse(NOT_SENT);
    }
    (async () => {
      let read;
      try {
        read = await readBody(body);
      } catch {
        if (isConversation(url)) throw refuse(UNREADABLE);
        read = null;
      }
      const text = await cloakBody(url, read);
      if (text === successor && successor) return apply(successor.send, xhr, [body]);
      return apply(nativeSend, xhr, [text === null ? body : read.make(text)]);
    })().catch(() => failXhr(xhr));
    return undefined;
  }
  const safeParse = (text) => {
    try {
      return parse(text);
    } catch {
      return null;
    }
  };

  const entry = freeze({ fetch: protectedFetch, send: protectedSend });
  // Hands everything to the copy of a newer sidecar: its fetch from now on, the prompts
  // waiting for this copy's sidecar at once. Reached over the debug protocol only.
  function standDown(next) {
    if (typeof next !== 'object' || next === null || next === entry || typeof next.fetch !== 'function') return;
    successor = next;
    pairs = [];
    pairIndex = create(null);
    if (observer) observer.disconnect();
    observer = null;
    for (const id in waitingIds) {
      const settle = waitingIds[id];
      delete waitingIds[id];
      settle(null);
    }
  }
  const record = freeze({
    __proto__: null,
    fetch: nativeFetch,
    open: nativeOpen,
    send: nativeSend,
    wrapFetch: protectedFetch,
    wrapSend: protectedSend,
    wrapOpen: openWrapper,
    standDown,
  });
  try {
    const Stamp = class extends class {
      constructor(target) {
        return target;
      }
    } {
      #record = record;
    };
    new Stamp(slotObject);
    if (!LIVE) apply(slotObject.claim, slotObject, [record]);
  } catch {
    // a slot the page froze out of reach: this copy protects, a later one cannot stand it down
  }

  // The page's fetch is replaced only where it is still the page's own or an earlier
  // copy's wrapper; a wrapper the page put over it stays, and reaches this copy through
  // the earlier one once that is stood down.
  if (isEarlier(g.fetch, 'fetch')) {
    defineProperty(g, 'fetch', { value: protectedFetch, writable: true, configurable: true, enumerable: false });
  }
  if (xhrProto && nativeOpen && isEarlier(xhrProto.open, 'open')) {
    defineProperty(xhrProto, 'open', { value: openWrapper, writable: true, configurable: true, enumerable: true });
  }
  if (NativeXHR && nativeSend && isEarlier(NativeXHR.prototype.send, 'send')) {
    defineProperty(NativeXHR.prototype, 'send', { value: protectedSend, writable: true, configurable: true, enumerable: true });
  }
  // The page's languages tell the sidecar which countries' phone numbers to expect.
  let languages = [];
  try {
    languages = Array.prototype.slice.call(g.navigator?.languages ?? [], 0, 16).filter((tag) => typeof tag === 'string');
  } catch {
    languages = [];
  }
  send({ type: 'hello', version: VERSION, languages });
  // Earlier copies the page may still reach hand everything to this one.
  for (let k = 0; k < earlier.length; k += 1) {
    try {
      earlier[k].standDown(entry);
    } catch {
      // a record that is not a copy's is skipped
    }
  }
  return undefined;
}

// The source evaluated in the page: install() with its arguments and the restorers.
// live: for a document that is already running; the source is then a function the
// debug protocol calls with the records of the copies already there.
export function pageScript({ bindingName, deliverName, token, config, live = false }) {
  const args = [bindingName, deliverName, token, PAGE_SCRIPT_VERSION, PAGE_SLOT, config, live].map((value) => JSON.stringify(value));
  const call = `(${install.toString()})(${args.join(', ')}, ${createRestorer.toString()}, ${createAnswerRestorer.toString()}`;
  // Strict throughout: a getter or method of the page's that the script calls must not
  // reach the script's functions through .caller, nor their names and token through
  // .arguments or the source of the function that called them.
  return live ? `(function (records) { 'use strict'; return ${call}, records); })` : `'use strict';\n${call});`;
}
