// Keys, signatures and secrets of the agent API.
import crypto from 'node:crypto';

export const SIGNED_PREFIX = {
  session: 'wendmark-agent-session',
  network: 'wendmark-agent-network',
  ws: 'wendmark-agent-ws',
};

// The text an agent signs: prefix, machine id and timestamp, one per line,
// without a trailing line feed.
export const signedText = (prefix, machineId, ts) => `${prefix}\n${machineId}\n${ts}`;

// Strict URL-safe Base64 without padding: only the alphabet, the exact length
// for `bytes`, and the canonical form (unused trailing bits zero).
export function decodeBase64Url(text, bytes) {
  if (typeof text !== 'string' || text.length !== Math.ceil((bytes * 4) / 3) || !/^[A-Za-z0-9_-]*$/.test(text)) return null;
  const buf = Buffer.from(text, 'base64url');
  if (buf.length !== bytes || buf.toString('base64url') !== text) return null;
  return buf;
}

// An Ed25519 public key object from its 32 raw bytes in URL-safe Base64, or
// null when the text is not such a key.
export function ed25519PublicKey(text) {
  if (!decodeBase64Url(text, 32)) return null;
  try {
    return crypto.createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: text }, format: 'jwk' });
  } catch {
    return null;
  }
}

// Verifies a URL-safe Base64 signature of `text` with the key object.
export function verifySignature(publicKey, text, sigText) {
  const sig = decodeBase64Url(sigText, 64);
  if (!sig) return false;
  try {
    return crypto.verify(null, Buffer.from(text, 'utf8'), publicKey, sig);
  } catch {
    return false;
  }
}

// A fresh random secret of 32 URL-safe characters (24 random bytes).
export const randomSecret = () => crypto.randomBytes(24).toString('base64url');

export const sha256 = (text) => crypto.createHash('sha256').update(String(text), 'utf8').digest();

// The first item whose stored SHA-256 (a 32-byte Buffer from `hashOf`) is the
// hash of `secret`. Every item is compared, in constant time each, so the
// time taken does not depend on where or whether the secret matched.
export function findBySecret(items, secret, hashOf) {
  const h = sha256(secret);
  let found = null;
  for (const item of items) {
    if (crypto.timingSafeEqual(hashOf(item), h) && found === null) found = item;
  }
  return found;
}

// Signing helpers for tests and tools that play the agent.
const PKCS8_ED25519_PREFIX = Buffer.from('302e020100300506032b657004220420', 'hex');

export function privateKeyFromSeed(seed) {
  return crypto.createPrivateKey({ key: Buffer.concat([PKCS8_ED25519_PREFIX, seed]), format: 'der', type: 'pkcs8' });
}

export const publicKeyText = (privateKey) => crypto.createPublicKey(privateKey).export({ format: 'jwk' }).x;

export const sign = (privateKey, text) => crypto.sign(null, Buffer.from(text, 'utf8'), privateKey).toString('base64url');
