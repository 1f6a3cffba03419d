// Talks to a local, OpenAI-style model server (Ollama, LM Studio, llama.cpp, Jan,
// vLLM): lists its models, checks that a model finds personal data in a sample text,
// and wakes a model up. Only loopback addresses are ever contacted.
import { loopbackRequest } from './loopback-client.mjs';
import { ModelServerAddressError, normalizeModelServerUrl } from './loopback.mjs';

export const MODEL_TIMING = Object.freeze({ minTimeoutMs: 5000, maxTimeoutMs: 60000, statusCapMs: 7000 });
const MAX_ANSWER_BYTES = 4 * 1024 * 1024;

// The sample text of the check and the private values a useful model finds in it.
export const SAMPLE_TEXT =
  "Hi, I'm Ada Lovelace, 36 years old. Write to ada.lovelace@example.com or call +44 20 7946 0958. " +
  'I live at 12 Marylebone Road, London.';
const digits = (text) => text.replace(/\D/g, '');
export const SAMPLE_VALUES = Object.freeze([
  { value: 'Ada Lovelace', key: true, found: (text) => /\bada\b/i.test(text) && !text.includes('@') },
  { value: 'ada.lovelace@example.com', found: (text) => text.toLowerCase().includes('ada.lovelace@example.com') },
  { value: '+44 20 7946 0958', found: (text) => digits(text).includes('2079460958') },
  { value: '12 Marylebone Road', found: (text) => /marylebone/i.test(text) },
  { value: '36', found: (text) => /\b36\b/.test(text) },
]);

const INSTRUCTIONS =
  'Find every piece of personal data in the user\'s text. Answer with JSON only, in the form ' +
  '{"entities":[{"text":"<exact text>","category":"<name|email|phone|age|weight|financial|location|' +
  'medicalCondition|gender|idNumber>"}]}.';

class ModelServerError extends Error {
  constructor(reason, detail) {
    super(detail ?? reason);
    this.reason = reason;
  }
}

export function clampTimeout(value, timing = MODEL_TIMING) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return timing.maxTimeoutMs;
  return Math.min(timing.maxTimeoutMs, Math.max(timing.minTimeoutMs, Math.round(value)));
}

// Reads a model query ({ baseUrl, model, apiKey, timeoutMs, … }). Throws a
// ModelServerAddressError for an address that is not on this computer.
export function readQuery(query, timing = MODEL_TIMING) {
  if (typeof query !== 'object' || query === null || Array.isArray(query)) {
    throw new ModelServerAddressError('the query must be a JSON object', 'bad-query');
  }
  return {
    baseUrl: typeof query.baseUrl === 'string' ? query.baseUrl.trim() : query.baseUrl,
    root: normalizeModelServerUrl(query.baseUrl),
    model: typeof query.model === 'string' ? query.model : '',
    apiKey: typeof query.apiKey === 'string' ? query.apiKey : '',
    timeoutMs: clampTimeout(query.timeoutMs, timing),
  };
}

function failureReason(error) {
  if (error?.code === 'ETIMEDOUT') return 'timeout';
  if (['ECONNREFUSED', 'ENOTFOUND', 'EADDRNOTAVAIL', 'EHOSTUNREACH', 'ENETUNREACH'].includes(error?.code)) return 'unreachable';
  if (error?.code === 'ENOTLOOPBACK') return 'not-loopback';
  return 'bad-answer';
}

function statusReason(status) {
  if (status === 401) return 'unauthorized';
  if (status === 403) return 'origin-blocked';
  if (status === 503) return 'loading';
  if (status >= 300 && status < 400) return 'redirect';
  return `http-${status}`;
}

async function call(server, path, { method = 'GET', body, timeoutMs, requestImpl }) {
  const headers = { accept: 'application/json' };
  if (server.apiKey) headers.authorization = `Bearer ${server.apiKey}`;
  if (body !== undefined) headers['content-type'] = 'application/json';
  try {
    return await requestImpl(`${server.root}${path}`, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      timeoutMs,
      maxBytes: MAX_ANSWER_BYTES,
    });
  } catch (error) {
    throw new ModelServerError(failureReason(error), error?.message);
  }
}

function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// Resolves to { ok: true, models } or { ok: false, reason, models: [] }.
export async function listModels(server, { timing = MODEL_TIMING, requestImpl = loopbackRequest } = {}) {
  try {
    const timeoutMs = Math.min(server.timeoutMs, timing.statusCapMs);
    const { status, text } = await call(server, '/v1/models', { timeoutMs, requestImpl });
    if (status < 200 || status > 299) return { ok: false, reason: statusReason(status), models: [] };
    const answer = parseJson(text);
    if (!Array.isArray(answer?.data)) return { ok: false, reason: 'bad-answer', models: [] };
    const models = [];
    for (const item of answer.data) {
      const id = item?.id;
      // Embedding models cannot answer a chat request.
      if (typeof id === 'string' && id && !/embed/i.test(id) && !models.includes(id)) models.push(id);
    }
    return { ok: true, models };
  } catch (error) {
    return { ok: false, reason: error.reason ?? 'bad-answer', models: [] };
  }
}

// Pulls the reported texts out of a model's answer: {"entities":[…]} or a bare list,
// items as strings or objects with text or value, optionally inside a code fence.
export function foundTexts(content) {
  if (typeof content !== 'string') return null;
  const unfenced = content.replace(/```(?:json)?/gi, '').trim();
  let parsed = parseJson(unfenced);
  if (parsed === undefined) {
    const start = unfenced.search(/[[{]/);
    const end = Math.max(unfenced.lastIndexOf('}'), unfenced.lastIndexOf(']'));
    if (start >= 0 && end > start) parsed = parseJson(unfenced.slice(start, end + 1));
  }
  const items = Array.isArray(parsed) ? parsed : parsed?.entities;
  if (!Array.isArray(items)) return null;
  return items
    .map((item) => (typeof item === 'string' ? item : item?.text ?? item?.value ?? item?.entity))
    .filter((text) => typeof text === 'string');
}

const CONTEXT_TROUBLE = /context|n_ctx|too long|maximum.*tokens|exceeds/i;

// Resolves to { ok, reason?, missed }: ok when the model found the sample name; missed
// lists the sample values it did not find.
export async function checkModel(server, { requestImpl = loopbackRequest } = {}) {
  if (!server.model) return { ok: false, reason: 'no-model', missed: [] };
  let content;
  try {
    const { status, text } = await call(server, '/v1/chat/completions', {
      method: 'POST',
      timeoutMs: server.timeoutMs,
      requestImpl,
      body: {
        model: server.model,
        messages: [
          { role: 'system', content: INSTRUCTIONS },
          { role: 'user', content: SAMPLE_TEXT },
        ],
        temperature: 0,
        stream: false,
        max_tokens: 512,
      },
    });
    if (status < 200 || status > 299) {
      if (status !== 503 && CONTEXT_TROUBLE.test(text)) return { ok: false, reason: 'context-length', missed: [] };
      if (status === 404) return { ok: false, reason: 'model-missing', missed: [] };
      return { ok: false, reason: statusReason(status), missed: [] };
    }
    content = parseJson(text)?.choices?.[0]?.message?.content;
  } catch (error) {
    return { ok: false, reason: error.reason ?? 'bad-answer', missed: [] };
  }
  const texts = foundTexts(content);
  if (texts === null) return { ok: false, reason: 'bad-format', missed: [] };
  const missed = SAMPLE_VALUES.filter((sample) => !texts.some((text) => sample.found(text)));
  const names = missed.map((sample) => sample.value);
  if (missed.some((sample) => sample.key)) return { ok: false, reason: 'missed-fixture', missed: names };
  return { ok: true, missed: names };
}

// Asks the model for one token so that the server loads it. Resolves to null when it
// answered, else to the reason.
export async function warmUp(server, { requestImpl = loopbackRequest } = {}) {
  try {
    const { status } = await call(server, '/v1/chat/completions', {
      method: 'POST',
      timeoutMs: server.timeoutMs,
      requestImpl,
      body: { model: server.model, messages: [{ role: 'user', content: 'Hi' }], max_tokens: 1, stream: false },
    });
    return status >= 200 && status <= 299 ? null : statusReason(status);
  } catch (error) {
    return error.reason ?? 'bad-answer';
  }
}

export function modelServer(detectionOrQuery) {
  return {
    root: normalizeModelServerUrl(detectionOrQuery.baseUrl),
    model: detectionOrQuery.model,
    apiKey: detectionOrQuery.apiKey,
    timeoutMs: detectionOrQuery.timeoutMs,
  };
}
