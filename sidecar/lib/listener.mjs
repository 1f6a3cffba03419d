// The sidecar's port, bound before anything heavy is loaded: the application's health
// loop hears "starting" within node's own start-up time, and knows the child is alive,
// while the rest of the sidecar loads. This module and what it imports stay small.
import { bearerCheck } from './access-token.mjs';
import { HttpError, createJsonServer, hostHeaderNames } from './http.mjs';
import { isLoopbackAddress } from './loopback.mjs';

// What /health says until the sidecar's own answer takes over: alive, not ready, no fault.
export const STARTING = Object.freeze({ ready: false, loading: false, error: null, remembering: false });
// How long a request other than /health waits for the sidecar's routes.
export const ROUTES_WAIT_MS = 10000;

// Binds `server` to host:port; resolves to the port bound (port 0 picks one), or rejects
// with the bind's error.
export function listenOn(server, port, host) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve(server.address().port);
    });
  });
}

// Binds host:port and answers /health with STARTING; any other request waits (at most
// waitMs, then 503) until serve(routes) hands over the sidecar's routes, which then
// answer everything. Resolves to { server, port, serve, close }.
export async function listenFirst({ host, port, accessToken = null, bodyLimit, logger, waitMs = ROUTES_WAIT_MS }) {
  if (!isLoopbackAddress(host)) throw new Error(`RAMPART_HOST must be a loopback address, not ${host}`);
  let table = null;
  let handOver;
  const handedOver = new Promise((resolve) => (handOver = resolve));
  const early = { '/health': { GET: () => STARTING } };
  let boundPort = port;

  async function routesFor(pathname) {
    if (table) return table;
    if (pathname === '/health') return early;
    let timer;
    await Promise.race([handedOver, new Promise((resolve) => (timer = setTimeout(resolve, waitMs)))]);
    clearTimeout(timer);
    if (table) return table;
    throw new HttpError(503, 'the sidecar is still starting');
  }

  const server = createJsonServer({
    routes: routesFor,
    allowedHosts: () => hostHeaderNames(host, boundPort),
    authorised: bearerCheck(accessToken),
    bodyLimit,
    logger,
  });
  boundPort = await listenOn(server, port, host);
  return {
    server,
    port: boundPort,
    serve(routes) {
      table = routes;
      handOver();
    },
    close() {
      server.closeAllConnections?.();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
