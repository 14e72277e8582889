// The planner's pages: the calendar in a month, week and day view in the
// browser's time zone with the user's events and market biases, events
// made by choosing a range and moved or resized by dragging (saved at
// once, put back when the server refuses), the calendars with their
// colours and shown/hidden switch, their tags, the event and bias dialogs
// with attachments, and the reminder rules that send a notification a
// lead time before matching events, and the imports that fill a calendar
// from an import plugin (run now, and their events removed). Events have
// no repetition: each is one dated entry.
import { useEffect, useRef, useState } from 'preact/hooks';
// Before the calendar library: its styles go into the element this makes.
import { addStyles } from './styles.js';
import { Calendar as FullCalendar } from '@fullcalendar/core';
import dayGridPlugin from '@fullcalendar/daygrid';
import timeGridPlugin from '@fullcalendar/timegrid';
import interactionPlugin from '@fullcalendar/interaction';
import { html } from '../../ui/html.js';
import { ConfirmButton, Dialog, EmptyState, JobProgress } from '../../ui/components.js';
import { useLoad, LoadState } from '../../ui/load.js';
import { usePhone } from '../../ui/table.js';
import { useUid } from '../../ui/fields.js';
import { failureText } from '../../shell/api.js';
import { formatBytes, formatDate, formatDateTime, userFormats } from '../../shell/formats.js';
import { loadMarkets, loadTimeframes } from '../../shell/markets-client.js';
import * as api from './client.js';

addStyles();

const HOME = '/views/planner';
const VIEWS = ['dayGridMonth', 'timeGridWeek', 'timeGridDay'];
const ENTRY_EVENTS = ['event-updated', 'bias-updated', 'events-imported'];

function Title({ page, text }) {
  useEffect(() => { page.setTitle(text); }, [text]);
  return html`<h1 id="page-title" tabindex="-1">${text}</h1>`;
}

function PlannerNav({ here }) {
  const links = [['', 'Calendar'], ['reminders', 'Reminders'], ['imports', 'Imports']];
  return html`<nav class="row" aria-label="Planner">
    ${links.map(([path, label]) => html`<a href=${path ? `${HOME}/${path}` : HOME} data-route=""
      aria-current=${here === path ? 'page' : undefined}>${label}</a>`)}
  </nav>`;
}

function Status({ status }) {
  return html`<p class=${status && status.text ? `form-status ${status.fail ? 'fail' : 'ok'}` : 'form-status'}
    role=${status && status.fail ? 'alert' : 'status'}>${status ? status.text : ''}</p>`;
}

// ---- small form fields ----

function FieldError({ id, text }) {
  return text ? html`<p class="field-error" id=${id}>${text}</p>` : null;
}

/** A labelled control with its hint and its error; `tag` is input, select or textarea. */
function Control({ label, error, hint, tag = 'input', children, onValue, value, ...attrs }) {
  const id = useUid('pl');
  const described = [hint ? `${id}-hint` : null, error ? `${id}-error` : null].filter(Boolean).join(' ') || undefined;
  const Tag = tag;
  const handler = tag === 'select' ? 'onChange' : 'onInput';
  const props = { ...attrs, id, value, 'aria-invalid': error ? 'true' : 'false', 'aria-describedby': described, [handler]: (e) => onValue(e.currentTarget.value) };
  return html`<div class="field">
    <label for=${id}>${label}</label>
    <${Tag} ...${props}>${children}</${Tag}>
    ${hint ? html`<p class="hint" id=${`${id}-hint`}>${hint}</p>` : null}
    <${FieldError} id=${`${id}-error`} text=${error} />
  </div>`;
}

function Check({ label, checked, onChange }) {
  const id = useUid('pl');
  return html`<div class="field check">
    <input id=${id} type="checkbox" checked=${checked} onChange=${(e) => onChange(e.currentTarget.checked)} />
    <label for=${id}>${label}</label>
  </div>`;
}

/** Checkboxes of the tags of one calendar. */
function TagPick({ tags, chosen, onChange }) {
  if (!tags.length) return html`<p class="meta">This calendar has no tags yet.</p>`;
  return html`<fieldset class="planner-tagpick"><legend>Tags</legend>
    ${tags.map((t) => html`<${Check} label=${t.label} checked=${chosen.includes(t.id)}
      onChange=${(on) => onChange(on ? [...chosen, t.id] : chosen.filter((x) => x !== t.id))} />`)}
  </fieldset>`;
}

/** The stored files of an entry (each can be dropped before saving) and the new ones to send. */
function Attachments({ kept, onKept, files, onFiles }) {
  const id = useUid('pl-files');
  return html`<fieldset><legend>Attachments</legend>
    ${kept.length ? html`<ul class="planner-attachments">
      ${kept.map((a) => html`<li>
        <a href=${api.attachmentUrl(a)} target="_blank" rel="noopener">${a.fileName}</a>
        <span class="meta">${formatBytes(a.fileSize)}</span>
        <button type="button" onClick=${() => onKept(kept.filter((x) => x !== a))} aria-label=${`Remove ${a.fileName}`}>Remove</button>
      </li>`)}
    </ul>` : null}
    <div class="field">
      <label for=${id}>Add files</label>
      <input id=${id} type="file" multiple onChange=${(e) => onFiles([...(e.currentTarget.files || [])])} />
      ${files.length ? html`<p class="hint">${files.map((f) => `${f.name} (${formatBytes(f.size)})`).join(', ')}</p>` : null}
    </div>
  </fieldset>`;
}

/** Which field of a form a save route's refusal belongs to. */
const SAVE_FIELD = {
  'Calendar not found': 'calendarId',
  'Failed to save bias': 'marketId',
};

// ---- calendars and tags ----

/** The user's calendars and tags, read again when the server says they changed. */
function usePlannerData(page) {
  const calendars = useLoad(() => api.listCalendars(), []);
  const tags = useLoad(() => api.listTags(), []);
  useEffect(() => {
    page.subscribe('calendar-updated', () => { calendars.reload(); tags.reload(); });
    page.subscribe('tags-updated', () => tags.reload());
  }, []);
  return { calendars, tags };
}

function CalendarDialog({ calendar, onClose, onSaved }) {
  const [form, setForm] = useState(() => ({ id: calendar ? calendar.id : 0, name: calendar ? calendar.name : '', color: calendar ? calendar.color : api.DEFAULT_COLOR, visible: calendar ? calendar.visible : true }));
  const [errors, setErrors] = useState({});
  const [general, setGeneral] = useState('');
  const [busy, setBusy] = useState(false);
  const set = (k) => (v) => { setForm((f) => ({ ...f, [k]: v })); setErrors((e) => ({ ...e, [k]: '' })); };
  const submit = async (ev) => {
    ev.preventDefault();
    const built = api.calendarBody(form);
    if (built.errors) { setErrors(built.errors); return; }
    setBusy(true);
    const r = await api.saveCalendar(built.body);
    setBusy(false);
    if (r.ok) { onSaved(`Calendar ${built.body.name} saved.`); return; }
    setGeneral(failureText(r));
  };
  return html`<${Dialog} title=${calendar ? `Edit calendar ${calendar.name}` : 'New calendar'} onClose=${onClose}>
    <form class="stack" aria-label="Calendar" onSubmit=${submit} noValidate>
      <${Control} label="Name" value=${form.name} onValue=${set('name')} error=${errors.name} autocomplete="off" />
      <${Control} label="Colour" type="color" value=${form.color} onValue=${set('color')} error=${errors.color} />
      <${Check} label="Shown in the views" checked=${form.visible} onChange=${set('visible')} />
      ${general ? html`<p class="form-status fail" role="alert">${general}</p>` : null}
      <div class="row">
        <button type="submit" class="primary" disabled=${busy}>${general ? 'Try again' : 'Save calendar'}</button>
        <button type="button" onClick=${onClose}>Cancel</button>
      </div>
    </form>
  <//>`;
}

function CalendarsPanel({ calendars, focus, onEdit, onNew, say }) {
  // A switch shows the user's choice while its save is under way, so a
  // redraw before the saved list comes back does not flip it back.
  const [asked, setAsked] = useState({});
  const shown = (c) => (c.id in asked ? asked[c.id] : c.visible);
  const toggle = async (c, visible) => {
    setAsked((a) => ({ ...a, [c.id]: visible }));
    const r = await api.saveCalendar({ id: c.id, name: c.name, color: c.color, visible });
    if (r.ok) return;
    say.fail(failureText(r));
    setAsked((a) => { const { [c.id]: _, ...rest } = a; return rest; });
  };
  // Once the list holds the choice, the list speaks for it again.
  useEffect(() => {
    setAsked((a) => {
      const left = Object.fromEntries(Object.entries(a).filter(([id, v]) => !calendars.some((c) => String(c.id) === id && c.visible === v)));
      return Object.keys(left).length === Object.keys(a).length ? a : left;
    });
  }, [calendars]);
  const remove = async (c) => {
    const r = await api.deleteCalendar(c.id);
    if (r.ok) say.ok(`Calendar ${c.name} deleted with its events and biases.`); else say.fail(failureText(r));
  };
  return html`<section class="card" aria-labelledby="pl-cals">
    <h2 id="pl-cals">Calendars</h2>
    <ul class="planner-cals">
      ${calendars.map((c) => html`<li>
        <label><input type="checkbox" checked=${shown(c)} onChange=${(e) => toggle(c, e.currentTarget.checked)} />
          <span class="planner-swatch" style=${`background:${c.color}`} aria-hidden="true"></span>
          ${focus === c.id ? html`<strong>${c.name}</strong>` : c.name}</label>
        <a href=${`${HOME}/calendar/${c.id}`} data-route="" aria-label=${`Only ${c.name}`}>Only</a>
        <button type="button" onClick=${() => onEdit(c)} aria-label=${`Edit ${c.name}`}>Edit</button>
        <${ConfirmButton} confirmText=${`Delete ${c.name}?`} onConfirm=${() => remove(c)}>Delete<//>
      </li>`)}
    </ul>
    ${focus ? html`<p><a href=${HOME} data-route="">Show all calendars</a></p>` : null}
    <button type="button" onClick=${onNew}>New calendar</button>
  </section>`;
}

function TagsPanel({ calendars, tags, say }) {
  const [form, setForm] = useState({ label: '', color: '#ff7a00', calendarId: calendars[0] ? String(calendars[0].id) : '' });
  const [errors, setErrors] = useState({});
  useEffect(() => {
    if (!calendars.some((c) => String(c.id) === form.calendarId)) setForm((f) => ({ ...f, calendarId: calendars[0] ? String(calendars[0].id) : '' }));
  }, [calendars]);
  const set = (k) => (v) => { setForm((f) => ({ ...f, [k]: v })); setErrors((e) => ({ ...e, [k]: '' })); };
  const submit = async (ev) => {
    ev.preventDefault();
    const built = api.tagBody(form);
    if (built.errors) { setErrors(built.errors); return; }
    const r = await api.saveTag(built.body);
    if (r.ok) { say.ok(`Tag ${built.body.label} added.`); setForm((f) => ({ ...f, label: '' })); } else setErrors({ label: failureText(r) });
  };
  const remove = async (t) => {
    const r = await api.deleteTag(t.id);
    if (r.ok) say.ok(`Tag ${t.label} deleted.`); else say.fail(failureText(r));
  };
  return html`<section class="card" aria-labelledby="pl-tags">
    <h2 id="pl-tags">Tags</h2>
    ${calendars.map((c) => {
      const own = api.tagsOf(tags, c.id);
      return own.length ? html`<h3 class="meta">${c.name}</h3><ul class="planner-tags">
        ${own.map((t) => html`<li><span class="planner-swatch" style=${`background:${t.color}`} aria-hidden="true"></span>${t.label}
          <${ConfirmButton} confirmText=${`Delete ${t.label}?`} onConfirm=${() => remove(t)}>Delete<//></li>`)}
      </ul>` : null;
    })}
    <form class="stack" aria-label="New tag" onSubmit=${submit} noValidate>
      <${Control} label="Tag" value=${form.label} onValue=${set('label')} error=${errors.label} autocomplete="off" />
      <${Control} label="Tag colour" type="color" value=${form.color} onValue=${set('color')} error=${errors.color} />
      <${Control} label="Tag calendar" tag="select" value=${form.calendarId} onValue=${set('calendarId')} error=${errors.calendarId}>
        ${calendars.map((c) => html`<option value=${String(c.id)}>${c.name}</option>`)}
      <//>
      <button type="submit">Add tag</button>
    </form>
  </section>`;
}

// ---- the event and bias dialogs ----

function EventDialog({ event, initial, calendars, tags, onClose, onSaved }) {
  const [form, setForm] = useState(() => api.eventForm(event, initial));
  const [files, setFiles] = useState([]);
  const [errors, setErrors] = useState({});
  const [general, setGeneral] = useState('');
  const [progress, setProgress] = useState(null);
  const job = useRef(null);
  const set = (k) => (v) => { setForm((f) => ({ ...f, [k]: v })); setErrors((e) => ({ ...e, [k]: '' })); };
  const submit = async (ev) => {
    ev.preventDefault();
    const built = api.eventBody(form, tags);
    if (built.errors) { setErrors(built.errors); setGeneral(''); return; }
    setGeneral('');
    setProgress(0);
    job.current = api.saveEvent(built.body, files, setProgress);
    const r = await job.current.promise;
    job.current = null;
    setProgress(null);
    if (r.ok) { onSaved(`Event ${built.body.title} saved.`); return; }
    const field = typeof r.data === 'string' ? SAVE_FIELD[r.data] : undefined;
    if (field === 'calendarId') setErrors({ calendarId: failureText(r) }); else setGeneral(failureText(r));
  };
  const remove = async () => {
    const r = await api.deleteEvent(event.id);
    if (r.ok) onSaved(`Event ${event.title} deleted.`); else setGeneral(failureText(r));
  };
  const sending = progress !== null;
  return html`<${Dialog} title=${event ? `Event ${event.title}` : 'New event'} onClose=${onClose}>
    <form class="stack" aria-label="Event" onSubmit=${submit} noValidate>
      ${event && event.importId ? html`<p class="meta">Imported by an import job; changes stay until the job's events are removed.</p>` : null}
      <${Control} label="Title" value=${form.title} onValue=${set('title')} error=${errors.title} autocomplete="off" />
      <${Control} label="Calendar" tag="select" value=${form.calendarId} onValue=${(v) => { set('calendarId')(v); setForm((f) => ({ ...f, tagIds: [] })); }} error=${errors.calendarId}>
        <option value="">Choose a calendar</option>
        ${calendars.map((c) => html`<option value=${String(c.id)}>${c.name}</option>`)}
      <//>
      <${Control} label="Starts" type="datetime-local" value=${form.start} onValue=${set('start')} error=${errors.start} hint=${`Your time zone: ${api.localZone()}`} />
      <${Control} label="Ends" type="datetime-local" value=${form.end} onValue=${set('end')} error=${errors.end} />
      <${Control} label="Notes" tag="textarea" rows="3" value=${form.notes} onValue=${set('notes')} />
      <${TagPick} tags=${api.tagsOf(tags, form.calendarId)} chosen=${form.tagIds} onChange=${set('tagIds')} />
      <${Attachments} kept=${form.attachments} onKept=${set('attachments')} files=${files} onFiles=${setFiles} />
      ${sending ? html`<${JobProgress} label="Saving" value=${progress} onCancel=${() => job.current && job.current.cancel()} />` : null}
      ${general ? html`<p class="form-status fail" role="alert">${general}</p>` : null}
      <div class="row">
        <button type="submit" class="primary" disabled=${sending}>${general ? 'Try again' : 'Save event'}</button>
        ${event ? html`<${ConfirmButton} confirmText="Delete this event?" onConfirm=${remove}>Delete event<//>` : null}
        <button type="button" onClick=${onClose}>Cancel</button>
      </div>
    </form>
  <//>`;
}

/** The user's markets and timeframes, which a bias names. */
function useMarkets() {
  const [state, setState] = useState(null);
  useEffect(() => {
    Promise.all([loadMarkets(), loadTimeframes()]).then(([m, t]) => {
      setState({
        markets: m.ok && m.data && Array.isArray(m.data.markets) ? m.data.markets : [],
        timeframes: t.ok && Array.isArray(t.data) ? t.data : [],
        error: !m.ok ? failureText(m) : !t.ok ? failureText(t) : '',
      });
    });
  }, []);
  return state;
}

function BiasDialog({ bias, initial, calendars, tags, onClose, onSaved }) {
  const lists = useMarkets();
  const [form, setForm] = useState(() => api.biasForm(bias, initial));
  const [files, setFiles] = useState([]);
  const [errors, setErrors] = useState({});
  const [general, setGeneral] = useState('');
  const [progress, setProgress] = useState(null);
  const job = useRef(null);
  const set = (k) => (v) => { setForm((f) => ({ ...f, [k]: v })); setErrors((e) => ({ ...e, [k]: '' })); };
  const submit = async (ev) => {
    ev.preventDefault();
    const built = api.biasBody(form, { ...(lists || {}), tags });
    if (built.errors) { setErrors(built.errors); setGeneral(''); return; }
    setGeneral('');
    setProgress(0);
    job.current = api.saveBias(built.body, files, setProgress);
    const r = await job.current.promise;
    job.current = null;
    setProgress(null);
    if (r.ok) { onSaved(`Bias for ${api.marketText(built.body.market)} saved.`); return; }
    const field = typeof r.data === 'string' ? SAVE_FIELD[r.data] : undefined;
    if (field) setErrors({ [field]: failureText(r) }); else setGeneral(failureText(r));
  };
  const remove = async () => {
    const r = await api.deleteBias(bias.id);
    if (r.ok) onSaved('Bias deleted.'); else setGeneral(failureText(r));
  };
  const sending = progress !== null;
  let body;
  if (!lists) body = html`<p class="meta" role="status">Loading your markets…</p>`;
  else if (!lists.markets.length || !lists.timeframes.length) {
    body = html`<${EmptyState} title=${lists.markets.length ? 'No timeframe yet' : 'No market yet'}
      action=${html`<a href="/views/markets" data-route="">Open your markets and timeframes</a>`}>A bias is a view on one of your markets in one of your timeframes; add them first.<//>`;
  } else {
    body = html`<form class="stack" aria-label="Market bias" onSubmit=${submit} noValidate>
      ${lists.error ? html`<p class="form-status fail" role="alert">${lists.error}</p>` : null}
      <${Control} label="Day" type="date" value=${form.date} onValue=${set('date')} error=${errors.date} />
      <${Control} label="Calendar" tag="select" value=${form.calendarId} onValue=${(v) => { set('calendarId')(v); setForm((f) => ({ ...f, tagIds: [] })); }} error=${errors.calendarId}>
        <option value="">Choose a calendar</option>
        ${calendars.map((c) => html`<option value=${String(c.id)}>${c.name}</option>`)}
      <//>
      <${Control} label="Market" tag="select" value=${form.marketId} onValue=${set('marketId')} error=${errors.marketId}>
        <option value="">Choose a market</option>
        ${lists.markets.map((m) => html`<option value=${String(m.id)}>${api.marketText(m)}</option>`)}
      <//>
      <${Control} label="Timeframe" tag="select" value=${form.timeframeId} onValue=${set('timeframeId')} error=${errors.timeframeId}>
        <option value="">Choose a timeframe</option>
        ${lists.timeframes.map((t) => html`<option value=${String(t.id)}>${api.timeframeText(t)}</option>`)}
      <//>
      <${Control} label="Direction" tag="select" value=${form.bias} onValue=${set('bias')} error=${errors.bias}>
        ${api.DIRECTIONS.map((d) => html`<option value=${d.value}>${d.label}</option>`)}
      <//>
      <${Control} label="Notes" tag="textarea" rows="3" value=${form.notes} onValue=${set('notes')} />
      <${TagPick} tags=${api.tagsOf(tags, form.calendarId)} chosen=${form.tagIds} onChange=${set('tagIds')} />
      <${Attachments} kept=${form.attachments} onKept=${set('attachments')} files=${files} onFiles=${setFiles} />
      ${sending ? html`<${JobProgress} label="Saving" value=${progress} onCancel=${() => job.current && job.current.cancel()} />` : null}
      ${general ? html`<p class="form-status fail" role="alert">${general}</p>` : null}
      <div class="row">
        <button type="submit" class="primary" disabled=${sending}>${general ? 'Try again' : 'Save bias'}</button>
        ${bias ? html`<${ConfirmButton} confirmText="Delete this bias?" onConfirm=${remove}>Delete bias<//>` : null}
        <button type="button" onClick=${onClose}>Cancel</button>
      </div>
    </form>`;
  }
  return html`<${Dialog} title=${bias ? `Bias ${bias.title}` : 'New market bias'} onClose=${onClose}>${body}<//>`;
}

// ---- the calendar view ----

/**
 * The month, week and day view. `source(start, end)` resolves to the
 * entries of a range (or throws the text to show); `handlers` are read
 * at the time of each call, so the view is made once.
 */
function CalendarView({ source, handlers, reloadOn, phone, viewKey }) {
  const box = useRef(null);
  const cal = useRef(null);
  const latest = useRef(handlers);
  latest.current = handlers;
  useEffect(() => {
    let saved = null;
    try { saved = localStorage.getItem(viewKey); } catch { saved = null; }
    const clock = api.clockOptions(userFormats.time);
    const c = new FullCalendar(box.current, {
      plugins: [dayGridPlugin, timeGridPlugin, interactionPlugin],
      initialView: VIEWS.includes(saved) ? saved : phone ? 'timeGridDay' : 'timeGridWeek',
      timeZone: 'local',
      firstDay: 1,
      headerToolbar: { left: 'prev,next today', center: 'title', right: 'dayGridMonth,timeGridWeek,timeGridDay' },
      // Words, not the library's icon font: readable by everyone, and no font to load.
      buttonIcons: false,
      buttonText: { prev: 'Previous', next: 'Next', today: 'Today', month: 'Month', week: 'Week', day: 'Day' },
      buttonHints: { prev: 'Previous $0', next: 'Next $0', today: 'This $0' },
      allDayText: 'All day',
      height: 'auto',
      slotDuration: '01:00:00',
      snapDuration: '00:30:00',
      scrollTime: '08:00:00',
      nowIndicator: true,
      editable: true,
      eventResizableFromStart: false,
      selectable: true,
      selectMirror: true,
      eventInteractive: true,
      dayMaxEvents: true,
      eventDisplay: 'block',
      eventTimeFormat: clock,
      slotLabelFormat: clock,
      events: (info, ok, fail) => { source(info.start, info.end).then(ok, (err) => fail(err)); },
      datesSet: (info) => { try { localStorage.setItem(viewKey, info.view.type); } catch { /* private mode */ } },
      select: (info) => { c.unselect(); latest.current.onSelect(info); },
      eventClick: (info) => { info.jsEvent.preventDefault(); latest.current.onOpen(info.event.extendedProps); },
      eventDrop: (info) => latest.current.onMove(info),
      eventResize: (info) => latest.current.onMove(info),
      // A month's day is named by its number's link, which leaves out the
      // entries the cell shows; named by its content it reads them too.
      dayCellDidMount: (info) => { info.el.removeAttribute('aria-labelledby'); },
      eventDidMount: (info) => {
        const { kind, record } = info.event.extendedProps;
        const when = kind === 'bias' ? formatDate(`${record.date}T00:00:00`) : `${formatDateTime(record.startDate)} to ${formatDateTime(record.endDate)}`;
        info.el.setAttribute('aria-label', `${info.event.title}, ${when}`);
      },
    });
    cal.current = c;
    c.render();
    return () => { c.destroy(); cal.current = null; };
  }, []);
  useEffect(() => { if (cal.current && reloadOn) cal.current.refetchEvents(); }, [reloadOn]);
  return html`<div class="planner-view"><div ref=${box}></div></div>`;
}

function CalendarPage({ page, params }) {
  const focus = params && params.id ? Number(params.id) : 0;
  const phone = usePhone();
  const { calendars, tags } = usePlannerData(page);
  const [dialog, setDialog] = useState(null);
  const [status, setStatus] = useState(null);
  const [reloadOn, setReloadOn] = useState(0);
  const [filter, setFilter] = useState('');
  const byId = useRef(new Map());
  const filterRef = useRef('');
  const likePast = useRef(false);
  const list = Array.isArray(calendars.data) ? calendars.data : [];
  const tagList = Array.isArray(tags.data) ? tags.data : [];
  const focused = list.find((c) => c.id === focus);
  byId.current = new Map(list.filter((c) => !focus || c.id === focus).map((c) => [c.id, c]));
  const say = { ok: (text) => setStatus({ text }), fail: (text) => setStatus({ text, fail: true }) };
  const refresh = () => setReloadOn((n) => n + 1);
  useEffect(() => {
    ENTRY_EVENTS.forEach((e) => page.subscribe(e, refresh));
    api.listSettings().then((r) => {
      const on = r.ok && api.biasLikePast(r.data);
      if (on !== likePast.current) { likePast.current = on; refresh(); }
    });
  }, []);
  // The view draws again with the calendars' colours and switches.
  useEffect(() => { if (calendars.data) refresh(); }, [calendars.data, focus]);

  const source = async (start, end) => {
    const bodies = api.rangeBodies(start, end, filterRef.current);
    const [ev, bi] = await Promise.all([api.listEvents(bodies.events), api.listBiases(bodies.biases)]);
    if (!ev.ok) { say.fail(failureText(ev)); throw new Error(failureText(ev)); }
    if (!bi.ok) { say.fail(failureText(bi)); throw new Error(failureText(bi)); }
    return [
      ...(ev.data || []).map((e) => api.eventEntry(e, byId.current)),
      ...(bi.data || []).map((b) => api.biasEntry(b, byId.current, { likePast: likePast.current })),
    ].filter(Boolean);
  };
  const defaultCalendar = () => (focused ? focused.id : (list.find((c) => c.visible) || list[0] || {}).id);
  const handlers = {
    onSelect: (info) => setDialog({ kind: 'event', initial: { calendarId: defaultCalendar(), start: info.start, end: info.end } }),
    onOpen: ({ kind, record }) => setDialog({ kind, record }),
    onMove: async (info) => {
      const { record } = info.event.extendedProps;
      const body = api.movedEvent(record, info.event.start, info.event.end);
      setStatus({ text: `Moving ${record.title}…` });
      const r = await api.saveEvent(body, [], null).promise;
      if (r.ok) say.ok(`${record.title} now ${formatDateTime(body.startDate)} to ${formatDateTime(body.endDate)}.`);
      else { info.revert(); say.fail(`${record.title} was not moved: ${failureText(r)}`); }
    },
  };
  const saved = (text) => { setDialog(null); say.ok(text); refresh(); };
  const search = (ev) => { ev.preventDefault(); filterRef.current = filter.trim(); refresh(); };

  const title = focused ? focused.name : 'Planner';
  return html`<div class="page planner-page">
    <${Title} page=${page} text=${title} />
    <${PlannerNav} here="" />
    <${LoadState} state=${calendars} />
    ${calendars.data ? html`<div class="planner-layout">
      <div class="planner-main">
        <div class="planner-tools">
          <button type="button" class="primary" onClick=${() => setDialog({ kind: 'event', initial: { calendarId: defaultCalendar() } })}>New event</button>
          <button type="button" onClick=${() => setDialog({ kind: 'bias', initial: { calendarId: defaultCalendar() } })}>New market bias</button>
          <form class="planner-search" role="search" aria-label="Find entries" onSubmit=${search}>
            <${Control} label="Find in titles and notes (* for any text)" type="search" value=${filter} onValue=${setFilter} />
            <button type="submit">Find</button>
          </form>
        </div>
        <${Status} status=${status} />
        <${CalendarView} source=${source} handlers=${handlers} reloadOn=${reloadOn} phone=${phone} viewKey=${page.userKey('view')} />
        <p class="meta planner-zone">Times in ${api.localZone()}. Drag an event to move it, or its lower edge to change its end; choose a range to add one.</p>
      </div>
      <div class="planner-side">
        <${CalendarsPanel} calendars=${list} focus=${focus} say=${say}
          onEdit=${(c) => setDialog({ kind: 'calendar', record: c })} onNew=${() => setDialog({ kind: 'calendar', record: null })} />
        <${TagsPanel} calendars=${list} tags=${tagList} say=${say} />
      </div>
    </div>` : null}
    ${dialog && dialog.kind === 'event' ? html`<${EventDialog} event=${dialog.record} initial=${dialog.initial} calendars=${list} tags=${tagList}
      onClose=${() => setDialog(null)} onSaved=${saved} />` : null}
    ${dialog && dialog.kind === 'bias' ? html`<${BiasDialog} bias=${dialog.record} initial=${dialog.initial} calendars=${list} tags=${tagList}
      onClose=${() => setDialog(null)} onSaved=${saved} />` : null}
    ${dialog && dialog.kind === 'calendar' ? html`<${CalendarDialog} calendar=${dialog.record}
      onClose=${() => setDialog(null)} onSaved=${(text) => { setDialog(null); say.ok(text); }} />` : null}
  </div>`;
}

// ---- reminder rules ----

function useChannels() {
  const [channels, setChannels] = useState(null);
  useEffect(() => {
    api.listChannels().then((r) => setChannels(r.ok ? api.flattenChannels(r.data) : []));
  }, []);
  return channels;
}

function PatternRow({ index, pattern, errors, onChange, onRemove }) {
  const n = index + 1;
  const set = (k) => (v) => onChange({ ...pattern, [k]: v });
  return html`<div class="planner-pattern" role="group" aria-label=${`Condition ${n}`}>
    <${Control} label=${`Field ${n}`} tag="select" value=${pattern.field} onValue=${set('field')} error=${errors[`pattern${index}.field`]}>
      ${api.PATTERN_FIELDS.map((f) => html`<option value=${f.value}>${f.label}</option>`)}
    <//>
    <${Control} label=${`Test ${n}`} tag="select" value=${pattern.op} onValue=${set('op')} error=${errors[`pattern${index}.op`]}>
      ${api.PATTERN_OPS.map((o) => html`<option value=${o.value}>${o.label}</option>`)}
    <//>
    <${Control} label=${`Text ${n}`} value=${pattern.value} onValue=${set('value')} error=${errors[`pattern${index}.value`]} autocomplete="off" />
    <button type="button" onClick=${onRemove} aria-label=${`Remove condition ${n}`}>Remove</button>
  </div>`;
}

function RuleForm({ rule, channels, onDone, onCancel }) {
  const [form, setForm] = useState(() => api.reminderForm(rule));
  const [errors, setErrors] = useState({});
  const [general, setGeneral] = useState('');
  const [busy, setBusy] = useState(false);
  const set = (k) => (v) => { setForm((f) => ({ ...f, [k]: v })); setErrors((e) => ({ ...e, [k]: '' })); };
  const chooseChannel = (id) => {
    const before = channels.find((c) => String(c.id) === String(form.channelId));
    const next = channels.find((c) => String(c.id) === String(id));
    // An untouched message follows the kind of channel it goes to.
    const untouched = form.message === api.reminderMessage(before && before.type);
    setForm((f) => ({ ...f, channelId: id, message: untouched && next ? api.reminderMessage(next.type) : f.message }));
    setErrors((e) => ({ ...e, channelId: '', message: '' }));
  };
  const setPattern = (i, p) => setForm((f) => ({ ...f, patterns: f.patterns.map((x, j) => (j === i ? p : x)) }));
  const submit = async (ev) => {
    ev.preventDefault();
    const built = api.reminderBody(form, channels);
    if (built.errors) { setErrors(built.errors); setGeneral(''); return; }
    setBusy(true);
    const r = await api.saveReminders([built.body]);
    setBusy(false);
    if (r.ok) { onDone(rule ? 'Reminder saved.' : 'Reminder added.'); return; }
    setGeneral(failureText(r));
  };
  return html`<form class="stack" aria-label=${rule ? 'Edit reminder' : 'New reminder'} onSubmit=${submit} noValidate>
    <div class="row">
      <${Control} label="How long before" inputmode="numeric" value=${form.leadTimeValue} onValue=${set('leadTimeValue')} error=${errors.leadTimeValue} autocomplete="off" />
      <${Control} label="Unit" tag="select" value=${form.leadTimeInterval} onValue=${set('leadTimeInterval')} error=${errors.leadTimeInterval}>
        ${api.LEAD_UNITS.map((u) => html`<option value=${u.value}>${u.label}</option>`)}
      <//>
    </div>
    <fieldset><legend>Which events</legend>
      ${form.patterns.length ? null : html`<p class="meta">Every event of every calendar, until you add a condition.</p>`}
      ${form.patterns.map((p, i) => html`<${PatternRow} index=${i} pattern=${p} errors=${errors}
        onChange=${(x) => setPattern(i, x)} onRemove=${() => setForm((f) => ({ ...f, patterns: f.patterns.filter((_, j) => j !== i) }))} />`)}
      <div><button type="button" onClick=${() => setForm((f) => ({ ...f, patterns: [...f.patterns, { field: 'title', op: 'contains', value: '' }] }))}>Add a condition</button></div>
    </fieldset>
    <${Control} label="Notification channel" tag="select" value=${form.channelId} onValue=${chooseChannel} error=${errors.channelId}>
      <option value="">Choose a channel</option>
      ${channels.map((c) => html`<option value=${String(c.id)}>${c.label} (${c.type})</option>`)}
    <//>
    <${Control} label="Title" value=${form.title} onValue=${set('title')} error=${errors.title} autocomplete="off"
      hint="{{.title}}, {{.start}}, {{.end}} and {{.minutes}} stand for the event's title, start, end and the minutes ahead." />
    <${Control} label="Message" tag="textarea" rows="3" value=${form.message} onValue=${set('message')} error=${errors.message} />
    <${Control} label="Recipient" value=${form.rcpt} onValue=${set('rcpt')} error=${errors.rcpt} autocomplete="off" hint="Only for channels that need one, such as e-mail." />
    <${Check} label="On" checked=${form.enabled} onChange=${set('enabled')} />
    ${general ? html`<p class="form-status fail" role="alert">${general}</p>` : null}
    <div class="row">
      <button type="submit" class="primary" disabled=${busy}>${general ? 'Try again' : 'Save reminder'}</button>
      ${onCancel ? html`<button type="button" onClick=${onCancel}>Cancel</button>` : null}
    </div>
  </form>`;
}

function RemindersPage({ page }) {
  const rules = useLoad(() => api.listReminders(), []);
  const channels = useChannels();
  const [editing, setEditing] = useState(null);
  const [status, setStatus] = useState(null);
  useEffect(() => { page.subscribe('global-reminders-updated', () => rules.reload()); }, []);
  const list = Array.isArray(rules.data) ? rules.data : [];
  const channelName = (r) => {
    const id = r.notificationService && r.notificationService.id;
    const c = (channels || []).find((x) => x.id === id);
    return c ? c.label : (r.notificationService && r.notificationService.name) || 'a channel that is gone';
  };
  const toggle = async (r, on) => {
    const res = await api.saveReminders([{ ...r, enabled: on }]);
    setStatus(res.ok ? { text: on ? 'Reminder switched on.' : 'Reminder switched off.' } : { text: failureText(res), fail: true });
  };
  const remove = async (r) => {
    const res = await api.deleteReminders([r.id]);
    setStatus(res.ok ? { text: 'Reminder deleted.' } : { text: failureText(res), fail: true });
  };
  const done = (text) => { setEditing(null); setStatus({ text }); rules.reload(); };
  return html`<div class="page planner-page">
    <${Title} page=${page} text="Reminders" />
    <${PlannerNav} here="reminders" />
    <p>A reminder sends a message to one of your notification channels a set time before each event that matches it, in every calendar.</p>
    <${Status} status=${status} />
    <${LoadState} state=${rules} />
    ${rules.data && !list.length ? html`<${EmptyState} title="No reminders yet">Add one below: choose how long ahead, which events and the channel.<//>` : null}
    ${list.length ? html`<ul class="planner-rules" aria-label="Reminders">
      ${list.map((r) => html`<li class="card" aria-label=${api.reminderSummary(r)}>
        ${editing === r.id && channels ? html`<${RuleForm} rule=${r} channels=${channels} onDone=${done} onCancel=${() => setEditing(null)} />` : html`
          <p><strong>${api.reminderSummary(r)}</strong></p>
          <p class="meta">To ${channelName(r)}${r.enabled ? '' : ' · off'}</p>
          <div class="row">
            <${Check} label="On" checked=${!!r.enabled} onChange=${(on) => toggle(r, on)} />
            <button type="button" onClick=${() => setEditing(r.id)}>Edit</button>
            <${ConfirmButton} confirmText="Delete this reminder?" onConfirm=${() => remove(r)}>Delete<//>
          </div>`}
      </li>`)}
    </ul>` : null}
    <section class="card" aria-labelledby="pl-new-rule">
      <h2 id="pl-new-rule">New reminder</h2>
      ${channels === null ? html`<p class="meta" role="status">Loading your channels…</p>` : null}
      ${channels && !channels.length ? html`<${EmptyState} title="No notification channel yet"
        action=${html`<a href="/views/admin/notifications" data-route="">Set up a channel</a>`}>Reminders go through one of your notification channels; add one first.<//>` : null}
      ${channels && channels.length ? html`<${RuleForm} key=${list.length} rule=${null} channels=${channels} onDone=${done} />` : null}
    </section>
  </div>`;
}


// ---- import jobs ----

function ImportJobForm({ job, calendars, tags, plugins, onDone, onCancel }) {
  const [form, setForm] = useState(() => api.importJobForm(job, calendars[0] && calendars[0].id));
  const [errors, setErrors] = useState({});
  const [general, setGeneral] = useState('');
  const [busy, setBusy] = useState(false);
  const set = (k) => (v) => { setForm((f) => ({ ...f, [k]: v })); setErrors((e) => ({ ...e, [k]: '' })); };
  const submit = async (ev) => {
    ev.preventDefault();
    const built = api.importJobBody(form, { plugins, tags });
    if (built.errors) { setErrors(built.errors); setGeneral(''); return; }
    setBusy(true);
    const r = await api.saveImportJob(built.body);
    setBusy(false);
    if (r.ok) { onDone(`Import ${built.body.name} saved.`); return; }
    setGeneral(failureText(r));
  };
  return html`<form class="stack" aria-label=${job ? `Edit import ${job.name}` : 'New import'} onSubmit=${submit} noValidate>
    <${Control} label="Name" value=${form.name} onValue=${set('name')} error=${errors.name} autocomplete="off" />
    <${Control} label="Plugin" tag="select" value=${form.pluginRecId} onValue=${set('pluginRecId')} error=${errors.pluginRecId}>
      <option value="">Choose a plugin</option>
      ${plugins.map((p) => html`<option value=${String(p.id)}>${p.name || p.pluginId}</option>`)}
    <//>
    <${Control} label="Calendar" tag="select" value=${form.calendarId} onValue=${(v) => { set('calendarId')(v); setForm((f) => ({ ...f, tagIds: [] })); }} error=${errors.calendarId}>
      <option value="">Choose a calendar</option>
      ${calendars.map((c) => html`<option value=${String(c.id)}>${c.name}</option>`)}
    <//>
    <div class="row">
      <${Control} label="Every (hours)" inputmode="numeric" value=${form.intervalHours} onValue=${set('intervalHours')} error=${errors.intervalHours} autocomplete="off" />
      <${Control} label="Days ahead" inputmode="numeric" value=${form.maxdays} onValue=${set('maxdays')} error=${errors.maxdays} autocomplete="off" />
    </div>
    <${Control} label="Only titles like" value=${form.titlePattern} onValue=${set('titlePattern')} error=${errors.titlePattern} autocomplete="off"
      hint="Optional: * stands for any text, ? for one character, such as *CPI*." />
    <${TagPick} tags=${api.tagsOf(tags, form.calendarId)} chosen=${form.tagIds} onChange=${set('tagIds')} />
    ${job ? html`<${Check} label="On" checked=${form.enabled} onChange=${set('enabled')} />` : null}
    ${general ? html`<p class="form-status fail" role="alert">${general}</p>` : null}
    <div class="row">
      <button type="submit" class="primary" disabled=${busy}>${general ? 'Try again' : 'Save import'}</button>
      ${onCancel ? html`<button type="button" onClick=${onCancel}>Cancel</button>` : null}
    </div>
  </form>`;
}

function ImportsPage({ page }) {
  const { calendars, tags } = usePlannerData(page);
  const jobs = useLoad(() => api.listImportJobs(), []);
  const plugins = useLoad(() => api.listPlugins(), []);
  const [editing, setEditing] = useState(null);
  const [status, setStatus] = useState(null);
  const [busy, setBusy] = useState(0);
  const list = Array.isArray(jobs.data) ? jobs.data : [];
  const cals = Array.isArray(calendars.data) ? calendars.data : [];
  const tagList = Array.isArray(tags.data) ? tags.data : [];
  const importers = api.importPlugins(plugins.data);
  const say = (r, text) => setStatus(r.ok ? { text } : { text: failureText(r), fail: true });
  const run = async (j) => {
    setBusy(j.id);
    setStatus({ text: `Running ${j.name}…` });
    const r = await api.runImportJob(j.id);
    setBusy(0);
    say(r, `${j.name} ran.`);
    jobs.reload();
  };
  const removeEvents = async (j) => say(await api.deleteImportedEvents(j.id), `The events ${j.name} imported are removed; it imports only newer ones from now on.`);
  const remove = async (j) => { const r = await api.deleteImportJob(j.id); say(r, `Import ${j.name} deleted; its events stay.`); jobs.reload(); };
  const done = (text) => { setEditing(null); setStatus({ text }); jobs.reload(); };
  const calName = (id) => (cals.find((c) => c.id === id) || { name: `calendar ${id}` }).name;
  const when = (t) => (t && Date.parse(t) > 0 ? formatDateTime(t) : 'not yet');
  return html`<div class="page planner-page">
    <${Title} page=${page} text="Imports" />
    <${PlannerNav} here="imports" />
    <p>An import fills a calendar with the events an import plugin finds, every few hours, each event once.</p>
    <${Status} status=${status} />
    <${LoadState} state=${jobs} />
    ${list.length ? html`<ul class="planner-rules" aria-label="Imports">
      ${list.map((j) => html`<li class="card" aria-label=${j.name}>
        ${editing === j.id ? html`<${ImportJobForm} job=${j} calendars=${cals} tags=${tagList} plugins=${importers} onDone=${done} onCancel=${() => setEditing(null)} />` : html`
          <h2>${j.name}</h2>
          <p class="meta">${j.pluginId} into ${calName(j.calendarId)} · every ${j.intervalHours} h, ${j.maxdays} days ahead${j.titlePattern ? ` · titles like ${j.titlePattern}` : ''}${j.enabled ? '' : ' · off'}</p>
          <p class="meta">Last run ${when(j.lastRun)} · next ${when(j.nextRun)}</p>
          <div class="row">
            <button type="button" disabled=${busy === j.id} onClick=${() => run(j)}>Run now</button>
            <button type="button" onClick=${() => setEditing(j.id)}>Edit</button>
            <${ConfirmButton} confirmText="Remove its events?" onConfirm=${() => removeEvents(j)}>Remove its events<//>
            <${ConfirmButton} confirmText="Delete this import?" onConfirm=${() => remove(j)}>Delete<//>
          </div>`}
      </li>`)}
    </ul>` : null}
    <section class="card" aria-labelledby="pl-new-import">
      <h2 id="pl-new-import">New import</h2>
      <${LoadState} state=${plugins} waiting="Loading the import plugins…" />
      ${plugins.data && !importers.length ? html`<${EmptyState} title="No import plugin yet"
        action=${html`<a href="/views/plugins" data-route="">Install an import plugin</a>`}>An import plugin reads events from a source, such as an economic calendar; install one for the planner first.<//>` : null}
      ${importers.length && cals.length ? html`<${ImportJobForm} key=${list.length} job=${null} calendars=${cals} tags=${tagList} plugins=${importers} onDone=${done} />` : null}
    </section>
  </div>`;
}

export default {
  pages: [
    { path: '', component: CalendarPage },
    { path: 'calendar/:id', component: CalendarPage },
    { path: 'reminders', component: RemindersPage },
    { path: 'imports', component: ImportsPage },
  ],
};
