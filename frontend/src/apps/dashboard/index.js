// The dashboard: the user's grid of widgets, each placed in cells of a
// twelve-column grid and saved with its place, size and configuration.
// Widgets are added from a list of kinds, moved and resized with buttons
// (keyboard and touch alike; on a phone they stack in reading order), and
// removed with a second press. The market session bell shows whether a
// session is open and counts down to its next bell; candle-close alerts
// send a reminder through one of the user's notification channels a
// chosen number of minutes before a candle closes, and show the last
// close they reported as soon as the server pushes it.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton, EmptyState } from '../../ui/components.js';
import { fieldErrors } from '../../ui/field-errors.js';
import { failureText } from '../../shell/api.js';
import { formatDateTime } from '../../shell/formats.js';
import { listConnections } from '../../shell/connections-client.js';
import { SeriesChart } from '../../ui/charts.js';
import * as api from './client.js';

function Status({ status }) {
  if (!status || !status.text) return html`<p class="form-status" role="status"></p>`;
  return html`<p class=${`form-status ${status.fail ? 'fail' : 'ok'}`} role=${status.fail ? 'alert' : 'status'}>${status.text}</p>`;
}

function FieldError({ id, text }) {
  return text ? html`<p class="field-error" id=${id}>${text}</p>` : null;
}

/** A labelled control with its error under it. */
function Control({ id, label, error, hint, children }) {
  return html`<div class="field">
    <label for=${id}>${label}</label>
    ${children}
    ${hint ? html`<p class="hint" id=${`${id}-hint`}>${hint}</p>` : null}
    <${FieldError} id=${`${id}-error`} text=${error} />
  </div>`;
}
const described = (id, error, hint) => [hint ? `${id}-hint` : null, error ? `${id}-error` : null].filter(Boolean).join(' ') || undefined;

// ---- the session bell ----

function SessionBell({ widget, name, channels, onSave }) {
  const cfg = widget.config || {};
  const [status, setStatus] = useState(null);
  const [error, setError] = useState('');
  const [now, setNow] = useState(Date.now());
  const [editing, setEditing] = useState(!cfg.session);
  const [form, setForm] = useState({ session: cfg.session || 'nyse', title: cfg.customSessionTitle || '', lines: (cfg.customSession || []).join('\n') });
  const [errors, setErrors] = useState({});
  const [saved, setSaved] = useState(null);
  const id = `bell-${widget.id}`;
  const session = cfg.session || 'nyse';
  const lines = cfg.customSession || [];

  const load = async () => {
    const r = await api.sessionStatus(session, lines);
    if (r.ok && r.data) { setStatus(r.data); setError(''); } else { setStatus(null); setError(failureText(r)); }
  };
  useEffect(() => { load(); }, [session, lines.join('\n')]);
  // The countdown runs on the page's clock; when the bell rings, the
  // server says what comes next.
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 15000);
    return () => clearInterval(t);
  }, []);
  const at = status && api.isSet(status.nextEventTime) ? Date.parse(status.nextEventTime) : 0;
  useEffect(() => { if (at && now >= at) load(); }, [now >= at]);

  const submit = async (ev) => {
    ev.preventDefault();
    const built = api.sessionBellConfig(form, cfg.reminders || []);
    if (built.errors) { setErrors(built.errors); return; }
    setErrors({});
    const r = await onSave({ ...widget, config: { ...cfg, ...built.config } });
    setSaved(r.ok ? { text: 'Session saved.' } : { text: failureText(r), fail: true });
    if (r.ok) setEditing(false);
  };
  const title = session === 'custom' ? cfg.customSessionTitle || 'Custom session' : 'New York Stock Exchange';
  return html`<div class="stack">
    <p class="meta">${title}</p>
    ${error ? html`<p class="form-status fail" role="alert">${error}</p>` : null}
    ${status ? html`<p class="bell-state" role="status">
        <strong>${status.isOpen ? 'Open' : 'Closed'}</strong>
        ${at ? html` · ${status.nextEvent} in ${api.countdownText(at - now)} (${formatDateTime(status.nextEventTime)})` : ' · no session ahead'}
      </p>` : null}
    ${editing ? html`<form class="stack" aria-label=${`Session of ${name}`} onSubmit=${submit} noValidate>
        <${Control} id=${`${id}-session`} label="Session">
          <select id=${`${id}-session`} value=${form.session} onChange=${(e) => setForm({ ...form, session: e.currentTarget.value })}>
            <option value="nyse">New York Stock Exchange</option>
            <option value="custom">My own weekly sessions</option>
          </select>
        <//>
        ${form.session === 'custom' ? html`
          <${Control} id=${`${id}-title`} label="Session name" error=${errors.title}>
            <input id=${`${id}-title`} type="text" value=${form.title} aria-invalid=${errors.title ? 'true' : 'false'}
              aria-describedby=${described(`${id}-title`, errors.title)} onInput=${(e) => setForm({ ...form, title: e.currentTarget.value })} />
          <//>
          <${Control} id=${`${id}-lines`} label="Sessions, one a line" error=${errors.lines} hint="A weekday, the opening and the closing time in the server's time zone, such as: Mon, 9:30am - 4pm">
            <textarea id=${`${id}-lines`} rows="4" value=${form.lines} aria-invalid=${errors.lines ? 'true' : 'false'}
              aria-describedby=${described(`${id}-lines`, errors.lines, true)} onInput=${(e) => setForm({ ...form, lines: e.currentTarget.value })}></textarea>
          <//>` : null}
        <div class="row"><button type="submit">Save session</button>
          ${cfg.session ? html`<button type="button" onClick=${() => setEditing(false)}>Cancel</button>` : null}</div>
      </form>` : html`<div class="row"><button type="button" onClick=${() => setEditing(true)} aria-label=${`Change session: ${name}`}>Change session</button></div>`}
    <${Status} status=${saved} />
    <${BellReminders} widget=${widget} name=${name} channels=${channels} onSave=${onSave} />
  </div>`;
}

const blankReminder = (channels) => ({
  event: 'open', leadTimeValue: '15', leadTimeInterval: 'm', channelId: channels.length === 1 ? String(channels[0].id) : '',
  title: api.BELL_TITLE, message: api.bellMessage(channels.length === 1 ? channels[0].type : ''), rcpt: '',
});

/** The reminders of a bell: each sends a notification a lead time before its bell. */
function BellReminders({ widget, name, channels, onSave }) {
  const cfg = widget.config || {};
  const reminders = Array.isArray(cfg.reminders) ? cfg.reminders : [];
  const [form, setForm] = useState(null);
  const [errors, setErrors] = useState({});
  const [saved, setSaved] = useState(null);
  const id = `bellr-${widget.id}`;
  const store = async (next, text) => {
    const r = await onSave({ ...widget, config: { ...cfg, reminders: next } });
    setSaved(r.ok ? { text } : { text: failureText(r), fail: true });
    return r;
  };
  const submit = async (ev) => {
    ev.preventDefault();
    const built = api.bellReminder(form, channels);
    if (built.errors) { setErrors(built.errors); return; }
    setErrors({});
    const r = await store([...reminders, built.reminder], 'Reminder added.');
    if (r.ok) setForm(null);
  };
  const set = (key) => (e) => {
    const v = e.currentTarget.value;
    setForm((f) => {
      if (key !== 'channelId') return { ...f, [key]: v };
      const before = channels.find((c) => String(c.id) === f.channelId);
      const c = channels.find((x) => String(x.id) === v);
      const untouched = f.message === api.bellMessage(before && before.type);
      return { ...f, channelId: v, message: untouched && c ? api.bellMessage(c.type) : f.message };
    });
  };
  const field = (key, label, control) => html`<${Control} id=${`${id}-${key}`} label=${label} error=${errors[key]}>${control}<//>`;
  const attrs = (key) => ({ id: `${id}-${key}`, 'aria-invalid': errors[key] ? 'true' : 'false', 'aria-describedby': described(`${id}-${key}`, errors[key]) });
  return html`<div class="stack">
    <h3 class="meta">Reminders</h3>
    ${reminders.length ? html`<ul class="alert-list" aria-label=${`Reminders of ${name}`}>
      ${reminders.map((r, i) => {
        const ch = channels.find((c) => r.notificationService && c.id === r.notificationService.id);
        return html`<li>${api.reminderText(r)} · ${ch ? ch.label : 'a channel that no longer exists'}
          ${api.isSet(r.lastTriggerTime) ? html`<br /><span class="meta">Last sent for ${formatDateTime(r.lastTriggerTime)}</span>` : null}
          <div class="row"><${ConfirmButton} confirmText=${`Remove reminder ${i + 1}? Press again`}
            onConfirm=${() => store(reminders.filter((_, j) => j !== i), 'Reminder removed.')}>Remove reminder ${i + 1}<//></div></li>`;
      })}
    </ul>` : html`<p class="meta">No reminders.</p>`}
    ${form ? html`<form class="stack" aria-label=${`New reminder of ${name}`} onSubmit=${submit} noValidate>
      ${field('event', 'Bell', html`<select ...${attrs('event')} value=${form.event} onChange=${set('event')}>
        ${api.BELL_EVENTS.map((e) => html`<option value=${e.value}>${e.label}</option>`)}</select>`)}
      <div class="row">
        ${field('leadTimeValue', 'How long before', html`<input type="text" inputmode="numeric" ...${attrs('leadTimeValue')} value=${form.leadTimeValue} onInput=${set('leadTimeValue')} />`)}
        ${field('leadTimeInterval', 'Unit', html`<select ...${attrs('leadTimeInterval')} value=${form.leadTimeInterval} onChange=${set('leadTimeInterval')}>
          ${api.LEAD_UNITS.map((u) => html`<option value=${u.value}>${u.label}</option>`)}</select>`)}
      </div>
      ${field('channelId', 'Notification channel', html`<select ...${attrs('channelId')} value=${form.channelId} onChange=${set('channelId')}>
        <option value="">Choose a channel</option>
        ${channels.map((c) => html`<option value=${String(c.id)}>${c.label} (${c.type})</option>`)}</select>`)}
      ${field('title', 'Title', html`<input type="text" ...${attrs('title')} value=${form.title} onInput=${set('title')} />`)}
      ${field('message', 'Message', html`<textarea rows="2" ...${attrs('message')} value=${form.message} onInput=${set('message')}></textarea>`)}
      ${field('rcpt', 'Recipient (for e-mail, topics and chats)', html`<input type="text" ...${attrs('rcpt')} value=${form.rcpt} onInput=${set('rcpt')} />`)}
      <div class="row"><button type="submit">Save reminder</button><button type="button" onClick=${() => { setForm(null); setErrors({}); }}>Cancel</button></div>
    </form>` : html`<div class="row"><button type="button" onClick=${() => { setForm(blankReminder(channels)); setSaved(null); }}>Add a reminder</button></div>`}
    <${Status} status=${saved} />
  </div>`;
}

// ---- candle-close alerts ----

const blankAlert = () => ({ timeframeId: '', leadTimeValue: '5', message: '', mode: 'repeating', lastTriggerTime: '' });

function AlertSummary({ alert, timeframes }) {
  const tf = timeframes.find((t) => String(t.id) === String(alert.timeframeId));
  const mode = (api.ALERT_MODES.find((m) => m.value === alert.mode) || { label: alert.mode }).label;
  return html`<li>
    <strong>${tf ? api.timeframeText(tf) : 'timeframe'}</strong> · ${alert.leadTimeValue} min before the close · ${mode}
    ${alert.message ? html` · ${alert.message}` : null}
    <br /><span class="meta">${api.isSet(alert.lastTriggerTime) ? `Last reminder for the close at ${formatDateTime(alert.lastTriggerTime)}` : 'No reminder sent yet'}</span>
  </li>`;
}

function CandleAlerts({ widget, name, channels, timeframes, onSave }) {
  const form0 = () => {
    const f = api.candleAlertForm(widget.config);
    return f.alerts.length ? f : { ...f, alerts: [blankAlert()] };
  };
  const [editing, setEditing] = useState(!(widget.config && widget.config.notificationService));
  const [form, setForm] = useState(form0);
  const [errors, setErrors] = useState({});
  const [saved, setSaved] = useState(null);
  const id = `cca-${widget.id}`;
  const stored = api.candleAlertForm(widget.config);
  const channel = channels.find((c) => String(c.id) === stored.channelId);

  const setAlert = (i, key) => (e) => {
    const v = e.currentTarget.value;
    setForm((f) => ({ ...f, alerts: f.alerts.map((a, j) => (j === i ? { ...a, [key]: v } : a)) }));
  };
  const chooseChannel = (e) => {
    const v = e.currentTarget.value;
    const c = channels.find((x) => String(x.id) === v);
    setForm((f) => {
      const before = channels.find((x) => String(x.id) === f.channelId);
      // A message still at its starting text follows the channel's kind.
      const untouched = f.message === api.defaultMessage(before && before.type);
      return { ...f, channelId: v, message: untouched && c ? api.defaultMessage(c.type) : f.message };
    });
  };
  const submit = async (ev) => {
    ev.preventDefault();
    const built = api.candleAlertConfig(form, channels, timeframes);
    if (built.errors) { setErrors(built.errors); setSaved({ text: 'Correct the fields marked above.', fail: true }); return; }
    setErrors({});
    const r = await onSave({ ...widget, config: built.config });
    setSaved(r.ok ? { text: 'Alerts saved.' } : { text: failureText(r), fail: true });
    if (r.ok) setEditing(false);
  };
  const edit = () => { setForm(form0()); setErrors({}); setSaved(null); setEditing(true); };

  if (!editing) {
    return html`<div class="stack">
      <p class="meta">Reminders go to ${channel ? channel.label : stored.channelId ? 'a channel that no longer exists' : 'no channel'}.</p>
      <ul class="alert-list" aria-label=${`Alerts of ${name}`}>
        ${stored.alerts.map((a) => html`<${AlertSummary} alert=${a} timeframes=${timeframes} />`)}
      </ul>
      <div class="row"><button type="button" onClick=${edit} aria-label=${`Edit alerts: ${name}`}>Edit alerts</button></div>
      <${Status} status=${saved} />
    </div>`;
  }
  if (!channels.length) {
    return html`<${EmptyState} title="No notification channel yet"
      action=${html`<a href="/views/admin/notifications" data-route="">Set up a channel</a>`}>The reminders go through one of your notification channels; add one first.<//>`;
  }
  const e = (k) => errors[k];
  return html`<form class="stack" aria-label=${`Alerts of ${name}`} onSubmit=${submit} noValidate>
    <${Control} id=${`${id}-channel`} label="Notification channel" error=${e('channelId')}>
      <select id=${`${id}-channel`} value=${form.channelId} aria-invalid=${e('channelId') ? 'true' : 'false'}
        aria-describedby=${described(`${id}-channel`, e('channelId'))} onChange=${chooseChannel}>
        <option value="">Choose a channel</option>
        ${channels.map((c) => html`<option value=${String(c.id)}>${c.label} (${c.type})</option>`)}
      </select>
    <//>
    <${Control} id=${`${id}-title`} label="Title" error=${e('title')} hint="{{.timeframe}}, {{.message}} and {{.mode}} are filled in">
      <input id=${`${id}-title`} type="text" value=${form.title} aria-invalid=${e('title') ? 'true' : 'false'}
        aria-describedby=${described(`${id}-title`, e('title'), true)} onInput=${(ev) => { const v = ev.currentTarget.value; setForm((f) => ({ ...f, title: v })); }} />
    <//>
    <${Control} id=${`${id}-message`} label="Message" error=${e('message')}>
      <textarea id=${`${id}-message`} rows="2" value=${form.message} aria-invalid=${e('message') ? 'true' : 'false'}
        aria-describedby=${described(`${id}-message`, e('message'))} onInput=${(ev) => { const v = ev.currentTarget.value; setForm((f) => ({ ...f, message: v })); }}></textarea>
    <//>
    <${Control} id=${`${id}-rcpt`} label="Recipient (for e-mail, topics and chats)" error=${e('rcpt')}>
      <input id=${`${id}-rcpt`} type="text" value=${form.rcpt} aria-describedby=${described(`${id}-rcpt`, e('rcpt'))}
        onInput=${(ev) => { const v = ev.currentTarget.value; setForm((f) => ({ ...f, rcpt: v })); }} />
    <//>
    ${e('alerts') ? html`<p class="field-error" role="alert">${e('alerts')}</p>` : null}
    ${form.alerts.map((a, i) => {
      const p = `${id}-a${i}`;
      return html`<fieldset class="stack">
        <legend>Alert ${i + 1}</legend>
        <${Control} id=${`${p}-tf`} label="Timeframe" error=${e(`alert${i}.timeframeId`)}>
          <select id=${`${p}-tf`} value=${a.timeframeId} aria-invalid=${e(`alert${i}.timeframeId`) ? 'true' : 'false'}
            aria-describedby=${described(`${p}-tf`, e(`alert${i}.timeframeId`))} onChange=${setAlert(i, 'timeframeId')}>
            <option value="">Choose a timeframe</option>
            ${timeframes.map((t) => html`<option value=${String(t.id)}>${api.timeframeText(t)}</option>`)}
          </select>
        <//>
        <${Control} id=${`${p}-lead`} label="Minutes before the close" error=${e(`alert${i}.leadTimeValue`)}>
          <input id=${`${p}-lead`} type="text" inputmode="numeric" value=${a.leadTimeValue} aria-invalid=${e(`alert${i}.leadTimeValue`) ? 'true' : 'false'}
            aria-describedby=${described(`${p}-lead`, e(`alert${i}.leadTimeValue`))} onInput=${setAlert(i, 'leadTimeValue')} />
        <//>
        <${Control} id=${`${p}-mode`} label="How often" error=${e(`alert${i}.mode`)}>
          <select id=${`${p}-mode`} value=${a.mode} aria-describedby=${described(`${p}-mode`, e(`alert${i}.mode`))} onChange=${setAlert(i, 'mode')}>
            ${api.ALERT_MODES.map((m) => html`<option value=${m.value}>${m.label}</option>`)}
          </select>
        <//>
        <${Control} id=${`${p}-text`} label="Note in the reminder" error=${e(`alert${i}.message`)}>
          <input id=${`${p}-text`} type="text" value=${a.message} aria-describedby=${described(`${p}-text`, e(`alert${i}.message`))} onInput=${setAlert(i, 'message')} />
        <//>
        ${form.alerts.length > 1 ? html`<div class="row"><button type="button" onClick=${() => setForm((f) => ({ ...f, alerts: f.alerts.filter((_, j) => j !== i) }))}>Remove alert ${i + 1}</button></div>` : null}
      </fieldset>`;
    })}
    <div class="row">
      <button type="button" onClick=${() => setForm((f) => ({ ...f, alerts: [...f.alerts, blankAlert()] }))}>Add an alert</button>
      <button type="submit">Save alerts</button>
      ${widget.config && widget.config.notificationService ? html`<button type="button" onClick=${() => setEditing(false)}>Cancel</button>` : null}
    </div>
    <${Status} status=${saved} />
  </form>`;
}

// ---- an AI job ----

const RUN_STATE = { running: 'Running', completed: 'Completed', failed: 'Failed', cancelled: 'Cancelled' };

function RunView({ run }) {
  if (!run) return html`<p class="meta">No run yet.</p>`;
  const usage = api.usageText(run.usage);
  return html`<div class="stack ai-run">
    <p role="status"><strong>${RUN_STATE[run.status] || run.status}</strong>${run.startedAt ? ` · started ${formatDateTime(run.startedAt)}` : ''}${usage ? ` · ${usage}` : ''}</p>
    ${run.error ? html`<p class="form-status fail">${run.error}</p>` : null}
    ${run.output ? html`<pre class="dump" tabindex="0" role="region" aria-label="Answer">${run.output}</pre>` : null}
    ${run.notification ? html`<p class="meta">Notified: ${run.notification}</p>` : null}
  </div>`;
}

function AiJobForm({ widget, name, job, channels, onSaved, onCancel }) {
  const [form, setForm] = useState(() => api.aiJobForm(job));
  const [errors, setErrors] = useState({});
  const [saved, setSaved] = useState(null);
  const [connections, setConnections] = useState([]);
  const [models, setModels] = useState([]);
  const [tools, setTools] = useState([]);
  const id = `aij-${widget.id}`;
  useEffect(() => {
    api.aiConnections().then((r) => { if (r.ok && Array.isArray(r.data)) setConnections(r.data); });
    api.aiTools().then((r) => { if (r.ok && Array.isArray(r.data)) setTools(r.data.filter((t) => !t.alwaysOn)); });
  }, []);
  useEffect(() => {
    setModels([]);
    if (form.connectionId) api.aiModels(form.connectionId).then((r) => { if (r.ok && Array.isArray(r.data)) setModels(r.data); });
  }, [form.connectionId]);
  const set = (key) => (e) => { const v = e.currentTarget.value; setForm((f) => ({ ...f, [key]: v })); };
  const toggleTool = (t) => (e) => {
    const on = e.currentTarget.checked;
    setForm((f) => ({ ...f, tools: on ? [...f.tools, t] : f.tools.filter((x) => x !== t) }));
  };
  const submit = async (ev) => {
    ev.preventDefault();
    const built = api.aiJobBody(widget.id, form, channels);
    if (built.errors) { setErrors(built.errors); setSaved({ text: 'Correct the fields marked above.', fail: true }); return; }
    setErrors({});
    const r = await api.saveJob(built.body);
    if (!r.ok) {
      // A refused body names its fields; anything else is one sentence.
      const named = fieldErrors(r, Object.keys(form));
      setErrors(named.errors);
      setSaved({ text: named.general || 'Correct the fields marked above.', fail: true });
      return;
    }
    onSaved(r.data);
  };
  const attrs = (key, hint) => ({ id: `${id}-${key}`, 'aria-invalid': errors[key] ? 'true' : 'false', 'aria-describedby': described(`${id}-${key}`, errors[key], hint) });
  const field = (key, label, control, hint) => html`<${Control} id=${`${id}-${key}`} label=${label} error=${errors[key]} hint=${hint}>${control}<//>`;
  return html`<form class="stack" aria-label=${`Job of ${name}`} onSubmit=${submit} noValidate>
    ${field('name', 'Job name', html`<input type="text" ...${attrs('name')} value=${form.name} onInput=${set('name')} />`)}
    ${field('prompt', 'Prompt', html`<textarea rows="4" ...${attrs('prompt')} value=${form.prompt} onInput=${set('prompt')}></textarea>`)}
    <div class="row">
      ${field('connectionId', 'AI connection', html`<select ...${attrs('connectionId')} value=${form.connectionId} onChange=${set('connectionId')}>
        <option value="">My first AI connection</option>
        ${connections.map((c) => html`<option value=${String(c.id)}>${c.label}</option>`)}</select>`)}
      ${field('model', 'Model', models.length ? html`<select ...${attrs('model')} value=${form.model} onChange=${set('model')}>
          <option value="">The connection's first model</option>
          ${models.map((m) => html`<option value=${m}>${m}</option>`)}</select>`
        : html`<input type="text" ...${attrs('model')} value=${form.model} placeholder="The connection's first model" onInput=${set('model')} />`)}
    </div>
    ${tools.length ? html`<fieldset class="stack"><legend>Tools the job may use</legend>
      ${tools.map((t) => html`<div class="field check"><input type="checkbox" id=${`${id}-tool-${t.name}`} checked=${form.tools.includes(t.name)} onChange=${toggleTool(t.name)} />
        <label for=${`${id}-tool-${t.name}`}>${t.label || t.name}</label></div>`)}
    </fieldset>` : null}
    <div class="row">
      ${field('scheduleType', 'Runs', html`<select ...${attrs('scheduleType')} value=${form.scheduleType} onChange=${set('scheduleType')}>
        ${api.SCHEDULES.map((o) => html`<option value=${o.value}>${o.label}</option>`)}</select>`)}
      ${form.scheduleType === 'interval' ? field('interval', 'Every', html`<input type="text" ...${attrs('interval')} value=${form.interval} placeholder="1h" onInput=${set('interval')} />`) : null}
      ${form.scheduleType === 'cron' ? field('cron', 'Cron pattern (UTC)', html`<input type="text" ...${attrs('cron')} value=${form.cron} placeholder="0 9 * * 1-5" onInput=${set('cron')} />`) : null}
      ${field('injectHistory', 'Earlier runs in the prompt', html`<input type="text" inputmode="numeric" ...${attrs('injectHistory', true)} value=${form.injectHistory} onInput=${set('injectHistory')} />`, 'As many runs are kept; 0 keeps all.')}
    </div>
    ${field('allowedUrls', 'Addresses the tools may open without asking, one a line', html`<textarea rows="2" ...${attrs('allowedUrls')} value=${form.allowedUrls} onInput=${set('allowedUrls')}></textarea>`)}
    ${field('channelId', 'Notify through', html`<select ...${attrs('channelId')} value=${form.channelId} onChange=${set('channelId')}>
      <option value="">No notification</option>
      ${channels.map((c) => html`<option value=${String(c.id)}>${c.label} (${c.type})</option>`)}</select>`)}
    ${form.channelId ? html`
      ${field('title', 'Notification title', html`<input type="text" ...${attrs('title')} value=${form.title} onInput=${set('title')} />`)}
      ${field('message', 'Notification message', html`<textarea rows="2" ...${attrs('message')} value=${form.message} onInput=${set('message')}></textarea>`)}
      ${field('rcpt', 'Recipient (for e-mail, topics and chats)', html`<input type="text" ...${attrs('rcpt')} value=${form.rcpt} onInput=${set('rcpt')} />`)}
      ${field('notificationPrompt', 'What the notification should say', html`<textarea rows="2" ...${attrs('notificationPrompt')} value=${form.notificationPrompt} onInput=${set('notificationPrompt')}></textarea>`)}` : null}
    <div class="row"><button type="submit">Save job</button>${job ? html`<button type="button" onClick=${onCancel}>Cancel</button>` : null}</div>
    <${Status} status=${saved} />
  </form>`;
}

function AiJob({ widget, name, channels, subscribe }) {
  const [job, setJob] = useState(undefined);
  const [run, setRun] = useState(null);
  const [runs, setRuns] = useState(null);
  const [editing, setEditing] = useState(false);
  const [status, setStatus] = useState(null);
  const jobRef = useRef(null);
  jobRef.current = job;
  const runsOpen = useRef(false);
  runsOpen.current = !!runs;
  const loadRuns = async () => {
    const r = await api.listRuns(widget.id, 10, 0);
    if (r.ok && r.data) setRuns(r.data);
  };
  useEffect(() => {
    api.getJob(widget.id).then((r) => { setJob(r.ok ? r.data || null : null); if (!r.ok) setStatus({ text: failureText(r), fail: true }); });
    api.latestRun(widget.id).then((r) => { if (r.ok) setRun(r.data || null); });
    const stops = [
      subscribe(api.RUN_STREAM, (chunk) => {
        if (!jobRef.current || !chunk || chunk.jobId !== jobRef.current.id) return;
        setRun((old) => api.applyChunk(old && old.id === chunk.runId ? old : null, chunk));
      }),
      subscribe(api.RUN_COMPLETED, (done) => {
        if (!jobRef.current || !done || done.jobId !== jobRef.current.id) return;
        setRun(done);
        if (runsOpen.current) loadRuns();
      }),
    ];
    return () => stops.forEach((stop) => stop());
  }, []);
  const runNow = async () => {
    setStatus(null);
    const r = await api.runJob(widget.id);
    if (!r.ok) { setStatus({ text: failureText(r), fail: true }); return; }
    setRun((old) => (old && old.id === r.data.runId ? old : { id: r.data.runId, jobId: job.id, status: 'running', output: '', reasoning: '' }));
  };
  const cancel = async () => {
    const r = await api.cancelJob(widget.id);
    setStatus(r.ok ? { text: 'Cancelling the run.' } : { text: failureText(r), fail: true });
  };
  if (job === undefined) return html`<p class="meta" role="status">Loading…</p>`;
  if (!job || editing) {
    return html`<${AiJobForm} widget=${widget} name=${name} job=${job} channels=${channels}
      onSaved=${(j) => { setJob(j); setEditing(false); setStatus({ text: 'Job saved.' }); }} onCancel=${() => setEditing(false)} />`;
  }
  return html`<div class="stack">
    <p><strong>${job.name}</strong> · <span class="meta">${api.scheduleText(job)}${job.model ? ` · ${job.model}` : ''}${(job.enabledTools || []).length ? ` · tools: ${job.enabledTools.join(', ')}` : ''}</span></p>
    <div class="row">
      <button type="button" onClick=${runNow} disabled=${run && run.status === 'running'}>Run now</button>
      ${run && run.status === 'running' ? html`<button type="button" onClick=${cancel}>Cancel run</button>` : null}
      <button type="button" onClick=${() => { setEditing(true); setStatus(null); }} aria-label=${`Edit job: ${name}`}>Edit job</button>
      <button type="button" aria-expanded=${runs ? 'true' : 'false'} onClick=${() => (runs ? setRuns(null) : loadRuns())}>Earlier runs</button>
    </div>
    <${Status} status=${status} />
    <${RunView} run=${run} />
    ${runs ? html`<div class="stack"><p class="meta">${runs.total} run${runs.total === 1 ? '' : 's'} in all; the newest ${Math.min(10, (runs.runs || []).length)}:</p>
      <ol class="alert-list" aria-label=${`Runs of ${name}`}>${(runs.runs || []).map((r) => html`<li>${formatDateTime(r.startedAt)} · ${RUN_STATE[r.status] || r.status}${r.error ? ` · ${r.error}` : ''}</li>`)}</ol></div>` : null}
  </div>`;
}

// ---- staking payouts ----

const blankAddress = () => ({ address: '', label: '', trackMode: 'authority', authority: '' });

function StakingForm({ widget, name, channels, connections, subscribe, onSave, onCancel }) {
  const [form, setForm] = useState(() => {
    const f = api.stakingForm(widget.config);
    return f.addresses.length ? f : { ...f, addresses: [blankAddress()] };
  });
  const [errors, setErrors] = useState({});
  const [checks, setChecks] = useState({});
  const [saved, setSaved] = useState(null);
  const id = `stk-${widget.id}`;
  useEffect(() => subscribe(api.DISCOVERY_RESULT, (d) => {
    if (!d || !d.address) return;
    const n = Array.isArray(d.stakeAccounts) ? d.stakeAccounts.length : 0;
    setChecks((c) => ({ ...c, [d.address]: `Found ${n} stake account${n === 1 ? '' : 's'}.` }));
  }), []);
  const set = (key) => (e) => { const v = e.currentTarget.value; setForm((f) => ({ ...f, [key]: v })); };
  const setAddr = (i, key) => (e) => {
    const v = e.currentTarget.value;
    setForm((f) => ({ ...f, addresses: f.addresses.map((a, j) => (j === i ? { ...a, [key]: v } : a)) }));
  };
  const check = async (a, discover) => {
    const address = a.address.trim();
    const r = discover ? await api.stakingDiscover('solana', address, Number(form.connectionId) || 0)
      : await api.stakingValidate('solana', address, Number(form.connectionId) || 0);
    let text = failureText(r);
    if (r.ok && discover) text = 'Looking for its stake accounts (see Background jobs)…';
    else if (r.ok) text = r.data && r.data.valid ? `Valid: ${r.data.type === 'stakeAccount' ? 'a stake account' : r.data.type === 'authority' ? 'a wallet' : 'of unknown kind'}.` : 'Not a valid address.';
    setChecks((c) => ({ ...c, [address]: text }));
  };
  const submit = async (ev) => {
    ev.preventDefault();
    const built = api.stakingConfig(form, channels);
    if (built.errors) { setErrors(built.errors); setSaved({ text: 'Correct the fields marked above.', fail: true }); return; }
    setErrors({});
    const r = await onSave({ ...widget, config: built.config });
    setSaved(r.ok ? null : { text: failureText(r), fail: true });
  };
  const attrs = (key) => ({ id: `${id}-${key}`, 'aria-invalid': errors[key] ? 'true' : 'false', 'aria-describedby': described(`${id}-${key}`, errors[key]) });
  const field = (key, label, control) => html`<${Control} id=${`${id}-${key}`} label=${label} error=${errors[key]}>${control}<//>`;
  return html`<form class="stack" aria-label=${`Tracking of ${name}`} onSubmit=${submit} noValidate>
    ${field('connectionId', 'Solana connection', html`<select ...${attrs('connectionId')} value=${form.connectionId} onChange=${set('connectionId')}>
      <option value="">Choose a connection</option>
      ${connections.map((c) => html`<option value=${String(c.id)}>${c.label || c.service}</option>`)}</select>`)}
    ${!connections.length ? html`<p class="meta">The payouts are read through one of your connections. <a href="/views/connections" data-route="">Add a connection</a></p>` : null}
    ${field('displayCurrency', 'Currency of values', html`<input type="text" ...${attrs('displayCurrency')} value=${form.displayCurrency} onInput=${set('displayCurrency')} />`)}
    ${errors.addresses ? html`<p class="field-error" role="alert">${errors.addresses}</p>` : null}
    ${form.addresses.map((a, i) => html`<fieldset class="stack"><legend>Address ${i + 1}</legend>
      ${field(`address${i}`, 'Address', html`<input type="text" autocomplete="off" spellcheck="false" ...${attrs(`address${i}`)} value=${a.address} onInput=${setAddr(i, 'address')} />`)}
      ${field(`label${i}`, 'Label', html`<input type="text" ...${attrs(`label${i}`)} value=${a.label} onInput=${setAddr(i, 'label')} />`)}
      ${field(`mode${i}`, 'Tracks', html`<select ...${attrs(`mode${i}`)} value=${a.trackMode} onChange=${setAddr(i, 'trackMode')}>
        ${api.TRACK_MODES.map((m) => html`<option value=${m.value}>${m.label}</option>`)}</select>`)}
      <div class="row">
        <button type="button" onClick=${() => check(a, false)}>Check address ${i + 1}</button>
        ${a.trackMode === 'authority' ? html`<button type="button" onClick=${() => check(a, true)}>Find stake accounts of address ${i + 1}</button>` : null}
        ${form.addresses.length > 1 ? html`<button type="button" onClick=${() => setForm((f) => ({ ...f, addresses: f.addresses.filter((_, j) => j !== i) }))}>Remove address ${i + 1}</button>` : null}
      </div>
      ${checks[a.address.trim()] ? html`<p class="meta" role="status">${checks[a.address.trim()]}</p>` : null}
    </fieldset>`)}
    <div class="row"><button type="button" onClick=${() => setForm((f) => ({ ...f, addresses: [...f.addresses, blankAddress()] }))}>Add an address</button></div>
    ${field('channelId', 'Announce new payouts through', html`<select ...${attrs('channelId')} value=${form.channelId} onChange=${set('channelId')}>
      <option value="">No notification</option>
      ${channels.map((c) => html`<option value=${String(c.id)}>${c.label} (${c.type})</option>`)}</select>`)}
    <div class="row"><button type="submit">Save tracking</button>${onCancel ? html`<button type="button" onClick=${onCancel}>Cancel</button>` : null}</div>
    <${Status} status=${saved} />
  </form>`;
}

function StakingPayouts({ widget, name, channels, subscribe, onSave }) {
  const configured = !!(widget.config && widget.config.connectionId);
  const [editing, setEditing] = useState(!configured);
  const [connections, setConnections] = useState([]);
  const [range, setRange] = useState('30d');
  const [overview, setOverview] = useState(null);
  const [wallets, setWallets] = useState(null);
  const [payouts, setPayouts] = useState(null);
  const [balances, setBalances] = useState(null);
  const [status, setStatus] = useState(null);
  useEffect(() => {
    listConnections().then((r) => { if (r.ok && Array.isArray(r.data)) setConnections(r.data); });
  }, []);
  const load = async () => {
    const [o, wl, p] = await Promise.all([api.stakingOverview(widget.id), api.stakingWallets(widget.id, range), api.stakingPayouts(widget.id, range)]);
    if (!o.ok) { setStatus({ text: failureText(o), fail: true }); return; }
    setOverview(o.data);
    setWallets(wl.ok && wl.data ? wl.data.wallets || [] : []);
    setPayouts(p.ok && p.data ? p.data.payouts || [] : []);
  };
  useEffect(() => { if (configured && !editing) load(); }, [configured, editing, range]);
  const act = async (call, done) => {
    const r = await call(widget.id);
    setStatus(r.ok ? { text: done } : { text: failureText(r), fail: true });
  };
  const readBalances = async () => {
    const r = await api.stakingBalances(widget.id);
    if (r.ok) setBalances(r.data); else setStatus({ text: failureText(r), fail: true });
  };
  if (editing) {
    return html`<${StakingForm} widget=${widget} name=${name} channels=${channels} connections=${connections} subscribe=${subscribe}
      onSave=${async (w) => { const r = await onSave(w); if (r.ok) { setEditing(false); setStatus({ text: 'Tracking saved.' }); } return r; }}
      onCancel=${configured ? () => setEditing(false) : null} />`;
  }
  const sym = overview ? overview.symbol : '';
  const cur = (widget.config && widget.config.displayCurrency) || 'USD';
  const series = api.payoutSeries(payouts);
  return html`<div class="stack">
    <div class="row">
      <button type="button" onClick=${() => act(api.stakingSync, 'Fetching rewards (see Background jobs).')}>Sync now</button>
      <button type="button" onClick=${() => act(api.stakingCancelSync, 'Sync cancelled.')}>Cancel sync</button>
      <button type="button" onClick=${readBalances}>Balances</button>
      <button type="button" onClick=${() => setEditing(true)} aria-label=${`Edit tracking: ${name}`}>Edit tracking</button>
    </div>
    <${Status} status=${status} />
    ${overview ? html`<dl class="stats-grid">
      ${api.RANGES.map((r) => html`<div><dt>${r.label}</dt><dd>${overview[`${r.value}_amount`]} ${sym} · ${overview[`${r.value}_valueUsd`]} ${cur}
        <br /><span class="meta">${overview[`${r.value}_count`]} payouts, ${overview[`${r.value}_walletCount`]} wallets</span></dd></div>`)}
    </dl>` : html`<p class="meta" role="status">Loading…</p>`}
    ${balances ? html`<p>Staked now: ${balances.staked} ${sym} · ${balances.valueUsd} ${cur}</p>` : null}
    <div class="field"><label for=${`stk-${widget.id}-range`}>Period</label>
      <select id=${`stk-${widget.id}-range`} value=${range} onChange=${(e) => setRange(e.currentTarget.value)}>
        ${api.RANGES.map((r) => html`<option value=${r.value}>${r.label}</option>`)}</select></div>
    ${wallets && wallets.length ? html`<ul class="alert-list" aria-label=${`Wallets of ${name}`}>
      ${wallets.map((x) => html`<li>${x.label || api.shortAddress(x.authority)}: ${x.amount} ${sym} · ${x.valueUsd} ${cur} <span class="meta">(${x.count} payouts, ${x.stakeAccountCount} stake accounts)</span></li>`)}
    </ul>` : null}
    ${payouts && payouts.length ? html`<${SeriesChart} data=${series} height=${180} label=${`Payouts of ${name}`}
        series=${[{ label: `Daily ${sym}` }, { label: `Total ${sym}`, color: 'var(--accent, #e0467c)' }]} />` : null}
    ${payouts && !payouts.length ? html`<p class="meta">No payouts in this period yet.</p>` : null}
  </div>`;
}

// ---- a note (kept in the browser's widget only) ----

function Note({ widget, name, onSave }) {
  const [text, setText] = useState((widget.config && widget.config.text) || '');
  const [saved, setSaved] = useState(null);
  const id = `note-${widget.id}`;
  const submit = async (ev) => {
    ev.preventDefault();
    if (text.length > 5000) { setSaved({ text: 'At most 5000 characters.', fail: true }); return; }
    const r = await onSave({ ...widget, config: { text } });
    setSaved(r.ok ? { text: 'Note saved.' } : { text: failureText(r), fail: true });
  };
  return html`<form class="stack" aria-label=${name} onSubmit=${submit}>
    <${Control} id=${id} label="Text"><textarea id=${id} rows="3" value=${text} onInput=${(e) => setText(e.currentTarget.value)}></textarea><//>
    <div class="row"><button type="submit">Save note</button></div>
    <${Status} status=${saved} />
  </form>`;
}

// ---- the grid ----

const ARRANGE = [
  ['Move left', (l, id) => api.moveWidget(l, id, -1, 0), '←'],
  ['Move right', (l, id) => api.moveWidget(l, id, 1, 0), '→'],
  ['Move up', (l, id) => api.moveWidget(l, id, 0, -1), '↑'],
  ['Move down', (l, id) => api.moveWidget(l, id, 0, 1), '↓'],
  ['Narrower', (l, id) => api.resizeWidget(l, id, -1, 0), 'W−'],
  ['Wider', (l, id) => api.resizeWidget(l, id, 1, 0), 'W+'],
  ['Shorter', (l, id) => api.resizeWidget(l, id, 0, -1), 'H−'],
  ['Taller', (l, id) => api.resizeWidget(l, id, 0, 1), 'H+'],
];

/** Names that tell widgets of one kind apart: "Note", "Note 2". */
function names(layout) {
  const seen = {};
  const out = {};
  for (const c of api.readingOrder(layout)) {
    seen[c.type] = (seen[c.type] || 0) + 1;
    out[c.id] = seen[c.type] > 1 ? `${api.kindLabel(c.type)} ${seen[c.type]}` : api.kindLabel(c.type);
  }
  return out;
}

function WidgetCard({ widget, name, arranging, onArrange, onRemove, children }) {
  const titleId = `w-${widget.id}-title`;
  return html`<li class="widget card" aria-labelledby=${titleId}
      style=${`grid-column: ${widget.x + 1} / span ${widget.w}; grid-row: ${widget.y + 1} / span ${widget.h}`}>
    <div class="row widget-head">
      <h2 id=${titleId}>${name}</h2>
      <${ConfirmButton} confirmText=${`Remove ${name}? Press again`} onConfirm=${onRemove}>Remove<//>
    </div>
    ${arranging ? html`<div class="row widget-arrange" role="group" aria-label=${`Arrange ${name}`}>
      ${ARRANGE.map(([label, , sign]) => html`<button type="button" title=${label} onClick=${() => onArrange(label)}><span aria-hidden="true">${sign}</span><span class="sr-only">${`${label}: ${name}`}</span></button>`)}
      <span class="meta">column ${widget.x + 1}, row ${widget.y + 1}, ${widget.w} × ${widget.h}</span>
    </div>` : null}
    ${children}
  </li>`;
}

function useWidgets(page) {
  const [layout, setLayout] = useState(null);
  const [error, setError] = useState('');
  const load = async () => {
    const r = await api.listWidgets();
    if (r.ok) { setLayout((Array.isArray(r.data) ? r.data : []).map(api.normalize)); setError(''); } else { setLayout((l) => l || []); setError(failureText(r)); }
  };
  useEffect(() => {
    load();
    page.subscribe(api.ALERTS_UPDATED, (w) => {
      if (!w || !w.id) return;
      setLayout((l) => (l ? l.map((c) => (c.id === w.id ? { ...c, config: w.config } : c)) : l));
    });
  }, []);
  return { layout, setLayout, error, setError, load };
}

function DashboardPage({ page }) {
  const { layout, setLayout, error, setError, load } = useWidgets(page);
  const [channels, setChannels] = useState([]);
  const [timeframes, setTimeframes] = useState([]);
  const [grid, setGrid] = useState({});
  const [maxWidth, setMaxWidth] = useState(1200);
  const [kind, setKind] = useState(api.KINDS[0].type);
  const [status, setStatus] = useState(null);
  const temp = useRef(-1);
  const latest = useRef(layout);
  latest.current = layout;
  useEffect(() => {
    page.setTitle('Dashboard');
    api.listChannels().then((r) => { if (r.ok) setChannels(api.flattenChannels(r.data)); });
    api.listTimeframes().then((r) => { if (r.ok && Array.isArray(r.data)) setTimeframes(r.data); });
    api.loadGrid().then((r) => { if (r.ok && r.data && typeof r.data === 'object') setGrid(r.data); });
    api.listSettings().then((r) => { if (r.ok) setMaxWidth(api.gridMaxWidth(r.data)); });
  }, []);
  const named = useMemo(() => (layout ? names(layout) : {}), [layout]);
  const arranging = !!grid.arrange;

  const toggleArrange = async () => {
    const next = { ...grid, arrange: !arranging };
    setGrid(next);
    const r = await api.saveGrid(next);
    if (!r.ok) setStatus({ text: failureText(r), fail: true });
  };
  const saveOne = async (w) => {
    const r = await api.saveWidget({ id: w.id > 0 ? w.id : 0, type: w.type, x: w.x, y: w.y, w: w.w, h: w.h, config: w.config || {} });
    if (r.ok && r.data) setLayout((l) => l.map((c) => (c.id === w.id ? api.normalize(r.data) : c)));
    return r;
  };
  const add = async () => {
    const id = temp.current;
    temp.current -= 1;
    const next = api.addWidget(latest.current, kind, id);
    setLayout(next);
    const r = await saveOne(next.find((c) => c.id === id));
    if (r.ok) setStatus({ text: `${api.kindLabel(kind)} added.` });
    else { setLayout((l) => api.removeWidget(l, id)); setStatus({ text: failureText(r), fail: true }); }
  };
  const arrange = async (id, label) => {
    const step = ARRANGE.find(([l]) => l === label)[1];
    const before = latest.current;
    const after = step(before, id);
    const changed = api.changedCells(before, after);
    if (!changed.length) { setStatus({ text: `${named[id]} cannot go further that way.` }); return; }
    setLayout(after);
    const results = await Promise.all(changed.map(saveOne));
    const failed = results.find((r) => !r.ok);
    if (failed) { setStatus({ text: `The new place was not saved: ${failureText(failed)}`, fail: true }); load(); } else setStatus(null);
  };
  const remove = async (w) => {
    const r = await api.deleteWidget(w.id);
    if (!r.ok) { setStatus({ text: failureText(r), fail: true }); return; }
    setLayout((l) => api.removeWidget(l, w.id));
    setStatus({ text: `${named[w.id]} removed.` });
  };

  const body = (w) => {
    const props = { widget: w, name: named[w.id], onSave: saveOne };
    if (w.type === 'sessionBell') return html`<${SessionBell} ...${props} channels=${channels} />`;
    if (w.type === 'candleCloseAlert') return html`<${CandleAlerts} ...${props} channels=${channels} timeframes=${timeframes} />`;
    if (w.type === 'aiJob') return html`<${AiJob} ...${props} channels=${channels} subscribe=${page.subscribe} />`;
    if (w.type === 'stakingPayouts') return html`<${StakingPayouts} ...${props} channels=${channels} subscribe=${page.subscribe} />`;
    if (w.type === 'note') return html`<${Note} ...${props} />`;
    return html`<p class="meta">This kind of widget is not shown on this page yet.</p>`;
  };

  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">Dashboard</h1>
    <div class="row" role="group" aria-label="Add a widget">
      <label for="dash-kind">Widget</label>
      <select id="dash-kind" value=${kind} onChange=${(e) => setKind(e.currentTarget.value)}>
        ${api.KINDS.map((k) => html`<option value=${k.type}>${k.label}</option>`)}
      </select>
      <button type="button" onClick=${add} disabled=${layout === null}>Add widget</button>
      <button type="button" aria-pressed=${arranging ? 'true' : 'false'} onClick=${toggleArrange}>Arrange widgets</button>
    </div>
    <${Status} status=${status} />
    ${error ? html`<p class="form-status fail" role="alert">${error} <button type="button" onClick=${() => { setError(''); load(); }}>Try again</button></p>` : null}
    ${layout === null ? html`<p class="meta" role="status">Loading…</p>` : null}
    ${layout && !layout.length ? html`<${EmptyState} title="No widgets yet">Choose a widget above and add it: a market session bell, candle-close alerts, an AI job, a staking payouts tracker or a note.<//>` : null}
    ${layout && layout.length ? html`<ul class="widget-grid" aria-label="Widgets" style=${`max-width: ${maxWidth}px`}>
      ${api.readingOrder(layout).map((w) => html`<${WidgetCard} key=${w.id} widget=${w} name=${named[w.id]} arranging=${arranging}
          onArrange=${(label) => arrange(w.id, label)} onRemove=${() => remove(w)}>${body(w)}<//>`)}
    </ul>` : null}
  </div>`;
}

export default { pages: [{ path: '*', component: DashboardPage }] };
