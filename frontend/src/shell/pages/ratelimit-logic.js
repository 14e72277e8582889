// What the rate-limit pages compute without a browser: the override editor's
// rules as text fields and back to the JSON the override route reads, where a
// refused override went wrong, the per-host series as chart columns, and the
// host page's address.
import { compareDecimal, parseDecimal } from '../../ui/decimal.js';

export const SCOPES = [['', 'Whole host'], ['ip', 'Per IP address'], ['credential', 'Per connection']];
/** The most rules one override may hold in the editor. */
export const MAX_RULES = 32;

const INT32_MAX = 2147483647n;
const INT64_MAX = 9223372036854775807n;

/** The host page of `host` under the rate-limit page. */
export function hostPath(host) {
  return `/views/admin/ratelimits?host=${encodeURIComponent(host)}`;
}

/** The host a rate-limit address names ("" for the list). */
export function hostFromSearch(search) {
  return new URLSearchParams(String(search || '')).get('host') || '';
}

/** One rule as the editor's text fields. */
export function ruleDraft(rule) {
  const r = rule && typeof rule === 'object' ? rule : {};
  const text = (v) => (v === undefined || v === null ? '' : String(v));
  return {
    id: text(r.id),
    label: text(r.label),
    limit: text(r.limit),
    windowMs: text(r.windowMs),
    burst: r.burst ? text(r.burst) : '',
    scope: text(r.scope),
    perKey: r.perKey === true,
    weighted: r.weighted === true,
    paths: Array.isArray(r.paths) ? r.paths.join('\n') : '',
  };
}

export const emptyRule = () => ruleDraft({});

/**
 * The editor's first content for a host's detail: the override's rules and
 * reserve when there is one, else the rules in force (so the administrator
 * edits what applies now) and no reserve.
 */
export function draftFromDetail(detail) {
  const d = detail && typeof detail === 'object' ? detail : {};
  const o = d.override && typeof d.override === 'object' ? d.override : null;
  const rules = o ? o.rules : d.rules;
  const reserve = o && typeof o.tradingReserve === 'number' ? String(o.tradingReserve) : '';
  return { rules: (Array.isArray(rules) ? rules : []).map(ruleDraft), reserve };
}

/**
 * A number as JSON text exactly as written: `JSON.stringify` writes the
 * returned value's text unchanged where the browser offers JSON.rawJSON.
 */
export function rawNumber(text) {
  return typeof JSON.rawJSON === 'function' ? JSON.rawJSON(text) : Number(text);
}

/** A whole number typed as text within [-max-1, max]: { text } (canonical) or { error }. */
function wholeNumber(value, max) {
  const t = String(value ?? '').trim();
  if (!/^[+-]?\d+$/.test(t)) return { error: 'Enter a whole number.' };
  const n = BigInt(t);
  if (n > max || n < -max - 1n) return { error: 'This number is too large.' };
  return { n, text: n.toString() };
}

/**
 * The body of the override route for `host` from the editor's rules and
 * reserve text, or the fields whose text cannot be sent as the number the
 * route reads. Numbers go through `raw` as their canonical text, never
 * through binary floating point. Returns { body } or { errors: { field: sentence } }
 * with fields named "rules.<i>.<name>" and "tradingReserve".
 */
export function overrideBody(host, rules, reserveText, raw = rawNumber) {
  const errors = {};
  const out = [];
  (Array.isArray(rules) ? rules : []).forEach((d, i) => {
    const f = (name) => `rules.${i}.${name}`;
    const rule = { id: String(d.id ?? '').trim() };
    const label = String(d.label ?? '').trim();
    if (label) rule.label = label;
    const limit = wholeNumber(d.limit, INT32_MAX);
    if (limit.error) errors[f('limit')] = limit.error; else rule.limit = raw(limit.text);
    const windowMs = wholeNumber(d.windowMs, INT64_MAX);
    if (windowMs.error) errors[f('windowMs')] = windowMs.error; else rule.windowMs = raw(windowMs.text);
    if (String(d.burst ?? '').trim() !== '') {
      const burst = wholeNumber(d.burst, INT32_MAX);
      if (burst.error) errors[f('burst')] = burst.error; else if (burst.n !== 0n) rule.burst = raw(burst.text);
    }
    if (d.scope) rule.scope = String(d.scope);
    if (d.perKey === true) rule.perKey = true;
    if (d.weighted === true) rule.weighted = true;
    const paths = String(d.paths ?? '').split('\n').map((p) => p.trim()).filter(Boolean);
    if (paths.length) rule.paths = paths;
    out.push(rule);
  });
  const body = { host, rules: out };
  const reserve = String(reserveText ?? '').trim();
  if (reserve !== '') {
    const r = parseDecimal(reserve);
    if (r.error) errors.tradingReserve = 'Enter a fraction such as 0.2, or leave it empty for the default.';
    else body.tradingReserve = raw(r.value);
  }
  return Object.keys(errors).length ? { errors } : { body };
}

/**
 * Which field a refused override concerns: the server checks the rules in
 * order (ID, limit, window, burst, scope of each) and then the reserve,
 * and the first failure wins. Returns { field, reason } or null when every
 * check passes here (the refusal is then about the request as a whole).
 */
export function refusedField(rules, reserveText) {
  const list = Array.isArray(rules) ? rules : [];
  for (let i = 0; i < list.length; i += 1) {
    const d = list[i];
    const f = (name) => `rules.${i}.${name}`;
    const n = (v) => { const t = String(v ?? '').trim(); return /^[+-]?\d+$/.test(t) ? BigInt(t) : null; };
    if (!String(d.id ?? '').trim()) return { field: f('id'), reason: 'The rule needs an ID.' };
    const limit = n(d.limit);
    if (limit !== null && limit <= 0n) return { field: f('limit'), reason: 'The limit must be above 0.' };
    const win = n(d.windowMs);
    if (win !== null && win <= 0n) return { field: f('windowMs'), reason: 'The window must be above 0 ms.' };
    const burst = n(d.burst);
    if (burst !== null && burst < 0n) return { field: f('burst'), reason: 'The burst must be 0 or more.' };
    if (!SCOPES.some(([v]) => v === String(d.scope ?? ''))) return { field: f('scope'), reason: 'Choose one of the offered scopes.' };
  }
  const reserve = String(reserveText ?? '').trim();
  if (reserve !== '') {
    const r = parseDecimal(reserve);
    if (!r.error && (compareDecimal(r.value, '0') < 0 || compareDecimal(r.value, '0.9') > 0)) {
      return { field: 'tradingReserve', reason: 'The trading reserve must lie between 0 and 0.9.' };
    }
  }
  return null;
}

/** Whole seconds for a pause from the text the user typed: 1 to a day; null otherwise. */
export function pauseSeconds(text) {
  const t = String(text || '').trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return n >= 1 && n <= 24 * 3600 ? n : null;
}

export const SERIES = [['requests', 'Requests'], ['waited', 'Waited'], ['rejected', 'Refused'], ['status429', 'Answers 429'], ['status5xx', 'Answers 5xx'], ['errors', 'Errors']];

/**
 * The history points of a host as chart columns: times in seconds, then
 * one column per counter of SERIES. The route leaves out buckets without
 * data; between the first and the last point they are drawn as 0.
 */
export function seriesColumns(points, stepMs) {
  const list = (Array.isArray(points) ? points : []).filter((p) => p && typeof p.t === 'number').sort((a, b) => a.t - b.t);
  const cols = [[], ...SERIES.map(() => [])];
  if (!list.length) return cols;
  // Gaps are filled only at the route's own steps (at most a few hundred
  // buckets per window); any other step draws the points alone.
  const span = list[list.length - 1].t - list[0].t;
  const step = typeof stepMs === 'number' && stepMs > 0 && span / stepMs <= 10000 ? stepMs : 0;
  const byT = new Map(list.map((p) => [p.t, p.counters || {}]));
  const times = [];
  if (step) {
    for (let t = list[0].t; t <= list[list.length - 1].t; t += step) times.push(t);
    for (const p of list) if (!times.includes(p.t)) times.push(p.t);
    times.sort((a, b) => a - b);
  } else {
    times.push(...list.map((p) => p.t));
  }
  for (const t of times) {
    const c = byT.get(t) || {};
    cols[0].push(t / 1000);
    SERIES.forEach(([key], i) => cols[i + 1].push(typeof c[key] === 'number' ? c[key] : 0));
  }
  return cols;
}
