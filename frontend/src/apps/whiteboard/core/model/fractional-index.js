// Fractional z-order keys: base-62 texts that compare as plain strings, with
// a key between any two keys and after any key.

export const DIGITS = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
const KEY_PATTERN = /^[0-9A-Za-z]+$/;

function q(s) {
  return `"${s}"`;
}

function check(key, what) {
  if (typeof key !== "string" || !KEY_PATTERN.test(key)) {
    throw new Error(`fractional-index: ${what} must be a non-empty base-62 key, got ${q(key)}`);
  }
}

function increment(key) {
  if (key === "") return "z";
  const chars = [...key];
  for (let i = chars.length - 1; i >= 0; i--) {
    const d = DIGITS.indexOf(chars[i]);
    if (d < 61) {
      chars[i] = DIGITS[d + 1];
      return chars.join("");
    }
    chars[i] = "0";
  }
  return key + "1" + "0".repeat(key.length - 1);
}

function successor(key) {
  const next = increment(key);
  return next.endsWith("0") ? increment(next) : next;
}

function predecessor(key) {
  for (let i = key.length - 1; i >= 0; i--) {
    const d = DIGITS.indexOf(key[i]);
    if (d > 0) return key.slice(0, i) + DIGITS[d - 1];
  }
  throw new Error(`fractional-index: no base-62 key exists below ${q(key)}`);
}

function middle(ca, cb) {
  return DIGITS[Math.floor((DIGITS.indexOf(ca) + DIGITS.indexOf(cb)) / 2)];
}

export function keyBetween(a, b) {
  const hasA = a !== null && a !== undefined;
  const hasB = b !== null && b !== undefined;
  if (hasA) check(a, "lower bound");
  if (hasB) check(b, "upper bound");
  if (!hasA && !hasB) return "a0";
  if (!hasA) return predecessor(b);
  if (!hasB) return successor(a);
  if (!(a < b)) throw new Error(`fractional-index: expected lower < upper, got ${q(a)} >= ${q(b)}`);
  let p = 0;
  while (p < a.length && p < b.length && a[p] === b[p]) p++;
  if (p === a.length) {
    const r = b.slice(p);
    if (r[0] === "0") {
      if (r.length === 1) throw new Error(`fractional-index: no base-62 key between ${q(a)} and ${q(b)}`);
      return a + "0" + predecessor(r.slice(1));
    }
    if (r[0] === "1") return a + "0z";
    return a + middle("0", r[0]);
  }
  const ca = a[p];
  const cb = b[p];
  if (DIGITS.indexOf(cb) - DIGITS.indexOf(ca) >= 2) return a.slice(0, p) + middle(ca, cb);
  return a.slice(0, p + 1) + successor(a.slice(p + 1));
}

export function keyAfter(a) {
  check(a, "key");
  return successor(a);
}
