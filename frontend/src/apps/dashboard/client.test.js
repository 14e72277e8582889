import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  COLUMNS, MAX_H, MIN_W, addWidget, candleAlertConfig, candleAlertForm, changedCells, countdownText, flattenChannels,
  freePlace, moveWidget, normalize, parseSessionLine, parseSessionTime, readingOrder, removeWidget, resizeWidget,
  sessionBellConfig, bellReminder, jsonTemplate, aiJobBody, aiJobForm, applyChunk, usageText, stakingConfig, stakingForm, payoutSeries, gridMaxWidth, reminderText, BELL_WEBHOOK_MESSAGE,
} from './client.js';

const cells = (layout) => Object.fromEntries(layout.map((c) => [c.id, [c.x, c.y, c.w, c.h]]));
const noOverlap = (layout) => {
  for (const a of layout) {
    for (const b of layout) {
      if (a !== b && a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h) return `${a.id} overlaps ${b.id}`;
    }
  }
  return '';
};

test('a new widget takes the first free place, row by row', () => {
  const layout = [
    { id: 1, type: 'note', x: 0, y: 0, w: 4, h: 3 },
    { id: 2, type: 'note', x: 8, y: 0, w: 4, h: 2 },
  ];
  // Four columns are free between the two; a 4-wide alert fits there.
  assert.deepEqual(cells(addWidget(layout, 'candleCloseAlert', -1)), { 1: [0, 0, 4, 3], 2: [8, 0, 4, 2], '-1': [4, 0, 4, 4] });
  // A 12-wide widget fits only below everything.
  assert.deepEqual(freePlace(layout, COLUMNS, 2), { x: 0, y: 3 });
  // The right column frees up at row 2.
  assert.deepEqual(freePlace([...layout, { id: 3, x: 4, y: 0, w: 4, h: 9 }], 4, 1), { x: 8, y: 2 });
  assert.deepEqual(freePlace([], 4, 4), { x: 0, y: 0 });
  // A new bell rings for the NYSE until the user picks another session.
  const bell = addWidget([], 'sessionBell', -2)[0];
  assert.deepEqual([bell.type, bell.config.session, bell.config.reminders], ['sessionBell', 'nyse', []]);
  bell.config.reminders.push(1);
  assert.deepEqual(addWidget([], 'sessionBell', -3)[0].config.reminders, [], 'each new widget has a configuration of its own');
});

test('moving and resizing stay inside the grid and push what they land on downwards', () => {
  const base = [
    { id: 1, x: 0, y: 0, w: 4, h: 3 },
    { id: 2, x: 4, y: 0, w: 4, h: 2 },
    { id: 3, x: 4, y: 2, w: 4, h: 2 },
  ];
  const cases = [
    ['right by one pushes 2 and then 3 below it', moveWidget(base, 1, 1, 0), { 1: [1, 0, 4, 3], 2: [4, 3, 4, 2], 3: [4, 5, 4, 2] }],
    ['left past the edge stops at column 0', moveWidget(base, 1, -3, 0), { 1: [0, 0, 4, 3], 2: [4, 0, 4, 2], 3: [4, 2, 4, 2] }],
    ['right past the edge stops where it still fits', moveWidget(base, 3, 20, 0), { 1: [0, 0, 4, 3], 2: [4, 0, 4, 2], 3: [8, 2, 4, 2] }],
    ['up from row 0 stays at row 0', moveWidget(base, 2, 0, -1), { 1: [0, 0, 4, 3], 2: [4, 0, 4, 2], 3: [4, 2, 4, 2] }],
    ['3 moved up onto 2 pushes 2 below it', moveWidget(base, 3, 0, -2), { 1: [0, 0, 4, 3], 2: [4, 2, 4, 2], 3: [4, 0, 4, 2] }],
    ['wider by one pushes the neighbour down', resizeWidget(base, 1, 1, 0), { 1: [0, 0, 5, 3], 2: [4, 3, 4, 2], 3: [4, 5, 4, 2] }],
    ['narrower than the minimum stops at the minimum', resizeWidget(base, 2, -9, 0), { 1: [0, 0, 4, 3], 2: [4, 0, MIN_W, 2], 3: [4, 2, 4, 2] }],
    ['wider than the grid stops at the right edge', resizeWidget(base, 3, 99, 0), { 1: [0, 0, 4, 3], 2: [4, 0, 4, 2], 3: [4, 2, 8, 2] }],
    ['taller than the maximum stops at the maximum', resizeWidget(base, 2, 0, 99), { 1: [0, 0, 4, 3], 2: [4, 0, 4, MAX_H], 3: [4, MAX_H, 4, 2] }],
  ];
  for (const [name, got, want] of cases) {
    assert.deepEqual(cells(got), want, name);
    assert.equal(noOverlap(got), '', name);
  }
  assert.deepEqual(cells(base), { 1: [0, 0, 4, 3], 2: [4, 0, 4, 2], 3: [4, 2, 4, 2] }, 'the layout given is left as it was');
});

test('only the widgets whose cells changed are saved; removing takes one out', () => {
  const base = [{ id: 1, x: 0, y: 0, w: 4, h: 3 }, { id: 2, x: 4, y: 0, w: 4, h: 2 }, { id: 3, x: 0, y: 5, w: 2, h: 2 }];
  assert.deepEqual(changedCells(base, moveWidget(base, 1, 1, 0)).map((c) => c.id), [1, 2]);
  assert.deepEqual(changedCells(base, moveWidget(base, 1, -1, 0)).map((c) => c.id), []);
  assert.deepEqual(removeWidget(base, 2).map((c) => c.id), [1, 3]);
  assert.deepEqual(readingOrder([{ id: 5, x: 6, y: 1 }, { id: 4, x: 0, y: 1 }, { id: 9, x: 3, y: 0 }]).map((c) => c.id), [9, 4, 5]);
});

test('stored cells outside the grid are brought inside it', () => {
  const cases = [
    [{ x: 11, y: -2, w: 4, h: 1 }, [8, 0, 4, 2]],
    [{ x: '3', y: '1.7', w: 40, h: 99 }, [0, 1, 12, MAX_H]],
    [{}, [0, 0, 2, 2]],
  ];
  for (const [given, want] of cases) {
    const n = normalize({ id: 1, ...given });
    assert.deepEqual([n.x, n.y, n.w, n.h], want, JSON.stringify(given));
  }
});

test('a candle-close form becomes the stored configuration, or names what to correct', () => {
  const channels = flattenChannels({ webhook: [{ id: 7, label: 'Hook', type: 'webhook' }], desktop: [{ id: 2, label: 'Desk' }], bad: null });
  assert.deepEqual(channels, [{ id: 7, label: 'Hook', type: 'webhook' }, { id: 2, label: 'Desk', type: 'desktop' }]);
  const timeframes = [{ id: 11, value: 1, unit: 'h' }, { id: 12, value: 15, unit: 'm' }];
  const form = {
    channelId: '7', title: 'Close {{.timeframe}}', message: '{"tf": "{{.timeframe}}", "text": "{{.message}}"}', rcpt: '',
    alerts: [
      { timeframeId: '11', leadTimeValue: '5', message: 'hourly', mode: 'once', lastTriggerTime: '2026-01-01T10:00:00Z' },
      { timeframeId: '12', leadTimeValue: ' 0 ', message: '', mode: 'repeating' },
    ],
  };
  const built = candleAlertConfig(form, channels, timeframes);
  assert.deepEqual(built, {
    config: {
      notificationService: { id: 7, name: 'Hook', type: 'webhook', config: { title: 'Close {{.timeframe}}', message: '{"tf": "{{.timeframe}}", "text": "{{.message}}"}', rcpt: '' } },
      alerts: [
        { leadTimeValue: 5, timeframeId: 11, timeframe: { value: 1, unit: 'h' }, message: 'hourly', mode: 'once', lastTriggerTime: '2026-01-01T10:00:00Z' },
        { leadTimeValue: 0, timeframeId: 12, timeframe: { value: 15, unit: 'm' }, message: '', mode: 'repeating' },
      ],
    },
  });
  const back = candleAlertForm(built.config);
  assert.deepEqual(candleAlertConfig(back, channels, timeframes), built, 'a stored configuration reads back into the same form');

  const refused = [
    [{ ...form, channelId: '99' }, ['channelId']],
    [{ ...form, alerts: [] }, ['alerts']],
    [{ ...form, alerts: [{ ...form.alerts[0], timeframeId: '' }] }, ['alert0.timeframeId']],
    [{ ...form, alerts: [form.alerts[1], { ...form.alerts[0], leadTimeValue: '-1' }] }, ['alert1.leadTimeValue']],
    [{ ...form, alerts: [{ ...form.alerts[0], leadTimeValue: '2.5', mode: 'sometimes' }] }, ['alert0.leadTimeValue', 'alert0.mode']],
    [{ ...form, alerts: [{ ...form.alerts[0], leadTimeValue: '10081' }] }, ['alert0.leadTimeValue']],
    [{ ...form, title: 'x'.repeat(501) }, ['title']],
    // A webhook posts the message as its body, which must be JSON.
    [{ ...form, message: '{{.message}}' }, ['message']],
    [{ ...form, message: '{"tf": {{.timeframe}' }, ['message']],
  ];
  assert.equal(candleAlertConfig({ ...form, message: '' }, channels, timeframes).config.notificationService.config.message, '', 'an empty body is sent as none');
  assert.equal(candleAlertConfig({ ...form, channelId: '2', message: 'plain {{.message}}' }, channels, timeframes).config.notificationService.type, 'desktop', 'other channels take plain text');
  for (const [values, fields] of refused) assert.deepEqual(Object.keys(candleAlertConfig(values, channels, timeframes).errors || {}), fields, JSON.stringify(fields));
});

test('session lines are read the way the bell reads them', () => {
  const times = [
    ['9:30am', { hour: 9, minute: 30 }], ['09:30', { hour: 9, minute: 30 }], ['9:30 AM', { hour: 9, minute: 30 }],
    ['4pm', { hour: 16, minute: 0 }], ['16', { hour: 16, minute: 0 }], ['12am', { hour: 0, minute: 0 }],
    ['12pm', { hour: 12, minute: 0 }], ['13pm', null], ['24', null], ['9:60', null], ['-1', null], ['9:30:00', null], ['nine', null],
  ];
  for (const [text, want] of times) assert.deepEqual(parseSessionTime(text), want, text);
  const lines = [
    ['Mon, 9:30am - 4pm', { weekday: 1, open: { hour: 9, minute: 30 }, close: { hour: 16, minute: 0 } }],
    ['monday,09:30-16:00', { weekday: 1, open: { hour: 9, minute: 30 }, close: { hour: 16, minute: 0 } }],
    ['Sat, 12am - 12pm', { weekday: 6, open: { hour: 0, minute: 0 }, close: { hour: 12, minute: 0 } }],
    ['sun , 8 - 9', { weekday: 0, open: { hour: 8, minute: 0 }, close: { hour: 9, minute: 0 } }],
    ['Mon 9:30-16:00', null], ['Fri, 13pm - 2pm', null], ['Funday, 9 - 10', null],
  ];
  for (const [line, want] of lines) assert.deepEqual(parseSessionLine(line), want, line);
});

test('a session bell form names the lines the server would skip', () => {
  assert.deepEqual(sessionBellConfig({ session: 'nyse', lines: 'junk' }), { config: { session: 'nyse', customSessionTitle: '', customSession: [], reminders: [] } });
  const reminders = [{ event: 'open', leadTimeValue: 5, leadTimeInterval: 'm' }];
  assert.deepEqual(sessionBellConfig({ session: 'custom', title: ' Asia ', lines: 'Mon, 9 - 12\n\n tue, 1pm-5pm ' }, reminders),
    { config: { session: 'custom', customSessionTitle: 'Asia', customSession: ['Mon, 9 - 12', 'tue, 1pm-5pm'], reminders } });
  assert.deepEqual(sessionBellConfig({ session: 'custom', title: 'A', lines: 'Mon, 9 - 12\nTue 9-12\nWed, 9 - 25' }).errors,
    { lines: 'Line 2, 3 is not a weekday, an opening and a closing time (such as: Mon, 9:30am - 4pm).' });
  assert.deepEqual(Object.keys(sessionBellConfig({ session: 'custom', title: '', lines: '' }).errors), ['title', 'lines']);
});

test('a countdown reads in days, hours and minutes', () => {
  const cases = [
    [(63 * 60 + 30) * 60000, '2 days, 15 hours and 30 minutes'],
    [24 * 3600000, '1 days, 00 hours and 00 minutes'],
    [15 * 60000 + 59000, '00 hours and 15 minutes'],
    [-5000, '00 hours and 00 minutes'],
  ];
  for (const [ms, want] of cases) assert.equal(countdownText(ms), want, String(ms));
});

test('a session bell reminder from its form, or what to correct', () => {
  const channels = [{ id: 7, label: 'Hook', type: 'webhook' }, { id: 2, label: 'Desk', type: 'desktop' }];
  const form = { event: 'open', leadTimeValue: '15', leadTimeInterval: 'm', channelId: '2', title: 'Bell', message: '{{.countdown}}', rcpt: '' };
  assert.deepEqual(bellReminder(form, channels), {
    reminder: { event: 'open', leadTimeInterval: 'm', leadTimeValue: 15, notificationService: { id: 2, name: 'Desk', type: 'desktop', config: { title: 'Bell', message: '{{.countdown}}', rcpt: '' } } },
  });
  assert.equal(bellReminder({ ...form, channelId: '7', message: undefined }, channels).reminder.notificationService.config.message, BELL_WEBHOOK_MESSAGE, 'a webhook starts with a JSON body');
  const refused = [
    [{ ...form, event: 'noon' }, ['event']],
    [{ ...form, leadTimeValue: '-5' }, ['leadTimeValue']],
    [{ ...form, leadTimeInterval: 'h', leadTimeValue: '169' }, ['leadTimeValue']],
    [{ ...form, leadTimeInterval: 'd' }, ['leadTimeInterval']],
    [{ ...form, channelId: '' }, ['channelId']],
    [{ ...form, channelId: '7', message: 'plain' }, ['message']],
  ];
  for (const [values, fields] of refused) assert.deepEqual(Object.keys(bellReminder(values, channels).errors || {}), fields, JSON.stringify(values));
  const words = [
    [{ event: 'open', leadTimeValue: 15, leadTimeInterval: 'm' }, '15 minutes before the opening'],
    [{ event: 'both', leadTimeValue: 2, leadTimeInterval: 'h' }, '2 hours before the opening and closing'],
    [{ event: 'close', leadTimeValue: 0, leadTimeInterval: 'm' }, 'At the closing'],
  ];
  for (const [r, want] of words) assert.equal(reminderText(r), want);
});

test('a webhook body template is checked as the JSON it becomes', () => {
  const cases = [
    ['{"tf": "{{.timeframe}}", "ahead": {{.inAdvance}}, "days": {{.days}}}', true],
    ['{"quote": "a \\"{{.message}}\\" b"}', true],
    ['[{{.days}}, "{{.session}}"]', true],
    ['{{.message}}', false],
    ['"{{.message}}"', false],
    ['not json {{.message}}', false],
    ['{"tf": {{.timeframe}', false],
    ['{"a": "{{.x}}"', false],
  ];
  for (const [text, want] of cases) assert.equal(jsonTemplate(text), want, text);
});

test('an AI job form becomes the save body, reads back, or names what to correct', () => {
  const channels = [{ id: 4, label: 'Desk', type: 'desktop' }];
  const form = {
    name: ' Morning brief ', prompt: 'Summarise BTC', connectionId: '3', model: ' gpt-x ', tools: ['web_fetch', 'web_fetch', 'get_candles'],
    scheduleType: 'interval', interval: '1h30m', cron: '0 9 * * *', injectHistory: '5', allowedUrls: 'https://a.example/*\n\n https://b.example ',
    channelId: '4', title: 'Brief', message: '{{.notification}}', rcpt: '', notificationPrompt: 'One line',
  };
  const built = aiJobBody(9, form, channels);
  assert.deepEqual(built, {
    body: {
      widgetId: 9, name: 'Morning brief', prompt: 'Summarise BTC', enabledTools: ['web_fetch', 'get_candles'], toolsFromScope: '',
      connectionId: 3, model: 'gpt-x', scheduleType: 'interval', interval: '1h30m', cron: '', injectHistory: 5,
      allowedUrls: ['https://a.example/*', 'https://b.example'],
      notifyConfig: { id: 4, name: 'Desk', type: 'desktop', config: { title: 'Brief', message: '{{.notification}}', rcpt: '' } },
      notificationPrompt: 'One line',
    },
  });
  assert.deepEqual(aiJobBody(9, aiJobForm({ id: 1, ...built.body }), channels), built, 'a stored job reads back into the same form');
  const plain = aiJobBody(9, { name: 'J', prompt: 'p', scheduleType: 'manual', connectionId: '', channelId: '' }, channels).body;
  assert.equal('connectionId' in plain, false, 'no connection means the first AI connection');
  assert.equal('notifyConfig' in plain, false, 'no channel sends no notification');
  assert.equal(aiJobBody(9, { ...form, scheduleType: 'cron', cron: ' 0  9 * * 1-5 ' }, channels).body.cron, '0 9 * * 1-5');
  const refused = [
    [{ ...form, name: ' ', prompt: '  ' }, ['name', 'prompt']],
    [{ ...form, interval: '1d' }, ['interval']],
    [{ ...form, interval: '' }, ['interval']],
    [{ ...form, scheduleType: 'cron', cron: '0 9 * *' }, ['cron']],
    [{ ...form, scheduleType: 'once' }, ['scheduleType']],
    [{ ...form, injectHistory: '101' }, ['injectHistory']],
    [{ ...form, channelId: '99' }, ['channelId']],
  ];
  for (const [values, fields] of refused) assert.deepEqual(Object.keys(aiJobBody(9, values, channels).errors || {}), fields, JSON.stringify(fields));
});

test('a run grows with the stream chunks of its own id only', () => {
  let run = { id: 5, jobId: 1, status: 'running', output: '', reasoning: '' };
  const chunks = [
    { jobId: 1, runId: 5, type: 'reasoning', reasoning: 'think ' },
    { jobId: 1, runId: 5, type: 'delta', delta: 'Hello' },
    { jobId: 1, runId: 6, type: 'delta', delta: 'other run' },
    { jobId: 1, runId: 5, type: 'tool-use' },
    { jobId: 1, runId: 5, type: 'delta', delta: ', world' },
    { jobId: 1, runId: 5, type: 'done' },
  ];
  for (const c of chunks) run = applyChunk(run, c);
  assert.deepEqual([run.output, run.reasoning, run.status], ['Hello, world', 'think ', 'running']);
  assert.deepEqual(applyChunk(null, { jobId: 2, runId: 8, type: 'delta', delta: 'x' }), { id: 8, jobId: 2, status: 'running', output: 'x', reasoning: '' });
  const usage = [['{"promptTokens":10,"responseTokens":5,"totalTokens":15}', '15 tokens (10 in, 5 out)'], ['', ''], ['{oops', '']];
  for (const [u, want] of usage) assert.equal(usageText(u), want, u);
});

test('a staking form becomes the stored configuration, or names what to correct', () => {
  const wallet = '7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU';
  const account = '4Nd1mBQtrMJVYVfKf2PJy9NZUZdTAsp7D4xWLs4gDB4T';
  const channels = [{ id: 4, label: 'Desk', type: 'desktop' }];
  const form = {
    connectionId: '12', displayCurrency: ' eur ', channelId: '',
    addresses: [{ address: ` ${wallet} `, label: 'Main', trackMode: 'authority' }, { address: account, label: '', trackMode: 'account', authority: wallet }],
  };
  const built = stakingConfig(form, channels);
  assert.deepEqual(built, {
    config: {
      chain: 'solana', connectionId: 12, displayCurrency: 'EUR', priceProvider: '',
      trackedAddresses: [{ address: wallet, label: 'Main', trackMode: 'authority' }, { address: account, label: '', trackMode: 'account', authority: wallet }],
    },
  });
  assert.deepEqual(stakingConfig(stakingForm(built.config), channels), built, 'a stored configuration reads back into the same form');
  const refused = [
    [{ ...form, connectionId: '' }, ['connectionId']],
    [{ ...form, displayCurrency: 'dollars' }, ['displayCurrency']],
    [{ ...form, addresses: [] }, ['addresses']],
    [{ ...form, addresses: [{ address: '0OIl' + wallet.slice(4), trackMode: 'authority' }] }, ['address0']],
    [{ ...form, addresses: [{ address: wallet }, { address: wallet }] }, ['address1']],
    [{ ...form, channelId: '5' }, ['channelId']],
  ];
  for (const [values, fields] of refused) assert.deepEqual(Object.keys(stakingConfig(values, channels).errors || {}), fields, JSON.stringify(fields));
});

test('payouts plot as daily sums and a running total, oldest first', () => {
  const payouts = [
    { time: '2026-03-02T10:00:00Z', amount: '0.5' },
    { time: '2026-03-01T23:59:59Z', amount: '0.25' },
    { time: '2026-03-02T01:00:00Z', amount: '0.25' },
    { time: '0001-01-01T00:00:00Z', amount: '9' },
  ];
  const day1 = Date.UTC(2026, 2, 1) / 1000;
  assert.deepEqual(payoutSeries(payouts), [[day1, day1 + 86400], [0.25, 0.75], [0.25, 1]]);
  assert.deepEqual(payoutSeries([]), [[], [], []]);
});

test("the grid's width follows the user's setting, within its bounds", () => {
  const of = (value, key = 'grid.maxWidth', appId = 'brimel_dashboard') => gridMaxWidth([{ appId: 'app', key: 'grid.maxWidth', value: 50 }, { appId, key, value }]);
  const cases = [[800, 800], [100, 320], [99999, 9000], ['640', 640], [null, 1200], ['wide', 1200]];
  for (const [value, want] of cases) assert.equal(of(value), want, String(value));
  assert.equal(of(700, 'brimel_dashboard.grid.maxWidth'), 700, 'the key may carry the app prefix');
  assert.equal(of(700, 'grid.maxWidth', 'brimel_charts'), 1200, "another app's setting is not the grid's");
  assert.equal(gridMaxWidth(null), 1200);
});
