// The background jobs (/views/admin/jobs): the running and the archived
// jobs with their progress, status line and buttons, kept live by the
// "bgjob-*" pushes. Routes under /api/bgjobs.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton, EmptyState, JobProgress } from '../../ui/components.js';
import { get, post, failureText } from '../api.js';
import { formatDateTime } from '../formats.js';

const TERMINAL = new Set(['failed', 'cancelled', 'completed']);

/**
 * The running list after the push `event` with `job`: a new or changed job
 * replaces the one of its id (or comes first), a removed or archived one
 * leaves.
 */
export function applyJobEvent(list, event, job) {
  if (!job || typeof job.id !== 'string') return list;
  const rest = list.filter((j) => j.id !== job.id);
  if (event === 'bgjob-removed' || job.archived) return rest;
  const at = list.findIndex((j) => j.id === job.id);
  if (at < 0) return [job, ...rest];
  const out = list.slice();
  out[at] = job;
  return out;
}

export function JobCard({ job, onAction, past, onRemove }) {
  const actions = Array.isArray(job.actions) ? job.actions.filter((a) => a && a.action) : [];
  const known = typeof job.progress === 'number' && job.progress >= 0;
  return html`<li class=${`card job ${job.needsAttention ? 'attention' : ''}`}>
    <h2>${job.title}</h2>
    <p class="meta">${job.status}${job.updatedAt ? ` · ${formatDateTime(job.updatedAt)}` : ''}</p>
    ${job.description ? html`<p>${job.description}</p>` : null}
    ${!past && job.status === 'running' ? html`<${JobProgress} label=${`Progress of ${job.title}`}
      value=${known ? job.progress / 100 : null} />` : null}
    <div class="row">
      ${past ? null : actions.map((a) => html`<button type="button" class=${a.variant === 'primary' ? 'primary' : a.variant === 'danger' ? 'danger' : ''}
        onClick=${() => onAction(job, a)}>${a.label || a.action}</button>`)}
      ${past || TERMINAL.has(job.status) || job.status === 'error' ? html`<${ConfirmButton} confirmText=${`Remove ${job.title}? Press again`}
        onConfirm=${() => onRemove(job)}>Remove<//>` : null}
    </div>
  </li>`;
}

export function JobsPage({ socket }) {
  const [running, setRunning] = useState(null);
  const [past, setPast] = useState(null);
  const [status, setStatus] = useState({ text: '', fail: false });
  const viewed = useRef(new Set());

  const load = async () => {
    const [r, p] = await Promise.all([get('/api/bgjobs/list'), get('/api/bgjobs/past')]);
    if (!r.ok || !p.ok) setStatus({ text: failureText(r.ok ? p : r), fail: true });
    setRunning(r.ok && Array.isArray(r.data) ? r.data : []);
    setPast(p.ok && Array.isArray(p.data) ? p.data : []);
  };
  useEffect(() => {
    load();
    if (!socket) return undefined;
    const stops = ['bgjob-created', 'bgjob-updated', 'bgjob-removed'].map((ev) => socket.subscribe(ev, (job) => {
      setRunning((old) => applyJobEvent(old || [], ev, job));
      if (ev === 'bgjob-removed') setPast((old) => (old || []).filter((j) => !job || j.id !== job.id));
      else if (job && job.archived) setPast((old) => [job, ...(old || []).filter((j) => j.id !== job.id)]);
    }));
    return () => stops.forEach((s) => s());
  }, []);

  // A finished job waiting to be seen is archived once it was shown here.
  useEffect(() => {
    for (const j of running || []) {
      if (j.lazyCleanup && TERMINAL.has(j.status) && !viewed.current.has(j.id)) {
        viewed.current.add(j.id);
        post('/api/bgjobs/viewed', { id: j.id });
      }
    }
  }, [running]);

  const act = async (job, a) => {
    const r = await post('/api/bgjobs/action', { id: job.id, action: a.action, data: a.data || '' });
    setStatus(r.ok ? { text: `${a.label || a.action}: done.`, fail: false } : { text: failureText(r), fail: true });
  };
  const remove = async (job) => {
    const r = await post('/api/bgjobs/remove', { id: job.id });
    setStatus(r.ok ? { text: `Removed ${job.title}.`, fail: false } : { text: failureText(r), fail: true });
    if (r.ok) load();
  };
  const clear = async () => {
    const r = await post('/api/bgjobs/clear', {});
    setStatus(r.ok ? { text: 'The past jobs are cleared.', fail: false } : { text: failureText(r), fail: true });
    if (r.ok) load();
  };

  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">Background jobs</h1>
    ${status.text ? html`<p class=${`form-status ${status.fail ? 'fail' : 'ok'}`} role="status">${status.text}</p>` : null}
    ${running === null ? html`<p class="meta" role="status">Loading…</p>` : null}
    <h2>Running</h2>
    ${running && !running.length ? html`<${EmptyState} title="No job is running">Imports, exports, updates and other long work show here while they run.<//>` : null}
    ${running && running.length ? html`<ul class="apps" aria-label="Running jobs">
      ${running.map((j) => html`<${JobCard} key=${j.id} job=${j} onAction=${act} onRemove=${remove} />`)}</ul>` : null}
    <h2>Past</h2>
    ${past && past.length ? html`<div class="row"><${ConfirmButton} confirmText="Clear all past jobs? Press again" onConfirm=${clear}>Clear past jobs<//></div>
      <ul class="apps" aria-label="Past jobs">${past.map((j) => html`<${JobCard} key=${j.id} job=${j} past=${true} onRemove=${remove} />`)}</ul>` : null}
    ${past && !past.length ? html`<p class="meta">No finished job is kept.</p>` : null}
  </div>`;
}
