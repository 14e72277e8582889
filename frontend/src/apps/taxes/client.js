// The taxes app's routes (/api/taxes) and the pure parts of its pages:
// record forms as text and the bodies they become, the history selection,
// the CSV column mapping, the report run's texts, decimal sums for the
// monthly gains and the download link of an export job.
//
// Amounts, prices and fees stay decimal text from the box to the request
// and from the answer to the screen; sums are made on digits (BigInt),
// never through binary floating point.
import { appClient } from '../../shell/client.js';
import { get, post } from '../../shell/api.js';
import { parseDecimal } from '../../ui/decimal.js';

const api = appClient('taxes');

// ---- routes ----

/** A page of the unified history (trades and transfers): {data, totalCount, page, pageSize, totalPages}. */
export const listHistory = (query) => api.post('/history/page', query);
export const historyAccounts = () => api.get('/history/accounts');
/** {deleted} for the named records. */
export const deleteHistory = (tradeIds, transferIds) => api.post('/history/delete', { tradeIds, transferIds });
/** {deleted} for every record matching the query's filter group. */
export const deleteFiltered = (query) => api.post('/history/delete-filtered', { filterGroup: query.filterGroup });
/** {updated}: `column` set to `value` on the selection ("selected", recordIds) or on the filter ("filtered"). */
export const batchEdit = (body) => api.post('/history/batch-edit', body);
/** The user's settings of the app (the mark colours among them). */
export const appSettings = () => get('/api/settings/brimel_taxes');
export const toggleMark = (id, recordType, markedColor) => api.post('/history/toggle-mark', { id, recordType, markedColor });

export const listSnapshots = () => api.get('/snapshots/list');
/** Starts a snapshot of every record (a background job; "taxes-snapshot-created" follows). */
export const createSnapshot = (comment) => api.post('/snapshots/create', { comment });
/** Replaces every record with the snapshot's, named by its creation time ("taxes-snapshot-restored" follows). */
export const restoreSnapshot = (ts) => api.post('/snapshots/restore', { ts });
/** {url} of the snapshot's archive. */
export const downloadSnapshot = (ts) => api.post('/snapshots/download', { ts });
export const removeSnapshot = (ts) => api.post('/snapshots/remove', { ts });

export const listNotes = () => api.get('/notes/list');
export const createNote = (n) => api.post('/notes/create', { title: n.title, description: n.description || '' });
export const updateNote = (id, n) => api.post('/notes/update', { id, title: n.title, description: n.description || '' });
export const deleteNotes = (ids) => api.post('/notes/delete', { ids });

export const listPriceRoutes = () => api.get('/price-routes/list');
/** The currencies records need a price of and no route reaches: [{symbol, address}] (none: null). */
export const missingPrices = () => api.get('/price-routes/missing');
export const createPriceRoute = (r) => api.post('/price-routes/create', r);
export const deletePriceRoutes = (ids) => api.post('/price-routes/delete', { ids });
/** Stores the routes' order: the ids first to last. */
export const reorderPriceRoutes = (ids) => api.post('/price-routes/reorder', { ids });
/** {found, hops: [{pair, fromCurrency, toCurrency, invert, ...}]} of the chain the routes give. */
export const resolvePriceRoute = (fromCurrency, toCurrency) => api.post('/price-routes/resolve', { fromCurrency, toCurrency });

/** Starts the search of routes for `currencies` ([{symbol, address}]; none: every missing one), a background job. */
export const autoResolve = (currencies = []) => api.post('/price-routes/auto-resolve', { currencies });
/** The title of the job that finds price routes. */
export const ROUTES_JOB = 'Finding Price Routes';

/**
 * The jobs followed so far with the pushed `job` in: a known job takes its
 * new state in its place, a new one whose title `match` accepts comes first.
 */
export function trackJob(list, job, match) {
  if (!job || typeof job !== 'object' || !job.id) return list;
  if (list.some((j) => j.id === job.id)) return list.map((j) => (j.id === job.id ? { ...j, ...job } : j));
  return match(String(job.title || '')) ? [job, ...list] : list;
}

/** A running job's line: its label and what it does now, without the trailing dots the progress line adds itself. */
export const jobLine = (label, job) => `${label}: ${String((job && job.description) || 'running').replace(/(?:\.\.\.|…)$/, '')}`;

/** Whether a job is still going. */
export const jobRunning = (j) => !!j && !['completed', 'failed', 'cancelled', 'error'].includes(String(j.status || ''));

/** The title of an import's job, by the account it fills. */
export const importJobTitle = (c) => `Import: ${c.account || `connection ${c.connectionId || 0}`}`;

/**
 * The update body of an import changed to `account` every `intervalDays`
 * (empty: only by hand), the rest as stored. { body } or { errors }.
 */
export function configChange(c, { account, intervalDays, renameInRecords }) {
  const errors = {};
  const name = String(account ?? '').trim();
  if (!name) errors.account = 'Name the account the records go to.';
  const days = String(intervalDays ?? '').trim();
  if (days && !/^\d{1,4}$/.test(days)) errors.intervalDays = 'Enter whole days, or leave it empty for none.';
  if (Object.keys(errors).length) return { errors };
  return {
    body: {
      id: c.id, account: name, accountType: c.accountType, address: c.address, intervalDays: days ? Number(days) : 0,
      enabled: c.enabled, configuration: c.configuration || {}, renameInRecords: !!renameInRecords && name !== c.account,
    },
  };
}

/** The ids of `routes` with the one at `index` moved by `by` (-1 up, 1 down); unchanged at the ends. */
export function movedOrder(routes, index, by) {
  const ids = routes.map((r) => r.id);
  const to = index + by;
  if (index < 0 || index >= ids.length || to < 0 || to >= ids.length) return ids;
  [ids[index], ids[to]] = [ids[to], ids[index]];
  return ids;
}

/** A resolved chain as the page says it ("ETH/BTC → BTC/EUR"), or why there is none. */
export function pathText(path, from, to) {
  if (!path || !path.found) return `No route leads from ${from} to ${to}.`;
  const hops = Array.isArray(path.hops) ? path.hops : [];
  if (!hops.length) return `${from} is ${to}: no conversion is needed.`;
  return hops.map((h) => `${h.pair}${h.invert ? ' (inverted)' : ''}`).join(' → ');
}

export const listImportConfigs = () => api.get('/import/configs');
/** The user's connections that can report trade or transfer history. */
export const importConnections = () => api.get('/import/connections');
/** The installed import plugins with their configuration fields ("configFields"). */
export const importPlugins = () => api.get('/import/plugins');
export const createImportConfig = (c) => api.post('/import/configs/create', c);
export const updateImportConfig = (c) => api.post('/import/configs/update', c);
export const deleteImportConfig = (id) => api.post('/import/configs/delete', { id });
/** Runs one import now ({message}); the list's push tells its end. */
export const startImport = (configId) => api.post('/import/start', { configId });

/**
 * The create body of an import: `source` "connection:ID" or "plugin:ID",
 * the plugin's fields as typed. { body } or { errors: { field: sentence } }.
 */
export function importBody({ source, account, intervalDays, values = {} }, fields = []) {
  const errors = {};
  const [kind, id] = String(source || '').split(/:(.*)/s);
  if (kind !== 'connection' && kind !== 'plugin') errors.source = 'Choose where the records come from.';
  if (!String(account || '').trim()) errors.account = 'Name the account the records go to.';
  const days = String(intervalDays ?? '').trim();
  if (days && !/^\d{1,4}$/.test(days)) errors.intervalDays = 'Enter whole days, or leave it empty for none.';
  const configuration = {};
  for (const f of kind === 'plugin' ? fields : []) {
    const v = String(values[f.name] ?? '');
    if (f.required && !v.trim()) errors[`cfg.${f.name}`] = `${f.label || f.name} is required.`;
    if (v !== '') configuration[f.name] = v;
  }
  if (Object.keys(errors).length) return { errors };
  const body = { account: account.trim(), intervalDays: days ? Number(days) : 0 };
  if (kind === 'connection') body.connectionId = Number(id);
  else { body.pluginId = id; body.configuration = configuration; }
  return { body };
}

/** {accounts: [{name, trades, transfersIn, transfersOut}], edges: [{source, destination, count}]} of a year ('' for all). */
export const accountMap = (year = '') => api.post('/account-map', { year: String(year || '') });
/** Stores one of the user's settings of the app as `key` (as the settings list names it). */
export const saveSetting = (key, value, type) => post('/api/settings', [{ key, value, type, appId: 'brimel_taxes', scope: 'user' }]);

/** The account map's drawing area. */
export const MAP_SIZE = { width: 800, height: 480 };
const MAP_PAD = 60;

/** The setting that keeps the account map's positions, per year: { key, value } of the settings list (value {} when none). */
export function layoutSetting(settings) {
  const all = Array.isArray(settings) ? settings.filter((s) => s && (s.key === 'accountMap.layout' || s.key === 'brimel_taxes.accountMap.layout')) : [];
  const s = all.find((x) => x.isUserSpecific) || all[0];
  const value = s && s.value && typeof s.value === 'object' && !Array.isArray(s.value) ? s.value : {};
  return { key: s ? s.key : 'accountMap.layout', value };
}

/** A position inside the drawing, or null for anything that is not one. */
function inside(p) {
  if (!p || typeof p !== 'object') return null;
  const x = Number(p.x);
  const y = Number(p.y);
  if (!Number.isFinite(x) || !Number.isFinite(y)) return null;
  return { x: Math.min(MAP_SIZE.width - MAP_PAD / 2, Math.max(MAP_PAD / 2, x)), y: Math.min(MAP_SIZE.height - MAP_PAD / 2, Math.max(MAP_PAD / 2, y)) };
}

/**
 * Where each account sits: where the user left it for this year (`saved`,
 * { name: {x, y} }, kept inside the drawing), the others on a circle in
 * name order. Returns { name: {x, y} }.
 */
export function mapLayout(accounts, saved = {}) {
  const names = accounts.map((a) => a.name).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  const cx = MAP_SIZE.width / 2;
  const cy = MAP_SIZE.height / 2;
  const r = Math.min(cx, cy) - MAP_PAD;
  const out = {};
  names.forEach((name, i) => {
    const kept = inside(saved && Object.prototype.hasOwnProperty.call(saved, name) ? saved[name] : null);
    const a = names.length === 1 ? 0 : (2 * Math.PI * i) / names.length - Math.PI / 2;
    out[name] = kept || { x: Math.round(cx + (names.length === 1 ? 0 : r * Math.cos(a))), y: Math.round(cy + (names.length === 1 ? 0 : r * Math.sin(a))) };
  });
  return out;
}

/** The layout setting's value with `positions` kept for `year` ('' is every year). */
export function withPositions(value, year, positions) {
  const out = { ...(value || {}) };
  out[year || 'all'] = { ...((value && value[year || 'all']) || {}), positions };
  return out;
}

/** The positions kept for `year` in the layout setting's value. */
export const savedPositions = (value, year) => ((value && value[year || 'all'] && value[year || 'all'].positions) || {});

export const getRecord = (kind, id) => api.get(`/${kind === 'transfer' ? 'transfers' : 'trades'}/${encodeURIComponent(id)}`);
export const createRecord = (kind, body) => api.post(`/${kind === 'transfer' ? 'transfers' : 'trades'}/create`, body);
export const updateRecord = (kind, body) => api.post(`/${kind === 'transfer' ? 'transfers' : 'trades'}/update`, body);

/** Converts the records not yet converted into the cost-basis currency (a background job). */
export const startConversion = (recordIds = []) => api.post('/conversion/start', { recordIds });
/** Converts the named records ("trade:7", "transfer:7") again, converted or not (a background job). */
export const reconvert = (keys) => api.post('/conversion/reconvert', { recordIds: [...keys] });
/** Clears the named records' conversion: {trades, transfers} reset. */
export const resetConversion = (keys) => api.post('/conversion/reset', { recordIds: [...keys] });

export const listProfiles = () => api.get('/csv-import/profiles');
export const createProfile = (p) => api.post('/csv-import/profiles/create', p);
export const updateProfile = (p) => api.post('/csv-import/profiles/update', p);
export const deleteProfiles = (ids) => api.post('/csv-import/profiles/delete', { ids });
/** {records, headers, errors, totalCount, totalPages, page, pageSize} of the file read with the profile. */
export const previewCsv = (profileId, csvData, page = 1, pageSize = 50) => api.post('/csv-import/preview', { profileId, csvData, page, pageSize });
/** {imported, skipped}; duplicates (same transaction ID) are skipped. */
export const executeCsv = (profileId, csvData) => api.post('/csv-import/execute', { profileId, csvData, duplicateHandling: 'skip' });

export const reportPlugins = () => api.get('/reports/plugins');
export const reportRuns = () => api.get('/reports/runs');
export const generateReport = (pluginId, taxYear) => api.post('/reports/generate', { pluginId, taxYear });
export const deleteRun = (id) => api.post('/reports/delete', { id });
/** The run's entries as a page the data table reads ({data, totalCount, ...}). */
export async function reportEntries(reportRunId, query) {
  const r = await api.post('/reports/entries', { ...query, reportRunId });
  if (!r.ok || !r.data) return r;
  return { ...r, data: { ...r.data, data: Array.isArray(r.data.entries) ? r.data.entries : [] } };
}
export const monthlySummaries = (reportRunId) => api.post('/reports/monthly-summaries', { reportRunId });
/** {documents: [{key, title}], pdfAvailable} of the run. */
export const reportDocuments = (reportRunId) => api.post('/reports/documents/list', { reportRunId });
/** One document's HTML, as the report plugin wrote it. */
export const reportDocument = (reportRunId, key) => api.post('/reports/documents/get', { reportRunId, key });
/** {downloadUrl, filename} of the run's documents as HTML (or PDF) files in one ZIP archive. */
export const documentsZip = (reportRunId, pdf = false) => api.post(pdf ? '/reports/documents/download-pdf-zip' : '/reports/documents/download-zip', { reportRunId });
/** {jobId} of the XLSX export of the run's entries. */
export const exportEntries = (reportRunId) => api.post('/reports/entries/export', { reportRunId });

// ---- record forms ----

export const TRADE_ACTIONS = [{ value: '0', label: 'Buy' }, { value: '1', label: 'Sell' }];
export const TRANSFER_ACTIONS = [{ value: '0', label: 'Deposit' }, { value: '1', label: 'Withdrawal' }];

/** The text fields of a record's form, per kind: [name, label, {decimal, required}]. */
export const RECORD_FIELDS = {
  trade: [
    ['ts', 'Date and time (UTC)', { required: true }], ['account', 'Account'], ['asset', 'Asset', { required: true }],
    ['quote', 'Quote currency'], ['amount', 'Amount', { decimal: true, required: true }], ['price', 'Price', { decimal: true }],
    ['feeAmount', 'Fee', { decimal: true }], ['feeCurrency', 'Fee currency'], ['txId', 'Transaction ID'], ['comment', 'Comment'],
  ],
  transfer: [
    ['ts', 'Date and time (UTC)', { required: true }], ['account', 'Account'], ['asset', 'Asset', { required: true }],
    ['amount', 'Amount', { decimal: true, required: true }], ['source', 'From'], ['destination', 'To'],
    ['fee', 'Fee', { decimal: true }], ['feeCurrency', 'Fee currency'], ['txId', 'Transaction ID'], ['comment', 'Comment'],
  ],
};

const pad = (n) => String(n).padStart(2, '0');

/** A server time as the form shows it: "2024-03-01 09:30:00" in UTC; empty for none. */
export function timeInput(ts) {
  const d = new Date(ts || '');
  if (!ts || Number.isNaN(d.getTime()) || d.getUTCFullYear() < 1900) return '';
  return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}`;
}

/** A typed UTC time ("2024-03-01", "2024-03-01 09:30", "...:15") as RFC 3339: { value } or { error }. */
export function parseTimeInput(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2}))?)?Z?$/.exec(String(text ?? '').trim());
  const bad = { error: 'Enter a date such as 2024-03-01 or 2024-03-01 09:30.' };
  if (!m) return bad;
  const [y, mo, d, h = '00', mi = '00', s = '00'] = m.slice(1).map((x) => x ?? undefined);
  const t = new Date(Date.UTC(+y, +mo - 1, +d, +h, +mi, +s));
  if (t.getUTCMonth() !== +mo - 1 || t.getUTCDate() !== +d || +h > 23 || +mi > 59 || +s > 59) return bad;
  return { value: `${y}-${mo}-${d}T${h}:${mi}:${s}Z` };
}

/** The form's text values of a record (a new one when `rec` is null). */
export function recordValues(kind, rec) {
  const r = rec || {};
  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const zeroless = (v) => (/^-?0*(\.0*)?$/.test(text(v)) ? '' : text(v));
  const out = {
    ts: timeInput(r.ts), account: text(r.account), asset: text(r.asset), amount: zeroless(r.amount),
    txId: text(r.txId), comment: text(r.comment), action: text(r.action ?? 0),
  };
  if (kind === 'trade') {
    const fee = r.fee || {};
    Object.assign(out, { quote: text(r.quote), price: zeroless(r.price), feeAmount: zeroless(fee.amount), feeCurrency: text(fee.currency) });
  } else {
    Object.assign(out, { source: text(r.source), destination: text(r.destination), fee: zeroless(r.fee), feeCurrency: text(r.feeCurrency) });
  }
  return out;
}

/**
 * The body of a create or update from the form's `values` over the record
 * as loaded (`base`; an update replaces the whole record, so every field
 * the form does not show is sent back as it was). Returns { body } or
 * { errors: { field: sentence } }.
 */
export function recordBody(kind, values, base = null) {
  const errors = {};
  const fields = RECORD_FIELDS[kind] || [];
  const out = {};
  for (const [name, label, opt = {}] of fields) {
    const raw = String(values[name] ?? '').trim();
    if (!raw) {
      if (opt.required) errors[name] = `${label.replace(/ \(UTC\)$/, '')} is required.`;
      else out[name] = opt.decimal ? '0' : '';
      continue;
    }
    if (name === 'ts') {
      const t = parseTimeInput(raw);
      if (t.error) errors.ts = t.error; else out.ts = t.value;
    } else if (opt.decimal) {
      const d = parseDecimal(raw);
      if (d.error) errors[name] = d.error;
      else if (d.value.startsWith('-')) errors[name] = 'Enter a number of zero or more.';
      else out[name] = d.value;
    } else out[name] = raw;
  }
  if (Object.keys(errors).length) return { errors };
  const action = Number.parseInt(values.action, 10) === 1 ? 1 : 0;
  const body = { ...(base || {}), ...out, action };
  if (kind === 'trade') {
    const { feeAmount, feeCurrency, ...rest } = body;
    const fee = { ...((base && base.fee) || {}), amount: feeAmount, currency: feeCurrency };
    const trade = { ...rest, fee };
    // A changed price or amount makes the record's value follow it.
    const same = base && base.amount === trade.amount && base.price === trade.price;
    if (!same && trade.price !== '0') trade.value = multiplyDecimals(trade.amount, trade.price);
    return { body: trade };
  }
  return { body };
}

// ---- decimals on digits ----

function toScaled(text) {
  const m = /^(-?)(\d*)(?:\.(\d*))?$/.exec(String(text ?? '').trim());
  if (!m || (!m[2] && !m[3])) return null;
  const frac = m[3] || '';
  return { n: BigInt(`${m[1]}${m[2] || '0'}${frac}`), scale: frac.length };
}

function fromScaled(n, scale) {
  const neg = n < 0n;
  let s = (neg ? -n : n).toString().padStart(scale + 1, '0');
  let int = s.slice(0, s.length - scale);
  let frac = scale ? s.slice(s.length - scale).replace(/0+$/, '') : '';
  const text = frac ? `${int}.${frac}` : int;
  return neg && text !== '0' ? `-${text}` : text;
}

/** The exact sum of decimal strings ("0.1", "0.2" → "0.3"); text that is not a decimal counts as 0. */
export function sumDecimals(values) {
  let scale = 0;
  const parts = values.map(toScaled).filter(Boolean);
  for (const p of parts) scale = Math.max(scale, p.scale);
  let total = 0n;
  for (const p of parts) total += p.n * 10n ** BigInt(scale - p.scale);
  return fromScaled(total, scale);
}

/** The exact product of two decimal strings. */
export function multiplyDecimals(a, b) {
  const x = toScaled(a);
  const y = toScaled(b);
  if (!x || !y) return '0';
  return fromScaled(x.n * y.n, x.scale + y.scale);
}

/** A decimal rounded half away from zero to `places` digits, always with them ("12.345" → "12.35"). */
export function roundDecimal(text, places = 2) {
  const x = toScaled(text);
  if (!x) return String(text ?? '');
  let n = x.n;
  let scale = x.scale;
  if (scale > places) {
    const div = 10n ** BigInt(scale - places);
    const neg = n < 0n;
    const abs = neg ? -n : n;
    let q = abs / div;
    if ((abs % div) * 2n >= div) q += 1n;
    n = neg ? -q : q;
    scale = places;
  }
  n *= 10n ** BigInt(places - scale);
  const neg = n < 0n;
  const s = (neg ? -n : n).toString().padStart(places + 1, '0');
  const out = places ? `${s.slice(0, s.length - places)}.${s.slice(s.length - places)}` : s;
  return neg && /[1-9]/.test(out) ? `-${out}` : out;
}

// ---- history ----

/** The key of a history row across both tables ("trade:7", "transfer:7"). */
export const rowKey = (row) => `${row.recordType}:${row.id}`;

/** The selected keys split by table, as /history/delete takes them. */
export function splitSelection(keys) {
  const tradeIds = [];
  const transferIds = [];
  for (const k of keys) {
    const [type, id] = String(k).split(':');
    const n = Number.parseInt(id, 10);
    if (!Number.isSafeInteger(n) || n <= 0) continue;
    if (type === 'trade') tradeIds.push(n); else if (type === 'transfer') transferIds.push(n);
  }
  return { tradeIds, transferIds };
}

/** What a history row's action column says. */
export function actionText(row) {
  const list = row.recordType === 'transfer' ? TRANSFER_ACTIONS : TRADE_ACTIONS;
  const a = list.find((x) => x.value === String(row.action ?? 0));
  return a ? a.label : String(row.action);
}

/** The six mark colours a new user has (the setting "display.markColors"). */
export const DEFAULT_MARK_COLORS = ['#e63946', '#f4a261', '#f9c74f', '#52b788', '#4cc9f0', '#b5179e'];
const COLOR_NAMES = { '#e63946': 'Red', '#f4a261': 'Orange', '#f9c74f': 'Yellow', '#52b788': 'Green', '#4cc9f0': 'Blue', '#b5179e': 'Purple' };

/** A colour fit for a style: "#rgb", "#rrggbb" or a plain colour name; '' for anything else. */
export function safeColor(c) {
  const t = String(c ?? '').trim();
  return /^#(?:[0-9a-f]{3}){1,2}$/i.test(t) || /^[a-z]{3,20}$/i.test(t) ? t : '';
}

/** A colour as the page names it ("Red" for the first of the defaults, else its own text). */
export const colorName = (c) => COLOR_NAMES[String(c ?? '').toLowerCase()] || String(c ?? '');

/** The user's mark colours from the app's settings list, as choices [{ value, label }]; the defaults when none is set. */
export function markColors(settings) {
  const all = Array.isArray(settings) ? settings.filter((s) => s && (s.key === 'display.markColors' || s.key === 'brimel_taxes.display.markColors')) : [];
  const s = all.find((x) => x.isUserSpecific) || all[0];
  const list = s && Array.isArray(s.value) ? s.value.map(safeColor).filter(Boolean) : [];
  return [...new Set(list.length ? list : DEFAULT_MARK_COLORS)].map((value) => ({ value, label: colorName(value) }));
}

/** A row's mark as the page names it: '' when unmarked, else its colour's name. */
export function markLabel(row) {
  if (!row || !row.marked) return '';
  return colorName(row.markedColor) || 'Marked';
}

/**
 * The colour to send to the toggle route to take `row` to `choice` (a
 * colour, or '' for no mark), or null when the row is there already. The
 * route clears a mark toggled with its own colour and otherwise (re)colours.
 */
export function markChange(row, choice) {
  const now = row && row.marked ? String(row.markedColor ?? '') : null;
  const want = String(choice ?? '');
  if (want === '') return now;
  return now === want ? null : want;
}

/** The columns a batch edit may set, with what they take. */
export const BATCH_COLUMNS = [
  ['comment', 'Comment'], ['account', 'Account'], ['asset', 'Asset'], ['ticker', 'Ticker (trades)'], ['quote', 'Quote (trades)'],
  ['source', 'From (transfers)'], ['destination', 'To (transfers)'], ['transferCategory', 'Transfer category'],
  ['isMarginTrade', 'Margin trade (yes/no)', true], ['isDerivative', 'Derivative (yes/no)', true], ['isPhysical', 'Physical (yes/no)', true],
];

/**
 * The body of a batch edit: `mode` "selected" (the keys picked across
 * pages) or "filtered" (the list's filter group). { body } or { error }.
 */
export function batchBody({ column, value, mode, keys = [], query = null }) {
  const col = BATCH_COLUMNS.find((c) => c[0] === column);
  if (!col) return { error: 'Choose a column.' };
  let v = String(value ?? '').trim();
  if (col[2]) {
    const t = v.toLowerCase();
    if (!['yes', 'no', 'true', 'false'].includes(t)) return { error: 'Enter yes or no.' };
    v = t === 'yes' || t === 'true' ? 'true' : 'false';
  }
  if (mode === 'selected') {
    if (!keys.length) return { error: 'Select the records to change first.' };
    return { body: { column, value: v, mode, recordIds: [...keys] } };
  }
  return { body: { column, value: v, mode: 'filtered', filterGroup: (query && query.filterGroup) || { filters: [], logic: 'AND' } } };
}

/** The filter fields of the history list (filters.js). */
export const HISTORY_FILTERS = [
  { key: 'recordType', label: 'Type', type: 'choice', operators: ['=', 'IN'], options: [{ value: 'trade', label: 'Trade' }, { value: 'transfer', label: 'Transfer' }] },
  { key: 'asset', label: 'Asset', type: 'text', operators: ['=', 'LIKE', 'IN'] },
  { key: 'account', label: 'Account', type: 'text', operators: ['=', 'LIKE', 'IN'] },
  { key: 'action', label: 'Action', type: 'choice', operators: ['='], options: [{ value: 0, label: 'Buy / deposit' }, { value: 1, label: 'Sell / withdrawal' }] },
  { key: 'status', label: 'Status', type: 'choice', operators: ['=', '!=', 'IN', 'NOT_IN'], options: ['manual', 'imported', 'converted', 'reviewed', 'error'].map((v) => ({ value: v, label: v })) },
  { key: 'ts', label: 'Date', type: 'time', operators: ['>=', '<=', '>', '<'] },
  { key: 'amount', label: 'Amount', type: 'decimal', operators: ['>=', '<=', '>', '<', '='] },
  { key: 'txId', label: 'Transaction ID', type: 'text', operators: ['=', 'LIKE'] },
  { key: 'comment', label: 'Comment', type: 'text', operators: ['LIKE'] },
  { key: 'marked', label: 'Marked', type: 'boolean', operators: ['=', '!='] },
];

/** The history's filter fields with the mark colours of `colors` (markColors) to filter by. */
export const historyFilters = (colors) => [...HISTORY_FILTERS, { key: 'markedColor', label: 'Mark colour', type: 'choice', operators: ['=', 'IN'], options: colors }];

// ---- CSV import ----

/** The fields a CSV column may fill, per record type. */
export const CSV_TARGETS = {
  trade: ['txId', 'ts', 'account', 'asset', 'assetAddress', 'ticker', 'quote', 'quoteAddress', 'action', 'amount', 'price', 'value', 'orderType', 'orderId', 'feeAmount', 'feeCurrency', 'comment', 'isMarginTrade', 'isDerivative', 'isPhysical'],
  transfer: ['txId', 'ts', 'account', 'asset', 'assetAddress', 'action', 'amount', 'source', 'destination', 'fee', 'feeCurrency', 'transferCategory', 'comment'],
};

const squash = (s) => String(s || '').toLowerCase().replace(/[^a-z0-9]/g, '');

/** The header cells of a file's first line (quotes dropped), for offering columns. */
export function headerCells(text, delimiter = ',') {
  const d = delimiter === 'tab' ? '\t' : delimiter || ',';
  const line = String(text || '').replace(/^\uFEFF/, '').split(/\r?\n/, 1)[0] || '';
  return line.split(d).map((c) => c.trim().replace(/^"(.*)"$/, '$1')).filter((c) => c !== '');
}

/** For each target field, the header that names it the same way ("Tx ID" for txId), or ''. */
export function guessColumns(targets, headers) {
  const out = {};
  for (const t of targets) out[t] = headers.find((h) => squash(h) === squash(t)) || '';
  return out;
}

/** The profile's mappings from { target: column } (targets without a column are left out), in target order. */
export function mappingsFrom(columns, targets) {
  return targets.filter((t) => String(columns[t] || '').trim()).map((t) => ({ csvColumn: String(columns[t]).trim(), targetField: t }));
}

/** { target: column } of a stored profile's mappings. */
export function columnsOf(profile) {
  const out = {};
  for (const m of (profile && profile.mappings) || []) out[m.targetField] = m.csvColumn;
  return out;
}

// ---- reports ----

/** A run's JSON text (summary, warnings) as a list; [] for none or text that is not a list. */
export function runList(text) {
  if (Array.isArray(text)) return text;
  if (typeof text !== 'string' || !text.trim()) return [];
  try {
    const v = JSON.parse(text);
    return Array.isArray(v) ? v : [];
  } catch { return []; }
}

/** The summary rows in their order. */
export function summaryRows(run) {
  return runList(run && run.summary).filter((r) => r && typeof r === 'object').slice().sort((a, b) => (Number(a.order) || 0) - (Number(b.order) || 0));
}

/** The gain of an entry: its P&L, or proceeds less cost basis when the plugin gave no P&L. */
export function entryGain(e) {
  const pnl = String(e.pnl ?? '0');
  if (/[1-9]/.test(pnl)) return pnl;
  if (/[1-9]/.test(String(e.proceeds ?? ''))) return sumDecimals([String(e.proceeds), `-${String(e.costBasis ?? '0')}`.replace(/^--/, '')]);
  return pnl;
}

/** The gains of `entries` summed per month ("2024-03"), months in order: [{ month, gain }]. */
export function gainsByMonth(entries) {
  const by = new Map();
  for (const e of entries) {
    const m = /^(\d{4}-\d{2})/.exec(String(e.ts || ''));
    if (!m) continue;
    if (!by.has(m[1])) by.set(m[1], []);
    by.get(m[1]).push(entryGain(e));
  }
  return [...by.keys()].sort().map((month) => ({ month, gain: sumDecimals(by.get(month)) }));
}

// A job's actions as a list (the card may carry them as JSON text).
function jobActions(job) {
  let actions = job ? job.actions : null;
  if (typeof actions === 'string') { try { actions = JSON.parse(actions); } catch { actions = []; } }
  return Array.isArray(actions) ? actions.filter((x) => x && typeof x === 'object') : [];
}

/** Whether the job offers the action `name` ("cancel"). */
export const jobHasAction = (job, name) => jobActions(job).some((a) => a.action === name);
/** Asks a job to take one of its actions. */
export const jobAction = (id, action) => post('/api/bgjobs/action', { id, action, data: '' });

/** The download address of a finished export job's "download" action, or ''. */
export function jobDownload(job) {
  const a = jobActions(job).find((x) => x.action === 'download' && typeof x.data === 'string');
  return a && /^\/[A-Za-z0-9/_\-.?=&%]*$/.test(a.data) ? a.data : '';
}

/** The years a report may be made for, the latest first. */
export function taxYears(now = new Date()) {
  const last = Math.min(2100, now.getUTCFullYear());
  const out = [];
  for (let y = last; y >= 2009; y -= 1) out.push(y);
  return out;
}
