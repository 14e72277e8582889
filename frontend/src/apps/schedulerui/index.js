// The scheduler app's pages: every task of the task scheduler with its
// schedule and runs, pause, resume, run now and delete, and a task's run
// logs paged on the server with a mark per row. Task events arrive as
// "scheduler-task-status-changed" pushes.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { DataTable } from '../../ui/table.js';
import { ConfirmButton, EmptyState } from '../../ui/components.js';
import { failureText } from '../../shell/api.js';
import { formatDateTime } from '../../shell/formats.js';
import * as api from './client.js';

const when = (t) => (t ? formatDateTime(t) : '–');
const schedule = (t) => t.cron_pattern || (t.scheduled_at ? `once at ${formatDateTime(t.scheduled_at)}` : '');

function TasksPage({ page }) {
  const [tasks, setTasks] = useState(null);
  const [status, setStatus] = useState({ text: '', fail: false });
  const load = async () => {
    const r = await api.listTasks();
    if (r.ok) setTasks(Array.isArray(r.data) ? r.data : []);
    else { setTasks([]); setStatus({ text: failureText(r), fail: true }); }
  };
  useEffect(() => {
    page.setTitle('Scheduled tasks');
    load();
    page.subscribe('scheduler-task-status-changed', () => load());
  }, []);
  const act = async (what, call, t) => {
    const r = await call(t.id);
    setStatus(r.ok ? { text: typeof r.data === 'string' && r.data ? r.data : `${what}: ${t.name || t.id}.`, fail: false } : { text: failureText(r), fail: true });
    load();
  };
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">Scheduled tasks</h1>
    ${status.text ? html`<p class=${`form-status ${status.fail ? 'fail' : 'ok'}`} role="status">${status.text}</p>` : null}
    ${tasks === null ? html`<p class="meta" role="status">Loading…</p>` : null}
    ${tasks && !tasks.length ? html`<${EmptyState} title="No tasks">The server's parts add their tasks here when they schedule work.<//>` : null}
    ${tasks && tasks.length ? html`<ul class="apps" aria-label="Tasks">${tasks.map((t) => html`<li class="card" key=${t.id}>
      <h2>${t.name || t.id}</h2>
      <dl class="facts">
        <dt>ID</dt><dd>${t.id}</dd>
        <dt>Type</dt><dd>${t.type}</dd>
        <dt>Status</dt><dd>${t.status}</dd>
        <dt>Schedule</dt><dd>${schedule(t) || '–'}</dd>
        <dt>Last run</dt><dd>${when(t.last_run)}</dd>
        ${t.next_run ? html`<dt>Next run</dt><dd>${when(t.next_run)}</dd>` : null}
      </dl>
      <div class="row">
        <a href=${`/views/scheduler/tasks/${encodeURIComponent(t.id)}`} data-route="">Runs of ${t.name || t.id}</a>
        <button type="button" aria-label=${`Run now: ${t.name || t.id}`} onClick=${() => act('Started', api.runTask, t)}>Run now</button>
        ${t.status === 'paused'
          ? html`<button type="button" aria-label=${`Resume ${t.name || t.id}`} onClick=${() => act('Resumed', api.resumeTask, t)}>Resume</button>`
          : html`<button type="button" aria-label=${`Pause ${t.name || t.id}`} onClick=${() => act('Paused', api.pauseTask, t)}>Pause</button>`}
        <${ConfirmButton} confirmText=${`Delete ${t.name || t.id}? Press again`} onConfirm=${() => act('Deleted', api.deleteTask, t)}>Delete<//>
      </div>
    </li>`)}</ul>` : null}
  </div>`;
}

function LogsPage({ page, params }) {
  const taskId = params.id;
  const [reload, setReload] = useState(0);
  const [status, setStatus] = useState('');
  useEffect(() => {
    page.setTitle(`Runs of ${taskId}`);
    page.subscribe('scheduler-task-status-changed', (ev) => { if (ev && ev.taskID === taskId) setReload((n) => n + 1); });
  }, [taskId]);
  // A mark shows what the user chose while its save is under way, so that
  // a list read again in between (a run's push) cannot flip the box back.
  const [marks, setMarks] = useState({});
  const mark = async (row, on) => {
    setMarks((m) => ({ ...m, [row.id]: on }));
    const r = await api.markLog(taskId, row.id, on);
    if (!r.ok) {
      setStatus(failureText(r));
      setMarks((m) => { const { [row.id]: _, ...rest } = m; return rest; });
    } else setStatus('');
    setReload((n) => n + 1);
  };
  const columns = [
    { key: 'id', label: 'Run', sortable: true },
    { key: 'started_at', label: 'Started', sortable: true, render: (r) => when(r.started_at) },
    { key: 'ended_at', label: 'Ended', sortable: true, render: (r) => when(r.ended_at) },
    { key: 'success', label: 'Result', sortable: true, render: (r) => (r.success ? 'succeeded' : r.ended_at ? 'failed' : 'running') },
    { key: 'retry', label: 'Attempt', sortable: true, render: (r) => String((r.retry || 0) + 1) },
    { key: 'error', label: 'Error', render: (r) => r.error || '' },
    { key: 'marked', label: 'Marked', render: (r) => html`<input type="checkbox" aria-label=${`Mark run ${r.id}`}
      checked=${r.id in marks ? marks[r.id] : !!r.marked} onChange=${(e) => mark(r, e.currentTarget.checked)} />` },
  ];
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">Runs of ${taskId}</h1>
    <p><a href="/views/scheduler" data-route="">All tasks</a></p>
    ${status ? html`<p class="form-status fail" role="alert">${status}</p>` : null}
    <${DataTable} columns=${columns} label="Task runs" pageSize=${50} reloadOn=${reload}
      prefsKey=${page.userKey('scheduler:task-logs')}
      load=${(query) => { const p = api.logPagination(query); return api.taskLogs(taskId, p).then((r) => api.asTablePage(r, p.limit)); }}
      empty=${html`<${EmptyState} title="No runs yet">Runs appear once the task has run; "Run now" on the task list starts one.<//>`} />
  </div>`;
}

export default {
  pages: [
    { path: '', component: TasksPage },
    { path: 'tasks/:id', component: LogsPage },
    { path: '*', component: TasksPage },
  ],
};
