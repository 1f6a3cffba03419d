// IP addresses. Left alone: version numbers ("v1.2.3.4", "version 4.17.21.1",
// "pkg@1.2.3.4"), the loopback, unspecified and broadcast addresses and netmasks,
// which say nothing about anyone.
import net from 'node:net';
import { before, summarize } from './find-common.mjs';

const OCTET = '(?:25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)';
const IPV4 = new RegExp(`(?<![\\d.])(?:${OCTET}\\.){3}${OCTET}(?!\\.?\\d)`, 'g');
const IPV6 = /(?<![\p{L}\p{N}:])[0-9A-Fa-f]{0,4}(?::[0-9A-Fa-f]{0,4}){2,7}(?![\p{L}\p{N}:])/gu;
const VERSION_CUE =
  /(?:\bv|\b(?:upgrad|downgrad|updat|migrat|bump)\w*\s(?:[\w-]+\s){0,2}(?:from|to)\s|\bversion\s?|\bver\.?\s?|\brelease\s?|\brelease[sd]?\s(?:of\s)?|\bbuild\s?|\bfirmware\s?|\bupdate\s?(?:to\s)?|\bupgrade\s?(?:to\s)?|\bbump(?:ed)?\s(?:to\s)?|@|==|~=|>=|<=|\^|~)$/i;

const LOGIN = /^(?:root|admin|administrator|ubuntu|ec2-user|azureuser|user|pi|git|deploy|postgres|centos|debian|vagrant|oracle|ops)$/i;

// "pkg@1.2.3.4" is a version; "user:pw@10.0.0.5" and "root@10.0.0.5:22" are hosts.
function atHost(text, start, end) {
  if (text[start - 1] !== '@') return false;
  const token = before(text, start - 1, 80).split(/\s/).pop();
  return token.includes(':') || token.includes('/') || /^[:/]/.test(text.slice(end, end + 1)) || LOGIN.test(token);
}

function notPersonalV4(value) {
  const [first] = value.split('.');
  return first === '0' || first === '127' || value === '255.255.255.255' || value.startsWith('255.');
}

function notPersonalV6(value) {
  const compact = value.toLowerCase();
  return compact === '::' || compact === '::1' || /^0{0,4}(?::0{0,4}){6}:0{0,3}[01]$/.test(compact);
}

export function* findIps(text, summary) {
  const holds = summarize(text, summary);
  let lastVersionEnd = -1;
  for (const match of holds.digit ? text.matchAll(IPV4) : []) {
    yield null;
    const start = match.index;
    const end = start + match[0].length;
    if (notPersonalV4(match[0])) continue;
    const cue = before(text, start, 30);
    // A version after a version word, a pin ("@", "=="), a pre-release suffix ("-beta"),
    // or right after another version ("from 1.2.3.4 to 1.2.3.5").
    const version =
      (VERSION_CUE.test(cue) && !atHost(text, start, end)) || /^[-+][A-Za-z]/.test(text.slice(end, end + 2)) ||
      (lastVersionEnd >= 0 && /^\s{1,2}(?:to|->|→|and|or|vs\.?|over)\s{1,2}$/i.test(text.slice(lastVersionEnd, start)));
    if (version) {
      lastVersionEnd = end;
      continue;
    }
    yield { start, end, kind: 'ip' };
  }
  if (!holds.colon) return;
  for (const match of text.matchAll(IPV6)) {
    const value = match[0];
    yield null;
    if (!/[0-9a-f]/i.test(value) || !value.includes('::') && value.split(':').length !== 8) continue;
    if (net.isIPv6(value) && !notPersonalV6(value)) yield { start: match.index, end: match.index + value.length, kind: 'ip' };
  }
}
