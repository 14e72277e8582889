import assert from 'node:assert/strict';
import { test } from 'node:test';

import { adherence, breakdownBars, setupBody, strategyChoice, checklistAnswers, reviewBody, savedViewBody, startView, chartCandles, chartWindow, dayStart, daySeconds, startDay, syncTotals, syncFailures, nextFailureMarks, failuresHeading, fillMarkers, formatStat, resultSeries, scriptOptions, snapMarkers, switchTag, isEntry, manualBody, manualRefusal, plotColumns, statsBody, tablePage, utcTime } from './client.js';

const fill = (over = {}) => ({ side: 'buy', amount: '2', price: '100', fee: '', feeCurrency: '', executedAt: '2024-03-01 10:00', ...over });
const form = (over = {}) => ({ accountLabel: ' Desk ', symbol: ' BTC/USDT ', base: 'BTC', quote: 'USDT', assetType: '', direction: 'long', notes: 'plan A', fills: [fill()], ...over });

test('a hand-entered position becomes the create body, decimals kept as text', () => {
  const { body, errors } = manualBody(form({
    plannedSL: '95,5',
    plannedTP: '',
    fills: [fill({ amount: '0.10000000000000001', price: '1 234.50', fee: '0.1', feeCurrency: 'USDT' }), fill({ side: 'sell', amount: '.1', price: '1300', executedAt: '2024-03-01T12:30:15' })],
  }));
  assert.equal(errors, undefined);
  assert.deepEqual(body, {
    accountLabel: 'Desk', symbol: 'BTC/USDT', base: 'BTC', quote: 'USDT', assetType: '', direction: 'long', notes: 'plan A', plannedSL: '95.5',
    fills: [
      { side: 'buy', amount: '0.10000000000000001', price: '1234.50', fee: '0.1', feeCurrency: 'USDT', executedAt: '2024-03-01T10:00:00Z' },
      { side: 'sell', amount: '0.1', price: '1300', executedAt: '2024-03-01T12:30:15Z' },
    ],
  });
});

test('a hand-entered position names each field to correct', () => {
  const cases = [
    [{ fills: [] }, ['fills']],
    [{ plannedSL: 'abc' }, ['plannedSL']],
    [{ fills: [fill({ amount: 'abc' })] }, ['fills.0.amount']],
    [{ fills: [fill(), fill({ price: '0', side: 'hold' })] }, ['fills.1.side', 'fills.1.price']],
    [{ fills: [fill({ amount: '-1', fee: 'x' })] }, ['fills.0.amount', 'fills.0.fee']],
    [{ fills: [fill({ executedAt: '2023-02-29 10:00' })] }, ['fills.0.executedAt']],
    [{ fills: [fill({ executedAt: '01/03/2024 10:00' })] }, ['fills.0.executedAt']],
  ];
  for (const [over, fields] of cases) assert.deepEqual(Object.keys(manualBody(form(over)).errors || {}), fields, JSON.stringify(over));
  // Required text fields are the server's to refuse, beside the field.
  assert.ok(manualBody(form({ symbol: '', accountLabel: '' })).body);
});

test('times are read as UTC and only real times pass', () => {
  const cases = [
    ['2024-02-29 23:59', '2024-02-29T23:59:00Z'],
    ['2024-12-31T00:00:59', '2024-12-31T00:00:59Z'],
    [' 2024-01-01 09:05Z ', '2024-01-01T09:05:00Z'],
    ['2024-13-01 00:00', null],
    ['2024-01-01 24:00', null],
    ['2024-01-01', null],
    ['', null],
  ];
  for (const [text, want] of cases) assert.equal(utcTime(text), want, text);
});

test('a fill opens a long when it buys and a short when it sells', () => {
  assert.deepEqual([['long', 'buy'], ['long', 'sell'], ['short', 'sell'], ['short', 'buy']].map(([d, s]) => isEntry(d, s)), [true, false, true, false]);
});

test('the create route\'s refusals land beside the field they name', () => {
  const body = manualBody(form({ fills: [fill(), fill({ side: 'sell', amount: '3', price: '7' })] })).body;
  const cases = [
    [{ ok: false, data: 'invalid fill price: 7' }, { errors: { 'fills.1.price': 'invalid fill price: 7' }, general: '' }],
    [{ ok: false, data: 'invalid fill amount: 2' }, { errors: { 'fills.0.amount': 'invalid fill amount: 2' }, general: '' }],
    [{ ok: false, data: 'Unknown asset type' }, { errors: { assetType: 'Unknown asset type' }, general: '' }],
    [{ ok: false, data: 'Failed to save manual position' }, { errors: {}, general: 'Failed to save manual position' }],
    [{ ok: false, data: [{ field: 'Symbol', tag: 'required' }, { field: 'manualPositionRequest.AccountLabel', tag: 'required' }, { field: 'Fills[1].ExecutedAt', tag: 'required' }, { field: 'Fills', tag: 'min' }, { field: 'Other', tag: 'max' }] },
      { errors: { symbol: 'This field is required.', accountLabel: 'This field is required.', 'fills.1.executedAt': 'This field is required.', fills: 'Add at least one fill.' }, general: 'Other: This value is not accepted (max).' }],
    [{ ok: true, data: {} }, { errors: {}, general: '' }],
  ];
  for (const [answer, want] of cases) assert.deepEqual(manualRefusal(answer, body), want, JSON.stringify(answer.data));
});

test('the list answer is read as a table page, a failure passed on', () => {
  assert.deepEqual(tablePage({ ok: true, data: { items: [{ id: 3 }], totalCount: 51, page: 2, pageSize: 50 } }).data, { data: [{ id: 3 }], totalCount: 51, page: 2, pageSize: 50 });
  assert.deepEqual(tablePage({ ok: true, data: { items: null, totalCount: 0, page: 1, pageSize: 50 } }).data.data, []);
  const failed = { ok: false, data: 'Failed to build query' };
  assert.equal(tablePage(failed), failed);
});

test('statistics answers become plot columns; the filter becomes the route body', () => {
  assert.equal(daySeconds('2024-03-01'), 1709251200);
  assert.equal(daySeconds('2024-3-1'), null);
  const cols = plotColumns([
    { date: '2024-03-01', pnl: '6', cumulative: '6' },
    { date: 'bad', pnl: '1', cumulative: '7' },
    { date: '2024-03-03', pnl: '-0.5', cumulative: '5.5' },
  ], ['pnl', 'cumulative']);
  assert.deepEqual(cols, [[1709251200, 1709424000], [6, -0.5], [6, 5.5]]);
  assert.deepEqual(plotColumns(null, ['drawdown']), [[], []]);
  assert.deepEqual(statsBody({ strategyId: '7', dateFrom: ' 2024-01-01 ' }), { savedViewId: 0, strategyId: 7, dateFrom: '2024-01-01', dateTo: '' });
});

test('a position\'s chart window runs from before its opening to after its close', () => {
  const closed = { openedAt: '2024-03-01T10:00:00Z', closedAt: '2024-03-02T15:30:00Z' };
  assert.deepEqual(chartWindow(closed), { from: 1709287200 - 6 * 3600, to: 1709393400 + 2 * 3600 });
  const now = Date.parse('2024-03-05T00:00:00Z');
  assert.deepEqual(chartWindow({ openedAt: '2024-03-01T10:00:00Z' }, { beforeHours: 1, afterHours: 0.5 }, now), { from: 1709287200 - 3600, to: now / 1000 + 1800 });
  assert.equal(chartWindow({ openedAt: '' }), null);
  assert.equal(chartWindow(null), null);
});

test('fills become markers in time order, coloured by entry or exit, placed on their candle', () => {
  const fills = [
    { side: 'buy', amount: '2', price: '100', executedAt: '2024-03-01T11:30:00Z' },
    { side: 'sell', amount: '0.5', price: '110.25', executedAt: '2024-03-01T10:05:00Z' },
    { side: 'sell', amount: '1', price: '1', executedAt: 'not a time' },
  ];
  const short = fillMarkers(fills, 'short');
  assert.deepEqual(short.map((m) => [m.time, m.position, m.shape, m.color, m.text]), [
    [1709287500, 'aboveBar', 'arrowDown', '#16a34a', 'sell 0.5 @ 110.25'],
    [1709292600, 'belowBar', 'arrowUp', '#dc2626', 'buy 2 @ 100'],
  ]);
  assert.deepEqual(fillMarkers(fills, 'long').map((m) => m.color), ['#dc2626', '#16a34a']);
  const hours = [1709290800, 1709287200, 1709294400];
  assert.deepEqual(snapMarkers(short, hours).map((m) => m.time), [1709287200, 1709290800]);
  assert.deepEqual(snapMarkers(short, [1709290800]).map((m) => m.text), ['buy 2 @ 100'], 'a fill before the first candle is dropped');
  assert.deepEqual(snapMarkers(short, []), []);
  assert.deepEqual(chartCandles([{ openTime: 60, open: '1', high: '2', low: '0.5', close: '1.5', volume: '3', symbol: 'X' }]), [{ time: 60, open: '1', high: '2', low: '0.5', close: '1.5', volume: '3' }]);
});

test('switching a tag adds it once or takes it away', () => {
  assert.deepEqual(switchTag([3, 5], 7), [3, 5, 7]);
  assert.deepEqual(switchTag([3, 5, 7], 5), [3, 7]);
  assert.deepEqual(switchTag(undefined, 1), [1]);
});

test('a script\'s options are read from its @config comment', () => {
  const body = '/* @config\n{"groupBy": {"label": "Group By", "type": "select", "options": ["overall", "byStrategy"], "default": "byStrategy"},\n "w": {"label": "Width \\"R\\" {x}", "type": "select", "options": [0.25, 0.5], "default": 0.5}, "bad": {"label": "x"}}\n*/\nreturn 1;';
  assert.deepEqual(scriptOptions(body), [
    { key: 'groupBy', label: 'Group By', options: ['overall', 'byStrategy'], default: 'byStrategy' },
    { key: 'w', label: 'Width "R" {x}', options: ['0.25', '0.5'], default: '0.5' },
  ]);
  const cases = ['return 1;', '/* @config\n{"a": \n*/', '/* @config [1] */', '/* @config {"a": {"options": ["x"], "default": "y"}} */'];
  assert.deepEqual(cases.map((c) => scriptOptions(c)), [[], [], [], [{ key: 'a', label: 'a', options: ['x'], default: 'x' }]]);
});

test('statistics read as their value format says', () => {
  const cases = [[33.3333, 'percent', '33.33%'], [-12.5, 'money', '-12.50'], [1.5, 'R', '1.50R'], [7, '', '7'], [0.125, undefined, '0.13'], [undefined, 'money', '–'], ['n/a', 'R', 'n/a']];
  for (const [v, f, want] of cases) assert.equal(formatStat(v, f), want, `${v} ${f}`);
});

test('series, calendar and breakdown results become plot columns and bars', () => {
  const series = resultSeries({ kind: 'series', data: { points: [{ date: '2024-03-03', drawdown: -0.5 }, { date: '2024-03-01', drawdown: 0 }, { date: 'x', drawdown: 1 }] } });
  assert.deepEqual(series, { keys: ['drawdown'], columns: [[1709251200, 1709424000], [0, -0.5]] });
  assert.deepEqual(resultSeries({ kind: 'calendar', data: { days: [{ date: '2024-03-01', value: 6 }] } }).columns, [[1709251200], [6]]);
  assert.deepEqual(resultSeries({ kind: 'series', data: null }), { keys: [], columns: [[]] });
  const list = breakdownBars({ data: [{ label: 'BTC', value: 10, count: 2 }, { label: 'ETH', value: -20, count: 1 }] });
  assert.deepEqual(list.bars.map((b) => [b.label, b.value, b.count, b.share]), [['BTC', 10, 2, 0.5], ['ETH', -20, 1, 1]]);
  const buckets = breakdownBars({ data: { buckets: [{ label: '0.00R', count: 1, pct: '50.0%' }, { label: '0.50R', count: 0, pct: '0.0%' }], summary: { count: 2, mean: '0.45R' } } });
  assert.deepEqual(buckets.bars.map((b) => [b.label, b.value, b.extra, b.share]), [['0.00R', 1, '50.0%', 1], ['0.50R', 0, '0.0%', 0]]);
  assert.deepEqual(buckets.summary, [['count', 2], ['mean', '0.45R']]);
  assert.deepEqual(breakdownBars({ data: { buckets: [{ label: 'long', count: 3, winRate: 66.7 }] } }).bars[0].value, 66.7);
});

test('sync dates and totals read as the page shows them', () => {
  assert.deepEqual(['2024-03-01', '', ' 2024-02-30 ', 'March'].map(dayStart), ['2024-03-01T00:00:00Z', '', null, null]);
  assert.deepEqual([1709251200000, 0, -5].map(startDay), ['2024-03-01', '', '']);
  assert.equal(syncTotals({ imported: 4, skipped: 2, removed: 1 }), 'Sync finished: 4 imported, 2 already there, 1 removed.');
  assert.equal(syncTotals(null), 'Sync finished: 0 imported, 0 already there, 0 removed.');
});

test('a run\'s failed accounts are read from its end and mark the accounts until they sync again', () => {
  const ended = { imported: 4, skipped: 0, removed: 0, failed: [
    { accountId: 7, account: 'Kraken', error: 'datasrc: venue under maintenance' },
    { accountId: 0, account: 'broken', error: 'x' }, null, 'text',
    { accountId: '9', error: '' },
  ] };
  assert.deepEqual(syncFailures(ended), [
    { accountId: 7, account: 'Kraken', error: 'datasrc: venue under maintenance' },
    { accountId: 9, account: 'Account 9', error: 'unknown failure' },
  ]);
  // The totals read as before, failures or not.
  assert.equal(syncTotals(ended), 'Sync finished: 4 imported, 0 already there, 0 removed.');
  for (const none of [{ imported: 1, skipped: 0, removed: 0 }, { failed: [] }, { failed: 'x' }, null]) assert.deepEqual(syncFailures(none), []);

  const marks = { 3: { account: 'Old', error: 'datasrc: down' }, 5: { account: 'Other', error: 'connection 8 not found' } };
  const cases = [
    // A run of 3 and 7: 3 synced (its mark goes), 7 failed, 5 was not in the run.
    [[3, 7], [{ accountId: 7, account: 'Kraken', error: 'e' }], { 5: marks[5], 7: { account: 'Kraken', error: 'e' } }],
    // 3 failed again with a new reason.
    [[3], [{ accountId: 3, account: 'Old', error: 'new' }], { 3: { account: 'Old', error: 'new' }, 5: marks[5] }],
    // Not known which ran: only the failed ones change.
    [null, [{ accountId: 9, account: 'N', error: 'e' }], { ...marks, 9: { account: 'N', error: 'e' } }],
    [[3, 5], [], {}],
  ];
  for (const [ran, failures, want] of cases) assert.deepEqual(nextFailureMarks(marks, ran, failures), want, JSON.stringify(ran));
  assert.deepEqual(Object.keys(marks), ['3', '5']);  // the marks given are not changed
  assert.deepEqual([1, 2].map(failuresHeading), ['1 account could not be synced:', '2 accounts could not be synced:']);
});

test('a saved view form becomes the stored filters or names what to correct', () => {
  assert.deepEqual(savedViewBody({ name: ' Winners ', symbol: ' BTC/USDT ', direction: '', status: ['closed', 'bogus'], dateFrom: '2024-01-01', pnlMin: '0,5', isDefault: 1 }).body,
    { name: 'Winners', filters: { symbol: 'BTC/USDT', status: ['closed'], dateFrom: '2024-01-01', pnlMin: 0.5 }, isDefault: true });
  assert.deepEqual(savedViewBody({ name: 'All' }).body, { name: 'All', filters: {}, isDefault: false });
  const cases = [
    [{ dateTo: '2024-02-30' }, ['dateTo']],
    [{ pnlMin: 'x', pnlMax: '1' }, ['pnlMin']],
    [{ pnlMin: '5', pnlMax: '-1' }, ['pnlMax']],
  ];
  for (const [v, fields] of cases) assert.deepEqual(Object.keys(savedViewBody({ name: 'n', ...v }).errors || {}), fields, JSON.stringify(v));
});

test('a page starts with the view its address names, else the default view', () => {
  const views = [{ id: 4, isDefault: false }, { id: 9, isDefault: true }];
  assert.deepEqual([startView(views, '4'), startView(views, ''), startView(views, '77'), startView([{ id: 4 }], ''), startView(null, '4')], [4, 9, 9, 0, 0]);
});

test('a review keeps the checklist answers of the active items and its rating is bounded', () => {
  const items = [{ label: 'Waited for the close', required: true }, { label: 'Sized by risk' }, { label: 'Old rule', archived: true }, { label: '' }];
  const { body } = reviewBody(7, { rating: '4', lessonText: 'ok', answers: { 'Sized by risk': true, 'Old rule': true }, items, mistakeTagIds: [3] });
  assert.deepEqual(body, { targetKind: 'position', targetId: 7, rating: 4, lessonText: 'ok', promptResponses: JSON.stringify({ checklist: { 'Waited for the close': false, 'Sized by risk': true } }), mistakeTagIds: [3] });
  assert.deepEqual(checklistAnswers(body.promptResponses), { 'Waited for the close': false, 'Sized by risk': true });
  assert.deepEqual(['6', '-1', '2.5', 'x'].map((rating) => Object.keys(reviewBody(1, { rating }).errors || {})), [['rating'], ['rating'], ['rating'], ['rating']]);
  assert.deepEqual([checklistAnswers('plain words'), checklistAnswers('{"checklist":[true]}'), checklistAnswers('{"checklist":{"a":"yes","b":true}}')], [{}, {}, { b: true }]);
  assert.deepEqual(adherence(items, { 'Sized by risk': true }), { followed: 1, of: 2, missedRequired: ['Waited for the close'] });
});

test('a strategy is assigned with its latest version, or cleared', () => {
  const list = [{ id: 2, latestVersion: { id: 11 } }, { id: 5, latestVersion: null }];
  assert.deepEqual([strategyChoice(list, '2'), strategyChoice(list, 5), strategyChoice(list, '0'), strategyChoice(list, '9'), strategyChoice(null, '2')],
    [{ strategyId: 2, strategyVersionId: 11 }, { strategyId: 5, strategyVersionId: 0 }, { strategyId: 0, strategyVersionId: 0 }, { strategyId: 0, strategyVersionId: 0 }, { strategyId: 0, strategyVersionId: 0 }]);
});

test('a planned setup becomes its body with prices as text, or names what to correct', () => {
  assert.deepEqual(setupBody({ symbol: ' BTC/USDT ', direction: 'long', entryZoneLow: '41 000', entryZoneHigh: '41500.5', plannedSL: '', thesis: 'Range low', expiresAt: '2024-03-10 18:00' }).body,
    { symbol: 'BTC/USDT', direction: 'long', thesis: 'Range low', entryZoneLow: '41000', entryZoneHigh: '41500.5', expiresAt: '2024-03-10T18:00:00Z' });
  const cases = [
    [{ entryZoneLow: '9', entryZoneHigh: '10' }, []],
    [{ entryZoneLow: '10.5', entryZoneHigh: '9.99' }, ['entryZoneHigh']],
    [{ plannedTP: 'abc' }, ['plannedTP']],
    [{ expiresAt: 'tomorrow' }, ['expiresAt']],
  ];
  for (const [v, fields] of cases) assert.deepEqual(Object.keys(setupBody({ symbol: 'X', direction: 'short', ...v }).errors || {}), fields, JSON.stringify(v));
});
