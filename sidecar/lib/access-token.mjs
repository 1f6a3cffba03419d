// The access token every request must carry (Authorization: Bearer <token>) when the
// application gave the sidecar one. Compared in constant time: digests of equal length,
// so neither the content nor the length of the token leaks through timing.
import { createHash, timingSafeEqual } from 'node:crypto';

const digest = (text) => createHash('sha256').update(text, 'utf8').digest();

// Returns a check of a request's headers: true when it carries the token. Without a
// token every request passes (a sidecar started by hand for development).
export function bearerCheck(token) {
  if (!token) return () => true;
  const expected = digest(token);
  return (headers) => {
    const given = headers.authorization;
    if (typeof given !== 'string' || !given.startsWith('Bearer ')) return false;
    return timingSafeEqual(digest(given.slice('Bearer '.length)), expected);
  };
}
