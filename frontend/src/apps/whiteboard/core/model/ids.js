// Element ids: 21 characters of a 64-character alphabet. The bytes come from
// the platform's cryptographic source; a host without `crypto` offers
// `wbHostRandomBytes(n)` (an array of n bytes) instead.

export const ID_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
export const ID_LENGTH = 21;
const ID_PATTERN = /^[A-Za-z0-9_-]{21}$/;

export function isValidId(value) {
  return typeof value === "string" && ID_PATTERN.test(value);
}

export function randomBytes(n) {
  const c = globalThis.crypto;
  if (c && typeof c.getRandomValues === "function") return Array.from(c.getRandomValues(new Uint8Array(n)));
  if (typeof globalThis.wbHostRandomBytes === "function") {
    const bytes = globalThis.wbHostRandomBytes(n);
    if (!bytes || bytes.length !== n) throw new Error("the host gave no random bytes");
    return Array.from(bytes);
  }
  throw new Error("no cryptographic random source");
}

export function newId() {
  let id = "";
  for (const byte of randomBytes(ID_LENGTH)) id += ID_ALPHABET[byte % 64];
  return id;
}

// A draw in [0, 1) from the platform's source, for callers without a seed.
export function platformRandom() {
  const b = randomBytes(4);
  return (((b[0] << 24) >>> 0) + (b[1] << 16) + (b[2] << 8) + b[3]) / 4294967296;
}

// Park–Miller minimal standard generator. The product stays below 2^46, so
// doubles hold it exactly (as 64-bit integers would).
export function seededRandom(seed) {
  const M = 2147483647;
  let state = Math.max(1, Math.floor(Math.abs(seed)) % M);
  return () => {
    state = (state * 16807) % M;
    return (state - 1) / 2147483646;
  };
}

export function idMakerFrom(random) {
  return () => {
    let id = "";
    for (let i = 0; i < ID_LENGTH; i++) id += ID_ALPHABET[Math.floor(random() * 64)];
    return id;
  };
}

export function nonceFrom(random) {
  return Math.floor(random() * 2147483648);
}
