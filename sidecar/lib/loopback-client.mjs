// A small HTTP client that only ever connects to this computer: every name is resolved
// and only loopback addresses are used, so neither a hosts-file entry nor a rebound
// name can point a request elsewhere. Redirects are not followed; answers are read up
// to a size limit; the whole exchange is bounded by one deadline.
import dns from 'node:dns';
import http from 'node:http';
import https from 'node:https';
import { isLoopbackAddress } from './loopback.mjs';

export class LoopbackRequestError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

function loopbackLookup(hostname, options, callback) {
  dns.lookup(hostname, { ...options, all: true }, (error, addresses) => {
    if (error) return callback(error);
    const usable = addresses.filter((entry) => isLoopbackAddress(entry.address));
    if (!usable.length) {
      return callback(new LoopbackRequestError('ENOTLOOPBACK', `${hostname} does not resolve to this computer`));
    }
    if (options.all) return callback(null, usable);
    return callback(null, usable[0].address, usable[0].family);
  });
}

// Resolves to { status, text }. Rejects with a LoopbackRequestError whose code is
// "ETIMEDOUT" (deadline passed), "ETOOLARGE" (answer over maxBytes) or the socket's own
// code (ECONNREFUSED, …).
export function loopbackRequest(url, { method = 'GET', headers = {}, body, timeoutMs, maxBytes = 4 * 1024 * 1024 }) {
  return new Promise((resolve, reject) => {
    const target = new URL(url);
    const transport = target.protocol === 'https:' ? https : http;
    const payload = body === undefined ? undefined : Buffer.from(body);
    const request = transport.request(
      target,
      {
        method,
        headers: payload ? { ...headers, 'content-length': payload.length } : headers,
        lookup: loopbackLookup,
        agent: false,
      },
      (response) => {
        const chunks = [];
        let size = 0;
        response.on('data', (chunk) => {
          size += chunk.length;
          if (size > maxBytes) request.destroy(new LoopbackRequestError('ETOOLARGE', 'the answer is too large'));
          else chunks.push(chunk);
        });
        response.on('end', () => {
          clearTimeout(timer);
          resolve({ status: response.statusCode, text: Buffer.concat(chunks).toString('utf8') });
        });
        response.on('error', fail);
      },
    );
    const timer = setTimeout(
      () => request.destroy(new LoopbackRequestError('ETIMEDOUT', `no answer within ${timeoutMs} ms`)),
      timeoutMs,
    );
    function fail(error) {
      clearTimeout(timer);
      reject(error instanceof LoopbackRequestError ? error : new LoopbackRequestError(error.code ?? 'EFAILED', error.message));
    }
    request.on('error', fail);
    request.end(payload);
  });
}
