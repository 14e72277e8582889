// Cron patterns of the task scheduler read back in words, and checked as
// the scheduler checks them: 5 fields (minute hour day-of-month month
// day-of-week) or 6 with a leading seconds field; "*" or "?", values,
// ranges "a-b" and steps "/n" in comma lists; month and weekday names;
// weekday 7 is Sunday; the descriptors @yearly, @annually, @monthly,
// @weekly, @daily, @midnight, @hourly and "@every <duration>"; a leading
// "TZ=<zone>" or "CRON_TZ=<zone>" (UTC otherwise).
//
//   readCron('0 9 * * MON-FRI')  // { text: 'At 09:00, Monday to Friday (UTC)' }
//   readCron('0 9 * *')          // { error: 'Give 5 fields ...' }

const MONTHS = ['', 'January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October', 'November', 'December'];
const DAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday', 'Sunday'];
const MONTH_NAMES = ['', 'jan', 'feb', 'mar', 'apr', 'may', 'jun', 'jul', 'aug', 'sep', 'oct', 'nov', 'dec'];
const DAY_NAMES = ['sun', 'mon', 'tue', 'wed', 'thu', 'fri', 'sat'];

const FIELDS = {
  second: { min: 0, max: 59, label: 'second' },
  minute: { min: 0, max: 59, label: 'minute' },
  hour: { min: 0, max: 23, label: 'hour' },
  dom: { min: 1, max: 31, label: 'day of the month' },
  month: { min: 1, max: 12, label: 'month', names: MONTH_NAMES },
  dow: { min: 0, max: 7, label: 'weekday', names: DAY_NAMES },
};

const DURATION = /^(\d+(\.\d+)?(h|m|s|ms|us|µs|ns))+$/;

function value(text, f) {
  const low = text.toLowerCase();
  if (f.names) {
    const i = f.names.indexOf(low);
    if (i > 0 || (i === 0 && f.names[0])) return i;
  }
  if (!/^\d+$/.test(text)) throw new Error(`"${text}" is not a ${f.label}`);
  const n = Number.parseInt(text, 10);
  if (n < f.min || n > f.max) throw new Error(`${f.label} ${n} is outside ${f.min} to ${f.max}`);
  return n;
}

/** One field as a list of { any } or { from, to, step } items; throws on a mistake. */
function parseField(text, f) {
  return text.split(',').map((part) => {
    if (!part) throw new Error(`an empty item in the ${f.label} field`);
    const [range, stepText, extra] = part.split('/');
    if (extra !== undefined) throw new Error(`"${part}" has two steps`);
    let step = 1;
    if (stepText !== undefined) {
      if (!/^\d+$/.test(stepText) || Number.parseInt(stepText, 10) < 1) throw new Error(`the step of "${part}" is not a whole number above 0`);
      step = Number.parseInt(stepText, 10);
    }
    if (range === '*' || range === '?') return step === 1 ? { any: true } : { from: f.min, to: f.max, step };
    const [a, b, more] = range.split('-');
    if (more !== undefined) throw new Error(`"${range}" is not a range`);
    const from = value(a, f);
    // "a/n" runs from a to the field's end.
    const to = b !== undefined ? value(b, f) : stepText !== undefined ? f.max : from;
    if (to < from) throw new Error(`the range "${range}" ends before it starts`);
    return { from, to, step };
  });
}

const two = (n) => String(n).padStart(2, '0');
const isAny = (items) => items.length === 1 && items[0].any;
const single = (items) => items.length === 1 && !items[0].any && items[0].from === items[0].to;
/** Every value of a field, or null when it is too many to list. */
function values(items, limit = 12) {
  const out = [];
  for (const it of items) {
    if (it.any) return null;
    for (let v = it.from; v <= it.to; v += it.step) { out.push(v); if (out.length > limit) return null; }
  }
  return out;
}

function list(words) {
  if (words.length <= 1) return words.join('');
  return `${words.slice(0, -1).join(', ')} and ${words[words.length - 1]}`;
}

/** A field's items in words: "1, 15 and 30", "9 to 17", "every 2nd from 9 to 17". */
function itemsText(items, name = (v) => String(v)) {
  return list(items.map((it) => {
    if (it.any) return 'every';
    if (it.from === it.to) return name(it.from);
    const range = `${name(it.from)} to ${name(it.to)}`;
    return it.step === 1 ? range : `every ${it.step} from ${range}`;
  }));
}

function stepOnly(items, f) {
  return items.length === 1 && !items[0].any && items[0].step > 1 && items[0].from === f.min && items[0].to === f.max ? items[0].step : 0;
}

function timeText(sec, min, hour) {
  const secs = sec ? values(sec) : [0];
  const zeroSec = secs && secs.length === 1 && secs[0] === 0;
  const mins = values(min);
  const hours = values(hour, 24);
  if (zeroSec && mins && hours && mins.length * hours.length <= 6) {
    const times = [];
    for (const h of hours) for (const m of mins) times.push(`${two(h)}:${two(m)}`);
    return `At ${list(times)}`;
  }
  const parts = [];
  if (sec && !zeroSec) {
    const every = stepOnly(sec, FIELDS.second);
    parts.push(isAny(sec) ? 'Every second' : every ? `Every ${every} seconds` : `At second ${itemsText(sec)}`);
  }
  const minEvery = stepOnly(min, FIELDS.minute);
  if (isAny(min)) { if (!parts.length) parts.push('Every minute'); } else if (minEvery) parts.push(`${parts.length ? 'every' : 'Every'} ${minEvery} minutes`);
  else parts.push(`${parts.length ? 'at' : 'At'} minute ${itemsText(min)}`);
  const hourEvery = stepOnly(hour, FIELDS.hour);
  if (isAny(hour)) { if (!isAny(min) && !minEvery) parts.push('of every hour'); } else if (hourEvery) parts.push(`of every ${hourEvery} hours`);
  else parts.push(`past hour ${itemsText(hour, two)}`);
  return parts.join(' ');
}

function dayText(dom, month, dow) {
  const parts = [];
  const dowText = () => {
    const every = stepOnly(dow, FIELDS.dow);
    return every ? `every ${every} days of the week` : itemsText(dow, (v) => DAYS[v]);
  };
  if (isAny(dom) && isAny(dow)) parts.push(isAny(month) ? 'every day' : '');
  else if (isAny(dom)) parts.push(dowText());
  else if (isAny(dow)) parts.push(`on day ${itemsText(dom)} of the month`);
  else parts.push(`on day ${itemsText(dom)} of the month or on ${dowText()}`);
  if (!isAny(month)) parts.push(`in ${itemsText(month, (v) => MONTHS[v])}`);
  return parts.filter(Boolean).join(', ');
}

/** Whether some day matches both the days and the months (so the pattern ever runs). */
function canRun(dom, month, dow) {
  if (!isAny(dow)) return true;
  const days = values(dom, 31) || [1];
  const months = values(month, 12) || [1];
  const longest = { 2: 29, 4: 30, 6: 30, 9: 30, 11: 30 };
  return months.some((mo) => days.some((d) => d <= (longest[mo] || 31)));
}

/**
 * A cron pattern in words, { text }, or what is wrong with it, { error }.
 */
export function readCron(pattern) {
  let rest = String(pattern || '').trim();
  if (!rest) return { error: 'Give a cron pattern, for example 0 9 * * MON-FRI.' };
  let zone = 'UTC';
  const tz = /^(CRON_TZ|TZ)=(\S*)\s*/.exec(rest);
  if (tz) {
    if (!tz[2]) return { error: 'Name the time zone after TZ=, for example TZ=Europe/Berlin.' };
    zone = tz[2];
    rest = rest.slice(tz[0].length);
  }
  const fields = rest.split(/\s+/).filter(Boolean);
  const where = ` (${zone === 'UTC' ? 'UTC' : `time zone ${zone}`})`;
  if (!fields.length) return { error: 'Give a cron pattern after the time zone.' };
  if (fields[0].startsWith('@')) {
    const d = fields[0].toLowerCase();
    if (d === '@every') {
      if (fields.length !== 2 || !DURATION.test(fields[1]) || !/[1-9]/.test(fields[1])) return { error: 'Give @every a duration such as 90s, 15m or 1h30m.' };
      return { text: `Every ${fields[1]}, counted from when the schedule starts` };
    }
    if (fields.length !== 1) return { error: `"${rest}" is not a descriptor.` };
    const named = {
      '@yearly': 'At 00:00 on 1 January', '@annually': 'At 00:00 on 1 January', '@monthly': 'At 00:00 on day 1 of the month',
      '@weekly': 'At 00:00 on Sunday', '@daily': 'At 00:00 every day', '@midnight': 'At 00:00 every day', '@hourly': 'Every hour, on the hour',
    }[d];
    if (!named) return { error: `${fields[0]} is not one of @yearly, @monthly, @weekly, @daily, @hourly or @every.` };
    return { text: `${named}${where}` };
  }
  if (fields.length !== 5 && fields.length !== 6) return { error: `Give 5 fields (minute hour day month weekday) or 6 with seconds first; this has ${fields.length}.` };
  const names = fields.length === 6 ? ['second', 'minute', 'hour', 'dom', 'month', 'dow'] : ['minute', 'hour', 'dom', 'month', 'dow'];
  const p = {};
  try {
    names.forEach((n, i) => { p[n] = parseField(fields[i], FIELDS[n]); });
  } catch (err) {
    return { error: `The pattern is not valid: ${err.message}.` };
  }
  if (!canRun(p.dom, p.month, p.dow)) return { error: 'The pattern never runs: no such day in those months.' };
  const day = dayText(p.dom, p.month, p.dow);
  return { text: `${timeText(p.second, p.minute, p.hour)}${day ? `, ${day}` : ''}${where}` };
}
