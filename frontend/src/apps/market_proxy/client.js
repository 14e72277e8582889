// The market proxy's routes (under /api/market_proxy) and the pure parts of
// its pages: the preview of a candle file's first rows, the body of a new
// dataset, and the signed history request written out as a curl command.
import { appClient } from '../../shell/client.js';
import { get } from '../../shell/api.js';
import { uploadWithProgress } from '../../ui/components.js';

const api = appClient('market_proxy');

/**
 * @typedef {{ id: number, userId: number, symbol: string, connectionId: number, market: object,
 *   startDate: string, retentionEnabled: boolean, maxAgeDays: number, createdAt: string, enabled: boolean,
 *   state: string, candleCount: number, oldest: string, newest: string }} Dataset
 * @typedef {{ appEnabled: boolean, storageOk: boolean, proxyCount: number, runningCount: number,
 *   errorCount: number, proxies: { id: number, connectionId: number, symbol: string, state: string, enabled: boolean }[] }} Health
 */

/** Every configuration the server holds (the route lists all of them, whoever owns them). */
export const listDatasets = () => api.post('/config/list', { pagination: { page: 1, limit: 500, sortBy: 'symbol', sortDir: 'asc' } });
/** @returns {Promise<import('../../shell/client.js').Answer<Health>>} */
export const health = () => api.get('/health');
export const toggleDataset = (id) => api.post('/config/toggle', { id });
export const truncateDataset = (id) => api.post('/config/truncate', { id });
export const deleteDataset = (id) => api.post('/config/delete', { id });
/** {"downloadUrl"} of the written file; `timeRange` only when both dates are given. */
export const exportDataset = ({ id, timeframe, sort, format, startDate, endDate }) => api.post('/export', {
  id, timeframe, sort, format, ...(startDate && endDate ? { timeRange: { startDate, endDate } } : {}),
});
/** The signed-in user's keys of the external API (names and scopes; never a secret). */
export const listApiKeys = () => get('/api/extapi_keys/list');

/**
 * Saves a new dataset, with an optional candle file, reporting the upload's
 * progress (0..1). Returns { promise, cancel }.
 */
export function saveDataset(config, file, onProgress) {
  const form = new FormData();
  form.append('config', JSON.stringify(config));
  if (file) form.append('importFile', file, file.name);
  return uploadWithProgress(`/api/${api.prefix}/config/save`, form, onProgress);
}

/** The datasets that belong to `userId`. */
export const ownDatasets = (list, userId) => (Array.isArray(list) ? list.filter((d) => d && d.userId === userId) : []);

// ---- the file preview ----

/** The columns an import reads, by name. */
export const IMPORT_COLUMNS = ['openTime', 'open', 'high', 'low', 'close', 'volume'];
/** How much of a file the preview reads. */
export const PREVIEW_BYTES = 64 * 1024;

/**
 * The first `maxRows` records of CSV text (comma-separated, double quotes
 * around fields that hold commas, quotes or line breaks, "" for a quote):
 * { header, rows, missing } where `missing` lists the import columns the
 * header lacks. A cut-off last line (the preview reads only the start of
 * a file) is dropped unless it is the whole text.
 */
export function previewCsv(text, maxRows = 5, complete = true) {
  const src = String(text || '').replace(/^\uFEFF/, '');
  const records = [];
  let field = '';
  let record = [];
  let quoted = false;
  let i = 0;
  const endRecord = () => {
    record.push(field);
    field = '';
    if (!(record.length === 1 && record[0] === '')) records.push(record);
    record = [];
  };
  while (i < src.length && records.length <= maxRows) {
    const ch = src[i];
    if (quoted) {
      if (ch === '"' && src[i + 1] === '"') { field += '"'; i += 2; continue; }
      if (ch === '"') { quoted = false; i += 1; continue; }
      field += ch;
      i += 1;
      continue;
    }
    if (ch === '"' && field === '') { quoted = true; i += 1; continue; }
    if (ch === ',') { record.push(field); field = ''; i += 1; continue; }
    if (ch === '\r' || ch === '\n') {
      endRecord();
      i += ch === '\r' && src[i + 1] === '\n' ? 2 : 1;
      continue;
    }
    field += ch;
    i += 1;
  }
  // The text ran out inside a record: keep it only when the text is whole.
  if ((field !== '' || record.length) && records.length <= maxRows && complete) endRecord();
  const header = (records[0] || []).map((h) => h.trim());
  const missing = header.length ? IMPORT_COLUMNS.filter((c) => !header.includes(c)) : [...IMPORT_COLUMNS];
  return { header, rows: records.slice(1, maxRows + 1), missing };
}

/** The preview of a File: its first bytes only, however large it is. */
export async function previewFile(file, maxRows = 5) {
  const whole = file.size <= PREVIEW_BYTES;
  const text = await file.slice(0, PREVIEW_BYTES).text();
  return previewCsv(text, maxRows, whole);
}

/** Whether the import takes a file of this name (.csv or .parquet, any letter case). */
export function importable(name) {
  const base = String(name || '').split(/[\\/]/).pop();
  const dot = base.lastIndexOf('.');
  const ext = dot < 0 ? '' : base.slice(dot).toLowerCase();
  return ext === '.csv' || ext === '.parquet';
}

// ---- a new dataset ----

/**
 * The configuration a new dataset's form sends, or { errors } naming the
 * fields to correct. `values`: symbol, startDate (YYYY-MM-DD), connectionId,
 * market (the chosen market record or null), retentionEnabled, maxAgeDays
 * (text), enabled.
 */
export function datasetConfig(values) {
  const errors = {};
  const symbol = String(values.symbol || '').trim();
  if (!symbol) errors.symbol = 'Give the dataset a name.';
  else if (symbol.length > 100) errors.symbol = 'Use at most 100 characters.';
  const day = String(values.startDate || '').trim();
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day);
  const date = m ? new Date(Date.UTC(+m[1], +m[2] - 1, +m[3])) : null;
  if (!date || date.getUTCDate() !== +m[3] || date.getUTCMonth() !== +m[2] - 1) errors.startDate = 'Enter the start date as YYYY-MM-DD.';
  const retention = !!values.retentionEnabled;
  const age = String(values.maxAgeDays ?? '').trim();
  let maxAgeDays = 0;
  if (retention || age) {
    if (!/^\d{1,6}$/.test(age) || Number(age) < 1) errors.maxAgeDays = 'Enter a whole number of days (1 or more).';
    else maxAgeDays = Number(age);
  }
  const connectionId = Number(values.connectionId || 0);
  if (!Number.isSafeInteger(connectionId) || connectionId < 0) errors.connectionId = 'Choose a connection.';
  if (Object.keys(errors).length) return { errors };
  const config = {
    symbol,
    connectionId,
    startDate: `${day}T00:00:00Z`,
    retentionEnabled: retention,
    maxAgeDays,
    enabled: !!values.enabled,
  };
  if (values.market) config.market = values.market;
  return { config };
}

// ---- the signed history request ----

export const HISTORY_PATH = '/extapi/market_proxy/v1/ohlcv/history';
export const HISTORY_SCOPE = 'market_proxy.ohlcv.history';

/** Whether a key's scopes grant `scope` (the exact scope, or a "<prefix>.*" above it). */
export function scopeCovers(scopes, scope = HISTORY_SCOPE) {
  return (scopes || []).some((g) => {
    if (g === scope) return true;
    if (typeof g !== 'string' || g.length <= 2 || !g.endsWith('.*')) return false;
    const prefix = g.slice(0, -2);
    return scope.length > prefix.length && scope.startsWith(prefix) && scope[prefix.length] === '.';
  });
}

/** A text as one single-quoted shell word. */
export const shellQuote = (s) => `'${String(s).replace(/'/g, "'\\''")}'`;

/**
 * A ready curl command for the signed history request of one dataset. The
 * key is named only by its name: the command reads the key and its secret
 * from the environment, so neither is ever part of the page.
 * `request`: { base, keyName, symbol, timeframe, from, to, limit, sort }.
 */
export function curlExample({ base, keyName, symbol, timeframe = '1m', from, to, limit = 0, sort = 'asc' }) {
  const body = JSON.stringify({ market: symbol, timeframe, from, to, ...(limit > 0 ? { limit } : {}), sort });
  const name = String(keyName).replace(/[\r\n]+/g, ' ');
  return [
    `# Signed with the API key "${name}": set its key and secret first,`,
    '#   export API_KEY=<the key>  API_SECRET=<its secret>',
    `BODY=${shellQuote(body)}`,
    'TS=$(date +%s)',
    `SIG=$(printf '%s' "$TS"POST${shellQuote(HISTORY_PATH)}"$BODY" | openssl dgst -sha256 -hmac "$API_SECRET" | sed 's/^.* //')`,
    `curl -sS -X POST ${shellQuote(`${String(base).replace(/\/+$/, '')}${HISTORY_PATH}`)} \\`,
    '  -H \'Content-Type: application/json\' \\',
    '  -H "X-API-Key: $API_KEY" -H "X-Timestamp: $TS" -H "X-Signature: $SIG" \\',
    '  --data "$BODY"',
  ].join('\n');
}

/** Unix seconds of an RFC 3339 time; 0 for the zero time or none. */
export function unixSeconds(text) {
  const t = Date.parse(String(text || ''));
  return Number.isNaN(t) || t < Date.UTC(1971, 0, 1) ? 0 : Math.floor(t / 1000);
}

// ---- candles for the chart ----

/** The most candles the dataset page draws (the newest ones). */
export const CHART_MAX = 20000;

/**
 * An export's open time in Unix seconds: "2024-01-01 00:00:00+00" (one
 * minute, with its zone) or "2024-01-01 00:00:00" (a longer timeframe, the
 * UTC wall clock); NaN when it is neither.
 */
export function exportTime(text) {
  const m = /^(\d{4}-\d{2}-\d{2})[ T](\d{2}:\d{2}:\d{2})(\.\d+)?(Z|[+-]\d{2}(?::?\d{2})?)?$/.exec(String(text).trim());
  if (!m) return Number.NaN;
  let zone = m[4] || 'Z';
  if (/^[+-]\d{2}$/.test(zone)) zone += ':00';
  else if (/^[+-]\d{4}$/.test(zone)) zone = `${zone.slice(0, 3)}:${zone.slice(3)}`;
  return Math.floor(Date.parse(`${m[1]}T${m[2]}${m[3] || ''}${zone}`) / 1000);
}

/**
 * The candles of an export's CSV text, oldest first and at most `max` (the
 * newest), prices and volume kept as the server's text. Rows that do not
 * read are skipped. Returns { candles, skipped, cut }.
 */
export function exportCandles(text, max = CHART_MAX) {
  const lines = String(text || '').split(/\r?\n/).filter((l) => l.trim() !== '');
  const head = (lines.shift() || '').split(',').map((h) => h.trim());
  const at = Object.fromEntries(IMPORT_COLUMNS.map((c) => [c, head.indexOf(c)]));
  if (Object.values(at).some((i) => i < 0)) return { candles: [], skipped: lines.length, cut: 0 };
  const byTime = new Map();
  let skipped = 0;
  for (const line of lines) {
    const f = line.split(',').map((v) => v.trim().replace(/^"(.*)"$/, '$1'));
    const time = exportTime(f[at.openTime]);
    if (!Number.isFinite(time)) { skipped += 1; continue; }
    byTime.set(time, { time, open: f[at.open], high: f[at.high], low: f[at.low], close: f[at.close], volume: f[at.volume] });
  }
  const all = [...byTime.values()].sort((a, b) => a.time - b.time);
  const cut = Math.max(0, all.length - max);
  return { candles: cut ? all.slice(cut) : all, skipped, cut };
}

/**
 * The candles of one dataset in `timeframe` for the chart: the CSV export,
 * fetched from its download link and read here. Resolves to an Answer whose
 * data is exportCandles' result.
 */
export async function chartCandles(id, timeframe) {
  const r = await exportDataset({ id, timeframe, sort: 'asc', format: 'csv' });
  if (!r.ok || !r.data || typeof r.data.downloadUrl !== 'string' || !r.data.downloadUrl.startsWith('/pubrest/dl/')) return r.ok ? { ...r, ok: false, data: 'The export gave no download link.' } : r;
  try {
    const res = await fetch(r.data.downloadUrl, { credentials: 'same-origin', cache: 'no-store' });
    if (!res.ok) return { ok: false, data: `The export could not be read (status ${res.status}).`, code: 0, status: res.status };
    return { ok: true, data: exportCandles(await res.text()), code: 0, status: res.status };
  } catch {
    return { ok: false, data: 'The server cannot be reached.', code: 0, status: 0 };
  }
}
