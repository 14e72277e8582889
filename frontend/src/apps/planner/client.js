// The planner's routes (under /api/planner) and the pure parts of its
// pages: times between the browser's zone and the server's instants, the
// bodies of calendars, tags, events, market biases and reminder rules
// built from their forms (or the reasons a form is refused), and the
// calendar view's entries made from the stored records.
import { appClient } from '../../shell/client.js';
import { get } from '../../shell/api.js';
import { uploadWithProgress } from '../../ui/components.js';
import { jsonTemplate } from '../../ui/json-template.js';

const api = appClient('planner');

/**
 * @typedef {{ id: number, userId: number, label: string, color: string, calendarId: number }} Tag
 * @typedef {{ id: number, userId: number, visible: boolean, color: string, name: string, tags: Tag[] }} Calendar
 * @typedef {{ fileName: string, fileSize: number, internalName: string, mimeType: string, createdAt: string }} Attachment
 * @typedef {{ id: number, calendarId: number, userId: number, title: string, startDate: string, endDate: string,
 *   notes: string, importId: number, timezone: string, tags: Tag[], attachments: Attachment[] }} PlannerEvent
 * @typedef {{ id: number, userId: number, calendarId: number, marketId: number, market: object,
 *   timeframeId: number, timeframe: object, date: string, bias: string, title: string, notes: string,
 *   tags: Tag[], attachments: Attachment[] }} Bias
 * @typedef {{ field: string, op: string, value: string }} ReminderPattern
 * @typedef {{ id: number, userId: number, enabled: boolean, patterns: ReminderPattern[], leadTimeInterval: string,
 *   leadTimeValue: number, notificationService: { id: number, name: string, type: string,
 *   config: { title: string, message: string, rcpt: string } }, triggeredForEvents: object }} Reminder
 */

// ---- routes ----

/** @returns {Promise<import('../../shell/client.js').Answer<Calendar[]>>} */
export const listCalendars = () => api.post('/calendar/list');
export const saveCalendar = (cal) => api.post('/calendar/save', cal);
export const deleteCalendar = (id) => api.post('/calendar/delete', { id });

/** @returns {Promise<import('../../shell/client.js').Answer<Tag[]>>} */
export const listTags = () => api.post('/tag/list');
export const saveTag = (tag) => api.post('/tag/save', tag);
export const deleteTag = (id) => api.post('/tag/delete', { id });

/** @returns {Promise<import('../../shell/client.js').Answer<PlannerEvent[]>>} */
export const listEvents = (range) => api.post('/event/list', range);
export const deleteEvent = (id) => api.post('/event/delete', { id });

/** @returns {Promise<import('../../shell/client.js').Answer<Bias[]>>} */
export const listBiases = (range) => api.post('/bias/list', range);
export const deleteBias = (id) => api.post('/bias/delete', { id });

/** @returns {Promise<import('../../shell/client.js').Answer<Reminder[]>>} */
export const listReminders = () => api.get('/reminders/list');
export const saveReminders = (reminders) => api.post('/reminders/save', { reminders });
export const deleteReminders = (ids) => api.post('/reminders/delete', { ids });

export const listImportJobs = () => api.post('/import-jobs/list');
export const saveImportJob = (job) => api.post('/import-jobs/save', job);
export const deleteImportJob = (id) => api.post('/import-jobs/delete', { id });
export const runImportJob = (id) => api.post('/import-jobs/run', { id });
export const deleteImportedEvents = (jobId) => api.post('/import-jobs/delete/events', { jobId });
/** The import plugins installed in the planner. */
export const listPlugins = () => api.post('/plugins/list');

/** The user's notification channels, grouped by type. */
export const listChannels = () => get('/api/notification/services');

/** The address of a stored attachment file. */
export const attachmentUrl = (a) => `/api/${api.prefix}/attachment/${encodeURIComponent(a.internalName)}`;

/**
 * Saves an entry with its new files as the multipart form the two save
 * routes read: the record as JSON text in `field`, each file as a part.
 * Returns { promise, cancel }; the promise resolves to an Answer.
 */
function saveWithFiles(path, field, record, files, onProgress) {
  const form = new FormData();
  form.append(field, JSON.stringify(record));
  (files || []).forEach((f, i) => form.append(`file${i}`, f, f.name));
  return uploadWithProgress(`/api/${api.prefix}${path}`, form, onProgress);
}
export const saveEvent = (event, files, onProgress) => saveWithFiles('/event/save', 'event', event, files, onProgress);
export const saveBias = (bias, files, onProgress) => saveWithFiles('/bias/save', 'bias', bias, files, onProgress);

// ---- times ----

const pad = (n) => String(n).padStart(2, '0');

/** The browser's time zone, in which the pages show and take times. */
export const localZone = () => {
  try { return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC'; } catch { return 'UTC'; }
};

/** A Date as the text of a datetime-local input (local time, minutes). */
export function toLocalInput(value) {
  const d = value instanceof Date ? value : new Date(value);
  if (Number.isNaN(d.getTime())) return '';
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

/** The Date of a datetime-local input's text in local time; null when it is no such time. */
export function fromLocalInput(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})$/.exec(String(text || '').trim());
  if (!m) return null;
  const [y, mo, d, h, mi] = m.slice(1).map(Number);
  const date = new Date(y, mo - 1, d, h, mi);
  // new Date rolls 31 February over into March: such a day is no day.
  if (date.getFullYear() !== y || date.getMonth() !== mo - 1 || date.getDate() !== d) return null;
  if (h > 23 || mi > 59) return null;
  return date;
}

/** A Date as a day text YYYY-MM-DD of its local day. */
export const localDay = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;

/** Whether `text` is a day YYYY-MM-DD that exists. */
export function isDay(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text || ''));
  if (!m) return false;
  const d = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
  return d.getUTCFullYear() === Number(m[1]) && d.getUTCMonth() === Number(m[2]) - 1 && d.getUTCDate() === Number(m[3]);
}

const DAY_MS = 86400000;

/**
 * The bodies of the two list routes for the view's range [start, end).
 * Events are asked for by their instants; a bias by the UTC day its date
 * is stored as, so its range takes a day more on each side: a day of the
 * view begins on the previous UTC day east of Greenwich and ends on the
 * next one west of it.
 */
export function rangeBodies(start, end, quickFilter = '') {
  const from = new Date(start).toISOString();
  const to = new Date(new Date(end).getTime() - 1).toISOString();
  return {
    events: { from, to, quickFilter, tagFilter: [] },
    biases: {
      from: new Date(new Date(start).getTime() - DAY_MS).toISOString(),
      to: new Date(new Date(end).getTime() + DAY_MS).toISOString(),
      quickFilter,
      tagFilter: [],
    },
  };
}

/**
 * The clock options of the calendar view from the user's time pattern:
 * a 24-hour pattern (H or HH) shows 14:30, any other 2:30 PM.
 */
export function clockOptions(timePattern) {
  const p = String(timePattern || 'HH:mm');
  const hour12 = !/H/.test(p);
  return { hour: hour12 ? 'numeric' : '2-digit', minute: '2-digit', hour12, meridiem: hour12 ? 'short' : false };
}

// ---- calendars and tags ----

const COLOR = /^#[0-9a-f]{6}$/i;
export const DEFAULT_COLOR = '#1c56df';

/** The body of a calendar save, or { errors }. */
export function calendarBody(form) {
  const errors = {};
  const name = String(form.name || '').trim();
  if (!name) errors.name = 'Give the calendar a name.';
  else if (name.length > 100) errors.name = 'At most 100 characters.';
  const color = String(form.color || '').trim();
  if (!COLOR.test(color)) errors.color = 'Choose a colour.';
  if (Object.keys(errors).length) return { errors };
  return { body: { id: Number(form.id) || 0, name, color, visible: form.visible !== false } };
}

/** The body of a tag save, or { errors }. A tag belongs to one calendar. */
export function tagBody(form) {
  const errors = {};
  const label = String(form.label || '').trim();
  if (!label) errors.label = 'Give the tag a name.';
  else if (label.length > 60) errors.label = 'At most 60 characters.';
  const color = String(form.color || '').trim();
  if (!COLOR.test(color)) errors.color = 'Choose a colour.';
  const calendarId = Number(form.calendarId) || 0;
  if (!calendarId) errors.calendarId = 'Choose a calendar.';
  if (Object.keys(errors).length) return { errors };
  return { body: { id: Number(form.id) || 0, label, color, calendarId } };
}

/** The tags that belong to the calendar `calendarId`. */
export const tagsOf = (tags, calendarId) => (tags || []).filter((t) => t.calendarId === Number(calendarId));

// ---- events ----

/** The form of a stored event (or of a new one from a chosen range). */
export function eventForm(ev, { calendarId, start, end } = {}) {
  if (ev) {
    return {
      id: ev.id, calendarId: String(ev.calendarId), title: ev.title || '', notes: ev.notes || '',
      start: toLocalInput(ev.startDate), end: toLocalInput(ev.endDate), tagIds: (ev.tags || []).map((t) => t.id),
      attachments: ev.attachments || [], importId: ev.importId || 0,
    };
  }
  const s = start ? new Date(start) : nextHour(new Date());
  const e = end ? new Date(end) : new Date(s.getTime() + 3600000);
  return { id: 0, calendarId: calendarId ? String(calendarId) : '', title: '', notes: '', start: toLocalInput(s), end: toLocalInput(e), tagIds: [], attachments: [], importId: 0 };
}

function nextHour(now) {
  const d = new Date(now);
  d.setMinutes(0, 0, 0);
  d.setHours(d.getHours() + 1);
  return d;
}

/**
 * The body of an event save from its form, or { errors }. `tags` is the
 * user's tag list: only tags of the chosen calendar are linked. The event
 * keeps the attachments the form still lists (the server drops the
 * others' files) and the browser's zone.
 */
export function eventBody(form, tags, zone = localZone()) {
  const errors = {};
  const title = String(form.title || '').trim();
  if (!title) errors.title = 'Give the event a title.';
  else if (title.length > 200) errors.title = 'At most 200 characters.';
  const calendarId = Number(form.calendarId) || 0;
  if (!calendarId) errors.calendarId = 'Choose a calendar.';
  const start = fromLocalInput(form.start);
  if (!start) errors.start = 'Enter the start as a date and a time.';
  const end = fromLocalInput(form.end);
  if (!end) errors.end = 'Enter the end as a date and a time.';
  else if (start && end < start) errors.end = 'The end lies before the start.';
  if (Object.keys(errors).length) return { errors };
  const chosen = new Set((form.tagIds || []).map(Number));
  return {
    body: {
      id: Number(form.id) || 0,
      calendarId,
      title,
      notes: String(form.notes || ''),
      startDate: start.toISOString(),
      endDate: end.toISOString(),
      timezone: zone,
      importId: Number(form.importId) || 0,
      tags: tagsOf(tags, calendarId).filter((t) => chosen.has(t.id)),
      attachments: form.attachments || [],
    },
  };
}

/**
 * The stored event with new times after it was dragged or resized in the
 * view. A view drops the end of an event as long as its default length;
 * such an event keeps its own length.
 */
export function movedEvent(ev, start, end) {
  const s = new Date(start);
  const length = new Date(ev.endDate).getTime() - new Date(ev.startDate).getTime();
  const e = end ? new Date(end) : new Date(s.getTime() + Math.max(0, length));
  return {
    ...ev,
    startDate: s.toISOString(),
    endDate: e.toISOString(),
    tags: ev.tags || [],
    attachments: ev.attachments || [],
  };
}

const atMidnight = (d) => d.getHours() === 0 && d.getMinutes() === 0 && d.getSeconds() === 0 && d.getMilliseconds() === 0;

/**
 * A stored event as an entry of the calendar view: an event from one
 * local midnight to a later one fills whole days. Events of calendars
 * not shown are left out.
 */
export function eventEntry(ev, calendarsById) {
  const cal = calendarsById.get(ev.calendarId);
  if (!cal || cal.visible === false) return null;
  const start = new Date(ev.startDate);
  const end = new Date(ev.endDate);
  const allDay = atMidnight(start) && atMidnight(end) && end > start;
  return {
    id: `event:${ev.id}`,
    title: ev.title,
    start,
    end: end > start ? end : null,
    allDay,
    backgroundColor: cal.color,
    borderColor: cal.color,
    textColor: textOn(cal.color),
    classNames: ev.importId ? ['planner-event', 'imported'] : ['planner-event'],
    extendedProps: { kind: 'event', record: ev },
  };
}

/** Black or white text, whichever reads better on `color` (#rrggbb). */
export function textOn(color) {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(String(color || ''));
  if (!m) return '#ffffff';
  const lin = (h) => {
    const c = parseInt(h, 16) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  const lum = 0.2126 * lin(m[1]) + 0.7152 * lin(m[2]) + 0.0722 * lin(m[3]);
  // Contrast against white is 1.05 / (lum + 0.05), against black (lum + 0.05) / 0.05.
  return 1.05 / (lum + 0.05) >= (lum + 0.05) / 0.05 ? '#ffffff' : '#000000';
}

// ---- market biases ----

/** The directions a bias can take, with their colours in the view. */
export const DIRECTIONS = [
  { value: 'bullish', label: 'Bullish', color: '#1d6b35' },
  { value: 'bearish', label: 'Bearish', color: '#a4180f' },
  { value: 'neutral', label: 'Neutral', color: '#55505a' },
];

/** A timeframe as its count and letter: 15m, 4h, 1D. */
export const timeframeText = (tf) => (tf && tf.unit ? `${tf.value}${tf.unit}` : '');
/** A market's name for a list. */
export const marketText = (m) => (m ? m.label || m.symbol || `Market ${m.id}` : '');

/** The form of a stored bias, or of a new one for `day`. */
export function biasForm(b, { calendarId, day } = {}) {
  if (b) {
    return {
      id: b.id, calendarId: String(b.calendarId), date: b.date || '', marketId: String(b.marketId || ''),
      timeframeId: String(b.timeframeId || ''), bias: b.bias || '', notes: b.notes || '',
      tagIds: (b.tags || []).map((t) => t.id), attachments: b.attachments || [],
    };
  }
  return { id: 0, calendarId: calendarId ? String(calendarId) : '', date: day || localDay(new Date()), marketId: '', timeframeId: '', bias: 'bullish', notes: '', tagIds: [], attachments: [] };
}

/**
 * The body of a bias save, or { errors }. The server makes the title of
 * the market, the timeframe and the direction, so the body carries the
 * user's market and timeframe records as they were listed.
 */
export function biasBody(form, { markets, timeframes, tags }) {
  const errors = {};
  const calendarId = Number(form.calendarId) || 0;
  if (!calendarId) errors.calendarId = 'Choose a calendar.';
  const date = String(form.date || '').trim();
  if (!isDay(date)) errors.date = 'Enter the day as YYYY-MM-DD.';
  const market = (markets || []).find((m) => String(m.id) === String(form.marketId));
  if (!market) errors.marketId = 'Choose a market.';
  const timeframe = (timeframes || []).find((t) => String(t.id) === String(form.timeframeId));
  if (!timeframe) errors.timeframeId = 'Choose a timeframe.';
  const bias = String(form.bias || '').trim();
  if (!bias) errors.bias = 'Choose the direction.';
  if (Object.keys(errors).length) return { errors };
  const chosen = new Set((form.tagIds || []).map(Number));
  return {
    body: {
      id: Number(form.id) || 0,
      calendarId,
      date,
      marketId: market.id,
      market,
      timeframeId: timeframe.id,
      timeframe,
      bias,
      notes: String(form.notes || ''),
      tags: tagsOf(tags, calendarId).filter((t) => chosen.has(t.id)),
      attachments: form.attachments || [],
    },
  };
}

/** The user's settings (GET /api/settings), where the views' display option lives. */
export const listSettings = () => get('/api/settings');
export const LIKE_PAST_KEY = 'bias.formatLikePastEvents';

/** Whether past biases take the look of past events (the user's setting; off unless set). */
export function biasLikePast(settings) {
  const s = (Array.isArray(settings) ? settings : []).find((x) => x && x.appId === 'brimel_planner'
    && (x.key === LIKE_PAST_KEY || x.key === `brimel_planner.${LIKE_PAST_KEY}`));
  return !!s && (s.value ?? s.default) === true;
}

/**
 * A stored bias as an all-day entry of the calendar view on its day.
 * Unless `likePast`, a bias keeps its look when its day has passed.
 */
export function biasEntry(b, calendarsById, { likePast = false } = {}) {
  const cal = calendarsById.get(b.calendarId);
  if (!cal || cal.visible === false || !isDay(b.date)) return null;
  const dir = DIRECTIONS.find((d) => d.value === b.bias);
  const color = dir ? dir.color : '#55505a';
  return {
    id: `bias:${b.id}`,
    title: `Bias: ${b.title || b.bias}`,
    start: b.date,
    allDay: true,
    editable: false,
    backgroundColor: color,
    borderColor: cal.color,
    textColor: '#ffffff',
    classNames: ['planner-bias', `bias-${dir ? dir.value : 'other'}`, ...(likePast ? [] : ['keeps-look'])],
    extendedProps: { kind: 'bias', record: b },
  };
}

// ---- reminder rules ----

/** The lead-time units the server reads. */
export const LEAD_UNITS = [
  { value: 'm', label: 'minutes', one: 'minute' },
  { value: 'h', label: 'hours', one: 'hour' },
  { value: 's', label: 'seconds', one: 'second' },
];
export const PATTERN_FIELDS = [{ value: 'title', label: 'Title' }, { value: 'description', label: 'Notes' }];
export const PATTERN_OPS = [{ value: 'contains', label: 'contains' }, { value: 'equals', label: 'equals' }];

export const REMINDER_TITLE = 'Soon: {{.title}}';
export const REMINDER_MESSAGE = '{{.title}} starts in {{.minutes}} minutes.';
export const REMINDER_WEBHOOK_MESSAGE = '{"event": "{{.title}}", "start": "{{.start}}", "minutes": {{.minutes}}}';
/** The message template a channel of `type` starts with. */
export const reminderMessage = (type) => (type === 'webhook' ? REMINDER_WEBHOOK_MESSAGE : REMINDER_MESSAGE);

const MAX_TEXT = 500;
const MAX_LEAD = 1000000;

/** The channels of /api/notification/services (grouped by type) as one list. */
export function flattenChannels(byType) {
  if (!byType || typeof byType !== 'object') return [];
  return Object.entries(byType).flatMap(([type, list]) => (Array.isArray(list) ? list : [])
    .filter((c) => c && c.id)
    .map((c) => ({ id: c.id, label: c.label || `${type} ${c.id}`, type: c.type || type })));
}

export { jsonTemplate };

/** The form of a stored rule, or of a new one. */
export function reminderForm(r) {
  if (!r) {
    return { id: 0, enabled: true, leadTimeValue: '15', leadTimeInterval: 'm', channelId: '', title: REMINDER_TITLE, message: REMINDER_MESSAGE, rcpt: '', patterns: [], triggeredForEvents: null };
  }
  const svc = r.notificationService || {};
  const tpl = svc.config || {};
  return {
    id: r.id,
    enabled: !!r.enabled,
    leadTimeValue: String(r.leadTimeValue ?? 0),
    leadTimeInterval: r.leadTimeInterval || 'm',
    channelId: svc.id ? String(svc.id) : '',
    title: tpl.title ?? '',
    message: tpl.message ?? '',
    rcpt: tpl.rcpt || '',
    patterns: (r.patterns || []).map((p) => ({ field: p.field, op: p.op, value: p.value || '' })),
    triggeredForEvents: r.triggeredForEvents ?? null,
  };
}

/**
 * The stored rule of a reminder form, or { errors } naming the fields to
 * correct (a pattern's fields as pattern<i>.value and so on). The rule
 * keeps what the server stores for the client as it was.
 */
export function reminderBody(form, channels) {
  const errors = {};
  const leadText = String(form.leadTimeValue ?? '').trim();
  const lead = /^\d+$/.test(leadText) ? Number(leadText) : NaN;
  if (!(lead >= 0 && lead <= MAX_LEAD)) errors.leadTimeValue = 'Enter a whole number, 0 or more.';
  if (!LEAD_UNITS.some((u) => u.value === form.leadTimeInterval)) errors.leadTimeInterval = 'Choose a unit.';
  const channel = (channels || []).find((c) => String(c.id) === String(form.channelId));
  if (!channel) errors.channelId = 'Choose the channel the reminders go to.';
  const title = String(form.title ?? '');
  if (title.length > MAX_TEXT) errors.title = `At most ${MAX_TEXT} characters.`;
  const message = String(form.message ?? '');
  if (!message.trim()) errors.message = 'Write the message the channel gets.';
  else if (message.length > MAX_TEXT) errors.message = `At most ${MAX_TEXT} characters.`;
  else if (channel && channel.type === 'webhook' && !jsonTemplate(message)) errors.message = 'A webhook sends this as its JSON body: write a JSON object.';
  const rcpt = String(form.rcpt || '').trim();
  if (rcpt.length > MAX_TEXT) errors.rcpt = `At most ${MAX_TEXT} characters.`;
  const patterns = (form.patterns || []).map((p, i) => {
    if (!PATTERN_FIELDS.some((f) => f.value === p.field)) errors[`pattern${i}.field`] = 'Choose what to test.';
    if (!PATTERN_OPS.some((o) => o.value === p.op)) errors[`pattern${i}.op`] = 'Choose how to compare.';
    const value = String(p.value || '');
    if (!value.trim()) errors[`pattern${i}.value`] = 'Enter the text to look for.';
    return { field: p.field, op: p.op, value };
  });
  if (Object.keys(errors).length) return { errors };
  return {
    body: {
      id: Number(form.id) || 0,
      enabled: form.enabled !== false,
      patterns,
      leadTimeValue: lead,
      leadTimeInterval: form.leadTimeInterval,
      notificationService: { id: channel.id, name: channel.label, type: channel.type, config: { title, message, rcpt } },
      triggeredForEvents: form.triggeredForEvents ?? null,
    },
  };
}

/**
 * A rule in one line: "15 minutes before events whose title contains
 * “CPI”", "When every event starts".
 */
export function reminderSummary(r) {
  const unit = LEAD_UNITS.find((u) => u.value === r.leadTimeInterval);
  const n = Number(r.leadTimeValue) || 0;
  const pats = (r.patterns || []).map((p) => {
    const field = (PATTERN_FIELDS.find((f) => f.value === p.field) || { label: p.field }).label.toLowerCase();
    return `${field} ${p.op} “${p.value}”`;
  });
  if (n === 0) return pats.length ? `When an event whose ${pats.join(' and ')} starts` : 'When every event starts';
  const lead = `${n} ${unit ? (n === 1 ? unit.one : unit.label) : r.leadTimeInterval} before`;
  return pats.length ? `${lead} events whose ${pats.join(' and ')}` : `${lead} every event`;
}

// ---- import jobs ----

/** The installed plugins that import events (their category is "Import"). */
export const importPlugins = (list) => (Array.isArray(list) ? list.filter((p) => p && String(p.category).toLowerCase() === 'import') : []);

const WHOLE = /^\d{1,6}$/;

/** The form of a stored import job, or of a new one. */
export function importJobForm(job, calendarId) {
  if (!job) return { id: 0, name: '', calendarId: calendarId ? String(calendarId) : '', pluginRecId: '', intervalHours: '24', maxdays: '7', titlePattern: '', tagIds: [], enabled: true };
  return {
    ...job,
    calendarId: String(job.calendarId || ''),
    pluginRecId: String(job.pluginRecId || ''),
    intervalHours: String(job.intervalHours ?? ''),
    maxdays: String(job.maxdays ?? ''),
    titlePattern: job.titlePattern || '',
    tagIds: (job.tags || []).map((t) => t.id),
  };
}

/**
 * The body of an import job save, or { errors }. The job names the plugin
 * both by its record and by its plugin ID; the fields the server keeps
 * for a job (its runs, its threshold) go back as they were.
 */
export function importJobBody(form, { plugins, tags }) {
  const errors = {};
  const name = String(form.name || '').trim();
  if (!name) errors.name = 'Name the import.';
  else if (name.length > 100) errors.name = 'At most 100 characters.';
  const calendarId = Number(form.calendarId) || 0;
  if (!calendarId) errors.calendarId = 'Choose the calendar the events go to.';
  const plugin = (plugins || []).find((p) => String(p.id) === String(form.pluginRecId));
  if (!plugin) errors.pluginRecId = 'Choose an import plugin.';
  const hours = String(form.intervalHours ?? '').trim();
  if (!WHOLE.test(hours) || Number(hours) < 1) errors.intervalHours = 'Whole hours, 1 or more.';
  const days = String(form.maxdays ?? '').trim();
  if (!WHOLE.test(days) || Number(days) < 1) errors.maxdays = 'Whole days, 1 or more.';
  const titlePattern = String(form.titlePattern || '').trim();
  if (titlePattern.length > 200) errors.titlePattern = 'At most 200 characters.';
  if (Object.keys(errors).length) return { errors };
  const chosen = new Set((form.tagIds || []).map(Number));
  const { tagIds, ...kept } = form;
  return {
    body: {
      ...kept,
      id: Number(form.id) || 0,
      name,
      calendarId,
      pluginRecId: plugin.id,
      pluginId: plugin.pluginId,
      intervalHours: Number(hours),
      maxdays: Number(days),
      titlePattern,
      enabled: form.enabled !== false,
      tags: tagsOf(tags, calendarId).filter((t) => chosen.has(t.id)),
    },
  };
}
