// Element ids and their prefixes: agents may name an element by any unique
// prefix of six characters or more; boards are shown with the shortest
// unambiguous prefixes.
import { isAddressable, joinList } from "./aes-common.js";

export const MIN_PREFIX = 6;

function byteCompare(a, b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

function commonPrefix(a, b) {
  const n = Math.min(a.length, b.length);
  let i = 0;
  while (i < n && a.charCodeAt(i) === b.charCodeAt(i)) i++;
  return i;
}

// The addressable ids of a board, sorted by bytes, with a set for exact
// look-ups.
export class IdIndex {
  constructor(records) {
    const ids = [];
    for (const r of records) if (isAddressable(r) && typeof r.id === "string") ids.push(r.id);
    this.sorted = [...new Set(ids)].sort(byteCompare);
    this.exact = new Set(this.sorted);
  }

  // The first position whose id is not below the text.
  lowerBound(text) {
    let lo = 0;
    let hi = this.sorted.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.sorted[mid] < text) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  shortIds() {
    if (!this.shortMap) this.shortMap = shortIdsOf(this.sorted);
    return this.shortMap;
  }

  withPrefix(prefix) {
    const out = [];
    for (let i = this.lowerBound(prefix); i < this.sorted.length && this.sorted[i].startsWith(prefix); i++) out.push(this.sorted[i]);
    return out;
  }
}

export function shortIdsOf(sortedIds) {
  const out = new Map();
  for (let i = 0; i < sortedIds.length; i++) {
    const id = sortedIds[i];
    const before = i > 0 ? commonPrefix(id, sortedIds[i - 1]) + 1 : 0;
    const after = i + 1 < sortedIds.length ? commonPrefix(id, sortedIds[i + 1]) + 1 : 0;
    out.set(id, id.slice(0, Math.min(id.length, Math.max(MIN_PREFIX, before, after))));
  }
  return out;
}

// The map from every addressable id of the records to its short prefix.
export function shortIds(records) {
  return shortIdsOf(new IdIndex(records).sorted);
}

// {id} for an id or a unique prefix, else {reason, message, suggestion?}.
export function resolveIdPrefix(prefix, index) {
  if (typeof prefix !== "string" || prefix === "") {
    return { reason: "invalid", message: "Element ids are strings — use the id (or its first 6+ characters) from a board read." };
  }
  if (index.exact.has(prefix)) return { id: prefix };
  if (prefix.length < MIN_PREFIX) {
    return { reason: "short", message: `Element id '${prefix}' is too short — use at least ${MIN_PREFIX} characters.` };
  }
  const matches = index.withPrefix(prefix);
  if (matches.length === 1) return { id: matches[0] };
  if (matches.length > 1) {
    const shown = matches.slice(0, 3).map((m) => `'${m}'`);
    const list = matches.length > 3 ? `${shown.join(", ")} and ${matches.length - 3} more` : joinList(shown, "and");
    return { reason: "ambiguous", message: `Element id '${prefix}' is ambiguous: it matches ${list} — use more characters.` };
  }
  let best = null;
  let bestLength = 1;
  for (const id of index.sorted) {
    const n = commonPrefix(prefix, id);
    if (n > bestLength) {
      best = id;
      bestLength = n;
    }
  }
  if (best === null) {
    return { reason: "unknown", message: `Unknown element id '${prefix}' — read the board to get current ids.` };
  }
  const suggestion = index.shortIds().get(best);
  return { reason: "unknown", message: `Unknown element id '${prefix}' — did you mean '${suggestion}'?`, suggestion };
}
