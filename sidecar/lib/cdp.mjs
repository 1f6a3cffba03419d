// The link to ChatGPT's page over its DevTools debug port (loopback only). Attaching
// finds the page on /json/list, opens its WebSocket, adds the binding the page script
// talks through, registers the script for every new document and runs it in the
// current one. A closed socket, a page that navigated or reloaded, or a restarted
// ChatGPT make the link report itself not connected until the next attach.
import crypto from 'node:crypto';
import WebSocket from 'ws';
import { JsonDepthError, parseBoundedJson } from './bounded-json.mjs';
import { isLoopbackHost } from './loopback.mjs';
import { loopbackRequest } from './loopback-client.mjs';
import { CloakedTexts, backstopPatterns, decideRequest } from './network-cloak.mjs';
import { BACKEND_ORIGINS, PAGE_SCRIPT_VERSION, PAGE_SLOT, pageScript } from './page-script.mjs';

export const CDP_DEFAULTS = Object.freeze({
  port: 9222,
  urlPrefix: 'app://',
  listTimeoutMs: 1000,
  callTimeoutMs: 5000,
  maxMessageBytes: 16 * 1024 * 1024,
  // Where ChatGPT's backend answers from (besides the page's own http(s) origin).
  backendOrigins: BACKEND_ORIGINS,
});

// Auto-attached targets (workers, service workers, frames of other sites) wait for
// the debugger until their requests are paused too.
const AUTO_ATTACH = Object.freeze({ autoAttach: true, waitForDebuggerOnStart: true, flatten: true });

// Runs the page script's live form with the records of the copies already there.
const RUN_LIVE = 'function (...records) { this(records); return true; }';
const MAX_RECORDS = 64;

export class CdpError extends Error {}

// The page to attach to in a /json/list answer, or null.
export function findChatGptPage(list, urlPrefix) {
  if (!Array.isArray(list)) return null;
  return (
    list.find(
      (target) =>
        target?.type === 'page' &&
        typeof target.url === 'string' &&
        target.url.startsWith(urlPrefix) &&
        typeof target.webSocketDebuggerUrl === 'string',
    ) ?? null
  );
}

// The page's WebSocket address, accepted only on this computer and the debug port.
export function checkedSocketUrl(text, port) {
  let url;
  try {
    url = new URL(text);
  } catch {
    throw new CdpError('the page lists no usable WebSocket address');
  }
  if (url.protocol !== 'ws:' || !isLoopbackHost(url.hostname.replace(/^\[|\]$/g, '')) || Number(url.port) !== port) {
    throw new CdpError(`the page's WebSocket is not on this computer's debug port: ${url.host}`);
  }
  return url.href;
}

export class ChatGptLink {
  #options;
  #logger;
  #onMessage;
  #pagePush;
  #socket = null;
  #connected = false;
  #injectVersion = null;
  #startRequests = 0;
  #attaching = null;
  #nextCall = 1;
  #calls = new Map();
  #names;
  #script;
  #liveScript;
  #target = null;
  #lastError = null;
  #backstop;
  #patterns = [];
  // Requests paused and not yet continued or failed: requestId -> sessionId.
  #paused = new Map();
  #cloaked = new CloakedTexts();

  // onMessage(message, reply): a message from the page script; reply(answer) sends an
  // answer back to the document that asked. pagePush(): { config } for a page
  // that just installed the script. backstop: { active(), cloak(texts) } cloaks the
  // user messages of requests to ChatGPT's backend at the network (network-cloak.mjs).
  constructor({ options = {}, logger, onMessage = () => {}, pagePush = () => ({}), requestImpl = loopbackRequest, backstop = null } = {}) {
    this.#options = { ...CDP_DEFAULTS, ...options };
    this.#backstop = backstop;
    this.#logger = logger;
    this.#onMessage = onMessage;
    this.#pagePush = pagePush;
    this.requestImpl = requestImpl;
    const random = () => crypto.randomBytes(12).toString('hex');
    this.#names = { binding: `__nwb${random()}`, deliver: `__nwd${random()}`, token: random() };
  }

  status() {
    return {
      connected: this.#connected,
      injectVersion: this.#connected ? this.#injectVersion : null,
      startRequests: this.#startRequests,
      lastError: this.#connected ? null : this.#lastError,
    };
  }

  get connected() {
    return this.#connected;
  }

  // Starts attaching unless attached or already under way; answers at once.
  requestStart() {
    this.#startRequests += 1;
    if (!this.#connected && !this.#attaching) {
      this.#attaching = this.#attach()
        .then(() => {
          this.#lastError = null;
        })
        .catch((error) => {
          this.#lastError = error.message;
          this.#logger?.debug(`attaching to ChatGPT failed: ${error.message}`);
        })
        .finally(() => {
          this.#attaching = null;
        });
    }
    return { connected: this.#connected };
  }

  // Resolves once the attach started by requestStart (if any) has finished.
  async settled() {
    await this.#attaching;
    return this.status();
  }

  async #attach() {
    if (!this.#socket || this.#socket.readyState !== WebSocket.OPEN) {
      const { status, text } = await this.requestImpl(`http://127.0.0.1:${this.#options.port}/json/list`, {
        timeoutMs: this.#options.listTimeoutMs,
        headers: this.#relayHeaders(),
      });
      if (status !== 200) throw new CdpError(`/json/list answered ${status}`);
      let list;
      try {
        list = JSON.parse(text);
      } catch {
        throw new CdpError('/json/list is not JSON');
      }
      const page = findChatGptPage(list, this.#options.urlPrefix);
      if (!page) throw new CdpError('ChatGPT\'s page is not listed on the debug port');
      const socketUrl = checkedSocketUrl(page.webSocketDebuggerUrl, this.#options.port);
      await this.#open(socketUrl);
      this.#target = page.url;
      const names = {
        bindingName: this.#names.binding,
        deliverName: this.#names.deliver,
        token: this.#names.token,
        config: this.#pageConfig(this.#pagePush().config),
      };
      this.#script = pageScript(names);
      this.#liveScript = pageScript({ ...names, live: true });
      await this.#call('Runtime.enable');
      await this.#call('Page.enable');
      await this.#call('Runtime.addBinding', { name: this.#names.binding });
      await this.#call('Page.addScriptToEvaluateOnNewDocument', { source: this.#script });
      if (this.#backstop) {
        // Whatever way a prompt leaves (a frame, a worker, a beacon, a slot the page
        // planted before the script came), its request to the backend is paused here.
        let pageOrigin = null;
        try {
          const url = new URL(page.url);
          if (url.protocol === 'http:' || url.protocol === 'https:') pageOrigin = url.origin;
        } catch {
          pageOrigin = null;
        }
        this.#patterns = backstopPatterns([...this.#options.backendOrigins, ...(pageOrigin ? [pageOrigin] : [])]);
        await this.#call('Fetch.enable', { patterns: this.#patterns });
        await this.#call('Target.setAutoAttach', AUTO_ATTACH).catch((error) => {
          this.#logger?.warn(`workers of ChatGPT's page are not watched: ${error.message}`);
        });
      }
    }
    // Into the current document (a no-op where the script already runs).
    const group = `nw${crypto.randomBytes(6).toString('hex')}`;
    try {
      const records = await this.#earlierRecords(group);
      const evaluated = await this.#call('Runtime.evaluate', { expression: this.#liveScript, objectGroup: group });
      if (evaluated.exceptionDetails) throw new CdpError('the page script did not run in the page');
      // A page that hands back no object (a stand-in without a JavaScript engine) has
      // run what it was given; there is nothing to call.
      const scriptId = evaluated.result?.objectId;
      if (scriptId) {
        const ran = await this.#call('Runtime.callFunctionOn', {
          objectId: scriptId,
          functionDeclaration: RUN_LIVE,
          arguments: records.map((objectId) => ({ objectId })),
          objectGroup: group,
        });
        if (ran.exceptionDetails) throw new CdpError('the page script did not run in the page');
      }
    } finally {
      await this.#call('Runtime.releaseObjectGroup', { objectGroup: group }).catch(() => {});
    }
    await this.push(this.#pagePush());
    this.#injectVersion = `${PAGE_SCRIPT_VERSION}.${crypto.createHash('sha256').update(this.#script.replace(/__nw[bd][0-9a-f]+|"[0-9a-f]{24}"/g, '')).digest('hex').slice(0, 8)}`;
    this.#connected = true;
    this.#logger?.info(`attached to ChatGPT's page ${this.#target}`);
  }

  #pageConfig(config) {
    return { ...(config ?? {}), backendOrigins: [...this.#options.backendOrigins] };
  }

  // The records of the copies already in the running document (of sidecars gone or
  // still running): private fields of the page's hidden slot, out of reach of the
  // page's own scripts. One the page made itself is only ever called, never trusted
  // with anything.
  async #earlierRecords(group) {
    try {
      const slot = await this.#call('Runtime.evaluate', { expression: `globalThis[${JSON.stringify(PAGE_SLOT)}]`, objectGroup: group });
      const slotId = slot.result?.objectId;
      if (!slotId) return [];
      const { privateProperties = [] } = await this.#call('Runtime.getProperties', { objectId: slotId, ownProperties: true });
      return privateProperties
        .filter((property) => property.name === '#record' && property.value?.objectId)
        .map((property) => property.value.objectId)
        .slice(0, MAX_RECORDS);
    } catch (error) {
      this.#logger?.warn(`earlier copies of the page script could not be found: ${error.message}`);
      return [];
    }
  }

  // The application's relay to ChatGPT's window wants the sidecar's own token; a
  // plain debug port gets none (whoever holds it must not learn it).
  #relayHeaders() {
    return this.#options.relayToken ? { authorization: `Bearer ${this.#options.relayToken}` } : {};
  }

  #open(socketUrl) {
    return new Promise((resolve, reject) => {
      const socket = new WebSocket(socketUrl, {
        perMessageDeflate: false,
        maxPayload: this.#options.maxMessageBytes,
        handshakeTimeout: this.#options.callTimeoutMs,
        headers: this.#relayHeaders(),
      });
      socket.once('open', () => {
        this.#socket = socket;
        resolve();
      });
      socket.once('error', (error) => reject(new CdpError(`the debug WebSocket failed: ${error.message}`)));
      socket.on('message', (data) => this.#received(data));
      socket.on('close', () => {
        if (this.#socket === socket) this.#lost('the debug connection closed');
        this.#socket = this.#socket === socket ? null : this.#socket;
      });
    });
  }

  #lost(reason) {
    if (this.#connected) this.#logger?.info(`ChatGPT's page is no longer attached: ${reason}`);
    this.#connected = false;
    if (!this.#socket || this.#socket.readyState !== WebSocket.OPEN) {
      this.#paused.clear();
      for (const { reject, timer } of this.#calls.values()) {
        clearTimeout(timer);
        reject(new CdpError(reason));
      }
      this.#calls.clear();
    }
  }

  // sessionId: a target attached through the page's session (a worker), or none.
  #call(method, params = {}, sessionId = undefined) {
    const socket = this.#socket;
    if (!socket || socket.readyState !== WebSocket.OPEN) return Promise.reject(new CdpError('not attached'));
    const id = this.#nextCall;
    this.#nextCall += 1;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.#calls.delete(id);
        reject(new CdpError(`${method} had no answer`));
      }, this.#options.callTimeoutMs);
      this.#calls.set(id, { resolve, reject, timer, method });
      socket.send(JSON.stringify(sessionId === undefined ? { id, method, params } : { id, method, params, sessionId }));
    });
  }

  // A request to the backend, paused before it left: cloaked and continued, or failed.
  #requestPaused(params, sessionId) {
    const requestId = params.requestId;
    if (typeof requestId !== 'string') return;
    this.#paused.set(requestId, sessionId);
    const backstop = this.#backstop;
    const decided =
      !backstop || !backstop.active()
        ? Promise.resolve({})
        : decideRequest(params.request ?? {}, {
            cloak: (texts) => backstop.cloak(texts),
            alreadyCloaked: (text) => this.#cloaked.has(text),
            timeLimitMs: this.#pagePush().config?.answerTimeoutMs ?? 10000,
          });
    decided
      .catch((error) => ({ fail: error.message }))
      .then((decision) => this.#release(requestId, decision));
  }

  #release(requestId, decision) {
    if (!this.#paused.has(requestId)) return;
    const sessionId = this.#paused.get(requestId);
    this.#paused.delete(requestId);
    let sent;
    if (decision.fail) {
      this.#logger?.warn(`a request to ChatGPT was stopped: ${decision.fail}`);
      sent = this.#call('Fetch.failRequest', { requestId, errorReason: 'BlockedByClient' }, sessionId);
    } else if (typeof decision.body === 'string') {
      sent = this.#call('Fetch.continueRequest', { requestId, postData: Buffer.from(decision.body, 'utf8').toString('base64') }, sessionId);
    } else {
      sent = this.#call('Fetch.continueRequest', { requestId }, sessionId);
    }
    sent.catch((error) => this.#logger?.debug(`releasing a paused request failed: ${error.message}`));
  }

  // A worker, service worker or frame of another site: its requests are paused too.
  #childAttached(params) {
    const sessionId = params.sessionId;
    if (typeof sessionId !== 'string') return;
    const watch = async () => {
      if (!this.#backstop) return;
      // A dedicated worker has no Fetch domain of its own: the page's pauses its requests.
      await this.#call('Fetch.enable', { patterns: this.#patterns }, sessionId).catch(() => {});
      await this.#call('Target.setAutoAttach', AUTO_ATTACH, sessionId).catch(() => {});
    };
    watch().finally(() => {
      if (params.waitingForDebugger) this.#call('Runtime.runIfWaitingForDebugger', {}, sessionId).catch(() => {});
    });
  }

  #received(data) {
    let message;
    try {
      message = JSON.parse(data.toString('utf8'));
    } catch {
      return;
    }
    if (message.id !== undefined) {
      const call = this.#calls.get(message.id);
      if (!call) return;
      this.#calls.delete(message.id);
      clearTimeout(call.timer);
      if (message.error) call.reject(new CdpError(`${call.method}: ${message.error.message}`));
      else call.resolve(message.result ?? {});
      return;
    }
    const params = message.params ?? {};
    if (message.method === 'Fetch.requestPaused') {
      this.#requestPaused(params, message.sessionId);
      return;
    }
    if (message.method === 'Target.attachedToTarget') {
      this.#childAttached(params);
      return;
    }
    if (message.method === 'Target.detachedFromTarget') {
      // Its paused requests went with it.
      for (const [requestId, sessionId] of this.#paused) if (sessionId === params.sessionId) this.#paused.delete(requestId);
      return;
    }
    // Anything else from an attached worker is not the page's.
    if (message.sessionId !== undefined) return;
    switch (message.method) {
      case 'Runtime.bindingCalled':
        if (params.name === this.#names.binding) this.#fromPage(params.payload, params.executionContextId);
        break;
      case 'Page.frameNavigated':
        if (!params.frame?.parentId) this.#lost('the page navigated');
        break;
      case 'Runtime.executionContextsCleared':
        this.#lost('the page was reloaded');
        break;
      case 'Inspector.detached':
      case 'Inspector.targetCrashed':
        this.#lost(message.method);
        this.#socket?.close();
        break;
      default:
    }
  }

  #fromPage(payload, contextId) {
    if (typeof payload !== 'string' || payload.length > this.#options.maxMessageBytes) return;
    let message;
    try {
      // Any code in the page can call the binding: no tree is built from deep nesting.
      message = parseBoundedJson(payload);
    } catch (error) {
      if (error instanceof JsonDepthError) this.#logger?.debug(`dropped a page message: ${error.message}`);
      return;
    }
    // Only the page script knows the token: a frame that kept the binding, or page
    // code calling it, gets no answer.
    if (typeof message !== 'object' || message === null || message.token !== this.#names.token) return;
    delete message.token;
    const reply = (answer) => {
      // What the page script sends cloaked is not cloaked again at the network; text
      // handed back as it was while protection is off is no such text.
      if (Array.isArray(answer?.parts) && this.#backstop?.active()) for (const part of answer.parts) this.#cloaked.remember(part);
      return this.#deliver(answer, contextId).catch((error) => {
        this.#logger?.warn(`answering the page failed: ${error.message}`);
      });
    };
    if (message.type === 'hello') {
      const { config } = this.#pagePush();
      reply({ config: this.#pageConfig(config) });
      // What else the page told (its languages) is the sidecar's to use; no answer.
      Promise.resolve()
        .then(() => this.#onMessage(message, () => {}))
        .catch((error) => this.#logger?.error(`a message from the page failed: ${error?.stack ?? error}`));
      return;
    }
    Promise.resolve()
      .then(() => this.#onMessage(message, reply))
      .catch((error) => this.#logger?.error(`a message from the page failed: ${error?.stack ?? error}`));
  }

  #deliver(message, contextId) {
    const expression = `globalThis[${JSON.stringify(this.#names.deliver)}]?.(${JSON.stringify(this.#names.token)}, ${JSON.stringify(message)})`;
    const params = { expression };
    if (contextId !== undefined) params.contextId = contextId;
    return this.#call('Runtime.evaluate', params);
  }

  // Sends { config?, pairs? } to the page's current document (pairs: only those of a
  // prompt the page just sent).
  async push(message) {
    if (!this.#socket) return;
    const update = { type: 'update' };
    if (message?.config) update.config = this.#pageConfig(message.config);
    if (Array.isArray(message?.pairs)) update.pairs = message.pairs;
    await this.#deliver(update);
  }

  close() {
    // A paused request is failed, never left to go on in clear once this link is gone.
    for (const [requestId, sessionId] of this.#paused) {
      this.#call('Fetch.failRequest', { requestId, errorReason: 'BlockedByClient' }, sessionId).catch(() => {});
    }
    this.#paused.clear();
    const socket = this.#socket;
    this.#socket = null;
    this.#lost('closed');
    socket?.close();
  }
}
