// The strategy executor's pages: the strategies at a glance (each one's
// state as the socket pushes it and the last thing it did, with why); the
// triggers with their accounts and presets (create from a preset or from
// scratch, change, switch on and off, the two resets, remove); a
// strategy's own page with its market's candles, the range windows, the
// stop and target and the signals drawn on them, the account monitor's
// position and orders with the manual signal, close, cancel and move, and
// the trade events of the page's visit; and the app's settings.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton, Dialog, EmptyState } from '../../ui/components.js';
import { CandleChart } from '../../ui/charts.js';
import { failureText } from '../../shell/api.js';
import { formatClock, formatDateTime } from '../../shell/formats.js';
import { parseDecimal } from '../../ui/decimal.js';
import { NotificationForm, TriggerForm, PresetForm } from './form.js';
import * as api from './client.js';

function Title({ page, text }) {
  useEffect(() => { page.setTitle(text); }, [text]);
  return html`<h1 id="page-title" tabindex="-1">${text}</h1>`;
}

function Status({ status }) {
  if (!status || !status.text) return null;
  return html`<p class=${`form-status ${status.fail ? 'fail' : 'ok'}`} role=${status.fail ? 'alert' : 'status'}>${status.text}</p>`;
}

const TABS = [['/views/zelk5_yqv/home', 'Strategies'], ['/views/zelk5_yqv/triggers', 'Triggers'], ['/views/zelk5_yqv/settings', 'Settings']];

function Nav({ here = '' }) {
  return html`<nav aria-label="Trading" class="tabs">
    ${TABS.map(([href, text]) => html`<a data-route="" href=${href} aria-current=${href.endsWith(here) && here ? 'page' : undefined}>${text}</a>`)}
  </nav>`;
}

const when = (t) => (api.unixSeconds(t) ? formatDateTime(t) : '–');
const marketText = (t) => (t.market ? `${t.market.symbol}${t.market.assetType ? ` (${t.market.assetType})` : ''}` : 'No market');
const tfText = (t) => api.timeframeText(t.timeframe) || '–';

/** An action's answer as a status line: its sentence on success, the server's words on a refusal. */
function useAct(after) {
  const [status, setStatus] = useState(null);
  const act = async (run, done) => {
    const r = await run();
    if (r.ok) setStatus({ text: typeof done === 'function' ? done(r.data) : done, fail: false });
    else setStatus({ text: failureText(r), fail: true });
    if (after) await after(r);
    return r;
  };
  return { status, setStatus, act };
}

/**
 * The user's triggers, accounts and connections, read again on each push
 * that changes them, and the live view of each strategy folded from the
 * strategy pushes.
 */
// What the pushes told, kept while the app's pages are open one after the
// other: a strategy that broke out while the trigger list was open still
// says so on its own page.
let keptLive = new Map();
const keptEvents = new Map();
const TRADE_EVENTS = ['yqv_signal_created', 'yqv_trade_opened', 'yqv_trade_failed', 'yqv_scale_out_executed', 'yqv_position_closed'];

function useStrategies(page) {
  const [triggers, setTriggers] = useState(null);
  const [accounts, setAccounts] = useState([]);
  const [connections, setConnections] = useState([]);
  const [error, setError] = useState('');
  const [live, setLive] = useState(() => keptLive);
  const [events, setEvents] = useState(() => new Map(keptEvents));
  const load = async () => {
    const [t, a, c] = await Promise.all([api.listTriggers(), api.listAccounts(), api.listConnections()]);
    if (t.ok) { setTriggers(Array.isArray(t.data) ? t.data : []); setError(''); } else { setTriggers((old) => old || []); setError(failureText(t)); }
    if (a.ok) setAccounts(Array.isArray(a.data) ? a.data : []);
    if (c.ok) setConnections(Array.isArray(c.data) ? c.data : []);
    return t;
  };
  useEffect(() => {
    load();
    for (const e of ['zelk5_yqv.triggers-updated', 'zelk5_yqv.triggers-removed', 'zelk5_yqv.accounts-updates']) page.subscribe(e, () => load());
    for (const e of api.STRATEGY_EVENTS) page.subscribe(e, (data) => { keptLive = api.foldPush(keptLive, e, data); setLive(keptLive); });
    for (const e of TRADE_EVENTS) {
      page.subscribe(e, (data) => {
        const id = data && Number(data.triggerId);
        if (!id) return;
        keptEvents.set(id, [{ event: e, data, at: Date.now() }, ...(keptEvents.get(id) || [])].slice(0, 50));
        setEvents(new Map(keptEvents));
      });
    }
  }, []);
  const labelled = accounts.map((a) => {
    const c = connections.find((x) => x.id === a.connectionId);
    return { ...a, label: `${c ? c.label : `Connection ${a.connectionId}`}${a.accountCurrency ? ` · ${a.accountCurrency}` : ''}` };
  });
  return { triggers, accounts: labelled, connections, error, load, live, events };
}

/** The state a trigger shows: the socket's latest word, else the list's. */
function stateOf(t, live) {
  if (!t.enabled) return 'na';
  const l = live.get(t.id) || {};
  return l.state !== undefined ? l.state : t.executionState;
}

function StateBadge({ t, live }) {
  const s = api.stateText(stateOf(t, live), t.enabled);
  return html`<span class="state" data-state=${stateOf(t, live) || 'na'}><strong>${s.label}</strong></span>`;
}

/** The states the strategy's latest run went through while the page was open, each with its time. */
function TrailFact({ t, live }) {
  const trail = t.enabled ? (live.get(t.id) || {}).trail : null;
  if (!trail || !trail.length) return null;
  return html`<dt>This run</dt><dd>${api.trailText(trail, (at) => formatClock(at))}</dd>`;
}

function PositionLine({ position }) {
  const p = api.openPosition(position);
  if (!p) return html`<span>Flat</span>`;
  return html`<span>${p.side === 'long' ? 'Long' : 'Short'} ${String(p.quantity).replace(/^-/, '')} at ${p.entryPrice || '–'}${p.unrealizedPnl ? `, P&L ${p.unrealizedPnl}` : ''}</span>`;
}

// ---- the strategies at a glance ----

/** Each running strategy's active range, read again when its range or signals change. */
function useActiveRanges(page, triggers) {
  const [ranges, setRanges] = useState(() => new Map());
  const read = async (id) => {
    const r = await api.activeRange(id);
    if (r.ok) setRanges((old) => new Map(old).set(id, r.data || null));
  };
  const ids = triggers ? triggers.map((t) => t.id).join(',') : '';
  useEffect(() => { if (triggers) triggers.forEach((t) => read(t.id)); }, [ids]);
  useEffect(() => {
    for (const e of ['yqv_range_updated', 'yqv_signal_created', 'yqv_strat_state_update']) page.subscribe(e, (d) => { if (d && d.triggerId) read(Number(d.triggerId)); });
  }, []);
  return ranges;
}

/** The active range in a line: its bottom and top, the breakouts counted, the last stop and target. */
function rangeLine(a) {
  if (!a || !a.isValid || a.rangeTop === null || a.rangeTop === undefined) return 'Not known yet';
  const stops = a.hardSlPrice ? `, stop ${a.hardSlPrice} / target ${a.tpPrice || '–'}` : '';
  return `${a.rangeBottom} – ${a.rangeTop}, ${a.breakerCount} breakout${a.breakerCount === 1 ? '' : 's'}${stops}`;
}

function HomePage({ page }) {
  const { triggers, accounts, error, live } = useStrategies(page);
  const ranges = useActiveRanges(page, triggers);
  return html`<div class="page">
    <${Title} page=${page} text="Strategies" />
    <${Nav} here="home" />
    <p class="meta">Each trigger runs one strategy: it records its range window, then trades the first breakouts out of it.</p>
    ${error ? html`<p class="form-status fail" role="alert">${error}</p>` : null}
    ${triggers === null ? html`<p role="status">Loading…</p>` : !triggers.length ? html`<${EmptyState} title="No strategies yet"
      action=${html`<a data-route="" href="/views/zelk5_yqv/triggers">${accounts.length ? 'Make a trigger' : 'Add an account, then make a trigger'}</a>`}>
      A strategy runs for every trigger you switch on.</${EmptyState}>` : html`<ul class="plain grid" aria-label="Strategies">
      ${triggers.map((t) => {
        const l = live.get(t.id) || {};
        const s = api.stateText(stateOf(t, live), t.enabled);
        return html`<li key=${t.id} class="card stack" aria-label=${`Strategy ${t.id}`}>
          <h2><a data-route="" href=${`/views/zelk5_yqv/triggers/${t.id}`}>${marketText(t)} · ${tfText(t)}</a></h2>
          <p class="meta">${api.scheduleText(t)}</p>
          <dl class="facts">
            <dt>State</dt><dd><${StateBadge} t=${t} live=${live} /></dd>
      <${TrailFact} t=${t} live=${live} />
            <dt>Active range</dt><dd>${rangeLine(ranges.get(t.id))}</dd>
            <dt>Position</dt><dd><${PositionLine} position=${l.position !== undefined ? l.position : t.position} /></dd>
          </dl>
          <p class="why">${l.why || s.detail}</p>
        </li>`;
      })}
    </ul>`}
  </div>`;
}

// ---- triggers, accounts and presets ----

function Accounts({ accounts, connections, reload }) {
  const [conn, setConn] = useState('');
  const [currency, setCurrency] = useState('USD');
  const [err, setErr] = useState('');
  const { status, act } = useAct(reload);
  const free = connections.filter((c) => c.service !== 'market_proxy');
  const add = async (ev) => {
    ev.preventDefault();
    if (!conn) { setErr('Choose the connection that trades.'); return; }
    setErr('');
    const r = await act(() => api.saveAccount({ connectionId: Number(conn), accountCurrency: currency.trim() }), 'Account added.');
    if (r.ok) setConn('');
  };
  return html`<section class="card stack" aria-labelledby="yqv-accounts">
    <h2 id="yqv-accounts">Accounts</h2>
    <p class="meta">An account is one of your exchange connections that strategies trade on.</p>
    ${accounts.length ? html`<ul class="plain stack" aria-label="Accounts">${accounts.map((a) => html`<li key=${a.id} class="row">
      <span>${a.label}</span>
      <${ConfirmButton} confirmText=${`Remove ${a.label}? Press again`} onConfirm=${() => act(() => api.removeAccount(a.id), 'Account removed.')}>Remove account ${a.label}</${ConfirmButton}>
    </li>`)}</ul>` : html`<p>No account yet.</p>`}
    ${free.length ? html`<form class="row" aria-label="New account" onSubmit=${add}>
      <div class="field">
        <label for="yqv-acc-conn">Connection</label>
        <select id="yqv-acc-conn" value=${conn} aria-invalid=${err ? 'true' : 'false'} aria-describedby=${err ? 'yqv-acc-conn-error' : undefined} onChange=${(e) => setConn(e.currentTarget.value)}>
          <option value="">Choose a connection</option>
          ${free.map((c) => html`<option value=${String(c.id)}>${c.label} (${c.service})</option>`)}
        </select>
        ${err ? html`<p class="field-error" id="yqv-acc-conn-error">${err}</p>` : null}
      </div>
      <div class="field"><label for="yqv-acc-cur">Currency</label>
        <input id="yqv-acc-cur" type="text" value=${currency} onInput=${(e) => setCurrency(e.currentTarget.value)} /></div>
      <button type="submit">Add account</button>
    </form>` : html`<p>Add an exchange connection first: <a data-route="" href="/views/connections">Connections</a>.</p>`}
    <${Status} status=${status} />
  </section>`;
}

function Presets({ presets, reload }) {
  const [editing, setEditing] = useState(null);
  const { status, setStatus, act } = useAct(reload);
  return html`<section class="card stack" aria-labelledby="yqv-presets">
    <h2 id="yqv-presets">Presets</h2>
    <p class="meta">Named range windows that a new trigger can start from.</p>
    ${presets.length ? html`<ul class="plain stack" aria-label="Presets">${presets.map((p) => html`<li key=${p.name} class="row">
      <span><strong>${p.name}</strong> · ${api.scheduleText(p)} · ${api.timeframeText(p.timeframe)}</span>
      <button type="button" onClick=${() => setEditing(p)}>Change preset ${p.name}</button>
      <${ConfirmButton} confirmText=${`Remove preset ${p.name}? Press again`} onConfirm=${() => act(() => api.removePreset(p.name), `Preset ${p.name} removed.`)}>Remove preset ${p.name}</${ConfirmButton}>
    </li>`)}</ul>` : html`<p>No preset yet.</p>`}
    <div class="row"><button type="button" onClick=${() => setEditing('new')}>New preset</button></div>
    <${Status} status=${status} />
    ${editing ? html`<${Dialog} title=${editing === 'new' ? 'New preset' : 'Change preset'} onClose=${() => setEditing(null)}>
      <${PresetForm} preset=${editing === 'new' ? null : editing}
        onSaved=${async (p) => { setEditing(null); setStatus({ text: `Preset ${p.name} saved.`, fail: false }); await reload(); }}
        onCancel=${() => setEditing(null)} />
    </${Dialog}>` : null}
  </section>`;
}

function TriggerItem({ t, live, act, onEdit, tools }) {
  const name = `${marketText(t)} ${tfText(t)}`;
  return html`<li class="card stack" aria-label=${`Trigger ${t.id}`}>
    <h3><a data-route="" href=${`/views/zelk5_yqv/triggers/${t.id}`}>${name}</a></h3>
    <dl class="facts">
      <dt>Range</dt><dd>${api.scheduleText(t)}</dd>
      <dt>State</dt><dd><${StateBadge} t=${t} live=${live} /></dd>
      <${TrailFact} t=${t} live=${live} />
      <dt>Directions</dt><dd>${t.allowedDir}, ${t.maxFlips} direction changes</dd>
      <dt>Risk</dt><dd>${t.riskAmount} · stop ${t.hardStopMultiple}× · target ${t.tpMultiple}×</dd>
      <dt>Scale-out</dt><dd>${t.scaleOutEnabled && t.scaleOutLevels && t.scaleOutLevels.length
        ? api.levelRows(t.scaleOutLevels).map((l) => `${l.amount} % at ${l.progress} % (${l.orderType})`).join(', ') : 'Off'}</dd>
    </dl>
    <div class="row">
      <button type="button" aria-pressed=${t.enabled ? 'true' : 'false'} onClick=${() => act(() => api.toggleTrigger(t.id, !t.enabled), (d) => `Trigger ${t.id} ${d.status}.`)}>${t.enabled ? `Switch off trigger ${t.id}` : `Switch on trigger ${t.id}`}</button>
      <button type="button" onClick=${() => onEdit(t)}>Change trigger ${t.id}</button>
      <button type="button" onClick=${() => act(() => api.resetTriggerFlips(t.id), `Trigger ${t.id}: direction changes counted again from 0; ranges and trades kept.`)}>Reset flips of trigger ${t.id}</button>
      ${tools ? html`<${ConfirmButton} confirmText=${`Delete the ranges, signals and trades of trigger ${t.id}? Press again`}
        onConfirm=${() => act(() => api.resetTriggerData(t.id), (d) => `Trigger ${t.id}: ranges, signals and trades deleted${d.restarted ? '; the strategy starts again' : ''}.`)}>Reset data of trigger ${t.id}</${ConfirmButton}>` : null}
      <${ConfirmButton} confirmText=${`Remove trigger ${t.id}? Press again`} onConfirm=${() => act(() => api.removeTrigger(t.id), `Trigger ${t.id} removed.`)}>Remove trigger ${t.id}</${ConfirmButton}>
    </div>
  </li>`;
}

function TriggersPage({ page }) {
  const { triggers, accounts, connections, error, load, live } = useStrategies(page);
  const [presets, setPresets] = useState([]);
  const [markets, setMarkets] = useState([]);
  const [editing, setEditing] = useState(null);
  const [tools, setTools] = useState(false);
  const loadPresets = async () => { const r = await api.listPresets(); if (r.ok && Array.isArray(r.data)) setPresets(r.data); };
  const { status, setStatus, act } = useAct(() => load());
  useEffect(() => {
    loadPresets();
    api.listMarkets().then((r) => {
      if (r.ok && Array.isArray(r.data)) setMarkets([...new Set(r.data.map((m) => m && m.symbol).filter(Boolean))].slice(0, 500));
    });
    api.listSettings().then((r) => {
      if (!r.ok || !Array.isArray(r.data)) return;
      const s = r.data.find((x) => x.appId === api.APP_ID && /showTriggerTools$/.test(x.key));
      if (s) setTools(s.value === true || s.value === 'true');
    });
  }, []);
  return html`<div class="page stack">
    <${Title} page=${page} text="Triggers" />
    <${Nav} here="triggers" />
    ${error ? html`<p class="form-status fail" role="alert">${error}</p>` : null}
    <${Accounts} accounts=${accounts} connections=${connections} reload=${load} />
    <section class="stack" aria-labelledby="yqv-triggers">
      <h2 id="yqv-triggers">Your triggers</h2>
      <div class="row">
        <button type="button" disabled=${!accounts.length} onClick=${() => setEditing('new')}>New trigger</button>
        ${!accounts.length ? html`<span class="meta">Add an account first.</span>` : null}
      </div>
      <${Status} status=${status} />
      ${triggers === null ? html`<p role="status">Loading…</p>` : !triggers.length ? html`<${EmptyState} title="No triggers yet">
        A trigger names a market, a recurring range window and how to trade its breakouts. Start one from a preset.</${EmptyState}>`
        : html`<ul class="plain grid" aria-label="Triggers">${triggers.map((t) => html`<${TriggerItem} key=${t.id} t=${t} live=${live} act=${act} onEdit=${setEditing} tools=${tools} />`)}</ul>`}
      ${!tools && triggers && triggers.length ? html`<p class="meta">Deleting a trigger's stored data is among the advanced trigger tools (Settings).</p>` : null}
    </section>
    <${Presets} presets=${presets} reload=${loadPresets} />
    ${editing ? html`<${Dialog} title=${editing === 'new' ? 'New trigger' : 'Change trigger'} onClose=${() => setEditing(null)}>
      <${TriggerForm} trigger=${editing === 'new' ? null : editing} accounts=${accounts} presets=${presets} markets=${markets}
        onSaved=${async (t) => { setEditing(null); setStatus({ text: `Trigger ${t.id} saved; its strategy starts.`, fail: false }); await load(); }}
        onCancel=${() => setEditing(null)} />
    </${Dialog}>` : null}
  </div>`;
}

// ---- a strategy's own page ----

/**
 * The candles of the trigger's market from the user's market proxy, the
 * latest live candle put in as the socket pushes it.
 */
function useCandles(page, t) {
  const [list, setList] = useState([]);
  const [note, setNote] = useState('');
  const sub = useRef('');
  useEffect(() => {
    if (!t || !t.market) return undefined;
    let gone = false;
    const tf = api.timeframeText(t.timeframe);
    const body = { symbol: t.market.symbol, accountId: t.accountId, assetType: t.market.assetType || '', address: t.market.address || '', timeframe: tf };
    const now = Date.now();
    const read = async () => {
      // The end lies ahead: a venue's candle of the current period is kept with its open time.
      const r = await api.candles({ ...body, limit: 500, startTime: now - 500 * api.timeframeSeconds(t.timeframe) * 1000, endTime: now + 3600000 });
      if (gone) return;
      if (r.ok && r.data && Array.isArray(r.data.ohlcv)) { setList(api.chartCandles(r.data.ohlcv)); setNote(r.data.ohlcv.length ? '' : 'No candles recorded yet.'); } else setNote(failureText(r));
    };
    read();
    // A busy market pushes faster than anyone reads a chart: the candles of
    // a quarter second go in together, in one redraw.
    let due = [];
    let timer = 0;
    page.subscribe('ohlcv-update', (d) => {
      if (!d || d.subscriptionId !== sub.current || !d.data) return;
      due.push(d.data);
      if (timer) return;
      timer = setTimeout(() => {
        timer = 0;
        const batch = due;
        due = [];
        if (!gone) setList((old) => batch.reduce(api.mergeCandle, old));
      }, 250);
    });
    api.subscribeCandles(body).then((r) => {
      if (!r.ok || !r.data) return;
      if (gone) api.unsubscribeCandles(r.data.subscriptionId);
      else sub.current = r.data.subscriptionId;
    });
    return () => { gone = true; clearTimeout(timer); if (sub.current) api.unsubscribeCandles(sub.current); sub.current = ''; };
  }, [t && t.id]);
  return { list, note };
}

function Monitor({ t, l, act, orders }) {
  const [prices, setPrices] = useState({});
  const [priceErrors, setPriceErrors] = useState({});
  // A new price is a decimal as typed, checked before it is sent.
  const move = (o) => {
    const d = parseDecimal(prices[o.order_id]);
    if (d.error) { setPriceErrors({ ...priceErrors, [o.order_id]: d.error }); return; }
    setPriceErrors({ ...priceErrors, [o.order_id]: '' });
    act(() => api.moveOrder(t.id, o.order_id, d.value), (r) => `Order moved${r.replaced ? `; it is now ${r.newOrderID}` : ''}.`);
  };
  const position = api.openPosition(l.position !== undefined ? l.position : t.position);
  const list = l.orders !== undefined ? l.orders : orders.list;
  const reported = l.reportedAt ? formatDateTime(new Date(l.reportedAt)) : when(orders.at || t.positionFetchedAt);
  return html`<section class="card stack" aria-labelledby="yqv-monitor">
    <h2 id="yqv-monitor">Account monitor</h2>
    <dl class="facts">
      <dt>Position</dt><dd><${PositionLine} position=${position} /></dd>
      <dt>Last report</dt><dd>${reported}</dd>
    </dl>
    <div class="row">
      <button type="button" onClick=${() => act(() => api.manualSignal(t.id, 'buy'), 'Buy signal handed to the strategy.')}>Manual buy</button>
      <button type="button" onClick=${() => act(() => api.manualSignal(t.id, 'sell'), 'Sell signal handed to the strategy.')}>Manual sell</button>
      <${ConfirmButton} disabled=${!position} confirmText="Close the position at market? Press again" onConfirm=${() => act(() => api.closePosition(t.id), 'Close order placed.')}>Close position</${ConfirmButton}>
    </div>
    <h3>Open orders</h3>
    ${list && list.length ? html`<ul class="plain stack" aria-label="Open orders">${list.map((o) => {
      const movable = ['stop', 'limit', 'stop_limit', 'stop_market', 'take_profit', 'take_profit_limit', 'take_profit_market'].includes(o.type);
      const id = `yqv-move-${o.order_id}`;
      return html`<li key=${o.order_id} class="card stack" aria-label=${`Order ${o.order_id}`}>
        <span><strong>${o.side} ${o.type}</strong> ${o.quantity}${o.price && o.price !== '0' ? ` at ${o.price}` : ''}${o.trigger_price ? `, triggers at ${o.trigger_price}` : ''}</span>
        <div class="row">
          ${movable ? html`<div class="field"><label for=${id}>New price of ${o.order_id}</label>
            <input id=${id} type="text" inputmode="decimal" value=${prices[o.order_id] || ''} aria-invalid=${priceErrors[o.order_id] ? 'true' : 'false'}
              aria-describedby=${priceErrors[o.order_id] ? `${id}-error` : undefined} onInput=${(e) => setPrices({ ...prices, [o.order_id]: e.currentTarget.value })} />
            ${priceErrors[o.order_id] ? html`<p class="field-error" id=${`${id}-error`}>${priceErrors[o.order_id]}</p>` : null}</div>
            <button type="button" onClick=${() => move(o)}>Move order ${o.order_id}</button>` : null}
          <${ConfirmButton} confirmText=${`Cancel order ${o.order_id}? Press again`} onConfirm=${() => act(() => api.cancelOrder(t.id, o.order_id), `Order ${o.order_id} cancelled.`)}>Cancel order ${o.order_id}</${ConfirmButton}>
        </div>
      </li>`;
    })}</ul>` : html`<p>No open orders.</p>`}
  </section>`;
}

function StrategyPage({ page, params }) {
  const id = Number(params.id);
  const { triggers, live, load, events: allEvents } = useStrategies(page);
  const events = allEvents.get(id) || [];
  const t = triggers ? triggers.find((x) => x.id === id) : null;
  const l = live.get(id) || {};
  const [active, setActive] = useState(null);
  const [ranges, setRanges] = useState([]);
  const [signals, setSignals] = useState([]);
  const [orders, setOrders] = useState({ list: [], at: '' });
  const { list: ks, note } = useCandles(page, t);
  const [proxy, setProxy] = useState(null);
  const [prefs, setPrefs] = useState(null);
  const readState = async () => {
    const [a, r, s, o] = await Promise.all([api.activeRange(id), api.listRanges(id), api.listSignals(id), api.triggerOrders(id)]);
    if (a.ok) setActive(a.data || null);
    if (r.ok && r.data) setRanges(r.data.ranges || []);
    if (s.ok && s.data) setSignals((s.data && s.data.signals) || []);
    if (o.ok && o.data) setOrders({ list: o.data.orders || [], at: o.data.fetchedAt || '' });
  };
  const { status, act } = useAct(() => Promise.all([readState(), load()]));
  useEffect(() => {
    readState();
    api.listSettings().then((r) => { if (r.ok) setPrefs(api.chartPrefs(r.data)); });
    for (const e of ['yqv_range_updated', 'yqv_signal_created', 'yqv_strat_state_update']) page.subscribe(e, (d) => { if (d && d.triggerId === id) readState(); });
  }, [id]);
  // The recorder's state, read again while the strategy waits for it.
  const waiting = t && stateOf(t, live) === 'waiting_for_proxy';
  useEffect(() => {
    if (!t || !t.market) return;
    api.proxyState(api.proxyKey(t.accountId, t.market)).then((r) => { if (r.ok) setProxy(r.data); });
  }, [t && t.id, waiting, l.reportedAt]);
  const lines = useMemo(() => api.overlayLines({ ranges, active, candles: ks }), [ranges, active, ks]);
  const markers = useMemo(() => api.signalMarkers(signals, ks), [signals, ks]);
  const shown = useMemo(() => api.highlightCandles(ks, { ranges, signals, prefs }), [ks, ranges, signals, prefs]);
  if (triggers && !t) {
    return html`<div class="page"><${Title} page=${page} text="Strategy not found" /><${Nav} />
      <p>No trigger of yours has this number. <a data-route="" href="/views/zelk5_yqv/triggers">Your triggers</a></p></div>`;
  }
  if (!t) return html`<div class="page"><${Title} page=${page} text="Strategy" /><p role="status">Loading…</p></div>`;
  const s = api.stateText(stateOf(t, live), t.enabled);
  return html`<div class="page stack">
    <${Title} page=${page} text=${`${marketText(t)} · ${tfText(t)}`} />
    <${Nav} />
    <section class="card stack" aria-labelledby="yqv-now">
      <h2 id="yqv-now">What it is doing</h2>
      <dl class="facts">
        <dt>State</dt><dd><${StateBadge} t=${t} live=${live} /></dd>
      <${TrailFact} t=${t} live=${live} />
        <dt>Market proxy</dt><dd>${proxy ? api.proxyText(proxy) : '–'}</dd>
        <dt>Range window</dt><dd>${api.scheduleText(t)}</dd>
        <dt>Active range</dt><dd>${active && active.rangeTop !== null && active.rangeTop !== undefined ? `${active.rangeBottom} – ${active.rangeTop}` : 'Not known yet'}</dd>
        <dt>Breakouts in this range</dt><dd>${active ? active.breakerCount : 0} (direction changes allowed: ${t.maxFlips})</dd>
        <dt>Stop / target</dt><dd>${active && active.hardSlPrice ? `${active.hardSlPrice} / ${active.tpPrice || '–'}` : 'No breakout yet'}</dd>
      </dl>
      <p class="why">${l.why || s.detail}</p>
    </section>
    <section class="card stack" aria-labelledby="yqv-chart">
      <h2 id="yqv-chart">Chart</h2>
      ${note ? html`<p class="meta" role="status">${note}</p>` : null}
      <${CandleChart} candles=${shown} lines=${lines} markers=${markers} label=${`Candles of ${t.market ? t.market.symbol : ''}, ${tfText(t)}`} />
      <p class="meta">Green and red lines: the range's top and bottom over its window; orange: the stop; blue: the target; arrows: signals.</p>
    </section>
    <${Status} status=${status} />
    <${Monitor} t=${t} l=${l} act=${act} orders=${orders} />
    <section class="card stack" aria-labelledby="yqv-trades">
      <h2 id="yqv-trades">Trades and signals</h2>
      ${events.length ? html`<ul class="plain stack" aria-label="Trade events">${events.map((e) => html`<li>${eventText(e)}</li>`)}</ul>` : html`<p class="meta">Trades and signals appear here as they happen.</p>`}
      ${signals.length ? html`<ul class="plain stack" aria-label="Signals">${signals.slice().reverse().map((g) => html`<li>${when(g.generatedAt)}: ${api.isBuy(g.dir) ? 'Buy' : 'Sell'} at ${g.price}, stop ${g.stopLoss}, target ${g.takeProfit}</li>`)}</ul>` : html`<p>No signals in the last six months.</p>`}
    </section>
  </div>`;
}

function eventText({ event, data, at }) {
  return `${formatDateTime(new Date(at))}: ${api.tradeEventText(event, data)}`;
}

// ---- settings ----

function SettingsPage({ page }) {
  const [list, setList] = useState(null);
  const [choices, setChoices] = useState([]);
  const [channels, setChannels] = useState([]);
  const [edits, setEdits] = useState({});
  const [status, setStatus] = useState(null);
  const read = async () => {
    const r = await api.listSettings();
    if (r.ok && Array.isArray(r.data)) { setList(api.appSettings(r.data)); setChoices(api.notificationChoices(r.data)); }
    else { setList([]); setStatus({ text: failureText(r), fail: true }); }
  };
  const readChannels = () => api.listChannels().then((r) => { if (r.ok) setChannels(api.flattenChannels(r.data)); });
  useEffect(() => {
    read();
    readChannels();
    page.subscribe('notification-services-changed', () => readChannels());
  }, []);
  const saveChoice = async (entries) => {
    const r = await api.saveSettings(entries.map((e) => ({ ...e, appId: api.APP_ID, scope: 'user' })));
    if (!r.ok) return { ok: false, error: failureText(r) };
    await read();
    return { ok: true };
  };
  const keyOf = (s) => s.key.replace(`${api.APP_ID}.`, '');
  const valueOf = (s) => (Object.prototype.hasOwnProperty.call(edits, s.key) ? edits[s.key] : (s.value !== undefined && s.value !== null ? s.value : s.default));
  const save = async (ev) => {
    ev.preventDefault();
    const entries = Object.entries(edits).map(([key, value]) => {
      const s = list.find((x) => x.key === key);
      return { key: s.key, value: s.type === 'int' ? Number(value) : value, type: s.type, appId: api.APP_ID, scope: 'user' };
    });
    const bad = entries.find((e) => e.type === 'int' && !Number.isInteger(e.value));
    if (bad) { setStatus({ text: 'Enter whole numbers.', fail: true }); return; }
    const r = await api.saveSettings(entries);
    if (r.ok) { setEdits({}); setStatus({ text: 'Settings saved.', fail: false }); await read(); } else setStatus({ text: failureText(r), fail: true });
  };
  return html`<div class="page stack">
    <${Title} page=${page} text="Trading settings" />
    <${Nav} here="settings" />
    <p class="meta">Notifications go through your channels, set up on the <a data-route="" href="/views/admin/notifications">notifications page</a>.</p>
    ${list === null ? html`<p role="status">Loading…</p>` : html`<form class="stack settings-form" aria-label="Trading settings" onSubmit=${save}>
      ${list.map((s) => {
        const id = `yqv-set-${keyOf(s)}`;
        const v = valueOf(s);
        if (s.type === 'bool') {
          return html`<div class="field check"><input id=${id} type="checkbox" checked=${v === true} onChange=${(e) => setEdits({ ...edits, [s.key]: e.currentTarget.checked })} />
            <label for=${id}>${s.label || keyOf(s)}</label>${s.description ? html`<p class="hint">${s.description}</p>` : null}</div>`;
        }
        return html`<div class="field"><label for=${id}>${s.label || keyOf(s)}</label>
          <input id=${id} type=${s.guiType === 'colorpicker' ? 'color' : 'text'} inputmode=${s.type === 'int' ? 'numeric' : undefined} value=${v === undefined || v === null ? '' : String(v)}
            onInput=${(e) => setEdits({ ...edits, [s.key]: e.currentTarget.value })} />
          ${s.description ? html`<p class="hint">${s.description}</p>` : null}</div>`;
      })}
      <${Status} status=${status} />
      <div class="row"><button type="submit" disabled=${!Object.keys(edits).length}>Save settings</button></div>
    </form>`}
    ${list === null ? null : choices.map((c) => html`<${NotificationForm} key=${c.key} choice=${c} channels=${channels} onSave=${saveChoice} />`)}
  </div>`;
}

export default {
  pages: [
    { path: '', component: HomePage },
    { path: 'home', component: HomePage },
    { path: 'triggers', component: TriggersPage },
    { path: 'triggers/:id', component: StrategyPage },
    { path: 'settings', component: SettingsPage },
  ],
};
