import assert from 'node:assert/strict';
import { test } from 'node:test';

import { readCron } from './cron.js';

test('cron patterns read in words', () => {
  for (const [pattern, want] of [
    ['0 9 * * MON-FRI', 'At 09:00, Monday to Friday (UTC)'],
    ['30 9 * * *', 'At 09:30, every day (UTC)'],
    ['0 9,17 * * *', 'At 09:00 and 17:00, every day (UTC)'],
    ['*/15 * * * *', 'Every 15 minutes, every day (UTC)'],
    ['* * * * *', 'Every minute, every day (UTC)'],
    ['5 * * * *', 'At minute 5 of every hour, every day (UTC)'],
    ['0 */2 * * *', 'At minute 0 of every 2 hours, every day (UTC)'],
    ['0 8-18/2 * * sat,SUN', 'At 08:00, 10:00, 12:00, 14:00, 16:00 and 18:00, Saturday and Sunday (UTC)'],
    ['0 8-18 * * *', 'At minute 0 past hour 08 to 18, every day (UTC)'],
    ['0,30 6-22/4 * * *', 'At minute 0 and 30 past hour every 4 from 06 to 22, every day (UTC)'],
    ['0 0 1,15 * *', 'At 00:00, on day 1 and 15 of the month (UTC)'],
    ['0 0 1 jan,jul *', 'At 00:00, on day 1 of the month, in January and July (UTC)'],
    ['0 12 * 6-8 *', 'At 12:00, in June to August (UTC)'],
    ['0 0 13 * 5', 'At 00:00, on day 13 of the month or on Friday (UTC)'],
    ['0 0 * * 7', 'At 00:00, Sunday (UTC)'],
    ['30 0 9 * * *', 'At second 30 at minute 0 past hour 09, every day (UTC)'],
    ['0 0 9 * * ?', 'At 09:00, every day (UTC)'],
    ['*/10 * * * * *', 'Every 10 seconds, every day (UTC)'],
    ['TZ=Europe/Berlin 0 9 * * 1', 'At 09:00, Monday (time zone Europe/Berlin)'],
    ['CRON_TZ=America/New_York @daily', 'At 00:00 every day (time zone America/New_York)'],
    ['@hourly', 'Every hour, on the hour (UTC)'],
    ['@YEARLY', 'At 00:00 on 1 January (UTC)'],
    ['@every 1h30m', 'Every 1h30m, counted from when the schedule starts'],
  ]) assert.deepEqual(readCron(pattern), { text: want }, pattern);
});

test('mistakes in a pattern are named before the server sees them', () => {
  for (const [pattern, want] of [
    ['', /^Give a cron pattern/],
    ['0 9 * *', /this has 4\.$/],
    ['0 9 * * * * *', /this has 7\.$/],
    ['60 * * * *', /minute 60 is outside 0 to 59/],
    ['0 24 * * *', /hour 24 is outside 0 to 23/],
    ['0 0 0 * *', /day of the month 0 is outside 1 to 31/],
    ['0 0 * 13 *', /month 13 is outside 1 to 12/],
    ['0 0 * * 8', /weekday 8 is outside 0 to 7/],
    ['0 0 * * FUN', /"FUN" is not a weekday/],
    ['0 17-9 * * *', /ends before it starts/],
    ['*/0 * * * *', /not a whole number above 0/],
    ['1,,2 * * * *', /an empty item/],
    ['0 0 30 2 *', /never runs/],
    ['0 0 31 4,6 *', /never runs/],
    ['TZ= 0 9 * * *', /Name the time zone/],
    ['@sometimes', /is not one of/],
    ['@daily 5', /is not a descriptor/],
    ['@every soon', /Give @every a duration/],
    ['@every 0s', /Give @every a duration/],
  ]) {
    const r = readCron(pattern);
    assert.equal(r.text, undefined, `${pattern}: read as ${r.text}`);
    assert.match(r.error, want, pattern);
  }
  // A day that only a leap year has still runs; and a weekday rescues day 31.
  assert.ok(readCron('0 0 29 2 *').text);
  assert.ok(readCron('0 0 31 4 1').text);
});
