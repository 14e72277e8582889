// The taxes workspace: the unified history of trades and transfers (paged,
// sorted and filtered on the server, a selection that holds across pages,
// marks, deleting the selection or everything the filters match with the
// count shown first, batch edits of one column and batch-edit scripts,
// conversion into the cost-basis currency); a record's own form, checked
// beside each field; the CSV import through profiles (column mapping,
// preview, import); the reports: runs of a report plugin with their
// progress, warnings and summary, a run's entries paged, its gains by
// month drawn, the entries as an XLSX download and the run's documents
// shown and downloaded as HTML or PDF; snapshots; notes; price routes with
// the missing prices; and the accounts imported from connections or import
// plugins.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { DataTable } from '../../ui/table.js';
import { ConfirmButton, Dialog, EmptyState, Form, JobProgress } from '../../ui/components.js';
import { SeriesChart } from '../../ui/charts.js';
import { useLoad, LoadState } from '../../ui/load.js';
import { useUid } from '../../ui/fields.js';
import { CodeField } from '../../ui/code.js';
import { appScripts } from '../../shell/scripts-client.js';
import { listConnections } from '../../shell/connections-client.js';
import { appPlugins } from '../../shell/plugins-client.js';
import { formatDecimal } from '../../ui/decimal.js';
import { buildQuery } from '../../ui/query.js';
import { failureText } from '../../shell/api.js';
import { formatBytes, formatDate, formatDateTime } from '../../shell/formats.js';
import * as api from './client.js';

const HOME = '/views/taxes';
const scripts = appScripts('taxes');
const SCRIPT_EXAMPLE = `// Runs over every trade; return the columns to change, or nothing.
// Decimals are text: add, sub, mul, div, gt, lt, eq compare and count exactly.
forEachTrade(function (t) {
  if (t.asset === 'ETH' && gt(t.amount, '1')) return { comment: 'large ETH trade' };
});`;
const RECORD_EVENTS = ['taxes-records-updated', 'taxes-trades-updated', 'taxes-transfers-updated'];
const RUN_EVENTS = ['taxes-report-runs-updated'];

const num = (v) => formatDecimal(v === undefined || v === null || v === '' ? '0' : v);
const when = (t) => (t ? formatDateTime(t) : '–');

function Title({ page, text }) {
  useEffect(() => { page.setTitle(text); }, [text]);
  return html`<h1 id="page-title" tabindex="-1">${text}</h1>`;
}

/** The background jobs whose title `match` accepts, as their pushes tell them (newest first). */
function useJobs(page, match) {
  const [jobs, setJobs] = useState([]);
  useEffect(() => {
    const on = (j) => setJobs((list) => api.trackJob(list, j, match));
    page.subscribe('bgjob-created', on);
    page.subscribe('bgjob-updated', on);
  }, []);
  return jobs;
}

/** One job's state: its progress while it runs, its outcome once it ends. */
function JobLine({ job, label }) {
  if (!job) return null;
  if (api.jobRunning(job)) {
    const v = Number(job.progress);
    return html`<div class="row">
      <${JobProgress} label=${api.jobLine(label, job)} value=${Number.isFinite(v) && v >= 0 ? v : null} />
      ${api.jobHasAction(job, 'cancel') ? html`<button type="button" onClick=${() => api.jobAction(job.id, 'cancel')}>Cancel</button>` : null}
    </div>`;
  }
  const failed = job.status !== 'completed';
  return html`<p class=${`form-status ${failed ? 'fail' : 'ok'}`} role=${failed ? 'alert' : 'status'}>${label}: ${job.description || job.status}</p>`;
}

function TaxesNav({ here }) {
  const links = [['history', 'History'], ['records/new', 'New record'], ['csv-import', 'CSV import'], ['reports', 'Reports'], ['snapshots', 'Snapshots'], ['notes', 'Notes'], ['price-routes', 'Price routes'], ['accounts', 'Accounts'], ['account-map', 'Account map']];
  return html`<nav class="row" aria-label="Taxes">
    ${links.map(([path, label]) => html`<a href=${`${HOME}/${path}`} data-route="" aria-current=${here === path ? 'page' : undefined}>${label}</a>`)}
  </nav>`;
}

// ---- history ----

/** One column set on the selected records or on every record the list's filters match. */
function BatchEdit({ selected, lastQuery, page, onDone }) {
  const id = useUid('batch');
  const [column, setColumn] = useState('comment');
  const [value, setValue] = useState('');
  const [mode, setMode] = useState('filtered');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const apply = async (ev) => {
    ev.preventDefault();
    const b = api.batchBody({ column, value, mode, keys: [...selected], query: lastQuery.current });
    if (b.error) { setError(b.error); return; }
    setError('');
    setBusy(true);
    const r = await api.batchEdit(b.body);
    setBusy(false);
    if (r.ok) { page.toast(`${r.data.updated} records changed.`, 'success'); onDone(); } else setError(failureText(r));
  };
  return html`<details class="card">
    <summary>Change a column</summary>
    <form class="row" aria-label="Change a column" onSubmit=${apply} noValidate>
      <div class="field"><label for=${`${id}-col`}>Column</label>
        <select id=${`${id}-col`} value=${column} onChange=${(e) => setColumn(e.currentTarget.value)}>
          ${api.BATCH_COLUMNS.map(([v, l]) => html`<option value=${v}>${l}</option>`)}</select></div>
      <div class="field"><label for=${`${id}-val`}>New value</label>
        <input id=${`${id}-val`} value=${value} aria-invalid=${error ? 'true' : 'false'} aria-describedby=${error ? `${id}-err` : undefined}
          onInput=${(e) => { setValue(e.currentTarget.value); setError(''); }} /></div>
      <div class="field"><label for=${`${id}-mode`}>Records</label>
        <select id=${`${id}-mode`} value=${mode} onChange=${(e) => setMode(e.currentTarget.value)}>
          <option value="filtered">All that match the filters</option>
          <option value="selected">The selected (${selected.size})</option></select></div>
      <button type="submit" disabled=${busy}>Change</button>
      ${error ? html`<p class="field-error" id=${`${id}-err`} role="alert">${error}</p>` : null}
    </form>
  </details>`;
}

/** A batch edit written as a script (forEachTrade, forEachTransfer, updateTrade...), run on the user's records. */
function ScriptEdit({ page, onDone }) {
  const [body, setBody] = useState(SCRIPT_EXAMPLE);
  const [result, setResult] = useState(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const run = async () => {
    setBusy(true); setError(''); setResult(null);
    const r = await scripts.executePreview('history-edit', body);
    setBusy(false);
    if (!r.ok) { setError(failureText(r)); return; }
    setResult(r.data);
    onDone();
  };
  const summary = (v) => (v && typeof v === 'object' && 'updated' in v ? `The script changed ${v.updated} of ${v.total} records.` : `The script answered ${JSON.stringify(v)}.`);
  return html`<details class="card">
    <summary>Edit with a script</summary>
    <div class="stack">
      <${CodeField} label="Batch-edit script" value=${body} language="javascript" onChange=${setBody} />
      <div class="row">
        <button type="button" onClick=${run} disabled=${busy || !body.trim()}>Run the script on my records</button>
        ${busy ? html`<${JobProgress} label="Running" value=${null} />` : null}
        <a href="/views/scripts" data-route="">Stored scripts</a>
      </div>
      ${result !== null ? html`<p class="form-status ok" role="status">${summary(result)}</p>` : null}
      ${error ? html`<p class="form-status fail" role="alert">${error}</p>` : null}
    </div>
  </details>`;
}

// The command palette's entries open the app's home with ?command=<id>.
const COMMANDS = {
  'create-trade': 'records/new', 'create-transfer': 'records/new?kind=transfer', 'csv-import': 'csv-import', reports: 'reports',
  notes: 'notes', accounts: 'accounts', 'account-map': 'account-map', 'price-routes': 'price-routes',
  'manage-plugins': 'plugins', 'manage-snapshots': 'snapshots', settings: 'settings',
};

function HistoryPage({ page, query }) {
  const command = query && query.get('command');
  useEffect(() => { if (command && COMMANDS[command]) page.navigate(`${HOME}/${COMMANDS[command]}`); }, [command]);
  const [reload, setReload] = useState(0);
  const [selected, setSelected] = useState(() => new Set());
  const [ask, setAsk] = useState(null); // { count } before a delete of the filtered rows
  const [busy, setBusy] = useState('');
  const lastQuery = useRef(null);
  const settings = useLoad(() => api.appSettings(), []);
  const colors = api.markColors(settings.data);
  const filterFields = api.historyFilters(colors);
  useEffect(() => { RECORD_EVENTS.forEach((e) => page.subscribe(e, () => setReload((n) => n + 1))); }, []);
  useEffect(() => { page.subscribe('setting-changed', () => settings.reload()); }, []);

  const toggle = (key, on) => setSelected((old) => { const s = new Set(old); if (on) s.add(key); else s.delete(key); return s; });
  const deleteSelected = async () => {
    const { tradeIds, transferIds } = api.splitSelection([...selected]);
    const r = await api.deleteHistory(tradeIds, transferIds);
    if (r.ok) { page.toast(`${r.data.deleted} records deleted.`, 'success'); setSelected(new Set()); setReload((n) => n + 1); } else page.toast(failureText(r), 'error');
  };
  const askFiltered = async () => {
    const q = lastQuery.current || buildQuery({});
    setBusy('Counting…');
    const r = await api.listHistory({ ...q, page: 1, pageSize: 1 });
    setBusy('');
    if (!r.ok) { page.toast(failureText(r), 'error'); return; }
    setAsk({ count: r.data.totalCount ?? 0, query: q });
  };
  const deleteFiltered = async () => {
    const r = await api.deleteFiltered(ask.query);
    setAsk(null);
    if (r.ok) { page.toast(`${r.data.deleted} records deleted.`, 'success'); setSelected(new Set()); setReload((n) => n + 1); } else page.toast(failureText(r), 'error');
  };
  const convert = async () => {
    const r = await api.startConversion([]);
    if (r.ok) page.toast('Conversion started: the records follow as it goes.', 'success'); else page.toast(failureText(r), 'error');
  };

  const mark = async (row, choice) => {
    const color = api.markChange(row, choice);
    if (color === null) return;
    const r = await api.toggleMark(row.id, row.recordType, color);
    if (r.ok) setReload((n) => n + 1); else page.toast(failureText(r), 'error');
  };
  // Reset and reconvert name each record by its history key, so a trade and
  // a transfer sharing an id are never taken for each other.
  const resetSelected = async () => {
    const r = await api.resetConversion([...selected]);
    if (r.ok && r.data) page.toast(`Conversion cleared on ${r.data.trades + r.data.transfers} records.`, 'success');
    else page.toast(failureText(r), 'error');
  };
  const reconvertSelected = async () => {
    const r = await api.reconvert([...selected]);
    if (r.ok) page.toast(`Converting ${selected.size} records again: the list follows as it goes.`, 'success'); else page.toast(failureText(r), 'error');
  };
  const markCell = (r) => {
    const name = `${r.recordType} ${r.txId || r.id}`;
    const now = r.marked ? String(r.markedColor ?? '') : '';
    const color = api.safeColor(now);
    const other = r.marked && !colors.some((c) => c.value === now);
    // The dot is drawn, not written, so only the name in the box is read and contrasted.
    const dot = `display:inline-block;width:0.8em;height:0.8em;border-radius:50%;flex:none;border:1px solid currentColor;background:${r.marked && color ? color : 'transparent'}`;
    return html`<span class="row" style="gap:0.3em;flex-wrap:nowrap">
      <span style=${dot} aria-hidden="true"></span>
      <select aria-label=${`Mark of ${name}`} value=${now} onChange=${(e) => mark(r, e.currentTarget.value)}>
        <option value="">No mark</option>
        ${colors.map((m) => html`<option value=${m.value}>${m.label}</option>`)}
        ${other ? html`<option value=${now}>${api.markLabel(r)}</option>` : null}
      </select></span>`;
  };
  const columns = [
    { key: 'pick', label: 'Select', render: (row) => html`<input type="checkbox" aria-label=${`Select ${row.recordType} ${row.txId || row.id}`}
      checked=${selected.has(api.rowKey(row))} onChange=${(e) => toggle(api.rowKey(row), e.currentTarget.checked)} />` },
    { key: 'marked', label: 'Mark', render: markCell },
    { key: 'ts', label: 'Date', sortable: true, render: (r) => when(r.ts) },
    { key: 'recordType', label: 'Type', sortable: true, render: (r) => (r.recordType === 'transfer' ? 'Transfer' : 'Trade') },
    { key: 'txId', label: 'Transaction ID', sortable: true, render: (r) => r.txId },
    { key: 'account', label: 'Account', sortable: true, render: (r) => r.account },
    { key: 'asset', label: 'Asset', sortable: true, render: (r) => r.asset },
    { key: 'action', label: 'Action', render: (r) => api.actionText(r) },
    { key: 'amount', label: 'Amount', render: (r) => num(r.amount) },
    { key: 'price', label: 'Price', sortable: true, render: (r) => (r.recordType === 'trade' ? `${num(r.price)} ${r.quote || ''}` : '') },
    { key: 'fee', label: 'Fee', render: (r) => `${num(r.fee)} ${r.feeCurrency || ''}` },
    { key: 'valueC', label: 'Value (converted)', hidden: true, render: (r) => num(r.valueC) },
    { key: 'status', label: 'Status', sortable: true, render: (r) => html`<span title=${r.conversionError || ''}>${r.status}</span>` },
    { key: 'edit', label: 'Edit', render: (r) => html`<a href=${`${HOME}/records/${r.recordType}/${r.id}`} data-route="" aria-label=${`Edit ${r.recordType} ${r.txId || r.id}`}>Edit</a>` },
  ];
  return html`<div class="page">
    <${Title} page=${page} text="Tax history" />
    <${TaxesNav} here="history" />
    <div class="row" role="group" aria-label="History actions">
      <a href=${`${HOME}/records/new`} data-route="">New record</a>
      <button type="button" onClick=${convert}>Convert to cost-basis currency</button>
      <${ConfirmButton} disabled=${!selected.size} onConfirm=${deleteSelected}
        confirmText=${`Delete ${selected.size} records? Press again`}>Delete selected (${selected.size})<//>
      ${selected.size ? html`<button type="button" onClick=${reconvertSelected}>Convert the selected again</button>
        <${ConfirmButton} onConfirm=${resetSelected} confirmText=${`Clear the conversion of ${selected.size} records? Press again`}>Clear their conversion<//>
        <button type="button" onClick=${() => setSelected(new Set())}>Clear selection</button>` : null}
      <button type="button" class="danger" onClick=${askFiltered} disabled=${!!busy}>Delete all that match…</button>
      ${busy ? html`<span class="meta" role="status">${busy}</span>` : null}
    </div>
    <${BatchEdit} selected=${selected} lastQuery=${lastQuery} page=${page} onDone=${() => setReload((n) => n + 1)} />
    <${ScriptEdit} page=${page} onDone=${() => setReload((n) => n + 1)} />
    <${DataTable} label="Records" columns=${columns} filterFields=${filterFields} reloadOn=${reload} rowKey=${api.rowKey} cardExtra=${36}
      prefsKey=${page.userKey('taxes-history')} searchFields=${['asset', 'txId', 'comment']}
      onQuery=${(q) => { lastQuery.current = q; }}
      load=${(q) => api.listHistory(q)}
      empty=${html`<${EmptyState} title="No records yet"
        action=${html`<a href=${`${HOME}/csv-import`} data-route="">Import a CSV file</a>`}>Import your trades and transfers from a CSV file, or enter one by hand.<//>`} />
    ${ask ? html`<${Dialog} title="Delete the matching records" onClose=${() => setAsk(null)}>
      <p role="status">${ask.count === 0 ? 'No record matches the filters.' : `${ask.count} records match the filters and search. They are deleted for good.`}</p>
      <div class="row">
        ${ask.count ? html`<${ConfirmButton} onConfirm=${deleteFiltered} confirmText=${`Delete ${ask.count} records? Press again`}>Delete ${ask.count} records<//>` : null}
        <button type="button" onClick=${() => setAsk(null)}>Cancel</button>
      </div>
    <//>` : null}
  </div>`;
}

// ---- one record ----

function RecordForm({ kind, record, onSaved, page }) {
  const id = useUid('rec');
  const [values, setValues] = useState(() => api.recordValues(kind, record));
  const [errors, setErrors] = useState({});
  const [general, setGeneral] = useState('');
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const set = (name, v) => { setValues((o) => ({ ...o, [name]: v })); if (errors[name]) setErrors((o) => ({ ...o, [name]: '' })); };
  const submit = async (ev) => {
    ev.preventDefault();
    setGeneral('');
    const b = api.recordBody(kind, values, record);
    if (b.errors) { setErrors(b.errors); setFailed(true); return; }
    setBusy(true);
    const r = record ? await api.updateRecord(kind, b.body) : await api.createRecord(kind, b.body);
    setBusy(false);
    if (r.ok) { setFailed(false); onSaved(r.data); return; }
    if (Array.isArray(r.data)) {
      const e = {};
      for (const x of r.data) { const f = String((x && x.field) || '').replace(/^./, (c) => c.toLowerCase()); if (f in values) e[f] = `This value is not accepted (${x.tag}).`; }
      setErrors(e);
    }
    setGeneral(failureText(r));
    setFailed(true);
  };
  const actions = kind === 'transfer' ? api.TRANSFER_ACTIONS : api.TRADE_ACTIONS;
  return html`<form class="stack" aria-label=${record ? `Edit ${kind}` : `New ${kind}`} onSubmit=${submit} noValidate>
    <div class="field"><label for=${`${id}-action`}>Action</label>
      <select id=${`${id}-action`} value=${values.action} onChange=${(e) => set('action', e.currentTarget.value)}>
        ${actions.map((a) => html`<option value=${a.value}>${a.label}</option>`)}
      </select></div>
    ${api.RECORD_FIELDS[kind].map(([name, label, opt = {}]) => {
      const fid = `${id}-${name}`;
      const err = errors[name];
      return html`<div class="field">
        <label for=${fid}>${label}</label>
        <input id=${fid} type="text" inputmode=${opt.decimal ? 'decimal' : undefined} autocomplete="off" value=${values[name] ?? ''}
          aria-invalid=${err ? 'true' : 'false'} aria-describedby=${err ? `${fid}-error` : undefined}
          onInput=${(e) => set(name, e.currentTarget.value)} />
        ${err ? html`<p class="field-error" id=${`${fid}-error`}>${err}</p>` : null}
      </div>`;
    })}
    ${general ? html`<p class="form-status fail" role="alert">${general}</p>` : null}
    <div class="row">
      <button type="submit" class="primary" disabled=${busy}>${failed ? 'Try again' : 'Save'}</button>
      <a href=${`${HOME}/history`} data-route="">Back to the history</a>
    </div>
  </form>`;
}

/** What the conversion into the cost-basis currency gave the record, with the routes it took. */
function Converted({ kind, rec }) {
  const fee = kind === 'trade' ? rec.fee || {} : { amountC: rec.feeC, convertedBy: rec.feeConvertedBy };
  const route = (hops) => (Array.isArray(hops) && hops.length ? hops.map((h) => h.pair).join(' → ') : '');
  const rows = kind === 'trade'
    ? [['Price (converted)', rec.priceC, rec.priceConvertedBy, route(rec.priceRoute)], ['Value (converted)', rec.valueC, '', ''], ['Fee (converted)', fee.amountC, fee.convertedBy, route(fee.route)]]
    : [['Price (converted)', rec.priceC, rec.priceConvertedBy, route(rec.priceRoute)], ['Value (converted)', rec.valueC, '', ''], ['Fee (converted)', fee.amountC, fee.convertedBy, route(rec.feeRoute)]];
  if (!rows.some((r) => /[1-9]/.test(String(r[1] ?? '')))) return null;
  return html`<section class="card" aria-label="Converted figures"><dl class="facts">
    ${rows.map(([label, v, by, path]) => html`<dt>${label}</dt><dd>${num(v)}${by ? ` · ${by}` : ''}${path ? ` · ${path}` : ''}</dd>`)}
  </dl></section>`;
}

function NewRecordPage({ page, query }) {
  const [kind, setKind] = useState(query && query.get('kind') === 'transfer' ? 'transfer' : 'trade');
  const saved = (r) => { page.toast(`${kind === 'trade' ? 'Trade' : 'Transfer'} saved.`, 'success'); page.navigate(`${HOME}/history`); return r; };
  return html`<div class="page">
    <${Title} page=${page} text="New record" />
    <${TaxesNav} here="records/new" />
    <div class="row" role="group" aria-label="Kind of record">
      ${['trade', 'transfer'].map((k) => html`<button type="button" aria-pressed=${kind === k ? 'true' : 'false'} onClick=${() => setKind(k)}>${k === 'trade' ? 'Trade' : 'Transfer'}</button>`)}
    </div>
    <${RecordForm} key=${kind} kind=${kind} record=${null} onSaved=${saved} page=${page} />
  </div>`;
}

function RecordPage({ page, params }) {
  const kind = params.kind === 'transfer' ? 'transfer' : 'trade';
  const rec = useLoad(() => api.getRecord(kind, params.id), [kind, params.id]);
  const saved = () => { page.toast(`${kind === 'trade' ? 'Trade' : 'Transfer'} saved.`, 'success'); page.navigate(`${HOME}/history`); };
  const title = rec.data ? `${kind === 'trade' ? 'Trade' : 'Transfer'} ${rec.data.txId || rec.data.id}` : kind === 'trade' ? 'Trade' : 'Transfer';
  return html`<div class="page">
    <${Title} page=${page} text=${title} />
    <${TaxesNav} here="" />
    <${LoadState} state=${rec} />
    ${rec.data ? html`<p class="meta">Status ${rec.data.status}${rec.data.conversionError ? ` · ${rec.data.conversionError}` : ''}</p>
      <${Converted} kind=${kind} rec=${rec.data} />
      <${RecordForm} kind=${kind} record=${rec.data} onSaved=${saved} page=${page} />` : null}
  </div>`;
}

// ---- CSV import ----

const DELIMITERS = [[',', 'Comma'], [';', 'Semicolon'], ['tab', 'Tab'], ['|', 'Bar']];

function ProfileEditor({ profile, headers, onSaved, onCancel }) {
  const id = useUid('prof');
  const [name, setName] = useState(profile ? profile.name : '');
  const [recordType, setRecordType] = useState(profile ? profile.recordType : 'trade');
  const [delimiter, setDelimiter] = useState(profile ? profile.delimiter : ',');
  const [hasHeader, setHasHeader] = useState(profile ? profile.hasHeader : true);
  const [columns, setColumns] = useState(() => (profile ? api.columnsOf(profile) : api.guessColumns(api.CSV_TARGETS.trade, headers)));
  const [error, setError] = useState('');
  const [nameError, setNameError] = useState('');
  const targets = api.CSV_TARGETS[recordType];
  const pickType = (t) => { setRecordType(t); if (!profile) setColumns(api.guessColumns(api.CSV_TARGETS[t], headers)); };
  const save = async (ev) => {
    ev.preventDefault();
    setError('');
    if (!name.trim()) { setNameError('Name the profile.'); return; }
    const mappings = api.mappingsFrom(columns, targets);
    if (!mappings.length) { setError('Map at least one column.'); return; }
    const body = { name: name.trim(), recordType, delimiter, hasHeader, mappings };
    const r = profile ? await api.updateProfile({ ...body, id: profile.id }) : await api.createProfile(body);
    if (r.ok) onSaved(r.data); else setError(failureText(r));
  };
  return html`<form class="card stack" aria-label=${profile ? `Edit profile ${profile.name}` : 'New import profile'} onSubmit=${save} noValidate>
    <div class="field"><label for=${`${id}-name`}>Profile name</label>
      <input id=${`${id}-name`} value=${name} aria-invalid=${nameError ? 'true' : 'false'} aria-describedby=${nameError ? `${id}-name-error` : undefined}
        onInput=${(e) => { setName(e.currentTarget.value); setNameError(''); }} />
      ${nameError ? html`<p class="field-error" id=${`${id}-name-error`}>${nameError}</p>` : null}</div>
    <div class="field"><label for=${`${id}-type`}>Records</label>
      <select id=${`${id}-type`} value=${recordType} onChange=${(e) => pickType(e.currentTarget.value)}>
        <option value="trade">Trades</option><option value="transfer">Transfers</option></select></div>
    <div class="field"><label for=${`${id}-delim`}>Delimiter</label>
      <select id=${`${id}-delim`} value=${delimiter} onChange=${(e) => setDelimiter(e.currentTarget.value)}>
        ${DELIMITERS.map(([v, l]) => html`<option value=${v}>${l}</option>`)}</select></div>
    <label class="check"><input type="checkbox" checked=${hasHeader} onChange=${(e) => setHasHeader(e.currentTarget.checked)} /> The first line names the columns</label>
    <fieldset class="stack"><legend>Column mapping (the CSV column that fills each field)</legend>
      ${headers.length ? html`<p class="hint">Columns of the chosen file: ${headers.join(', ')}</p>` : null}
      <div class="grid">
        ${targets.map((t) => html`<div class="field"><label for=${`${id}-m-${t}`}>Column for ${t}</label>
          <input id=${`${id}-m-${t}`} list=${headers.length ? `${id}-headers` : undefined} value=${columns[t] || ''}
            onInput=${(e) => { const v = e.currentTarget.value; setColumns((c) => ({ ...c, [t]: v })); }} /></div>`)}
      </div>
      ${headers.length ? html`<datalist id=${`${id}-headers`}>${headers.map((h) => html`<option value=${h} />`)}</datalist>` : null}
    </fieldset>
    ${error ? html`<p class="form-status fail" role="alert">${error}</p>` : null}
    <div class="row"><button type="submit" class="primary">Save profile</button>
      ${onCancel ? html`<button type="button" onClick=${onCancel}>Cancel</button>` : null}</div>
  </form>`;
}

function PreviewTable({ preview, recordType }) {
  const rows = Array.isArray(preview.records) ? preview.records : [];
  const errors = Array.isArray(preview.errors) ? preview.errors : [];
  return html`<section class="stack" aria-label="Preview">
    <h2>Preview: ${preview.totalCount} rows</h2>
    ${errors.length ? html`<ul class="plain stack" aria-label="Rows that cannot be read">
      ${errors.map((e) => html`<li class="form-status fail">Line ${e.line}: ${e.message}</li>`)}</ul>` : null}
    ${rows.length ? html`<div class="table-scroll" tabindex="0" role="region" aria-label="Preview rows"><table>
      <thead><tr><th scope="col">Date</th><th scope="col">Transaction ID</th><th scope="col">Asset</th><th scope="col">Action</th><th scope="col">Amount</th>
        ${recordType === 'trade' ? html`<th scope="col">Price</th>` : null}<th scope="col">Fee</th></tr></thead>
      <tbody>${rows.map((r) => html`<tr>
        <td data-label="Date">${when(r.ts)}</td><td data-label="Transaction ID">${r.txId}</td><td data-label="Asset">${r.asset}</td>
        <td data-label="Action">${api.actionText({ ...r, recordType })}</td><td data-label="Amount">${num(r.amount)}</td>
        ${recordType === 'trade' ? html`<td data-label="Price">${num(r.price)} ${r.quote || ''}</td>` : null}
        <td data-label="Fee">${recordType === 'trade' ? `${num(r.fee && r.fee.amount)} ${(r.fee && r.fee.currency) || ''}` : `${num(r.fee)} ${r.feeCurrency || ''}`}</td>
      </tr>`)}</tbody></table></div>` : null}
  </section>`;
}

function ImportPage({ page }) {
  const profiles = useLoad(() => api.listProfiles(), []);
  const [chosen, setChosen] = useState('');
  const [editing, setEditing] = useState(null); // 'new' or a profile
  const [file, setFile] = useState(null); // { name, text }
  const [preview, setPreview] = useState(null);
  const [result, setResult] = useState(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState('');
  const list = Array.isArray(profiles.data) ? profiles.data : [];
  const profile = list.find((p) => String(p.id) === String(chosen)) || null;
  useEffect(() => { if (!chosen && list.length) setChosen(String(list[0].id)); }, [profiles.data]);
  const headers = file ? api.headerCells(file.text, profile ? profile.delimiter : ',') : [];

  const pickFile = async (ev) => {
    const f = ev.currentTarget.files && ev.currentTarget.files[0];
    setPreview(null); setResult(null); setError('');
    if (!f) { setFile(null); return; }
    setFile({ name: f.name, text: await f.text() });
  };
  const runPreview = async () => {
    setBusy('Reading the file…'); setError(''); setResult(null);
    const r = await api.previewCsv(profile.id, file.text, 1, 200);
    setBusy('');
    if (r.ok) setPreview(r.data); else { setPreview(null); setError(failureText(r)); }
  };
  const runImport = async () => {
    setBusy('Importing…'); setError('');
    const r = await api.executeCsv(profile.id, file.text);
    setBusy('');
    if (r.ok) { setResult(r.data); page.toast(`${r.data.imported} records imported.`, 'success'); } else setError(failureText(r));
  };
  const removeProfile = async () => {
    const r = await api.deleteProfiles([profile.id]);
    if (r.ok) { setChosen(''); profiles.reload(); } else page.toast(failureText(r), 'error');
  };
  return html`<div class="page">
    <${Title} page=${page} text="CSV import" />
    <${TaxesNav} here="csv-import" />
    <${LoadState} state=${profiles} />
    <div class="field"><label for="tx-csv-file">CSV file</label>
      <input id="tx-csv-file" type="file" accept=".csv,text/csv,text/plain" onChange=${pickFile} />
      ${file ? html`<p class="hint">${file.name}: ${file.text.length} characters</p>` : null}</div>
    ${profiles.data && !list.length && !editing ? html`<${EmptyState} title="No import profile yet"
      action=${html`<button type="button" class="primary" onClick=${() => setEditing('new')}>New profile</button>`}>A profile says how a file's columns become trades or transfers. Choose a file first: its columns are offered.<//>` : null}
    ${list.length ? html`<div class="row">
      <div class="field"><label for="tx-profile">Profile</label>
        <select id="tx-profile" value=${chosen} onChange=${(e) => { setChosen(e.currentTarget.value); setPreview(null); setResult(null); }}>
          ${list.map((p) => html`<option value=${String(p.id)}>${p.name} (${p.recordType === 'transfer' ? 'transfers' : 'trades'})</option>`)}
        </select></div>
      <button type="button" onClick=${() => setEditing('new')}>New profile</button>
      ${profile ? html`<button type="button" onClick=${() => setEditing(profile)}>Edit profile</button>
        <${ConfirmButton} onConfirm=${removeProfile}>Delete profile<//>` : null}
    </div>` : null}
    ${editing ? html`<${ProfileEditor} key=${editing === 'new' ? 'new' : editing.id} profile=${editing === 'new' ? null : editing} headers=${headers}
      onCancel=${() => setEditing(null)}
      onSaved=${(p) => { setEditing(null); setChosen(String(p.id)); profiles.reload(); page.toast(`Profile ${p.name} saved.`, 'success'); }} />` : null}
    <div class="row">
      <button type="button" disabled=${!profile || !file || !!busy} onClick=${runPreview}>Preview</button>
      <button type="button" class="primary" disabled=${!profile || !file || !preview || !!busy} onClick=${runImport}>Import</button>
      ${busy ? html`<${JobProgress} label=${busy} value=${null} />` : null}
    </div>
    ${error ? html`<p class="form-status fail" role="alert">${error}</p>` : null}
    ${result ? html`<p class="form-status ok" role="status">Imported ${result.imported} records, ${result.skipped} skipped as duplicates.
      <a href=${`${HOME}/history`} data-route="">Open the history</a></p>` : null}
    ${preview && profile ? html`<${PreviewTable} preview=${preview} recordType=${profile.recordType} />` : null}
  </div>`;
}

// ---- reports ----

/** The latest progress push per run while runs are open. */
function useRunProgress(page) {
  const [progress, setProgress] = useState({});
  useEffect(() => {
    page.subscribe('taxes-report-progress', (p) => {
      if (!p || !p.reportRunId) return;
      setProgress((old) => ({ ...old, [p.reportRunId]: p }));
    });
  }, []);
  return progress;
}

const ENDED = new Set(['done', 'error']);

function RunProgress({ run, progress }) {
  const p = progress[run.id];
  if (ENDED.has(run.status) && (!p || ENDED.has(p.phase))) return null;
  const value = p && p.total > 0 ? p.processed / p.total : null;
  return html`<${JobProgress} label=${p ? p.message || p.phase : 'Waiting to start'} value=${value} />`;
}

function ReportsPage({ page }) {
  const plugins = useLoad(() => api.reportPlugins(), []);
  const runs = useLoad(() => api.reportRuns(), []);
  const progress = useRunProgress(page);
  const years = api.taxYears();
  const [pluginId, setPluginId] = useState('');
  const [year, setYear] = useState(String(years[1] || years[0]));
  const [error, setError] = useState('');
  useEffect(() => { RUN_EVENTS.forEach((e) => page.subscribe(e, () => runs.reload())); }, []);
  // A run's last push ("done", "error") asks for the stored run again.
  useEffect(() => { if (Object.values(progress).some((p) => ENDED.has(p.phase))) runs.reload(); }, [progress]);
  const pluginList = Array.isArray(plugins.data) ? plugins.data : [];
  useEffect(() => { if (!pluginId && pluginList.length) setPluginId(pluginList[0].pluginId); }, [plugins.data]);
  const runList = Array.isArray(runs.data) ? runs.data : [];
  const nameOf = (id) => { const p = pluginList.find((x) => x.pluginId === id); return p ? p.name || id : id; };
  const generate = async (ev) => {
    ev.preventDefault();
    setError('');
    const r = await api.generateReport(pluginId, Number.parseInt(year, 10));
    if (r.ok) { page.toast(`Report for ${year} started.`, 'success'); runs.reload(); } else setError(failureText(r));
  };
  const remove = async (run) => {
    const r = await api.deleteRun(run.id);
    if (r.ok) runs.reload(); else page.toast(failureText(r), 'error');
  };
  return html`<div class="page">
    <${Title} page=${page} text="Tax reports" />
    <${TaxesNav} here="reports" />
    <${LoadState} state=${plugins} />
    ${plugins.data && !pluginList.length ? html`<${EmptyState} title="No report plugin installed">A report plugin knows a country's tax rules. Once one is installed for the taxes app, its reports are made here.<//>` : null}
    ${pluginList.length ? html`<form class="row" aria-label="New report" onSubmit=${generate}>
      <div class="field"><label for="tx-plugin">Report</label>
        <select id="tx-plugin" value=${pluginId} onChange=${(e) => setPluginId(e.currentTarget.value)}>
          ${pluginList.map((p) => html`<option value=${p.pluginId}>${p.name || p.pluginId}</option>`)}</select></div>
      <div class="field"><label for="tx-year">Tax year</label>
        <select id="tx-year" value=${year} onChange=${(e) => setYear(e.currentTarget.value)}>
          ${years.map((y) => html`<option value=${String(y)}>${y}</option>`)}</select></div>
      <button type="submit" class="primary">Generate report</button>
    </form>` : null}
    ${error ? html`<p class="form-status fail" role="alert">${error}</p>` : null}
    <h2>Runs</h2>
    <${LoadState} state=${runs} />
    ${runs.data && !runList.length ? html`<p class="meta">No report made yet.</p>` : null}
    <ul class="plain stack" aria-label="Report runs">
      ${runList.map((run) => html`<li class="card stack" key=${run.id}>
        <div class="row"><strong>${nameOf(run.pluginId)} · ${formatDate(run.fromDate, { utc: true })} – ${formatDate(run.toDate, { utc: true })}</strong>
          <span class=${run.status === 'error' ? 'warning' : 'meta'}>${run.status}</span></div>
        <${RunProgress} run=${run} progress=${progress} />
        ${run.errorMessage ? html`<p class="form-status fail">${run.errorMessage}</p>` : null}
        ${run.status === 'done' ? html`<p class="meta">${run.recordCount} entries · made ${when(run.created)}</p>` : null}
        <div class="row">
          ${run.status === 'done' ? html`<a href=${`${HOME}/reports/${run.id}`} data-route="" aria-label=${`Open report of ${formatDate(run.fromDate, { utc: true })}, run ${run.id}`}>Open report</a>` : null}
          <${ConfirmButton} onConfirm=${() => remove(run)}>Delete run<//>
        </div>
      </li>`)}
    </ul>
  </div>`;
}

const MONTH_SECONDS = (month) => Date.UTC(Number(month.slice(0, 4)), Number(month.slice(5, 7)) - 1, 1) / 1000;

/** Every entry of the run, read page by page, for the monthly sums. */
async function allEntries(runId) {
  const out = [];
  for (let p = 1; p <= 200; p += 1) {
    const r = await api.reportEntries(runId, { page: p, pageSize: 500, orderBy: 'ts', orderDir: 'asc' });
    if (!r.ok) return r;
    out.push(...r.data.data);
    if (p >= (r.data.totalPages || 1)) break;
  }
  return { ok: true, data: out };
}

function ExportButton({ runId, page }) {
  const [job, setJob] = useState(null); // { id, status, description, url }
  const [error, setError] = useState('');
  const jobId = useRef('');
  // A short export can end before its answer names the job: the pushes
  // are kept by job until then.
  const seen = useRef(new Map());
  const shown = (j) => ({ id: j.id, status: j.status, description: j.description, url: api.jobDownload(j) });
  useEffect(() => {
    const on = (j) => {
      if (!j || typeof j.id !== 'string') return;
      seen.current.set(j.id, j);
      if (j.id === jobId.current) setJob(shown(j));
    };
    page.subscribe('bgjob-created', on);
    page.subscribe('bgjob-updated', on);
  }, []);
  const start = async () => {
    setError('');
    const r = await api.exportEntries(runId);
    if (!r.ok) { setError(failureText(r)); return; }
    jobId.current = r.data.jobId;
    const known = seen.current.get(r.data.jobId);
    setJob(known ? shown(known) : { id: r.data.jobId, status: 'running', description: 'Preparing export…', url: '' });
  };
  const running = job && !['completed', 'failed', 'cancelled'].includes(job.status);
  return html`<div class="stack">
    <div class="row"><button type="button" onClick=${start} disabled=${running}>Export entries as XLSX</button>
      ${running ? html`<${JobProgress} label=${job.description || 'Exporting'} value=${null} />` : null}</div>
    ${job && job.url ? html`<p class="form-status ok" role="status"><a href=${job.url} download="">Download the XLSX file</a></p>` : null}
    ${job && job.status === 'failed' ? html`<p class="form-status fail" role="alert">${job.description || 'The export failed.'}</p>` : null}
    ${error ? html`<p class="form-status fail" role="alert">${error}</p>` : null}
  </div>`;
}

/** HTML a report plugin wrote, cleaned by DOMPurify and shown in a sandboxed frame. */
function DocumentView({ runId, doc, onClose }) {
  const [text, setText] = useState(null);
  const [error, setError] = useState('');
  useEffect(() => {
    let gone = false;
    Promise.all([api.reportDocument(runId, doc.key), import('dompurify')]).then(([r, m]) => {
      if (gone) return;
      if (!r.ok) { setError(failureText(r)); return; }
      const purify = m.default || m;
      setText(purify.sanitize(String(r.data ?? ''), { WHOLE_DOCUMENT: true }));
    });
    return () => { gone = true; };
  }, [doc.key]);
  return html`<${Dialog} title=${doc.title || doc.key} onClose=${onClose}>
    ${error ? html`<p class="form-status fail" role="alert">${error}</p>` : text === null ? html`<p class="meta" role="status">Loading…</p>`
      : html`<iframe title=${doc.title || doc.key} sandbox="" srcdoc=${text} style="width:100%;min-height:50vh;border:0;background:#fff"></iframe>`}
  <//>`;
}

function Documents({ runId }) {
  const docs = useLoad(() => api.reportDocuments(runId), [runId]);
  const [open, setOpen] = useState(null);
  const [link, setLink] = useState(null);
  const [busy, setBusy] = useState('');
  const [error, setError] = useState('');
  const list = docs.data && Array.isArray(docs.data.documents) ? docs.data.documents : [];
  const zip = async (pdf) => {
    setBusy(pdf ? 'Printing the documents as PDF' : 'Packing the documents'); setError(''); setLink(null);
    const r = await api.documentsZip(runId, pdf);
    setBusy('');
    if (r.ok && r.data && typeof r.data.downloadUrl === 'string' && r.data.downloadUrl.startsWith('/')) setLink({ url: r.data.downloadUrl, pdf });
    else setError(failureText(r));
  };
  if (docs.error || !docs.data) return html`<${LoadState} state=${docs} />`;
  if (!list.length) return null;
  return html`<section class="card stack" aria-label="Documents">
    <h2>Documents</h2>
    <ul class="plain stack">${list.map((d) => html`<li class="row"><span>${d.title || d.key}</span>
      <button type="button" onClick=${() => setOpen(d)} aria-label=${`Show ${d.title || d.key}`}>Show</button></li>`)}</ul>
    <div class="row">
      <button type="button" onClick=${() => zip(false)} disabled=${!!busy}>Download as HTML (ZIP)</button>
      ${docs.data.pdfAvailable ? html`<button type="button" onClick=${() => zip(true)} disabled=${!!busy}>Download as PDF (ZIP)</button>` : null}
      ${busy ? html`<${JobProgress} label=${busy} value=${null} />` : null}
    </div>
    ${link ? html`<p class="form-status ok" role="status"><a href=${link.url} download="">Download the ${link.pdf ? 'PDF' : 'HTML'} documents</a></p>` : null}
    ${error ? html`<p class="form-status fail" role="alert">${error}</p>` : null}
    ${open ? html`<${DocumentView} runId=${runId} doc=${open} onClose=${() => setOpen(null)} />` : null}
  </section>`;
}

function RunPage({ page, params }) {
  const runId = Number.parseInt(params.id, 10);
  const runs = useLoad(() => api.reportRuns(), []);
  const entries = useLoad(() => allEntries(runId), [runId]);
  const monthly = useLoad(() => api.monthlySummaries(runId), [runId]);
  const run = Array.isArray(runs.data) ? runs.data.find((r) => r.id === runId) : null;
  const months = Array.isArray(entries.data) ? api.gainsByMonth(entries.data) : [];
  const summary = api.summaryRows(run);
  const warnings = api.runList(run && run.warnings);
  const plugged = Array.isArray(monthly.data) ? monthly.data : [];
  const columns = [
    { key: 'ts', label: 'Date', sortable: true, render: (e) => when(e.ts) },
    { key: 'txId', label: 'Transaction ID', render: (e) => e.txId },
    { key: 'asset', label: 'Asset', sortable: true, render: (e) => e.asset },
    { key: 'recordType', label: 'Kind', sortable: true, render: (e) => e.recordType },
    { key: 'amount', label: 'Amount', sortable: true, render: (e) => num(e.amount) },
    { key: 'costBasis', label: 'Cost basis', sortable: true, render: (e) => num(e.costBasis) },
    { key: 'proceeds', label: 'Proceeds', sortable: true, render: (e) => num(e.proceeds) },
    { key: 'pnl', label: 'Gain', sortable: true, render: (e) => { const g = api.entryGain(e); return html`<span class=${g.startsWith('-') ? 'loss' : ''} data-gain=${g}>${num(g)}</span>`; } },
    { key: 'holdingPeriod', label: 'Days held', sortable: true, render: (e) => String(e.holdingPeriod ?? '') },
    { key: 'taxCategory', label: 'Category', sortable: true, render: (e) => e.taxCategory },
  ];
  const total = api.sumDecimals(months.map((m) => m.gain));
  return html`<div class="page">
    <${Title} page=${page} text=${run ? `Report ${formatDate(run.fromDate, { utc: true })} – ${formatDate(run.toDate, { utc: true })}` : 'Report'} />
    <${TaxesNav} here="" />
    <p><a href=${`${HOME}/reports`} data-route="">All reports</a></p>
    <${LoadState} state=${runs} />
    ${runs.data && !run ? html`<p class="form-status fail" role="alert">This report run is not there (any more).</p>` : null}
    ${run ? html`
      <section class="card stack" aria-label="Summary">
        <h2>Summary</h2>
        ${summary.length ? html`<dl class="facts">${summary.map((s) => html`<dt>${s.label}</dt><dd>${s.value}</dd>`)}</dl>` : html`<p class="meta">The report gave no summary.</p>`}
        <p class="meta">${run.recordCount} entries in ${run.currency}</p>
      </section>
      ${warnings.length ? html`<section class="card stack" aria-label="Warnings"><h2>Warnings</h2>
        <ul>${warnings.map((w) => html`<li class="warning">${w.message || String(w)}</li>`)}</ul></section>` : null}
      <section class="stack" aria-label="Gains by month">
        <h2>Gains by month (${run.currency})</h2>
        <${LoadState} state=${entries} />
        ${months.length ? html`<${SeriesChart} label="Gains by month" data=${[months.map((m) => MONTH_SECONDS(m.month)), months.map((m) => Number(m.gain))]}
          series=${[{ label: `Gain (${run.currency})`, color: '#3b82f6' }]} />
          <table aria-label="Gains per month"><thead><tr><th scope="col">Month</th><th scope="col">Gain</th></tr></thead>
            <tbody>${months.map((m) => html`<tr><td data-label="Month">${m.month}</td><td data-label="Gain">${num(m.gain)}</td></tr>`)}
              <tr><th scope="row">Total</th><td data-label="Total" data-total=${total}>${num(total)}</td></tr></tbody></table>` : entries.data ? html`<p class="meta">No entries to draw.</p>` : null}
        ${plugged.length ? html`<details><summary>The report's own monthly summaries</summary>
          <ul>${plugged.map((m) => html`<li>${m.title || m.month}${Array.isArray(m.rows) && m.rows.length ? `: ${m.rows.map((r) => `${r.label} ${r.value}`).join(', ')}` : ''}</li>`)}</ul></details>` : null}
      </section>
      <${Documents} runId=${runId} />
      <${ExportButton} runId=${runId} page=${page} />
      <h2>Entries</h2>
      <${DataTable} label="Entries" columns=${columns} prefsKey=${page.userKey('taxes-entries')}
        load=${(q) => api.reportEntries(runId, q)}
        empty=${html`<p class="meta">This report has no entries.</p>`} />` : null}
  </div>`;
}

function SnapshotsPage({ page }) {
  const list = useLoad(() => api.listSnapshots(), []);
  const [comment, setComment] = useState('');
  const [waiting, setWaiting] = useState('');
  const [link, setLink] = useState(null);
  useEffect(() => {
    page.subscribe('taxes-snapshot-created', () => { setWaiting(''); list.reload(); page.toast('Snapshot taken.', 'success'); });
    page.subscribe('taxes-snapshot-restored', () => { setWaiting(''); page.toast('Snapshot restored.', 'success'); });
  }, []);
  const snaps = Array.isArray(list.data) ? list.data : [];
  const take = async (ev) => {
    ev.preventDefault();
    setWaiting('Taking a snapshot');
    const r = await api.createSnapshot(comment.trim());
    if (r.ok) setComment(''); else { setWaiting(''); page.toast(failureText(r), 'error'); }
  };
  const restore = async (s) => {
    setWaiting('Restoring the snapshot');
    const r = await api.restoreSnapshot(s.created);
    if (!r.ok) { setWaiting(''); page.toast(failureText(r), 'error'); }
  };
  const download = async (s) => {
    const r = await api.downloadSnapshot(s.created);
    if (r.ok && r.data && typeof r.data.url === 'string' && r.data.url.startsWith('/pubrest/dl/')) setLink({ url: r.data.url, created: s.created });
    else page.toast(failureText(r), 'error');
  };
  const remove = async (s) => {
    const r = await api.removeSnapshot(s.created);
    if (r.ok) list.reload(); else page.toast(failureText(r), 'error');
  };
  return html`<div class="page">
    <${Title} page=${page} text="Snapshots" />
    <${TaxesNav} here="" />
    <p class="meta">A snapshot keeps every trade and transfer as they are now. Restoring one replaces all records with the snapshot's.</p>
    <form class="row" aria-label="New snapshot" onSubmit=${take}>
      <div class="field"><label for="tx-snap-comment">Comment</label>
        <input id="tx-snap-comment" value=${comment} onInput=${(e) => setComment(e.currentTarget.value)} /></div>
      <button type="submit" class="primary" disabled=${!!waiting}>Take snapshot</button>
      ${waiting ? html`<${JobProgress} label=${waiting} value=${null} />` : null}
    </form>
    <${LoadState} state=${list} />
    ${list.data && !snaps.length ? html`<${EmptyState} title="No snapshot yet">Take one before a large import or batch edit, to go back to it.<//>` : null}
    <ul class="plain stack" aria-label="Snapshots">
      ${snaps.map((s) => html`<li class="card stack" key=${s.created}>
        <div class="row"><strong>${when(s.created)}</strong>${s.comment ? html`<span>${s.comment}</span>` : null}</div>
        <p class="meta">${s.trades} trades, ${s.transfers} transfers · ${formatBytes(s.size)}</p>
        <div class="row">
          <${ConfirmButton} onConfirm=${() => restore(s)} confirmText="Replace all records? Press again">Restore<//>
          <button type="button" onClick=${() => download(s)}>Download</button>
          <${ConfirmButton} onConfirm=${() => remove(s)}>Delete<//>
        </div>
        ${link && link.created === s.created ? html`<p class="form-status ok" role="status"><a href=${link.url} download="">Download the snapshot archive</a></p>` : null}
      </li>`)}
    </ul>
  </div>`;
}

const NOTE_FIELDS = [{ name: 'title', label: 'Title' }, { name: 'description', label: 'Note', type: 'textarea', rows: 5 }];

function NotesPage({ page }) {
  const list = useLoad(() => api.listNotes(), []);
  const [editing, setEditing] = useState(0);
  const [fresh, setFresh] = useState(0); // a new form after each saved note
  useEffect(() => { page.subscribe('taxes-notes-updated', () => list.reload()); }, []);
  const notes = Array.isArray(list.data) ? list.data : [];
  const remove = async (n) => {
    const r = await api.deleteNotes([n.id]);
    if (r.ok) list.reload(); else page.toast(failureText(r), 'error');
  };
  return html`<div class="page">
    <${Title} page=${page} text="Tax notes" />
    <${TaxesNav} here="notes" />
    <section class="card stack" aria-label="New note">
      <h2>New note</h2>
      <${Form} key=${fresh} label="New note" fields=${NOTE_FIELDS} submitLabel="Add note" submit=${(v) => api.createNote(v)}
        onDone=${() => { setFresh((n) => n + 1); list.reload(); page.toast('Note added.', 'success'); }} />
    </section>
    <${LoadState} state=${list} />
    ${list.data && !notes.length ? html`<${EmptyState} title="No notes yet">Keep what you need to remember for the tax year here: a missing statement, a question for the adviser.<//>` : null}
    <ul class="plain stack" aria-label="Notes">
      ${notes.map((n) => html`<li class="card stack" key=${n.id}>
        ${editing === n.id ? html`<${Form} label=${`Edit note ${n.title}`} fields=${NOTE_FIELDS} initial=${{ title: n.title, description: n.description }}
            submit=${(v) => api.updateNote(n.id, v)} onDone=${() => { setEditing(0); list.reload(); }} />
          <button type="button" onClick=${() => setEditing(0)}>Cancel</button>` : html`
          <h3>${n.title}</h3>
          ${n.description ? html`<p style="white-space:pre-wrap">${n.description}</p>` : null}
          <p class="meta">Changed ${when(n.updatedAt || n.createdAt)}</p>
          <div class="row">
            <button type="button" onClick=${() => setEditing(n.id)} aria-label=${`Edit note ${n.title}`}>Edit</button>
            <${ConfirmButton} onConfirm=${() => remove(n)}>Delete<//>
          </div>`}
      </li>`)}
    </ul>
  </div>`;
}

function PriceRoutesPage({ page }) {
  const routes = useLoad(() => api.listPriceRoutes(), []);
  // No missing currency comes as an answer without data: an empty list.
  const missing = useLoad(async () => { const r = await api.missingPrices(); return r.ok ? { ...r, data: Array.isArray(r.data) ? r.data : [] } : r; }, []);
  const conns = useLoad(() => listConnections(), []);
  const [form, setForm] = useState({ fromCurrency: '', toCurrency: 'EUR', connectionId: '', pair: '' });
  const [error, setError] = useState('');
  const [ask, setAsk] = useState({ from: '', to: 'EUR' });
  const [answer, setAnswer] = useState('');
  useEffect(() => { page.subscribe('taxes-price-routes-updated', () => { routes.reload(); missing.reload(); }); }, []);
  const list = Array.isArray(routes.data) ? routes.data : [];
  const connections = Array.isArray(conns.data) ? conns.data : [];
  const gaps = Array.isArray(missing.data) ? missing.data : [];
  const nameOf = (id) => { const c = connections.find((x) => x.id === id); return c ? c.label : `Connection ${id}`; };
  const set = (k, v) => { setForm((f) => ({ ...f, [k]: v })); setError(''); };
  const create = async (ev) => {
    ev.preventDefault();
    const body = { fromCurrency: form.fromCurrency.trim().toUpperCase(), toCurrency: form.toCurrency.trim().toUpperCase(), connectionId: Number(form.connectionId), pair: form.pair.trim() };
    if (!body.fromCurrency || !body.toCurrency || !body.pair || !body.connectionId) { setError('Name both currencies, the connection and its market.'); return; }
    const r = await api.createPriceRoute(body);
    if (r.ok) { setForm((f) => ({ ...f, fromCurrency: '', pair: '' })); routes.reload(); missing.reload(); } else setError(failureText(r));
  };
  const move = async (i, by) => {
    const r = await api.reorderPriceRoutes(api.movedOrder(list, i, by));
    if (r.ok) routes.reload(); else page.toast(failureText(r), 'error');
  };
  const remove = async (route) => {
    const r = await api.deletePriceRoutes([route.id]);
    if (r.ok) { routes.reload(); missing.reload(); } else page.toast(failureText(r), 'error');
  };
  const jobs = useJobs(page, (t) => t === api.ROUTES_JOB);
  const [finding, setFinding] = useState(false);
  const findRoutes = async () => {
    setFinding(true);
    const r = await api.autoResolve(gaps.map((g) => ({ symbol: g.symbol, address: g.address || '' })));
    setFinding(false);
    if (!r.ok) page.toast(failureText(r), 'error');
  };
  const resolve = async (ev) => {
    ev.preventDefault();
    const from = ask.from.trim().toUpperCase();
    const to = ask.to.trim().toUpperCase();
    if (!from || !to) { setAnswer('Name both currencies.'); return; }
    const r = await api.resolvePriceRoute(from, to);
    setAnswer(r.ok ? api.pathText(r.data, from, to) : failureText(r));
  };
  return html`<div class="page">
    <${Title} page=${page} text="Price routes" />
    <${TaxesNav} here="price-routes" />
    <p class="meta">A route prices one currency in another through a market of one of your connections; conversions walk the routes in this order.</p>
    <section class="card stack" aria-label="Missing prices">
      <h2>Missing prices</h2>
      <${LoadState} state=${missing} />
      ${missing.data ? (gaps.length ? html`<ul aria-label="Currencies without a route">${gaps.map((g) => html`<li>${g.symbol}${g.address ? ` (${g.address})` : ''}</li>`)}</ul>` : html`<p class="meta">Every currency of your records has a route.</p>`) : null}
      ${gaps.length ? html`<div class="row"><button type="button" onClick=${findRoutes} disabled=${finding || api.jobRunning(jobs[0])}>Find routes on my connections</button></div>` : null}
      <${JobLine} job=${jobs[0]} label="Route search" />
    </section>
    <form class="card stack" aria-label="New price route" onSubmit=${create} noValidate>
      <h2>New route</h2>
      <div class="row">
        <div class="field"><label for="tx-pr-from">From currency</label><input id="tx-pr-from" value=${form.fromCurrency} onInput=${(e) => set('fromCurrency', e.currentTarget.value)} /></div>
        <div class="field"><label for="tx-pr-to">To currency</label><input id="tx-pr-to" value=${form.toCurrency} onInput=${(e) => set('toCurrency', e.currentTarget.value)} /></div>
        <div class="field"><label for="tx-pr-conn">Connection</label>
          <select id="tx-pr-conn" value=${form.connectionId} onChange=${(e) => set('connectionId', e.currentTarget.value)}>
            <option value="">Choose…</option>
            ${connections.map((c) => html`<option value=${String(c.id)}>${c.label}</option>`)}</select></div>
        <div class="field"><label for="tx-pr-pair">Market</label><input id="tx-pr-pair" placeholder="BTC/EUR" value=${form.pair} onInput=${(e) => set('pair', e.currentTarget.value)} /></div>
      </div>
      ${conns.data && !connections.length ? html`<p class="hint">Add an exchange connection first: <a href="/views/connections" data-route="">Connections</a>.</p>` : null}
      ${error ? html`<p class="form-status fail" role="alert">${error}</p>` : null}
      <div class="row"><button type="submit" class="primary">Add route</button></div>
    </form>
    <${LoadState} state=${routes} />
    ${routes.data && !list.length ? html`<${EmptyState} title="No price routes yet">Records in other currencies than your cost-basis currency need a route to be converted.<//>` : null}
    <ol class="plain stack" aria-label="Price routes">
      ${list.map((r, i) => html`<li class="card row" key=${r.id}>
        <strong>${r.fromCurrency} → ${r.toCurrency}</strong><span>${r.pair} on ${nameOf(r.connectionId)}</span>
        <button type="button" disabled=${i === 0} onClick=${() => move(i, -1)} aria-label=${`Move ${r.fromCurrency} → ${r.toCurrency} up`}>Up</button>
        <button type="button" disabled=${i === list.length - 1} onClick=${() => move(i, 1)} aria-label=${`Move ${r.fromCurrency} → ${r.toCurrency} down`}>Down</button>
        <${ConfirmButton} onConfirm=${() => remove(r)}>Delete<//>
      </li>`)}
    </ol>
    <form class="card stack" aria-label="Find a route" onSubmit=${resolve} noValidate>
      <h2>Find a route</h2>
      <div class="row">
        <div class="field"><label for="tx-rs-from">Price of</label><input id="tx-rs-from" value=${ask.from} onInput=${(e) => setAsk((a) => ({ ...a, from: e.currentTarget.value }))} /></div>
        <div class="field"><label for="tx-rs-to">In</label><input id="tx-rs-to" value=${ask.to} onInput=${(e) => setAsk((a) => ({ ...a, to: e.currentTarget.value }))} /></div>
        <button type="submit">Find</button>
      </div>
      ${answer ? html`<p class="form-status" role="status">${answer}</p>` : null}
    </form>
  </div>`;
}

function ImportsPage({ page }) {
  const configs = useLoad(() => api.listImportConfigs(), []);
  const conns = useLoad(() => api.importConnections(), []);
  const plugins = useLoad(() => api.importPlugins(), []);
  const [v, setV] = useState({ source: '', account: '', intervalDays: '', values: {} });
  const [errors, setErrors] = useState({});
  const [general, setGeneral] = useState('');
  const [changing, setChanging] = useState(null); // { id, account, intervalDays, renameInRecords, errors }
  const jobs = useJobs(page, (t) => t.startsWith('Import: '));
  useEffect(() => { page.subscribe('taxes-import-configs-updated', () => configs.reload()); }, []);
  const list = Array.isArray(configs.data) ? configs.data : [];
  const connList = Array.isArray(conns.data) ? conns.data : [];
  const pluginList = Array.isArray(plugins.data) ? plugins.data : [];
  const plugin = v.source.startsWith('plugin:') ? pluginList.find((p) => `plugin:${p.pluginId}` === v.source) : null;
  const fields = plugin && Array.isArray(plugin.configFields) ? plugin.configFields : [];
  const set = (k, x) => { setV((o) => ({ ...o, [k]: x })); setErrors((e) => ({ ...e, [k]: '' })); };
  const setField = (name, x) => { setV((o) => ({ ...o, values: { ...o.values, [name]: x } })); setErrors((e) => ({ ...e, [`cfg.${name}`]: '' })); };
  const create = async (ev) => {
    ev.preventDefault();
    setGeneral('');
    const b = api.importBody(v, fields);
    if (b.errors) { setErrors(b.errors); return; }
    const r = await api.createImportConfig(b.body);
    if (r.ok) { setV({ source: '', account: '', intervalDays: '', values: {} }); configs.reload(); page.toast('Import saved.', 'success'); } else setGeneral(failureText(r));
  };
  const run = async (c) => {
    const r = await api.startImport(c.id);
    if (r.ok) page.toast(`Import of ${c.account} started.`, 'success'); else page.toast(failureText(r), 'error');
  };
  const remove = async (c) => {
    const r = await api.deleteImportConfig(c.id);
    if (r.ok) configs.reload(); else page.toast(failureText(r), 'error');
  };
  const change = async (ev, c) => {
    ev.preventDefault();
    const b = api.configChange(c, changing);
    if (b.errors) { setChanging({ ...changing, errors: b.errors }); return; }
    const r = await api.updateImportConfig(b.body);
    if (r.ok) { setChanging(null); configs.reload(); page.toast(`Import of ${b.body.account} saved.`, 'success'); } else setChanging({ ...changing, errors: { general: failureText(r) } });
  };
  const edit = (k, x) => setChanging((o) => ({ ...o, [k]: x, errors: { ...o.errors, [k]: '', general: '' } }));
  const changeErr = (k) => (changing && changing.errors[k] ? html`<p class="field-error" id=${`tx-ch-${k}-error`}>${changing.errors[k]}</p>` : null);
  const changeAria = (k) => ({ 'aria-invalid': changing && changing.errors[k] ? 'true' : 'false', 'aria-describedby': changing && changing.errors[k] ? `tx-ch-${k}-error` : undefined });
  const err = (k) => (errors[k] ? html`<p class="field-error" id=${`tx-imp-${k}-error`}>${errors[k]}</p>` : null);
  const aria = (k) => ({ 'aria-invalid': errors[k] ? 'true' : 'false', 'aria-describedby': errors[k] ? `tx-imp-${k}-error` : undefined });
  const sourceOf = (c) => (c.pluginId ? `Plugin ${(c.plugin && c.plugin.name) || c.pluginId}` : `Connection ${(c.connection && c.connection.label) || c.connectionId}`);
  return html`<div class="page">
    <${Title} page=${page} text="Accounts and imports" />
    <${TaxesNav} here="accounts" />
    <form class="card stack" aria-label="New import" onSubmit=${create} noValidate>
      <h2>New import</h2>
      <div class="field"><label for="tx-imp-source">Records from</label>
        <select id="tx-imp-source" value=${v.source} onChange=${(e) => set('source', e.currentTarget.value)} ...${aria('source')}>
          <option value="">Choose…</option>
          ${connList.map((c) => html`<option value=${`connection:${c.id}`}>Connection ${c.label}</option>`)}
          ${pluginList.map((p) => html`<option value=${`plugin:${p.pluginId}`}>Plugin ${p.name || p.pluginId}</option>`)}
        </select>${err('source')}</div>
      <div class="field"><label for="tx-imp-account">Account</label>
        <input id="tx-imp-account" value=${v.account} onInput=${(e) => set('account', e.currentTarget.value)} ...${aria('account')} />${err('account')}</div>
      <div class="field"><label for="tx-imp-days">Every how many days (empty: only by hand)</label>
        <input id="tx-imp-days" inputmode="numeric" value=${v.intervalDays} onInput=${(e) => set('intervalDays', e.currentTarget.value)} ...${aria('intervalDays')} />${err('intervalDays')}</div>
      ${fields.map((f) => html`<div class="field"><label for=${`tx-imp-f-${f.name}`}>${f.label || f.name}</label>
        <input id=${`tx-imp-f-${f.name}`} type=${f.type === 'password' ? 'password' : 'text'} autocomplete="off" value=${v.values[f.name] ?? ''}
          onInput=${(e) => setField(f.name, e.currentTarget.value)} ...${aria(`cfg.${f.name}`)} />${err(`cfg.${f.name}`)}</div>`)}
      ${general ? html`<p class="form-status fail" role="alert">${general}</p>` : null}
      <div class="row"><button type="submit" class="primary">Save import</button></div>
    </form>
    <${LoadState} state=${configs} />
    ${configs.data && !list.length ? html`<${EmptyState} title="No imports yet">An import brings an account's trades and transfers from an exchange connection or an import plugin, by hand or every few days.<//>` : null}
    <ul class="plain stack" aria-label="Imports">
      ${list.map((c) => html`<li class="card stack" key=${c.id}>
        <div class="row"><strong>${c.account}</strong><span class="meta">${sourceOf(c)}</span></div>
        <p class="meta">${c.intervalDays ? `Every ${c.intervalDays} days` : 'By hand'} · last fetched ${c.lastFetchedTs > 0 ? when(new Date(c.lastFetchedTs).toISOString()) : 'never'}</p>
        <${JobLine} job=${jobs.find((j) => j.title === api.importJobTitle(c))} label="Last run" />
        ${changing && changing.id === c.id ? html`<form class="stack" aria-label=${`Change ${c.account}`} onSubmit=${(e) => change(e, c)} noValidate>
            <div class="row">
              <div class="field"><label for="tx-ch-account">Account name</label>
                <input id="tx-ch-account" value=${changing.account} onInput=${(e) => edit('account', e.currentTarget.value)} ...${changeAria('account')} />${changeErr('account')}</div>
              <div class="field"><label for="tx-ch-intervalDays">Every how many days (empty: only by hand)</label>
                <input id="tx-ch-intervalDays" inputmode="numeric" value=${changing.intervalDays} onInput=${(e) => edit('intervalDays', e.currentTarget.value)} ...${changeAria('intervalDays')} />${changeErr('intervalDays')}</div>
            </div>
            <label class="check"><input type="checkbox" checked=${changing.renameInRecords} onChange=${(e) => edit('renameInRecords', e.currentTarget.checked)} /> Rename the account in its records too</label>
            ${changing.errors.general ? html`<p class="form-status fail" role="alert">${changing.errors.general}</p>` : null}
            <div class="row"><button type="submit" class="primary">Save changes</button><button type="button" onClick=${() => setChanging(null)}>Cancel</button></div>
          </form>` : null}
        <div class="row">
          <button type="button" onClick=${() => run(c)} aria-label=${`Run now the import of ${c.account}`}>Run now</button>
          <button type="button" onClick=${() => setChanging({ id: c.id, account: c.account, intervalDays: c.intervalDays ? String(c.intervalDays) : '', renameInRecords: true, errors: {} })} aria-label=${`Change ${c.account}`}>Change</button>
          <${ConfirmButton} onConfirm=${() => remove(c)}>Delete<//>
        </div>
      </li>`)}
    </ul>
  </div>`;
}

/**
 * Where the user's assets live and how they moved: each account a node with
 * its trades and transfers in and out, each pair of accounts with transfers
 * between them an arrow with their number. Nodes are dragged (or moved with
 * the arrow keys) and stay where they were left, per year.
 */
function AccountMapPage({ page }) {
  const [year, setYear] = useState('');
  const map = useLoad(() => api.accountMap(year), [year]);
  const settings = useLoad(() => api.appSettings(), []);
  const [moved, setMoved] = useState({}); // positions changed on this page, by year
  const drag = useRef(null);
  const svg = useRef(null);
  const data = map.data && typeof map.data === 'object' ? map.data : null;
  const accounts = data && Array.isArray(data.accounts) ? data.accounts : [];
  const edges = data && Array.isArray(data.edges) ? data.edges : [];
  const setting = api.layoutSetting(settings.data);
  const here = moved[year || 'all'];
  const positions = api.mapLayout(accounts, here || api.savedPositions(setting.value, year));
  const save = async (next) => {
    const r = await api.saveSetting(setting.key, api.withPositions(setting.value, year, next), 'keyval');
    if (r.ok) settings.reload(); else page.toast(failureText(r), 'error');
  };
  const point = (ev) => {
    const el = svg.current;
    const box = el.getBoundingClientRect();
    return { x: Math.round(((ev.clientX - box.left) / box.width) * api.MAP_SIZE.width), y: Math.round(((ev.clientY - box.top) / box.height) * api.MAP_SIZE.height) };
  };
  // A drag follows the pointer over the whole window and is kept where it ends.
  const down = (ev, name) => {
    ev.preventDefault();
    const from = positions;
    const at = (e) => ({ ...from, [name]: point(e) });
    const move = (e) => setMoved((m) => ({ ...m, [year || 'all']: at(e) }));
    const up = (e) => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      drag.current = null;
      const next = api.mapLayout(accounts, at(e));
      setMoved((m) => ({ ...m, [year || 'all']: next }));
      save(next);
    };
    drag.current = name;
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };
  const key = (ev, name) => {
    const step = { ArrowLeft: [-10, 0], ArrowRight: [10, 0], ArrowUp: [0, -10], ArrowDown: [0, 10] }[ev.key];
    if (!step) return;
    ev.preventDefault();
    const p = positions[name];
    const next = { ...positions, [name]: { x: p.x + step[0], y: p.y + step[1] } };
    setMoved((m) => ({ ...m, [year || 'all']: next }));
    save(next);
  };
  return html`<div class="page">
    <${Title} page=${page} text="Account map" />
    <${TaxesNav} here="account-map" />
    <div class="row">
      <div class="field"><label for="tx-map-year">Year</label>
        <select id="tx-map-year" value=${year} onChange=${(e) => setYear(e.currentTarget.value)}>
          <option value="">All years</option>
          ${api.taxYears().map((y) => html`<option value=${String(y)}>${y}</option>`)}
        </select></div>
    </div>
    <${LoadState} state=${map} />
    ${data && !accounts.length ? html`<${EmptyState} title="No accounts in these records">Accounts appear here once records name them: the account of a trade, the ends of a transfer.<//>` : null}
    ${accounts.length ? html`<figure class="card" style="margin:0">
      <svg ref=${svg} viewBox=${`0 0 ${api.MAP_SIZE.width} ${api.MAP_SIZE.height}`} role="group" aria-label="Accounts and the transfers between them"
        style="width:100%;height:auto;touch-action:none;display:block">
        <defs><marker id="tx-map-arrow" viewBox="0 0 10 10" refX="10" refY="5" markerWidth="8" markerHeight="8" orient="auto-start-reverse">
          <path d="M0 0 L10 5 L0 10 z" fill="currentColor" /></marker></defs>
        ${edges.map((e) => {
          const a = positions[e.source];
          const b = positions[e.destination];
          if (!a || !b) return null;
          const len = Math.hypot(b.x - a.x, b.y - a.y) || 1;
          const cut = 30 / len;
          // Transfers both ways run side by side, each on its own right.
          const back = edges.some((o) => o.source === e.destination && o.destination === e.source);
          const nx = -(b.y - a.y) / len;
          const ny = (b.x - a.x) / len;
          const off = back ? 7 : 0;
          const x1 = a.x + nx * off;
          const y1 = a.y + ny * off;
          const x2 = b.x - (b.x - a.x) * cut + nx * off;
          const y2 = b.y - (b.y - a.y) * cut + ny * off;
          return html`<g key=${`${e.source}>${e.destination}`}>
            <line x1=${x1} y1=${y1} x2=${x2} y2=${y2} stroke="currentColor" stroke-width=${Math.min(6, 1 + Math.log2(1 + Number(e.count) || 1))} marker-end="url(#tx-map-arrow)" />
            <text x=${(a.x + b.x) / 2 + nx * (off + 14)} y=${(a.y + b.y) / 2 + ny * (off + 14) + 5} text-anchor="middle" font-size="14" fill="currentColor">${e.count}</text></g>`;
        })}
        ${accounts.map((acc) => {
          const p = positions[acc.name];
          const name = `${acc.name} (${acc.trades})`;
          return html`<g key=${acc.name} tabindex="0" role="button" aria-label=${`${name}: drag, or move with the arrow keys`} style="cursor:grab"
            transform=${`translate(${p.x} ${p.y})`} onPointerDown=${(ev) => down(ev, acc.name)} onKeyDown=${(ev) => key(ev, acc.name)}>
            <circle r="24" fill="Canvas" stroke="currentColor" stroke-width="2" />
            <text text-anchor="middle" y=${p.y < api.MAP_SIZE.height / 2 ? -34 : 44} font-size="14" fill="currentColor">${name}</text></g>`;
        })}
      </svg>
      <figcaption class="meta">Each circle is an account, its number of trades beside its name; an arrow counts the transfers from one account to another.</figcaption>
    </figure>
    <div class="table-scroll"><table aria-label="Accounts">
      <thead><tr><th scope="col">Account</th><th scope="col">Trades</th><th scope="col">Transfers in</th><th scope="col">Transfers out</th></tr></thead>
      <tbody>${[...accounts].sort((a, b) => (a.name < b.name ? -1 : 1)).map((a) => html`<tr key=${a.name}><td>${a.name}</td><td>${a.trades}</td><td>${a.transfersIn}</td><td>${a.transfersOut}</td></tr>`)}</tbody>
    </table></div>
    ${edges.length ? html`<div class="table-scroll"><table aria-label="Transfers between accounts">
      <thead><tr><th scope="col">From</th><th scope="col">To</th><th scope="col">Transfers</th></tr></thead>
      <tbody>${edges.map((e) => html`<tr key=${`${e.source}>${e.destination}`}><td>${e.source}</td><td>${e.destination}</td><td>${e.count}</td></tr>`)}</tbody>
    </table></div>` : null}` : null}
  </div>`;
}

/** The report and import plugins installed for the app; installing and removing them is the administrators' plugin page. */
function PluginsPage({ page }) {
  const list = useLoad(() => appPlugins('taxes').list(), []);
  const plugins = Array.isArray(list.data) ? list.data : [];
  return html`<div class="page">
    <${Title} page=${page} text="Tax plugins" />
    <${TaxesNav} here="plugins" />
    <p class="meta">Report plugins make the reports; import plugins bring records into the accounts. An administrator installs and removes them on the <a href="/views/admin/plugins" data-route="">Plugins page</a>.</p>
    <${LoadState} state=${list} />
    ${list.data && !plugins.length ? html`<${EmptyState} title="No plugins installed">Ask an administrator for a report plugin of your country.<//>` : null}
    <ul class="plain stack" aria-label="Installed plugins">
      ${plugins.map((p) => html`<li class="card row" key=${p.pluginId}><strong>${p.name || p.pluginId}</strong>
        <span class="meta">${p.category === 'Report' ? 'Report' : p.category === 'Import' ? 'Import' : p.category} · ${p.pluginId}${p.version ? ` · ${p.version}` : ''}</span></li>`)}
    </ul>
  </div>`;
}

/** Where the app's settings are kept: the shared settings pages, by their group. */
function SettingsLinks({ page }) {
  return html`<div class="page">
    <${Title} page=${page} text="Tax settings" />
    <${TaxesNav} here="" />
    <p>The taxes settings are kept with your other settings:</p>
    <ul>
      <li><a href="/views/settings/General" data-route="">General</a>: the cost-basis currency, the price a conversion takes and the buttons that purge all trades or transfers.</li>
      <li><a href="/views/settings/Display" data-route="">Display</a>: the date format, the time zone and the colours records are marked with.</li>
    </ul>
  </div>`;
}

export default {
  pages: [
    { path: '', component: HistoryPage },
    { path: 'history', component: HistoryPage },
    { path: 'records/new', component: NewRecordPage },
    { path: 'records/:kind/:id', component: RecordPage },
    { path: 'csv-import', component: ImportPage },
    { path: 'settings', component: SettingsLinks },
    { path: 'reports', component: ReportsPage },
    { path: 'snapshots', component: SnapshotsPage },
    { path: 'notes', component: NotesPage },
    { path: 'price-routes', component: PriceRoutesPage },
    { path: 'accounts', component: ImportsPage },
    { path: 'account-map', component: AccountMapPage },
    { path: 'plugins', component: PluginsPage },
    { path: 'reports/:id', component: RunPage },
    { path: '*', component: HistoryPage },
  ],
};
