// Addresses on this computer: 127.0.0.0/8, ::1 (also as an IPv4-mapped address), and
// the name localhost.
import net from 'node:net';

const loopback = new net.BlockList();
loopback.addSubnet('127.0.0.0', 8, 'ipv4');
loopback.addAddress('::1', 'ipv6');
loopback.addSubnet('::ffff:127.0.0.0', 104, 'ipv6');

export function isLoopbackAddress(address) {
  const bare = address.startsWith('[') && address.endsWith(']') ? address.slice(1, -1) : address;
  const family = net.isIP(bare);
  if (family === 4) return loopback.check(bare, 'ipv4');
  if (family === 6) return loopback.check(bare, 'ipv6');
  return false;
}

export function isLoopbackHost(hostname) {
  return hostname.toLowerCase() === 'localhost' || isLoopbackAddress(hostname);
}

export class ModelServerAddressError extends Error {
  constructor(message, reason) {
    super(message);
    this.reason = reason;
  }
}

// Checks a model server's base address and returns it without trailing slashes or a
// trailing "/v1". Throws ModelServerAddressError with reason "not-loopback" or
// "bad-address".
export function normalizeModelServerUrl(text) {
  if (typeof text !== 'string' || text.trim() === '') {
    throw new ModelServerAddressError('the model server address is missing', 'bad-address');
  }
  let url;
  try {
    url = new URL(text.trim());
  } catch {
    throw new ModelServerAddressError('the model server address is not a URL', 'bad-address');
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') {
    throw new ModelServerAddressError('the model server address must start with http:// or https://', 'bad-address');
  }
  if (url.username || url.password || url.search || url.hash) {
    throw new ModelServerAddressError('the model server address must not carry a user, query or fragment', 'bad-address');
  }
  if (!isLoopbackHost(url.hostname)) {
    throw new ModelServerAddressError(
      'the model server must be on this computer (127.0.0.1, localhost or ::1)',
      'not-loopback',
    );
  }
  const pathname = url.pathname.replace(/\/+$/, '').replace(/\/v1$/, '');
  return `${url.protocol}//${url.host}${pathname}`;
}
