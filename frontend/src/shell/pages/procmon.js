// The process monitor (/views/admin/monitor): the server process's memory
// and concurrent tasks over a chosen span, the latest value of every gauge
// with its meaning, this process's start and the earlier restarts. Routes
// under /api/system/metrics.
import { useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { SeriesChart } from '../../ui/charts.js';
import { useLoad, LoadState } from '../../ui/load.js';
import { get } from '../api.js';
import { formatBytes, formatDateTime } from '../formats.js';

export const SPANS = [['1h', 'Last hour', 3600e3], ['6h', 'Last 6 hours', 6 * 3600e3], ['24h', 'Last 24 hours', 24 * 3600e3]];

const at = (t) => (t ? formatDateTime(new Date(t).toISOString()) : '–');

/** The samples as chart columns: times in seconds, then memory in MiB and the task count. */
export function sampleColumns(samples) {
  const rows = (Array.isArray(samples) ? samples : []).filter((s) => s && Number.isFinite(s.timestamp));
  return {
    memory: [rows.map((s) => s.timestamp / 1000), rows.map((s) => (s.rss || 0) / 1048576), rows.map((s) => (s.heapInuse || 0) / 1048576)],
    tasks: [rows.map((s) => s.timestamp / 1000), rows.map((s) => s.numGoroutine || 0)],
    last: rows.length ? rows[rows.length - 1] : null,
  };
}

/**
 * One row per gauge: its latest value in the span and what it means,
 * grouped by category, then by label; a gauge without samples shows none.
 */
export function gaugeRows(gauges, meta) {
  const names = new Set([...Object.keys(gauges || {}), ...Object.keys(meta || {})]);
  const rows = [...names].map((name) => {
    const list = Array.isArray(gauges && gauges[name]) ? gauges[name] : [];
    const latest = list.reduce((best, g) => (!best || g.timestamp > best.timestamp ? g : best), null);
    const m = (meta && meta[name]) || {};
    return { name, label: m.label || name, category: m.category || '', description: m.description || '', value: latest ? latest.value : null };
  });
  return rows.sort((a, b) => a.category.localeCompare(b.category) || a.label.localeCompare(b.label));
}

export function ProcessMonitorPage() {
  const [span, setSpan] = useState('1h');
  const state = useLoad(async () => {
    const until = Date.now();
    const since = until - SPANS.find(([k]) => k === span)[2];
    const q = `?since=${since}&until=${until}`;
    const [m, g, meta, st] = await Promise.all([get(`/api/system/metrics${q}`), get(`/api/system/metrics/gauges${q}`),
      get('/api/system/metrics/gauge-meta'), get('/api/system/metrics/status')]);
    const bad = [m, g, meta, st].find((r) => !r.ok);
    if (bad) return bad;
    return { ok: true, data: { cols: sampleColumns(m.data), gauges: gaugeRows(g.data, meta.data), status: st.data } };
  }, [span]);
  const data = state.data;
  const last = data && data.cols.last;
  const restarts = data && data.status && Array.isArray(data.status.restarts) ? data.status.restarts : [];
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">Process monitor</h1>
    <div class="row">
      <label for="pm-span">Span</label>
      <select id="pm-span" value=${span} onChange=${(e) => setSpan(e.currentTarget.value)}>
        ${SPANS.map(([v, l]) => html`<option value=${v}>${l}</option>`)}
      </select>
      <button type="button" onClick=${state.reload}>Refresh</button>
    </div>
    <${LoadState} state=${state} />
    ${data ? html`<div class="grid">
      <section class="card"><h2>Now</h2><dl class="facts">
        <dt>Running since</dt><dd>${at(data.status && data.status.startedAt)}</dd>
        <dt>Resident memory</dt><dd>${last ? formatBytes(last.rss) : '–'}</dd>
        <dt>Heap in use</dt><dd>${last ? formatBytes(last.heapInuse) : '–'}</dd>
        <dt>Concurrent tasks</dt><dd>${last ? String(last.numGoroutine) : '–'}</dd>
        <dt>Restarts kept</dt><dd>${String(restarts.length)}</dd>
      </dl></section>
      <section class="card"><h2>Memory (MiB)</h2>
        ${data.cols.memory[0].length ? html`<${SeriesChart} label="Resident memory and heap in use, MiB" data=${data.cols.memory}
          series=${[{ label: 'Resident' }, { label: 'Heap in use', color: '#c77d00' }]} />` : html`<p class="meta">No sample in this span yet.</p>`}
      </section>
      <section class="card"><h2>Concurrent tasks</h2>
        ${data.cols.tasks[0].length ? html`<${SeriesChart} label="Concurrent tasks" data=${data.cols.tasks} series=${[{ label: 'Tasks' }]} />` : html`<p class="meta">No sample in this span yet.</p>`}
      </section>
    </div>
    <h2>Gauges</h2>
    ${data.gauges.length ? html`<ul class="apps" aria-label="Gauges">${data.gauges.map((g) => html`<li class="card" key=${g.name}>
      <h3>${g.label}: ${g.value === null ? '–' : String(g.value)}</h3>
      ${g.category ? html`<p class="meta">${g.category}</p>` : null}
      ${g.description ? html`<p>${g.description.split('\n\n')[0]}</p>` : null}
    </li>`)}</ul>` : html`<p class="meta">No gauge is registered.</p>`}
    <h2>Restarts</h2>
    ${restarts.length ? html`<ul aria-label="Restarts">${restarts.slice(-20).reverse().map((r) => html`<li>${at(r.timestamp)}</li>`)}</ul>` : html`<p class="meta">None kept.</p>`}` : null}
  </div>`;
}
