// The HTTP surface: a loopback-only JSON API for the desktop application. Requests
// must name our own address in Host (so a rebound DNS name is refused) and must not
// come from a web page (no Origin, no Sec-Fetch-Site other than "none"). Bodies are
// JSON, limited in size and nesting depth, and their strings well-formed.
import http from 'node:http';
import { JsonDepthError, parseBoundedJson } from './bounded-json.mjs';

export class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

const JSON_HEADERS = {
  'content-type': 'application/json; charset=utf-8',
  'cache-control': 'no-store',
  'x-content-type-options': 'nosniff',
};

// Bodies past the limit are read and dropped up to this many times the limit, so that
// the client still gets its 413; beyond that the connection is cut.
const DRAIN_FACTOR = 16;

export function sendJson(response, status, value, headers = {}) {
  const text = JSON.stringify(value);
  response.writeHead(status, { ...JSON_HEADERS, 'content-length': Buffer.byteLength(text), ...headers });
  response.end(text);
}

export function hostHeaderNames(host, port) {
  const address = host.includes(':') ? `[${host}]` : host;
  return new Set([`${address}:${port}`.toLowerCase(), `localhost:${port}`]);
}

// Returns why a request may not be served, or null.
export function refusal(request, allowedHosts) {
  const host = request.headers.host?.toLowerCase();
  if (!host || !allowedHosts.has(host)) return 'this service only answers requests addressed to its own loopback address';
  if (request.headers.origin !== undefined) return 'requests from web pages are not accepted';
  const site = request.headers['sec-fetch-site'];
  if (site !== undefined && site !== 'none') return 'requests from web pages are not accepted';
  return null;
}

// Reads a JSON body. Resolves to undefined for an empty body. Nesting past 64 levels is
// refused before anything is parsed; lone surrogates and NUL are dropped from strings.
export function readJsonBody(request, limit) {
  return new Promise((resolve, reject) => {
    const declared = Number(request.headers['content-length'] ?? 0);
    if (declared > limit * DRAIN_FACTOR) {
      request.destroy();
      reject(new HttpError(413, `the body is larger than ${limit} bytes`));
      return;
    }
    const chunks = [];
    let size = 0;
    request.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit * DRAIN_FACTOR) request.destroy();
      else if (size <= limit) chunks.push(chunk);
    });
    request.on('error', reject);
    request.on('close', () => {
      if (!request.complete) reject(new HttpError(413, `the body is larger than ${limit} bytes`));
    });
    request.on('end', () => {
      if (size > limit) {
        reject(new HttpError(413, `the body is larger than ${limit} bytes`));
        return;
      }
      const text = Buffer.concat(chunks).toString('utf8');
      if (text.trim() === '') {
        resolve(undefined);
        return;
      }
      const type = request.headers['content-type'] ?? '';
      if (!/^application\/json\s*(;|$)/i.test(type)) {
        reject(new HttpError(415, 'the body must be JSON (Content-Type: application/json)'));
        return;
      }
      try {
        resolve(parseBoundedJson(text));
      } catch (error) {
        if (error instanceof JsonDepthError) reject(new HttpError(400, `the body is ${error.message}`));
        else reject(new HttpError(400, 'the body is not valid JSON'));
      }
    });
  });
}

// routes: { "/path": { GET: handler, POST: handler, limit?: bytes } }, or a function of
// the path that resolves to such a table (it may wait for the table, or throw an
// HttpError). A handler gets (body, request) and returns the JSON answer, or
// { status, body } for another status.
// `authorised` checks the request's headers for the access token (all pass without one).
export function createJsonServer({ routes: routesOrLookup, allowedHosts, bodyLimit, logger, authorised = () => true }) {
  return http.createServer(async (request, response) => {
    try {
      const problem = refusal(request, allowedHosts());
      if (problem) throw new HttpError(403, problem);
      if (!authorised(request.headers)) throw new HttpError(401, 'this service only answers the NimbusWard application');
      const { pathname } = new URL(request.url, 'http://localhost');
      const routes = typeof routesOrLookup === 'function' ? await routesOrLookup(pathname) : routesOrLookup;
      const route = Object.hasOwn(routes, pathname) ? routes[pathname] : undefined;
      if (!route) throw new HttpError(404, `no such endpoint: ${pathname}`);
      const handler = Object.hasOwn(route, request.method) ? route[request.method] : undefined;
      if (typeof handler !== 'function') {
        const allow = Object.keys(route).filter((key) => key === key.toUpperCase());
        response.setHeader('allow', allow.join(', '));
        throw new HttpError(405, `${request.method} is not allowed on ${pathname}`);
      }
      const body = request.method === 'GET' ? undefined : await readJsonBody(request, route.limit ?? bodyLimit);
      const answer = await handler(body, request);
      if (answer && typeof answer === 'object' && 'status' in answer && 'body' in answer) {
        sendJson(response, answer.status, answer.body);
      } else {
        sendJson(response, 200, answer);
      }
    } catch (error) {
      if (response.headersSent || !response.socket || response.socket.destroyed) return;
      if (error instanceof HttpError) {
        sendJson(response, error.status, { error: error.message });
      } else {
        logger.error(`${request.method} ${request.url} failed: ${error?.stack ?? error}`);
        sendJson(response, 500, { error: 'internal error' });
      }
    }
  });
}
