// The chart workspace's routes (layouts under /api/charts/layouts, templates
// under /api/charts/templates), the candles of a connection read through its
// "getOHLCV" command, and the pure parts of the workspace: candle lists,
// the indicators drawn over them and a panel's settings as a layout keeps
// them.
import { appClient } from '../../shell/client.js';
import { sendCommand } from '../../shell/connections-client.js';

const api = appClient('charts');

/**
 * @typedef {{ id: number, name: string, position: number, lastOpenedAt: string|null, updatedAt: string }} LayoutSummary
 * @typedef {{ id: number, userId: number, name: string, position: number, grid: object, panels: object,
 *   lastOpenedAt: string|null, createdAt: string, updatedAt: string }} Layout
 * @typedef {{ id: number, name: string, isDefault: boolean, createdAt: string, updatedAt: string }} TemplateSummary
 * @typedef {TemplateSummary & { userId: number, config: any }} Template
 */

// ---- layouts ----

/** @returns {Promise<import('../../shell/client.js').Answer<LayoutSummary[]>>} */
export const listLayouts = () => api.get('/layouts');
/** @returns {Promise<import('../../shell/client.js').Answer<Layout>>} */
export const openLayout = (id) => api.post('/layouts/open', { id });
export const createLayout = (name) => api.post('/layouts/create', { name });
/** {"updatedAt"} of the write. */
export const saveLayout = (id, grid, panels) => api.post('/layouts/save', { id, grid, panels });
export const renameLayout = (id, name) => api.post('/layouts/rename', { id, name });
export const duplicateLayout = (id, name) => api.post('/layouts/duplicate', { id, name });
export const deleteLayout = (id) => api.post('/layouts/delete', { id });

/** The push that says the user's layout list changed. */
export const LAYOUTS_EVENT = 'charts-layouts-updated';

// ---- templates ----

/** @returns {Promise<import('../../shell/client.js').Answer<{ templates: TemplateSummary[], lastUsedId: number }>>} */
export const listTemplates = () => api.get('/templates');
export const createTemplate = (name, config) => api.post('/templates/create', { name, config });
/** @returns {Promise<import('../../shell/client.js').Answer<Template>>} */
export const getTemplate = (id) => api.post('/templates/get', { id });
export const saveTemplate = (id, config) => api.post('/templates/save', { id, config });
export const renameTemplate = (id, name) => api.post('/templates/rename', { id, name });
export const markTemplateDefault = (id) => api.post('/templates/default', { id });
export const markTemplateUsed = (id) => api.post('/templates/used', { id });
export const deleteTemplate = (id) => api.post('/templates/delete', { id });

// ---- candles ----

/** How many candles one read asks for. */
export const PAGE_CANDLES = 500;
/** The most candles a panel keeps (older pages beyond it are not read). */
export const MAX_CANDLES = 100000;

/** A timeframe record of the user's list ({ value, unit }) as the text the sources take ("15m"). */
export const timeframeText = (tf) => (tf && Number.isSafeInteger(tf.value) && tf.value > 0 && /^[a-zA-Z]{1,2}$/.test(String(tf.unit || '')) ? `${tf.value}${tf.unit}` : '');

/** Unix seconds of a candle's open time given in seconds, milliseconds or RFC 3339 text; NaN when unreadable. */
export function candleTime(v) {
  if (typeof v === 'number' && Number.isFinite(v)) return Math.floor(v > 1e11 ? v / 1000 : v);
  if (typeof v === 'string' && v.trim() !== '') {
    if (/^\d+$/.test(v.trim())) return candleTime(Number(v));
    const t = Date.parse(v);
    return Number.isNaN(t) ? Number.NaN : Math.floor(t / 1000);
  }
  return Number.NaN;
}

const decimal = (v) => (typeof v === 'number' ? (Number.isFinite(v) ? String(v) : '') : typeof v === 'string' ? v.trim() : '');

/**
 * The candles of a source's answer, oldest first, one per open time (a
 * later repeat wins), prices and volume kept as the source's text. Entries
 * without a readable time or prices are left out.
 */
export function normalizeCandles(list) {
  if (!Array.isArray(list)) return [];
  const byTime = new Map();
  for (const k of list) {
    if (!k || typeof k !== 'object') continue;
    const time = candleTime(k.openTime ?? k.time);
    const row = { time, open: decimal(k.open), high: decimal(k.high), low: decimal(k.low), close: decimal(k.close), volume: decimal(k.volume) };
    if (!Number.isFinite(time) || [row.open, row.high, row.low, row.close].some((p) => p === '' || !Number.isFinite(Number(p)))) continue;
    byTime.set(time, row);
  }
  return [...byTime.values()].sort((a, b) => a.time - b.time);
}

/**
 * `older` put in front of `shown` (both oldest first): candles already shown
 * keep their place, at most `max` are kept (the newest). Returns
 * { candles, added } where `added` counts the candles that were new.
 */
export function prependCandles(shown, older, max = MAX_CANDLES) {
  const first = shown.length ? shown[0].time : Infinity;
  const fresh = older.filter((k) => k.time < first);
  const all = fresh.length ? [...fresh, ...shown] : shown;
  return { candles: all.length > max ? all.slice(all.length - max) : all, added: fresh.length };
}

/**
 * One live candle laid over the shown ones: it replaces the candle of its
 * open time, or goes at the end when it is newer. An older candle that is
 * not shown is ignored. Returns the same array when nothing changed.
 */
export function applyLiveCandle(shown, candle) {
  if (!candle || !Number.isFinite(candle.time)) return shown;
  const last = shown.length ? shown[shown.length - 1] : null;
  const at = !last || candle.time > last.time ? shown.length : indexOfTime(shown, candle.time);
  if (at < 0) return shown;
  const next = shown.slice();
  next[at] = candle;
  return changedFrom(next, shown, at);
}

// Which candle lists came from which by a change from which index on:
// an indicator going on from its last computation then starts there
// without comparing a long list candle by candle.
const CHANGES = new WeakMap();
function changedFrom(next, base, from) {
  CHANGES.set(next, { base, from });
  return next;
}

/** How many of the newest candles one follow-up read asks for. */
export const LATEST_CANDLES = 3;

/** Seconds of one period of a timeframe text ("15m", "4h"); 60 when unreadable. */
export function periodSeconds(tf) {
  const m = /^(\d{1,4})([smhdwM])$/.exec(String(tf || ''));
  const unit = m ? { s: 1, m: 60, h: 3600, d: 86400, w: 604800, M: 2592000 }[m[2]] : 0;
  return m && Number(m[1]) > 0 ? Number(m[1]) * unit : 60;
}

/**
 * How often a panel reads the newest candles again, in milliseconds: a
 * twentieth of the timeframe's period, from 2 to 30 seconds, so a minute
 * chart follows every 3 seconds and a daily one twice a minute.
 */
export const followEvery = (tf) => Math.min(30000, Math.max(2000, Math.round((periodSeconds(tf) * 1000) / 20)));

const sameCandle = (a, b) => a.time === b.time && a.open === b.open && a.high === b.high && a.low === b.low && a.close === b.close && a.volume === b.volume;

/**
 * The newest candles read again (`latest`, oldest first) laid over the
 * shown ones: each replaces the candle of its open time or goes at the
 * end. Returns { candles, gap }: `gap` is true when even the oldest of
 * `latest` is newer than the last shown candle, so candles in between are
 * missing and the newest page must be read afresh (`candles` is then
 * `shown` unchanged). Unchanged candles keep their objects, and when
 * nothing changed `candles` is `shown` itself, so nothing is drawn again.
 */
export function mergeLatest(shown, latest) {
  if (!latest.length) return { candles: shown, gap: false };
  if (!shown.length) return { candles: shown, gap: true };
  const last = shown[shown.length - 1];
  if (latest[0].time > last.time && latest.length >= LATEST_CANDLES) return { candles: shown, gap: true };
  // The list is copied once, at the first candle that changes, and the
  // copy takes the later ones: a long list copied for every candle read
  // would be garbage the page pays for in dropped frames.
  let out = shown;
  let from = shown.length;
  for (const k of latest) {
    if (!k || !Number.isFinite(k.time)) continue;
    const at = !out.length || k.time > out[out.length - 1].time ? out.length : indexOfTime(out, k.time);
    if (at < 0 || (at < out.length && sameCandle(out[at], k))) continue;
    if (out === shown) out = shown.slice();
    out[at] = k;
    from = Math.min(from, at);
  }
  return { candles: out === shown ? shown : changedFrom(out, shown, from), gap: false };
}

/** The index of the candle that opens at `time`, or -1. */
function indexOfTime(list, time) {
  let lo = 0;
  let hi = list.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (list[mid].time === time) return mid;
    if (list[mid].time < time) lo = mid + 1; else hi = mid - 1;
  }
  return -1;
}

/**
 * The newest page read afresh (`page`, oldest first) in place of the
 * newest shown candles: shown candles older than the page stay, at most
 * `max` are kept (the newest).
 */
export function replaceNewest(shown, page, max = MAX_CANDLES) {
  if (!page.length) return shown;
  const first = page[0].time;
  let keep = shown.length;
  while (keep > 0 && shown[keep - 1].time >= first) keep -= 1;
  const all = keep ? [...shown.slice(0, keep), ...page] : page;
  return all.length > max ? all.slice(all.length - max) : all;
}

/** RFC 3339 text of Unix seconds. */
const rfc3339 = (sec) => new Date(sec * 1000).toISOString().replace(/\.000Z$/, 'Z');

/**
 * The candles of `market` (a market record with its symbol) in `timeframe`
 * from connection `connectionId`: the newest page, or with `before` (Unix
 * seconds) the page that ends before it. Resolves to an Answer whose data
 * is the normalized list.
 */
export async function readCandles(connectionId, market, timeframe, { before = 0, limit = PAGE_CANDLES } = {}) {
  const params = { market: marketParam(market), timeframe, limit };
  if (before > 0) params.endTime = rfc3339(before - 1);
  const r = await sendCommand(connectionId, 'getOHLCV', params);
  if (!r.ok) return { ...r, data: r.error || r.data || 'The candles could not be read.' };
  return { ...r, data: normalizeCandles(Array.isArray(r.data) ? r.data : (r.data && (r.data.ohlcv || r.data.candles)) || []) };
}

/** The market of a command: the record as the source listed it, or { symbol } for a bare symbol. */
export const marketParam = (m) => (typeof m === 'string' ? { symbol: m } : m && typeof m === 'object' ? m : { symbol: '' });

/**
 * The markets of a source's "getMarkets" answer as records with a symbol
 * (bare symbols become { symbol }). With `byLabel` a market is known by its
 * label: the market proxy lists each dataset as the market it follows,
 * labelled with the dataset's name, which is what its candles are read by.
 */
export function marketList(data, { byLabel = false } = {}) {
  const list = Array.isArray(data) ? data : data && Array.isArray(data.markets) ? data.markets : [];
  const seen = new Set();
  const out = [];
  for (const m of list) {
    const named = byLabel && m && typeof m === 'object' && typeof m.label === 'string' && m.label.trim() ? { ...m, symbol: m.label.trim() } : m;
    const rec = typeof named === 'string' ? { symbol: named } : named && typeof named === 'object' && typeof named.symbol === 'string' ? named : null;
    if (!rec || !rec.symbol || seen.has(rec.symbol)) continue;
    seen.add(rec.symbol);
    out.push(rec);
  }
  return out;
}

/** The service whose markets are its datasets, read by their names. */
export const PROXY_SERVICE = 'market_proxy';

export const readMarkets = async (connectionId, { byLabel = false } = {}) => {
  const r = await sendCommand(connectionId, 'getMarkets', {});
  return r.ok ? { ...r, data: marketList(r.data, { byLabel }) } : { ...r, data: r.error || r.data || 'The markets could not be read.' };
};

// ---- indicators ----

/**
 * The indicators a panel offers: `pane` 0 draws over the candles, 1 in a
 * pane of its own below them.
 */
export const INDICATORS = {
  sma: { label: 'SMA', name: 'Simple moving average', pane: 0, period: 20 },
  ema: { label: 'EMA', name: 'Exponential moving average', pane: 0, period: 20 },
  rsi: { label: 'RSI', name: 'Relative strength index', pane: 1, period: 14 },
};
export const MIN_PERIOD = 1;
export const MAX_PERIOD = 500;

// One step of each indicator at index `i` of the closes `c`, given the
// state the earlier steps left in `s.a` (running sum, average, average
// gain) and `s.b` (average loss); null while the first window is not full.
// A step needs only the state at i - 1, so a changed last candle is
// computed again in one step instead of over the whole history.
const sumOf = (c, n) => { let sum = 0; for (let j = 0; j < n; j += 1) sum += c[j]; return sum; };
const STEP = {
  sma(c, p, i, s) {
    if (i < p - 1) return null;
    s.a[i] = i === p - 1 ? sumOf(c, p) : s.a[i - 1] + c[i] - c[i - p];
    return s.a[i] / p;
  },
  // Factor 2 / (period + 1), seeded with the first window's simple average.
  ema(c, p, i, s) {
    if (i < p - 1) return null;
    const k = 2 / (p + 1);
    s.a[i] = i === p - 1 ? sumOf(c, p) / p : c[i] * k + s.a[i - 1] * (1 - k);
    return s.a[i];
  },
  // Wilder's: the first average gain and loss are the plain means of the
  // first `period` changes, later ones (previous * (period - 1) + current)
  // / period. 100 when there was no loss, 50 when the price did not move.
  rsi(c, p, i, s) {
    if (i < p) return null;
    let gain = 0;
    let loss = 0;
    if (i === p) {
      for (let j = 1; j <= p; j += 1) { const d = c[j] - c[j - 1]; if (d > 0) gain += d; else loss -= d; }
      gain /= p;
      loss /= p;
    } else {
      const d = c[i] - c[i - 1];
      gain = (s.a[i - 1] * (p - 1) + (d > 0 ? d : 0)) / p;
      loss = (s.b[i - 1] * (p - 1) + (d < 0 ? -d : 0)) / p;
    }
    s.a[i] = gain;
    s.b[i] = loss;
    return loss === 0 ? (gain === 0 ? 50 : 100) : 100 - 100 / (1 + gain / loss);
  },
};

function run(type, values, period) {
  const s = { a: [], b: [] };
  return values.map((_, i) => STEP[type](values, period, i, s));
}

/** The simple moving average of `values` over `period`: one value per input, null before the first full window. */
export const sma = (values, period) => run('sma', values, period);
/** The exponential moving average (factor 2 / (period + 1)), seeded with the first window's simple average. */
export const ema = (values, period) => run('ema', values, period);
/** Wilder's relative strength index (see STEP.rsi). */
export const rsi = (values, period) => run('rsi', values, period);

/**
 * One indicator over the candles: { points: [{ time, value }] for every
 * candle with a value, and the state to go on from }. Given `prev`, the
 * result of the last call for the same indicator, only the candles from
 * the first one that is not the same object as before are computed again
 * (a live candle: one or two steps; older candles put in front: all).
 * The result takes over the lists of `prev` (copying them would cost more
 * than the update on a long chart): `prev` is not to be read afterwards.
 */
export function trackIndicator(candles, ind, prev) {
  const n = candles.length;
  const p = ind.period;
  let from = 0;
  if (prev && prev.type === ind.type && prev.period === p) {
    const m = Math.min(n, prev.candles.length);
    const change = CHANGES.get(candles);
    if (change && change.base === prev.candles) from = Math.min(change.from, m);
    else while (from < m && candles[from] === prev.candles[from]) from += 1;
    if (from === n && n === prev.candles.length) return prev;
  }
  const first = ind.type === 'rsi' ? p : p - 1;
  const s = from ? { c: prev.c, a: prev.a, b: prev.b } : { c: [], a: [], b: [] };
  let points = [];
  if (from) {
    s.c.length = Math.min(s.c.length, from);
    s.a.length = Math.min(s.a.length, from);
    s.b.length = Math.min(s.b.length, from);
    points = prev.points;
    points.length = Math.max(0, Math.min(points.length, from - first));
  }
  for (let i = from; i < n; i += 1) s.c[i] = Number(candles[i].close);
  for (let i = from; i < n; i += 1) {
    const v = STEP[ind.type](s.c, p, i, s);
    if (v !== null) points.push({ time: candles[i].time, value: v });
  }
  return { type: ind.type, period: p, candles, points, ...s };
}

/** The points of one indicator over the candles: { time, value } for every candle with a value. */
export const indicatorPoints = (candles, ind) => trackIndicator(candles, ind).points;

/** The value of sorted `points` at `time`, or undefined. */
export function pointAt(points, time) {
  let lo = 0;
  let hi = points.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (points[mid].time === time) return points[mid].value;
    if (points[mid].time < time) lo = mid + 1; else hi = mid - 1;
  }
  return undefined;
}

/** An indicator's name on the chart and in its legend ("SMA 20"). */
export const indicatorLabel = (ind) => `${INDICATORS[ind.type].label} ${ind.period}`;

/**
 * A new indicator from the form's text, or { error } saying what to
 * correct. `list` is the panel's indicators: the same one twice is refused.
 */
export function newIndicator(type, periodText, list = []) {
  if (!INDICATORS[type]) return { error: 'Choose an indicator.' };
  const t = String(periodText ?? '').trim();
  if (!/^\d{1,4}$/.test(t) || Number(t) < MIN_PERIOD || Number(t) > MAX_PERIOD) return { error: `Enter a period from ${MIN_PERIOD} to ${MAX_PERIOD}.` };
  const ind = { type, period: Number(t) };
  if (list.some((x) => x.type === ind.type && x.period === ind.period)) return { error: `${indicatorLabel(ind)} is already on the chart.` };
  return { indicator: ind };
}

// ---- a panel as a layout keeps it ----

/** A new panel's settings. */
export const defaultPanel = () => ({ connectionId: 0, symbol: '', timeframe: '1m', indicators: [], drawings: [], hotkeys: {}, sync: { crosshair: true, time: false } });

/**
 * A stored panel read back, whatever the layout held: unknown indicators
 * and bad periods are dropped, texts are bounded. Drawings, hotkeys and
 * sync are kept as stored when they have the right shape.
 */
export function readPanel(stored) {
  const p = defaultPanel();
  if (!stored || typeof stored !== 'object') return p;
  const id = Number(stored.connectionId);
  if (Number.isSafeInteger(id) && id > 0) p.connectionId = id;
  if (typeof stored.symbol === 'string') p.symbol = stored.symbol.slice(0, 100);
  if (typeof stored.timeframe === 'string' && /^\d{1,4}[a-zA-Z]{1,2}$/.test(stored.timeframe)) p.timeframe = stored.timeframe;
  if (Array.isArray(stored.indicators)) {
    for (const ind of stored.indicators.slice(0, 20)) {
      if (!ind || !INDICATORS[ind.type]) continue;
      const made = newIndicator(ind.type, String(ind.period), p.indicators);
      if (made.indicator) p.indicators.push(made.indicator);
    }
  }
  if (Array.isArray(stored.drawings)) p.drawings = stored.drawings.slice(0, 500);
  if (stored.hotkeys && typeof stored.hotkeys === 'object' && !Array.isArray(stored.hotkeys)) p.hotkeys = stored.hotkeys;
  if (stored.sync && typeof stored.sync === 'object') p.sync = { crosshair: stored.sync.crosshair !== false, time: stored.sync.time === true };
  return p;
}

/** The panels of a layout (keyed by panel name), each read back; a layout without any gets one named "main". */
export function readPanels(panels) {
  const keys = panels && typeof panels === 'object' && !Array.isArray(panels) ? Object.keys(panels).slice(0, 16) : [];
  if (!keys.length) return { main: defaultPanel() };
  return Object.fromEntries(keys.map((k) => [k, readPanel(panels[k])]));
}

/** The grid a layout keeps: its columns (1 to 4) and the order of its panels. */
export function readGrid(grid, panelNames) {
  const cols = grid && Number.isSafeInteger(grid.columns) && grid.columns >= 1 && grid.columns <= 4 ? grid.columns : 1;
  const stored = grid && Array.isArray(grid.order) ? grid.order.filter((n) => panelNames.includes(n)) : [];
  const order = [...stored, ...panelNames.filter((n) => !stored.includes(n))];
  return { columns: cols, order };
}

// ---- the user's journal positions as markers ----

const journal = appClient('journal');

/** The user's journal positions, newest first (the journal answers only its own user's). */
export const listPositions = () => journal.post('/positions/list', { page: 1, pageSize: 1000, orderBy: '', orderDir: 'desc' });

/** A market symbol compared across venues' spellings: "btc-usdt", "BTC/USDT" and "BTCUSDT" are one. */
export const symbolKey = (s) => String(s || '').toUpperCase().replace(/[^A-Z0-9]/g, '');

/** The open time of the candle that holds Unix second `t`, or NaN when `t` lies outside the candles. */
export function candleAt(candles, t) {
  if (!candles.length || !(t >= candles[0].time)) return Number.NaN;
  const last = candles[candles.length - 1];
  const step = candles.length > 1 ? last.time - candles[candles.length - 2].time : 60;
  if (t >= last.time + step) return Number.NaN;
  let lo = 0;
  let hi = candles.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (candles[mid].time <= t) lo = mid; else hi = mid - 1;
  }
  return candles[lo].time;
}

/**
 * The entries and exits of the positions in `symbol` that fall on the
 * candles: { markers, trades }. `markers` are lightweight-charts markers in
 * time order; `trades` say the same in words for the list under the chart.
 */
export function positionMarkers(positions, symbol, candles) {
  const key = symbolKey(symbol);
  const marks = [];
  for (const p of Array.isArray(positions) ? positions : []) {
    if (!p || symbolKey(p.symbol) !== key || !key) continue;
    const long = p.direction !== 'short';
    const side = long ? 'Long' : 'Short';
    const opened = candleAt(candles, candleTime(p.openedAt));
    if (Number.isFinite(opened)) {
      marks.push({ time: opened, at: p.openedAt, id: p.id, kind: 'entry', text: `${side} @ ${p.avgEntry}`,
        marker: { time: opened, position: long ? 'belowBar' : 'aboveBar', shape: long ? 'arrowUp' : 'arrowDown', color: long ? '#26a69a' : '#ef5350', text: side } });
    }
    const closed = p.closedAt ? candleAt(candles, candleTime(p.closedAt)) : Number.NaN;
    if (Number.isFinite(closed)) {
      marks.push({ time: closed, at: p.closedAt, id: p.id, kind: 'exit', text: `Exit ${side.toLowerCase()} @ ${p.avgExit}`,
        marker: { time: closed, position: long ? 'aboveBar' : 'belowBar', shape: long ? 'arrowDown' : 'arrowUp', color: '#787b86', text: 'Exit' } });
    }
  }
  marks.sort((a, b) => a.time - b.time || (a.kind === 'entry' ? -1 : 1));
  return { markers: marks.map((m) => m.marker), trades: marks.map(({ marker, ...rest }) => rest) };
}

// ---- addresses ----

/** The market and timeframe an address names (?market=&timeframe=&source=), or null. */
export function linkedChart(query) {
  const q = query && typeof query.get === 'function' ? query : new URLSearchParams(String(query || ''));
  const market = String(q.get('market') || '').trim();
  const timeframe = String(q.get('timeframe') || '').trim();
  if (!market || !timeframe) return null;
  return { market, timeframe, source: String(q.get('source') || '').trim() };
}

/**
 * The connection a linked chart is read from: the panel's own when it is of
 * the named service, else the first of that service, else the panel's own
 * when it is still there, else the first one (0 when there is none).
 */
export function linkedConnection(connections, service, current = 0) {
  const list = Array.isArray(connections) ? connections : [];
  const own = list.find((c) => c.id === current);
  if (service) {
    if (own && own.service === service) return own.id;
    const named = list.find((c) => c.service === service);
    if (named) return named.id;
  }
  return own ? own.id : list.length ? list[0].id : 0;
}
