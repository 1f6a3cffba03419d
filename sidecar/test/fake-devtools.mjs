// A small DevTools endpoint on loopback for the sidecar's tests: /json/list names one
// page, and its WebSocket speaks the part of the protocol the sidecar uses. The
// "page" is a node:vm context, so the real page script runs in it: bindings become
// functions that emit Runtime.bindingCalled, Runtime.evaluate runs in the context,
// and a reload makes a fresh context that gets the registered scripts again. Remote
// objects (results kept by object group, their properties, functions called on them)
// are this process's own inspector's, since the page lives in this process.
import http from 'node:http';
import inspector from 'node:inspector';
import vm from 'node:vm';
import { WebSocketServer } from 'ws';

// fetchImpl(input, init) plays the chat server for the page's own fetch.
// languages: the page's navigator.languages.
export async function fakeDevTools(t, { url = 'app://chatgpt/', fetchImpl, swallowBindingCalls = false, languages = ['en-US'] } = {}) {
  const state = {
    url,
    targets: null,
    methods: [],
    // Every command with its parameters and session.
    calls: [],
    bindings: [],
    scripts: [],
    context: null,
    contextId: 0,
    sockets: new Set(),
    fromPage: [],
  };
  const server = http.createServer((request, response) => {
    if (request.url !== '/json/list') {
      response.writeHead(404).end();
      return;
    }
    const { port } = server.address();
    const targets = state.targets ?? [
      { id: 'other', type: 'page', url: 'about:blank', webSocketDebuggerUrl: `ws://127.0.0.1:${port}/devtools/page/other` },
      { id: 'main', type: 'page', url: state.url, webSocketDebuggerUrl: `ws://127.0.0.1:${port}/devtools/page/main` },
    ];
    response.writeHead(200, { 'content-type': 'application/json' });
    response.end(JSON.stringify(targets));
  });
  const wss = new WebSocketServer({ server });
  const session = new inspector.Session();
  session.connect();
  const inspect = (method, params) =>
    new Promise((resolve, reject) => session.post(method, params, (error, result) => (error ? reject(error) : resolve(result))));

  const broadcast = (message) => {
    for (const socket of state.sockets) socket.send(JSON.stringify(message));
  };

  function installBinding(name) {
    const contextId = state.contextId;
    state.context[name] = (payload) => {
      state.fromPage.push(JSON.parse(payload));
      if (!swallowBindingCalls) broadcast({ method: 'Runtime.bindingCalled', params: { name, payload, executionContextId: contextId } });
    };
  }

  function newDocument() {
    state.contextId += 1;
    state.context = vm.createContext({
      // The page's own origin, where its backend answers from.
      location: { href: 'https://chatgpt.test/', origin: 'https://chatgpt.test', protocol: 'https:' },
      fetch: (input, init) => fetchImpl(input, init),
      navigator: { languages },
      Request,
      Response,
      Headers,
      URL,
      Blob,
      ReadableStream,
      TextDecoder,
      TextEncoder,
      DOMException,
      setTimeout,
      clearTimeout,
      console,
    });
    for (const name of state.bindings) installBinding(name);
    for (const source of state.scripts) vm.runInContext(source, state.context);
  }
  newDocument();

  wss.on('connection', (socket, request) => {
    if (!request.url.endsWith('/main')) {
      socket.close();
      return;
    }
    state.sockets.add(socket);
    socket.on('close', () => state.sockets.delete(socket));
    socket.on('message', async (data) => {
      const { id, method, params, sessionId } = JSON.parse(data.toString());
      state.methods.push(method);
      state.calls.push({ method, params, sessionId });
      let result = {};
      switch (method) {
        case 'Runtime.addBinding':
          state.bindings.push(params.name);
          installBinding(params.name);
          break;
        case 'Page.addScriptToEvaluateOnNewDocument':
          state.scripts.push(params.source);
          result = { identifier: String(state.scripts.length) };
          break;
        case 'Runtime.evaluate':
          if (params.contextId !== undefined && params.contextId !== state.contextId) {
            socket.send(JSON.stringify({ id, error: { code: -32000, message: 'Cannot find context with specified id' } }));
            return;
          }
          try {
            const value = vm.runInContext(params.expression, state.context);
            result = { result: { type: 'undefined' } };
            if (!state.noObjects && params.objectGroup && (typeof value === 'object' || typeof value === 'function') && value !== null) {
              globalThis.__fakePageValue = value;
              result = await inspect('Runtime.evaluate', { expression: 'globalThis.__fakePageValue', objectGroup: params.objectGroup });
              delete globalThis.__fakePageValue;
            }
          } catch (error) {
            result = { result: { type: 'object' }, exceptionDetails: { text: String(error) } };
          }
          break;
        case 'Runtime.getProperties':
        case 'Runtime.callFunctionOn':
        case 'Runtime.releaseObjectGroup':
          try {
            result = await inspect(method, params);
          } catch (error) {
            socket.send(JSON.stringify({ id, error: { code: -32000, message: error.message } }));
            return;
          }
          break;
        default:
      }
      socket.send(JSON.stringify({ id, result }));
    });
  });

  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(async () => {
    session.disconnect();
    for (const socket of state.sockets) socket.terminate();
    wss.close();
    server.closeAllConnections();
    await new Promise((resolve) => server.close(resolve));
  });

  return {
    port: server.address().port,
    state,
    // The page's fetch, as the page's own code would call it.
    pageFetch: (input, init) => vm.runInContext('fetch', state.context)(input, init),
    reload() {
      broadcast({ method: 'Runtime.executionContextsCleared', params: {} });
      broadcast({ method: 'Page.frameNavigated', params: { frame: { id: 'main', url: state.url } } });
      newDocument();
    },
    // An event from the browser, as on the page's session or a worker's.
    emit(method, params, sessionId) {
      broadcast(sessionId === undefined ? { method, params } : { method, params, sessionId });
    },
    dropConnections() {
      for (const socket of state.sockets) socket.terminate();
    },
    // A message through the binding added last, as the page script would send it
    // (with the token of the script registered last), or without the token as other
    // code in the page would.
    // Any text at all through the binding, as hostile code in the page may send.
    sendRawThroughBinding(payload) {
      broadcast({ method: 'Runtime.bindingCalled', params: { name: state.bindings.at(-1), payload, executionContextId: state.contextId } });
    },
    sendThroughBinding(message, { withToken = true } = {}) {
      const token = state.scripts.at(-1)?.match(/"([0-9a-f]{24})"/)?.[1];
      const payload = JSON.stringify(withToken ? { ...message, token } : message);
      broadcast({ method: 'Runtime.bindingCalled', params: { name: state.bindings.at(-1), payload, executionContextId: state.contextId } });
    },
  };
}

// A chat server for the page's fetch: records each conversation request and streams
// an answer that echoes the user's text, cut into small chunks.
export function echoingChatServer({ chunkSize = 7 } = {}) {
  const seen = [];
  async function fetchImpl(input, init) {
    const body = JSON.parse(init.body);
    seen.push(body);
    if (!Array.isArray(body.messages)) {
      return new Response('{"ok":true}', { headers: { 'content-type': 'application/json' } });
    }
    const text = body.messages[0].content.parts.join(' ');
    const events = ['You wrote: ', text]
      .map((_, index, all) => all.slice(0, index + 1).join(''))
      .map((part) => `data: ${JSON.stringify({ message: { author: { role: 'assistant' }, content: { parts: [part] } } })}\n\n`)
      .join('');
    const bytes = new TextEncoder().encode(`${events}data: [DONE]\n\n`);
    let at = 0;
    const stream = new ReadableStream({
      pull(controller) {
        if (at >= bytes.length) {
          controller.close();
          return;
        }
        controller.enqueue(bytes.slice(at, at + chunkSize));
        at += chunkSize;
      },
    });
    return new Response(stream, { headers: { 'content-type': 'text/event-stream' } });
  }
  return { seen, fetchImpl };
}

// The last answer text in a stream of conversation events.
export function lastAnswer(sse) {
  const events = sse
    .split('\n\n')
    .filter((event) => event.startsWith('data: {'))
    .map((event) => JSON.parse(event.slice(6)));
  return events.at(-1).message.content.parts[0];
}

// A conversation request as the chat page sends it.
export function conversationRequest(text) {
  return {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({
      action: 'next',
      messages: [{ id: 'm1', author: { role: 'user' }, content: { content_type: 'text', parts: [text] } }],
      model: 'auto',
    }),
  };
}
