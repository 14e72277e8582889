import assert from 'node:assert/strict';
import { test } from 'node:test';

import { formatTime } from './formats.js';

const at = '2026-03-07T14:05:09Z'; // a Saturday afternoon

test('patterns print each token as the user wrote it', () => {
  const cases = [
    ['MM/dd/yyyy', '03/07/2026'],
    ['DD.MM.YYYY HH:mm', '07.03.2026 14:05'],
    ['D.M.YY', '7.3.26'],
    ['dddd, MMMM d', 'Saturday, March 7'],
    ['ddd MMM', 'Sat Mar'],
    ['hh:mm AMPM', '02:05 PM'],
    ['h:m:s ap', '2:5:9 pm'],
    ['HH:mm:ss z', '14:05:09 Z'],
    ['iso', '2026-03-07T14:05:09Z'],
    ['RFC3339', '2026-03-07T14:05:09Z'],
    ['datetime', '2026-03-07 14:05:09'],
    ['short', '2026-03-07'],
    ['time', '14:05:09'],
    ['[at] HH', '[at] 14'],
  ];
  for (const [pattern, want] of cases) assert.equal(formatTime(at, pattern, { utc: true }), want, pattern);
  assert.equal(formatTime('2026-01-01T00:30:00Z', 'h:mm AP', { utc: true }), '12:30 AM');
  assert.equal(formatTime(Date.UTC(2026, 11, 31, 23, 59), 'YYYY-MM-DD HH:mm', { utc: true }), '2026-12-31 23:59');
});

test('a value that is no time is shown as it came', () => {
  for (const v of ['soon', '', null, undefined]) assert.equal(formatTime(v, 'iso'), String(v ?? ''));
});

test('byte counts and durations for reading', async () => {
  const { formatBytes, formatDuration } = await import('./formats.js');
  const bytes = [[0, '0 B'], [1023, '1023 B'], [1024, '1.0 KiB'], [1536, '1.5 KiB'], [10 * 1024 * 1024, '10 MiB'],
    [25 * 1024 ** 3 + 1, '25 GiB'], [-1, '-1'], ['x', 'x']];
  for (const [n, want] of bytes) assert.equal(formatBytes(n), want, String(n));
  const durations = [[0, '0 s'], [59.9, '59 s'], [60, '1 min'], [3600, '1 h 0 min'], [93784, '1 d 2 h 3 min'], [-5, '-5']];
  for (const [n, want] of durations) assert.equal(formatDuration(n), want, String(n));
});
