// Cloaks a prompt: finds its private values (built-in detection, or the user's local
// model merged with the built-in patterns), replaces each by its twin, a broader term
// or nothing as the category's strategy says, and records what was done.
import { GENERAL_TERMS } from './twins.mjs';
import { KINDS, detectBuiltinAsync, entityMatcher, resolveOverlaps } from './recognizers.mjs';
import { PROMPT_NEW_PAIRS, TextIndex } from './twin-map.mjs';
import { loopbackRequest } from './loopback-client.mjs';
import { modelServer } from './model-server.mjs';

// The kind each category a local model reports stands for, by its name in lower case
// without separators ("ipAddress", "ip_address" and "IP address" alike). A kind that
// names a category of the dashboard takes that category's strategy; anything else is a
// custom value.
const MODEL_CATEGORY_KINDS = {
  name: 'name',
  person: 'name',
  fullname: 'name',
  email: 'email',
  emailaddress: 'email',
  phone: 'phone',
  phonenumber: 'phone',
  telephone: 'phone',
  location: 'location',
  place: 'location',
  address: 'location',
  financial: 'card',
  card: 'card',
  cardnumber: 'card',
  creditcard: 'card',
  iban: 'iban',
  ip: 'ip',
  ipaddress: 'ip',
  age: 'age',
  birthdate: 'birthDate',
  dateofbirth: 'birthDate',
  dob: 'birthDate',
  weight: 'weight',
  bodyweight: 'weight',
  medicalcondition: 'condition',
  condition: 'condition',
  medical: 'condition',
  diagnosis: 'condition',
  health: 'condition',
  gender: 'gender',
  sex: 'gender',
  idnumber: 'idNumber',
  id: 'idNumber',
  nationalid: 'idNumber',
  ssn: 'ssn',
  passport: 'passport',
  passportnumber: 'passport',
  account: 'account',
  accountnumber: 'account',
  bankaccount: 'account',
  secret: 'secret',
  password: 'secret',
  apikey: 'secret',
  token: 'secret',
  key: 'secret',
  credential: 'secret',
  credentials: 'secret',
};

// Kinds only a local model reports, beside the built-in model's: gender, and an ID
// number of no type the built-in model knows (its twin keeps its shape, like an
// account number's).
const MODEL_KINDS = {
  gender: { category: 'gender', label: 'Gender', twinKind: 'custom', general: 'a gender' },
  idNumber: { category: 'idNumber', label: 'ID number', twinKind: 'account', general: 'an ID number' },
};

const INSTRUCTIONS =
  'List every piece of personal data in the user\'s text. Answer with JSON only, in the form ' +
  '{"entities":[{"text":"<exact text as written>","category":"<name|email|phone|location|financial|ipAddress|age|weight|' +
  'medicalCondition|gender|idNumber|secret|other>"}]}. ' +
  'age: an age or a date of birth; weight: a body weight; medicalCondition: an illness, disorder or diagnosis; ' +
  'gender: a word that gives a person\'s gender or sex; idNumber: an ID, passport, social security, tax or account number; ' +
  'secret: a password, API key, access token, private key or any other credential.';

// The kind a model's category stands for ('custom' for any other).
export function modelKind(category) {
  return MODEL_CATEGORY_KINDS[String(category ?? '').toLowerCase().replace(/[^a-z]/g, '')] ?? 'custom';
}

export class LocalModelError extends Error {
  constructor(reason) {
    super(reason);
    this.reason = reason;
  }
}

// Reads the values a model reported: [{ text, category }].
export function modelFindings(content) {
  if (typeof content !== 'string') return null;
  const unfenced = content.replace(/```(?:json)?/gi, '').trim();
  let parsed;
  try {
    parsed = JSON.parse(unfenced);
  } catch {
    const start = unfenced.search(/[[{]/);
    const end = Math.max(unfenced.lastIndexOf('}'), unfenced.lastIndexOf(']'));
    try {
      parsed = start >= 0 && end > start ? JSON.parse(unfenced.slice(start, end + 1)) : undefined;
    } catch {
      parsed = undefined;
    }
  }
  const items = Array.isArray(parsed) ? parsed : parsed?.entities;
  if (!Array.isArray(items)) return null;
  return items
    .map((item) => (typeof item === 'string' ? { text: item } : { text: item?.text ?? item?.value, category: item?.category }))
    .filter((item) => typeof item.text === 'string' && item.text.trim().length > 1);
}

// Asks the local model for the private values of a text. Throws LocalModelError.
export async function askLocalModel(text, engine, { requestImpl = loopbackRequest, timeoutMs = engine.timeoutMs } = {}) {
  const server = modelServer(engine);
  const headers = { accept: 'application/json', 'content-type': 'application/json' };
  if (server.apiKey) headers.authorization = `Bearer ${server.apiKey}`;
  let answer;
  try {
    answer = await requestImpl(`${server.root}/v1/chat/completions`, {
      method: 'POST',
      headers,
      timeoutMs,
      maxBytes: 4 * 1024 * 1024,
      body: JSON.stringify({
        model: server.model,
        messages: [
          { role: 'system', content: INSTRUCTIONS },
          { role: 'user', content: text },
        ],
        temperature: 0,
        stream: false,
      }),
    });
  } catch (error) {
    throw new LocalModelError(error?.code === 'ETIMEDOUT' ? 'timeout' : 'unreachable');
  }
  if (answer.status < 200 || answer.status > 299) throw new LocalModelError(`http-${answer.status}`);
  let content;
  try {
    content = JSON.parse(answer.text)?.choices?.[0]?.message?.content;
  } catch {
    content = undefined;
  }
  const found = modelFindings(content);
  if (found === null) throw new LocalModelError('bad-format');
  return found;
}

// Every place where a reported value occurs in the text, as findings.
function locate(text, reported) {
  const findings = [];
  for (const { text: value, category } of reported) {
    const kind = modelKind(category);
    let from = 0;
    for (;;) {
      const at = text.indexOf(value, from);
      if (at < 0) break;
      findings.push({ start: at, end: at + value.length, kind, text: value });
      from = at + value.length;
    }
  }
  return findings;
}

function categoryOf(finding) {
  return finding.kind === 'custom' ? 'custom' : (KINDS[finding.kind] ?? MODEL_KINDS[finding.kind])?.category ?? 'custom';
}

const labelOf = (kind) => (KINDS[kind] ?? MODEL_KINDS[kind])?.label ?? 'Custom';

export class Protector {
  #features;
  #getTwins;
  #requestImpl;
  #modelTimeoutCapMs;
  #logger;
  #matcherFor = { source: null, match: null };

  // features: the Features object; getTwins(): the current TwinMap.
  #maxNewPairs;
  #sliceMs;
  #pause;

  // maxNewPairs: new twins one prompt may make (values past it are generalized);
  // sliceMs: how long a cloak may hold the event loop before it gives others a turn.
  constructor({
    features,
    getTwins,
    requestImpl = loopbackRequest,
    modelTimeoutCapMs = Infinity,
    logger,
    maxNewPairs = PROMPT_NEW_PAIRS,
    sliceMs = 8,
    pause = () => new Promise((resolve) => setImmediate(resolve)),
  }) {
    this.#maxNewPairs = maxNewPairs;
    this.#sliceMs = sliceMs;
    this.#pause = pause;
    this.#features = features;
    this.#getTwins = getTwins;
    this.#requestImpl = requestImpl;
    this.#modelTimeoutCapMs = modelTimeoutCapMs;
    this.#logger = logger;
  }

  #entityMatch() {
    const entries = this.#features.allEntities;
    if (this.#matcherFor.source !== entries) {
      this.#matcherFor = { source: entries, match: entityMatcher(entries) };
    }
    return this.#matcherFor.match;
  }

  // Detects in one text. Resolves to { findings, fallback? } where fallback names why
  // the local model was not used.
  async detect(text) {
    const matchEntities = this.#entityMatch();
    const builtin = await detectBuiltinAsync(text, { matchEntities, sliceMs: this.#sliceMs, pause: this.#pause });
    const engine = this.#features.localEngine;
    if (!engine) return { findings: builtin, engine: 'builtin' };
    try {
      const reported = await askLocalModel(text, engine, {
        requestImpl: this.#requestImpl,
        timeoutMs: Math.min(engine.timeoutMs, this.#modelTimeoutCapMs),
      });
      const findings = resolveOverlaps([...builtin, ...locate(text, reported)]).map((finding) => ({
        ...finding,
        text: text.slice(finding.start, finding.end),
      }));
      return { findings, engine: 'local' };
    } catch (error) {
      if (!(error instanceof LocalModelError)) throw error;
      this.#logger?.warn(`the local model did not detect (${error.reason}); the built-in model was used`);
      return { findings: builtin, engine: 'builtin', fallback: error.reason };
    }
  }

  // Cloaks the texts of one prompt. Resolves to { parts, items, fallback, draft };
  // items are [{ kind, category, label, original, twin, strategy, added }] for every
  // value replaced (added: its twin is new with this prompt). The prompt's new twins
  // join the map at once, or with hold only once the caller commits outcome.draft
  // (or never, when it discards it). A value that gets no twin (none fits, or the
  // prompt made as many new ones as it may) is generalized, never left as it is.
  async cloak(parts, { hold = false } = {}) {
    const strategy = this.#features.detection.strategy ?? {};
    const context = parts.join('\n');
    const index = await TextIndex.build(context, { sliceMs: this.#sliceMs, pause: this.#pause });
    const draft = this.#getTwins().draft({ context: index, maxNew: this.#maxNewPairs });
    const items = [];
    const out = [];
    let fallback;
    let capped = 0;
    try {
      let sliceStart = performance.now();
      for (const text of parts) {
        const detected = await this.detect(text);
        fallback ??= detected.fallback;
        const pieces = [];
        let from = 0;
        for (const finding of detected.findings) {
          if (performance.now() - sliceStart >= this.#sliceMs) {
            await this.#pause();
            sliceStart = performance.now();
          }
          const category = categoryOf(finding);
          let choice = category === 'custom' ? 'cloak' : strategy[category] ?? 'cloak';
          if (choice === 'keep') continue;
          let replacement;
          let added = false;
          if (choice === 'cloak') {
            const fixed = finding.entity?.substitute || undefined;
            const made = draft.twinFor(MODEL_KINDS[finding.kind]?.twinKind ?? finding.kind, finding.text, { fixed });
            if (made) {
              replacement = made.twin;
              added = made.added;
            } else {
              choice = 'generalize';
              capped += 1;
            }
          }
          if (choice === 'generalize') replacement = GENERAL_TERMS[finding.kind] ?? MODEL_KINDS[finding.kind]?.general ?? GENERAL_TERMS.custom;
          pieces.push(text.slice(from, finding.start), replacement);
          from = finding.end;
          items.push({
            kind: finding.kind,
            category,
            label: finding.entity?.category && finding.entity.category !== 'Custom' ? finding.entity.category : labelOf(finding.kind),
            original: finding.text,
            twin: replacement,
            strategy: choice,
            added,
          });
        }
        pieces.push(text.slice(from));
        out.push(pieces.join(''));
      }
    } catch (error) {
      draft.discard();
      throw error;
    }
    if (capped) this.#logger?.warn(`${capped} values of one prompt were generalized: no more new twins fitted`);
    if (!hold) draft.commit();
    return { parts: out, items, fallback, draft };
  }
}
