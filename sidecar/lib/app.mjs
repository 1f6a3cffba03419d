// Puts the sidecar together: settings and totals, switches, stored records, features,
// model checks, activity and the ChatGPT link behind the HTTP surface.
import path from 'node:path';
import { ActivityLog } from './activity.mjs';
import { ChatGptLink } from './cdp.mjs';
import { DetectionError } from './detection.mjs';
import { EntityShapeError } from './entities.mjs';
import { Features, ManagedError } from './features.mjs';
import { HttpError, createJsonServer, hostHeaderNames } from './http.mjs';
import { createLogger } from './log.mjs';
import { isLoopbackAddress, ModelServerAddressError } from './loopback.mjs';
import { loopbackRequest } from './loopback-client.mjs';
import { MODEL_TIMING, checkModel, listModels, modelServer, readQuery, warmUp } from './model-server.mjs';
import { NO_POLICY, PolicyError, loadPolicy } from './policy.mjs';
import { SealedRecord, deriveStoreKey } from './sealed-store.mjs';
import { SettingsFile } from './settings-file.mjs';
import { Switches, SwitchesError } from './switches.mjs';

export const BODY_LIMITS = Object.freeze({ default: 64 * 1024, entities: 8 * 1024 * 1024 });

const isPlainObject = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);

export function createSidecar({
  host = '127.0.0.1',
  port = 8787,
  settingsPath = null,
  storageKey = null,
  policyPath = null,
  logger = createLogger(),
  lockTiming,
  modelTiming = MODEL_TIMING,
  requestImpl = loopbackRequest,
  bodyLimits = BODY_LIMITS,
  activityLimit,
} = {}) {
  if (!isLoopbackAddress(host)) throw new Error(`RAMPART_HOST must be a loopback address, not ${host}`);

  const settings = settingsPath ? new SettingsFile(settingsPath, { logger, timing: lockTiming }) : null;
  const directory = settingsPath ? path.dirname(settingsPath) : null;
  const storeKey = storageKey ? deriveStoreKey(storageKey) : null;
  const activity = new ActivityLog({ limit: activityLimit });
  const link = new ChatGptLink();
  let policyProblem = null;
  let policy = NO_POLICY;
  let switches = new Switches();
  let records = [];
  let features = null;
  let warming = false;
  let server = null;
  let boundPort = port;

  async function health() {
    if (settings) {
      const current = await settings.read();
      if (!current.error) {
        switches.adoptFile(current.settings);
        // Amounts held back while the file was unreadable; not awaited, since the lock
        // may take up to two seconds and the application gives /health 1.5 s.
        if (Object.values(settings.pendingTotals).some((amount) => amount > 0)) {
          settings.flushPending().catch((error) => logger.error(`writing held totals failed: ${error}`));
        }
      }
    }
    const problems = [policyProblem, settings?.lastError, ...records.map((record) => record.problem)].filter(Boolean);
    const error = problems.length ? problems.join('; ') : null;
    return {
      ready: error === null && !warming,
      loading: warming,
      error,
      remembering: records.every((record) => record.state === 'stored'),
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

  const routes = {
    '/health': { GET: health },
    '/cdp-status': { GET: () => ({ ...link.status(), switches: switches.current }) },
    '/cdp-start': { POST: () => ({ status: 202, body: link.requestStart() }) },
    '/cdp-config': {
      POST: (body) => {
        try {
          switches.applyPushed(body ?? {});
        } catch (error) {
          if (error instanceof SwitchesError) throw new HttpError(400, error.message);
          throw error;
        }
        return { switches: switches.current };
      },
    },
    '/activity': { GET: () => ({ log: activity.list() }) },
    '/session/clear': {
      POST: () => {
        activity.clear();
        return { ok: true };
      },
    },
    '/desktop/features': { GET: () => features.record() },
    '/desktop/detection': {
      POST: async (body) => {
        try {
          return await features.patchDetection(body ?? {});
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

  return {
    activity,
    settings,
    get switches() {
      return switches.current;
    },
    get port() {
      return boundPort;
    },
    // Loads what is stored, starts listening and resolves to the bound port.
    async start() {
      try {
        policy = await loadPolicy(policyPath);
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
      if (!storeKey) logger.info('no storage key: detection settings and custom entities are kept in memory only');
      features = new Features({ policy, detection, entities });

      server = createJsonServer({
        routes,
        allowedHosts: () => hostHeaderNames(host, boundPort),
        bodyLimit: bodyLimits.default,
        logger,
      });
      await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, host, () => {
          server.off('error', reject);
          resolve();
        });
      });
      boundPort = server.address().port;
      warmLocalModel().catch((error) => logger.error(`warming the local model failed: ${error}`));
      return boundPort;
    },
    async close() {
      if (!server) return;
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(() => resolve()));
      server = null;
    },
  };
}
