// The chart workspace: the user's layouts (open, save, new, rename, copy,
// delete), each a grid of panels; a panel draws the candles and volume of
// one market of one connection in one timeframe, follows its newest
// candles while it is open, reads older candles when the user scrolls
// back, and computes its indicators (moving averages over the candles, RSI
// in a pane below) in the page. The latest values of the
// indicators are listed under the chart, and so are the user's journal
// positions in the market, which the chart marks. Templates keep a panel's
// timeframe and indicators; the default one fills every new panel.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton, Dialog, Form } from '../../ui/components.js';
import { CandleChart } from '../../ui/charts.js';
import { useUid } from '../../ui/fields.js';
import { failureText } from '../../shell/api.js';
import { formatDateTime } from '../../shell/formats.js';
import { listConnections } from '../../shell/connections-client.js';
import { loadMarkets, loadTimeframes } from '../../shell/markets-client.js';
import * as api from './client.js';

const FALLBACK_TIMEFRAMES = ['1m', '5m', '15m', '1h', '4h', '1d'];
const LINE_COLORS = ['#2962ff', '#ff6d00', '#00897b', '#8e24aa', '#c62828'];
const MAX_PANELS = 4;

function Status({ status }) {
  if (!status || !status.text) return html`<p class="form-status" role="status" aria-live="polite"></p>`;
  return html`<p class=${`form-status ${status.fail ? 'fail' : 'ok'}`} role=${status.fail ? 'alert' : 'status'}>${status.text}</p>`;
}

/** The connections that serve candles, the user's timeframes and markets: read once for every panel. */
function useSources() {
  const [sources, setSources] = useState({ connections: null, timeframes: FALLBACK_TIMEFRAMES, markets: [], error: '' });
  useEffect(() => {
    Promise.all([listConnections(['cex']), loadTimeframes(), loadMarkets()]).then(([c, t, m]) => {
      const connections = c.ok && Array.isArray(c.data)
        ? c.data.filter((x) => !Array.isArray(x.features) || !x.features.length || x.features.includes('getOHLCV')) : [];
      const own = t.ok && Array.isArray(t.data) ? t.data.map(api.timeframeText).filter(Boolean) : [];
      setSources({
        connections,
        timeframes: own.length ? [...new Set(own)] : FALLBACK_TIMEFRAMES,
        markets: m.ok && m.data && Array.isArray(m.data.markets) ? api.marketList(m.data.markets) : [],
        error: c.ok ? '' : failureText(c),
      });
    });
  }, []);
  return sources;
}

const fixed = (v) => (v === null || v === undefined ? '–' : v.toFixed(4));

/** The last few candles with the value of each indicator at them. */
function LatestValues({ candles, indicators, series, title }) {
  const rows = candles.slice(-5).reverse();
  if (!rows.length) return null;
  // The table scrolls sideways on a phone: the keyboard can reach it too.
  return html`<div class="table-scroll" tabindex="0" role="group" aria-label=${`Latest values of ${title}`}><table class="latest">
    <caption>Latest values</caption>
    <thead><tr><th scope="col">Time</th><th scope="col">Close</th>
      ${indicators.map((ind) => html`<th scope="col">${api.indicatorLabel(ind)}</th>`)}</tr></thead>
    <tbody>${rows.map((k) => html`<tr>
      <td>${formatDateTime(new Date(k.time * 1000).toISOString())}</td><td>${k.close}</td>
      ${series.map((s) => html`<td>${fixed(api.pointAt(s.points, k.time))}</td>`)}</tr>`)}</tbody>
  </table></div>`;
}

function IndicatorForm({ indicators, onAdd, title }) {
  const id = useUid('ind');
  const [type, setType] = useState('sma');
  const [period, setPeriod] = useState(String(api.INDICATORS.sma.period));
  const [error, setError] = useState('');
  const submit = (ev) => {
    ev.preventDefault();
    const made = api.newIndicator(type, period, indicators);
    if (made.error) { setError(made.error); return; }
    setError('');
    onAdd(made.indicator);
  };
  return html`<form class="row" aria-label=${`Add an indicator to ${title}`} onSubmit=${submit} noValidate>
    <div class="field"><label for=${`${id}-type`}>Indicator</label>
      <select id=${`${id}-type`} value=${type} onChange=${(e) => { setType(e.target.value); setPeriod(String(api.INDICATORS[e.target.value].period)); setError(''); }}>
        ${Object.entries(api.INDICATORS).map(([k, v]) => html`<option value=${k}>${v.label} (${v.name})</option>`)}
      </select></div>
    <div class="field"><label for=${`${id}-period`}>Period</label>
      <input id=${`${id}-period`} inputmode="numeric" size="5" value=${period} aria-invalid=${error ? 'true' : 'false'}
        aria-describedby=${error ? `${id}-error` : undefined} onInput=${(e) => { setPeriod(e.target.value); setError(''); }} />
      ${error ? html`<p class="field-error" id=${`${id}-error`}>${error}</p>` : null}</div>
    <button type="submit">Add indicator</button>
  </form>`;
}

/** One chart panel: its pickers, candles, indicators and latest values. */
function Panel({ name, title, settings, sources, onChange, onRemove, templates, positions }) {
  const id = useUid('panel');
  const [markets, setMarkets] = useState([]);
  const [candles, setCandles] = useState([]);
  const [status, setStatus] = useState(null);
  const older = useRef({ busy: false, done: false, key: '' });
  const { connectionId, symbol, timeframe, indicators } = settings;
  const set = (patch) => onChange(name, { ...settings, ...patch });

  // The first connection is taken when the panel names none (or one that is gone).
  useEffect(() => {
    const list = sources.connections;
    if (!list || !list.length) return;
    // Judged on the panel as it stands when applied: an address naming a
    // market may have chosen the connection meanwhile.
    if (!list.some((c) => c.id === connectionId)) onChange(name, (cur) => (list.some((c) => c.id === cur.connectionId) ? cur : { ...cur, connectionId: list[0].id, symbol: '' }));
  }, [sources.connections, connectionId]);

  useEffect(() => {
    if (!connectionId) return;
    let gone = false;
    const conn = (sources.connections || []).find((c) => c.id === connectionId);
    api.readMarkets(connectionId, { byLabel: !!conn && conn.service === api.PROXY_SERVICE }).then((r) => {
      if (gone) return;
      const list = r.ok ? r.data : [];
      setMarkets(list);
      if (!r.ok) setStatus({ fail: true, text: `The markets could not be read: ${failureText(r)}` });
      if (!symbol && list.length) onChange(name, (cur) => (cur.symbol || cur.connectionId !== connectionId ? cur : { ...cur, symbol: list[0].symbol }));
    });
    return () => { gone = true; };
  }, [connectionId, sources.connections]);

  const market = useMemo(() => markets.find((m) => m.symbol === symbol) || sources.markets.find((m) => m.symbol === symbol) || { symbol }, [markets, sources.markets, symbol]);

  useEffect(() => {
    if (!connectionId || !symbol || !timeframe) { setCandles([]); return undefined; }
    let gone = false;
    const key = `${connectionId}|${symbol}|${timeframe}`;
    older.current = { busy: false, done: false, key };
    setStatus({ fail: false, text: `Reading candles of ${symbol}, ${timeframe}…` });
    let timer = 0;
    // Once the first page is shown the panel follows the newest candles: it
    // reads them again at the timeframe's pace (not while the page is
    // hidden) and lays them over the shown ones, so the last candle moves,
    // a new one appends and the indicators follow. Closing the panel or the
    // page, or choosing another market, stops it.
    const follow = () => {
      timer = setTimeout(async () => {
        if (gone) return;
        if (typeof document !== 'undefined' && document.hidden) { follow(); return; }
        const r = await api.readCandles(connectionId, market, timeframe, { limit: api.LATEST_CANDLES });
        if (gone) return;
        if (r.ok) {
          let gap = false;
          setCandles((shown) => { const m = api.mergeLatest(shown, r.data); gap = m.gap; return m.candles; });
          if (gap) {
            const page = await api.readCandles(connectionId, market, timeframe);
            if (gone) return;
            if (page.ok) setCandles((shown) => api.replaceNewest(shown, page.data));
          }
        }
        follow();
      }, api.followEvery(timeframe));
    };
    api.readCandles(connectionId, market, timeframe).then((r) => {
      if (gone) return;
      if (!r.ok) { setCandles([]); setStatus({ fail: true, text: `The candles could not be read: ${failureText(r)}` }); return; }
      setCandles(r.data);
      setStatus({ fail: false, text: r.data.length ? `${r.data.length} candles of ${symbol}, ${timeframe}` : `No candles of ${symbol} in ${timeframe} yet.` });
      follow();
    });
    return () => { gone = true; clearTimeout(timer); };
  }, [connectionId, symbol, timeframe]);

  const loadOlder = async (first) => {
    const o = older.current;
    if (o.busy || o.done || candles.length >= api.MAX_CANDLES) return;
    o.busy = true;
    const key = o.key;
    const r = await api.readCandles(connectionId, market, timeframe, { before: first });
    if (older.current.key !== key) return;
    o.busy = false;
    if (!r.ok) { o.done = true; setStatus({ fail: true, text: `Older candles could not be read: ${failureText(r)}` }); return; }
    setCandles((shown) => {
      const next = api.prependCandles(shown, r.data);
      if (!next.added) o.done = true;
      setStatus({ fail: false, text: `${next.candles.length} candles of ${symbol}, ${timeframe}` });
      return next.candles;
    });
  };

  // Each indicator goes on from its last computation: a live candle costs
  // a step or two, not the whole history.
  const tracks = useRef([]);
  const series = useMemo(() => {
    const next = indicators.map((ind) => api.trackIndicator(candles, ind, tracks.current.find((t) => t.type === ind.type && t.period === ind.period)));
    tracks.current = next;
    return indicators.map((ind, i) => ({
      label: api.indicatorLabel(ind),
      color: LINE_COLORS[i % LINE_COLORS.length],
      pane: api.INDICATORS[ind.type].pane,
      points: next[i].points,
    }));
  }, [candles, indicators]);

  const marks = useMemo(() => api.positionMarkers(positions, symbol, candles), [positions, symbol, candles]);

  const applyTemplate = async (tid) => {
    const r = await api.getTemplate(tid);
    if (!r.ok) { setStatus({ fail: true, text: failureText(r) }); return; }
    const cfg = api.readPanel(r.data.config);
    set({ timeframe: r.data.config && r.data.config.timeframe ? cfg.timeframe : timeframe, indicators: cfg.indicators });
    await api.markTemplateUsed(tid);
    templates.reload();
    setStatus({ fail: false, text: `Template ${r.data.name} applied.` });
  };

  const label = symbol ? `Candles of ${symbol}, ${timeframe}` : 'Chart';
  const conns = sources.connections || [];
  const tfs = sources.timeframes.includes(timeframe) ? sources.timeframes : [timeframe, ...sources.timeframes];
  const others = sources.markets.filter((m) => !markets.some((x) => x.symbol === m.symbol));
  return html`<section class="card chart-panel" aria-labelledby=${`${id}-h`}>
    <div class="row">
      <h2 id=${`${id}-h`}>${title}</h2>
      ${onRemove ? html`<button type="button" class="small" onClick=${() => onRemove(name)}>Remove ${title}</button>` : null}
    </div>
    <div class="row">
      <div class="field"><label for=${`${id}-conn`}>Connection</label>
        <select id=${`${id}-conn`} value=${String(connectionId)} disabled=${!conns.length}
          onChange=${(e) => set({ connectionId: Number(e.target.value), symbol: '' })}>
          ${conns.map((c) => html`<option value=${String(c.id)}>${c.label}</option>`)}
        </select></div>
      <div class="field"><label for=${`${id}-market`}>Market</label>
        <select id=${`${id}-market`} value=${symbol} onChange=${(e) => set({ symbol: e.target.value })}>
          ${symbol && !markets.some((m) => m.symbol === symbol) && !others.some((m) => m.symbol === symbol) ? html`<option value=${symbol}>${symbol}</option>` : null}
          ${markets.length ? html`<optgroup label="This connection">${markets.map((m) => html`<option value=${m.symbol}>${m.label || m.symbol}</option>`)}</optgroup>` : null}
          ${others.length ? html`<optgroup label="Your markets">${others.map((m) => html`<option value=${m.symbol}>${m.label || m.symbol}</option>`)}</optgroup>` : null}
        </select></div>
      <div class="field"><label for=${`${id}-tf`}>Timeframe</label>
        <select id=${`${id}-tf`} value=${timeframe} onChange=${(e) => set({ timeframe: e.target.value })}>
          ${tfs.map((t) => html`<option value=${t}>${t}</option>`)}
        </select></div>
      ${templates.list.length ? html`<div class="field"><label for=${`${id}-tpl`}>Template</label>
        <select id=${`${id}-tpl`} value="" onChange=${(e) => { if (e.target.value) applyTemplate(Number(e.target.value)); e.target.value = ''; }}>
          <option value="">Apply a template…</option>
          ${templates.list.map((t) => html`<option value=${String(t.id)}>${t.name}${t.isDefault ? ' (default)' : ''}</option>`)}
        </select></div>` : null}
    </div>
    <${IndicatorForm} indicators=${indicators} title=${title} onAdd=${(ind) => set({ indicators: [...indicators, ind] })} />
    ${indicators.length ? html`<ul class="row indicators" aria-label=${`Indicators of ${title}`}>
      ${indicators.map((ind, i) => html`<li><span style=${`color:${LINE_COLORS[i % LINE_COLORS.length]}`}>■</span> ${api.indicatorLabel(ind)}
        <button type="button" class="small" aria-label=${`Remove ${api.indicatorLabel(ind)}`}
          onClick=${() => set({ indicators: indicators.filter((x) => x !== ind) })}>×</button></li>`)}
    </ul>` : null}
    <${Status} status=${status} />
    ${symbol ? html`<${CandleChart} candles=${candles} lines=${series} markers=${marks.markers} label=${label} height=${360} onNearStart=${loadOlder} />` : null}
    ${marks.trades.length ? html`<ul class="stack trades" aria-label=${`Trades on ${title}`}>
      ${marks.trades.map((t) => html`<li>${t.text}, ${formatDateTime(t.at)}</li>`)}
    </ul>` : null}
    <${LatestValues} candles=${candles} indicators=${indicators} series=${series} title=${title} />
  </section>`;
}

/**
 * The user's journal positions, read again when the journal says they
 * changed. Without the journal (not enabled for the user) there are none.
 */
function usePositions(page) {
  const [positions, setPositions] = useState([]);
  useEffect(() => {
    const load = () => api.listPositions().then((r) => { if (r.ok && r.data && Array.isArray(r.data.items)) setPositions(r.data.items); });
    load();
    page.subscribe('journal-positions-updated', load);
  }, []);
  return positions;
}

/** Whether the window is phone-narrow: the grid then shows its panels one under another. */
function useNarrow() {
  const query = typeof matchMedia === 'function' ? matchMedia('(max-width: 640px)') : null;
  const [narrow, setNarrow] = useState(() => !!(query && query.matches));
  useEffect(() => {
    if (!query) return undefined;
    const on = () => setNarrow(query.matches);
    query.addEventListener('change', on);
    return () => query.removeEventListener('change', on);
  }, []);
  return narrow;
}

/** The user's templates; the list route makes "My default" for a user who has none. */
function useTemplates() {
  const [state, setState] = useState({ list: [], lastUsedId: 0, error: '' });
  const reload = async () => {
    const r = await api.listTemplates();
    if (r.ok && r.data) setState({ list: r.data.templates || [], lastUsedId: r.data.lastUsedId || 0, error: '' });
    else setState((s) => ({ ...s, error: failureText(r) }));
    return r;
  };
  useEffect(() => { reload(); }, []);
  return { ...state, reload };
}

function TemplatesCard({ templates, panel, say }) {
  const [naming, setNaming] = useState(false);
  const config = () => ({ timeframe: panel.timeframe, indicators: panel.indicators });
  const act = async (call, text) => {
    const r = await call();
    if (r.ok) { say({ fail: false, text }); templates.reload(); } else say({ fail: true, text: failureText(r) });
  };
  return html`<section class="card" aria-labelledby="charts-templates-h">
    <h2 id="charts-templates-h">Templates</h2>
    <p class="meta">A template keeps the first panel's timeframe and indicators; the default one fills every new panel.</p>
    ${templates.error ? html`<p class="form-status fail" role="alert">${templates.error}</p>` : null}
    <ul class="stack" aria-label="Templates">
      ${templates.list.map((t) => html`<li class="row">
        <span>${t.name}${t.isDefault ? ' (default)' : ''}${t.id === templates.lastUsedId ? ' · last used' : ''}</span>
        <button type="button" class="small" onClick=${() => act(() => api.saveTemplate(t.id, config()), `Template ${t.name} saved.`)}>Save into ${t.name}</button>
        ${t.isDefault ? null : html`<button type="button" class="small" onClick=${() => act(() => api.markTemplateDefault(t.id), `${t.name} is the default template.`)}>Make ${t.name} the default</button>`}
        <${ConfirmButton} confirmText=${`Delete ${t.name}? Press again`} onConfirm=${() => act(() => api.deleteTemplate(t.id), `Template ${t.name} deleted.`)}>Delete ${t.name}<//>
      </li>`)}
    </ul>
    <button type="button" onClick=${() => setNaming(true)}>Save as a new template</button>
    ${naming ? html`<${Dialog} title="New template" onClose=${() => setNaming(false)}>
      <${Form} label="New template" fields=${[{ name: 'name', label: 'Name' }]} submitLabel="Save template"
        submit=${(v) => api.createTemplate(v.name || '', config())}
        onDone=${(t) => { setNaming(false); say({ fail: false, text: `Template ${t.name} saved.` }); templates.reload(); }} />
    <//>` : null}
  </section>`;
}

/** The dialog that names a layout (new, rename, copy). */
function NameDialog({ title, initial, submitLabel, submit, onDone, onClose }) {
  return html`<${Dialog} title=${title} onClose=${onClose}>
    <${Form} label=${title} fields=${[{ name: 'name', label: 'Name' }]} initial=${{ name: initial }} submitLabel=${submitLabel}
      submit=${(v) => submit(v.name || '')} onDone=${onDone} />
  <//>`;
}

function ChartsPage({ page, query }) {
  const sources = useSources();
  const templates = useTemplates();
  const positions = usePositions(page);
  const narrow = useNarrow();
  const [layouts, setLayouts] = useState(null);
  const [layout, setLayout] = useState(null);
  const [panels, setPanels] = useState({});
  const [grid, setGrid] = useState({ columns: 1, order: [] });
  const [dirty, setDirty] = useState(false);
  const [status, setStatus] = useState(null);
  const [naming, setNaming] = useState(null);
  const [error, setError] = useState('');
  const current = useRef(0);

  const open = async (id) => {
    const r = await api.openLayout(id);
    if (!r.ok) { setStatus({ fail: true, text: failureText(r) }); return; }
    current.current = r.data.id;
    const p = api.readPanels(r.data.panels);
    setLayout(r.data);
    setPanels(p);
    setGrid(api.readGrid(r.data.grid, Object.keys(p)));
    setDirty(false);
  };

  const list = async (want) => {
    const r = await api.listLayouts();
    if (!r.ok) { setError(failureText(r)); setLayouts((old) => old || []); return null; }
    setError('');
    setLayouts(r.data);
    const ids = r.data.map((l) => l.id);
    const target = want && ids.includes(want) ? want : ids.includes(current.current) ? current.current : 0;
    if (target && target !== current.current) await open(target);
    else if (!target && r.data.length) {
      // The layout opened last, or the first one.
      const last = [...r.data].filter((l) => l.lastOpenedAt).sort((a, b) => String(b.lastOpenedAt).localeCompare(String(a.lastOpenedAt)))[0];
      await open((last || r.data[0]).id);
    }
    return r;
  };

  useEffect(() => {
    page.setTitle('Charts');
    list();
    page.subscribe(api.LAYOUTS_EVENT, () => list());
  }, []);

  // An address naming a market and timeframe (a chart posted in chat
  // opens here) shows them in the first panel, once, without saving.
  const linked = useRef(false);
  useEffect(() => {
    const want = api.linkedChart(query);
    if (linked.current || !want || !layout || !sources.connections || !grid.order.length) return;
    linked.current = true;
    const name = grid.order[0];
    changePanel(name, (cur) => ({ ...cur, connectionId: api.linkedConnection(sources.connections, want.source, cur && cur.connectionId), symbol: want.market, timeframe: want.timeframe }));
  }, [layout, sources.connections, grid.order]);

  const defaultTemplate = () => templates.list.find((t) => t.isDefault);

  // `next` is the panel's new settings, or a function of its current ones.
  const changePanel = (name, next) => { setPanels((old) => ({ ...old, [name]: typeof next === 'function' ? next(old[name]) : next })); setDirty(true); };
  const addPanel = async () => {
    let n = 2;
    while (panels[`panel${n}`]) n += 1;
    const name = `panel${n}`;
    const fresh = api.defaultPanel();
    const first = panels[grid.order[0]];
    if (first) { fresh.connectionId = first.connectionId; fresh.symbol = first.symbol; }
    const d = defaultTemplate();
    if (d) {
      const r = await api.getTemplate(d.id);
      if (r.ok) { const cfg = api.readPanel(r.data.config); fresh.indicators = cfg.indicators; if (r.data.config && r.data.config.timeframe) fresh.timeframe = cfg.timeframe; }
    }
    setPanels((old) => ({ ...old, [name]: fresh }));
    setGrid((g) => ({ ...g, order: [...g.order, name], columns: Math.max(g.columns, 2) }));
    setDirty(true);
  };
  const removePanel = (name) => {
    setPanels((old) => { const next = { ...old }; delete next[name]; return next; });
    setGrid((g) => ({ ...g, order: g.order.filter((n) => n !== name) }));
    setDirty(true);
  };

  const save = async () => {
    if (!layout) return;
    const r = await api.saveLayout(layout.id, grid, panels);
    if (r.ok) { setDirty(false); setStatus({ fail: false, text: `Layout ${layout.name} saved.` }); } else setStatus({ fail: true, text: `The layout was not saved: ${failureText(r)}. Try again.` });
  };

  const named = (verb) => async (l) => {
    setNaming(null);
    setStatus({ fail: false, text: `Layout ${l.name} ${verb}.` });
    await list(l.id);
  };

  if (!layouts) return html`<div class="page"><h1 id="page-title" tabindex="-1">Charts</h1><p class="meta" role="status">Loading layouts…</p></div>`;
  const firstPanel = panels[grid.order[0]] || api.defaultPanel();
  const noSources = sources.connections && !sources.connections.length;
  return html`<div class="page charts-page">
    <h1 id="page-title" tabindex="-1">Charts</h1>
    ${error ? html`<p class="form-status fail" role="alert">${error} <button type="button" onClick=${() => list()}>Try again</button></p>` : null}
    <section class="card" aria-labelledby="charts-layout-h">
      <h2 id="charts-layout-h" class="sr-only">Layouts</h2>
      <div class="row">
        <div class="field"><label for="charts-layout">Layout</label>
          <select id="charts-layout" value=${String(layout ? layout.id : '')} onChange=${(e) => open(Number(e.target.value))}>
            ${layouts.map((l) => html`<option value=${String(l.id)}>${l.name}</option>`)}
          </select></div>
        <button type="button" class="primary" disabled=${!layout} onClick=${save}>Save layout${dirty ? ' *' : ''}</button>
        <button type="button" onClick=${() => setNaming('new')}>New layout</button>
        <button type="button" disabled=${!layout} onClick=${() => setNaming('rename')}>Rename</button>
        <button type="button" disabled=${!layout} onClick=${() => setNaming('copy')}>Copy</button>
        <${ConfirmButton} disabled=${!layout || layouts.length < 2} confirmText="Delete this layout? Press again"
          onConfirm=${async () => {
            const r = await api.deleteLayout(layout.id);
            if (!r.ok) { setStatus({ fail: true, text: failureText(r) }); return; }
            setStatus({ fail: false, text: `Layout ${layout.name} deleted.` });
            current.current = 0;
            await list();
          }}>Delete layout<//>
        <div class="field"><label for="charts-columns">Columns</label>
          <select id="charts-columns" value=${String(grid.columns)} onChange=${(e) => { setGrid((g) => ({ ...g, columns: Number(e.target.value) })); setDirty(true); }}>
            ${[1, 2, 3, 4].map((n) => html`<option value=${String(n)}>${n}</option>`)}
          </select></div>
        <button type="button" disabled=${grid.order.length >= MAX_PANELS} onClick=${addPanel}>Add panel</button>
      </div>
      <${Status} status=${status} />
    </section>
    ${noSources ? html`<p class="warning" role="note">No connection serves candles yet. Add an exchange under <a href="/views/connections" data-route="">Connections</a>, or a dataset in the market proxy.</p>` : null}
    <div class="chart-grid" style=${`display:grid;gap:1rem;grid-template-columns:repeat(${narrow ? 1 : grid.columns},minmax(0,1fr))`}>
      ${grid.order.map((name, i) => html`<${Panel} key=${`${layout && layout.id}:${name}`} name=${name} title=${`Panel ${i + 1}`}
        settings=${panels[name]} sources=${sources} templates=${templates} positions=${positions} onChange=${changePanel}
        onRemove=${grid.order.length > 1 ? removePanel : null} />`)}
    </div>
    <${TemplatesCard} templates=${templates} panel=${firstPanel} say=${setStatus} />
    ${naming === 'new' ? html`<${NameDialog} title="New layout" initial="" submitLabel="Create layout"
      submit=${api.createLayout} onDone=${named('created')} onClose=${() => setNaming(null)} />` : null}
    ${naming === 'rename' && layout ? html`<${NameDialog} title="Rename layout" initial=${layout.name} submitLabel="Rename"
      submit=${(n) => api.renameLayout(layout.id, n)} onDone=${async (l) => { setLayout((old) => ({ ...old, name: l.name })); await named('renamed')(l); }} onClose=${() => setNaming(null)} />` : null}
    ${naming === 'copy' && layout ? html`<${NameDialog} title="Copy layout" initial=${`${layout.name} copy`} submitLabel="Copy"
      submit=${(n) => api.duplicateLayout(layout.id, n)} onDone=${named('copied')} onClose=${() => setNaming(null)} />` : null}
  </div>`;
}

export default { pages: [{ path: '*', component: ChartsPage }] };
