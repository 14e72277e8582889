// The journal's pages: the trades (positions from synced fills and those
// entered by hand) paged, sorted and filtered on the server; a position's
// own page with its figures, its fills, notes, review and statistics
// switches and, for a hand-entered one, deletion; the manual entry of a
// trade with its fills; and the statistics page with the equity, P&L and
// drawdown curves and the strategies side by side.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { DataTable, usePhone } from '../../ui/table.js';
import { ConfirmButton, EmptyState, JobProgress, Upload } from '../../ui/components.js';
import { CandleChart, SeriesChart, preloadSeriesChart } from '../../ui/charts.js';
import { useLoad, LoadState } from '../../ui/load.js';
import { CodeField } from '../../ui/code.js';
import { useStatus, StatusLine } from '../../ui/fields.js';
import { formatDecimal } from '../../ui/decimal.js';
import { fieldErrors } from '../../ui/field-errors.js';
import { failureText } from '../../shell/api.js';
import { formatDateTime } from '../../shell/formats.js';
import * as api from './client.js';

const HOME = '/views/journal';
const UPDATED = 'journal-positions-updated';

const money = (v) => formatDecimal(v === undefined || v === null || v === '' ? '0' : v);
const when = (t) => (t ? formatDateTime(t) : '–');

function JournalNav({ here }) {
  const links = [['inbox', 'Inbox'], ['setups', 'Setups'], ['trades', 'Trades'], ['manual-entry', 'Manual Trade Entry'], ['stats', 'Stats'], ['strategies', 'Strategies'], ['tags', 'Tags'], ['checklist', 'Checklist'], ['saved-views', 'Saved Views'], ['accounts', 'Accounts']];
  return html`<nav class="row" aria-label="Journal">
    ${links.map(([path, label]) => html`<a href=${`${HOME}/${path}`} data-route="" aria-current=${here === path ? 'page' : undefined}>${label}</a>`)}
  </nav>`;
}

function Title({ page, text }) {
  useEffect(() => { page.setTitle(text); }, [text]);
  return html`<h1 id="page-title" tabindex="-1">${text}</h1>`;
}

const TAGS_UPDATED = 'journal-tags-updated';

/** The user's tags, read again when any page changes them. */
function useTags(page) {
  const state = useLoad(() => api.listTags(), []);
  useEffect(() => { page.subscribe(TAGS_UPDATED, () => state.reload()); }, []);
  return state;
}

const VIEWS_UPDATED = 'journal-saved-views-updated';

/**
 * The saved view a page applies: [id, set, views]. It starts with the
 * view the address names (?view=), else the user's default view.
 */
function useSavedView(page, query) {
  // The view the page opens with, as soon as the first list comes (before
  // the page is drawn again with it): { id, known } where `known` resolves
  // to the id.
  const first = useRef(null);
  if (!first.current) {
    let resolve;
    first.current = { id: undefined, known: new Promise((r) => { resolve = r; }) };
    first.current.resolve = resolve;
  }
  const views = useLoad(async () => {
    const r = await api.listSavedViews();
    if (first.current.id === undefined) {
      first.current.id = r.ok ? api.startView(Array.isArray(r.data) ? r.data : [], query && query.get('view')) : 0;
      first.current.resolve(first.current.id);
    }
    return r;
  }, []);
  const [chosen, setChosen] = useState(null);
  useEffect(() => { page.subscribe(VIEWS_UPDATED, () => views.reload()); }, []);
  const list = Array.isArray(views.data) ? views.data : [];
  const id = chosen !== null ? chosen : views.data ? api.startView(list, query && query.get('view')) : views.error ? 0 : null;
  return [id, setChosen, list, first.current];
}

function ViewPicker({ id, views, onChange }) {
  if (!views.length) return null;
  return html`<div class="field"><label for="jv-pick">Saved view</label>
    <select id="jv-pick" value=${String(id || 0)} onChange=${(e) => onChange(Number(e.currentTarget.value))}>
      <option value="0">None</option>
      ${views.map((v) => html`<option value=${String(v.id)}>${v.name}${v.isDefault ? ' (default)' : ''}</option>`)}
    </select></div>`;
}

// ---- trades ----

const FILTER_FIELDS = [
  { key: 'symbol', label: 'Symbol', type: 'text', operators: ['LIKE', '=', 'IN'] },
  { key: 'account_label', label: 'Account', type: 'text', operators: ['LIKE', '=', 'IN'] },
  { key: 'status', label: 'Status', type: 'choice', operators: ['=', 'IN'], options: [{ value: 'open', label: 'open' }, { value: 'closed', label: 'closed' }] },
  { key: 'direction', label: 'Direction', type: 'choice', operators: ['=', 'IN'], options: [{ value: 'long', label: 'long' }, { value: 'short', label: 'short' }] },
  { key: 'asset_type', label: 'Asset type', type: 'choice', operators: ['=', 'IN'], options: api.ASSET_TYPES.map((t) => ({ value: t, label: t })) },
  { key: 'manual', label: 'Entered by hand', type: 'boolean', operators: ['='] },
  { key: 'reviewed', label: 'Reviewed', type: 'boolean', operators: ['='] },
  { key: 'excluded_from_stats', label: 'Left out of statistics', type: 'boolean', operators: ['='] },
  { key: 'opened_at', label: 'Opened', type: 'time', operators: ['>=', '<=', '>', '<'] },
  { key: 'closed_at', label: 'Closed', type: 'time', operators: ['>=', '<=', '>', '<'] },
  { key: 'realized_pnl_quote', label: 'Realized P&L', type: 'decimal', operators: ['>=', '<=', '>', '<'] },
];

const STATUS_TABS = [['', 'All'], ['open', 'Open'], ['closed', 'Closed']];

function TagFilter({ tags, chosen, onChange }) {
  if (!tags.length) return null;
  return html`<details><summary>Filter by tag${chosen.length ? ` (${chosen.length})` : ''}</summary>
    <fieldset class="row" style="flex-direction:row"><legend>Tags (a trade with any of them)</legend>
    ${tags.map((t) => html`<label class="check"><input type="checkbox" checked=${chosen.includes(t.id)} onChange=${() => onChange(api.switchTag(chosen, t.id))} /> ${t.name}</label>`)}
  </fieldset></details>`;
}

function TradesPage({ page, query }) {
  const [viewId, setViewId, views] = useSavedView(page, query);
  const [status, setStatus] = useState('');
  const [tagIds, setTagIds] = useState([]);
  const tags = useTags(page);
  const [reload, setReload] = useState(0);
  useEffect(() => { page.subscribe(UPDATED, () => setReload((n) => n + 1)); }, []);
  const filter = status ? { filters: [{ field: 'status', operator: '=', value: status }], logic: 'AND' } : null;
  const columns = [
    { key: 'symbol', label: 'Symbol', sortable: true, render: (p) => html`<a href=${`${HOME}/trades/${p.id}`} data-route="">${p.symbol}</a>` },
    { key: 'account_label', label: 'Account', sortable: true, render: (p) => p.accountLabel },
    { key: 'direction', label: 'Direction', render: (p) => p.direction },
    { key: 'status', label: 'Status', sortable: true, render: (p) => p.status },
    { key: 'opened_at', label: 'Opened', sortable: true, render: (p) => when(p.openedAt) },
    { key: 'closed_at', label: 'Closed', sortable: true, render: (p) => when(p.closedAt) },
    { key: 'qty', label: 'Quantity', render: (p) => formatDecimal(p.qtyTotal) },
    { key: 'avgEntry', label: 'Avg entry', render: (p) => formatDecimal(p.avgEntry) },
    { key: 'avgExit', label: 'Avg exit', hidden: true, render: (p) => formatDecimal(p.avgExit) },
    { key: 'realized_pnl_quote', label: 'Realized P&L', sortable: true, render: (p) => html`<span class=${String(p.realizedPnLQuote).startsWith('-') ? 'loss' : ''}>${money(p.realizedPnLQuote)} ${p.quote || ''}</span>` },
    { key: 'fees', label: 'Fees', hidden: true, render: (p) => money(p.feesTotalQuote) },
    { key: 'tags', label: 'Tags', render: (p) => (p.tags || []).map((t) => t.name).join(', ') },
    { key: 'manual', label: 'Source', render: (p) => (p.manual ? 'entered by hand' : 'synced') },
  ];
  return html`<div class="page">
    <${Title} page=${page} text="Trades" />
    <${JournalNav} here="trades" />
    <div class="row" role="group" aria-label="Status">
      ${STATUS_TABS.map(([value, label]) => html`<button type="button" aria-pressed=${status === value ? 'true' : 'false'} onClick=${() => setStatus(value)}>${label}</button>`)}
    </div>
    <${ViewPicker} id=${viewId} views=${views} onChange=${(v) => { setViewId(v); setReload((n) => n + 1); }} />
    <${TagFilter} tags=${Array.isArray(tags.data) ? tags.data : []} chosen=${tagIds} onChange=${(ids) => { setTagIds(ids); setReload((n) => n + 1); }} />
    ${viewId === null ? html`<p class="meta" role="status">Loading…</p>` : html`<${DataTable} label="Positions" columns=${columns} filter=${filter} filterFields=${FILTER_FIELDS} reloadOn=${reload}
      prefsKey=${page.userKey('positions')} searchFields=${['symbol']}
      load=${async (q) => api.tablePage(await api.listPositions({ ...q, ...(tagIds.length ? { tagIds } : {}), ...(viewId ? { savedViewId: viewId } : {}) }))}
      empty=${html`<${EmptyState} title="No trades yet"
        action=${html`<a href=${`${HOME}/manual-entry`} data-route="">Enter a trade by hand</a>`}>Trades appear here from the fills of your connections, or enter one by hand.<//>`} />`}
  </div>`;
}

// ---- inbox ----

const INBOX_FILTER = { filters: [{ field: 'status', operator: '=', value: 'closed' }, { field: 'reviewed', operator: '=', value: false }], logic: 'AND' };

/** Closed trades not reviewed yet, oldest close first: what is left to review. */
function InboxPage({ page }) {
  const [reload, setReload] = useState(0);
  useEffect(() => {
    page.subscribe(UPDATED, () => setReload((n) => n + 1));
    page.subscribe(REVIEWS_UPDATED, () => setReload((n) => n + 1));
  }, []);
  const columns = [
    { key: 'symbol', label: 'Symbol', render: (p) => html`<a href=${`${HOME}/trades/${p.id}`} data-route="">${p.symbol}</a>` },
    { key: 'direction', label: 'Direction', render: (p) => p.direction },
    { key: 'closed_at', label: 'Closed', sortable: true, render: (p) => when(p.closedAt) },
    { key: 'realized_pnl_quote', label: 'Realized P&L', sortable: true, render: (p) => `${money(p.realizedPnLQuote)} ${p.quote || ''}` },
  ];
  return html`<div class="page">
    <${Title} page=${page} text="Inbox" />
    <${JournalNav} here="inbox" />
    <p class="meta">Closed trades waiting for their review.</p>
    <${DataTable} label="Trades to review" columns=${columns} filter=${INBOX_FILTER} reloadOn=${reload} prefsKey=${page.userKey('inbox')}
      load=${async (q) => api.tablePage(await api.listPositions(q.orderBy ? q : { ...q, orderBy: 'closed_at', orderDir: 'asc' }))}
      empty=${html`<${EmptyState} title="Nothing left to review">Every closed trade has its review.<//>`} />
  </div>`;
}

// ---- setups ----

const SETUPS_UPDATED = 'journal-setups-updated';
const blankSetup = () => ({ symbol: '', direction: 'long', entryZoneLow: '', entryZoneHigh: '', plannedSL: '', plannedTP: '', thesis: '', expiresAt: '' });

function SetupsPage({ page }) {
  const [reload, setReload] = useState(0);
  const [v, setV] = useState(blankSetup);
  const [errors, setErrors] = useState({});
  const [general, setGeneral] = useState('');
  const [line, say] = useStatus();
  useEffect(() => { page.subscribe(SETUPS_UPDATED, () => setReload((n) => n + 1)); }, []);
  const set = (k) => (x) => { setV((o) => ({ ...o, [k]: x })); setErrors((o) => ({ ...o, [k]: '' })); };
  const submit = async (ev) => {
    ev.preventDefault();
    const built = api.setupBody(v);
    if (built.errors) { setErrors(built.errors); setGeneral('Correct the marked fields.'); return; }
    const r = await api.createSetup(built.body);
    if (r.ok) { setV(blankSetup()); setErrors({}); setGeneral(''); say.ok(`Setup on ${r.data.symbol} saved.`); setReload((n) => n + 1); return; }
    const refused = fieldErrors(r, ['symbol', 'direction', 'entryZoneLow', 'entryZoneHigh', 'plannedSL', 'plannedTP', 'thesis', 'expiresAt']);
    setErrors(refused.errors); setGeneral(refused.general);
  };
  const columns = [
    { key: 'symbol', label: 'Symbol', sortable: true, render: (x) => x.symbol },
    { key: 'direction', label: 'Direction', render: (x) => x.direction },
    { key: 'state', label: 'State', sortable: true, render: (x) => x.state },
    { key: 'zone', label: 'Entry zone', render: (x) => `${formatDecimal(x.entryZoneLow)} – ${formatDecimal(x.entryZoneHigh)}` },
    { key: 'sl', label: 'Stop-loss', render: (x) => formatDecimal(x.plannedSL) },
    { key: 'expires_at', label: 'Expires', sortable: true, render: (x) => when(x.expiresAt) },
    { key: 'delete', label: 'Delete', render: (x) => html`<${ConfirmButton} confirmText="Delete? Press again"
      onConfirm=${async () => { const r = await api.deleteSetup(x.id); if (r.ok) { say.ok('Setup deleted.'); setReload((n) => n + 1); } else say.fail(failureText(r)); }}>Delete setup ${x.symbol}<//>` },
  ];
  return html`<div class="page">
    <${Title} page=${page} text="Setups" />
    <${JournalNav} here="setups" />
    <form class="card stack" aria-label="New setup" onSubmit=${submit} noValidate>
      <div class="grid">
        <${Input} id="jsu-symbol" label="Symbol" value=${v.symbol} onInput=${set('symbol')} error=${errors.symbol} />
        <${Input} id="jsu-direction" label="Direction" tag="select" value=${v.direction} onInput=${set('direction')} error=${errors.direction}>
          ${api.DIRECTIONS.map((d) => html`<option value=${d}>${d}</option>`)}
        <//>
        <${Input} id="jsu-low" label="Entry zone from (optional)" inputmode="decimal" value=${v.entryZoneLow} onInput=${set('entryZoneLow')} error=${errors.entryZoneLow} />
        <${Input} id="jsu-high" label="Entry zone to (optional)" inputmode="decimal" value=${v.entryZoneHigh} onInput=${set('entryZoneHigh')} error=${errors.entryZoneHigh} />
        <${Input} id="jsu-sl" label="Planned stop-loss (optional)" inputmode="decimal" value=${v.plannedSL} onInput=${set('plannedSL')} error=${errors.plannedSL} />
        <${Input} id="jsu-tp" label="Planned take-profit (optional)" inputmode="decimal" value=${v.plannedTP} onInput=${set('plannedTP')} error=${errors.plannedTP} />
        <${Input} id="jsu-exp" label="Expires (UTC, optional)" value=${v.expiresAt} onInput=${set('expiresAt')} error=${errors.expiresAt} hint="YYYY-MM-DD HH:MM" />
      </div>
      <${Input} id="jsu-thesis" label="Thesis (optional)" tag="textarea" value=${v.thesis} onInput=${set('thesis')} error=${errors.thesis} />
      ${general ? html`<p class="form-status fail" role="alert">${general}</p>` : null}
      <div class="row"><button type="submit">Save setup</button></div>
    </form>
    <${StatusLine} status=${line} />
    <${DataTable} label="Setups" columns=${columns} reloadOn=${reload} prefsKey=${page.userKey('setups')} cardExtra=${16}
      load=${async (q) => api.tablePage(await api.listSetups(q))}
      empty=${html`<${EmptyState} title="No setups planned">Plan a trade before you take it: its zone, its stop and why.<//>`} />
  </div>`;
}

// ---- manual entry ----

const blankFill = (side = 'buy') => ({ side, amount: '', price: '', fee: '', feeCurrency: '', executedAt: '' });
const blankForm = () => ({ accountLabel: '', symbol: '', base: '', quote: '', assetType: '', direction: 'long', notes: '', plannedSL: '', plannedTP: '', fills: [blankFill()] });

function Input({ id, label, value, onInput, error, hint, tag = 'input', children, inputmode }) {
  const described = [hint ? `${id}-hint` : null, error ? `${id}-error` : null].filter(Boolean).join(' ') || undefined;
  const common = { id, 'aria-invalid': error ? 'true' : 'false', 'aria-describedby': described };
  return html`<div class="field">
    <label for=${id}>${label}</label>
    ${tag === 'select'
      ? html`<select ...${common} value=${value} onChange=${(e) => onInput(e.currentTarget.value)}>${children}</select>`
      : tag === 'textarea'
        ? html`<textarea ...${common} value=${value} onInput=${(e) => onInput(e.currentTarget.value)}></textarea>`
        : html`<input ...${common} type="text" autocomplete="off" inputmode=${inputmode} value=${value} onInput=${(e) => onInput(e.currentTarget.value)} />`}
    ${hint ? html`<p class="hint" id=${`${id}-hint`}>${hint}</p>` : null}
    ${error ? html`<p class="field-error" id=${`${id}-error`}>${error}</p>` : null}
  </div>`;
}

function ManualEntryPage({ page }) {
  const [values, setValues] = useState(blankForm);
  const [errors, setErrors] = useState({});
  const [general, setGeneral] = useState('');
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const set = (name) => (v) => { setValues((o) => ({ ...o, [name]: v })); setErrors((o) => ({ ...o, [name]: '' })); };
  const setFill = (i, name) => (v) => {
    setValues((o) => ({ ...o, fills: o.fills.map((f, j) => (j === i ? { ...f, [name]: v } : f)) }));
    setErrors((o) => ({ ...o, [`fills.${i}.${name}`]: '' }));
  };
  const addFill = () => setValues((o) => ({ ...o, fills: [...o.fills, blankFill(o.direction === 'short' ? 'buy' : 'sell')] }));
  const removeFill = (i) => { setValues((o) => ({ ...o, fills: o.fills.filter((_, j) => j !== i) })); setErrors({}); };
  const submit = async (ev) => {
    ev.preventDefault();
    const built = api.manualBody(values);
    if (built.errors) { setErrors(built.errors); setGeneral('Correct the marked fields.'); setFailed(true); return; }
    setBusy(true); setErrors({}); setGeneral('');
    const r = await api.createManualPosition(built.body);
    setBusy(false);
    if (r.ok && r.data && r.data.id) { page.toast(`Trade ${r.data.symbol} saved.`, 'success'); page.navigate(`${HOME}/trades/${r.data.id}`); return; }
    const refused = api.manualRefusal(r, built.body);
    setErrors(refused.errors);
    setGeneral(refused.general || (Object.keys(refused.errors).length ? 'Correct the marked fields.' : failureText(r)));
    setFailed(true);
  };
  const v = values;
  return html`<div class="page">
    <${Title} page=${page} text="Manual Trade Entry" />
    <${JournalNav} here="manual-entry" />
    <form class="stack card" aria-label="New trade" onSubmit=${submit} noValidate>
      <div class="grid">
        <${Input} id="jm-account" label="Account" value=${v.accountLabel} onInput=${set('accountLabel')} error=${errors.accountLabel} hint="The venue or account the trade was made on." />
        <${Input} id="jm-symbol" label="Symbol" value=${v.symbol} onInput=${set('symbol')} error=${errors.symbol} />
        <${Input} id="jm-base" label="Base asset (optional)" value=${v.base} onInput=${set('base')} error=${errors.base} />
        <${Input} id="jm-quote" label="Quote asset (optional)" value=${v.quote} onInput=${set('quote')} error=${errors.quote} />
        <${Input} id="jm-asset" label="Asset type" tag="select" value=${v.assetType} onInput=${set('assetType')} error=${errors.assetType}>
          <option value="">spot (default)</option>
          ${api.ASSET_TYPES.map((t) => html`<option value=${t}>${t}</option>`)}
        <//>
        <${Input} id="jm-direction" label="Direction" tag="select" value=${v.direction} onInput=${set('direction')} error=${errors.direction}>
          ${api.DIRECTIONS.map((d) => html`<option value=${d}>${d}</option>`)}
        <//>
        <${Input} id="jm-sl" label="Planned stop-loss (optional)" inputmode="decimal" value=${v.plannedSL} onInput=${set('plannedSL')} error=${errors.plannedSL} />
        <${Input} id="jm-tp" label="Planned take-profit (optional)" inputmode="decimal" value=${v.plannedTP} onInput=${set('plannedTP')} error=${errors.plannedTP} />
      </div>
      <${Input} id="jm-notes" label="Notes (optional)" tag="textarea" value=${v.notes} onInput=${set('notes')} error=${errors.notes} />
      <fieldset>
        <legend>Fills</legend>
        <p class="hint">Fills on the side of the direction open the trade, the others close it; the trade is closed when both quantities are equal.</p>
        ${errors.fills ? html`<p class="field-error" role="alert">${errors.fills}</p>` : null}
        <ol class="stack">
          ${v.fills.map((f, i) => html`<li class="card" aria-label=${`Fill ${i + 1}`}>
            <div class="grid">
              <${Input} id=${`jm-f${i}-side`} label="Side" tag="select" value=${f.side} onInput=${setFill(i, 'side')} error=${errors[`fills.${i}.side`]}
                hint=${api.isEntry(v.direction, f.side) ? 'Opens the trade' : 'Closes the trade'}>
                ${api.SIDES.map((s) => html`<option value=${s}>${s}</option>`)}
              <//>
              <${Input} id=${`jm-f${i}-amount`} label="Amount" inputmode="decimal" value=${f.amount} onInput=${setFill(i, 'amount')} error=${errors[`fills.${i}.amount`]} />
              <${Input} id=${`jm-f${i}-price`} label="Price" inputmode="decimal" value=${f.price} onInput=${setFill(i, 'price')} error=${errors[`fills.${i}.price`]} />
              <${Input} id=${`jm-f${i}-fee`} label="Fee (optional)" inputmode="decimal" value=${f.fee} onInput=${setFill(i, 'fee')} error=${errors[`fills.${i}.fee`]} />
              <${Input} id=${`jm-f${i}-feecur`} label="Fee currency (optional)" value=${f.feeCurrency} onInput=${setFill(i, 'feeCurrency')} error=${errors[`fills.${i}.feeCurrency`]} />
              <${Input} id=${`jm-f${i}-time`} label="Time (UTC)" value=${f.executedAt} onInput=${setFill(i, 'executedAt')} error=${errors[`fills.${i}.executedAt`]} hint="YYYY-MM-DD HH:MM" />
            </div>
            ${v.fills.length > 1 ? html`<button type="button" onClick=${() => removeFill(i)}>Remove fill ${i + 1}</button>` : null}
          </li>`)}
        </ol>
        <button type="button" onClick=${addFill}>Add a fill</button>
      </fieldset>
      ${general ? html`<p class="form-status fail" role="alert">${general}</p>` : null}
      <div class="row"><button type="submit" disabled=${busy}>${busy ? 'Saving…' : failed ? 'Try again' : 'Save trade'}</button></div>
    </form>
  </div>`;
}

// ---- one position ----

function Facts({ p }) {
  const rows = [
    ['Status', p.status], ['Direction', p.direction], ['Account', p.accountLabel], ['Asset type', p.assetType],
    ['Quantity', formatDecimal(p.qtyTotal)], ['Average entry', formatDecimal(p.avgEntry)], ['Average exit', formatDecimal(p.avgExit)],
    ['Realized P&L', `${money(p.realizedPnLQuote)}${p.quote ? ` ${p.quote}` : ''}`], ['Fees', money(p.feesTotalQuote)],
    ['Planned stop-loss', formatDecimal(p.plannedSL)], ['Planned take-profit', formatDecimal(p.plannedTP)],
    ['Opened', when(p.openedAt)], ['Closed', when(p.closedAt)], ['Source', p.manual ? 'entered by hand' : 'synced'],
  ];
  return html`<dl class="stats-grid" aria-label="Trade figures">${rows.map(([k, v]) => html`<div><dt>${k}</dt><dd>${v}</dd></div>`)}</dl>`;
}

function Fills({ executions, direction }) {
  const phone = usePhone();
  if (!executions.length) return html`<p class="meta">No fills belong to this position.</p>`;
  return html`<div class="data-table"><div class="table-scroll" role="region" aria-label="Fills of this trade" tabindex="0"><table class=${phone ? 'cards' : ''}>
    <thead><tr><th scope="col">Time</th><th scope="col">Side</th><th scope="col">Amount</th><th scope="col">Price</th><th scope="col">Fee</th><th scope="col">Role</th></tr></thead>
    <tbody>${executions.map((e) => html`<tr>
      <td data-label="Time">${when(e.executedAt)}</td><td data-label="Side">${e.side}</td><td data-label="Amount">${formatDecimal(e.amount)}</td>
      <td data-label="Price">${formatDecimal(e.price)}</td><td data-label="Fee">${money(e.fee)}${e.feeCurrency ? ` ${e.feeCurrency}` : ''}</td>
      <td data-label="Role">${api.isEntry(direction, e.side) ? 'entry' : 'exit'}</td></tr>`)}</tbody>
  </table></div></div>`;
}

function PositionTags({ page, p, linked, onDone }) {
  const tags = useTags(page);
  const [status, say] = useStatus();
  // The boxes follow the click at once; a refused change puts them back.
  const [ids, setIds] = useState(() => linked.map((t) => t.id));
  const all = Array.isArray(tags.data) ? tags.data : [];
  const change = async (id) => {
    const before = ids;
    const next = api.switchTag(ids, id);
    setIds(next);
    const r = await api.setPositionTags(p.id, next);
    if (r.ok) { say.ok('Tags saved.'); onDone(); } else { setIds(before); say.fail(failureText(r)); }
  };
  return html`<section class="card" aria-labelledby="jp-tags">
    <h2 id="jp-tags">Tags</h2>
    <${LoadState} state=${tags} />
    ${tags.data && !all.length ? html`<p class="meta">No tags yet. <a href=${`${HOME}/tags`} data-route="">Make one</a>.</p>` : null}
    ${all.length ? html`<fieldset class="row" style="flex-direction:row"><legend>Tags of this trade</legend>
      ${all.map((t) => html`<label class="check"><input type="checkbox" checked=${ids.includes(t.id)} onChange=${() => change(t.id)} /> ${t.name}${t.category ? ` (${t.category})` : ''}</label>`)}
    </fieldset>` : null}
    <${StatusLine} status=${status} />
  </section>`;
}

function PositionShots({ page, p }) {
  const shots = useLoad(() => api.positionScreenshots(p.id), [p.id]);
  const [caption, setCaption] = useState('');
  const [line, say] = useStatus();
  useEffect(() => { page.subscribe('journal-screenshots-updated', () => shots.reload()); }, []);
  const list = Array.isArray(shots.data) ? shots.data : [];
  return html`<section class="card" aria-labelledby="jp-shots">
    <h2 id="jp-shots">Screenshots</h2>
    <${LoadState} state=${shots} />
    ${list.length ? html`<ul class="plain wrap" aria-label="Screenshots of this trade">${list.map((sh, n) => html`<li class="stack">
      <a href=${api.screenshotUrl(sh.id)} target="_blank" rel="noopener"><img src=${api.screenshotUrl(sh.id, true)} alt=${sh.caption || `Screenshot ${n + 1} of ${p.symbol}`} width="160" style="height:auto" /></a>
      ${sh.caption ? html`<span class="meta">${sh.caption}</span>` : null}
      <${ConfirmButton} confirmText="Delete the screenshot? Press again" onConfirm=${async () => { const r = await api.deleteScreenshot(sh.id); if (r.ok) { say.ok('Screenshot deleted.'); shots.reload(); } else say.fail(failureText(r)); }}>Delete screenshot ${n + 1}<//>
    </li>`)}</ul>` : shots.data ? html`<p class="meta">No screenshots yet: add the chart as you saw it.</p>` : null}
    <div class="field"><label for="jp-caption">Caption of the next screenshot (optional)</label>
      <input id="jp-caption" type="text" value=${caption} onInput=${(e) => setCaption(e.currentTarget.value)} /></div>
    <${Upload} url=${api.SCREENSHOT_UPLOAD} label="Add a screenshot" accept="image/*" extra=${{ attachedKind: 'position', attachedId: String(p.id), caption }}
      onDone=${() => { setCaption(''); shots.reload(); }} />
    <${StatusLine} status=${line} />
  </section>`;
}

function PositionChart({ p, executions }) {
  const [tf, setTf] = useState(api.CHART_DEFAULTS.timeframe);
  const win = api.chartWindow(p, api.CHART_DEFAULTS);
  const state = useLoad(() => (win ? api.positionCandles(p.id, { ...win, tf }) : Promise.resolve({ ok: true, data: { candles: [] } })), [p.id, tf]);
  const d = state.data;
  const candles = d ? api.chartCandles(d.candles) : [];
  const markers = api.snapMarkers(api.fillMarkers(executions, p.direction), candles.map((c) => c.time));
  const hint = d && d.hint ? api.CHART_HINTS[d.hint] || d.hint : '';
  return html`<section class="card" aria-labelledby="jp-chart">
    <h2 id="jp-chart">Chart</h2>
    <div class="field"><label for="jp-tf">Timeframe</label>
      <select id="jp-tf" value=${tf} onChange=${(e) => setTf(e.currentTarget.value)}>${api.CHART_TIMEFRAMES.map((t) => html`<option value=${t}>${t}</option>`)}</select></div>
    <${LoadState} state=${state} waiting="Reading candles…" />
    ${hint ? html`<p class="meta" role="status">${hint}</p>` : null}
    ${d && !candles.length && !hint ? html`<p class="meta" role="status">No candles for this trade's time.</p>` : null}
    ${candles.length ? html`<${CandleChart} candles=${candles} markers=${markers} height=${320} label=${`Candles of ${p.symbol} with the fills, ${tf}`} />` : null}
  </section>`;
}

const REVIEWS_UPDATED = 'journal-reviews-updated';

/** The position's review: rating, the checklist followed or not, mistakes and the lesson. */
function PositionReview({ page, p, onDone }) {
  const review = useLoad(() => api.getReview(p.id), [p.id]);
  const checklist = useLoad(() => api.listChecklist(), []);
  const mistakes = useLoad(() => api.listTags('mistake'), []);
  const [draft, setDraft] = useState(null);
  const [errors, setErrors] = useState({});
  const [line, say] = useStatus();
  useEffect(() => { page.subscribe(REVIEWS_UPDATED, () => review.reload()); }, []);
  const items = Array.isArray(checklist.data) ? checklist.data.filter((i) => !i.archived && i.label) : [];
  const tags = Array.isArray(mistakes.data) ? mistakes.data : [];
  const saved = review.data;
  const d = draft || {
    rating: saved ? String(saved.rating) : '0',
    lessonText: saved ? saved.lessonText || '' : '',
    answers: saved ? api.checklistAnswers(saved.promptResponses) : {},
    mistakeTagIds: saved && Array.isArray(saved.mistakeTagIds) ? saved.mistakeTagIds : [],
  };
  const set = (k, v) => { setDraft({ ...d, [k]: v }); setErrors({}); };
  const score = api.adherence(items, d.answers);
  const submit = async (ev) => {
    ev.preventDefault();
    const built = api.reviewBody(p.id, { ...d, items });
    if (built.errors) { setErrors(built.errors); return; }
    const r = await api.saveReview(built.body);
    if (r.ok) { review.setData(r.data); setDraft(null); say.ok('Review saved.'); onDone(); } else say.fail(failureText(r));
  };
  const remove = async () => {
    const r = await api.deleteReview(p.id);
    if (r.ok) { review.setData(null); setDraft(null); say.ok('Review deleted.'); onDone(); } else say.fail(failureText(r));
  };
  return html`<section class="card" aria-labelledby="jp-rv">
    <h2 id="jp-rv">Review</h2>
    ${review.error ? html`<p class="form-status fail" role="alert">${review.error}</p>` : null}
    <form class="stack" aria-label="Review of this trade" onSubmit=${submit} noValidate>
      <${Input} id="jp-rating" label="Rating" tag="select" value=${d.rating} onInput=${(v) => set('rating', v)} error=${errors.rating}>
        ${[0, 1, 2, 3, 4, 5].map((n) => html`<option value=${String(n)}>${n}</option>`)}
      <//>
      <fieldset class="stack"><legend>Checklist</legend>
        ${items.length ? items.map((i) => html`<label class="check"><input type="checkbox" checked=${!!d.answers[i.label]}
          onChange=${(e) => set('answers', { ...d.answers, [i.label]: e.currentTarget.checked })} /> ${i.label}${i.required ? ' (required)' : ''}</label>`)
          : html`<p class="meta">No checklist yet. <a href=${`${HOME}/checklist`} data-route="">Write one</a>.</p>`}
        ${items.length ? html`<p class="meta" role="status">Rules kept: ${score.followed} of ${score.of}${score.missedRequired.length ? ` · required but not kept: ${score.missedRequired.join(', ')}` : ''}</p>` : null}
      </fieldset>
      <fieldset class="row" style="flex-direction:row"><legend>Mistakes</legend>
        ${tags.map((t) => html`<label class="check"><input type="checkbox" checked=${d.mistakeTagIds.includes(t.id)} onChange=${() => set('mistakeTagIds', api.switchTag(d.mistakeTagIds, t.id))} /> ${t.name}</label>`)}
      </fieldset>
      <div class="field"><label for="jp-lesson">Lesson</label><textarea id="jp-lesson" value=${d.lessonText} onInput=${(e) => set('lessonText', e.currentTarget.value)}></textarea></div>
      <div class="row">
        <button type="submit">Save review</button>
        ${saved ? html`<${ConfirmButton} confirmText="Delete the review? Press again" onConfirm=${remove}>Delete review<//>` : null}
      </div>
      <${StatusLine} status=${line} />
    </form>
  </section>`;
}

function Review({ p, onDone }) {
  const [notes, setNotes] = useState(p.notes || '');
  const [reason, setReason] = useState(p.exclusionReason || '');
  const [status, say] = useStatus();
  const run = async (call, text) => {
    const r = await call();
    if (r.ok) { say.ok(text); onDone(); } else say.fail(failureText(r));
  };
  return html`<section class="card" aria-labelledby="jp-review">
    <h2 id="jp-review">Notes and review</h2>
    <form class="stack" aria-label="Trade notes" onSubmit=${(ev) => { ev.preventDefault(); run(() => api.updateNotes(p.id, notes), 'Notes saved.'); }}>
      <div class="field"><label for="jp-notes">Notes</label><textarea id="jp-notes" value=${notes} onInput=${(e) => setNotes(e.currentTarget.value)}></textarea></div>
      <div class="row"><button type="submit">Save notes</button></div>
    </form>
    <div class="row">
      <button type="button" aria-pressed=${p.reviewed ? 'true' : 'false'} onClick=${() => run(() => api.setReviewed(p.id, !p.reviewed), p.reviewed ? 'Marked as not reviewed.' : 'Marked as reviewed.')}>Reviewed</button>
    </div>
    <div class="field"><label for="jp-reason">Reason to leave it out of statistics</label>
      <input id="jp-reason" type="text" value=${reason} onInput=${(e) => setReason(e.currentTarget.value)} /></div>
    <div class="row">
      <button type="button" aria-pressed=${p.excludedFromStats ? 'true' : 'false'}
        onClick=${() => run(() => api.setExclusion(p.id, !p.excludedFromStats, reason), p.excludedFromStats ? 'Counted in statistics again.' : 'Left out of statistics.')}>Left out of statistics</button>
    </div>
    <${StatusLine} status=${status} />
  </section>`;
}

function PositionPage({ page, params }) {
  const id = Number(params.id);
  const state = useLoad(() => (Number.isInteger(id) && id > 0 ? api.getPosition(id) : Promise.resolve({ ok: false, data: 'Position not found' })), [id]);
  useEffect(() => { page.subscribe(UPDATED, () => state.reload()); }, []);
  const d = state.data;
  const p = d && d.position;
  const remove = async () => {
    const r = await api.deletePosition(id);
    if (r.ok) { page.toast('Trade deleted.', 'success'); page.navigate(`${HOME}/trades`); } else page.toast(failureText(r), 'error');
  };
  return html`<div class="page">
    <${Title} page=${page} text=${p ? `${p.symbol} ${p.direction}` : 'Trade'} />
    <${JournalNav} here="" />
    <p><a href=${`${HOME}/trades`} data-route="">All trades</a></p>
    <${LoadState} state=${state} />
    ${p ? html`<section class="card" aria-labelledby="jp-figures">
        <h2 id="jp-figures">Figures</h2>
        <${Facts} p=${p} />
        <${PositionStrategy} page=${page} p=${p} onDone=${() => state.reload()} />
        ${p.manual ? html`<div class="row"><${ConfirmButton} confirmText="Delete with its fills? Press again" onConfirm=${remove}>Delete trade<//></div>` : null}
      </section>
      <section class="card" aria-labelledby="jp-fills">
        <h2 id="jp-fills">Fills</h2>
        <${Fills} executions=${d.executions || []} direction=${p.direction} />
      </section>
      <${PositionTags} key=${`t${p.id}`} page=${page} p=${p} linked=${d.tags || []} onDone=${() => state.reload()} />
      <${PositionShots} key=${`s${p.id}`} page=${page} p=${p} />
      <${PositionChart} key=${`c${p.id}`} p=${p} executions=${d.executions || []} />
      <${PositionReview} key=${`r${p.id}`} page=${page} p=${p} onDone=${() => state.reload()} />
      <${Review} key=${p.id} p=${p} onDone=${() => state.reload()} />` : null}
  </div>`;
}

// ---- tags ----

function TagRow({ t, onChanged }) {
  const [status, say] = useStatus();
  const run = async (r, text) => { if (r.ok) { say.ok(text); onChanged(); } else say.fail(failureText(r)); };
  return html`<li class="card">
    <div class="row"><span class="swatch" aria-hidden="true" style=${`display:inline-block;width:1rem;height:1rem;border-radius:50%;background:${/^#[0-9a-f]{3,8}$/i.test(t.color || '') ? t.color : 'transparent'}`}></span>
      <strong>${t.name}</strong>${t.category ? html` <span class="meta">${t.category}</span>` : null}${t.archived ? html` <span class="meta">archived</span>` : null}</div>
    <div class="row">
      <button type="button" onClick=${async () => run(await api.updateTag({ ...t, archived: !t.archived }), t.archived ? `${t.name} is active again.` : `${t.name} archived.`)}>${t.archived ? `Restore ${t.name}` : `Archive ${t.name}`}</button>
      <${ConfirmButton} confirmText=${`Delete ${t.name}? Press again`} onConfirm=${async () => run(await api.deleteTag(t.id), `${t.name} deleted.`)}>Delete ${t.name}<//>
    </div>
    <${StatusLine} status=${status} />
  </li>`;
}

function TagsPage({ page }) {
  const tags = useTags(page);
  const [values, setValues] = useState({ name: '', color: '#2a7ae2', category: '' });
  const [errors, setErrors] = useState({});
  const [general, setGeneral] = useState('');
  const all = Array.isArray(tags.data) ? tags.data : [];
  const submit = async (ev) => {
    ev.preventDefault();
    const r = await api.createTag({ name: values.name.trim(), color: values.color.trim(), category: values.category.trim() });
    if (r.ok) { setValues((o) => ({ ...o, name: '' })); setErrors({}); setGeneral(''); tags.reload(); return; }
    const refused = fieldErrors(r, ['name', 'color', 'category']);
    setErrors(refused.errors); setGeneral(refused.general);
  };
  const set = (name) => (v) => { setValues((o) => ({ ...o, [name]: v })); setErrors((o) => ({ ...o, [name]: '' })); };
  return html`<div class="page">
    <${Title} page=${page} text="Tags" />
    <${JournalNav} here="tags" />
    <form class="card stack" aria-label="New tag" onSubmit=${submit} noValidate>
      <div class="grid">
        <${Input} id="jt-name" label="Name" value=${values.name} onInput=${set('name')} error=${errors.name} />
        <${Input} id="jt-color" label="Colour" value=${values.color} onInput=${set('color')} error=${errors.color} hint="A colour code such as #2a7ae2." />
        <${Input} id="jt-category" label="Category (optional)" value=${values.category} onInput=${set('category')} error=${errors.category} hint="Tags of the category mistake are offered in reviews." />
      </div>
      ${general ? html`<p class="form-status fail" role="alert">${general}</p>` : null}
      <div class="row"><button type="submit">Add tag</button></div>
    </form>
    <${LoadState} state=${tags} />
    ${tags.data && !all.length ? html`<${EmptyState} title="No tags yet">Add a tag above to label your trades.<//>` : null}
    ${all.length ? html`<ul class="plain stack" aria-label="Your tags">${all.map((t) => html`<${TagRow} key=${t.id} t=${t} onChanged=${() => tags.reload()} />`)}</ul>` : null}
  </div>`;
}

// ---- strategies ----

const STRATEGIES_UPDATED = 'journal-strategies-updated';

function StrategiesPage({ page }) {
  const state = useLoad(() => api.listStrategies(), []);
  useEffect(() => { page.subscribe(STRATEGIES_UPDATED, () => state.reload()); }, []);
  const [v, setV] = useState({ name: '', description: '', hypothesis: '', color: '#16a34a' });
  const [errors, setErrors] = useState({});
  const [general, setGeneral] = useState('');
  const [line, say] = useStatus();
  const list = Array.isArray(state.data) ? state.data : [];
  const set = (k) => (x) => { setV((o) => ({ ...o, [k]: x })); setErrors((o) => ({ ...o, [k]: '' })); };
  const submit = async (ev) => {
    ev.preventDefault();
    const r = await api.createStrategy({ name: v.name.trim(), description: v.description, hypothesis: v.hypothesis, color: v.color.trim() });
    if (r.ok) { setV((o) => ({ ...o, name: '', description: '', hypothesis: '' })); setErrors({}); setGeneral(''); say.ok(`${r.data.name} saved.`); state.reload(); return; }
    const refused = fieldErrors(r, ['name', 'description', 'hypothesis', 'color']);
    setErrors(refused.errors); setGeneral(refused.general);
  };
  return html`<div class="page">
    <${Title} page=${page} text="Strategies" />
    <${JournalNav} here="strategies" />
    <form class="card stack" aria-label="New strategy" onSubmit=${submit} noValidate>
      <div class="grid">
        <${Input} id="jst-name" label="Name" value=${v.name} onInput=${set('name')} error=${errors.name} />
        <${Input} id="jst-color" label="Colour" value=${v.color} onInput=${set('color')} error=${errors.color} />
      </div>
      <${Input} id="jst-desc" label="Description (optional)" tag="textarea" value=${v.description} onInput=${set('description')} error=${errors.description} />
      <${Input} id="jst-hyp" label="Hypothesis (optional)" tag="textarea" value=${v.hypothesis} onInput=${set('hypothesis')} error=${errors.hypothesis} hint="Why the edge should exist." />
      ${general ? html`<p class="form-status fail" role="alert">${general}</p>` : null}
      <div class="row"><button type="submit">Add strategy</button></div>
    </form>
    <${StatusLine} status=${line} />
    <${LoadState} state=${state} />
    ${state.data && !list.length ? html`<${EmptyState} title="No strategies yet">Name the setups you trade; each trade can then be assigned one, and the statistics compare them.<//>` : null}
    ${list.length ? html`<ul class="plain stack" aria-label="Your strategies">${list.map((x) => html`<li class="card">
      <div class="row"><strong>${x.name}</strong>${x.latestVersion ? html`<span class="meta">version ${x.latestVersion.version}</span>` : null}${x.status ? html`<span class="meta">${x.status}</span>` : null}</div>
      ${x.description ? html`<p>${x.description}</p>` : null}
      <${ConfirmButton} confirmText=${`Delete ${x.name}? Press again`} onConfirm=${async () => { const r = await api.deleteStrategy(x.id); if (r.ok) { say.ok(`${x.name} deleted.`); state.reload(); } else say.fail(failureText(r)); }}>Delete ${x.name}<//>
    </li>`)}</ul>` : null}
  </div>`;
}

function PositionStrategy({ page, p, onDone }) {
  const state = useLoad(() => api.listStrategies(), []);
  useEffect(() => { page.subscribe(STRATEGIES_UPDATED, () => state.reload()); }, []);
  const [line, say] = useStatus();
  const list = Array.isArray(state.data) ? state.data : [];
  const choose = async (value) => {
    const r = await api.setPositionStrategy({ id: p.id, ...api.strategyChoice(list, value), setupPatternId: 0, executionVariableValues: p.executionVariableValues || '' });
    if (r.ok) { say.ok('Strategy saved.'); onDone(); } else say.fail(failureText(r));
  };
  if (state.data && !list.length) return null;
  return html`<div class="field"><label for="jp-strategy">Strategy</label>
    <select id="jp-strategy" value=${String(p.strategyId || 0)} onChange=${(e) => choose(e.currentTarget.value)}>
      <option value="0">None</option>
      ${list.map((x) => html`<option value=${String(x.id)}>${x.name}</option>`)}
    </select>
    <${StatusLine} status=${line} /></div>`;
}

// ---- checklist ----

function ChecklistPage({ page }) {
  const state = useLoad(() => api.listChecklist(), []);
  const [items, setItems] = useState(null);
  const [line, say] = useStatus();
  useEffect(() => { if (state.data && items === null) setItems(state.data.map((i) => ({ label: i.label, type: i.type || 'bool', options: i.options, required: !!i.required, archived: !!i.archived }))); }, [state.data]);
  const list = items || [];
  const change = (n, k, v) => setItems(list.map((x, j) => (j === n ? { ...x, [k]: v } : x)));
  const save = async (ev) => {
    ev.preventDefault();
    const r = await api.saveChecklist(list.map((x) => ({ ...x, label: x.label.trim() })));
    if (r.ok) { const next = Array.isArray(r.data) ? r.data : []; setItems(next.map((i) => ({ label: i.label, type: i.type || 'bool', options: i.options, required: !!i.required, archived: !!i.archived }))); say.ok('Checklist saved.'); } else say.fail(failureText(r));
  };
  return html`<div class="page">
    <${Title} page=${page} text="Checklist" />
    <${JournalNav} here="checklist" />
    <p class="meta">The rules you check each trade against; reviews record which were kept. Empty lines are dropped on saving.</p>
    <${LoadState} state=${state} />
    ${items ? html`<form class="card stack" aria-label="Checklist" onSubmit=${save} noValidate>
      <ol class="stack">${list.map((x, n) => html`<li aria-label=${`Rule ${n + 1}`}>
        <div class="row">
          <div class="field"><label for=${`jc-${n}`}>Rule ${n + 1}</label><input id=${`jc-${n}`} type="text" value=${x.label} onInput=${(e) => change(n, 'label', e.currentTarget.value)} /></div>
          <label class="check"><input type="checkbox" checked=${x.required} onChange=${(e) => change(n, 'required', e.currentTarget.checked)} /> Required</label>
          <label class="check"><input type="checkbox" checked=${x.archived} onChange=${(e) => change(n, 'archived', e.currentTarget.checked)} /> Archived</label>
          <button type="button" onClick=${() => setItems(list.filter((_, j) => j !== n))}>Remove rule ${n + 1}</button>
        </div>
      </li>`)}</ol>
      <div class="row">
        <button type="button" onClick=${() => setItems([...list, { label: '', type: 'bool', required: false, archived: false }])}>Add a rule</button>
        <button type="submit">Save checklist</button>
      </div>
      <${StatusLine} status=${line} />
    </form>` : null}
  </div>`;
}

// ---- saved views ----

const blankView = () => ({ name: '', symbol: '', direction: '', accountLabel: '', assetType: '', status: [], dateFrom: '', dateTo: '', pnlMin: '', pnlMax: '', isDefault: false });

function SavedViewsPage({ page }) {
  const views = useLoad(() => api.listSavedViews(), []);
  useEffect(() => { page.subscribe(VIEWS_UPDATED, () => views.reload()); }, []);
  const [v, setV] = useState(blankView);
  const [errors, setErrors] = useState({});
  const [general, setGeneral] = useState('');
  const [line, say] = useStatus();
  const list = Array.isArray(views.data) ? views.data : [];
  const set = (name) => (value) => { setV((o) => ({ ...o, [name]: value })); setErrors((o) => ({ ...o, [name]: '' })); };
  const submit = async (ev) => {
    ev.preventDefault();
    const built = api.savedViewBody(v);
    if (built.errors) { setErrors(built.errors); setGeneral(''); return; }
    const r = await api.createSavedView(built.body);
    if (r.ok) { setV(blankView()); setErrors({}); setGeneral(''); say.ok(`${r.data.name} saved.`); views.reload(); return; }
    const refused = fieldErrors(r, ['name']);
    setErrors(refused.errors); setGeneral(refused.general);
  };
  const act = async (r, text) => { if (r.ok) { say.ok(text); views.reload(); } else say.fail(failureText(r)); };
  const described = (x) => {
    let f = {};
    try { f = x.filters ? JSON.parse(x.filters) : {}; } catch { f = {}; }
    const parts = Object.entries(f).map(([k, val]) => `${k}: ${Array.isArray(val) ? val.join(', ') : String(val)}`);
    return parts.length ? parts.join(' · ') : 'every trade';
  };
  return html`<div class="page">
    <${Title} page=${page} text="Saved Views" />
    <${JournalNav} here="saved-views" />
    <form class="card stack" aria-label="New saved view" onSubmit=${submit} noValidate>
      <div class="grid">
        <${Input} id="jv-name" label="Name" value=${v.name} onInput=${set('name')} error=${errors.name} />
        <${Input} id="jv-symbol" label="Symbol (optional)" value=${v.symbol} onInput=${set('symbol')} />
        <${Input} id="jv-account" label="Account (optional)" value=${v.accountLabel} onInput=${set('accountLabel')} />
        <${Input} id="jv-direction" label="Direction" tag="select" value=${v.direction} onInput=${set('direction')}>
          <option value="">any</option>${api.DIRECTIONS.map((d) => html`<option value=${d}>${d}</option>`)}
        <//>
        <${Input} id="jv-from" label="Closed from (YYYY-MM-DD, optional)" value=${v.dateFrom} onInput=${set('dateFrom')} error=${errors.dateFrom} />
        <${Input} id="jv-to" label="Closed until (YYYY-MM-DD, optional)" value=${v.dateTo} onInput=${set('dateTo')} error=${errors.dateTo} />
        <${Input} id="jv-pmin" label="P&L at least (base currency, optional)" inputmode="decimal" value=${v.pnlMin} onInput=${set('pnlMin')} error=${errors.pnlMin} />
        <${Input} id="jv-pmax" label="P&L at most (base currency, optional)" inputmode="decimal" value=${v.pnlMax} onInput=${set('pnlMax')} error=${errors.pnlMax} />
      </div>
      <fieldset class="row" style="flex-direction:row"><legend>Status</legend>
        ${['open', 'closed'].map((st) => html`<label class="check"><input type="checkbox" checked=${v.status.includes(st)} onChange=${() => set('status')(api.switchTag(v.status, st))} /> ${st}</label>`)}
      </fieldset>
      <label class="check"><input type="checkbox" checked=${v.isDefault} onChange=${(e) => set('isDefault')(e.currentTarget.checked)} /> Open the trades with this view</label>
      ${general ? html`<p class="form-status fail" role="alert">${general}</p>` : null}
      <div class="row"><button type="submit">Save view</button></div>
    </form>
    <${StatusLine} status=${line} />
    <${LoadState} state=${views} />
    ${views.data && !list.length ? html`<${EmptyState} title="No saved views yet">Save the filters you use often; the trades and the statistics can then apply them.<//>` : null}
    ${list.length ? html`<ul class="plain stack" aria-label="Your saved views">${list.map((x) => html`<li class="card">
      <div class="row"><strong>${x.name}</strong>${x.isDefault ? html`<span class="meta">default</span>` : null}</div>
      <p class="meta">${described(x)}</p>
      <div class="row">
        <a href=${`${HOME}/trades?view=${x.id}`} data-route="">Trades of ${x.name}</a>
        ${x.isDefault ? null : html`<button type="button" onClick=${async () => act(await api.setDefaultSavedView(x.id), `${x.name} is the default view.`)}>Make ${x.name} the default</button>`}
        <${ConfirmButton} confirmText=${`Delete ${x.name}? Press again`} onConfirm=${async () => act(await api.deleteSavedView(x.id), `${x.name} deleted.`)}>Delete ${x.name}<//>
      </div>
    </li>`)}</ul>` : null}
  </div>`;
}

// ---- sync accounts ----

const SYNC_EVENTS = ['journal-sync-started', 'journal-sync-completed', 'journal-sync-accounts-updated'];

// The accounts whose last sync failed, { id: { account, error } }: kept
// while the app is open, so leaving the page and coming back still shows
// them, until a later run of the account succeeds.
let failureMarks = {};

/** The accounts a finished run could not sync, in the server's words. */
function SyncFailures({ list }) {
  if (!list.length) return null;
  return html`<div class="card" role="alert" aria-labelledby="ja-failed">
    <p id="ja-failed" class="form-status fail"><strong>${api.failuresHeading(list.length)}</strong></p>
    <ul class="alert-list">${list.map((f) => html`<li key=${f.accountId}><strong>${f.account}</strong>: ${f.error}</li>`)}</ul>
  </div>`;
}

function SyncAccountRow({ a, onChanged, onRun, say, ended, failure }) {
  const [name, setName] = useState(a.account);
  const [start, setStart] = useState(api.startDay(a.syncStartTs));
  const [enabled, setEnabled] = useState(!!a.enabled);
  const [rename, setRename] = useState(false);
  const [error, setError] = useState('');
  const hid = `jsa-${a.id}`;
  const done = (r, text) => { if (r.ok) { say.ok(text); onChanged(); } else say.fail(failureText(r)); };
  const save = async (ev) => {
    ev.preventDefault();
    const at = api.dayStart(start);
    if (at === null) { setError('Enter the day as YYYY-MM-DD, or leave it empty.'); return; }
    setError('');
    const r = await api.updateSyncAccount({ id: a.id, account: name.trim(), enabled, renameInRecords: rename, syncStartTs: at });
    done(r, r.ok && r.data && r.data.renamed ? `${name.trim()} saved; its trades carry the new name.` : `${name.trim()} saved.`);
  };
  return html`<li class="card" aria-labelledby=${hid}>
    <h3 id=${hid} style="margin:0">${a.account}</h3>
    <p class="meta">${a.connection ? `${a.connection.label} (${a.connection.service})` : `Connection ${a.connectionId} is gone`} · ${a.importedExecutions || 0} fills imported${a.enabled ? '' : ' · off'}</p>
    ${failure ? html`<p class="field-error">Last sync failed: ${failure.error}</p>` : null}
    <form class="stack" aria-label=${`Settings of ${a.account}`} onSubmit=${save} noValidate>
      <div class="grid">
        <${Input} id=${`${hid}-name`} label="Account name" value=${name} onInput=${setName} />
        <${Input} id=${`${hid}-start`} label="History from (YYYY-MM-DD, optional)" value=${start} onInput=${(v) => { setStart(v); setError(''); }} error=${error} />
      </div>
      <label class="check"><input type="checkbox" checked=${enabled} onChange=${(e) => setEnabled(e.currentTarget.checked)} /> Synced with the others</label>
      <label class="check"><input type="checkbox" checked=${rename} onChange=${(e) => setRename(e.currentTarget.checked)} /> Rename the account in trades already imported</label>
      <div class="row">
        <button type="submit">Save ${a.account}</button>
        <button type="button" onClick=${async () => {
          const before = ended.current;
          onRun(a.id);
          const r = await api.runSyncAccount(a.id);
          if (!r.ok) onRun(null);
          if (!r.ok || ended.current === before) done(r, `Sync of ${a.account} started.`); else onChanged();
        }}>Sync ${a.account} now</button>
        <${ConfirmButton} confirmText=${`Delete ${a.account}? Press again`} onConfirm=${async () => done(await api.deleteSyncAccount(a.id), `${a.account} deleted; its trades stay.`)}>Delete ${a.account}<//>
      </div>
    </form>
  </li>`;
}

function AccountsPage({ page }) {
  const accounts = useLoad(() => api.syncAccounts(), []);
  const connections = useLoad(() => api.syncConnections(), []);
  const status = useLoad(() => api.syncStatus(), []);
  const [line, say] = useStatus();
  const [form, setForm] = useState({ connectionId: '', account: '', start: '' });
  const [errors, setErrors] = useState({});
  const [general, setGeneral] = useState('');
  const [running, setRunning] = useState(false);
  const [marks, setMarks] = useState(failureMarks);
  const [failures, setFailures] = useState([]);
  // Runs finished so far: a sync may end before the answer that started it
  // comes, and its totals must not give way to "started".
  const ended = useRef(0);
  // The accounts of the run this page started: one account's ID, or null
  // for all the enabled ones (a scheduled run covers those too).
  const scope = useRef(null);
  const listed = useRef(null);
  useEffect(() => {
    page.subscribe('journal-sync-started', () => setRunning(true));
    page.subscribe('journal-sync-completed', (data) => {
      ended.current += 1;
      setRunning(false);
      const failed = api.syncFailures(data);
      const ran = scope.current !== null ? [scope.current] : (listed.current ? listed.current.filter((a) => a.enabled).map((a) => a.id) : null);
      scope.current = null;
      failureMarks = api.nextFailureMarks(failureMarks, ran, failed);
      setMarks(failureMarks);
      setFailures(failed);
      say.ok(api.syncTotals(data));
      if (failed.length) page.toast(`${api.syncTotals(data)} ${api.failuresHeading(failed.length).replace(/:$/, '.')}`, 'error');
      else page.toast(api.syncTotals(data), 'success');
    });
    page.subscribe('journal-sync-accounts-updated', () => { accounts.reload(); status.reload(); });
  }, []);
  const syncing = running || !!(status.data && status.data.syncing);
  const list = Array.isArray(accounts.data) ? accounts.data : [];
  listed.current = Array.isArray(accounts.data) ? list : null;
  const conns = Array.isArray(connections.data) ? connections.data : [];
  const create = async (ev) => {
    ev.preventDefault();
    const at = api.dayStart(form.start);
    if (at === null) { setErrors({ start: 'Enter the day as YYYY-MM-DD, or leave it empty.' }); return; }
    const r = await api.createSyncAccount({ connectionId: Number(form.connectionId) || 0, account: form.account.trim(), syncStartTs: at });
    if (r.ok) { setForm({ connectionId: '', account: '', start: '' }); setErrors({}); setGeneral(''); say.ok(`${r.data.account} added.`); accounts.reload(); return; }
    const refused = fieldErrors(r, ['connectionId', 'account']);
    const d = typeof r.data === 'string' ? r.data : '';
    if (d === 'Connection not found' || d === 'Connection already added') setErrors({ connectionId: d });
    else if (d === 'Account name already exists') setErrors({ account: d });
    else { setErrors(refused.errors); setGeneral(refused.general); }
  };
  const runAll = async () => {
    const before = ended.current;
    scope.current = null;
    const r = await api.runSyncAll();
    if (!r.ok) { say.fail(failureText(r)); return; }
    if (ended.current === before) say.ok(list.some((a) => a.enabled) ? 'Sync started.' : 'No account is switched on for syncing.');
    status.reload();
  };
  return html`<div class="page">
    <${Title} page=${page} text="Accounts" />
    <${JournalNav} here="accounts" />
    <p class="meta">Fills of your connections come into the journal through these accounts, every 15 minutes and when you ask.</p>
    <div class="row">
      <button type="button" onClick=${runAll} disabled=${syncing}>Sync all accounts</button>
      ${syncing ? html`<${JobProgress} label="Syncing trade history" />` : null}
    </div>
    <${StatusLine} status=${line} />
    <${SyncFailures} list=${failures} />
    <section class="card" aria-labelledby="ja-new">
      <h2 id="ja-new">Add an account</h2>
      <${LoadState} state=${connections} />
      ${connections.data && !conns.length ? html`<${EmptyState} title="No connection can report its trades"
        action=${html`<a href="/views/connections" data-route="">Open connections</a>`}>Add an exchange connection that reports its trade history; it can then be synced here.<//>` : null}
      ${conns.length ? html`<form class="stack" aria-label="New account" onSubmit=${create} noValidate>
        <div class="grid">
          <${Input} id="ja-conn" label="Connection" tag="select" value=${form.connectionId} onInput=${(v) => { setForm((o) => ({ ...o, connectionId: v })); setErrors({}); }} error=${errors.connectionId}>
            <option value="">Choose a connection</option>
            ${conns.map((c) => html`<option value=${String(c.id)}>${c.label}</option>`)}
          <//>
          <${Input} id="ja-name" label="Account name (optional)" value=${form.account} onInput=${(v) => { setForm((o) => ({ ...o, account: v })); setErrors({}); }} error=${errors.account} hint="Empty takes the connection's name." />
          <${Input} id="ja-start" label="History from (YYYY-MM-DD, optional)" value=${form.start} onInput=${(v) => { setForm((o) => ({ ...o, start: v })); setErrors({}); }} error=${errors.start} />
        </div>
        ${general ? html`<p class="form-status fail" role="alert">${general}</p>` : null}
        <div class="row"><button type="submit">Add account</button></div>
      </form>` : null}
    </section>
    <${LoadState} state=${accounts} />
    ${accounts.data && !list.length ? html`<p class="meta">No account syncs yet.</p>` : null}
    ${list.length ? html`<ul class="plain stack" aria-label="Sync accounts">${list.map((a) => html`<${SyncAccountRow} key=${`${a.id}:${a.updated || ''}`} a=${a} say=${say} ended=${ended} failure=${marks[a.id]} onRun=${(id) => { scope.current = id; }} onChanged=${() => accounts.reload()} />`)}</ul>` : null}
  </div>`;
}

// ---- statistics scripts ----

function Warnings({ list }) {
  return Array.isArray(list) && list.length ? html`<ul class="plain">${list.map((t) => html`<li class="warning">${t}</li>`)}</ul>` : null;
}

/** One script's result, drawn by its kind. */
function StatResult({ result, page }) {
  const d = result.data;
  const fmt = (v) => api.formatStat(v, result.valueFormat);
  let body = null;
  if (result.kind === 'metric') {
    const extra = d && typeof d === 'object' ? Object.entries(d).filter(([k, v]) => k !== 'value' && k !== 'breakdown' && (typeof v === 'string' || typeof v === 'number')) : [];
    body = html`<p class="stat-value" style="font-size:2rem;margin:0">${fmt(d && d.value)}</p>
      ${extra.length ? html`<dl class="stats-grid">${extra.map(([k, v]) => html`<div><dt>${k}</dt><dd>${typeof v === 'number' ? api.formatStat(v) : v}</dd></div>`)}</dl>` : null}
      ${d && Array.isArray(d.breakdown) ? html`<dl class="stats-grid">${d.breakdown.map((b) => html`<div><dt>${b.label}</dt><dd>${b.count}</dd></div>`)}</dl>` : null}`;
  } else if (result.kind === 'series' || result.kind === 'calendar') {
    const s = api.resultSeries(result);
    body = s.columns[0].length ? html`<${SeriesChart} label=${result.title} data=${s.columns} series=${s.keys.map((k) => ({ label: k, color: '#2a7ae2' }))} />` : html`<p class="meta">Nothing to plot yet.</p>`;
  } else if (result.kind === 'breakdown') {
    const b = api.breakdownBars(result);
    body = b.bars.length ? html`<ul class="plain stack" aria-label=${`${result.title}, bars`}>${b.bars.map((x) => html`<li>
        <div class="row"><span>${x.label}</span><strong>${fmt(x.value)}</strong>${x.count !== null ? html`<span class="meta">${x.count === 1 ? "1 trade" : `${x.count} trades`}</span>` : null}${x.extra ? html`<span class="meta">${x.extra}</span>` : null}</div>
        <div aria-hidden="true" style=${`height:0.5rem;border-radius:0.25rem;background:${x.value < 0 ? 'var(--danger)' : 'var(--accent)'};width:${Math.round(x.share * 100)}%`}></div>
      </li>`)}</ul>
      ${b.summary.length ? html`<dl class="stats-grid">${b.summary.map(([k, v]) => html`<div><dt>${k}</dt><dd>${typeof v === 'number' ? api.formatStat(v) : String(v)}</dd></div>`)}</dl>` : null}` : html`<p class="meta">Nothing to show yet.</p>`;
  } else if (result.kind === 'table') {
    const cols = d && Array.isArray(d.columns) ? d.columns : [];
    const rows = d && Array.isArray(d.rows) ? d.rows : [];
    body = rows.length ? html`<div class="table-scroll" role="region" aria-label=${`${result.title}, table`} tabindex="0"><table>
      <thead><tr>${cols.map((c) => html`<th scope="col">${c.label}</th>`)}</tr></thead>
      <tbody>${rows.map((r) => html`<tr>${cols.map((c) => html`<td data-label=${c.label}>${typeof r[c.key] === 'number' ? api.formatStat(r[c.key]) : String(r[c.key] ?? '')}</td>`)}</tr>`)}</tbody>
    </table></div>` : html`<p class="meta">No rows yet.</p>`;
  } else if (result.kind === 'heatmap') {
    const cells = d && Array.isArray(d.cells) ? d.cells : [];
    const xs = d && Array.isArray(d.xLabels) ? d.xLabels : [];
    const ys = d && Array.isArray(d.yLabels) ? d.yLabels : [];
    const top = Math.max(0, ...cells.map((c) => Math.abs(Number(c.value) || 0)));
    const at = (x, y) => cells.find((c) => c.x === x && c.y === y);
    body = cells.length ? html`<div class="table-scroll" role="region" aria-label=${`${result.title}, grid`} tabindex="0"><table>
      <thead><tr><th scope="col">Day</th>${xs.map((l) => html`<th scope="col">${l}</th>`)}</tr></thead>
      <tbody>${ys.map((yl, y) => html`<tr><th scope="row">${yl}</th>${xs.map((xl, x) => {
        const c = at(x, y);
        const share = c && top ? Math.abs(Number(c.value) || 0) / top : 0;
        return html`<td data-label=${xl} title=${c ? `${c.count} trades` : ''} style=${c ? `background:color-mix(in srgb, ${Number(c.value) < 0 ? 'var(--danger)' : 'var(--ok)'} ${Math.round(20 + share * 60)}%, transparent)` : ''}>${c ? fmt(Number(c.value)) : ''}</td>`;
      })}</tr>`)}</tbody>
    </table></div>` : html`<p class="meta">Nothing to show yet.</p>`;
  }
  return html`<div class="stack">
    ${result.subtitle ? html`<p class="meta">${result.subtitle}</p>` : null}
    ${body}
    <${Warnings} list=${result.warnings} />
    ${Array.isArray(result.actions) && result.actions.length ? html`<div class="row">${result.actions.map((a) => html`<button type="button" onClick=${() => page.navigate(`${HOME}/${encodeURIComponent(a.target || '')}`)}>${a.label}</button>`)}</div>` : null}
  </div>`;
}

/** A script's option controls and its result, run again when an option changes. */
function StatCard({ script, page, reloadOn, savedViewId, hold }) {
  const options = api.scriptOptions(script.body);
  const [config, setConfig] = useState(() => Object.fromEntries(options.map((o) => [o.key, o.default])));
  const state = useLoad(() => (hold ? Promise.resolve(undefined) : api.runStatScript(script.id, { config, savedViewId })), [script.id, script.body, JSON.stringify(config), reloadOn, savedViewId, hold]);
  const r = state.data;
  const hid = `jss-${script.id}`;
  return html`<li class="card" aria-labelledby=${hid}>
    <div class="row"><h3 id=${hid} style="margin:0">${r && r.title ? r.title : script.name}</h3>
      <a href=${`${HOME}/stats/scripts/${script.id}`} data-route="" aria-label=${`Edit the script ${script.name}`}>Edit</a></div>
    ${options.length ? html`<div class="row">${options.map((o) => html`<div class="field"><label for=${`${hid}-${o.key}`}>${o.label}</label>
      <select id=${`${hid}-${o.key}`} value=${config[o.key]} onChange=${(e) => setConfig((c) => ({ ...c, [o.key]: e.currentTarget.value }))}>${o.options.map((v) => html`<option value=${v}>${v}</option>`)}</select></div>`)}</div>` : null}
    <${LoadState} state=${state} waiting="Running…" />
    ${r ? html`<${StatResult} result=${r} page=${page} />` : null}
  </li>`;
}

// `hold`: the scripts run once the page's curves have their answers; a
// long journal's script runs would otherwise queue the curves behind them.
function StatScripts({ page, reloadOn, savedViewId, hold }) {
  const scripts = useLoad(() => api.listStatScripts(), []);
  const list = Array.isArray(scripts.data) ? scripts.data : [];
  return html`<section class="card" aria-labelledby="js-scripts">
    <h2 id="js-scripts">Your statistics</h2>
    <p class="meta">Each figure is a script of yours; edit one to change what it computes.</p>
    <${LoadState} state=${scripts} />
    ${scripts.data && !list.length ? html`<p class="meta">No statistics scripts yet.</p>` : null}
    ${list.length ? html`<ul class="plain grid" aria-label="Statistics">${list.map((sc) => html`<${StatCard} key=${sc.id} script=${sc} page=${page} reloadOn=${reloadOn} savedViewId=${savedViewId} hold=${hold} />`)}</ul>` : null}
  </section>`;
}

function ScriptPage({ page, params }) {
  const id = Number(params.id);
  const state = useLoad(() => api.getStatScript(id), [id]);
  const [body, setBody] = useState(null);
  const [status, say] = useStatus();
  const [preview, setPreview] = useState(null);
  const sc = state.data;
  useEffect(() => { if (sc && body === null) setBody(sc.body || ''); }, [sc]);
  const save = async () => {
    const r = await api.updateStatScript({ ...sc, body });
    if (r.ok) { state.setData(r.data); say.ok('Script saved.'); } else say.fail(failureText(r) || 'The script could not be saved.');
  };
  const run = async () => {
    setPreview(null);
    const config = Object.fromEntries(api.scriptOptions(body).map((o) => [o.key, o.default]));
    const r = await api.runStatScript(id, { config });
    if (r.ok) { setPreview(r.data); say.clear(); } else say.fail(failureText(r));
  };
  const restore = async () => {
    const r = await api.restoreStatScript(id);
    if (r.ok) { state.setData(r.data); setBody(r.data.body || ''); say.ok('The original script is back.'); } else say.fail(failureText(r) || 'The script could not be restored.');
  };
  return html`<div class="page">
    <${Title} page=${page} text=${sc ? sc.name : 'Statistics script'} />
    <${JournalNav} here="" />
    <p><a href=${`${HOME}/stats`} data-route="">All statistics</a></p>
    <${LoadState} state=${state} />
    ${sc && body !== null ? html`<section class="card stack" aria-label="Script">
      <${CodeField} key=${`${sc.id}:${sc.updatedAt || ''}`} label="Script" value=${body} language="javascript" onChange=${setBody} minHeight=${320} />
      <div class="row">
        <button type="button" onClick=${save}>Save script</button>
        <button type="button" onClick=${run}>Run with its defaults</button>
        ${sc.seeded ? html`<${ConfirmButton} confirmText="Put the original back? Press again" onConfirm=${restore}>Restore the original<//>` : null}
      </div>
      <${StatusLine} status=${status} />
    </section>` : null}
    ${preview ? html`<section class="card" aria-labelledby="jsp-result"><h2 id="jsp-result">${preview.title}</h2><${StatResult} result=${preview} page=${page} /></section>` : null}
  </div>`;
}

// ---- statistics ----

function PointsTable({ label, points, columns }) {
  // The rows are made when the user opens the figures: a long curve's
  // table would otherwise hold up the page that draws it.
  const [open, setOpen] = useState(false);
  if (!points.length) return null;
  return html`<details onToggle=${(e) => setOpen(e.currentTarget.open)}><summary>${label} as figures</summary>
    ${open ? html`<div class="table-scroll" role="region" aria-label=${`${label}, figures`} tabindex="0"><table>
      <thead><tr><th scope="col">Day</th>${columns.map(([, l]) => html`<th scope="col">${l}</th>`)}</tr></thead>
      <tbody>${points.map((pt) => html`<tr><td data-label="Day">${pt.date}</td>${columns.map(([k, l]) => html`<td data-label=${l}>${formatDecimal(pt[k])}</td>`)}</tr>`)}</tbody>
    </table></div>` : null}</details>`;
}

function Curve({ title, id, state, keys, labels, empty }) {
  const points = Array.isArray(state.data) ? state.data : [];
  return html`<section class="card" aria-labelledby=${id}>
    <h2 id=${id}>${title}</h2>
    <${LoadState} state=${state} />
    ${state.data && !points.length ? html`<p class="meta">${empty}</p>` : null}
    ${points.length ? html`<${SeriesChart} label=${title} data=${api.plotColumns(points, keys)} series=${labels.map((l, i) => ({ label: l, color: ['#2a7ae2', '#16a34a'][i] }))} />
      <${PointsTable} label=${title} points=${points} columns=${keys.map((k, i) => [k, labels[i]])} />` : null}
  </section>`;
}

function StatsPage({ page, query }) {
  const [viewId, setViewId, views, first] = useSavedView(page, query);
  const [draft, setDraft] = useState({ dateFrom: '', dateTo: '' });
  const [period, setFilters] = useState({ dateFrom: '', dateTo: '' });
  // The curves are asked for as soon as the view the page opens with is
  // known, not once the page has been drawn with it; that view and "not
  // known yet" are one input, so they are not read twice.
  const key = `${JSON.stringify(period)}:${viewId === null || viewId === first.id ? 'first' : viewId}`;
  const ready = (call) => async () => call({ ...period, savedViewId: (viewId !== null ? viewId : await first.known) || 0 });
  const equity = useLoad(ready(api.equityCurve), [key]);
  const dd = useLoad(ready(api.drawdown), [key]);
  const cmp = useLoad(ready(api.strategyComparison), [key]);
  const [reloadOn, setReloadOn] = useState(0);
  useEffect(() => { page.subscribe(UPDATED, () => { equity.reload(); dd.reload(); cmp.reload(); setReloadOn((n) => n + 1); }); }, []);
  // The plotting library loads while the curves are read, not after.
  useEffect(() => { preloadSeriesChart(); }, []);
  const rows = Array.isArray(cmp.data) ? cmp.data : [];
  const phone = usePhone();
  const fixed = (n, digits = 2) => (typeof n === 'number' ? n.toFixed(digits) : '–');
  return html`<div class="page">
    <${Title} page=${page} text="Stats" />
    <${JournalNav} here="stats" />
    <p class="meta">Closed trades that count in statistics, by the day they closed, in your base currency.</p>
    <form class="row" aria-label="Period" onSubmit=${(ev) => { ev.preventDefault(); setFilters({ ...draft }); }}>
      <div class="field"><label for="js-from">From (YYYY-MM-DD)</label><input id="js-from" type="text" value=${draft.dateFrom} onInput=${(e) => setDraft((o) => ({ ...o, dateFrom: e.currentTarget.value }))} /></div>
      <div class="field"><label for="js-to">To (YYYY-MM-DD)</label><input id="js-to" type="text" value=${draft.dateTo} onInput=${(e) => setDraft((o) => ({ ...o, dateTo: e.currentTarget.value }))} /></div>
      <button type="submit">Show</button>
    </form>
    <${ViewPicker} id=${viewId} views=${views} onChange=${setViewId} />
    <${Curve} id="js-equity" title="Equity and daily P&L" state=${equity} keys=${['cumulative', 'pnl']} labels=${['Cumulative P&L', 'P&L of the day']} empty="No closed trades in this period." />
    <${Curve} id="js-dd" title="Drawdown curve" state=${dd} keys=${['drawdown']} labels=${['Drawdown below the peak']} empty="No closed trades in this period." />
    <${StatScripts} page=${page} reloadOn=${reloadOn} savedViewId=${viewId || 0} hold=${[equity, dd, cmp].some((x) => x.data == null && !x.error)} />
    <section class="card" aria-labelledby="js-cmp">
      <h2 id="js-cmp">Strategies side by side</h2>
      <${LoadState} state=${cmp} />
      ${cmp.data && !rows.length ? html`<p class="meta">No closed trades yet.</p>` : null}
      ${rows.length ? html`<div class="data-table"><div class="table-scroll" role="region" aria-label="Strategy comparison" tabindex="0"><table class=${phone ? 'cards' : ''}>
        <thead><tr>${['Strategy', 'Trades', 'Win %', 'Avg R', 'Expectancy', 'Total P&L'].map((h) => html`<th scope="col">${h}</th>`)}</tr></thead>
        <tbody>${rows.map((r) => html`<tr><td data-label="Strategy">${r.name}</td><td data-label="Trades">${r.tradeCount}</td>
          <td data-label="Win %">${fixed(r.winRate)}</td><td data-label="Avg R">${fixed(r.avgR)}</td><td data-label="Expectancy">${fixed(r.expectancy)}</td>
          <td data-label="Total P&L">${fixed(r.totalPnl)}</td></tr>`)}</tbody>
      </table></div></div>` : null}
    </section>
  </div>`;
}

export default {
  pages: [
    { path: '', component: TradesPage },
    { path: 'trades', component: TradesPage },
    { path: 'inbox', component: InboxPage },
    { path: 'setups', component: SetupsPage },
    { path: 'trades/:id', component: PositionPage },
    { path: 'manual-entry', component: ManualEntryPage },
    { path: 'stats', component: StatsPage },
    { path: 'tags', component: TagsPage },
    { path: 'accounts', component: AccountsPage },
    { path: 'saved-views', component: SavedViewsPage },
    { path: 'checklist', component: ChecklistPage },
    { path: 'strategies', component: StrategiesPage },
    { path: 'sync', component: AccountsPage },
    { path: 'stats/scripts/:id', component: ScriptPage },
    { path: '*', component: TradesPage },
  ],
};
