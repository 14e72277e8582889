// The journal's routes (under /api/journal) and the pure parts of its
// pages: the body of a hand-entered position, the list answer in the shape
// the data table reads, and the statistics answers as plot columns.
import { appClient } from '../../shell/client.js';
import { compareDecimal as compareDecimalText, parseDecimal } from '../../ui/decimal.js';

const api = appClient('journal');

/**
 * @typedef {{ id: number, userId: number, accountLabel: string, symbol: string, base: string, quote: string,
 *   assetType: string, direction: string, openedAt: string, closedAt?: string, status: string,
 *   excludedFromStats: boolean, exclusionReason?: string, qtyTotal: string, avgEntry: string, avgExit: string,
 *   realizedPnLQuote: string, realizedPnLBase: string, feesTotalQuote: string, rMultiple: string,
 *   plannedSL: string, plannedTP: string, notes: string, reviewed: boolean, marked: boolean,
 *   markedColor: string, manual: boolean }} Position
 * @typedef {{ id: number, side: string, price: string, amount: string, fee: string, feeCurrency: string,
 *   executedAt: string, manual: boolean, txId: string, orderId: string }} Execution
 * @typedef {{ id: number, name: string, color?: string }} Tag
 * @typedef {{ date: string, pnl: string, cumulative: string }} EquityPoint
 * @typedef {{ date: string, drawdown: string }} DrawdownPoint
 */

// ---- positions ----

/** A page of positions: the structured list query plus tagIds and savedViewId. */
export const listPositions = (query) => api.post('/positions/list', query);
/** @returns {Promise<import('../../shell/client.js').Answer<{ position: Position, executions: Execution[], tags: Tag[] }>>} */
export const getPosition = (id) => api.get(`/positions/${encodeURIComponent(id)}`);
export const positionExecutions = (id) => api.get(`/positions/${encodeURIComponent(id)}/executions`);
export const createManualPosition = (body) => api.post('/positions/manual-create', body);
export const updateNotes = (id, notes) => api.post('/positions/update-notes', { id, notes });
export const setExclusion = (id, excludedFromStats, reason) => api.post('/positions/set-exclusion', { id, excludedFromStats, reason });
export const setReviewed = (id, reviewed) => api.post('/positions/set-reviewed', { id, reviewed });
export const toggleMark = (id, markedColor) => api.post('/positions/toggle-mark', { id, markedColor });
export const deletePosition = (id) => api.post('/positions/delete', { id });
/** Candles around a position: `from` and `to` in Unix seconds, `tf` such as "1h". */
export const positionCandles = (id, { from, to, tf }) => api.get(`/positions/${encodeURIComponent(id)}/ohlcv?${new URLSearchParams({ from: String(from), to: String(to), tf })}`);

export const setPositionTags = (positionId, tagIds) => api.post('/positions/set-tags', { positionId, tagIds });

// ---- tags ----

/** The user's tags, active ones first, each group by name; `category` narrows them. */
export const listTags = (category = '') => api.post('/tags/list', category ? { category } : {});
export const createTag = ({ name, color, category }) => api.post('/tags/create', { name, color, category });
/** The update overwrites every field: send the tag whole. */
export const updateTag = ({ id, name, color, category, archived }) => api.post('/tags/update', { id, name, color, category, archived: !!archived });
export const deleteTag = (id) => api.post('/tags/delete', { id });

/** The tag IDs after switching `id`: added when missing, removed when there; order kept. */
export function switchTag(ids, id) {
  const list = Array.isArray(ids) ? ids : [];
  return list.includes(id) ? list.filter((x) => x !== id) : [...list, id];
}

// ---- a position's chart ----

/** The chart's defaults (the journal's chart settings start with these). */
export const CHART_DEFAULTS = { beforeHours: 6, afterHours: 2, timeframe: '1h' };
export const CHART_TIMEFRAMES = ['1m', '5m', '15m', '1h', '4h', '1D'];

const seconds = (t) => {
  const ms = Date.parse(String(t || ''));
  return Number.isFinite(ms) && ms > 0 ? Math.floor(ms / 1000) : 0;
};

/**
 * The window of a position's chart in Unix seconds: from `beforeHours`
 * before its opening to `afterHours` after its close (after `now` while it
 * is open); null without an opening time.
 */
export function chartWindow(position, { beforeHours = 6, afterHours = 2 } = {}, now = Date.now()) {
  const opened = seconds(position && position.openedAt);
  if (!opened) return null;
  const end = seconds(position.closedAt) || Math.floor(now / 1000);
  return { from: opened - Math.round(beforeHours * 3600), to: Math.max(end, opened) + Math.round(afterHours * 3600) };
}

/** What the chart says for the route's hint instead of candles. */
export const CHART_HINTS = {
  'manual-position': 'This trade was entered by hand, so no market data is fetched for it.',
  'connection-offline': 'The connection the fills came from is offline; the chart shows what was fetched before.',
  error: 'The candles could not be read.',
};

/**
 * The fills as chart markers, oldest first: entries below the bar as an
 * arrow up for a buy, exits above the bar; the text is side, amount and
 * price as sent.
 */
export function fillMarkers(executions, direction) {
  const out = [];
  for (const e of Array.isArray(executions) ? executions : []) {
    const time = seconds(e && e.executedAt);
    if (!time) continue;
    const buy = e.side !== 'sell';
    out.push({
      time, position: buy ? 'belowBar' : 'aboveBar', shape: buy ? 'arrowUp' : 'arrowDown', color: isEntry(direction, e.side) ? '#16a34a' : '#dc2626',
      text: `${buy ? 'buy' : 'sell'} ${e.amount} @ ${e.price}`,
    });
  }
  return out.sort((a, b) => a.time - b.time);
}

/**
 * Markers moved onto the candle they fall in (the last one opened at or
 * before them); markers before the first candle or with no candles are
 * dropped, since the chart places markers on bars only.
 */
export function snapMarkers(markers, candleTimes) {
  const times = [...candleTimes].sort((a, b) => a - b);
  const out = [];
  for (const m of markers) {
    let lo = 0;
    let hi = times.length - 1;
    let at = -1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (times[mid] <= m.time) { at = mid; lo = mid + 1; } else hi = mid - 1;
    }
    if (at >= 0) out.push({ ...m, time: times[at] });
  }
  return out;
}

/** Candles of the route ({ openTime, open, ... }) as the candle chart draws them. */
export const chartCandles = (candles) => (Array.isArray(candles) ? candles : []).map((c) => ({ time: c.openTime, open: c.open, high: c.high, low: c.low, close: c.close, volume: c.volume }));

// ---- statistics ----

/** `filters`: { savedViewId, strategyId, dateFrom, dateTo } (days as YYYY-MM-DD, empty = open). */
export const equityCurve = (filters) => api.post('/stats/equity-curve', statsBody(filters));
export const drawdown = (filters) => api.post('/stats/drawdown', statsBody(filters));
export const strategyComparison = (filters) => api.post('/stats/strategy-comparison', statsBody(filters));

/** The body of the statistics routes from what the page's filter holds. */
export function statsBody({ savedViewId = 0, strategyId = 0, dateFrom = '', dateTo = '' } = {}) {
  return {
    savedViewId: Number(savedViewId) || 0,
    strategyId: Number(strategyId) || 0,
    dateFrom: String(dateFrom || '').trim(),
    dateTo: String(dateTo || '').trim(),
  };
}

/** The server's list answer ({ items, totalCount, page, pageSize }) as the data table reads it. */
export function tablePage(answer) {
  if (!answer || !answer.ok) return answer;
  const d = answer.data || {};
  return { ...answer, data: { data: Array.isArray(d.items) ? d.items : [], totalCount: Number(d.totalCount) || 0, page: d.page, pageSize: d.pageSize } };
}

/** Days of the server (YYYY-MM-DD, UTC) as uPlot's x values, in seconds. */
export function daySeconds(day) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(day || ''));
  return m ? Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])) / 1000 : null;
}

/**
 * Plot columns of points keyed by `date`: [[x...], [key1...], [key2...]].
 * The decimals are turned into numbers here for drawing only; the page's
 * table beside the plot shows them as sent. Points with a day the server
 * did not write as YYYY-MM-DD are left out.
 */
export function plotColumns(points, keys) {
  const cols = [[], ...keys.map(() => [])];
  for (const p of Array.isArray(points) ? points : []) {
    const x = p ? daySeconds(p.date) : null;
    if (x === null) continue;
    cols[0].push(x);
    keys.forEach((k, i) => {
      const v = Number.parseFloat(String(p[k]));
      cols[i + 1].push(Number.isFinite(v) ? v : null);
    });
  }
  return cols;
}

// ---- a position entered by hand ----

export const ASSET_TYPES = ['spot', 'perpetual', 'futures', 'option', 'inverse_perpetual', 'inverse_futures'];
export const DIRECTIONS = ['long', 'short'];
export const SIDES = ['buy', 'sell'];

/**
 * A time the user typed as YYYY-MM-DD HH:MM (seconds optional, a T in the
 * middle also taken), read as UTC, in the server's RFC 3339 form; null when
 * it is not a real time.
 */
export function utcTime(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})(?::(\d{2}))?Z?$/.exec(String(text || '').trim());
  if (!m) return null;
  const [y, mo, d, h, mi, s = '00'] = m.slice(1);
  const t = new Date(Date.UTC(+y, +mo - 1, +d, +h, +mi, +s));
  if (t.getUTCFullYear() !== +y || t.getUTCMonth() !== +mo - 1 || t.getUTCDate() !== +d || t.getUTCHours() !== +h || t.getUTCMinutes() !== +mi || t.getUTCSeconds() !== +s) return null;
  return `${y}-${mo}-${d}T${h}:${mi}:${s}Z`;
}

/** Whether a fill opens (its side agrees with the direction) or closes the position. */
export const isEntry = (direction, side) => (direction === 'short' ? side === 'sell' : side === 'buy');

/**
 * The body of POST /positions/manual-create from the form's values, or
 * { errors } keyed by the form's field names (fill fields as
 * "fills.<i>.<field>"). Decimals are checked and normalised as text; text
 * fields the server requires are left to its refusal, which the form
 * shows beside them.
 */
export function manualBody(values) {
  const v = values || {};
  const errors = {};
  const text = (s) => String(s ?? '').trim();
  const body = {
    accountLabel: text(v.accountLabel),
    symbol: text(v.symbol),
    base: text(v.base),
    quote: text(v.quote),
    assetType: text(v.assetType),
    direction: text(v.direction),
    notes: String(v.notes ?? ''),
    fills: [],
  };
  for (const key of ['plannedSL', 'plannedTP']) {
    if (text(v[key]) === '') continue;
    const d = parseDecimal(v[key]);
    if (d.error) errors[key] = d.error; else body[key] = d.value;
  }
  const fills = Array.isArray(v.fills) ? v.fills : [];
  if (!fills.length) errors.fills = 'Add at least one fill.';
  fills.forEach((f, i) => {
    const at = (name) => `fills.${i}.${name}`;
    const out = { side: text(f.side), amount: '', price: '' };
    if (!SIDES.includes(out.side)) errors[at('side')] = 'Choose buy or sell.';
    for (const name of ['amount', 'price']) {
      const d = parseDecimal(f[name]);
      if (d.error) errors[at(name)] = d.error;
      else if (d.value.startsWith('-') || /^0(\.0*)?$/.test(d.value)) errors[at(name)] = 'Enter a number greater than 0.';
      else out[name] = d.value;
    }
    if (text(f.fee) !== '') {
      const d = parseDecimal(f.fee);
      if (d.error) errors[at('fee')] = d.error; else out.fee = d.value;
    }
    if (text(f.feeCurrency)) out.feeCurrency = text(f.feeCurrency);
    const when = utcTime(f.executedAt);
    if (!when) errors[at('executedAt')] = 'Enter the time as YYYY-MM-DD HH:MM (UTC).';
    else out.executedAt = when;
    body.fills.push(out);
  });
  return Object.keys(errors).length ? { errors } : { body };
}

/**
 * Where a refusal of the create route belongs: { field, text } with the
 * form's field name, or { general } for the whole form. A refused body's
 * list ({ field, tag }) names fill fields as Fills[i].Amount.
 */
export function manualRefusal(answer, body) {
  const out = { errors: {}, general: '' };
  if (!answer || answer.ok) return out;
  const d = answer.data;
  if (typeof d === 'string') {
    const bad = /^invalid fill (amount|price): (.*)$/s.exec(d);
    if (bad && body && Array.isArray(body.fills)) {
      const i = body.fills.findIndex((f) => f[bad[1]] === bad[2]);
      if (i >= 0) { out.errors[`fills.${i}.${bad[1]}`] = d; return out; }
    }
    if (d === 'Unknown asset type') { out.errors.assetType = d; return out; }
    out.general = d || 'The server refused the request.';
    return out;
  }
  if (Array.isArray(d)) {
    const rest = [];
    const TOP = { accountlabel: 'accountLabel', symbol: 'symbol', base: 'base', quote: 'quote', assettype: 'assetType', direction: 'direction', notes: 'notes', fills: 'fills', plannedsl: 'plannedSL', plannedtp: 'plannedTP' };
    const FILL = { side: 'side', amount: 'amount', price: 'price', fee: 'fee', feecurrency: 'feeCurrency', executedat: 'executedAt' };
    for (const e of d) {
      const field = String((e && e.field) || '');
      const tag = String((e && e.tag) || '');
      const sentence = tag === 'required' ? 'This field is required.' : tag === 'oneof' ? 'Choose one of the offered values.' : `This value is not accepted (${tag || 'rule'}).`;
      const parts = field.split('.').filter((p) => p && !/^manualPositionRequest$/i.test(p));
      const fill = /^fills\[(\d+)\]$/i.exec(parts[0] || '');
      const norm = (s) => String(s || '').toLowerCase().replace(/[^a-z0-9]/g, '');
      let name = null;
      if (fill && parts[1] && FILL[norm(parts[1])]) name = `fills.${fill[1]}.${FILL[norm(parts[1])]}`;
      else if (parts.length === 1 && TOP[norm(parts[0])]) name = TOP[norm(parts[0])];
      if (name && !out.errors[name]) out.errors[name] = name === 'fills' && tag === 'min' ? 'Add at least one fill.' : sentence;
      else if (!name) rest.push(`${field || 'A field'}: ${sentence}`);
    }
    out.general = rest.join(' ');
    return out;
  }
  out.general = 'The server refused the request.';
  return out;
}

// ---- statistics scripts ----

export const STATS_CATEGORY = 'journal-stats';
export const listStatScripts = () => api.post('/scripts/list', { category: STATS_CATEGORY });
export const getStatScript = (id) => api.post('/scripts/get', { id });
/** The update replaces the stored script: send it whole with the new body. */
export const updateStatScript = (script) => api.post('/scripts/update', script);
export const createStatScript = ({ name, body, language }) => api.post('/scripts/create', { name, body, language, category: STATS_CATEGORY, description: '' });
export const deleteStatScript = (id) => api.post('/scripts/delete', { id });
export const runStatScript = (id, { config, filter, savedViewId } = {}) => api.post(`/scripts/${encodeURIComponent(id)}/run`, {
  ...(config && Object.keys(config).length ? { config } : {}), ...(filter ? { filter } : {}), ...(savedViewId ? { savedViewId } : {}),
});
export const restoreStatScript = (id) => api.post(`/scripts/${encodeURIComponent(id)}/restore-default`, {});

/**
 * The options a script declares in its leading "@config" comment: a list
 * of { key, label, options, default } for its select options; none when
 * the block is missing or not readable JSON.
 */
export function scriptOptions(body) {
  const text = String(body || '');
  const at = text.indexOf('@config');
  if (at < 0) return [];
  const start = text.indexOf('{', at);
  if (start < 0) return [];
  let depth = 0;
  let inString = false;
  let end = -1;
  for (let i = start; i < text.length; i += 1) {
    const ch = text[i];
    if (inString) {
      if (ch === '\\') i += 1;
      else if (ch === '"') inString = false;
      continue;
    }
    if (ch === '"') inString = true;
    else if (ch === '{') depth += 1;
    else if (ch === '}') { depth -= 1; if (depth === 0) { end = i; break; } }
  }
  if (end < 0) return [];
  let declared;
  try { declared = JSON.parse(text.slice(start, end + 1)); } catch { return []; }
  if (!declared || typeof declared !== 'object' || Array.isArray(declared)) return [];
  return Object.entries(declared)
    .filter(([, o]) => o && typeof o === 'object' && Array.isArray(o.options) && o.options.length)
    .map(([key, o]) => {
      const options = o.options.map(String);
      const def = o.default === undefined ? options[0] : String(o.default);
      return { key, label: String(o.label || key), options, default: options.includes(def) ? def : options[0] };
    });
}

/** A number of a statistic as its value format asks ("percent", "money", "R"). */
export function formatStat(value, valueFormat) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return value === undefined || value === null ? '–' : String(value);
  if (valueFormat === 'percent') return `${value.toFixed(2)}%`;
  if (valueFormat === 'money') return value.toFixed(2);
  if (valueFormat === 'R') return `${value.toFixed(2)}R`;
  return Number.isInteger(value) ? String(value) : value.toFixed(2);
}

/**
 * A series or calendar result as plot columns: the x values in seconds and
 * one column per numeric member besides the date, with their names.
 */
export function resultSeries(result) {
  const data = (result && result.data) || {};
  const points = result && result.kind === 'calendar' ? data.days : data.points;
  const list = (Array.isArray(points) ? points : []).filter((p) => p && daySeconds(p.date) !== null);
  const keys = [];
  for (const p of list) for (const [k, v] of Object.entries(p)) if (k !== 'date' && typeof v === 'number' && !keys.includes(k)) keys.push(k);
  list.sort((a, b) => daySeconds(a.date) - daySeconds(b.date));
  return { keys, columns: [list.map((p) => daySeconds(p.date)), ...keys.map((k) => list.map((p) => (typeof p[k] === 'number' ? p[k] : null)))] };
}

/**
 * The bars of a breakdown result, in either of its shapes: a list of
 * { label, value, count }, or { buckets: [{ label, count, ... }], summary }.
 * Each bar: { label, value (what the bar shows), count, share (0..1 of the
 * largest magnitude) }; the summary's members as [name, value] pairs.
 */
export function breakdownBars(result) {
  const data = result && result.data;
  const list = Array.isArray(data) ? data : data && Array.isArray(data.buckets) ? data.buckets : [];
  const bars = list.filter((b) => b && typeof b === 'object').map((b) => {
    const value = typeof b.value === 'number' ? b.value : typeof b.winRate === 'number' ? b.winRate : typeof b.count === 'number' ? b.count : 0;
    return { label: String(b.label ?? ''), value, count: typeof b.count === 'number' ? b.count : null, extra: typeof b.pct === 'string' ? b.pct : '' };
  });
  const top = Math.max(0, ...bars.map((b) => Math.abs(b.value)));
  const summary = data && !Array.isArray(data) && data.summary && typeof data.summary === 'object' ? Object.entries(data.summary) : [];
  return { bars: bars.map((b) => ({ ...b, share: top ? Math.abs(b.value) / top : 0 })), summary };
}

// ---- sync from the user's connections ----

/** The user's connections that can report their trade history. */
export const syncConnections = () => api.get('/sync/connections');
/** Sync accounts, oldest first, each with its `connection` and `importedExecutions`. */
export const syncAccounts = () => api.get('/sync/accounts');
export const createSyncAccount = ({ connectionId, account, syncStartTs }) => api.post('/sync/accounts/create', { connectionId, account, ...(syncStartTs ? { syncStartTs } : {}) });
/** The update rewrites the start date too: an absent one clears it. */
export const updateSyncAccount = ({ id, account, enabled, renameInRecords, syncStartTs }) => api.post('/sync/accounts/update', { id, account, enabled: !!enabled, renameInRecords: !!renameInRecords, ...(syncStartTs ? { syncStartTs } : {}) });
export const deleteSyncAccount = (id) => api.post('/sync/accounts/delete', { id });
export const resetSyncAccount = (configId, date) => api.post('/sync/accounts/reset-sync', { configId, date });
export const runSyncAccount = (configId) => api.post('/sync/accounts/run', { configId });
export const runSyncAll = () => api.post('/sync/run', {});
export const syncStatus = () => api.get('/sync/status');

/** A day (YYYY-MM-DD) as the start of that UTC day in RFC 3339, '' for none, null when it is not a day. */
export function dayStart(text) {
  const t = String(text || '').trim();
  if (!t) return '';
  const at = utcTime(`${t} 00:00`);
  return at;
}

/** A sync account's start (Unix milliseconds, 0 = none) as the day the form shows. */
export const startDay = (ms) => (Number(ms) > 0 ? new Date(Number(ms)).toISOString().slice(0, 10) : '');

/**
 * The accounts a finished run could not sync ("failed" of
 * "journal-sync-completed"), each { accountId, account, error } in the
 * server's words; [] when every account synced.
 */
export function syncFailures(data) {
  const list = data && Array.isArray(data.failed) ? data.failed : [];
  return list
    .filter((f) => f && typeof f === 'object' && Number(f.accountId) > 0)
    .map((f) => ({ accountId: Number(f.accountId), account: String(f.account || `Account ${f.accountId}`), error: String(f.error || 'unknown failure') }));
}

/**
 * The failure marks of the accounts ({ id: { account, error } }) after a
 * run over the account IDs `ran` (null when the page cannot tell which
 * ran: then only the failed ones change): the failed ones marked, the
 * others of the run cleared, every other mark kept.
 */
export function nextFailureMarks(marks, ran, failures) {
  const out = { ...marks };
  for (const id of ran || []) delete out[id];
  for (const f of failures) out[f.accountId] = { account: f.account, error: f.error };
  return out;
}

/** The heading of a run's failures: "1 account could not be synced:". */
export const failuresHeading = (n) => `${n} ${n === 1 ? 'account' : 'accounts'} could not be synced:`;

/** What the page says when a run ends: the totals of "journal-sync-completed". */
export function syncTotals(data) {
  const n = (k) => (data && Number.isFinite(Number(data[k])) ? Number(data[k]) : 0);
  return `Sync finished: ${n('imported')} imported, ${n('skipped')} already there, ${n('removed')} removed.`;
}

// ---- saved views ----

export const listSavedViews = () => api.post('/saved-views/list', {});
export const createSavedView = (view) => api.post('/saved-views/create', view);
export const deleteSavedView = (id) => api.post('/saved-views/delete', { id });
export const setDefaultSavedView = (id) => api.post('/saved-views/set-default', { id });

/**
 * The body of a new saved view from its form, or { errors }: text filters
 * are sent when filled, statuses as a list, days as YYYY-MM-DD, the P&L
 * bounds (in the base currency) as numbers, which is how the view stores
 * them.
 */
export function savedViewBody(values) {
  const v = values || {};
  const errors = {};
  const text = (s) => String(s ?? '').trim();
  const filters = {};
  for (const key of ['symbol', 'direction', 'accountLabel', 'assetType']) if (text(v[key])) filters[key] = text(v[key]);
  const status = (Array.isArray(v.status) ? v.status : []).filter((x) => x === 'open' || x === 'closed');
  if (status.length) filters.status = status;
  for (const key of ['dateFrom', 'dateTo']) {
    if (!text(v[key])) continue;
    if (dayStart(v[key])) filters[key] = text(v[key]); else errors[key] = 'Enter the day as YYYY-MM-DD, or leave it empty.';
  }
  for (const key of ['pnlMin', 'pnlMax']) {
    if (!text(v[key])) continue;
    const d = parseDecimal(v[key]);
    if (d.error) errors[key] = d.error; else filters[key] = Number(d.value);
  }
  if (filters.pnlMin !== undefined && filters.pnlMax !== undefined && filters.pnlMin > filters.pnlMax) errors.pnlMax = 'The upper bound is below the lower one.';
  if (Object.keys(errors).length) return { errors };
  return { body: { name: text(v.name), filters, isDefault: !!v.isDefault } };
}

/** The view a page starts with: the one the address names, else the default one, else none (0). */
export function startView(views, wanted) {
  const list = Array.isArray(views) ? views : [];
  const id = Number(wanted);
  if (id && list.some((x) => x.id === id)) return id;
  const def = list.find((x) => x.isDefault);
  return def ? def.id : 0;
}

// ---- reviews and the checklist ----

/** The review of a position, or null when it has none. */
export const getReview = (positionId) => api.post('/reviews/get', { kind: 'position', id: positionId });
export const saveReview = (body) => api.post('/reviews/save', body);
export const deleteReview = (positionId) => api.post('/reviews/delete', { targetKind: 'position', targetId: positionId });
export const listChecklist = () => api.get('/checklist/list');
/** Replaces the whole checklist (every item gets a new ID). */
export const saveChecklist = (items) => api.post('/checklist/save-all', { items });

/**
 * The answers a review keeps of the checklist, by item label, read from
 * its prompt responses (the JSON the review form writes there); text that
 * is not such JSON has no answers.
 */
export function checklistAnswers(promptResponses) {
  try {
    const v = JSON.parse(String(promptResponses || ''));
    const c = v && typeof v === 'object' && v.checklist && typeof v.checklist === 'object' && !Array.isArray(v.checklist) ? v.checklist : {};
    return Object.fromEntries(Object.entries(c).filter(([, x]) => typeof x === 'boolean'));
  } catch {
    return {};
  }
}

/**
 * The body of a position's review: the rating (a whole number 0 to 5),
 * the lesson, the checklist answers of the active items (each followed or
 * not) and the mistake tags. { errors } names what to correct.
 */
export function reviewBody(positionId, { rating, lessonText, answers, items, mistakeTagIds }) {
  const r = Number(rating);
  if (!Number.isInteger(r) || r < 0 || r > 5) return { errors: { rating: 'Choose a rating from 0 to 5.' } };
  const active = (Array.isArray(items) ? items : []).filter((i) => i && !i.archived && i.label);
  const checklist = Object.fromEntries(active.map((i) => [i.label, !!(answers && answers[i.label])]));
  return {
    body: {
      targetKind: 'position', targetId: positionId, rating: r, lessonText: String(lessonText || ''),
      promptResponses: JSON.stringify({ checklist }), mistakeTagIds: Array.isArray(mistakeTagIds) ? mistakeTagIds : [],
    },
  };
}

/** How well a review kept to the checklist: { followed, of, missedRequired: [labels] }. */
export function adherence(items, answers) {
  const active = (Array.isArray(items) ? items : []).filter((i) => i && !i.archived && i.label);
  const yes = (i) => !!(answers && answers[i.label]);
  return { followed: active.filter(yes).length, of: active.length, missedRequired: active.filter((i) => i.required && !yes(i)).map((i) => i.label) };
}

// ---- screenshots ----

export const SCREENSHOT_UPLOAD = `/api/${api.prefix}/screenshots/upload`;
export const positionScreenshots = (id) => api.get(`/positions/${encodeURIComponent(id)}/screenshots`);
export const deleteScreenshot = (id) => api.post('/screenshots/delete', { id });
/** Where the browser reads a screenshot: the full image, or its thumbnail. */
export const screenshotUrl = (id, thumb = false) => `/api/${api.prefix}/screenshots/${encodeURIComponent(id)}${thumb ? '/thumb' : ''}`;

// ---- strategies ----

/** The user's strategies, each with its `latestVersion` (or null). */
export const listStrategies = () => api.get('/strategies/list');
export const createStrategy = ({ name, description, hypothesis, color }) => api.post('/strategies/create', { name, description, hypothesis, color });
export const deleteStrategy = (id) => api.post('/strategies/delete', { id });
/** Assigns a strategy (and its version) to a position; zeros clear it. The values of the execution variables are kept as sent. */
export const setPositionStrategy = ({ id, strategyId, strategyVersionId, setupPatternId = 0, executionVariableValues = '' }) => api.post('/positions/set-strategy', { id, strategyId, strategyVersionId, setupPatternId, executionVariableValues });

/** The strategy a position's picker sends: the strategy with its latest version, or all zeros for none. */
export function strategyChoice(strategies, value) {
  const id = Number(value) || 0;
  const s = id ? (Array.isArray(strategies) ? strategies : []).find((x) => x.id === id) : null;
  if (!s) return { strategyId: 0, strategyVersionId: 0 };
  return { strategyId: s.id, strategyVersionId: s.latestVersion && s.latestVersion.id ? s.latestVersion.id : 0 };
}

// ---- setups ----

/** A page of the user's planned setups: the structured list query. */
export const listSetups = (query) => api.post('/setups/list', query);
export const createSetup = (body) => api.post('/setups/create', body);
export const deleteSetup = (id) => api.post('/setups/delete', { id });

/**
 * The body of a new setup, or { errors }: prices as decimal text (empty
 * ones left out), the expiry as a UTC time or left out.
 */
export function setupBody(values) {
  const v = values || {};
  const errors = {};
  const text = (s) => String(s ?? '').trim();
  const body = { symbol: text(v.symbol), direction: text(v.direction), thesis: String(v.thesis ?? '') };
  for (const key of ['entryZoneLow', 'entryZoneHigh', 'plannedSL', 'plannedTP']) {
    if (!text(v[key])) continue;
    const d = parseDecimal(v[key]);
    if (d.error) errors[key] = d.error; else body[key] = d.value;
  }
  if (body.entryZoneLow && body.entryZoneHigh && compareDecimalText(body.entryZoneLow, body.entryZoneHigh) > 0) errors.entryZoneHigh = 'The top of the zone is below its bottom.';
  if (text(v.expiresAt)) {
    const at = utcTime(v.expiresAt);
    if (at) body.expiresAt = at; else errors.expiresAt = 'Enter the time as YYYY-MM-DD HH:MM (UTC), or leave it empty.';
  }
  return Object.keys(errors).length ? { errors } : { body };
}
