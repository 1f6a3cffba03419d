// NimbusWard's privacy sidecar. Started by the desktop application with
//   RAMPART_HOST, RAMPART_PORT   the loopback address and port to listen on
//   NIMBUSWARD_SETTINGS          the full path of the shared settings.json
//   NIMBUSWARD_TOKEN_STDIN=1     the access token comes first on standard input
//   NIMBUSWARD_KEY_STDIN=1       the storage key follows on standard input
// and optionally NIMBUSWARD_POLICY (organisation policy file), NIMBUSWARD_SIDECAR_LOG
// (error, warn, info, debug), NIMBUSWARD_CDP_PORT (ChatGPT's debug port, 9222),
// NIMBUSWARD_CDP_RELAY=1 (that port is the application's relay: send it our token) and
// NIMBUSWARD_CDP_URL_PREFIX (how the address of ChatGPT's page begins, "app://").
// The port is bound first, with the few small modules that takes, so the application
// hears "starting" at once; the rest of the sidecar (the page link, the detection and
// its word lists, what is stored) is loaded after, and /health says ready once it is in.
import { createLogger } from './lib/log.mjs';
import { readHandover, TOKEN_PROBLEM } from './lib/handover.mjs';
import { listenFirst } from './lib/listener.mjs';

const env = process.env;
const logger = createLogger({ level: env.NIMBUSWARD_SIDECAR_LOG || 'info' });

function fail(message) {
  logger.error(message);
  process.exit(1);
}

const host = env.RAMPART_HOST || '127.0.0.1';
const portText = env.RAMPART_PORT || '8787';
if (!/^\d{1,5}$/.test(portText) || Number(portText) > 65535) fail(`RAMPART_PORT is not a port number: ${portText}`);

const cdpPortText = env.NIMBUSWARD_CDP_PORT || '9222';
if (!/^\d{1,5}$/.test(cdpPortText) || Number(cdpPortText) < 1 || Number(cdpPortText) > 65535) {
  fail(`NIMBUSWARD_CDP_PORT is not a port number: ${cdpPortText}`);
}
const cdp = { port: Number(cdpPortText), urlPrefix: env.NIMBUSWARD_CDP_URL_PREFIX || 'app://' };

let storageKey = null;
let accessToken = null;
const wanted = { token: env.NIMBUSWARD_TOKEN_STDIN === '1', key: env.NIMBUSWARD_KEY_STDIN === '1' };
if (wanted.token || wanted.key) {
  const outcome = await readHandover(process.stdin, wanted);
  // Without its token the sidecar would answer every local program: it does not run.
  if (wanted.token && !outcome.token) fail(outcome.problem ?? TOKEN_PROBLEM);
  accessToken = outcome.token;
  storageKey = outcome.key;
  if (outcome.problem) logger.error(outcome.problem);
}
// NIMBUSWARD_CDP_RELAY=1: the debug port is the application's relay, which takes our token.
if (env.NIMBUSWARD_CDP_RELAY === '1') cdp.relayToken = accessToken;
if (!accessToken) logger.warn('no access token: every local program may use this sidecar (fine for development only)');

let listener;
try {
  listener = await listenFirst({ host, port: Number(portText), accessToken, logger });
} catch (error) {
  fail(error.code ? `could not listen on ${host}:${portText}: ${error.message}` : error.message);
}
const shown = host.includes(':') ? `[${host}]` : host;
process.stdout.write(`listening on http://${shown}:${listener.port}\n`);

let sidecar = null;
for (const signal of ['SIGTERM', 'SIGINT']) {
  process.once(signal, () => {
    (sidecar ? sidecar.close() : listener.close()).finally(() => process.exit(0));
  });
}

try {
  const { createSidecar } = await import('./lib/app.mjs');
  sidecar = createSidecar({
    host,
    port: listener.port,
    settingsPath: env.NIMBUSWARD_SETTINGS || null,
    storageKey,
    accessToken,
    policyPath: env.NIMBUSWARD_POLICY || null,
    logger,
    cdp,
    listener,
  });
  if (!env.NIMBUSWARD_SETTINGS) logger.warn('NIMBUSWARD_SETTINGS is not set: switches and totals are not shared');
  await sidecar.start();
} catch (error) {
  fail(error?.message ?? String(error));
}
process.stdout.write(`loaded ${Math.round(process.uptime() * 1000)} ms after start\n`);
