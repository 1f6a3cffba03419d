// Puts the sidecar together: settings and totals, switches, stored records, features,
// model checks, activity and the ChatGPT link behind the HTTP surface.
import path from 'node:path';
import { bearerCheck } from './access-token.mjs';
import { ActivityLog } from './activity.mjs';
import { CDP_DEFAULTS, ChatGptLink } from './cdp.mjs';
import { DetectionError } from './detection.mjs';
import { EntityShapeError } from './entities.mjs';
import { Features, ManagedError } from './features.mjs';
import { HttpError, createJsonServer, hostHeaderNames } from './http.mjs';
import { createLogger } from './log.mjs';
import { isLoopbackAddress, ModelServerAddressError } from './loopback.mjs';
import { loopbackRequest } from './loopback-client.mjs';
import { MODEL_TIMING, checkModel, listModels, modelServer, readQuery, warmUp } from './model-server.mjs';
import { cloakKeepingTwins } from './network-cloak.mjs';
import { pageConfig } from './page-script.mjs';
import { NO_POLICY, PolicyError, loadOrganisationPolicy } from './policy.mjs';
import { Protector } from './protector.mjs';
import { loadLibraries, setPageLanguages } from './recognizers.mjs';
import { loadNameLexicon } from './names.mjs';
import { loadWordLists } from './word-lists.mjs';
import { STARTING, listenOn } from './listener.mjs';
import { SealedRecord, deriveStoreKey } from './sealed-store.mjs';
import { SettingsFile } from './settings-file.mjs';
import { Switches, SwitchesError } from './switches.mjs';
import { TwinMap } from './twin-map.mjs';

export const BODY_LIMITS = Object.freeze({ default: 64 * 1024, entities: 8 * 1024 * 1024 });
// How long the page waits for a cloaked prompt before it gives up and sends nothing:
// the built-in model answers in milliseconds, a local model within its own time-out.
export const PAGE_WAIT = Object.freeze({ builtinMs: 10000, localExtraMs: 5000 });
export const PROMPT_LIMIT = 1024 * 1024;
// A look-up for an answer the page is about to show: at most this many characters,
// at most this many pairs back, searched a piece at a time with pauses between.
export const LOOKUP = Object.freeze({ maxChars: 2 * 1024 * 1024, maxPairs: 500, pieceChars: 64 * 1024, overlapChars: 1024, sliceMs: 8 });
const AWAITING_LIMIT = 16;

const nextTurn = () => new Promise((resolve) => setImmediate(resolve));

// The detection's word lists and libraries, a piece at a time so that /health keeps
// answering in between (each piece is cached, loadLibraries() last takes them all).
export async function loadDetection() {
  for (const step of [loadWordLists, loadNameLexicon, loadLibraries]) {
    await nextTurn();
    step();
  }
}

const isPlainObject = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);

export function createSidecar({
  host = '127.0.0.1',
  port = 8787,
  settingsPath = null,
  storageKey = null,
  accessToken = null,
  policyPath = null,
  // The administrator's policy file; null for none (tests). Defaults to the system's.
  systemPolicyPath,
  logger = createLogger(),
  lockTiming,
  modelTiming = MODEL_TIMING,
  requestImpl = loopbackRequest,
  bodyLimits = BODY_LIMITS,
  activityLimit,
  cdp = {},
  pageWait = PAGE_WAIT,
  lookup = LOOKUP,
  // The port already bound by listenFirst() (server.mjs), or null to bind one here.
  listener = null,
  // Loads the detection before the sidecar says it is ready.
  detectionLoader = loadDetection,
} = {}) {
  if (!isLoopbackAddress(host)) throw new Error(`RAMPART_HOST must be a loopback address, not ${host}`);

  const settings = settingsPath ? new SettingsFile(settingsPath, { logger, timing: lockTiming }) : null;
  const directory = settingsPath ? path.dirname(settingsPath) : null;
  const storeKey = storageKey ? deriveStoreKey(storageKey) : null;
  const activity = new ActivityLog({ limit: activityLimit });
  const link = new ChatGptLink({
    options: { ...CDP_DEFAULTS, ...cdp },
    logger,
    onMessage: (message, reply) => fromPage(message, reply),
    // The page never gets the remembered map: only pairs it is about to show.
    pagePush: () => ({ config: currentPageConfig() }),
    // Prompts that leave the page some other way are cloaked at the network, silently,
    // with the map's twins; new ones join the map once the request goes.
    backstop: {
      active: () => switches.current.enabled,
      cloak: async (texts) => {
        // Before the detection is in, the request waits for it like a prompt from the page.
        await untilLoaded(pageWait.builtinMs);
        const outcome = await cloakKeepingTwins(protector, twins, texts);
        return {
          ...outcome,
          commit() {
            outcome.commit();
            if (outcome.items.length) saveTwins();
          },
        };
      },
    },
  });
  let policyProblem = null;
  let policy = NO_POLICY;
  let switches = new Switches();
  let records = [];
  let features = null;
  let twins = new TwinMap();
  // The stored map of twins, only while "remember" is on; see syncTwinStore.
  let twinRecord = null;
  let twinsRemembered = null;
  let twinStoreSync = Promise.resolve();
  let protector = null;
  let lastPageConfig = null;
  const awaitingReview = new Map();
  const silentDrafts = [];
  let warming = false;
  let server = null;
  let boundPort = port;
  // Settled once what is stored and the detection are in: until then /health says
  // "starting", and requests that need them wait (prompts are never passed on unread).
  let loaded = false;
  let markLoaded;
  let failLoading;
  const loading = new Promise((resolve, reject) => {
    markLoaded = resolve;
    failLoading = reject;
  });
  loading.catch(() => {});

  // Resolves once loaded; throws when loading failed or waitMs passed first.
  async function untilLoaded(waitMs) {
    if (loaded) return;
    let timer;
    const late = new Promise((resolve, reject) => {
      timer = setTimeout(() => reject(new HttpError(503, 'the sidecar is still starting')), waitMs);
    });
    try {
      await Promise.race([loading, late]);
    } finally {
      clearTimeout(timer);
    }
  }
  const afterLoading = (handler) => async (body, request) => {
    await untilLoaded(pageWait.builtinMs);
    return handler(body, request);
  };

  async function health() {
    if (!loaded) return STARTING;
    if (settings) {
      const current = await settings.read();
      if (!current.error) {
        switches.adoptFile(current.settings);
        syncPageConfig();
        await syncTwinStore();
        // Amounts held back while the file was unreadable; not awaited, since the lock
        // may take up to two seconds and the application gives /health 1.5 s.
        if (Object.values(settings.pendingTotals).some((amount) => amount > 0)) {
          settings.flushPending().catch((error) => logger.error(`writing held totals failed: ${error}`));
        }
      }
    }
    const stored = storedRecords();
    // Without the switches the user or the administrator chose, prompts cannot be
    // handled as they asked: not ready until the file or the policy can be read.
    const faults = [policyProblem, settings?.readError].filter(Boolean);
    // These are told for as long as they last but do not stop protection: a settings
    // file that cannot be written (a full disk, a read-only folder) only holds the
    // totals back, and a stored record that cannot be opened (another storage key, a
    // damaged file) is left alone while its replacement lives in memory. Were the
    // sidecar not ready, the application would not keep it attached to ChatGPT.
    // An ignored system policy (policy.problem) is told but leaves the sidecar ready.
    const problems = [...faults, policy.problem, ...stored.map((record) => record.problem), settings?.writeError].filter(
      Boolean,
    );
    const error = problems.length ? problems.join('; ') : null;
    return {
      ready: faults.length === 0 && !warming,
      loading: warming,
      error,
      remembering: stored.every((record) => record.state === 'stored'),
    };
  }

  function query(body) {
    if (!isPlainObject(body)) throw new HttpError(400, 'expected a JSON object with the model query');
    try {
      return { server: readQuery(body, modelTiming) };
    } catch (error) {
      if (error instanceof ModelServerAddressError) return { refused: { reason: error.reason, error: error.message } };
      throw error;
    }
  }

  // /health, /cdp-status and /cdp-start answer at once; the others need what is stored.
  const routes = {
    '/health': { GET: health },
    '/cdp-status': { GET: () => ({ ...link.status(), switches: switches.current }) },
    '/cdp-start': { POST: () => ({ status: 202, body: link.requestStart() }) },
    '/cdp-config': {
      POST: async (body) => {
        try {
          switches.applyPushed(body ?? {});
        } catch (error) {
          if (error instanceof SwitchesError) throw new HttpError(400, error.message);
          throw error;
        }
        syncPageConfig();
        await syncTwinStore();
        return { switches: switches.current };
      },
    },
    '/activity': { GET: () => ({ log: activity.list() }) },
    '/session/clear': {
      POST: () => {
        activity.clear();
        dropUndecided();
        // Without "remember", clearing the session also forgets its twins.
        if (!switches.current.remember) twins = new TwinMap();
        return { ok: true };
      },
    },
    '/desktop/features': { GET: () => features.record() },
    '/desktop/detection': {
      POST: async (body) => {
        try {
          const record = await features.patchDetection(body ?? {});
          syncPageConfig();
          return record;
        } catch (error) {
          if (error instanceof DetectionError) throw new HttpError(400, error.message);
          if (error instanceof ManagedError) throw new HttpError(403, error.message);
          throw error;
        }
      },
    },
    '/desktop/entities': {
      limit: bodyLimits.entities,
      POST: async (body) => {
        if (!isPlainObject(body) || !('list' in body)) throw new HttpError(400, 'expected an object with the key "list"');
        try {
          return await features.setEntities(body.list);
        } catch (error) {
          if (error instanceof EntityShapeError) throw new HttpError(400, error.message);
          throw error;
        }
      },
    },
    '/desktop/model-status': {
      POST: async (body) => {
        const { server: target, refused } = query(body);
        if (refused) return { ok: false, ...refused, models: [] };
        return listModels(target, { timing: modelTiming, requestImpl });
      },
    },
    '/desktop/model-test': {
      POST: async (body) => {
        const { server: target, refused } = query(body);
        if (refused) return { ok: false, ...refused, missed: [] };
        const outcome = await checkModel(target, { requestImpl });
        if (outcome.ok) {
          await features.recordPassedCheck({
            baseUrl: target.baseUrl,
            model: target.model,
            apiKey: target.apiKey,
            timeoutMs: target.timeoutMs,
          });
        }
        return outcome;
      },
    },
  };

  for (const [pathname, route] of Object.entries(routes)) {
    if (pathname === '/health' || pathname === '/cdp-status' || pathname === '/cdp-start') continue;
    for (const method of ['GET', 'POST']) if (route[method]) route[method] = afterLoading(route[method]);
  }

  function currentPageConfig() {
    const engine = features?.localEngine;
    const answerTimeoutMs = engine ? engine.timeoutMs + pageWait.localExtraMs : pageWait.builtinMs;
    return pageConfig({ ...switches.current, answerTimeoutMs });
  }

  // Tells an attached page when the switches or the detection changed.
  function syncPageConfig() {
    if (!features) return;
    const config = currentPageConfig();
    const text = JSON.stringify(config);
    if (text === lastPageConfig) return;
    lastPageConfig = text;
    if (link.connected) link.push({ config }).catch((error) => logger.debug(`updating the page failed: ${error.message}`));
  }

  function storedRecords() {
    return twinRecord ? [...records, twinRecord] : records;
  }

  function saveTwins() {
    if (!twinRecord || !switches.current.remember) return;
    twinRecord.save(twins.toJSON()).catch((error) => logger.error(`saving the twins failed: ${error.message}`));
  }

  // Keeps the map of twins on disk while "remember" is on (with a storage key), and in
  // memory only while it is off: turning it off removes the stored map, turning it on
  // stores the map in use. Changes are applied one after the other, in order.
  function syncTwinStore() {
    const remember = switches.current.remember;
    if (remember === twinsRemembered) return twinStoreSync;
    twinsRemembered = remember;
    const step = remember ? storeTwins : forgetStoredTwins;
    twinStoreSync = twinStoreSync
      .then(step)
      .catch((error) => logger.error(`${remember ? 'keeping' : 'removing'} the stored twins failed: ${error.message}`));
    return twinStoreSync;
  }

  async function storeTwins() {
    const record = await new SealedRecord({ directory, name: 'twins', storeKey }).load();
    if (record.problem) logger.error(record.problem);
    twinRecord = record;
    if (record.value && twins.size === 0) twins = TwinMap.restore(record.value);
    else if (twins.size > 0) saveTwins();
  }

  async function forgetStoredTwins() {
    const record = twinRecord ?? new SealedRecord({ directory, name: 'twins', storeKey });
    twinRecord = null;
    await record.remove();
  }

  function twinPairs(items) {
    return items.filter((item) => item.strategy === 'cloak').map((item) => [item.twin, item.original]);
  }

  // Prompts waiting for the user's decision, a bounded number: a page that never
  // answers (closed mid-review) leaves nothing behind for long.
  function holdForReview(id, outcome) {
    awaitingReview.set(id, outcome);
    while (awaitingReview.size > AWAITING_LIMIT) {
      const [oldestId, oldest] = awaitingReview.entries().next().value;
      awaitingReview.delete(oldestId);
      oldest.draft.discard();
    }
  }

  function holdUntilDecision(draft) {
    silentDrafts.push(draft);
    while (silentDrafts.length > AWAITING_LIMIT) silentDrafts.shift().discard();
  }

  function dropUndecided() {
    for (const outcome of awaitingReview.values()) outcome.draft.discard();
    awaitingReview.clear();
    for (const draft of silentDrafts.splice(0)) draft.discard();
  }

  // What was cloaked in a prompt that is being sent: the activity log and the totals.
  function recordSent(items, fallback) {
    const now = Date.now();
    if (fallback) {
      activity.record({ type: 'notice', label: 'Local model', twin: `built-in detection used (${fallback})` }, now);
    }
    for (const item of items) {
      activity.record({ type: item.kind, label: item.label, original: item.original, twin: item.twin }, now);
    }
    settings?.raiseTotals({ redacted: items.length, prompts: 1 }).catch((error) => {
      logger.error(`raising the totals failed: ${error.message}`);
    });
  }

  // At most 16 well-formed language tags (BCP 47 shape) from the page.
  function pageLanguages(languages) {
    if (!Array.isArray(languages)) return [];
    return languages
      .slice(0, 16)
      .filter((tag) => typeof tag === 'string' && tag.length <= 35 && /^[A-Za-z]{2,3}(?:-[A-Za-z0-9]{1,8})*$/.test(tag));
  }

  // The pairs whose twins occur in the texts, at most lookup.maxPairs of them. A long
  // text is searched in overlapping pieces (a twin is far shorter than the overlap),
  // and the event loop is given a turn every few milliseconds so /health answers.
  async function pairsIn(texts) {
    const map = twins;
    const found = new Map();
    let sliceStart = performance.now();
    for (const text of texts) {
      for (let at = 0; at < text.length; at += lookup.pieceChars) {
        const piece = text.slice(Math.max(0, at - lookup.overlapChars), at + lookup.pieceChars);
        for (const [twin, original] of map.pairsOccurringIn(piece)) {
          found.set(twin, original);
          if (found.size >= lookup.maxPairs) return [...found];
        }
        if (performance.now() - sliceStart >= lookup.sliceMs) {
          await (lookup.pause ? lookup.pause() : new Promise((resolve) => setImmediate(resolve)));
          sliceStart = performance.now();
        }
      }
    }
    return [...found];
  }

  async function fromPage(message, reply) {
    // A page that speaks before the detection and the stored twins are in waits for
    // them, as long as it waits for an answer; a prompt is never passed on unread.
    if (!loaded && message.type !== 'hello' && message.type !== 'problem') {
      try {
        await untilLoaded(pageWait.builtinMs);
      } catch {
        if (message.type === 'cloak') {
          reply({ type: 'reply', id: message.id, error: 'the sidecar is still starting' });
          return;
        }
      }
    }
    switch (message.type) {
      case 'cloak': {
        const { id, parts } = message;
        const valid =
          Array.isArray(parts) && parts.every((part) => typeof part === 'string') && parts.join('').length <= PROMPT_LIMIT;
        if (!valid) {
          reply({ type: 'reply', id, error: 'not a prompt' });
          return;
        }
        if (!switches.current.enabled) {
          reply({ type: 'reply', id, parts, items: [], review: false });
          return;
        }
        // New twins join the map only once the prompt is sent: with review on, after
        // the user said yes. A silent cloak (a request that goes with the prompt, never
        // reviewed itself) keeps its new twins reserved until the next decision.
        const outcome = await protector.cloak(parts, { hold: true });
        const silent = message.silent === true;
        const review = switches.current.review && outcome.items.length > 0 && !silent;
        const held = review || (silent && switches.current.review);
        if (review) holdForReview(id, outcome);
        else if (held) holdUntilDecision(outcome.draft);
        else {
          outcome.draft.commit();
          if (outcome.items.length) saveTwins();
          // A silent cloak is counted with the prompt it goes with, not on its own.
          if (!silent) recordSent(outcome.items, outcome.fallback);
        }
        const pairs = twinPairs(outcome.items.filter((item) => !(held && item.added)));
        const shown = outcome.items.map(({ label, original, twin }) => ({ label, original, twin }));
        reply({ type: 'reply', id, parts: outcome.parts, items: shown, review, pairs });
        return;
      }
      case 'decision': {
        const outcome = awaitingReview.get(message.id);
        awaitingReview.delete(message.id);
        if (outcome && message.send === true) {
          outcome.draft.commit();
          saveTwins();
          recordSent(outcome.items, outcome.fallback);
          // The page sends the prompt only once it holds the new pairs: they come with
          // the reply to its decision.
          reply({ type: 'reply', id: message.id, pairs: twinPairs(outcome.items.filter((item) => item.added)) });
        } else {
          outcome?.draft.discard();
          // A prompt no longer waiting (or one declined) has nothing to send with.
          if (message.send === true) reply({ type: 'reply', id: message.id, error: 'no such prompt', pairs: [] });
        }
        // Twins of silent cloaks the decided prompt used were committed with it.
        for (const draft of silentDrafts.splice(0)) draft.discard();
        return;
      }
      case 'lookup': {
        // Which pairs occur in an answer the page is about to show.
        const texts = Array.isArray(message.texts) ? message.texts.filter((text) => typeof text === 'string') : [];
        const size = texts.reduce((sum, text) => sum + text.length, 0);
        const answer = { type: 'reply', id: message.id, pairs: size <= lookup.maxChars ? await pairsIn(texts) : [] };
        // A streamed answer also learns how much of each text's end to hold back.
        if (message.tails === true) {
          answer.holds = texts.map((text) => (size <= lookup.maxChars ? twins.tailHold(text) : 0));
          answer.empty = twins.size === 0;
        }
        reply(answer);
        return;
      }
      case 'hello':
        // Phone numbers are read as the page's countries write them.
        setPageLanguages(pageLanguages(message.languages));
        return;
      case 'problem':
        // An answer the page script could not read (told once per form and page).
        logger.warn(`an answer from ChatGPT passed unrestored: ${String(message.form).slice(0, 60)}`);
        return;
      case 'restored':
        // count: how many twins an answer had turned back into their originals.
        if (Number.isSafeInteger(message.count) && message.count > 0) {
          settings?.raiseTotals({ uncloaked: message.count }).catch((error) => logger.error(`raising the totals failed: ${error.message}`));
        }
        return;
      default:
        logger.debug(`ignored a page message of type ${String(message.type)}`);
    }
  }

  async function warmLocalModel() {
    const engine = features.localEngine;
    if (!engine) return;
    warming = true;
    const reason = await warmUp(modelServer(engine), { requestImpl });
    if (reason) {
      logger.warn(`the local model ${engine.model} did not answer (${reason}); the built-in model detects meanwhile`);
      features.localTrouble = reason;
    }
    warming = false;
  }

  let heard;
  const listening = new Promise((resolve) => (heard = resolve));

  async function listen() {
    if (listener) {
      // Routes without a limit of their own take this sidecar's default.
      const limited = Object.fromEntries(
        Object.entries(routes).map(([pathname, route]) => [pathname, { limit: bodyLimits.default, ...route }]),
      );
      server = listener.server;
      boundPort = listener.port;
      listener.serve(limited);
    } else {
      server = createJsonServer({
        routes,
        allowedHosts: () => hostHeaderNames(host, boundPort),
        authorised: bearerCheck(accessToken),
        bodyLimit: bodyLimits.default,
        logger,
      });
      boundPort = await listenOn(server, port, host);
    }
    heard(boundPort);
  }

  async function load() {
    try {
      policy = await loadOrganisationPolicy({ systemPath: systemPolicyPath, developmentPath: policyPath });
    } catch (error) {
      if (!(error instanceof PolicyError)) throw error;
      policyProblem = error.message;
      logger.error(error.message);
    }
    switches = new Switches(policy.switches);
    if (settings) {
      const current = await settings.read();
      if (!current.error) switches.adoptFile(current.settings);
    }
    const detection = await new SealedRecord({ directory, name: 'detection', storeKey }).load();
    const entities = await new SealedRecord({ directory, name: 'entities', storeKey }).load();
    records = [detection, entities];
    for (const record of records) if (record.problem) logger.error(record.problem);
    await syncTwinStore();
    if (!storeKey) logger.info('no storage key: detection settings and custom entities are kept in memory only');
    features = new Features({ policy, detection, entities });
    await detectionLoader();
    protector = new Protector({
      features,
      getTwins: () => twins,
      requestImpl,
      modelTimeoutCapMs: modelTiming.maxTimeoutMs,
      logger,
    });
    loaded = true;
    markLoaded();
    // A page attached meanwhile got the defaults: it now gets what was read.
    syncPageConfig();
    warmLocalModel().catch((error) => logger.error(`warming the local model failed: ${error}`));
  }

  return {
    activity,
    settings,
    get switches() {
      return switches.current;
    },
    get port() {
      return boundPort;
    },
    // Listens first (or takes over the listener's port), then loads what is stored and
    // the detection; resolves to the bound port once the sidecar is ready.
    async start() {
      await listen();
      try {
        await load();
      } catch (error) {
        failLoading(error);
        throw error;
      }
      return boundPort;
    },
    // Resolves once start() has bound the port (before anything is loaded).
    get listening() {
      return listening;
    },
    link,
    get twins() {
      return twins;
    },
    async close() {
      link.close();
      if (!server) return;
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(() => resolve()));
      server = null;
    },
  };
}
