// The user's markets and timeframes (/views/markets): the markets the
// trading pages offer, added with their venue, symbol and steps (decimals
// typed as text), renamed or regrouped, deleted with the confirm button;
// the timeframes charts and alerts offer, shortest first, added with a
// count and a unit and deleted. Each list is the user's own.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton, EmptyState, Form } from '../../ui/components.js';
import { DataTable } from '../../ui/table.js';
import { failureText } from '../api.js';
import { deleteMarket, deleteTimeframe, loadMarkets, loadTimeframes, saveMarket, saveTimeframe } from '../markets-client.js';
import { ASSET_TYPES, UNITS, hasTimeframe, marketBody, marketName, sortTimeframes, timeframeBody, timeframeText } from './market-logic.js';

const NEW_MARKET_FIELDS = [
  { name: 'exchange', label: 'Exchange', hint: 'The venue, such as coinbase.' },
  { name: 'category', label: 'Category', hint: 'A group of your own, such as spot.' },
  { name: 'symbol', label: 'Symbol', hint: 'As the venue writes it, such as BTC-USD.' },
  { name: 'label', label: 'Name' },
  { name: 'base', label: 'Base asset' },
  { name: 'quote', label: 'Quote asset' },
  { name: 'assetType', label: 'Kind', type: 'select', options: ASSET_TYPES.map((a) => ({ value: a, label: a.replace('_', ' ') })) },
  { name: 'priceTick', label: 'Price step', decimal: true },
  { name: 'quantityTick', label: 'Quantity step', decimal: true },
  { name: 'minQuantity', label: 'Smallest quantity', decimal: true },
];

function Markets() {
  const [data, setData] = useState(null);
  const [note, setNote] = useState(null);
  const [editing, setEditing] = useState(null);
  const [adding, setAdding] = useState(false);
  const reload = async () => {
    const r = await loadMarkets();
    setData(r.ok ? r.data : { failure: failureText(r) });
  };
  useEffect(() => { reload(); }, []);
  if (!data) return html`<p class="meta" role="status">Loading…</p>`;
  if (data.failure) return html`<p class="form-status fail" role="alert">${data.failure}</p>`;
  const rows = Array.isArray(data.markets) ? data.markets : [];
  const remove = async (m) => {
    const r = await deleteMarket(m.id);
    if (!r.ok) { setNote({ fail: true, text: failureText(r) }); return; }
    setData(r.data);
    if (editing && editing.id === m.id) setEditing(null);
    setNote({ fail: false, text: `${marketName(m)} is deleted.` });
  };
  const columns = [
    { key: 'label', label: 'Name', render: marketName },
    { key: 'symbol', label: 'Symbol' },
    { key: 'exchange', label: 'Exchange' },
    { key: 'category', label: 'Category' },
    { key: 'assetType', label: 'Kind' },
    { key: 'priceTick', label: 'Price step', hidden: true },
    { key: 'actions', label: 'Actions', render: (m) => html`<div class="row">
      <button type="button" class="small" onClick=${() => { setEditing(m); setAdding(false); }}>Edit ${marketName(m)}</button>
      <${ConfirmButton} confirmText=${`Delete ${marketName(m)}? Press again`} onConfirm=${() => remove(m)}>Delete ${marketName(m)}<//>
    </div>` },
  ];
  return html`<div class="stack">
    ${note ? html`<p class=${`form-status ${note.fail ? 'fail' : 'ok'}`} role=${note.fail ? 'alert' : 'status'}>${note.text}</p>` : null}
    <${DataTable} columns=${columns} label="Markets" rowHeight=${52} cardExtra=${56} height=${420} reloadOn=${rows}
      load=${() => ({ ok: true, data: { data: rows, totalCount: rows.length } })}
      empty=${html`<${EmptyState} title="No markets yet">Add the markets you trade with Add a market.<//>`} />
    ${editing ? html`<section class="card stack" aria-label=${`Edit ${marketName(editing)}`}>
      <${Form} key=${editing.id} label=${`Edit ${marketName(editing)}`} submitLabel="Save"
        initial=${{ label: editing.label || '', exchange: editing.exchange, category: editing.category }}
        fields=${[{ name: 'label', label: 'Name' }, { name: 'exchange', label: 'Exchange' }, { name: 'category', label: 'Category' }]}
        submit=${(v) => saveMarket({ ...editing, label: String(v.label || '').trim(), exchange: String(v.exchange || '').trim(), category: String(v.category || '').trim() })}
        onDone=${(d, v) => { setData(d); setEditing(null); setNote({ fail: false, text: `${v.label || editing.symbol} is saved.` }); }} />
      <button type="button" onClick=${() => setEditing(null)}>Cancel</button>
    </section>` : null}
    ${adding ? html`<section class="card stack" aria-label="New market">
      <${Form} label="New market" submitLabel="Add market" fields=${NEW_MARKET_FIELDS} initial=${{ assetType: 'spot' }}
        submit=${(v) => saveMarket(marketBody(v))}
        onDone=${(d, v) => { setData(d); setAdding(false); setNote({ fail: false, text: `${v.label || v.symbol || 'The market'} is added.` }); }} />
      <button type="button" onClick=${() => setAdding(false)}>Cancel</button>
    </section>` : html`<div class="row"><button type="button" class="primary" onClick=${() => { setAdding(true); setEditing(null); }}>Add a market</button></div>`}
  </div>`;
}

function Timeframes() {
  const [list, setList] = useState(null);
  const [note, setNote] = useState(null);
  const [round, setRound] = useState(0);
  useEffect(() => { loadTimeframes().then((r) => setList(r.ok && Array.isArray(r.data) ? r.data : { failure: failureText(r) })); }, []);
  if (!list) return html`<p class="meta" role="status">Loading…</p>`;
  if (list.failure) return html`<p class="form-status fail" role="alert">${list.failure}</p>`;
  const remove = async (tf) => {
    const r = await deleteTimeframe(tf.id);
    if (!r.ok) { setNote({ fail: true, text: failureText(r) }); return; }
    setList(Array.isArray(r.data) ? r.data : []);
    setNote({ fail: false, text: `${timeframeText(tf)} is deleted.` });
  };
  const add = async (v) => {
    const made = timeframeBody(v);
    if (made.refused) return made.refused;
    if (hasTimeframe(list, made.body)) return { ok: false, data: `${timeframeText(made.body)} is in your list already.`, code: 0, status: 200 };
    return saveTimeframe(made.body);
  };
  return html`<div class="stack">
    ${note ? html`<p class=${`form-status ${note.fail ? 'fail' : 'ok'}`} role=${note.fail ? 'alert' : 'status'}>${note.text}</p>` : null}
    ${list.length ? html`<ul class="plain row wrap" aria-label="Your timeframes">${sortTimeframes(list).map((tf) => html`<li class="card timeframe" key=${tf.id}>
      <strong>${timeframeText(tf)}</strong>
      <${ConfirmButton} confirmText=${`Delete ${timeframeText(tf)}? Press again`} onConfirm=${() => remove(tf)}>Delete ${timeframeText(tf)}<//>
    </li>`)}</ul>` : html`<${EmptyState} title="No timeframes">Add the candle lengths you chart with below.<//>`}
    <section class="card stack" aria-label="New timeframe">
      <${Form} key=${round} label="New timeframe" submitLabel="Add timeframe" initial=${{ value: '', unit: 'm' }}
        fields=${[{ name: 'value', label: 'Count', hint: 'A whole number, such as 15.', decimal: true },
          { name: 'unit', label: 'Unit', type: 'select', options: UNITS.map((u) => ({ value: u.value, label: u.label })) }]}
        submit=${add}
        onDone=${(d, v) => { setList(Array.isArray(d) ? d : []); setRound((n) => n + 1); setNote({ fail: false, text: `${String(v.value).trim().replace(/^0+/, '')}${v.unit} is added.` }); }} />
    </section>
  </div>`;
}

export function MarketsPage() {
  return html`<div class="page stack">
    <h1 id="page-title" tabindex="-1">Markets and timeframes</h1>
    <p class="hint">The markets and candle lengths your trading pages offer. They are yours alone.</p>
    <section class="stack" aria-labelledby="markets-title"><h2 id="markets-title">Markets</h2><${Markets} /></section>
    <section class="stack" aria-labelledby="timeframes-title"><h2 id="timeframes-title">Timeframes</h2><${Timeframes} /></section>
  </div>`;
}
