import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  biasBody, biasEntry, biasForm, biasLikePast, calendarBody, clockOptions, eventBody, eventEntry, eventForm, flattenChannels,
  fromLocalInput, isDay, jsonTemplate, movedEvent, rangeBodies, reminderBody, reminderForm, reminderSummary,
  importJobBody, importJobForm, importPlugins, tagBody, textOn, toLocalInput,
} from './client.js';

// Local times below are New York's: five hours behind UTC in winter, four
// in summer.
process.env.TZ = 'America/New_York';

const calendars = new Map([
  [1, { id: 1, name: 'Trading', color: '#1c56df', visible: true }],
  [2, { id: 2, name: 'Macro', color: '#ffd166', visible: true }],
  [3, { id: 3, name: 'Hidden', color: '#000000', visible: false }],
]);
const tags = [
  { id: 10, label: 'FOMC', color: '#ff0000', calendarId: 1 },
  { id: 11, label: 'CPI', color: '#00ff00', calendarId: 1 },
  { id: 20, label: 'Other calendar', color: '#0000ff', calendarId: 2 },
];

test('a datetime-local text is a local time, and a stored instant comes back as one', () => {
  assert.equal(fromLocalInput('2026-12-29T10:30').toISOString(), '2026-12-29T15:30:00.000Z');
  assert.equal(fromLocalInput('2026-07-01T09:00').toISOString(), '2026-07-01T13:00:00.000Z');
  assert.equal(toLocalInput('2026-12-29T15:30:00Z'), '2026-12-29T10:30');
  assert.equal(toLocalInput('2027-01-01T04:59:00Z'), '2026-12-31T23:59');
  for (const bad of ['', '2026-02-31T10:00', '2026-01-01T24:00', '2026-01-01T10:60', '2026-1-1T10:00', '2026-01-01 10:00', 'soon']) {
    assert.equal(fromLocalInput(bad), null, bad);
  }
  assert.equal(toLocalInput('not a time'), '');
});

test('days are checked as days of the calendar', () => {
  const cases = [['2024-02-29', true], ['2023-02-29', false], ['2026-12-31', true], ['2026-13-01', false], ['2026-1-5', false], ['', false]];
  for (const [text, want] of cases) assert.equal(isDay(text), want, text);
});

test('the list bodies: events by the view\'s instants, biases by a day more on each side', () => {
  const start = new Date('2026-12-27T05:00:00Z'); // Sunday 00:00 in New York
  const end = new Date('2027-01-03T05:00:00Z');
  const b = rangeBodies(start, end, 'cpi');
  assert.deepEqual(b.events, { from: '2026-12-27T05:00:00.000Z', to: '2027-01-03T04:59:59.999Z', quickFilter: 'cpi', tagFilter: [] });
  assert.deepEqual(b.biases, { from: '2026-12-26T05:00:00.000Z', to: '2027-01-04T05:00:00.000Z', quickFilter: 'cpi', tagFilter: [] });
});

test('the view\'s clock follows the user\'s time pattern', () => {
  const cases = [['HH:mm', false], ['H:mm', false], ['hh:mm AMPM', true], ['h:mm ap', true], ['', false]];
  for (const [pattern, twelve] of cases) assert.equal(clockOptions(pattern).hour12, twelve, pattern);
});

test('calendar and tag forms: their refusals and their bodies', () => {
  assert.deepEqual(calendarBody({ name: '  ', color: 'blue' }).errors, { name: 'Give the calendar a name.', color: 'Choose a colour.' });
  assert.deepEqual(calendarBody({ name: ' Macro ', color: '#AABBCC' }).body, { id: 0, name: 'Macro', color: '#AABBCC', visible: true });
  assert.equal(calendarBody({ id: '4', name: 'x', color: '#000000', visible: false }).body.visible, false);
  assert.deepEqual(tagBody({ label: '', color: '#123456', calendarId: '' }).errors, { label: 'Give the tag a name.', calendarId: 'Choose a calendar.' });
  assert.deepEqual(tagBody({ label: 'NFP', color: '#123456', calendarId: '2' }).body, { id: 0, label: 'NFP', color: '#123456', calendarId: 2 });
});

test('an event form is refused with a reason beside each field it names', () => {
  const ok = { calendarId: '1', title: 'FOMC', start: '2026-12-30T14:00', end: '2026-12-30T15:00' };
  const cases = [
    { name: 'no title', form: { ...ok, title: '  ' }, want: { title: 'Give the event a title.' } },
    { name: 'no calendar', form: { ...ok, calendarId: '' }, want: { calendarId: 'Choose a calendar.' } },
    { name: 'a start that is no time', form: { ...ok, start: '2026-12-32T14:00' }, want: { start: 'Enter the start as a date and a time.' } },
    { name: 'an end before the start', form: { ...ok, end: '2026-12-30T13:59' }, want: { end: 'The end lies before the start.' } },
  ];
  for (const c of cases) assert.deepEqual(eventBody(c.form, tags).errors, c.want, c.name);
});

test('an event body carries instants, the zone, the chosen calendar\'s tags only and the kept attachments', () => {
  const kept = { fileName: 'a.pdf', fileSize: 3, internalName: 'abcdefghijklmnop.pdf', mimeType: 'application/pdf', createdAt: '2026-12-01T00:00:00Z' };
  const { body } = eventBody({
    id: 7, calendarId: '1', title: ' CPI ', notes: 'high impact', start: '2026-12-30T08:30', end: '2026-12-30T08:30', tagIds: [11, 20], attachments: [kept],
  }, tags, 'America/New_York');
  assert.deepEqual(body, {
    id: 7, calendarId: 1, title: 'CPI', notes: 'high impact', startDate: '2026-12-30T13:30:00.000Z', endDate: '2026-12-30T13:30:00.000Z',
    timezone: 'America/New_York', importId: 0, tags: [tags[1]], attachments: [kept],
  });
});

test('the form of a stored event shows its times in local time', () => {
  const f = eventForm({ id: 3, calendarId: 2, title: 'NFP', notes: '', startDate: '2027-01-08T13:30:00Z', endDate: '2027-01-08T14:30:00Z', tags: [tags[2]], attachments: [], importId: 0 });
  assert.deepEqual([f.calendarId, f.start, f.end, f.tagIds], ['2', '2027-01-08T08:30', '2027-01-08T09:30', [20]]);
  const chosen = eventForm(null, { calendarId: 1, start: new Date('2027-01-08T15:00:00Z'), end: new Date('2027-01-08T16:30:00Z') });
  assert.deepEqual([chosen.calendarId, chosen.start, chosen.end], ['1', '2027-01-08T10:00', '2027-01-08T11:30']);
});

test('a dragged event gets its new times; one whose end the view dropped keeps its length', () => {
  const ev = { id: 5, calendarId: 1, title: 'x', startDate: '2026-12-30T14:00:00Z', endDate: '2026-12-30T15:30:00Z', tags: [tags[0]], attachments: [], notes: 'n' };
  const moved = movedEvent(ev, new Date('2026-12-31T16:00:00Z'), new Date('2026-12-31T18:00:00Z'));
  assert.deepEqual([moved.startDate, moved.endDate, moved.tags, moved.notes], ['2026-12-31T16:00:00.000Z', '2026-12-31T18:00:00.000Z', [tags[0]], 'n']);
  const noEnd = movedEvent(ev, new Date('2027-01-02T10:00:00Z'), null);
  assert.equal(noEnd.endDate, '2027-01-02T11:30:00.000Z');
  assert.equal(ev.startDate, '2026-12-30T14:00:00Z', 'the stored record is left as it was');
});

test('an event in the view: whole local days fill the day row; hidden calendars show nothing', () => {
  const at = (calendarId, startDate, endDate, importId = 0) => ({ id: 1, calendarId, title: 't', startDate, endDate, importId });
  const timed = eventEntry(at(1, '2026-12-30T14:00:00Z', '2026-12-30T15:00:00Z'), calendars);
  assert.equal(timed.allDay, false);
  assert.equal(timed.backgroundColor, '#1c56df');
  assert.equal(timed.id, 'event:1');
  assert.equal(eventEntry(at(2, '2026-12-30T05:00:00Z', '2026-12-31T05:00:00Z'), calendars).allDay, true, 'midnight to midnight in New York');
  assert.equal(eventEntry(at(2, '2026-12-30T00:00:00Z', '2026-12-31T00:00:00Z'), calendars).allDay, false, 'midnight UTC is evening here');
  assert.equal(eventEntry(at(2, '2026-12-30T05:00:00Z', '2026-12-30T05:00:00Z'), calendars).allDay, false, 'an instant is no day');
  assert.deepEqual(eventEntry(at(1, '2026-12-30T14:00:00Z', '2026-12-30T15:00:00Z', 9), calendars).classNames, ['planner-event', 'imported']);
  assert.equal(eventEntry(at(3, '2026-12-30T14:00:00Z', '2026-12-30T15:00:00Z'), calendars), null);
  assert.equal(eventEntry(at(99, '2026-12-30T14:00:00Z', '2026-12-30T15:00:00Z'), calendars), null);
});

test('text on a colour is whichever of black and white reads better', () => {
  const cases = [['#ffffff', '#000000'], ['#000000', '#ffffff'], ['#1c56df', '#ffffff'], ['#ffd166', '#000000'], ['#777777', '#000000'], ['#707070', '#ffffff'], ['red', '#ffffff']];
  for (const [bg, want] of cases) assert.equal(textOn(bg), want, bg);
});

test('a bias form: its refusals, and a body with the user\'s market and timeframe records', () => {
  const markets = [{ id: 4, label: 'BTC/USDT', symbol: 'BTC-USDT' }];
  const timeframes = [{ id: 6, value: 4, unit: 'h' }];
  assert.deepEqual(biasBody({ calendarId: '', date: '2026-02-30', marketId: '9', timeframeId: '', bias: '' }, { markets, timeframes, tags }).errors, {
    calendarId: 'Choose a calendar.', date: 'Enter the day as YYYY-MM-DD.', marketId: 'Choose a market.', timeframeId: 'Choose a timeframe.', bias: 'Choose the direction.',
  });
  const { body } = biasBody({ ...biasForm(null, { calendarId: 1, day: '2026-12-30' }), marketId: '4', timeframeId: '6', notes: 'above the weekly open', tagIds: [10, 20] }, { markets, timeframes, tags });
  assert.deepEqual(body, {
    id: 0, calendarId: 1, date: '2026-12-30', marketId: 4, market: markets[0], timeframeId: 6, timeframe: timeframes[0], bias: 'bullish', notes: 'above the weekly open', tags: [tags[0]], attachments: [],
  });
});

test('a bias in the view is an all-day entry of its day in its direction\'s colour', () => {
  const b = { id: 2, calendarId: 1, date: '2026-12-30', bias: 'bearish', title: 'BTC/USDT - 4h - bearish' };
  const e = biasEntry(b, calendars);
  assert.deepEqual([e.id, e.start, e.allDay, e.editable, e.title, e.backgroundColor], ['bias:2', '2026-12-30', true, false, 'Bias: BTC/USDT - 4h - bearish', '#a4180f']);
  assert.equal(biasEntry({ ...b, calendarId: 3 }, calendars), null);
  assert.equal(biasEntry({ ...b, date: null }, calendars), null);
  assert.deepEqual(biasEntry({ ...b, bias: 'sideways' }, calendars).classNames, ['planner-bias', 'bias-other', 'keeps-look']);
  assert.deepEqual(biasEntry(b, calendars, { likePast: true }).classNames, ['planner-bias', 'bias-bearish'], 'styled like past events when the user asks');
});

test('the user\'s setting decides whether past biases look like past events', () => {
  const cases = [
    [[], false],
    [[{ appId: 'brimel_planner', key: 'bias.formatLikePastEvents', value: true }], true],
    [[{ appId: 'brimel_planner', key: 'brimel_planner.bias.formatLikePastEvents', value: true }], true],
    [[{ appId: 'brimel_planner', key: 'bias.formatLikePastEvents', value: false, default: true }], false],
    [[{ appId: 'brimel_other', key: 'bias.formatLikePastEvents', value: true }], false],
    [null, false],
  ];
  for (const [settings, want] of cases) assert.equal(biasLikePast(settings), want, JSON.stringify(settings));
});

const channels = flattenChannels({ webhook: [{ id: 3, label: 'Hook', type: 'webhook' }], ntfy: [{ id: 5, label: '' }, { label: 'no id' }] });

test('channels of every type make one list', () => {
  assert.deepEqual(channels, [{ id: 3, label: 'Hook', type: 'webhook' }, { id: 5, label: 'ntfy 5', type: 'ntfy' }]);
  assert.deepEqual(flattenChannels(null), []);
});

test('a reminder form is refused with a reason beside each field it names', () => {
  const ok = { ...reminderForm(null), channelId: '5' };
  const cases = [
    { name: 'a lead time that is no whole number', form: { ...ok, leadTimeValue: '1.5' }, want: { leadTimeValue: 'Enter a whole number, 0 or more.' } },
    { name: 'a negative lead time', form: { ...ok, leadTimeValue: '-1' }, want: { leadTimeValue: 'Enter a whole number, 0 or more.' } },
    { name: 'days, which the server cannot read', form: { ...ok, leadTimeInterval: 'd' }, want: { leadTimeInterval: 'Choose a unit.' } },
    { name: 'no channel', form: { ...ok, channelId: '' }, want: { channelId: 'Choose the channel the reminders go to.' } },
    { name: 'a webhook whose message is no JSON', form: { ...ok, channelId: '3' }, want: { message: 'A webhook sends this as its JSON body: write a JSON object.' } },
    { name: 'an empty message', form: { ...ok, message: ' ' }, want: { message: 'Write the message the channel gets.' } },
    {
      name: 'a pattern without its text',
      form: { ...ok, patterns: [{ field: 'title', op: 'contains', value: 'cpi' }, { field: 'description', op: 'equals', value: '' }] },
      want: { 'pattern1.value': 'Enter the text to look for.' },
    },
  ];
  for (const c of cases) assert.deepEqual(reminderBody(c.form, channels).errors, c.want, c.name);
});

test('a reminder body names its channel with the templates, and reads back as the same form', () => {
  const form = {
    ...reminderForm(null), id: 8, leadTimeValue: '2', leadTimeInterval: 'h', channelId: '3',
    message: '{"event": "{{.title}}", "in": {{.minutes}}}', patterns: [{ field: 'title', op: 'contains', value: 'CPI' }],
    triggeredForEvents: { 12: '2026-12-01T00:00:00Z' },
  };
  const { body } = reminderBody(form, channels);
  assert.deepEqual(body, {
    id: 8, enabled: true, patterns: [{ field: 'title', op: 'contains', value: 'CPI' }], leadTimeValue: 2, leadTimeInterval: 'h',
    notificationService: { id: 3, name: 'Hook', type: 'webhook', config: { title: 'Soon: {{.title}}', message: '{"event": "{{.title}}", "in": {{.minutes}}}', rcpt: '' } },
    triggeredForEvents: { 12: '2026-12-01T00:00:00Z' },
  });
  assert.deepEqual(reminderForm(body), form);
});

test('a webhook message is JSON once its template parts are filled in', () => {
  const cases = [
    ['{"a": "{{.title}}", "n": {{.minutes}}}', true],
    ['[{{.minutes}}]', true],
    ['{{.title}} starts', false],
    ['{"a": "{{.title}"}', false],
    ['"just text"', false],
    ['{"quote": "a \\"{{.title}}\\" b"}', true],
  ];
  for (const [text, want] of cases) assert.equal(jsonTemplate(text), want, text);
});

test('a rule reads as one line', () => {
  const cases = [
    [{ leadTimeValue: 15, leadTimeInterval: 'm', patterns: [] }, '15 minutes before every event'],
    [{ leadTimeValue: 1, leadTimeInterval: 'h', patterns: [{ field: 'title', op: 'contains', value: 'CPI' }, { field: 'description', op: 'equals', value: 'high' }] },
      '1 hour before events whose title contains “CPI” and notes equals “high”'],
    [{ leadTimeValue: 0, leadTimeInterval: 'm', patterns: [] }, 'When every event starts'],
    [{ leadTimeValue: 0, leadTimeInterval: 'm', patterns: [{ field: 'title', op: 'equals', value: 'x' }] }, 'When an event whose title equals “x” starts'],
  ];
  for (const [rule, want] of cases) assert.equal(reminderSummary(rule), want);
});

test('an import job form: its refusals, and a body naming the plugin both ways with the chosen calendar\'s tags', () => {
  const plugins = importPlugins([{ id: 3, pluginId: 'com.example.econ', name: 'Econ', category: 'Import' }, { id: 4, pluginId: 'x', category: 'datasource' }]);
  assert.deepEqual(plugins.map((p) => p.id), [3]);
  assert.deepEqual(importJobBody({ ...importJobForm(null), intervalHours: '0', maxdays: '1.5' }, { plugins, tags }).errors, {
    name: 'Name the import.', calendarId: 'Choose the calendar the events go to.', pluginRecId: 'Choose an import plugin.',
    intervalHours: 'Whole hours, 1 or more.', maxdays: 'Whole days, 1 or more.',
  });
  const { body } = importJobBody({ ...importJobForm(null, 1), name: ' Econ calendar ', pluginRecId: '3', titlePattern: '*CPI*', tagIds: [11, 20] }, { plugins, tags });
  assert.deepEqual(body, {
    id: 0, name: 'Econ calendar', calendarId: 1, pluginRecId: 3, pluginId: 'com.example.econ', intervalHours: 24, maxdays: 7, titlePattern: '*CPI*', enabled: true, tags: [tags[1]],
  });
  const stored = { id: 9, name: 'Econ', calendarId: 1, pluginRecId: 3, pluginId: 'com.example.econ', intervalHours: 6, maxdays: 3, enabled: false, lastRun: '2026-12-01T00:00:00Z', importThresholdDate: '2026-12-02T00:00:00Z', tags: [], titlePattern: '' };
  const again = importJobBody(importJobForm(stored), { plugins, tags }).body;
  assert.deepEqual([again.lastRun, again.importThresholdDate, again.enabled, again.intervalHours], ['2026-12-01T00:00:00Z', '2026-12-02T00:00:00Z', false, 6]);
});
