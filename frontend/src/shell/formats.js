// Dates and times in the user's own patterns (the settings
// appearance.dateFormat, default "MM/dd/yyyy", and appearance.timeFormat,
// default "HH:mm"), with the tokens the server's patterns use: dddd ddd DD dd
// D d MMMM MMM MM M YYYY YY HH H hh h mm m ss s AMPM AP ampm ap Z z, and the
// names iso, iso8601, rfc3339, datetime, time and short. The year is also
// written yyyy or yy, as the default pattern does. Other text is copied.

const DAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
const MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October',
  'November', 'December'];
const pad = (n, w = 2) => String(n).padStart(w, '0');

function parts(date, utc) {
  const g = (local, universal) => (utc ? date[universal]() : date[local]());
  const offset = utc ? 0 : -date.getTimezoneOffset();
  return {
    y: g('getFullYear', 'getUTCFullYear'), mo: g('getMonth', 'getUTCMonth'), d: g('getDate', 'getUTCDate'),
    wd: g('getDay', 'getUTCDay'), h: g('getHours', 'getUTCHours'), mi: g('getMinutes', 'getUTCMinutes'),
    s: g('getSeconds', 'getUTCSeconds'), offset,
  };
}

function zone(offset) {
  if (offset === 0) return 'Z';
  const a = Math.abs(offset);
  return `${offset < 0 ? '-' : '+'}${pad(Math.floor(a / 60))}:${pad(a % 60)}`;
}

const TOKENS = [
  ['dddd', (p) => DAYS[p.wd]], ['AMPM', (p) => (p.h < 12 ? 'AM' : 'PM')], ['ampm', (p) => (p.h < 12 ? 'am' : 'pm')],
  ['MMMM', (p) => MONTHS[p.mo]], ['YYYY', (p) => pad(p.y, 4)], ['yyyy', (p) => pad(p.y, 4)],
  ['ddd', (p) => DAYS[p.wd].slice(0, 3)], ['MMM', (p) => MONTHS[p.mo].slice(0, 3)],
  ['DD', (p) => pad(p.d)], ['dd', (p) => pad(p.d)], ['MM', (p) => pad(p.mo + 1)], ['YY', (p) => pad(p.y % 100)],
  ['yy', (p) => pad(p.y % 100)], ['HH', (p) => pad(p.h)], ['hh', (p) => pad(p.h % 12 || 12)], ['mm', (p) => pad(p.mi)],
  ['ss', (p) => pad(p.s)], ['AP', (p) => (p.h < 12 ? 'AM' : 'PM')], ['ap', (p) => (p.h < 12 ? 'am' : 'pm')],
  ['D', (p) => String(p.d)], ['d', (p) => String(p.d)], ['M', (p) => String(p.mo + 1)], ['H', (p) => pad(p.h)],
  ['h', (p) => String(p.h % 12 || 12)], ['m', (p) => String(p.mi)], ['s', (p) => String(p.s)],
  ['Z', (p) => zone(p.offset)], ['z', (p) => zone(p.offset)],
];

const NAMED = {
  iso: 'YYYY-MM-DDTHH:mm:ssZ', iso8601: 'YYYY-MM-DDTHH:mm:ssZ', rfc3339: 'YYYY-MM-DDTHH:mm:ssZ',
  datetime: 'YYYY-MM-DD HH:mm:ss', time: 'HH:mm:ss', short: 'YYYY-MM-DD',
};

/**
 * `value` (a Date, milliseconds, or an RFC 3339 text as the server sends
 * times) in `pattern`; local time unless { utc: true }. A value that is no
 * time is shown as it came.
 */
export function formatTime(value, pattern, { utc = false } = {}) {
  const date = value instanceof Date ? value : new Date(value);
  if (value === null || value === undefined || value === '' || Number.isNaN(date.getTime())) return String(value ?? '');
  const named = NAMED[String(pattern).toLowerCase()];
  const pat = named || String(pattern || NAMED.datetime);
  const p = parts(date, utc);
  let out = '';
  for (let i = 0; i < pat.length;) {
    const hit = TOKENS.find(([t]) => pat.startsWith(t, i));
    if (hit) { out += hit[1](p); i += hit[0].length; } else { out += pat[i]; i += 1; }
  }
  return out;
}

/** The user's formats, kept by the shell after sign-in. */
export const userFormats = { date: 'MM/dd/yyyy', time: 'HH:mm' };

/** A date, a time, or both in the user's formats. */
export const formatDate = (v, o) => formatTime(v, userFormats.date, o);
export const formatClock = (v, o) => formatTime(v, userFormats.time, o);
export const formatDateTime = (v, o) => formatTime(v, `${userFormats.date} ${userFormats.time}`, o);

/** A byte count for reading: 1536 -> "1.5 KiB"; whole bytes below 1 KiB. */
export function formatBytes(n) {
  const v = Number(n);
  if (!Number.isFinite(v) || v < 0) return String(n ?? '');
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
  let i = 0;
  let x = v;
  while (x >= 1024 && i < units.length - 1) { x /= 1024; i += 1; }
  return i === 0 ? `${v} B` : `${x.toFixed(x < 10 ? 1 : 0)} ${units[i]}`;
}

/** Seconds as days, hours and minutes: 93784 -> "1 d 2 h 3 min". */
export function formatDuration(seconds) {
  const s = Math.floor(Number(seconds));
  if (!Number.isFinite(s) || s < 0) return String(seconds ?? '');
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  const parts = [d ? `${d} d` : '', h ? `${h} h` : '', `${m} min`].filter(Boolean);
  return s < 60 ? `${s} s` : parts.join(' ');
}
