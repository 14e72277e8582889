// The dashboard's routes (under /api/dashboard) and the pure parts of its
// page: the widget grid's layout (add, move, resize, remove), the
// configurations of the session bell and of candle-close alerts, and the
// reading of custom session lines the way the server reads them.
import { appClient } from '../../shell/client.js';
import { get } from '../../shell/api.js';
import { jsonTemplate } from '../../ui/json-template.js';

const api = appClient('dashboard');

/**
 * @typedef {{ id: number, userId?: number, type: string, x: number, y: number, w: number, h: number,
 *   config: object }} Widget
 * @typedef {{ isOpen: boolean, nextEvent: string, nextEventTime: string }} SessionStatus
 */

/** @returns {Promise<import('../../shell/client.js').Answer<Widget[]>>} */
export const listWidgets = () => api.get('/widgets');
/** @returns {Promise<import('../../shell/client.js').Answer<Widget>>} the saved widget with its ID */
export const saveWidget = (widget) => api.post('/widget/save', widget);
export const deleteWidget = (widgetId) => api.post('/widget/delete', { widgetId });
export const loadGrid = () => api.get('/grid/load');
export const saveGrid = (settings) => api.post('/grid/save', { settings });
/** @returns {Promise<import('../../shell/client.js').Answer<SessionStatus>>} */
export const sessionStatus = (session, customSession) => api.post('/session-bell/status', { session, customSession });
/** The user's notification channels, by type. */
export const listChannels = () => get('/api/notification/services');
/** The user's timeframes. */
export const listTimeframes = () => get('/api/timeframes');

/** The push that carries a candle-close widget after its alerts fired. */
export const ALERTS_UPDATED = 'candle-alerts-updated';

// ---- the grid ----

/** Columns of the grid, and the bounds of a widget's size in cells. */
export const COLUMNS = 12;
export const MIN_W = 2;
export const MIN_H = 2;
export const MAX_H = 12;

/** The kinds a user can add, with the size a new one gets. */
export const KINDS = [
  { type: 'candleCloseAlert', label: 'Candle-close alerts', w: 4, h: 4 },
  // A bell starts on the New York Stock Exchange, so it rings from the start.
  { type: 'sessionBell', label: 'Market session bell', w: 4, h: 3, config: { session: 'nyse', customSessionTitle: '', customSession: [], reminders: [] } },
  { type: 'aiJob', label: 'AI job', w: 6, h: 5 },
  { type: 'stakingPayouts', label: 'Staking payouts', w: 6, h: 5 },
  { type: 'note', label: 'Note', w: 3, h: 3 },
];
export const kindLabel = (type) => (KINDS.find((k) => k.type === type) || { label: type }).label;

const int = (v, d) => (Number.isFinite(Number(v)) ? Math.trunc(Number(v)) : d);
const clamp = (v, lo, hi) => Math.max(lo, Math.min(hi, v));

/** A widget's cells brought inside the grid (as stored rows may hold anything). */
export function normalize(item) {
  const w = clamp(int(item.w, MIN_W), MIN_W, COLUMNS);
  const h = clamp(int(item.h, MIN_H), MIN_H, MAX_H);
  return { ...item, w, h, x: clamp(int(item.x, 0), 0, COLUMNS - w), y: Math.max(0, int(item.y, 0)) };
}

const overlaps = (a, b) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;

/** The widgets in reading order: by row, then by column (the order on a phone). */
export const readingOrder = (layout) => [...layout].sort((a, b) => a.y - b.y || a.x - b.x || a.id - b.id);

/** The first free place (top row first, then leftmost) of a w x h widget. */
export function freePlace(layout, w, h) {
  const cells = layout.map(normalize);
  for (let y = 0; ; y += 1) {
    for (let x = 0; x + w <= COLUMNS; x += 1) {
      const spot = { x, y, w, h };
      if (!cells.some((c) => overlaps(c, spot))) return { x, y };
    }
  }
}

/**
 * Pushes every widget that overlaps `fixed` (the one the user moved or
 * resized) down below it, and so on for what those land on, so no two
 * widgets share a cell. The widget at `fixedId` stays where it is.
 */
function settle(layout, fixedId) {
  const out = layout.map((c) => ({ ...c }));
  const queue = [out.find((c) => c.id === fixedId)];
  while (queue.length) {
    const top = queue.shift();
    for (const c of readingOrder(out)) {
      if (c === top || c.id === fixedId || !overlaps(c, top)) continue;
      c.y = top.y + top.h;
      queue.push(c);
    }
  }
  return out;
}

/** The layout with a new widget of `type` at the first free place; its id is `tempId`. */
export function addWidget(layout, type, tempId) {
  const kind = KINDS.find((k) => k.type === type) || { w: 3, h: 3 };
  const config = structuredClone(kind.config || {});
  const at = freePlace(layout, kind.w, kind.h);
  return [...layout, { id: tempId, type, x: at.x, y: at.y, w: kind.w, h: kind.h, config }];
}

/** The layout with widget `id` moved by (dx, dy) cells, kept inside the grid. */
export function moveWidget(layout, id, dx, dy) {
  const moved = layout.map((c) => {
    if (c.id !== id) return c;
    const n = normalize(c);
    return { ...n, x: clamp(n.x + dx, 0, COLUMNS - n.w), y: Math.max(0, n.y + dy) };
  });
  return settle(moved, id);
}

/** The layout with widget `id` grown or shrunk by (dw, dh) cells, kept inside the grid. */
export function resizeWidget(layout, id, dw, dh) {
  const resized = layout.map((c) => {
    if (c.id !== id) return c;
    const n = normalize(c);
    return { ...n, w: clamp(n.w + dw, MIN_W, COLUMNS - n.x), h: clamp(n.h + dh, MIN_H, MAX_H) };
  });
  return settle(resized, id);
}

/** The layout without widget `id`. */
export const removeWidget = (layout, id) => layout.filter((c) => c.id !== id);

/** The widgets of `after` whose place or size differs from `before` (those to save). */
export function changedCells(before, after) {
  const old = new Map(before.map((c) => [c.id, c]));
  return after.filter((c) => {
    const o = old.get(c.id);
    return !o || o.x !== c.x || o.y !== c.y || o.w !== c.w || o.h !== c.h;
  });
}

// ---- candle-close alerts ----

export const ALERT_MODES = [
  { value: 'repeating', label: 'Every candle' },
  { value: 'once', label: 'Once' },
  { value: 'off', label: 'Off' },
];
/** The longest lead the page takes: a week, in minutes. */
export const MAX_LEAD_MINUTES = 7 * 24 * 60;
export const DEFAULT_TITLE = 'Candle close {{.timeframe}}';
export const DEFAULT_MESSAGE = '{{.message}}';
/** A webhook posts the message as its JSON body, so its template is JSON. */
export const WEBHOOK_MESSAGE = '{"timeframe": "{{.timeframe}}", "message": "{{.message}}", "mode": "{{.mode}}"}';
/** The message template a channel of `type` starts with. */
export const defaultMessage = (type) => (type === 'webhook' ? WEBHOOK_MESSAGE : DEFAULT_MESSAGE);
const MAX_TEXT = 500;

/** A timeframe as its count and letter: 15m, 4h, 1D. */
export const timeframeText = (tf) => (tf ? `${tf.value}${tf.unit}` : '');

/** The channels of /api/notification/services (grouped by type) as one list. */
export function flattenChannels(byType) {
  if (!byType || typeof byType !== 'object') return [];
  return Object.entries(byType).flatMap(([type, list]) => (Array.isArray(list) ? list : [])
    .filter((c) => c && c.id)
    .map((c) => ({ id: c.id, label: c.label || `${type} ${c.id}`, type: c.type || type })));
}

/**
 * The stored configuration of a candle-close widget from its form, or
 * { errors } naming the fields to correct. `form`: channelId, title,
 * message, rcpt, alerts [{ timeframeId, leadTimeValue (text), message,
 * mode, lastTriggerTime }]. `channels` from flattenChannels; `timeframes`
 * the user's list. An alert keeps its last trigger time, so editing a
 * widget does not send a reminder again for a close already notified.
 */
export function candleAlertConfig(form, channels, timeframes) {
  const errors = {};
  const channel = channels.find((c) => String(c.id) === String(form.channelId));
  if (!channel) errors.channelId = 'Choose the channel the reminders go to.';
  const title = String(form.title ?? DEFAULT_TITLE);
  if (title.length > MAX_TEXT) errors.title = `At most ${MAX_TEXT} characters.`;
  const message = String(form.message ?? defaultMessage(channel && channel.type));
  if (message.length > MAX_TEXT) errors.message = `At most ${MAX_TEXT} characters.`;
  else if (channel && channel.type === 'webhook' && message && !jsonTemplate(message)) errors.message = 'A webhook sends this as its JSON body: write a JSON object.';
  const rcpt = String(form.rcpt || '').trim();
  if (rcpt.length > MAX_TEXT) errors.rcpt = `At most ${MAX_TEXT} characters.`;
  const alerts = (form.alerts || []).map((a, i) => {
    const tf = timeframes.find((t) => String(t.id) === String(a.timeframeId));
    if (!tf) errors[`alert${i}.timeframeId`] = 'Choose a timeframe.';
    const leadText = String(a.leadTimeValue ?? '').trim();
    const lead = /^\d+$/.test(leadText) ? Number(leadText) : NaN;
    if (!(lead >= 0 && lead <= MAX_LEAD_MINUTES)) errors[`alert${i}.leadTimeValue`] = `Whole minutes from 0 to ${MAX_LEAD_MINUTES}.`;
    const mode = ALERT_MODES.some((m) => m.value === a.mode) ? a.mode : null;
    if (!mode) errors[`alert${i}.mode`] = 'Choose how often.';
    const text = String(a.message || '');
    if (text.length > MAX_TEXT) errors[`alert${i}.message`] = `At most ${MAX_TEXT} characters.`;
    return {
      leadTimeValue: lead,
      timeframeId: tf ? tf.id : 0,
      timeframe: tf ? { value: tf.value, unit: tf.unit } : null,
      message: text,
      mode,
      ...(a.lastTriggerTime ? { lastTriggerTime: a.lastTriggerTime } : {}),
    };
  });
  if (!alerts.length) errors.alerts = 'Add at least one alert.';
  if (Object.keys(errors).length) return { errors };
  return {
    config: {
      notificationService: { id: channel.id, name: channel.label, type: channel.type, config: { title, message, rcpt } },
      alerts,
    },
  };
}

export { jsonTemplate };

/** The form of a stored candle-close configuration (the inverse of candleAlertConfig). */
export function candleAlertForm(config) {
  const c = config && typeof config === 'object' ? config : {};
  const svc = c.notificationService || {};
  const tpl = svc.config || {};
  return {
    channelId: svc.id ? String(svc.id) : '',
    title: tpl.title ?? DEFAULT_TITLE,
    message: tpl.message ?? DEFAULT_MESSAGE,
    rcpt: tpl.rcpt || '',
    alerts: (Array.isArray(c.alerts) ? c.alerts : []).map((a) => ({
      timeframeId: a.timeframeId ? String(a.timeframeId) : '',
      leadTimeValue: String(a.leadTimeValue ?? 0),
      message: a.message || '',
      mode: a.mode || 'repeating',
      lastTriggerTime: a.lastTriggerTime || '',
    })),
  };
}

/** Whether a time of the server is a real one (not missing, not year 1). */
export const isSet = (t) => {
  const ms = Date.parse(t);
  return Number.isFinite(ms) && ms > 0;
};

// ---- the session bell ----

const DAYS = ['sunday', 'monday', 'tuesday', 'wednesday', 'thursday', 'friday', 'saturday'];

/** A time of day as the bell reads it: 9:30am, 09:30, 4pm, 16 -> { hour, minute } or null. */
export function parseSessionTime(text) {
  let s = String(text).toLowerCase().trim();
  const pm = s.includes('pm');
  const am = s.includes('am');
  if (am || pm) s = s.replaceAll('am', '').replaceAll('pm', '').trim();
  const parts = s.split(':');
  if (parts.length > 2 || !parts.every((p) => /^[+-]?\d+$/.test(p))) return null;
  let hour = Number(parts[0]);
  const minute = parts.length === 2 ? Number(parts[1]) : 0;
  if (pm && hour !== 12) hour += 12;
  else if (am && hour === 12) hour = 0;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return null;
  return { hour, minute };
}

const ENTRY = /^(monday|tuesday|wednesday|thursday|friday|saturday|sunday|mon|tue|wed|thu|fri|sat|sun)\s*,\s*(.+?)\s*-\s*(.+)$/;

/** One weekly session line ("Mon, 9:30am - 4pm") -> { weekday (0 Sunday), open, close } or null. */
export function parseSessionLine(line) {
  const m = ENTRY.exec(String(line).trim().toLowerCase());
  if (!m) return null;
  const open = parseSessionTime(m[2]);
  const close = parseSessionTime(m[3]);
  if (!open || !close) return null;
  return { weekday: DAYS.findIndex((d) => d.startsWith(m[1])), open, close };
}

/**
 * The stored configuration of a session bell, or { errors }. `form`:
 * session ("nyse" or "custom"), title, lines (text, one session a line).
 * A line the server would skip is named, so the user can correct it.
 * `reminders` are carried over unchanged.
 */
export function sessionBellConfig(form, reminders = []) {
  const session = form.session === 'custom' ? 'custom' : 'nyse';
  if (session === 'nyse') return { config: { session, customSessionTitle: '', customSession: [], reminders } };
  const errors = {};
  const lines = String(form.lines || '').split('\n').map((l) => l.trim()).filter(Boolean);
  const title = String(form.title || '').trim();
  if (!title) errors.title = 'Name the session.';
  else if (title.length > 100) errors.title = 'At most 100 characters.';
  if (!lines.length) errors.lines = 'Write one session a line, such as: Mon, 9:30am - 4pm';
  else if (lines.length > 50) errors.lines = 'At most 50 lines.';
  else {
    const bad = lines.map((l, i) => (parseSessionLine(l) ? 0 : i + 1)).filter(Boolean);
    if (bad.length) errors.lines = `Line ${bad.join(', ')} is not a weekday, an opening and a closing time (such as: Mon, 9:30am - 4pm).`;
  }
  if (Object.keys(errors).length) return { errors };
  return { config: { session, customSessionTitle: title, customSession: lines, reminders } };
}

/** The time left until `target`, as "2 days, 15 hours and 30 minutes" or "00 hours and 05 minutes". */
export function countdownText(ms) {
  const left = Math.max(0, ms);
  const totalMinutes = Math.floor(left / 60000);
  const days = Math.floor(totalMinutes / 1440);
  const hours = Math.floor(totalMinutes / 60) % 24;
  const minutes = totalMinutes % 60;
  const two = (n) => String(n).padStart(2, '0');
  return days ? `${days} days, ${two(hours)} hours and ${two(minutes)} minutes` : `${two(hours)} hours and ${two(minutes)} minutes`;
}

// ---- session bell reminders ----

export const BELL_EVENTS = [
  { value: 'open', label: 'Opening' },
  { value: 'close', label: 'Closing' },
  { value: 'both', label: 'Opening and closing' },
];
export const LEAD_UNITS = [
  { value: 'm', label: 'minutes', max: MAX_LEAD_MINUTES },
  { value: 'h', label: 'hours', max: MAX_LEAD_MINUTES / 60 },
];
export const BELL_TITLE = '{{.session}} is {{.status}}';
export const BELL_MESSAGE = '{{.session}}: {{.status}} in {{.countdown}}';
export const BELL_WEBHOOK_MESSAGE = '{"session": "{{.session}}", "status": "{{.status}}", "countdown": "{{.countdown}}"}';
export const bellMessage = (type) => (type === 'webhook' ? BELL_WEBHOOK_MESSAGE : BELL_MESSAGE);

/**
 * One reminder of a session bell from its form, or { errors }. `form`:
 * event, leadTimeValue (text), leadTimeInterval, channelId, title,
 * message, rcpt.
 */
export function bellReminder(form, channels) {
  const errors = {};
  const channel = channels.find((c) => String(c.id) === String(form.channelId));
  if (!channel) errors.channelId = 'Choose the channel the reminder goes to.';
  if (!BELL_EVENTS.some((e) => e.value === form.event)) errors.event = 'Choose the bell to be reminded of.';
  const unit = LEAD_UNITS.find((u) => u.value === form.leadTimeInterval);
  const leadText = String(form.leadTimeValue ?? '').trim();
  const lead = /^\d+$/.test(leadText) ? Number(leadText) : NaN;
  if (!unit) errors.leadTimeInterval = 'Choose minutes or hours.';
  else if (!(lead >= 0 && lead <= unit.max)) errors.leadTimeValue = `A whole number from 0 to ${unit.max}.`;
  const title = String(form.title ?? BELL_TITLE);
  if (title.length > MAX_TEXT) errors.title = `At most ${MAX_TEXT} characters.`;
  const message = String(form.message ?? bellMessage(channel && channel.type));
  if (message.length > MAX_TEXT) errors.message = `At most ${MAX_TEXT} characters.`;
  else if (channel && channel.type === 'webhook' && message && !jsonTemplate(message)) errors.message = 'A webhook sends this as its JSON body: write a JSON object.';
  const rcpt = String(form.rcpt || '').trim();
  if (rcpt.length > MAX_TEXT) errors.rcpt = `At most ${MAX_TEXT} characters.`;
  if (Object.keys(errors).length) return { errors };
  return {
    reminder: {
      event: form.event,
      leadTimeInterval: unit.value,
      leadTimeValue: lead,
      notificationService: { id: channel.id, name: channel.label, type: channel.type, config: { title, message, rcpt } },
    },
  };
}

/** A reminder in words: "15 minutes before the opening". */
export function reminderText(r) {
  const event = (BELL_EVENTS.find((e) => e.value === r.event) || { label: String(r.event) }).label.toLowerCase();
  if (!Number(r.leadTimeValue)) return `At the ${event}`;
  const unit = (LEAD_UNITS.find((u) => u.value === r.leadTimeInterval) || { label: r.leadTimeInterval }).label;
  return `${r.leadTimeValue} ${unit} before the ${event}`;
}

// ---- AI jobs ----

/** @returns {Promise<import('../../shell/client.js').Answer<{ id: number, label: string, service: string }[]>>} */
export const aiConnections = () => api.get('/ai-job/connections');
/** @returns {Promise<import('../../shell/client.js').Answer<string[]|null>>} */
export const aiModels = (connId) => api.get(`/ai-job/connections/${encodeURIComponent(connId)}/models`);
export const aiTools = () => api.get('/ai-job/tools');
/** The job of an AI job widget, or null when none is saved yet. */
export const getJob = (widgetId) => api.get(`/ai-job/${encodeURIComponent(widgetId)}`);
export const saveJob = (body) => api.post('/ai-job/save', body);
/** Starts a run now: {"runId"}. */
export const runJob = (widgetId) => api.post(`/ai-job/${encodeURIComponent(widgetId)}/run`);
export const cancelJob = (widgetId) => api.post(`/ai-job/${encodeURIComponent(widgetId)}/cancel`);
/** {"runs" (newest first), "total"}. */
export const listRuns = (widgetId, limit = 10, offset = 0) => api.get(`/ai-job/${encodeURIComponent(widgetId)}/runs?limit=${limit}&offset=${offset}`);
export const latestRun = (widgetId) => api.get(`/ai-job/${encodeURIComponent(widgetId)}/runs/latest`);
export const RUN_STREAM = 'ai-job-run-stream';
export const RUN_COMPLETED = 'ai-job-run-completed';

export const SCHEDULES = [
  { value: 'manual', label: 'Only when I run it' },
  { value: 'interval', label: 'Every …' },
  { value: 'cron', label: 'On a cron pattern' },
];
const DURATION = /^(\d+(\.\d+)?(ns|us|µs|ms|s|m|h))+$/;
export const MAX_PROMPT = 20000;
export const MAX_HISTORY = 100;

/**
 * The save body of an AI job widget's form, or { errors }. `form`: name,
 * prompt, connectionId ('' for the first AI connection), model, tools
 * (names), scheduleType, interval, cron, injectHistory (text), allowedUrls
 * (text, one pattern a line), channelId ('' for no notification), title,
 * message, rcpt, notificationPrompt.
 */
export function aiJobBody(widgetId, form, channels) {
  const errors = {};
  const name = String(form.name || '').trim();
  if (!name) errors.name = 'Name the job.';
  else if (name.length > 100) errors.name = 'At most 100 characters.';
  const prompt = String(form.prompt || '');
  if (!prompt.trim()) errors.prompt = 'Write what the job asks the AI.';
  else if (prompt.length > MAX_PROMPT) errors.prompt = `At most ${MAX_PROMPT} characters.`;
  const scheduleType = SCHEDULES.some((s) => s.value === form.scheduleType) ? form.scheduleType : null;
  if (!scheduleType) errors.scheduleType = 'Choose when the job runs.';
  const interval = String(form.interval || '').trim();
  if (scheduleType === 'interval' && !DURATION.test(interval)) errors.interval = 'A duration such as 30m, 1h or 1h30m.';
  const cron = String(form.cron || '').trim().replace(/\s+/g, ' ');
  if (scheduleType === 'cron' && !/^\S+( \S+){4,5}$/.test(cron)) errors.cron = 'Five or six fields, such as: 0 9 * * 1-5';
  const historyText = String(form.injectHistory ?? '0').trim() || '0';
  const injectHistory = /^\d+$/.test(historyText) ? Number(historyText) : NaN;
  if (!(injectHistory >= 0 && injectHistory <= MAX_HISTORY)) errors.injectHistory = `A whole number from 0 to ${MAX_HISTORY}.`;
  const allowedUrls = String(form.allowedUrls || '').split('\n').map((l) => l.trim()).filter(Boolean);
  if (allowedUrls.length > 50 || allowedUrls.some((u) => u.length > 500)) errors.allowedUrls = 'At most 50 patterns of 500 characters.';
  const connText = String(form.connectionId || '');
  if (connText && !/^\d+$/.test(connText)) errors.connectionId = 'Choose a connection.';
  let notifyConfig;
  if (form.channelId) {
    const channel = channels.find((c) => String(c.id) === String(form.channelId));
    if (!channel) errors.channelId = 'Choose a channel, or none.';
    else notifyConfig = { id: channel.id, name: channel.label, type: channel.type, config: { title: String(form.title || ''), message: String(form.message || ''), rcpt: String(form.rcpt || '').trim() } };
  }
  if (Object.keys(errors).length) return { errors };
  return {
    body: {
      widgetId,
      name,
      prompt,
      enabledTools: [...new Set(form.tools || [])],
      toolsFromScope: '',
      ...(connText ? { connectionId: Number(connText) } : {}),
      model: String(form.model || '').trim(),
      scheduleType,
      interval: scheduleType === 'interval' ? interval : '',
      cron: scheduleType === 'cron' ? cron : '',
      injectHistory,
      allowedUrls,
      ...(notifyConfig ? { notifyConfig } : {}),
      notificationPrompt: notifyConfig ? String(form.notificationPrompt || '') : '',
    },
  };
}

/** The form of a stored job (the inverse of aiJobBody). */
export function aiJobForm(job) {
  const j = job || {};
  const n = j.notifyConfig || null;
  const tpl = (n && n.config) || {};
  return {
    name: j.name || '',
    prompt: j.prompt || '',
    connectionId: j.connectionId ? String(j.connectionId) : '',
    model: j.model || '',
    tools: Array.isArray(j.enabledTools) ? [...j.enabledTools] : [],
    scheduleType: SCHEDULES.some((s) => s.value === j.scheduleType) ? j.scheduleType : 'manual',
    interval: j.interval || '',
    cron: j.cron || '',
    injectHistory: String(j.injectHistory || 0),
    allowedUrls: (j.allowedUrls || []).join('\n'),
    channelId: n && n.id ? String(n.id) : '',
    title: tpl.title || '',
    message: tpl.message || '',
    rcpt: tpl.rcpt || '',
    notificationPrompt: j.notificationPrompt || '',
  };
}

/** When a job runs, in words. */
export function scheduleText(job) {
  if (!job) return '';
  if (job.scheduleType === 'interval') return `Every ${job.interval}`;
  if (job.scheduleType === 'cron') return `On ${job.cron}`;
  if (job.scheduleType === 'once') return job.runAt ? `Once, at ${job.runAt}` : 'Once';
  return 'When run by hand';
}

/** A run's token usage ("usage" JSON text) in words, or ''. */
export function usageText(usage) {
  try {
    const u = JSON.parse(usage || '');
    return u && Number.isFinite(u.totalTokens) ? `${u.totalTokens} tokens (${u.promptTokens} in, ${u.responseTokens} out)` : '';
  } catch {
    return '';
  }
}

/** A run with one stream chunk added (answer and reasoning text grow; other chunks leave it). */
export function applyChunk(run, chunk) {
  if (!chunk || (run && chunk.runId !== run.id)) return run;
  const base = run || { id: chunk.runId, jobId: chunk.jobId, status: 'running', output: '', reasoning: '' };
  if (chunk.type === 'delta' && chunk.delta) return { ...base, output: `${base.output || ''}${chunk.delta}` };
  if (chunk.type === 'reasoning' && chunk.reasoning) return { ...base, reasoning: `${base.reasoning || ''}${chunk.reasoning}` };
  return base;
}

// ---- staking payouts ----

export const stakingOverview = (widgetId) => api.post('/staking/overview', { widgetId });
export const stakingWallets = (widgetId, range) => api.post('/staking/wallets', { widgetId, range });
export const stakingPayouts = (widgetId, range, authority = '', stakeAccount = '') => api.post('/staking/payouts', { widgetId, range, authority, stakeAccount });
export const stakingBalances = (widgetId) => api.post('/staking/balances', { widgetId });
export const stakingDiscover = (chain, address, connectionId) => api.post('/staking/discover', { chain, address, connectionId });
export const stakingValidate = (chain, address, connectionId) => api.post('/staking/validate', { chain, address, connectionId });
export const stakingSync = (widgetId) => api.post('/staking/sync', { widgetId });
export const stakingCancelSync = (widgetId) => api.post('/staking/cancel-sync', { widgetId });
export const DISCOVERY_RESULT = 'staking-discovery-result';
export const RANGES = [{ value: '7d', label: '7 days' }, { value: '30d', label: '30 days' }, { value: 'all', label: 'All time' }];
export const TRACK_MODES = [{ value: 'authority', label: 'A wallet (its stake accounts are found)' }, { value: 'account', label: 'One stake account' }];

const BASE58 = /^[1-9A-HJ-NP-Za-km-z]{32,44}$/;

/**
 * The stored configuration of a staking widget, or { errors }. `form`:
 * connectionId, displayCurrency, channelId ('' for none), addresses
 * [{ address, label, trackMode, authority }].
 */
export function stakingConfig(form, channels) {
  const errors = {};
  const conn = String(form.connectionId || '');
  if (!/^[1-9]\d*$/.test(conn)) errors.connectionId = 'Choose the connection that reads the chain.';
  const currency = String(form.displayCurrency || 'USD').trim().toUpperCase();
  if (!/^[A-Z]{3,5}$/.test(currency)) errors.displayCurrency = 'A currency code such as USD or EUR.';
  const seen = new Set();
  const addresses = (form.addresses || []).map((a, i) => {
    const address = String(a.address || '').trim();
    if (!BASE58.test(address)) errors[`address${i}`] = 'A Solana address: 32 to 44 letters and digits of Base58.';
    else if (seen.has(address)) errors[`address${i}`] = 'This address is listed twice.';
    seen.add(address);
    const label = String(a.label || '').trim();
    if (label.length > 100) errors[`label${i}`] = 'At most 100 characters.';
    const trackMode = TRACK_MODES.some((m) => m.value === a.trackMode) ? a.trackMode : 'authority';
    return { address, label, trackMode, ...(trackMode === 'account' && a.authority ? { authority: String(a.authority) } : {}) };
  });
  if (!addresses.length) errors.addresses = 'Add a wallet or a stake account.';
  let notificationService;
  if (form.channelId) {
    const c = channels.find((x) => String(x.id) === String(form.channelId));
    if (!c) errors.channelId = 'Choose a channel, or none.';
    else notificationService = { id: c.id, name: c.label, type: c.type, config: { title: String(form.title || 'New staking payout'), message: String(form.message || ''), rcpt: String(form.rcpt || '').trim() } };
  }
  if (Object.keys(errors).length) return { errors };
  return {
    config: {
      chain: 'solana', connectionId: Number(conn), trackedAddresses: addresses, displayCurrency: currency, priceProvider: '',
      ...(notificationService ? { notificationService } : {}),
    },
  };
}

/** The form of a stored staking configuration (the inverse of stakingConfig). */
export function stakingForm(config) {
  const c = config || {};
  const n = c.notificationService || null;
  return {
    connectionId: c.connectionId ? String(c.connectionId) : '',
    displayCurrency: c.displayCurrency || 'USD',
    channelId: n && n.id ? String(n.id) : '',
    title: (n && n.config && n.config.title) || '',
    message: (n && n.config && n.config.message) || '',
    rcpt: (n && n.config && n.config.rcpt) || '',
    addresses: (Array.isArray(c.trackedAddresses) ? c.trackedAddresses : []).map((a) => ({ address: a.address || '', label: a.label || '', trackMode: a.trackMode || 'authority', authority: a.authority || '' })),
  };
}

/** A long address shortened for a narrow card: first and last four characters. */
export const shortAddress = (a) => (String(a).length > 12 ? `${String(a).slice(0, 4)}…${String(a).slice(-4)}` : String(a));

/**
 * The plot of payouts: one point per UTC day that had payouts, with that
 * day's sum and the running total, in uPlot's column form [days (seconds),
 * sums, totals]. Amounts come as decimal text; the plot only draws them.
 */
export function payoutSeries(payouts) {
  const byDay = new Map();
  for (const p of payouts || []) {
    const ms = Date.parse(p.time);
    if (!Number.isFinite(ms) || ms <= 0) continue;
    const day = Math.floor(ms / 86400000) * 86400;
    byDay.set(day, (byDay.get(day) || 0) + Number(p.amount || 0));
  }
  const days = [...byDay.keys()].sort((a, b) => a - b);
  const sums = days.map((d) => byDay.get(d));
  let run = 0;
  const totals = sums.map((s) => { run += s; return run; });
  return [days, sums, totals];
}

// ---- the grid's width ----

/** The user's settings (GET /api/settings). */
export const listSettings = () => get('/api/settings');
export const MAX_WIDTH_KEY = 'grid.maxWidth';
/** The grid's widest width in pixels from the settings list: the user's "Max. Width", kept within 320..9000. */
export function gridMaxWidth(settings) {
  const s = (Array.isArray(settings) ? settings : []).find((x) => x && x.appId === 'brimel_dashboard'
    && (x.key === MAX_WIDTH_KEY || x.key === `brimel_dashboard.${MAX_WIDTH_KEY}`));
  const v = s ? Number(s.value ?? s.default) : NaN;
  return Number.isFinite(v) ? Math.min(9000, Math.max(320, Math.trunc(v))) : 1200;
}
