// Passwords and keys pasted with code and config: cloud access keys and provider tokens
// by their known prefixes, PEM private key blocks, JWTs, the password of a URL
// ("postgres://app:s3cret@db"), the value of a password= or PASSWORD: assignment, and a
// long high-entropy value after a key-like name (api_key, client_secret, token).
// Every pattern starts only where a token starts, so a long token is read once.
import { after, summarize } from './find-common.mjs';

const TOKEN_START = '(?<![A-Za-z0-9_-])';
const TOKEN_END = '(?![A-Za-z0-9_-])';

// Provider tokens: a prefix no ordinary word has, then a body of a known shape.
const PREFIXED = new RegExp(
  TOKEN_START +
    '(?:(?:AKIA|ASIA|ABIA|ACCA|AROA|AIDA)[A-Z0-9]{16}' + // cloud access key ids
    '|gh[pousr]_[A-Za-z0-9]{36,251}|github_pat_[A-Za-z0-9_]{22,240}' +
    '|glpat-[A-Za-z0-9_-]{20,64}' +
    '|xox[abprse]-[A-Za-z0-9-]{10,250}' +
    '|(?:sk|rk|pk)_(?:live|test)_[A-Za-z0-9]{16,247}' +
    '|sk-(?:proj-|svcacct-|admin-|ant-(?:api|admin)\\d\\d-)?[A-Za-z0-9_-]{20,200}' +
    '|AIza[0-9A-Za-z_-]{35}' +
    '|npm_[A-Za-z0-9]{36}|pypi-AgEIcHlwaS5vcmc[A-Za-z0-9_-]{50,300}' +
    '|SG\\.[A-Za-z0-9_-]{22}\\.[A-Za-z0-9_-]{43}' +
    '|hf_[A-Za-z0-9]{30,40}|dop_v1_[a-f0-9]{64}|shp(?:at|ca|pa|ss)_[a-fA-F0-9]{32}' +
    '|(?:eyJ[A-Za-z0-9_-]{8,4000})\\.(?:eyJ[A-Za-z0-9_-]{8,8000})\\.[A-Za-z0-9_-]{8,2000}' + // JWT
    ')' +
    TOKEN_END,
  'g',
);

const PEM_BEGIN = /-----BEGIN ((?:RSA |EC |DSA |OPENSSH |ENCRYPTED |PGP )?PRIVATE KEY(?: BLOCK)?)-----/g;
const PEM_MAX = 64 * 1024;

// scheme://user:password@host — the password alone.
const URL_PASSWORD = /(?<![A-Za-z0-9+.-])[A-Za-z][A-Za-z0-9+.-]{1,20}:\/\/[^\s:/@]{0,128}:([^\s/@]{1,256})@(?=[A-Za-z0-9[])/dg;

// name = value, name: value, "name": "value", name => value, NAME=value.
const ASSIGNMENT =
  /(?<![A-Za-z0-9_.-])["']?([A-Za-z_][A-Za-z0-9_.-]{0,63})["']?[ \t]{0,4}(?:=>|:=|=|:)[ \t]{0,4}(?:"([^"\n]{1,512})"|'([^'\n]{1,512})'|([^\s"'`,;)}\]]{1,512}))/g;
// Names written together count too ("dbPassword", "PGPASSWORD", "userPwd"); the
// shell's own PWD and OLDPWD hold a folder.
const PASSWORD_NAME =
  /(?:^|[_.-])(?:pass(?:word|wd|phrase)?|pwd|passw|kennwort|passwort|mot_?de_?passe|contraseña|wachtwoord)$|^(?:password|passwd|pwd)[_.-]?(?:\d|$)|(?:pass(?:word|wd|phrase)|passwort|kennwort|wachtwoord)$/i;
const CAMEL_PASSWORD = /(?<=[a-z\d])Pwd$/;
const SHELL_FOLDER = /^(?:OLD)?PWD$/;
const KEY_NAME =
  /(?:secret|token|api[_.-]?key|apikey|access[_.-]?key|private[_.-]?key|auth[_.-]?key|client[_.-]?secret|credentials?|signing[_.-]?key|encryption[_.-]?key|session[_.-]?key|bearer|webhook[_.-]?secret)$/i;
// Values that stand for a password rather than being one.
const PLACEHOLDER =
  /^(?:\$|%|\{|<|\[|process\.env|os\.environ|env\(|getenv|secrets?\.|vault:|\*+$|x+$|\.+$|null$|none$|nil$|undefined$|true$|false$|required$|optional$|string$|str$|changeme$|your[_-]|example|redacted|hidden|\?+$)/i;

// Shannon entropy in bits per character.
export function entropy(value) {
  const counts = new Map();
  for (const char of value) counts.set(char, (counts.get(char) ?? 0) + 1);
  let bits = 0;
  for (const count of counts.values()) {
    const p = count / value.length;
    bits -= p * Math.log2(p);
  }
  return bits;
}

export function looksRandom(value) {
  if (value.length < 16 || /\s/.test(value)) return false;
  const classes = [/[a-z]/, /[A-Z]/, /\d/, /[^A-Za-z0-9]/].filter((pattern) => pattern.test(value)).length;
  return classes >= 2 && /\d/.test(value) && entropy(value) >= 3.2;
}

function* prefixed(text) {
  for (const match of text.matchAll(PREFIXED)) yield { start: match.index, end: match.index + match[0].length, kind: 'secret' };
}

function* pemBlocks(text) {
  for (const match of text.matchAll(PEM_BEGIN)) {
    yield null;
    const footer = `-----END ${match[1]}-----`;
    const end = text.indexOf(footer, match.index + match[0].length);
    if (end < 0 || end - match.index > PEM_MAX) {
      // A block cut short: everything to the end of the text (or the limit) is the key.
      const stop = Math.min(text.length, match.index + PEM_MAX);
      yield { start: match.index, end: stop, kind: 'secret' };
      continue;
    }
    yield { start: match.index, end: end + footer.length, kind: 'secret' };
  }
}

function* urlPasswords(text) {
  for (const match of text.matchAll(URL_PASSWORD)) {
    const [start, end] = match.indices[1];
    yield PLACEHOLDER.test(match[1]) ? null : { start, end, kind: 'secret' };
  }
}

function* assignments(text, { otherWords }) {
  for (const match of text.matchAll(ASSIGNMENT)) {
    yield null;
    const name = match[1];
    const group = match[2] !== undefined ? 2 : match[3] !== undefined ? 3 : 4;
    const value = match[group];
    if (value.length < 3 || SHELL_FOLDER.test(name) || !(PASSWORD_NAME.test(name) || CAMEL_PASSWORD.test(name) || KEY_NAME.test(name)) || PLACEHOLDER.test(value)) continue;
    // The value ends the match, before its closing quote if it has one.
    const end = match.index + match[0].length - (group === 4 ? 0 : 1);
    const start = end - value.length;
    if (PASSWORD_NAME.test(name) || CAMEL_PASSWORD.test(name)) {
      // "Password: reset it" in prose names no password; a word of the dictionary
      // after a bare colon is taken for prose.
      if (group === 4 && /^\p{Ll}+$/u.test(value) && otherWords?.has(value)) continue;
      if (/^\d{1,2}$/.test(value)) continue;
      yield { start, end, kind: 'secret' };
    } else if (KEY_NAME.test(name) && looksRandom(value)) {
      yield { start, end, kind: 'secret' };
    }
  }
}

// "my password is hunter2", "the password is: Tr0ub4dor&3".
const PASSWORD_IS = /\b(?:password|passcode|passwort|mot de passe|contraseña|wachtwoord)\s(?:is|was|ist|est|es|=)\s{1,2}:?\s{0,2}([^\s"'`,;]{3,128})/dgi;
function* passwordsInProse(text, { otherWords }) {
  for (const match of text.matchAll(PASSWORD_IS)) {
    yield null;
    const value = match[1].replace(/[.!?]$/, '');
    if (PLACEHOLDER.test(value) || (/^\p{Ll}+$/u.test(value) && otherWords?.has(value))) continue;
    const [start] = match.indices[1];
    yield { start, end: start + value.length, kind: 'secret' };
  }
}

// How the words of a text holding a provider token begin ("AKIA…", "ghp_…", "eyJ…").
const TOKEN_LEADS = ['akia', 'asia', 'abia', 'acca', 'aroa', 'aida', 'gh', 'github', 'glpat', 'xox', 'sk', 'rk', 'pk', 'aiza', 'npm', 'pypi', 'sg', 'hf', 'dop', 'shp', 'eyj'];
// Parts of every name PASSWORD_NAME or KEY_NAME accepts ("dbPassword", "api_key").
const NAME_PARTS = ['pass', 'pwd', 'kennwort', 'contrase', 'wachtwoord', 'secret', 'token', 'key', 'credential', 'bearer'];
const PROSE_WORDS = ['password', 'passcode', 'passwort', 'passe', 'contraseña', 'wachtwoord'];

export function* findSecrets(text, libs = {}, summary = undefined) {
  const holds = summarize(text, summary);
  if (holds.hasPrefix(TOKEN_LEADS)) yield* prefixed(text);
  if (text.includes('-----BEGIN ')) yield* pemBlocks(text);
  if (text.includes('://')) yield* urlPasswords(text);
  if ((holds.assign || holds.colon) && holds.hasPart(NAME_PARTS)) yield* assignments(text, libs);
  if (holds.hasAny(PROSE_WORDS)) yield* passwordsInProse(text, libs);
}

