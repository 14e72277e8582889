// The market proxy's pages: the user's datasets with their health (state,
// candle count, first and last candle) and the recorder's summary; a new
// dataset, recorded from a connection or filled from a CSV or Parquet file
// (the page previews the file's first rows before it sends it, then shows
// the upload's progress); switching a dataset on and off, emptying and
// deleting it; and a dataset's own page with its candles drawn in a chosen
// timeframe (read from the CSV export), the history export (CSV, XLSX,
// Parquet) and the signed history request as a ready curl command.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton, EmptyState, JobProgress } from '../../ui/components.js';
import { CandleChart } from '../../ui/charts.js';
import { failureText } from '../../shell/api.js';
import { formatDate, formatDateTime } from '../../shell/formats.js';
import { listConnections } from '../../shell/connections-client.js';
import { loadMarkets } from '../../shell/markets-client.js';
import * as api from './client.js';

const EVENTS = ['market-proxy-config-updated', 'market-proxy-data-updated', 'market-proxy-state-changed'];

/** A time of the server, or a dash for the zero time. */
const when = (t) => (api.unixSeconds(t) ? formatDateTime(t) : '–');
const stateText = (d) => (d.enabled ? d.state || 'STOPPED' : 'off');
const sourceText = (d, connections) => {
  if (!d.connectionId) return 'Imported candles only';
  const c = connections.find((x) => x.id === d.connectionId);
  const market = d.market && (d.market.symbol || d.market.label);
  return `${c ? c.label : `Connection ${d.connectionId}`}${market ? ` · ${market}` : ''}`;
};

/**
 * The user's datasets, read again on every push of the recorder. While a
 * save is under way (`hold`), pushes only note that the list is due: the
 * server counts a dataset's candles once and keeps that count, and an
 * import does not renew it, so a list read between a dataset's row and
 * its import would keep showing it without its candles.
 */
function useDatasets(page) {
  const [list, setList] = useState(null);
  const [error, setError] = useState('');
  const held = useRef({ on: false, due: false });
  const load = async () => {
    const r = await api.listDatasets();
    if (r.ok) { setList(api.ownDatasets(r.data, page.user && page.user.id)); setError(''); } else { setList((old) => old || []); setError(failureText(r)); }
    return r;
  };
  const hold = (on) => {
    held.current.on = on;
    if (!on && held.current.due) { held.current.due = false; load(); }
  };
  useEffect(() => {
    load();
    EVENTS.forEach((e) => page.subscribe(e, () => { if (held.current.on) held.current.due = true; else load(); }));
  }, []);
  return { list, error, load, hold };
}

function useConnections() {
  const [connections, setConnections] = useState([]);
  useEffect(() => {
    listConnections(['cex']).then((r) => {
      if (r.ok && Array.isArray(r.data)) setConnections(r.data.filter((c) => c.service !== 'market_proxy'));
    });
  }, []);
  return connections;
}

function Status({ status }) {
  if (!status || !status.text) return null;
  return html`<p class=${`form-status ${status.fail ? 'fail' : 'ok'}`} role=${status.fail ? 'alert' : 'status'}>${status.text}</p>`;
}

function HealthSummary({ reloadOn }) {
  const [h, setH] = useState(null);
  const [error, setError] = useState('');
  useEffect(() => {
    api.health().then((r) => { if (r.ok) { setH(r.data); setError(''); } else setError(failureText(r)); });
  }, [reloadOn]);
  if (error) return html`<p class="form-status fail" role="alert">${error}</p>`;
  if (!h) return null;
  return html`<section class="card" aria-labelledby="mp-health">
    <h2 id="mp-health">Recorder</h2>
    <dl class="stats-grid">
      <div><dt>Recorder</dt><dd>${h.appEnabled ? 'on' : 'off'}</dd></div>
      <div><dt>Candle store</dt><dd>${h.storageOk ? 'ok' : 'unavailable'}</dd></div>
      <div><dt>Datasets on this server</dt><dd>${h.proxyCount}</dd></div>
      <div><dt>Ready</dt><dd>${h.runningCount}</dd></div>
      <div><dt>With errors</dt><dd>${h.errorCount}</dd></div>
    </dl>
  </section>`;
}

/** Where each of the save route's refusals belongs on the new dataset's form. */
const SAVE_FIELD = {
  'Only .parquet and .csv files are supported': 'file',
  'Failed to get import file': 'file',
  'Failed to open file': 'file',
  'Failed to create temp file': 'file',
  'Failed to save file': 'file',
  'Import failed': 'file',
  'Failed to save config': 'symbol',
  'Connection not found': 'connectionId',
};

function FieldError({ id, text }) {
  return text ? html`<p class="field-error" id=${id}>${text}</p>` : null;
}

function TextField({ id, label, value, onInput, error, hint, inputmode }) {
  const described = [hint ? `${id}-hint` : null, error ? `${id}-error` : null].filter(Boolean).join(' ') || undefined;
  return html`<div class="field">
    <label for=${id}>${label}</label>
    <input id=${id} type="text" autocomplete="off" inputmode=${inputmode} value=${value}
      aria-invalid=${error ? 'true' : 'false'} aria-describedby=${described} onInput=${(e) => onInput(e.currentTarget.value)} />
    ${hint ? html`<p class="hint" id=${`${id}-hint`}>${hint}</p>` : null}
    <${FieldError} id=${`${id}-error`} text=${error} />
  </div>`;
}

function Preview({ preview }) {
  if (!preview) return null;
  if (preview.error) return html`<p class="warning" role="status">${preview.error}</p>`;
  if (preview.parquet) return html`<p class="meta" role="status">A Parquet file: its rows are read by the server.</p>`;
  return html`<figure class="card" aria-label="Preview of the file">
    <figcaption class="meta">The file's first rows, as the import will read them</figcaption>
    ${preview.header.length ? html`<div class="table-scroll" role="region" tabindex="0" aria-label="First rows of the file"><table>
      <thead><tr>${preview.header.map((h) => html`<th scope="col">${h}</th>`)}</tr></thead>
      <tbody>${preview.rows.map((r) => html`<tr>${r.map((v) => html`<td>${v}</td>`)}</tr>`)}</tbody>
    </table></div>` : html`<p class="meta">The file is empty.</p>`}
    ${preview.missing.length ? html`<p class="warning">The import reads the columns ${api.IMPORT_COLUMNS.join(', ')}; this file lacks ${preview.missing.join(', ')}.</p>` : null}
  </figure>`;
}

const blank = () => ({ symbol: '', startDate: new Date(Date.now() - 30 * 86400000).toISOString().slice(0, 10), connectionId: '', marketId: '', retentionEnabled: false, maxAgeDays: '', enabled: true });

/** The new dataset's form: its file is previewed on choosing, sent with progress on saving. */
function NewDataset({ connections, onSaved, onClose, hold }) {
  const [values, setValues] = useState(blank);
  const [errors, setErrors] = useState({});
  const [general, setGeneral] = useState('');
  const [file, setFile] = useState(null);
  const [preview, setPreview] = useState(null);
  const [progress, setProgress] = useState(null);
  const [failed, setFailed] = useState(false);
  const [markets, setMarkets] = useState([]);
  const job = useRef(null);
  // A save whose import failed leaves its dataset stored: trying again
  // saves over that one, with the file.
  const saved = useRef(0);
  useEffect(() => {
    loadMarkets().then((r) => { if (r.ok && r.data && Array.isArray(r.data.markets)) setMarkets(r.data.markets); });
  }, []);
  const set = (name) => (v) => { setValues((o) => ({ ...o, [name]: v })); if (errors[name]) setErrors((o) => ({ ...o, [name]: '' })); };
  const choose = async (ev) => {
    const f = ev.currentTarget.files && ev.currentTarget.files[0];
    setErrors((o) => ({ ...o, file: '' }));
    setFile(f || null);
    setPreview(null);
    if (!f) return;
    if (!api.importable(f.name)) { setPreview({ error: 'The import takes .csv and .parquet files.' }); return; }
    if (/\.parquet$/i.test(f.name)) { setPreview({ parquet: true }); return; }
    try { setPreview(await api.previewFile(f)); } catch { setPreview({ error: 'The file could not be read.' }); }
  };
  const submit = async (ev) => {
    ev.preventDefault();
    const market = markets.find((m) => String(m.id) === String(values.marketId)) || null;
    const built = api.datasetConfig({ ...values, market });
    if (built.errors) { setErrors(built.errors); setGeneral(''); setFailed(true); return; }
    const config = saved.current ? { ...built.config, id: saved.current } : built.config;
    setGeneral('');
    setErrors({});
    setProgress(0);
    hold(true);
    // The stored leftover of a failed import is emptied before the file goes
    // in again, which also drops the count the server kept of it.
    if (saved.current && file) {
      const t = await api.truncateDataset(saved.current);
      if (!t.ok) { hold(false); setProgress(null); setGeneral(failureText(t)); return; }
    }
    job.current = api.saveDataset(config, file, setProgress);
    const r = await job.current.promise;
    job.current = null;
    hold(false);
    setProgress(null);
    if (r.ok) { saved.current = 0; setFailed(false); onSaved(`Dataset ${config.symbol} saved.`); return; }
    setFailed(true);
    const text = failureText(r);
    const fieldName = typeof r.data === 'string' ? SAVE_FIELD[r.data] : undefined;
    if (fieldName) setErrors({ [fieldName]: text }); else setGeneral(text);
    if (fieldName === 'file') {
      const again = await onSaved('');
      const row = (again || []).find((d) => d.symbol === config.symbol);
      if (row) saved.current = row.id;
    }
  };
  const sending = progress !== null;
  const fileErr = errors.file;
  return html`<section class="card" aria-labelledby="mp-new">
    <h2 id="mp-new">New dataset</h2>
    <form class="stack" aria-label="New dataset" onSubmit=${submit} noValidate>
      <${TextField} id="mp-symbol" label="Name" value=${values.symbol} onInput=${set('symbol')} error=${errors.symbol}
        hint="The dataset's symbol: how the API and the other apps name it. Unique on this server." />
      <${TextField} id="mp-start" label="Start date" value=${values.startDate} onInput=${set('startDate')} error=${errors.startDate}
        hint="YYYY-MM-DD (UTC): recording fills the candles from this day on." inputmode="numeric" />
      <div class="field">
        <label for="mp-conn">Record from</label>
        <select id="mp-conn" value=${values.connectionId} aria-invalid=${errors.connectionId ? 'true' : 'false'}
          aria-describedby=${errors.connectionId ? 'mp-conn-error' : undefined} onChange=${(e) => set('connectionId')(e.currentTarget.value)}>
          <option value="">No connection: imported candles only</option>
          ${connections.map((c) => html`<option value=${String(c.id)}>${c.label}</option>`)}
        </select>
        <${FieldError} id="mp-conn-error" text=${errors.connectionId} />
      </div>
      ${values.connectionId ? html`<div class="field">
        <label for="mp-market">Market</label>
        <select id="mp-market" value=${values.marketId} onChange=${(e) => set('marketId')(e.currentTarget.value)}>
          <option value="">Choose a market</option>
          ${markets.map((m) => html`<option value=${String(m.id)}>${m.label || m.symbol}${m.exchange ? ` (${m.exchange})` : ''}</option>`)}
        </select>
      </div>` : null}
      <div class="field check">
        <input id="mp-enabled" type="checkbox" checked=${values.enabled} onChange=${(e) => set('enabled')(e.currentTarget.checked)} />
        <label for="mp-enabled">Switched on</label>
      </div>
      <div class="field check">
        <input id="mp-retention" type="checkbox" checked=${values.retentionEnabled} onChange=${(e) => set('retentionEnabled')(e.currentTarget.checked)} />
        <label for="mp-retention">Delete old candles every night</label>
      </div>
      ${values.retentionEnabled ? html`<${TextField} id="mp-age" label="Keep candles for (days)" value=${values.maxAgeDays}
        onInput=${set('maxAgeDays')} error=${errors.maxAgeDays} inputmode="numeric" />` : null}
      <div class="field upload">
        <label for="mp-file">Candle file (optional)</label>
        <input id="mp-file" type="file" accept=".csv,.parquet" onChange=${choose} disabled=${sending}
          aria-invalid=${fileErr ? 'true' : 'false'} aria-describedby=${['mp-file-hint', fileErr ? 'mp-file-error' : null].filter(Boolean).join(' ')} />
        <p class="hint" id="mp-file-hint">CSV or Parquet with the columns ${api.IMPORT_COLUMNS.join(', ')}; rows replace stored candles of the same minute.</p>
        <${FieldError} id="mp-file-error" text=${fileErr} />
      </div>
      <${Preview} preview=${preview} />
      ${sending ? html`<${JobProgress} label=${progress < 1 ? 'Uploading' : 'Importing'} value=${progress < 1 ? progress : null}
        onCancel=${progress < 1 ? () => job.current && job.current.cancel() : undefined} />` : null}
      ${general ? html`<p class="form-status fail" role="alert">${general}</p>` : null}
      <div class="row">
        <button type="submit" class="primary" disabled=${sending}>${failed ? 'Try again' : 'Save dataset'}</button>
        <button type="button" onClick=${onClose} disabled=${sending}>Cancel</button>
      </div>
    </form>
  </section>`;
}

function DatasetActions({ d, act }) {
  return html`<div class="row">
    <button type="button" aria-label=${`${d.enabled ? 'Switch off' : 'Switch on'} ${d.symbol}`}
      onClick=${() => act(`${d.symbol} switched ${d.enabled ? 'off' : 'on'}.`, api.toggleDataset, d)}>${d.enabled ? 'Switch off' : 'Switch on'}</button>
    <${ConfirmButton} confirmText=${`Delete all candles of ${d.symbol}? Press again`}
      onConfirm=${() => act('', api.truncateDataset, d)}>Empty<//>
    <${ConfirmButton} confirmText=${`Delete ${d.symbol}? Press again`} onConfirm=${() => act('', api.deleteDataset, d)}>Delete<//>
  </div>`;
}

function DatasetFacts({ d, connections }) {
  return html`<dl class="facts">
    <dt>State</dt><dd>${stateText(d)}</dd>
    <dt>Candles</dt><dd>${String(d.candleCount || 0)}</dd>
    <dt>First candle</dt><dd>${when(d.oldest)}</dd>
    <dt>Last candle</dt><dd>${when(d.newest)}</dd>
    <dt>Source</dt><dd>${sourceText(d, connections)}</dd>
    <dt>Start date</dt><dd>${api.unixSeconds(d.startDate) ? formatDate(d.startDate, { utc: true }) : '–'}</dd>
    ${d.retentionEnabled ? html`<dt>Kept for</dt><dd>${d.maxAgeDays} days</dd>` : null}
  </dl>`;
}

/** Runs one change of a dataset and says how it went; `fallback` when the answer has no text. */
function useAct(load) {
  const [status, setStatus] = useState(null);
  const act = async (fallback, call, d) => {
    const r = await call(d.id);
    setStatus(r.ok ? { text: typeof r.data === 'string' && r.data ? `${d.symbol}: ${r.data}.` : fallback || 'Done.', fail: false } : { text: failureText(r), fail: true });
    await load();
    return r;
  };
  return { status, setStatus, act };
}

function DatasetsPage({ page }) {
  const { list, error, load, hold } = useDatasets(page);
  const connections = useConnections();
  const [adding, setAdding] = useState(false);
  const [tick, setTick] = useState(0);
  const { status, setStatus, act } = useAct(async () => { await load(); setTick((n) => n + 1); });
  useEffect(() => { page.setTitle('Market proxy'); }, []);
  const onSaved = async (text) => {
    const r = await load();
    setTick((n) => n + 1);
    if (text) { setAdding(false); setStatus({ text, fail: false }); }
    return r.ok ? api.ownDatasets(r.data, page.user && page.user.id) : [];
  };
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">Market proxy</h1>
    <p class="meta">Datasets of one-minute candles, recorded from a connection or imported from a file, served in any timeframe to your other apps and through the external API.</p>
    <${HealthSummary} reloadOn=${tick} />
    <${Status} status=${status} />
    ${error ? html`<p class="form-status fail" role="alert">${error}</p>` : null}
    ${adding
      ? html`<${NewDataset} connections=${connections} onSaved=${onSaved} hold=${hold} onClose=${() => setAdding(false)} />`
      : html`<div class="row"><button type="button" class="primary" onClick=${() => { setStatus(null); setAdding(true); }}>New dataset</button></div>`}
    ${list === null ? html`<p class="meta" role="status">Loading…</p>` : null}
    ${list && !list.length && !adding ? html`<${EmptyState} title="No datasets yet">Make one with "New dataset": name it and import a CSV of candles, or choose a connection to record from.<//>` : null}
    ${list && list.length ? html`<ul class="apps" aria-label="Datasets">${list.map((d) => html`<li class="card" key=${d.id}>
      <h2><a href=${`/views/market_proxy/datasets/${d.id}`} data-route="">${d.symbol}</a></h2>
      <${DatasetFacts} d=${d} connections=${connections} />
      <${DatasetActions} d=${d} act=${act} />
    </li>`)}</ul>` : null}
  </div>`;
}

const EXPORT_FIELD = {
  "Format must be 'parquet', 'csv', or 'excel'": 'format',
  "Sort must be 'asc' or 'desc'": 'sort',
  'Invalid timeframe format': 'timeframe',
  'Timeframe must be at least 1m': 'timeframe',
  'Invalid start date': 'from',
  'Invalid end date': 'to',
};
const FORMATS = [{ value: 'csv', label: 'CSV' }, { value: 'excel', label: 'XLSX (spreadsheet)' }, { value: 'parquet', label: 'Parquet' }];
const EXT = { csv: 'csv', excel: 'xlsx', parquet: 'parquet' };

/** A day of the form as the first or last instant of it (UTC); '' stays ''. */
const dayBound = (day, end) => {
  const t = String(day || '').trim();
  if (!t) return '';
  return /^\d{4}-\d{2}-\d{2}$/.test(t) ? `${t}T${end ? '23:59:59' : '00:00:00'}Z` : t;
};

function ExportForm({ d }) {
  const [v, setV] = useState({ timeframe: '1m', sort: 'asc', format: 'csv', from: '', to: '' });
  const [errors, setErrors] = useState({});
  const [general, setGeneral] = useState('');
  const [busy, setBusy] = useState(false);
  const [link, setLink] = useState(null);
  const set = (name) => (value) => { setV((o) => ({ ...o, [name]: value })); if (errors[name]) setErrors((o) => ({ ...o, [name]: '' })); };
  const submit = async (ev) => {
    ev.preventDefault();
    setBusy(true); setGeneral(''); setErrors({}); setLink(null);
    const r = await api.exportDataset({ id: d.id, timeframe: v.timeframe.trim(), sort: v.sort, format: v.format, startDate: dayBound(v.from, false), endDate: dayBound(v.to, true) });
    setBusy(false);
    if (r.ok && r.data && r.data.downloadUrl) {
      setLink({ url: r.data.downloadUrl, name: `${d.symbol}_${v.timeframe.trim()}.${EXT[v.format]}` });
      return;
    }
    const text = failureText(r);
    const f = typeof r.data === 'string' ? EXPORT_FIELD[r.data] : undefined;
    if (f) setErrors({ [f]: text }); else setGeneral(text);
  };
  return html`<section class="card" aria-labelledby="mp-export">
    <h2 id="mp-export">Export history</h2>
    <form class="stack" aria-label="Export history" onSubmit=${submit} noValidate>
      <${TextField} id="mp-tf" label="Timeframe" value=${v.timeframe} onInput=${set('timeframe')} error=${errors.timeframe}
        hint="1m, 5m, 1h, 4h, 1D, 1W, 1M …: longer timeframes are built from the one-minute candles." />
      <div class="field">
        <label for="mp-format">Format</label>
        <select id="mp-format" value=${v.format} aria-describedby=${errors.format ? 'mp-format-error' : undefined} onChange=${(e) => set('format')(e.currentTarget.value)}>
          ${FORMATS.map((f) => html`<option value=${f.value}>${f.label}</option>`)}
        </select>
        <${FieldError} id="mp-format-error" text=${errors.format} />
      </div>
      <div class="field">
        <label for="mp-sort">Order</label>
        <select id="mp-sort" value=${v.sort} aria-describedby=${errors.sort ? 'mp-sort-error' : undefined} onChange=${(e) => set('sort')(e.currentTarget.value)}>
          <option value="asc">Oldest first</option>
          <option value="desc">Newest first</option>
        </select>
        <${FieldError} id="mp-sort-error" text=${errors.sort} />
      </div>
      <${TextField} id="mp-from" label="From (optional)" value=${v.from} onInput=${set('from')} error=${errors.from}
        hint="YYYY-MM-DD; with both dates only that range is exported." inputmode="numeric" />
      <${TextField} id="mp-to" label="To (optional)" value=${v.to} onInput=${set('to')} error=${errors.to} inputmode="numeric" />
      ${general ? html`<p class="form-status fail" role="alert">${general}</p>` : null}
      <div class="row"><button type="submit" class="primary" disabled=${busy}>${busy ? 'Exporting…' : 'Export'}</button></div>
    </form>
    ${link ? html`<p class="form-status ok" role="status"><a href=${link.url} download=${link.name}>Download ${link.name}</a> (the link works for 10 minutes)</p>` : null}
  </section>`;
}

function Candles({ d }) {
  const [timeframe, setTimeframe] = useState('1m');
  const [shown, setShown] = useState(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const submit = async (ev) => {
    ev.preventDefault();
    setBusy(true); setError('');
    const tf = timeframe.trim();
    const r = await api.chartCandles(d.id, tf);
    setBusy(false);
    if (r.ok) setShown({ tf, ...r.data }); else { setShown(null); setError(failureText(r)); }
  };
  return html`<section class="card" aria-labelledby="mp-candles">
    <h2 id="mp-candles">Candles</h2>
    <form class="stack" aria-label="Show candles" onSubmit=${submit} noValidate>
      <${TextField} id="mp-chart-tf" label="Chart timeframe" value=${timeframe} onInput=${(v) => { setTimeframe(v); setError(''); }} error=${error} />
      <div class="row"><button type="submit" disabled=${busy}>${busy ? 'Reading…' : 'Show candles'}</button></div>
    </form>
    ${shown ? html`<p class="meta" role="status">${shown.candles.length ? `${shown.candles.length} candle${shown.candles.length === 1 ? '' : 's'} of ${shown.tf}` : `No candles of ${shown.tf} yet.`}${shown.cut ? ` (the newest; ${shown.cut} older ones are left out)` : ''}</p>
      ${shown.candles.length ? html`<${CandleChart} candles=${shown.candles} height=${320} label=${`Candles of ${d.symbol}, ${shown.tf}`} />` : null}` : null}
  </section>`;
}

function CurlExample({ d }) {
  const [keys, setKeys] = useState(null);
  const [chosen, setChosen] = useState('');
  const [copied, setCopied] = useState('');
  useEffect(() => {
    api.listApiKeys().then((r) => {
      const usable = r.ok && Array.isArray(r.data) ? r.data.filter((k) => k.enabled !== false && api.scopeCovers(k.scopes)) : [];
      setKeys(usable);
      if (usable.length) setChosen(String(usable[0].id));
    });
  }, []);
  if (keys === null) return null;
  const key = keys.find((k) => String(k.id) === chosen);
  const to = api.unixSeconds(d.newest) || Math.floor(Date.now() / 1000);
  const from = api.unixSeconds(d.oldest) || to - 86400;
  const text = key ? api.curlExample({ base: location.origin, keyName: key.name, symbol: d.symbol, timeframe: '1m', from, to, limit: 500 }) : '';
  const copy = async () => {
    try { await navigator.clipboard.writeText(text); setCopied('Copied.'); } catch { setCopied('Copying is not allowed here; select the text instead.'); }
  };
  return html`<section class="card" aria-labelledby="mp-api">
    <h2 id="mp-api">Read it from a program</h2>
    <p class="meta">The external API answers candles of this dataset, in any timeframe, to requests signed with one of your API keys that has the scope ${api.HISTORY_SCOPE}.</p>
    ${!keys.length ? html`<${EmptyState} title="No API key for this yet"
      action=${html`<a href="/views/apikeys" data-route="">Open API keys</a>`}>Create a key with the scope ${api.HISTORY_SCOPE} (or market_proxy.*) on the API keys page; its request appears here.<//>` : html`
      <div class="field">
        <label for="mp-key">API key</label>
        <select id="mp-key" value=${chosen} onChange=${(e) => setChosen(e.currentTarget.value)}>
          ${keys.map((k) => html`<option value=${String(k.id)}>${k.name}</option>`)}
        </select>
      </div>
      <pre class="dump" role="region" aria-label="curl example" tabindex="0"><code>${text}</code></pre>
      <div class="row"><button type="button" onClick=${copy}>Copy the command</button>${copied ? html`<span class="meta" role="status">${copied}</span>` : null}</div>`}
  </section>`;
}

function DatasetPage({ page, params }) {
  const id = Number(params.id);
  const { list, error, load } = useDatasets(page);
  const connections = useConnections();
  const { status, act } = useAct(load);
  const d = list ? list.find((x) => x.id === id) : null;
  useEffect(() => { page.setTitle(d ? d.symbol : 'Dataset'); }, [d && d.symbol]);
  const actGone = async (fallback, call, row) => {
    const r = await act(fallback, call, row);
    if (r.ok && call === api.deleteDataset) page.navigate('/views/market_proxy');
    return r;
  };
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">${d ? d.symbol : 'Dataset'}</h1>
    <p><a href="/views/market_proxy" data-route="">All datasets</a></p>
    <${Status} status=${status} />
    ${error ? html`<p class="form-status fail" role="alert">${error}</p>` : null}
    ${list === null ? html`<p class="meta" role="status">Loading…</p>` : null}
    ${list && !d ? html`<${EmptyState} title="Dataset not found">It was deleted, or it is not one of yours.<//>` : null}
    ${d ? html`<section class="card" aria-labelledby="mp-facts">
        <h2 id="mp-facts">Health</h2>
        <${DatasetFacts} d=${d} connections=${connections} />
        <${DatasetActions} d=${d} act=${actGone} />
      </section>
      <${Candles} d=${d} />
      <${ExportForm} d=${d} />
      <${CurlExample} d=${d} />` : null}
  </div>`;
}

export default {
  pages: [
    { path: '', component: DatasetsPage },
    { path: 'datasets/:id', component: DatasetPage },
    { path: '*', component: DatasetsPage },
  ],
};
