// The outbound rate limiter (/views/admin/ratelimits): every upstream host
// with its state, health and counters over a chosen window, the incidents
// of that window and the inbound limiter's statistics; a host can be paused
// for a while and resumed, and its name opens its own page
// (ratelimit-host.js). Routes under /api/system/ratelimits.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { EmptyState } from '../../ui/components.js';
import { get, post, failureText } from '../api.js';
import { formatDateTime } from '../formats.js';
import { LazyPage } from './lazy.js';
import { hostFromSearch, hostPath, pauseSeconds } from './ratelimit-logic.js';

export const WINDOWS = [['1h', 'Last hour'], ['24h', 'Last 24 hours'], ['7d', 'Last 7 days']];

export const ms = (v) => (v ? formatDateTime(new Date(v).toISOString()) : '–');
export const num = (v) => (typeof v === 'number' ? String(v) : '0');
const idFor = (text) => String(text).replace(/[^A-Za-z0-9]/g, '-');

/** The pause a host is under at `now` (ms), or 0 when none. */
export function pausedUntil(row, now) {
  const until = row && typeof row.pausedUntil === 'number' ? row.pausedUntil : 0;
  return until > now ? until : 0;
}

/** Pause for a number of seconds, or resume while paused. */
export function PauseControl({ row, onPause, onResume }) {
  const [secs, setSecs] = useState('300');
  const [err, setErr] = useState('');
  const until = pausedUntil(row, Date.now());
  const fid = `pause-${idFor(row.host)}`;
  return html`<div class="row">
      ${until ? html`<button type="button" onClick=${() => onResume(row)}>Resume ${row.host}</button>` : html`
        <label for=${fid}>Pause for (seconds)</label>
        <input id=${fid} type="text" inputmode="numeric" maxlength="6" value=${secs} aria-invalid=${err ? 'true' : 'false'}
          aria-describedby=${err ? `${fid}-error` : undefined} onInput=${(e) => { setSecs(e.currentTarget.value); setErr(''); }} />
        <button type="button" onClick=${() => { const n = pauseSeconds(secs); if (n === null) setErr('Enter whole seconds from 1 to 86400 (a day).'); else onPause(row, n); }}>Pause ${row.host}</button>`}
    </div>
    ${err ? html`<p class="field-error" id=${`${fid}-error`}>${err}</p>` : null}`;
}

/** The inbound limits worth a look: those that counted something or sit at their cap (all of them with `all`). */
export function shownInbound(rows, all) {
  const list = Array.isArray(rows) ? rows.filter((r) => r && typeof r === 'object') : [];
  return all ? list : list.filter((r) => (r.allowed || 0) > 0 || (r.rejected || 0) > 0 || r.atCap === true);
}

function UpstreamCard({ row, onPause, onResume }) {
  const until = pausedUntil(row, Date.now());
  const w = row.window || {};
  return html`<li class="card">
    <h2><a href=${hostPath(row.host)} data-route="">${row.host}</a></h2>
    <dl class="facts">
      <dt>State</dt><dd>${row.status || '–'}${until ? ` until ${ms(until)}` : ''}</dd>
      <dt>Health</dt><dd>${row.health || '–'}</dd>
      <dt>Requests</dt><dd>${num(w.requests)}</dd>
      <dt>Waited</dt><dd>${num(w.waited)} (p95 ${num(w.waitP95Ms)} ms)</dd>
      <dt>Refused</dt><dd>${num(w.rejected)}</dd>
      <dt>429 / 5xx / errors / time-outs</dt><dd>${num(w.status429)} / ${num(w.status5xx)} / ${num(w.errors)} / ${num(w.timeouts)}</dd>
      <dt>Latency p95</dt><dd>${num(w.latencyP95Ms)} ms</dd>
      ${Array.isArray(row.usedBy) && row.usedBy.length ? html`<dt>Used most by</dt><dd>${row.usedBy.map((u) => `${u.label || u.key} (${u.requests})`).join(', ')}</dd>` : null}
      <dt>Last seen</dt><dd>${ms(row.lastSeen)}</dd>
    </dl>
    <${PauseControl} row=${row} onPause=${onPause} onResume=${onResume} />
  </li>`;
}

/** The list of upstreams, or one host's page when the address names a host. */
export function RateLimitsPage() {
  const host = hostFromSearch(typeof location === 'undefined' ? '' : location.search);
  if (!host) return html`<${RateLimitList} />`;
  return html`<${LazyPage} title=${`Rate limits of ${host}`} props=${{ host }}
    load=${() => import('./ratelimit-host.js').then((m) => m.RateLimitHostPage)} />`;
}

function RateLimitList() {
  const [win, setWin] = useState('24h');
  const [view, setView] = useState(null);
  const [incidents, setIncidents] = useState([]);
  const [inbound, setInbound] = useState([]);
  const [allInbound, setAllInbound] = useState(false);
  const [status, setStatus] = useState({ text: '', fail: false });
  const load = async (w = win) => {
    const q = `?window=${encodeURIComponent(w)}`;
    const [l, i, n] = await Promise.all([get(`/api/system/ratelimits${q}`), get(`/api/system/ratelimits/incidents${q}`), get('/api/system/ratelimits/inbound')]);
    if (!l.ok) { setStatus({ text: failureText(l), fail: true }); setView({ upstreams: [], totals: {} }); } else setView(l.data || { upstreams: [] });
    setIncidents(i.ok && Array.isArray(i.data) ? i.data : []);
    setInbound(n.ok && Array.isArray(n.data) ? n.data : []);
  };
  useEffect(() => { load(win); }, [win]);
  const act = async (what, path, body) => {
    const r = await post(path, body);
    setStatus(r.ok ? { text: what, fail: false } : { text: failureText(r), fail: true });
    load();
  };
  const t = (view && view.totals) || {};
  const ups = (view && Array.isArray(view.upstreams)) ? view.upstreams : [];
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">Rate limits</h1>
    <div class="row">
      <label for="rl-window">Window</label>
      <select id="rl-window" value=${win} onChange=${(e) => setWin(e.currentTarget.value)}>
        ${WINDOWS.map(([v, l]) => html`<option value=${v}>${l}</option>`)}
      </select>
      <button type="button" onClick=${() => load()}>Refresh</button>
    </div>
    ${status.text ? html`<p class=${`form-status ${status.fail ? 'fail' : 'ok'}`} role="status">${status.text}</p>` : null}
    ${view === null ? html`<p class="meta" role="status">Loading…</p>` : null}
    ${view ? html`<p class="meta">${num(t.upstreams)} upstreams, ${num(t.throttling)} throttling, ${num(t.paused)} paused;
      ${num(t.status429)} answers 429, ${num(t.rejected)} refused, ${num(t.waitMs)} ms waited.</p>` : null}
    <h2>Upstreams</h2>
    ${view && !ups.length ? html`<${EmptyState} title="No upstream yet">Hosts appear once the server has called them (markets, exchanges, AI providers).<//>` : null}
    ${ups.length ? html`<ul class="apps" aria-label="Upstreams">${ups.map((row) => html`<${UpstreamCard} key=${row.host} row=${row}
      onPause=${(r, n) => act(`${r.host} is paused for ${n} s.`, '/api/system/ratelimits/pause', { host: r.host, seconds: n })}
      onResume=${(r) => act(`${r.host} is resumed.`, '/api/system/ratelimits/resume', { host: r.host })} />`)}</ul>` : null}
    <h2>Incidents</h2>
    ${incidents.length ? html`<ul class="stack" aria-label="Incidents">${incidents.map((i) => html`<li>
      <strong>${i.host === '*' ? 'local network' : html`<a href=${hostPath(i.host)} data-route="">${i.host}</a>`}</strong>: ${i.kind} from ${ms(i.startedAt)}
      ${i.endedAt ? ` to ${ms(i.endedAt)} (${i.endReason || 'ended'})` : ' (still open)'}${i.evidence ? html`<br /><span class="meta">${i.evidence}</span>` : null}</li>`)}</ul>` : html`<p class="meta">No incident in this window.</p>`}
    <h2>Inbound limits</h2>
    <div class="field check"><input id="rl-all-inbound" type="checkbox" checked=${allInbound} onChange=${(e) => setAllInbound(e.currentTarget.checked)} />
      <label for="rl-all-inbound">Show every inbound limit (${inbound.length}), also those that counted nothing</label></div>
    ${shownInbound(inbound, allInbound).length ? html`<div class="table-scroll" role="region" aria-label="Inbound limits" tabindex="0"><table>
      <thead><tr><th scope="col">Source</th><th scope="col">Name</th><th scope="col">Kind</th><th scope="col">Limit</th>
        <th scope="col">Allowed</th><th scope="col">Refused</th><th scope="col">Busiest</th></tr></thead>
      <tbody>${shownInbound(inbound, allInbound).map((r) => html`<tr><td>${r.source}</td><td>${r.name}</td><td>${r.kind}</td><td>${r.limit}</td>
        <td>${num(r.allowed)}</td><td>${num(r.rejected)}${r.atCap ? ' (at its cap)' : ''}</td>
        <td>${r.busiest ? `${r.busiest}${r.busiestValue ? ` (${r.busiestValue})` : ''}` : ''}</td></tr>`)}</tbody>
    </table></div>` : html`<p class="meta">No inbound limiter has counted anything yet.</p>`}
  </div>`;
}
