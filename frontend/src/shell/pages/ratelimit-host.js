// One upstream host of the outbound rate limiter
// (/views/admin/ratelimits?host=<host>): the rules in force and where they
// come from, the declarations, the administrator's override with its
// editor, buckets and counters, pause and resume, health, incidents,
// events and the host's history over a chosen window.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton } from '../../ui/components.js';
import { SeriesChart } from '../../ui/charts.js';
import { get, post, failureText } from '../api.js';
import {
  MAX_RULES, SCOPES, SERIES, draftFromDetail, emptyRule, overrideBody, refusedField, seriesColumns,
} from './ratelimit-logic.js';
import { PauseControl, WINDOWS, ms, num, pausedUntil } from './ratelimits.js';

const COLORS = ['#2f7ed8', '#8a6d00', '#c0392b', '#8e44ad', '#d35400', '#555'];

function RulesTable({ rules, caption, withSource }) {
  if (!Array.isArray(rules) || !rules.length) return html`<p class="meta">No rule.</p>`;
  return html`<div class="table-wrap"><table class="keys">
    <caption class="meta">${caption}</caption>
    <thead><tr><th scope="col">Rule</th><th scope="col">Limit</th><th scope="col">Burst</th><th scope="col">Scope</th>
      <th scope="col">Paths</th>${withSource ? html`<th scope="col">Source</th>` : null}</tr></thead>
    <tbody>${rules.map((r) => html`<tr>
      <th scope="row">${r.id}${r.label ? html` <span class="meta">${r.label}</span>` : null}</th>
      <td data-label="Limit">${num(r.limit)} per ${num(r.windowMs)} ms${r.weighted ? ' (weighted)' : ''}</td>
      <td data-label="Burst">${r.burst ? num(r.burst) : 'the limit'}</td>
      <td data-label="Scope">${(SCOPES.find(([v]) => v === (r.scope || '')) || [, r.scope])[1]}${r.perKey ? ', per key' : ''}</td>
      <td data-label="Paths">${Array.isArray(r.paths) && r.paths.length ? r.paths.join(', ') : 'every path'}</td>
      ${withSource ? html`<td data-label="Source">${r.source}${r.owner ? ` (${r.owner})` : ''}</td>` : null}
    </tr>`)}</tbody></table></div>`;
}

function FieldError({ id, error }) {
  if (!error) return null;
  if (typeof error === 'string') return html`<p class="field-error" id=${id}>${error}</p>`;
  return html`<p class="field-error" id=${id}>${error.sent} <span>${error.reason}</span></p>`;
}

/** One text field of the override editor. */
function TextField({ name, label, value, errors, onInput, hint, multiline, max = 200 }) {
  const id = `rl-${name.replace(/\./g, '-')}`;
  const err = errors[name];
  const described = [err ? `${id}-error` : '', hint ? `${id}-hint` : ''].filter(Boolean).join(' ') || undefined;
  return html`<div class="field">
    <label for=${id}>${label}</label>
    ${multiline
    ? html`<textarea id=${id} rows="2" maxlength=${max} aria-invalid=${err ? 'true' : 'false'} aria-describedby=${described}
        value=${value} onInput=${(e) => onInput(e.currentTarget.value)}></textarea>`
    : html`<input id=${id} type="text" maxlength=${max} value=${value} aria-invalid=${err ? 'true' : 'false'} aria-describedby=${described}
        inputmode=${hint && hint.numeric ? 'numeric' : undefined} onInput=${(e) => onInput(e.currentTarget.value)} />`}
    ${hint ? html`<p class="meta" id=${`${id}-hint`}>${hint.text}</p>` : null}
    <${FieldError} id=${`${id}-error`} error=${err} />
  </div>`;
}

function RuleEditor({ index, rule, errors, onChange, onRemove }) {
  const name = (f) => `rules.${index}.${f}`;
  const set = (f) => (v) => onChange({ ...rule, [f]: v });
  const scopeId = `rl-rules-${index}-scope`;
  const scopeErr = errors[name('scope')];
  return html`<fieldset>
    <legend>Rule ${index + 1}</legend>
    <div class="grid">
      <${TextField} name=${name('id')} label="ID" value=${rule.id} errors=${errors} onInput=${set('id')} max=${100} />
      <${TextField} name=${name('label')} label="Label" value=${rule.label} errors=${errors} onInput=${set('label')} />
      <${TextField} name=${name('limit')} label="Limit (tokens per window)" value=${rule.limit} errors=${errors} onInput=${set('limit')} max=${12} hint=${{ numeric: true, text: 'A whole number above 0.' }} />
      <${TextField} name=${name('windowMs')} label="Window (ms)" value=${rule.windowMs} errors=${errors} onInput=${set('windowMs')} max=${20} hint=${{ numeric: true, text: '1000 is one second.' }} />
      <${TextField} name=${name('burst')} label="Burst" value=${rule.burst} errors=${errors} onInput=${set('burst')} max=${12} hint=${{ numeric: true, text: 'Bucket size; empty or 0 means the limit.' }} />
      <div class="field">
        <label for=${scopeId}>Scope</label>
        <select id=${scopeId} value=${rule.scope} aria-invalid=${scopeErr ? 'true' : 'false'} aria-describedby=${scopeErr ? `${scopeId}-error` : undefined}
          onChange=${(e) => set('scope')(e.currentTarget.value)}>
          ${SCOPES.map(([v, l]) => html`<option value=${v}>${l}</option>`)}
          ${SCOPES.some(([v]) => v === rule.scope) ? null : html`<option value=${rule.scope}>${rule.scope}</option>`}
        </select>
        <${FieldError} id=${`${scopeId}-error`} error=${scopeErr} />
      </div>
    </div>
    <div class="field check"><input id=${`rl-rules-${index}-perKey`} type="checkbox" checked=${rule.perKey} onChange=${(e) => set('perKey')(e.currentTarget.checked)} />
      <label for=${`rl-rules-${index}-perKey`}>One bucket per request key</label></div>
    <div class="field check"><input id=${`rl-rules-${index}-weighted`} type="checkbox" checked=${rule.weighted} onChange=${(e) => set('weighted')(e.currentTarget.checked)} />
      <label for=${`rl-rules-${index}-weighted`}>A request takes its cost in tokens</label></div>
    <${TextField} name=${name('paths')} label="Path prefixes, one per line (empty: every path)" value=${rule.paths} errors=${errors}
      onInput=${set('paths')} multiline max=${2000} />
    <div class="row"><button type="button" onClick=${onRemove}>Remove rule ${index + 1}</button></div>
  </fieldset>`;
}

/** The override editor: rules as fields, the reserve as text; refusals beside the field they concern. */
function OverrideEditor({ host, initial, hasOverride, onSaved }) {
  const [rules, setRules] = useState(initial.rules);
  const [reserve, setReserve] = useState(initial.reserve);
  const [errors, setErrors] = useState({});
  const [status, setStatus] = useState({ text: '', fail: false });
  const [busy, setBusy] = useState(false);
  const edit = (fn) => { setRules(fn); setErrors({}); };
  const save = async () => {
    const b = overrideBody(host, rules, reserve);
    if (b.errors) {
      setErrors(b.errors);
      setStatus({ text: 'Some fields need a change before the override can be saved.', fail: true });
      return;
    }
    setBusy(true);
    const r = await post('/api/system/ratelimits/override', b.body);
    setBusy(false);
    if (r.ok) {
      setErrors({});
      setStatus({ text: `The override for ${host} is saved.`, fail: false });
      onSaved();
      return;
    }
    const where = r.code === 1009 ? refusedField(rules, reserve) : null;
    if (where) {
      setErrors({ [where.field]: { sent: failureText(r), reason: where.reason } });
      setStatus({ text: 'The override was not saved: see the marked field.', fail: true });
    } else {
      setErrors({});
      setStatus({ text: `${failureText(r)} The override was not saved; try again.`, fail: true });
    }
  };
  const clear = async () => {
    const r = await post('/api/system/ratelimits/override/clear', { host });
    setStatus(r.ok ? { text: `The override for ${host} is cleared.`, fail: false } : { text: failureText(r), fail: true });
    if (r.ok) { setErrors({}); onSaved(); }
  };
  return html`<section aria-labelledby="rl-override-title">
    <h2 id="rl-override-title">Override</h2>
    <p class="meta">An override replaces every declared rule of this host. It is kept across restarts until cleared.</p>
    <form class="stack" onSubmit=${(e) => { e.preventDefault(); save(); }}>
      ${rules.length ? null : html`<p class="meta">No rule: saving leaves this host without limits.</p>`}
      ${rules.map((rule, i) => html`<${RuleEditor} key=${i} index=${i} rule=${rule} errors=${errors}
        onChange=${(next) => edit((list) => list.map((x, j) => (j === i ? next : x)))}
        onRemove=${() => edit((list) => list.filter((_, j) => j !== i))} />`)}
      <div class="row">
        <button type="button" disabled=${rules.length >= MAX_RULES} onClick=${() => edit((list) => [...list, emptyRule()])}>Add a rule</button>
      </div>
      <${TextField} name="tradingReserve" label="Trading reserve" value=${reserve} errors=${errors} max=${24}
        onInput=${(v) => { setReserve(v); setErrors({}); }}
        hint=${{ text: 'Share of each rule kept for trading requests, from 0 to 0.9; empty for the default (0.2).' }} />
      ${status.text ? html`<p class=${`form-status ${status.fail ? 'fail' : 'ok'}`} role="status">${status.text}</p>` : null}
      <div class="row">
        <button type="submit" disabled=${busy}>Save override</button>
        ${hasOverride ? html`<${ConfirmButton} confirmText="Press again to clear the override" onConfirm=${clear}>Clear override<//>` : null}
      </div>
    </form>
  </section>`;
}

function CountersTable({ rows, caption, first, firstLabel }) {
  if (!Array.isArray(rows) || !rows.length) return html`<p class="meta">${caption}: nothing counted in this window.</p>`;
  return html`<div class="table-wrap"><table class="keys">
    <caption class="meta">${caption}</caption>
    <thead><tr><th scope="col">${firstLabel}</th><th scope="col">Class</th><th scope="col">Requests</th><th scope="col">Waited</th>
      <th scope="col">Wait p95</th><th scope="col">Refused</th></tr></thead>
    <tbody>${rows.map((r) => html`<tr><th scope="row">${first(r)}</th><td data-label="Class">${r.class}</td>
      <td data-label="Requests">${num(r.requests)}</td><td data-label="Waited">${num(r.waited)}</td>
      <td data-label="Wait p95">${num(r.waitP95Ms)} ms</td><td data-label="Refused">${num(r.rejected)}</td></tr>`)}</tbody>
  </table></div>`;
}

export function RateLimitHostPage({ host }) {
  const [win, setWin] = useState('24h');
  const [detail, setDetail] = useState(null);
  const [failed, setFailed] = useState('');
  const [draft, setDraft] = useState(null);
  const [status, setStatus] = useState({ text: '', fail: false });
  // The editor starts from the first answer and then keeps what the user
  // typed, also across saves and refreshes.
  const load = async (w = win, first = false) => {
    const r = await get(`/api/system/ratelimits/upstream?host=${encodeURIComponent(host)}&window=${encodeURIComponent(w)}`);
    if (!r.ok || !r.data) { setFailed(failureText(r)); return; }
    setFailed('');
    setDetail(r.data);
    if (first) setDraft(draftFromDetail(r.data));
  };
  useEffect(() => { load(win, draft === null); }, [win]);
  const act = async (what, path, body) => {
    const r = await post(path, body);
    setStatus(r.ok ? { text: what, fail: false } : { text: failureText(r), fail: true });
    load();
  };
  const back = html`<p><a href="/views/admin/ratelimits" data-route="">All upstreams</a></p>`;
  if (failed && !detail) {
    return html`<div class="page"><h1 id="page-title" tabindex="-1">Rate limits of ${host}</h1>${back}
      <p class="form-status fail" role="alert">${failed}</p></div>`;
  }
  const d = detail || {};
  const w = d.window || {};
  const t = d.totals || {};
  const cols = seriesColumns(d.series, d.stepMs);
  const until = pausedUntil(d, Date.now());
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">Rate limits of ${host}</h1>
    ${back}
    <div class="row">
      <label for="rl-host-window">Window</label>
      <select id="rl-host-window" value=${win} onChange=${(e) => setWin(e.currentTarget.value)}>
        ${WINDOWS.map(([v, l]) => html`<option value=${v}>${l}</option>`)}
      </select>
      <button type="button" onClick=${() => load()}>Refresh</button>
    </div>
    ${failed ? html`<p class="form-status fail" role="alert">${failed}</p>` : null}
    ${status.text ? html`<p class=${`form-status ${status.fail ? 'fail' : 'ok'}`} role="status">${status.text}</p>` : null}
    ${detail === null ? html`<p class="meta" role="status">Loading…</p>` : html`
    <section class="card" aria-label="State">
      <dl class="facts">
        <dt>State</dt><dd>${d.status || '–'}${until ? ` until ${ms(until)}` : ''}</dd>
        <dt>Health</dt><dd>${d.health || '–'}</dd>
        <dt>Trading reserve</dt><dd>${typeof d.tradingReserve === 'number' ? String(d.tradingReserve) : '–'}</dd>
        <dt>Bucket use</dt><dd>${typeof d.usage === 'number' ? `${Math.round(d.usage * 100)} %` : '–'}</dd>
        <dt>First seen</dt><dd>${ms(d.firstSeen)}</dd>
        <dt>Last seen</dt><dd>${ms(d.lastSeen)}</dd>
        <dt>Since start</dt><dd>${num(t.requests)} requests, ${num(t.rejected)} refused, ${num(t.status429)} answers 429</dd>
      </dl>
      <${PauseControl} row=${{ ...d, host }}
        onPause=${(r, n) => act(`${host} is paused for ${n} s.`, '/api/system/ratelimits/pause', { host, seconds: n })}
        onResume=${() => act(`${host} is resumed.`, '/api/system/ratelimits/resume', { host })} />
    </section>
    <h2>Rules in force</h2>
    <${RulesTable} rules=${d.rules} caption="Effective rules and where each comes from" withSource />
    <h2>Declarations</h2>
    ${Array.isArray(d.declarations) && d.declarations.length ? html`<ul class="stack" aria-label="Declarations">${d.declarations.map((x) => html`<li class="card">
      <h3>${x.source}${x.owner ? `: ${x.owner}` : ''}</h3>
      <p class="meta">${typeof x.tradingReserve === 'number' ? `Trading reserve ${x.tradingReserve}` : 'No trading reserve stated'}${Array.isArray(x.usageHeaders) && x.usageHeaders.length ? `; usage headers ${x.usageHeaders.map((u) => `${u.prefix}${u.name} (${u.field})`).join(', ')}` : ''}</p>
      <${RulesTable} rules=${x.rules} caption=${`Rules declared by ${x.source}${x.owner ? ` ${x.owner}` : ''}`} />
    </li>`)}</ul>` : html`<p class="meta">Nothing declares limits for this host.</p>`}
    ${d.override ? html`<p>Override in force since ${ms(d.override.updatedAt)}${typeof d.override.tradingReserve === 'number' ? `, trading reserve ${d.override.tradingReserve}` : ''}.</p>` : html`<p class="meta">No override.</p>`}
    ${draft ? html`<${OverrideEditor} host=${host} initial=${draft} hasOverride=${!!d.override} onSaved=${() => load()} />` : null}
    <h2>Buckets</h2>
    ${Array.isArray(d.buckets) && d.buckets.length ? html`<div class="table-wrap"><table class="keys">
      <caption class="meta">Token buckets now</caption>
      <thead><tr><th scope="col">Rule</th><th scope="col">Connection</th><th scope="col">Key</th><th scope="col">Tokens</th></tr></thead>
      <tbody>${d.buckets.map((b) => html`<tr><th scope="row">${b.ruleId}</th><td data-label="Connection">${b.credential || '–'}</td>
        <td data-label="Key">${b.key || '–'}</td><td data-label="Tokens">${Number(b.tokens).toFixed(1)} of ${num(b.capacity)}</td></tr>`)}</tbody>
    </table></div>` : html`<p class="meta">No bucket yet: buckets appear with the first request.</p>`}
    ${Array.isArray(d.server) && d.server.length ? html`<h2>Usage the server reports</h2><ul class="stack">${d.server.map((s) => html`<li>
      <strong>${s.name}</strong>: ${s.used !== undefined ? `used ${s.used}` : ''}${s.limit !== undefined ? ` of ${s.limit}` : ''}${s.remaining !== undefined ? `, ${s.remaining} left` : ''} <span class="meta">(${ms(s.updatedAt)})</span></li>`)}</ul>` : null}
    <h2>This window</h2>
    <p class="meta">${`${num(w.requests)} requests, ${num(w.waited)} waited (p95 ${num(w.waitP95Ms)} ms), ${num(w.rejected)} refused; `}${num(w.status429)} answers 429, ${num(w.status5xx)} answers 5xx, ${num(w.errors)} errors, ${num(w.timeouts)} time-outs; latency p95 ${num(w.latencyP95Ms)} ms.</p>
    ${cols[0].length ? html`<${SeriesChart} label=${`Requests of ${host} over time`} data=${cols}
      series=${SERIES.map(([, label], i) => ({ label, color: COLORS[i] }))} />` : html`<p class="meta">No history stored for this window yet.</p>`}
    <${CountersTable} rows=${d.classes} caption="By request class" first=${(r) => r.class} firstLabel="Class" />
    <${CountersTable} rows=${d.callers} caption="By caller" first=${(r) => r.label || r.key} firstLabel="Caller" />
    <h2>Incidents</h2>
    ${Array.isArray(d.incidents) && d.incidents.length ? html`<ul class="stack" aria-label="Incidents of this host">${d.incidents.map((i) => html`<li>
      <strong>${i.kind}</strong> from ${ms(i.startedAt)}${i.endedAt ? ` to ${ms(i.endedAt)} (${i.endReason || 'ended'})` : ' (still open)'}
      ${i.evidence ? html`<br /><span class="meta">${i.evidence}</span>` : null}</li>`)}</ul>` : html`<p class="meta">No incident in this window.</p>`}
    <h2>Events</h2>
    ${Array.isArray(d.events) && d.events.length ? html`<ul class="stack" aria-label="Events">${d.events.map((e) => html`<li>
      <span class="meta">${ms(e.time)}</span> <strong>${e.kind}</strong>${e.detail ? `: ${e.detail}` : ''}${e.caller ? html` <span class="meta">(${e.caller})</span>` : null}</li>`)}</ul>` : html`<p class="meta">No event yet.</p>`}`}
  </div>`;
}
