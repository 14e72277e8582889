// The strategy executor's routes (under /api/zelk5_yqv) and the pure parts
// of its pages: the trigger and preset bodies with the checks each field
// must pass, the one-line schedule of a trigger, the words for a
// strategy's state, the live view folded from the socket's pushes, and the
// chart's overlays (range windows, stop and target, signal markers).
import { appClient } from '../../shell/client.js';
import { get, post } from '../../shell/api.js';
import { parseDecimal } from '../../ui/decimal.js';

const api = appClient('zelk5_yqv');

// ---- routes ----

/** The user's exchange connections that can trade ("cex" and "dex"). */
export const listConnections = () => api.get('/connections');
export const listAccounts = () => api.get('/accounts/list');
/** Creates (no id) or updates a strategy account; answers no data. */
export const saveAccount = (account) => api.post('/accounts/save', account);
export const removeAccount = (id) => api.post('/accounts/remove', { id });

/** Every trigger of the user with its state and the monitor's last report. */
export const listTriggers = () => api.get('/triggers/list');
export const saveTrigger = (body) => api.post('/triggers/save', body);
export const removeTrigger = (id) => api.post('/triggers/remove', { id });
export const toggleTrigger = (id, enabled) => api.post('/triggers/toggle', { id, enabled });
/** Forgets the trigger's ranges, signals and trades and starts it again. */
export const resetTriggerData = (id) => api.post('/triggers/reset-data', { id });
/** Clears the running strategy's count of direction changes. */
export const resetTriggerFlips = (id) => api.post('/triggers/reset-flips', { id });

export const listPresets = () => api.get('/trigger-presets/list');
export const savePreset = (body) => api.post('/trigger-presets/save', body);
export const removePreset = (name) => api.post('/trigger-presets/remove', { name });

export const manualSignal = (id, direction) => api.post('/triggers/manual-signal', { id, direction });
export const closePosition = (id) => api.post('/triggers/close-position', { id });
export const cancelOrder = (triggerID, orderID) => api.post('/triggers/cancel-order', { triggerID, orderID });
export const moveOrder = (triggerID, orderID, price) => api.post('/triggers/move-order', { triggerID, orderID, price });

export const activeRange = (triggerID) => api.post('/triggers/active-range', { triggerID });
// Both windows end an hour ahead of this clock: a signal carries its
// candle's open time, which a venue's clock may put past ours.
const ahead = () => Math.floor(Date.now() / 1000) + 3600;
export const listRanges = (triggerID) => api.post('/triggers/ranges', { triggerID, startTime: 0, endTime: ahead(), includeAll: false });
export const listSignals = (triggerID) => api.post('/triggers/signals', { triggerID, startTime: 0, endTime: ahead(), includeAll: false });
export const triggerOrders = (triggerID) => api.post('/triggers/orders', { triggerID });
/** Candles of a trigger's market as the user's market proxy records them (times in Unix ms). */
export const candles = (body) => api.post('/ohlcv', body);
export const subscribeCandles = (body) => api.post('/ohlcv/subscribe', body);
export const unsubscribeCandles = (subscriptionId) => api.post('/ohlcv/unsubscribe', { subscriptionId });
export const proxyState = (symbol) => api.post('/proxy/state', { symbol });

/** The user's settings of every app (the page keeps this app's). */
export const listSettings = () => get('/api/settings');
export const saveSettings = (entries) => post('/api/settings', entries);
/** The user's markets, offered as suggestions for a trigger's market. */
export const listMarkets = () => get('/api/markets');
/** The user's notification channels, grouped by type. */
export const listChannels = () => get('/api/notification/services');

export const APP_ID = 'zelk5_yqv';

/**
 * This app's settings that its page shows as plain fields, one per key
 * (the user's own entry over a global one of the same key), in the
 * listing's order. The notification choices and their switches have forms
 * of their own (notificationChoices).
 */
export function appSettings(list) {
  const out = new Map();
  const switches = new Set(notificationChoices(list).map((n) => n.switchKey).filter(Boolean));
  for (const s of Array.isArray(list) ? list : []) {
    if (!s || s.appId !== APP_ID || s.hideFromSettingsUI || s.guiType === 'notificationConfig') continue;
    if (switches.has(String(s.key).replace(`${APP_ID}.`, ''))) continue;
    const key = String(s.key).replace(`${APP_ID}.`, '');
    if (!out.has(key) || s.isUserSpecific) out.set(key, s);
  }
  return [...out.values()];
}

// ---- notifications ----

/** The channels of /api/notification/services (grouped by type) as one list. */
export function flattenChannels(byType) {
  if (!byType || typeof byType !== 'object') return [];
  return Object.entries(byType).flatMap(([type, list]) => (Array.isArray(list) ? list : [])
    .filter((c) => c && c.id)
    .map((c) => ({ id: c.id, label: c.label || `${type} ${c.id}`, type: c.type || type })));
}

/** What the recipient of a channel type is, where the channel needs one. */
export const RECIPIENTS = { email: 'Recipient address', ntfy: 'Topic', telegram: 'Chat ID' };

const userFirst = (list) => {
  const out = new Map();
  for (const s of Array.isArray(list) ? list : []) {
    if (!s || s.appId !== APP_ID) continue;
    const key = String(s.key).replace(`${APP_ID}.`, '');
    if (!out.has(key) || s.isUserSpecific) out.set(key, s);
  }
  return out;
};

/**
 * This app's notification choices (trade, scale-out): each notification
 * setting with the switch it is shown under, its placeholders, the channel
 * types it can use and its starting template. `key` and `switchKey` are
 * the short keys; `setting` and `switch` the listed entries.
 */
export function notificationChoices(list) {
  const byKey = userFirst(list);
  const out = [];
  for (const [key, s] of byKey) {
    if (s.guiType !== 'notificationConfig' || s.hideFromSettingsUI) continue;
    const o = s.options && typeof s.options === 'object' ? s.options : {};
    const rule = (Array.isArray(s.dependencies) ? s.dependencies : []).find((d) => d && d.value === true);
    const switchKey = rule ? String(rule.key).replace(`${APP_ID}.`, '') : '';
    const sw = switchKey ? byKey.get(switchKey) : undefined;
    const tpl = o.notificationTemplates && o.notificationTemplates.text ? o.notificationTemplates.text : {};
    out.push({
      key, label: s.label || key, description: s.description || '', setting: s,
      switchKey: sw ? switchKey : '', switch: sw,
      placeholders: (Array.isArray(o.placeholders) ? o.placeholders : []).filter((p) => p && p.field),
      types: Array.isArray(o.supportedTypes) ? o.supportedTypes.map(String) : [],
      template: { title: String(tpl.title || ''), message: String(tpl.message || '') },
    });
  }
  return out;
}

/** The form of a stored notification choice (its JSON text); an empty or unreadable one starts from the template. */
export function notificationForm(text, template = { title: '', message: '' }) {
  let v = null;
  try { v = JSON.parse(typeof text === 'string' ? text : ''); } catch { v = null; }
  if (!v || typeof v !== 'object' || !v.id) return { channelId: '', title: template.title, message: template.message, rcpt: '' };
  const c = v.config && typeof v.config === 'object' ? v.config : {};
  return { channelId: String(v.id), title: String(c.title ?? ''), message: String(c.message ?? ''), rcpt: String(c.rcpt ?? '') };
}

/**
 * The text a notification choice is stored as, or { errors } by field.
 * No channel stores "{}" (nothing is sent); a channel of a type the
 * choice cannot use, a missing title or message, or a missing recipient
 * where the channel needs one is refused.
 */
export function notificationText(form, channels, types = []) {
  if (!form.channelId) return { value: '{}' };
  const errors = {};
  const c = channels.find((x) => String(x.id) === String(form.channelId));
  if (!c) errors.channelId = 'Choose one of your channels.';
  else if (types.length && !types.includes(c.type)) errors.channelId = `A ${c.type} channel cannot send this notification.`;
  const title = String(form.title || '').trim();
  const message = String(form.message || '');
  const rcpt = String(form.rcpt || '').trim();
  if (!title) errors.title = 'Enter the title.';
  if (!message.trim()) errors.message = 'Enter the message.';
  if (c && RECIPIENTS[c.type] && !rcpt) errors.rcpt = `Enter the ${RECIPIENTS[c.type].toLowerCase()}.`;
  if (Object.keys(errors).length) return { errors };
  return { value: JSON.stringify({ id: Number(c.id), name: c.label, type: c.type, config: { title, message, rcpt } }) };
}

// ---- vocabulary ----

export const RANGE_TYPES = [
  ['weekday', 'Weekly window'],
  ['multi_weekday', 'Daily window on chosen days'],
  ['monthly', 'Monthly window'],
  ['custom', 'Fixed range'],
];
export const DAYS = ['monday', 'tuesday', 'wednesday', 'thursday', 'friday', 'saturday', 'sunday'];
export const UNITS = ['m', 'h', 'D', 'W', 'M', 'Y'];
export const DIRECTIONS = ['both', 'long only', 'short only'];

const STATES = {
  waiting_for_proxy: ['Waiting for the market proxy', 'The market proxy is recording this market; the strategy starts once its candles are ready.'],
  warming_up: ['Warming up', 'Replaying the recorded candles to find the ranges; no order is placed yet.'],
  live: ['Live', 'Following the live candles: a breakout places an order group.'],
  na: ['Not running', 'No strategy runs for this trigger.'],
  '': ['Starting', 'The strategy is being started.'],
};

/** { label, detail } of a strategy's execution state. */
export function stateText(state, enabled = true) {
  if (!enabled && (!state || state === 'na')) return { label: 'Off', detail: 'The trigger is switched off.' };
  const s = STATES[state === undefined || state === null ? 'na' : state];
  return s ? { label: s[0], detail: s[1] } : { label: String(state), detail: '' };
}

// ---- the schedule text ----

const SHORT = { monday: 'Mon', tuesday: 'Tue', wednesday: 'Wed', thursday: 'Thu', friday: 'Fri', saturday: 'Sat', sunday: 'Sun' };
const shortDay = (d) => SHORT[String(d).toLowerCase()] || String(d);
function ordinal(n) {
  const m = n % 100;
  if (m >= 11 && m <= 13) return `${n}th`;
  return `${n}${({ 1: 'st', 2: 'nd', 3: 'rd' })[n % 10] || 'th'}`;
}

/** The one-line schedule of a trigger or preset, as the server writes it in notifications. */
export function scheduleText(t) {
  const type = t.rangeType || 'weekday';
  const start = t.startTime || '00:00';
  const end = t.endTime || '23:59';
  if (type === 'monthly') return `${ordinal(t.dayOfMonth || 1)} of month ${start} - ${end}`;
  if (type === 'multi_weekday') {
    const days = Array.isArray(t.selectedDays) ? t.selectedDays : [];
    return days.length ? `${days.map(shortDay).join(', ')} ${start} - ${end}` : 'No days selected';
  }
  if (type === 'custom') {
    const top = Number(t.customRangeTop) || 0;
    const bottom = Number(t.customRangeBottom) || 0;
    return top === 0 && bottom === 0 ? 'Custom (not set)' : `Custom: ${top} / ${bottom}`;
  }
  if (!t.startDay || !t.startTime || !t.endDay || !t.endTime) return 'Not configured';
  const a = shortDay(t.startDay);
  const b = shortDay(t.endDay);
  return a === b ? `${a} ${t.startTime} - ${t.endTime}` : `${a} ${t.startTime} - ${b} ${t.endTime}`;
}

// ---- the trigger form ----

const HHMM = /^([01]\d|2[0-3]):[0-5]\d$/;
const WHOLE = /^\d+$/;

/** The form's values for a new trigger, or for `t` (a stored trigger) to change it. */
export function triggerForm(t = null) {
  const v = {
    id: 0, account: '', symbol: '', assetType: 'spot', tfValue: '15', tfUnit: 'm', rangeType: 'weekday',
    startDay: 'monday', startTime: '', endDay: 'monday', endTime: '', dayOfMonth: '1', selectedDays: [],
    customRangeTop: '', customRangeBottom: '', maxFlips: '1', resetStateOnLive: false, allowedDir: 'both',
    reqBreakoutDelta: '0', maxBreakoutDelta: '3', tpMultiple: '1', tpFromClose: false, riskAmount: '100',
    hardStopMultiple: '1', scaleOutEnabled: false, scaleOutLevels: [],
  };
  if (!t) return v;
  const text = (x, fallback = '') => (x === undefined || x === null ? fallback : String(x));
  return {
    ...v,
    id: t.id || 0,
    account: text(t.accountId),
    symbol: text(t.market && t.market.symbol),
    assetType: text(t.market && t.market.assetType),
    tfValue: text(t.timeframe && t.timeframe.value, '15'),
    tfUnit: text(t.timeframe && t.timeframe.unit, 'm'),
    rangeType: t.rangeType || 'weekday',
    startDay: text(t.startDay).toLowerCase(), startTime: text(t.startTime),
    endDay: text(t.endDay).toLowerCase(), endTime: text(t.endTime),
    dayOfMonth: text(t.dayOfMonth || 1),
    selectedDays: Array.isArray(t.selectedDays) ? t.selectedDays.map((d) => String(d).toLowerCase()) : [],
    customRangeTop: t.customRangeTop ? text(t.customRangeTop) : '',
    customRangeBottom: t.customRangeBottom ? text(t.customRangeBottom) : '',
    maxFlips: text(t.maxFlips, '1'),
    resetStateOnLive: !!t.resetStateOnLive,
    allowedDir: t.allowedDir || 'both',
    reqBreakoutDelta: text(t.reqBreakoutDelta, '0'), maxBreakoutDelta: text(t.maxBreakoutDelta, '3'),
    tpMultiple: text(t.tpMultiple, '1'), tpFromClose: !!t.tpFromClose,
    riskAmount: text(t.riskAmount, '100'), hardStopMultiple: text(t.hardStopMultiple, '1'),
    scaleOutEnabled: !!t.scaleOutEnabled,
    scaleOutLevels: levelRows(t.scaleOutLevels),
  };
}

// A fraction as the percent a person types (0.25 -> "25"), rounded to what
// a float can say without noise.
const percent = (f) => String(Number((Number(f) * 100).toFixed(6)));

/** Stored scale-out levels (fractions) as the form's rows (percent texts). */
export function levelRows(levels) {
  return (Array.isArray(levels) ? levels : []).map((l) => ({
    progress: percent(l.progress), amount: percent(l.amount), orderType: l.orderType === 'limit' ? 'limit' : 'market',
  }));
}

/**
 * The form's scale-out rows as the route's levels (fractions), or
 * { errors } with one sentence per refused row by its index. Progress is
 * how far towards the target a level fires (percent above 0); amount the
 * share of the entry it closes (percent above 0, all levels together at
 * most 100).
 */
export function levelsBody(rows) {
  const errors = {};
  const levels = [];
  let total = 0;
  (Array.isArray(rows) ? rows : []).forEach((r, i) => {
    const p = amount(r.progress);
    const a = amount(r.amount);
    if (p === null || p <= 0) errors[i] = 'Enter how far towards the target, in percent above 0.';
    else if (a === null || a <= 0 || a > 100) errors[i] = 'Enter the share to close, in percent from above 0 to 100.';
    else {
      total += a;
      levels.push({ progress: p / 100, amount: a / 100, orderType: r.orderType === 'limit' ? 'limit' : 'market' });
    }
  });
  if (!Object.keys(errors).length && total > 100 + 1e-9) errors[rows.length - 1] = 'The levels close more than the whole position (over 100 % together).';
  return Object.keys(errors).length ? { errors } : { levels };
}

/** A preset's schedule put into the form's values (the rest stays as it was). */
export function applyPreset(values, p) {
  const out = { ...values, rangeType: p.rangeType || 'weekday', startTime: p.startTime || '', endTime: p.endTime || '' };
  out.startDay = (p.startDay || (out.rangeType === 'weekday' ? values.startDay : '')).toLowerCase();
  out.endDay = (p.endDay || (out.rangeType === 'weekday' ? values.endDay : '')).toLowerCase();
  out.dayOfMonth = String(p.dayOfMonth || 1);
  out.selectedDays = Array.isArray(p.selectedDays) ? p.selectedDays.map((d) => String(d).toLowerCase()) : [];
  out.customRangeTop = p.customRangeTop ? String(p.customRangeTop) : '';
  out.customRangeBottom = p.customRangeBottom ? String(p.customRangeBottom) : '';
  out.maxFlips = String(p.maxFlips === undefined || p.maxFlips === null ? 1 : p.maxFlips);
  out.resetStateOnLive = !!p.resetStateOnLive;
  if (p.timeframe && p.timeframe.value) { out.tfValue = String(p.timeframe.value); out.tfUnit = p.timeframe.unit || 'm'; }
  return out;
}

/** A decimal text as the number the route's float field takes, or null. */
function amount(text) {
  const d = parseDecimal(text);
  if (d.error) return null;
  const n = Number(d.value);
  return Number.isFinite(n) ? n : null;
}

/** The schedule's own checks, shared by triggers and presets: { field: sentence }. */
function scheduleErrors(v, errors) {
  const type = v.rangeType;
  if (!RANGE_TYPES.some(([k]) => k === type)) { errors.rangeType = 'Choose the kind of range.'; return; }
  const time = (name) => {
    const t = String(v[name] || '').trim();
    if (!t) errors[name] = 'Enter a time as HH:MM (UTC).';
    else if (!HHMM.test(t)) errors[name] = 'Use HH:MM on the 24-hour clock, such as 09:30.';
  };
  if (type === 'weekday') {
    if (!DAYS.includes(String(v.startDay || '').toLowerCase())) errors.startDay = 'Choose the day the window starts.';
    if (!DAYS.includes(String(v.endDay || '').toLowerCase())) errors.endDay = 'Choose the day the window ends.';
    time('startTime'); time('endTime');
  } else if (type === 'multi_weekday') {
    if (!Array.isArray(v.selectedDays) || !v.selectedDays.length) errors.selectedDays = 'Choose at least one day.';
    time('startTime'); time('endTime');
  } else if (type === 'monthly') {
    const d = String(v.dayOfMonth || '').trim();
    if (!WHOLE.test(d) || Number(d) < 1 || Number(d) > 31) errors.dayOfMonth = 'Enter a day from 1 to 31.';
    time('startTime'); time('endTime');
  } else {
    const top = amount(v.customRangeTop);
    const bottom = amount(v.customRangeBottom);
    if (top === null) errors.customRangeTop = 'Enter the range top as a number, such as 110.5.';
    if (bottom === null) errors.customRangeBottom = 'Enter the range bottom as a number, such as 100.';
    if (top !== null && bottom !== null && !(top > bottom)) errors.customRangeTop = 'The top must be above the bottom.';
  }
  const flips = String(v.maxFlips === undefined ? '' : v.maxFlips).trim();
  if (!WHOLE.test(flips)) errors.maxFlips = 'Enter a whole number, 0 or more.';
  const tf = String(v.tfValue || '').trim();
  if (!WHOLE.test(tf) || Number(tf) < 1) errors.tfValue = 'Enter a whole number of units, 1 or more.';
  if (!UNITS.includes(v.tfUnit)) errors.tfUnit = 'Choose a unit.';
}

function scheduleBody(v) {
  const type = v.rangeType;
  const weekly = type === 'weekday';
  return {
    rangeType: type,
    startDay: weekly ? v.startDay : '',
    startTime: type === 'custom' ? '' : String(v.startTime || '').trim(),
    endDay: weekly ? v.endDay : '',
    endTime: type === 'custom' ? '' : String(v.endTime || '').trim(),
    dayOfMonth: type === 'monthly' ? Number(String(v.dayOfMonth).trim()) : 0,
    customRangeTop: type === 'custom' ? amount(v.customRangeTop) : 0,
    customRangeBottom: type === 'custom' ? amount(v.customRangeBottom) : 0,
    selectedDays: type === 'multi_weekday' ? DAYS.filter((d) => v.selectedDays.includes(d)) : [],
    maxFlips: Number(String(v.maxFlips).trim()),
  };
}

/**
 * The body of a trigger save, or { errors } naming each field to correct
 * with what to write there. The three switches travel as the texts "true"
 * and "false", as the route reads them.
 */
export function triggerBody(v) {
  const errors = {};
  const account = String(v.account || '').trim();
  if (!WHOLE.test(account) || Number(account) === 0) errors.account = 'Choose the account that trades.';
  if (!String(v.symbol || '').trim()) errors.symbol = 'Enter the market, such as BTC-USD.';
  scheduleErrors(v, errors);
  if (!DIRECTIONS.includes(v.allowedDir)) errors.allowedDir = 'Choose the directions to trade.';
  const positive = (name, what) => {
    const n = amount(v[name]);
    if (n === null || n <= 0) errors[name] = `Enter ${what} greater than 0.`;
  };
  const notNegative = (name) => {
    const n = amount(v[name]);
    if (n === null || n < 0) errors[name] = 'Enter 0 or more (0 sets no limit).';
  };
  notNegative('reqBreakoutDelta');
  notNegative('maxBreakoutDelta');
  positive('tpMultiple', 'a multiple');
  positive('hardStopMultiple', 'a multiple');
  positive('riskAmount', 'an amount');
  const levels = v.scaleOutEnabled ? levelsBody(v.scaleOutLevels) : { levels: [] };
  if (levels.errors) errors.scaleOutLevels = levels.errors;
  if (Object.keys(errors).length) return { errors };
  const market = { symbol: String(v.symbol).trim() };
  if (String(v.assetType || '').trim()) market.assetType = String(v.assetType).trim();
  const body = {
    account: Number(account),
    ...scheduleBody(v),
    resetStateOnLive: v.resetStateOnLive ? 'true' : 'false',
    allowedDir: v.allowedDir,
    reqBreakoutDelta: amount(v.reqBreakoutDelta),
    maxBreakoutDelta: amount(v.maxBreakoutDelta),
    tpMultiple: amount(v.tpMultiple),
    tpFromClose: v.tpFromClose ? 'true' : 'false',
    riskAmount: amount(v.riskAmount),
    hardStopMultiple: amount(v.hardStopMultiple),
    market,
    timeframe: { value: Number(String(v.tfValue).trim()), unit: v.tfUnit },
    scaleOutEnabled: v.scaleOutEnabled ? 'true' : 'false',
    scaleOutLevels: levels.levels,
  };
  if (v.id) body.id = Number(v.id);
  return { body };
}

/** The body of a preset save (the form's schedule under a name), or { errors }. */
export function presetBody(v, oldName = '') {
  const errors = {};
  const name = String(v.name || '').trim();
  if (!name) errors.name = 'Give the preset a name.';
  scheduleErrors(v, errors);
  if (Object.keys(errors).length) return { errors };
  const body = {
    name,
    timeframe: { value: Number(String(v.tfValue).trim()), unit: v.tfUnit },
    ...scheduleBody(v),
    resetStateOnLive: !!v.resetStateOnLive,
  };
  if (oldName) body.oldName = oldName;
  return { body };
}

// The request reader names refused fields as the route's record does.
const FIELD_OF = {
  accountid: 'account', account: 'account', rangetype: 'rangeType', maxflips: 'maxFlips', alloweddir: 'allowedDir',
  reqbreakoutdelta: 'reqBreakoutDelta', maxbreakoutdelta: 'maxBreakoutDelta', tpmultiple: 'tpMultiple',
  tpfromclose: 'tpFromClose', riskamount: 'riskAmount', hardstopmultiple: 'hardStopMultiple', market: 'symbol',
  symbol: 'symbol', timeframe: 'tfValue', value: 'tfValue', unit: 'tfUnit', name: 'name',
};
// Sentences of the routes that belong beside one field of the form.
const SENTENCE_FIELD = {
  'Preset name is required': 'name',
  'Preset name already exists': 'name',
  'Day of month must be between 1 and 31': 'dayOfMonth',
  'Start and end time are required for monthly range': 'startTime',
  'Start/end day and time are required for weekday range': 'startTime',
  'At least one day must be selected': 'selectedDays',
  'Start and end time are required for multi weekday range': 'startTime',
  'Range top must be greater than range bottom': 'customRangeTop',
};

/** { errors, general } for a refused save: each refusal beside its field, the rest above the button. */
export function saveErrors(r) {
  const out = { errors: {}, general: '' };
  if (!r || r.ok) return out;
  if (Array.isArray(r.data)) {
    const rest = [];
    for (const e of r.data) {
      const field = String((e && e.field) || '');
      const name = FIELD_OF[field.split('.').pop().toLowerCase()] || FIELD_OF[field.split('.')[0].toLowerCase()];
      const text = e && e.tag === 'required' ? 'This field is required.' : `This value is not accepted (${(e && e.tag) || 'rule'}).`;
      if (name && !out.errors[name]) out.errors[name] = text;
      else rest.push(`${field || 'A field'}: ${text}`);
    }
    out.general = rest.join(' ');
    return out;
  }
  const text = typeof r.data === 'string' && r.data ? r.data : 'The server refused the request.';
  if (SENTENCE_FIELD[text]) out.errors[SENTENCE_FIELD[text]] = text;
  else out.general = text;
  return out;
}

// ---- the live view ----

/** Whether a direction ("BUY" as stored, "buy" as pushed) is a buy. */
export const isBuy = (dir) => String(dir || '').toUpperCase() === 'BUY';

const share = (f) => (Number.isFinite(Number(f)) && f !== null && f !== '' ? `${percent(f)} %` : '–');

/** One trade event of a strategy as the trade list shows it (without its time). */
export function tradeEventText(event, data) {
  const d = data && typeof data === 'object' ? data : {};
  switch (event) {
    case 'yqv_trade_opened': return `trade opened, ${d.direction} ${d.quantity} ${d.symbol} at ${d.entryPrice} (stop ${d.stopLoss}, target ${d.takeProfit})`;
    case 'yqv_trade_failed': return `trade refused, ${d.direction} ${d.symbol}: ${d.error}`;
    case 'yqv_scale_out_executed': return d.error
      ? `scale-out level ${d.level} on ${d.symbol} failed: ${d.error}`
      : `scaled out at level ${d.level}: ${d.quantity} ${d.symbol}, ${share(d.amount)} of the entry at ${share(d.progress)} of the way to the target`;
    case 'yqv_position_closed': return `position closed, ${String(d.side || '').toLowerCase()} ${d.quantity} ${d.symbol} (P&L ${d.unrealizedPnl || '–'})`;
    case 'yqv_signal_created': {
      const sig = d.signal || {};
      return `${isBuy(sig.dir) ? 'buy' : 'sell'} signal at ${sig.price || '–'}${d.live ? '' : ' (warming up, no order)'}`;
    }
    default: return '';
  }
}

const TRAIL = 6;

/** The states a strategy went through in its latest run, as one line: "Warming up 10:01:02 → Live 10:01:05". */
export function trailText(trail, time) {
  return (Array.isArray(trail) ? trail : []).map((t) => `${stateText(t.state).label} ${time(t.at)}`).join(' → ');
}

/**
 * Folds one push of the socket into the live view of the strategies (a map
 * of trigger ID to { state, breakerCount, maxFlips, lastSignal, lastTrade,
 * position, orders, reportedAt, why, trail }), returning a new map when the push is about one
 * of them and the same map otherwise. `why` says, in a sentence, the last
 * thing the strategy did and why.
 */
export function foldPush(view, event, data, now = Date.now()) {
  if (!data || typeof data !== 'object') return view;
  const id = Number(data.triggerId || (event === TRIGGER_UPDATED && data.id) || 0);
  if (!id) return view;
  const old = view.get(id) || {};
  let next = null;
  switch (event) {
    // A saved or switched trigger restarts or stops its strategy: the list
    // read after it knows the state until the strategy pushes again.
    // A trigger switched off forgets the states its strategy went through.
    case TRIGGER_UPDATED: {
      const off = data.enabled === false && old.trail !== undefined;
      if (old.state === undefined && !off) return view;
      next = { ...old, state: undefined };
      if (data.enabled === false) next.trail = undefined;
      break;
    }
    // Each run of a strategy starts by waiting for the market proxy: the
    // trail holds the states of the latest run with the time each came.
    case 'yqv_strat_state_update': {
      const s = stateText(data.executionState);
      const trail = data.executionState === 'waiting_for_proxy' ? [] : (old.trail || []);
      next = { ...old, state: data.executionState, why: `${s.label}: ${s.detail}`, trail: [...trail, { state: data.executionState, at: now }].slice(-TRAIL) };
      break;
    }
    case 'yqv_range_updated':
      next = { ...old, breakerCount: data.breakerCount, maxFlips: data.maxFlips, rangeStamp: (old.rangeStamp || 0) + 1 };
      break;
    case 'yqv_signal_created': {
      const sig = data.signal || {};
      const up = isBuy(sig.dir);
      const count = `breakout ${data.breakerCount} of ${Number(data.maxFlips) + 1} allowed in this range`;
      next = {
        ...old, breakerCount: data.breakerCount, maxFlips: data.maxFlips, lastSignal: { ...sig, live: !!data.live },
        rangeStamp: (old.rangeStamp || 0) + 1,
        why: `${up ? 'Broke above' : 'Broke below'} the range at ${sig.price}: ${up ? 'buy' : 'sell'} signal, stop ${sig.stopLoss}, target ${sig.takeProfit} (${count})${data.live ? '' : ', seen while warming up, so no order'}.`,
      };
      break;
    }
    case 'yqv_trade_opened':
      next = {
        ...old, lastTrade: { ...data, failed: false },
        why: `Placed a ${data.direction} order group on ${data.symbol}: ${data.quantity} at ${data.entryPrice}, stop ${data.stopLoss}, target ${data.takeProfit}.`,
      };
      break;
    case 'yqv_trade_failed':
      next = { ...old, lastTrade: { ...data, failed: true }, why: `The ${data.direction} signal on ${data.symbol} placed no order: ${data.error}` };
      break;
    case 'yqv_scale_out_executed': {
      const text = tradeEventText(event, data);
      next = { ...old, why: `${text.charAt(0).toUpperCase()}${text.slice(1)}.` };
      break;
    }
    case 'yqv_position_closed':
      next = { ...old, position: null, why: `The ${String(data.side || '').toLowerCase()} position of ${data.quantity} on ${data.symbol} is closed.` };
      break;
    case 'yqv_strat_update':
      if (data.updateType !== 'accountUpdate' || !data.update) return view;
      next = { ...old, position: data.update.position || null, orders: Array.isArray(data.update.orders) ? data.update.orders : [], reportedAt: now };
      break;
    default:
      return view;
  }
  const out = new Map(view);
  out.set(id, next);
  return out;
}

const TRIGGER_UPDATED = 'zelk5_yqv.triggers-updated';
/** The strategy push events a page follows. */
export const STRATEGY_EVENTS = [TRIGGER_UPDATED, 'yqv_strat_state_update', 'yqv_strat_update', 'yqv_range_updated', 'yqv_signal_created', 'yqv_trade_opened', 'yqv_trade_failed', 'yqv_scale_out_executed', 'yqv_position_closed'];

/** A position that holds something: side long or short and a quantity other than 0. */
export function openPosition(p) {
  if (!p || typeof p !== 'object') return null;
  const side = String(p.side || '').toLowerCase();
  if (side !== 'long' && side !== 'short') return null;
  const q = parseDecimal(String(p.quantity || '0').replace(/^-/, ''));
  if (q.error || /^0(\.0*)?$/.test(q.value)) return null;
  return { ...p, side };
}

// ---- the chart ----

/** A time of the server (Unix seconds or ms, or RFC 3339) as Unix seconds; 0 when unreadable. */
export function unixSeconds(t) {
  if (typeof t === 'number') return Math.floor(t > 1e11 ? t / 1000 : t);
  const ms = Date.parse(String(t || ''));
  return Number.isFinite(ms) && ms > 0 ? Math.floor(ms / 1000) : 0;
}

/** The /ohlcv records as the chart's candles, oldest first, one per open time. */
export function chartCandles(records) {
  const by = new Map();
  for (const r of Array.isArray(records) ? records : []) {
    const time = unixSeconds(r.openTime);
    if (!time) continue;
    by.set(time, { time, open: r.open, high: r.high, low: r.low, close: r.close, volume: r.volume });
  }
  return [...by.values()].sort((a, b) => a.time - b.time);
}

/** A live candle (an "ohlcv-update" push) put into the chart's candles: it replaces its period or follows the last. */
export function mergeCandle(list, record) {
  const [c] = chartCandles([record]);
  if (!c) return list;
  const last = list.length ? list[list.length - 1] : null;
  if (last && c.time < last.time) {
    const i = list.findIndex((k) => k.time === c.time);
    if (i < 0) return list;
    const out = list.slice();
    out[i] = c;
    return out;
  }
  if (last && c.time === last.time) return [...list.slice(0, -1), c];
  return [...list, c];
}

/**
 * The lines drawn over the candles: each stored range's top and bottom over
 * its window (from its start to the last candle for the active one), and
 * the last breakout's stop and target from the breakout on.
 */
export function overlayLines({ ranges = [], active = null, candles: ks = [] }) {
  const lines = [];
  if (!ks.length) return lines;
  const first = ks[0].time;
  const lastT = ks[ks.length - 1].time;
  const span = (from, to, value, label, color) => {
    const pts = ks.filter((k) => k.time >= from && k.time <= to).map((k) => ({ time: k.time, value }));
    if (pts.length) lines.push({ label, color, points: pts });
  };
  for (const r of ranges) {
    const from = unixSeconds(r.startTime);
    const to = r.status === 'active' ? lastT : unixSeconds(r.endTime);
    if (to < first || from > lastT) continue;
    const tag = r.status === 'active' ? 'Range' : 'Past range';
    span(from, to, r.top, `${tag} top`, r.status === 'active' ? '#2e7d32' : '#8d8d8d');
    span(from, to, r.bottom, `${tag} bottom`, r.status === 'active' ? '#c62828' : '#8d8d8d');
  }
  if (active && active.isValid && active.rangeTop !== null && active.rangeBottom !== null && !ranges.some((r) => r.status === 'active')) {
    const from = active.rangeStartTime ? Number(active.rangeStartTime) : first;
    span(from, lastT, active.rangeTop, 'Range top', '#2e7d32');
    span(from, lastT, active.rangeBottom, 'Range bottom', '#c62828');
  }
  if (active && active.hardSlPrice !== null && active.hardSlPrice !== undefined) span(first, lastT, active.hardSlPrice, 'Stop', '#ef6c00');
  if (active && active.tpPrice !== null && active.tpPrice !== undefined) span(first, lastT, active.tpPrice, 'Target', '#1565c0');
  return lines;
}

/** The chart settings of the app from the settings listing, with their defaults. */
export function chartPrefs(list) {
  const prefs = { highlightRangeCandles: false, rangeCandleColor: '#f5c518', highlightBreakoutCandles: true, breakoutCandleColor: '#ffffff' };
  for (const s of appSettings(list)) {
    const key = String(s.key).replace(`${APP_ID}.`, '');
    if (!(key in prefs) || s.value === undefined || s.value === null) continue;
    prefs[key] = typeof prefs[key] === 'boolean' ? s.value === true || s.value === 'true' : String(s.value);
  }
  return prefs;
}

/**
 * The candles with the highlights the user chose: those inside a stored
 * range's window in the range colour, the breakout candle of each signal
 * in the breakout colour (which wins). Unchanged candles stay the same
 * objects.
 */
export function highlightCandles(ks, { ranges = [], signals = [], prefs }) {
  if (!prefs || (!prefs.highlightRangeCandles && !prefs.highlightBreakoutCandles)) return ks;
  const windows = prefs.highlightRangeCandles ? ranges.map((r) => [unixSeconds(r.startTime), unixSeconds(r.endTime)]).filter(([a, b]) => a && b > a) : [];
  const breaks = new Set();
  if (prefs.highlightBreakoutCandles) {
    for (const m of signalMarkers(signals, ks)) breaks.add(m.time);
  }
  return ks.map((k) => {
    if (breaks.has(k.time)) return { ...k, color: prefs.breakoutCandleColor };
    // A window's end is exclusive.
    if (windows.some(([a, b]) => k.time >= a && k.time < b)) return { ...k, color: prefs.rangeCandleColor };
    return k;
  });
}

/** The signal markers on the candles: an arrow up below a buy, down above a sell, at the breakout candle. */
export function signalMarkers(signals, ks) {
  if (!ks.length) return [];
  const times = ks.map((k) => k.time);
  const out = [];
  for (const s of Array.isArray(signals) ? signals : []) {
    const t = unixSeconds(s.generatedAt);
    // The candle that holds the signal's time.
    let at = null;
    for (const k of times) if (k <= t) at = k;
    if (at === null) continue;
    const buy = isBuy(s.dir);
    out.push({ time: at, position: buy ? 'belowBar' : 'aboveBar', shape: buy ? 'arrowUp' : 'arrowDown', color: buy ? '#2e7d32' : '#c62828', text: `${buy ? 'Buy' : 'Sell'} ${s.price}` });
  }
  return out.sort((a, b) => a.time - b.time);
}

/**
 * The name under which the market proxy records a trigger's market:
 * "YQV_<account>_" and the asset type, ":" and the symbol (and "@" with
 * the address when there is one), each "/", ":" and "@" written "_"; the
 * older "ORDERLY_<symbol>" for account 0 or a market without asset type.
 */
export function proxyKey(accountId, market) {
  const m = market || {};
  const symbol = String(m.symbol || '');
  if (!accountId || !m.assetType) return `ORDERLY_${symbol.trim()}`;
  const tail = `${m.assetType}:${symbol}${m.address ? `@${m.address}` : ''}`.replace(/[/:@]/g, '_');
  return `YQV_${accountId}_${tail}`;
}

/** The recorder's state of a market in words: "Ready", "Recording (45 %)", … */
export function proxyText(st) {
  if (!st || typeof st !== 'object') return 'Unknown';
  if (st.state === 'DISABLED') return 'The market proxy app is off';
  if (!st.exists) return 'Not recorded';
  const pct = st.progress && Number.isFinite(Number(st.progress.percent)) ? ` (${Math.floor(Number(st.progress.percent))} %)` : '';
  if (st.ready) return `Ready${st.progress && st.progress.candleCount ? `, ${st.progress.candleCount} candles` : ''}`;
  return `${String(st.state || 'Unknown').charAt(0)}${String(st.state || 'unknown').slice(1).toLowerCase().replace(/_/g, ' ')}${pct}`;
}

/** The timeframe text of the candle routes ("15m") of a trigger's timeframe record. */
export const timeframeText = (tf) => (tf && tf.value ? `${tf.value}${tf.unit || 'm'}` : '');

/** The seconds of one candle of a timeframe record (months and years by their average length). */
export function timeframeSeconds(tf) {
  const per = { m: 60, h: 3600, D: 86400, W: 604800, M: 2629746, Y: 31556952 };
  return tf && tf.value && per[tf.unit] ? tf.value * per[tf.unit] : 60;
}
