// The schedules page: the tasks that get a message on a cron pattern, each
// pattern read back in words, the message it sends and its end; a new
// schedule for one of the user's tasks, its pattern read and checked as it
// is typed.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton, EmptyState } from '../../ui/components.js';
import { failureText, request } from '../../shell/api.js';
import { formatDateTime } from '../../shell/formats.js';
import { appClient } from '../../shell/client.js';
import * as api from './client.js';
import { readCron } from './cron.js';
import { Nav, ROOT, Select, Status, TextField } from './widgets.js';

const routes = appClient('agents');
const seg = (v) => encodeURIComponent(String(v));
const listSchedules = () => routes.get('/schedules');
const createSchedule = (taskID, cron, prompt) => routes.post(`/sessions/${seg(taskID)}/schedule`, { cron, prompt });
const removeSchedule = (taskID) => request('DELETE', `/api/agents/sessions/${seg(taskID)}/schedule`);

const taskTitle = (t) => (t && t.Title ? t.Title : 'Untitled task');

function NewSchedule({ tasks, onSaved }) {
  const [v, setV] = useState({ taskID: '', cron: '', prompt: '' });
  const [errors, setErrors] = useState({});
  const [general, setGeneral] = useState('');
  const set = (name) => (value) => { setV((o) => ({ ...o, [name]: value })); setErrors((o) => ({ ...o, [name]: '' })); };
  const reading = v.cron.trim() ? readCron(v.cron) : null;
  const submit = async (ev) => {
    ev.preventDefault();
    const errs = {};
    if (!v.taskID) errs.taskID = 'Choose the task that gets the message.';
    const r = readCron(v.cron);
    if (r.error) errs.cron = r.error;
    if (!v.prompt.trim()) errs.prompt = 'Write the message the task gets each time.';
    if (Object.keys(errs).length) { setErrors(errs); return; }
    const saved = await createSchedule(v.taskID, v.cron.trim(), v.prompt.trim());
    if (!saved.ok) { setGeneral(failureText(saved)); return; }
    setV({ taskID: '', cron: '', prompt: '' }); setGeneral('');
    onSaved(saved.data);
  };
  return html`<form class="card stack" aria-label="New schedule" onSubmit=${submit} noValidate>
    <h2>New schedule</h2>
    <${Select} id="sch-task" label="Task" value=${v.taskID} onChange=${set('taskID')} error=${errors.taskID} placeholder="Choose a task"
      options=${tasks.map((t) => ({ value: t.ID, label: taskTitle(t) }))}
      hint=${tasks.length ? undefined : 'Every task has a schedule already, or there is no task yet.'} />
    <${TextField} id="sch-cron" label="When (cron pattern)" value=${v.cron} onInput=${set('cron')} error=${errors.cron}
      hint=${reading && reading.text ? reading.text : 'Minute, hour, day of the month, month and weekday, such as 0 9 * * MON-FRI; or @daily, @every 2h.'} />
    <${TextField} id="sch-prompt" label="Message" value=${v.prompt} onInput=${set('prompt')} error=${errors.prompt} multiline />
    ${general ? html`<p class="form-status fail" role="alert">${general}</p>` : null}
    <div class="row"><button type="submit" class="primary">Schedule</button></div>
  </form>`;
}

export default function SchedulesPage({ page }) {
  const [list, setList] = useState(null);
  const [tasks, setTasks] = useState([]);
  const [status, setStatus] = useState(null);
  const load = async () => {
    const [s, t] = await Promise.all([listSchedules(), api.listTasks()]);
    if (s.ok) setList(Array.isArray(s.data) ? s.data : []); else { setList((o) => o || []); setStatus({ text: failureText(s), fail: true }); }
    if (t.ok && Array.isArray(t.data)) setTasks(t.data);
  };
  useEffect(() => { page.setTitle('Agent schedules'); load(); }, []);
  const byID = new Map(tasks.map((t) => [t.ID, t]));
  const scheduled = new Set((list || []).map((s) => s.SessionID));
  const saved = async (row) => { await load(); setStatus({ text: `${taskTitle(byID.get(row.SessionID))} is scheduled: ${readCron(row.Cron).text || row.Cron}.`, fail: false }); };
  const remove = async (row) => {
    const r = await removeSchedule(row.SessionID);
    if (!r.ok) { setStatus({ text: failureText(r), fail: true }); return; }
    await load();
    setStatus({ text: `The schedule of ${taskTitle(byID.get(row.SessionID))} was stopped.`, fail: false });
  };
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">Agent schedules</h1>
    <${Nav} here=${`${ROOT}/schedules`} />
    <p class="meta">A scheduled task gets the same message each time its pattern comes round, and runs as if you had sent it.</p>
    <${Status} status=${status} />
    ${list === null ? html`<p class="meta" role="status">Loading…</p>` : html`
      <${NewSchedule} tasks=${tasks.filter((t) => !scheduled.has(t.ID))} onSaved=${saved} />
      ${list.length ? html`<ul class="plain" aria-label="Schedules">${list.map((s) => {
        const t = byID.get(s.SessionID);
        const reading = readCron(s.Cron);
        return html`<li class="card stack" key=${s.ID} aria-label=${`Schedule of ${taskTitle(t)}`}>
          <h2><a href=${`${ROOT}/tasks/${encodeURIComponent(s.SessionID)}`} data-route="">${taskTitle(t)}</a></h2>
          <p><code>${s.Cron}</code> · ${reading.text || reading.error}</p>
          <p style="white-space:pre-wrap">${s.Prompt}</p>
          <p class="meta">Since ${formatDateTime(s.CreatedAt)}</p>
          <div class="row"><${ConfirmButton} confirmText="Stop this schedule? Press again" onConfirm=${() => remove(s)}>Stop the schedule<//></div>
        </li>`;
      })}</ul>` : html`<${EmptyState} title="No schedule yet">Choose a task above and when it should get its message.<//>`}`}
  </div>`;
}
