import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  appSettings, applyPreset, chartPrefs, highlightCandles, proxyKey, proxyText, chartCandles, levelRows, levelsBody, foldPush, mergeCandle, openPosition, overlayLines, presetBody, saveErrors,
  scheduleText, signalMarkers, stateText, triggerBody, triggerForm, trailText, flattenChannels, notificationChoices,
  notificationForm, notificationText, tradeEventText,
} from './client.js';

test('a schedule reads as one line for each kind of range', () => {
  const cases = [
    [{ rangeType: 'monthly', dayOfMonth: 0, startTime: '09:00', endTime: '17:00' }, '1st of month 09:00 - 17:00'],
    [{ rangeType: 'monthly', dayOfMonth: 22, startTime: '01:00', endTime: '08:00' }, '22nd of month 01:00 - 08:00'],
    [{ rangeType: 'monthly', dayOfMonth: 13 }, '13th of month 00:00 - 23:59'],
    [{ rangeType: 'multi_weekday', selectedDays: ['monday', 'wednesday', 'Friday'], startTime: '08:00', endTime: '10:00' }, 'Mon, Wed, Fri 08:00 - 10:00'],
    [{ rangeType: 'multi_weekday', selectedDays: [] }, 'No days selected'],
    [{ rangeType: 'custom', customRangeTop: 0, customRangeBottom: 0 }, 'Custom (not set)'],
    [{ rangeType: 'custom', customRangeTop: 100, customRangeBottom: 0.5 }, 'Custom: 100 / 0.5'],
    [{ rangeType: 'weekday', startDay: 'Monday', startTime: '09:00', endDay: 'monday', endTime: '17:00' }, 'Mon 09:00 - 17:00'],
    [{ rangeType: '', startDay: 'monday', startTime: '09:00', endDay: 'friday', endTime: '17:00' }, 'Mon 09:00 - Fri 17:00'],
    [{ rangeType: 'weekday', startDay: 'Someday', startTime: '09:00', endDay: 'friday', endTime: '17:00' }, 'Someday 09:00 - Fri 17:00'],
    [{ rangeType: 'weekday', startDay: 'monday', startTime: '', endDay: 'friday', endTime: '17:00' }, 'Not configured'],
  ];
  for (const [t, want] of cases) assert.equal(scheduleText(t), want, JSON.stringify(t));
});

const customForm = () => ({ ...triggerForm(), account: '7', symbol: ' BTC-USD ', rangeType: 'custom', customRangeTop: '110', customRangeBottom: '100', maxFlips: '2', tfValue: '1', tfUnit: 'm', riskAmount: '50', tpMultiple: '2' });

test('a trigger form becomes the save body with its switches as texts', () => {
  assert.deepEqual(triggerBody({ ...customForm(), tpFromClose: true }).body, {
    account: 7, rangeType: 'custom', startDay: '', startTime: '', endDay: '', endTime: '', dayOfMonth: 0,
    customRangeTop: 110, customRangeBottom: 100, selectedDays: [], maxFlips: 2, resetStateOnLive: 'false',
    allowedDir: 'both', reqBreakoutDelta: 0, maxBreakoutDelta: 3, tpMultiple: 2, tpFromClose: 'true', riskAmount: 50,
    hardStopMultiple: 1, market: { symbol: 'BTC-USD', assetType: 'spot' }, timeframe: { value: 1, unit: 'm' },
    scaleOutEnabled: 'false', scaleOutLevels: [],
  });
  // Days go in the week's order whatever order they were ticked in; a
  // stored trigger keeps its ID; no asset type sends none.
  const days = triggerBody({ ...customForm(), id: 12, assetType: '', rangeType: 'multi_weekday', selectedDays: ['friday', 'monday'], startTime: '06:00', endTime: '07:00' }).body;
  assert.deepEqual([days.id, days.selectedDays, days.startTime, days.customRangeTop, days.market], [12, ['monday', 'friday'], '06:00', 0, { symbol: 'BTC-USD' }]);
  const weekly = triggerBody({ ...customForm(), rangeType: 'weekday', startDay: 'friday', startTime: '20:00', endDay: 'friday', endTime: '23:00' }).body;
  assert.deepEqual([weekly.startDay, weekly.endDay, weekly.endTime], ['friday', 'friday', '23:00']);
});

test('a trigger form names each field to correct', () => {
  const cases = [
    [{ account: '' }, ['account']],
    [{ symbol: '  ' }, ['symbol']],
    [{ customRangeTop: '100', customRangeBottom: '100' }, ['customRangeTop']],
    [{ customRangeTop: '1e3' }, ['customRangeTop']],
    [{ rangeType: 'weekday', startDay: '', startTime: '9:00', endDay: 'friday', endTime: '24:00' }, ['startDay', 'startTime', 'endTime']],
    [{ rangeType: 'multi_weekday', selectedDays: [], startTime: '06:00', endTime: '07:00' }, ['selectedDays']],
    [{ rangeType: 'monthly', dayOfMonth: '32', startTime: '01:00', endTime: '08:00' }, ['dayOfMonth']],
    [{ rangeType: 'monthly', dayOfMonth: '31', startTime: '', endTime: '08:00' }, ['startTime']],
    [{ maxFlips: '-1', tfValue: '0', tfUnit: 'd' }, ['maxFlips', 'tfValue', 'tfUnit']],
    [{ riskAmount: '0', tpMultiple: '', hardStopMultiple: 'x' }, ['tpMultiple', 'hardStopMultiple', 'riskAmount']],
    [{ reqBreakoutDelta: '-0.5', allowedDir: 'long' }, ['allowedDir', 'reqBreakoutDelta']],
  ];
  for (const [change, fields] of cases) {
    const r = triggerBody({ ...customForm(), ...change });
    assert.deepEqual(Object.keys(r.errors || {}).sort(), [...fields].sort(), JSON.stringify(change));
  }
  assert.equal(triggerBody({ ...customForm(), rangeType: 'monthly', dayOfMonth: '31', startTime: '01:00', endTime: '08:00' }).errors, undefined);
});

test('a preset fills the schedule of a new trigger and a stored trigger fills the form', () => {
  const daily = { name: 'Daily Mod X', rangeType: 'multi_weekday', selectedDays: ['monday', 'tuesday'], startDay: '', startTime: '06:00', endDay: '', endTime: '07:00', dayOfMonth: 0, customRangeTop: 0, customRangeBottom: 0, maxFlips: 2, resetStateOnLive: false, timeframe: { id: 3, value: 15, unit: 'm' } };
  const v = applyPreset({ ...customForm(), riskAmount: '75' }, daily);
  assert.deepEqual([v.rangeType, v.selectedDays, v.startTime, v.maxFlips, v.tfValue, v.tfUnit, v.riskAmount, v.customRangeTop], ['multi_weekday', ['monday', 'tuesday'], '06:00', '2', '15', 'm', '75', '']);
  const weekly = applyPreset(triggerForm(), { rangeType: undefined, startDay: 'friday', startTime: '20:00', endDay: 'friday', endTime: '23:00', maxFlips: 2 });
  assert.deepEqual([weekly.rangeType, weekly.startDay, weekly.endDay], ['weekday', 'friday', 'friday']);
  const stored = { id: 4, accountId: 7, market: { symbol: 'BTC-USD', assetType: 'spot', priceTick: '0.5' }, timeframe: { value: 1, unit: 'm' }, rangeType: 'custom', customRangeTop: 110, customRangeBottom: 100, maxFlips: 2, allowedDir: 'both', tpMultiple: 2, riskAmount: 50, hardStopMultiple: 1, reqBreakoutDelta: 0, maxBreakoutDelta: 3, tpFromClose: false, enabled: false };
  const again = triggerBody(triggerForm(stored)).body;
  assert.deepEqual([again.id, again.account, again.customRangeTop, again.market, again.timeframe], [4, 7, 110, { symbol: 'BTC-USD', assetType: 'spot' }, { value: 1, unit: 'm' }]);
});

test('a preset body carries its name trimmed, its old name when renamed, and a true boolean', () => {
  const r = presetBody({ ...customForm(), name: '  Walk ', resetStateOnLive: true }, 'Old');
  assert.deepEqual(r.body, { name: 'Walk', timeframe: { value: 1, unit: 'm' }, rangeType: 'custom', startDay: '', startTime: '', endDay: '', endTime: '', dayOfMonth: 0, customRangeTop: 110, customRangeBottom: 100, selectedDays: [], maxFlips: 2, resetStateOnLive: true, oldName: 'Old' });
  assert.deepEqual(Object.keys(presetBody({ ...customForm(), name: ' ' }).errors), ['name']);
});

test('a refused save puts each refusal beside its field', () => {
  const cases = [
    [{ ok: false, data: [{ field: 'AccountID', tag: 'required' }, { field: 'Timeframe.Unit', tag: 'required' }] }, { account: 'This field is required.', tfUnit: 'This field is required.' }, ''],
    [{ ok: false, data: [{ field: 'Other', tag: 'min' }] }, {}, 'Other: This value is not accepted (min).'],
    [{ ok: false, data: 'Preset name already exists' }, { name: 'Preset name already exists' }, ''],
    [{ ok: false, data: 'Failed to save trigger' }, {}, 'Failed to save trigger'],
    [{ ok: true, data: {} }, {}, ''],
  ];
  for (const [r, errors, general] of cases) assert.deepEqual(saveErrors(r), { errors, general }, JSON.stringify(r.data));
});

test('the live view follows each strategy through its pushes', () => {
  let v = new Map();
  for (const s of ['waiting_for_proxy', 'warming_up', 'live']) v = foldPush(v, 'yqv_strat_state_update', { triggerId: 3, executionState: s });
  assert.equal(v.get(3).state, 'live');
  assert.match(v.get(3).why, /^Live: /);
  v = foldPush(v, 'yqv_signal_created', { triggerId: 3, breakerCount: 1, maxFlips: 2, live: true, signal: { dir: 'buy', generatedAt: '2024-05-01T13:05:00Z', price: '115', stopLoss: '105', takeProfit: '135' } });
  assert.equal(v.get(3).why, 'Broke above the range at 115: buy signal, stop 105, target 135 (breakout 1 of 3 allowed in this range).');
  v = foldPush(v, 'yqv_signal_created', { triggerId: 3, breakerCount: 2, maxFlips: 2, live: false, signal: { dir: 'sell', price: '95', stopLoss: '105', takeProfit: '85' } });
  assert.match(v.get(3).why, /^Broke below the range at 95: sell signal.*, seen while warming up, so no order\.$/);
  v = foldPush(v, 'yqv_trade_failed', { triggerId: 3, symbol: 'BTC-USD', direction: 'buy', error: 'Already in position in the same direction.' });
  assert.equal(v.get(3).why, 'The buy signal on BTC-USD placed no order: Already in position in the same direction.');
  v = foldPush(v, 'yqv_strat_update', { triggerId: 3, updateType: 'accountUpdate', update: { position: { side: 'long', quantity: '5' }, orders: null, stopLossOrders: [], takeProfitOrders: [] } }, 1700000000000);
  assert.deepEqual([v.get(3).position, v.get(3).orders, v.get(3).state, v.get(3).reportedAt], [{ side: 'long', quantity: '5' }, [], 'live', 1700000000000]);
  v = foldPush(v, 'yqv_position_closed', { triggerId: 3, symbol: 'BTC-USD', side: 'long', quantity: '5' });
  assert.equal(v.get(3).position, null);
  // A saved trigger's push (the trigger itself) forgets the pushed state, not the rest.
  const saved = foldPush(v, 'zelk5_yqv.triggers-updated', { id: 3, enabled: false });
  assert.deepEqual([saved.get(3).state, saved.get(3).breakerCount], [undefined, 2]);
  assert.equal(foldPush(saved, 'zelk5_yqv.triggers-updated', { id: 3 }), saved);
  assert.equal(foldPush(v, 'yqv_range_updated', { id: 3 }), v, 'only a trigger push names its trigger by id');
  // Pushes about nothing the view keeps leave the same map.
  for (const [e, d] of [['yqv_strat_update', { triggerId: 3, updateType: 'other' }], ['other-event', { triggerId: 3 }], ['yqv_range_updated', { triggerId: 0 }], ['yqv_range_updated', null]]) {
    assert.equal(foldPush(v, e, d), v, e);
  }
  assert.equal(v.has(4), false);
});

test('the state words tell a switched-off trigger from one that waits', () => {
  const cases = [[['waiting_for_proxy', true], 'Waiting for the market proxy'], [['warming_up', true], 'Warming up'], [['live', true], 'Live'], [['na', true], 'Not running'], [['na', false], 'Off'], [['odd', true], 'odd']];
  for (const [[s, on], want] of cases) assert.equal(stateText(s, on).label, want, s);
});

test('only a long or short position with a quantity counts as open', () => {
  const cases = [[{ side: 'LONG', quantity: '0.5' }, 'long'], [{ side: 'short', quantity: '-2' }, 'short'], [{ side: 'flat', quantity: '1' }, null], [{ side: 'long', quantity: '0.000' }, null], [null, null], [{ side: 'long', quantity: 'x' }, null]];
  for (const [p, want] of cases) assert.equal((openPosition(p) || { side: null }).side, want, JSON.stringify(p));
});

test('candles are ordered, deduplicated and followed by the live candle', () => {
  const ks = chartCandles([
    { openTime: 120, open: '2', high: '3', low: '1', close: '2.5', volume: '1' },
    { openTime: 60, open: '1', high: '2', low: '1', close: '2', volume: '1' },
    { openTime: 120, open: '2', high: '4', low: '1', close: '3', volume: '2' },
    { openTime: 'not a time', open: '1' },
  ]);
  assert.deepEqual(ks.map((k) => [k.time, k.high]), [[60, '2'], [120, '4']]);
  assert.deepEqual(mergeCandle(ks, { openTime: 120, open: '2', high: '5', low: '1', close: '4' }).map((k) => [k.time, k.high]), [[60, '2'], [120, '5']]);
  assert.deepEqual(mergeCandle(ks, { openTime: 180, open: '4', high: '4', low: '3', close: '3' }).map((k) => k.time), [60, 120, 180]);
  assert.deepEqual(mergeCandle(ks, { openTime: 60, open: '1', high: '9', low: '1', close: '1' })[0].high, '9');
  assert.equal(mergeCandle(ks, { openTime: 0 }), ks);
  // Times in milliseconds or RFC 3339 read as the same second.
  assert.deepEqual(chartCandles([{ openTime: 1714568700000 }, { openTime: '2024-05-01T13:06:00Z' }]).map((k) => k.time), [1714568700, 1714568760]);
});

test('range windows, stop and target are drawn over the candles they span, signals at their candle', () => {
  const ks = [0, 60, 120, 180, 240].map((t) => ({ time: 1000 + t, open: '1', high: '1', low: '1', close: '1' }));
  const ranges = [
    { startTime: '1970-01-01T00:16:40Z', endTime: '1970-01-01T00:18:40Z', top: '110', bottom: '100', status: 'past' },
    { startTime: '1970-01-01T00:19:40Z', endTime: '1970-01-01T00:19:41Z', top: '112', bottom: '101', status: 'active' },
  ];
  const lines = overlayLines({ ranges, active: { isValid: true, rangeTop: '112', rangeBottom: '101', hardSlPrice: '99', tpPrice: null }, candles: ks });
  assert.deepEqual(lines.map((l) => [l.label, l.points.map((p) => p.time), l.points[0].value]), [
    ['Past range top', [1000, 1060, 1120], '110'],
    ['Past range bottom', [1000, 1060, 1120], '100'],
    ['Range top', [1180, 1240], '112'],
    ['Range bottom', [1180, 1240], '101'],
    ['Stop', [1000, 1060, 1120, 1180, 1240], '99'],
  ]);
  // Without stored rows the strategy's own active range is drawn from its start.
  const fromActive = overlayLines({ ranges: [], active: { isValid: true, rangeTop: '5', rangeBottom: '4', rangeStartTime: 1120, hardSlPrice: null, tpPrice: '7' }, candles: ks });
  assert.deepEqual(fromActive.map((l) => [l.label, l.points.length]), [['Range top', 3], ['Range bottom', 3], ['Target', 5]]);
  assert.deepEqual(overlayLines({ ranges, active: null, candles: [] }), []);
  const marks = signalMarkers([{ dir: 'SELL', generatedAt: '1970-01-01T00:19:59Z', price: '99' }, { dir: 'BUY', generatedAt: '1970-01-01T00:17:40Z', price: '111' }, { dir: 'BUY', generatedAt: '1970-01-01T00:00:01Z', price: '1' }], ks);
  assert.deepEqual(marks.map((m) => [m.time, m.shape, m.text]), [[1060, 'arrowUp', 'Buy 111'], [1180, 'arrowDown', 'Sell 99']]);
});

test('the settings page keeps the shown settings of this app, the user entry over a global one', () => {
  const list = [
    { appId: 'zelk5_yqv', key: 'zelk5_yqv.showTriggerTools', isUserSpecific: false, value: false },
    { appId: 'zelk5_yqv', key: 'showTriggerTools', isUserSpecific: true, value: true },
    { appId: 'zelk5_yqv', key: 'triggerPresets', hideFromSettingsUI: true },
    { appId: 'zelk5_yqv', key: 'tradeNotification', guiType: 'notificationConfig' },
    { appId: 'other', key: 'chartView' },
    { appId: 'zelk5_yqv', key: 'rangeCandleColor', guiType: 'colorpicker', value: '#f5c518' },
  ];
  assert.deepEqual(appSettings(list).map((s) => [s.key, s.value]), [['showTriggerTools', true], ['rangeCandleColor', '#f5c518']]);
  assert.deepEqual(appSettings(null), []);
});

test('scale-out levels are typed in percent and sent as fractions, each refusal by its row', () => {
  const rows = [{ progress: '50', amount: '25', orderType: 'market' }, { progress: '100', amount: '75', orderType: 'limit' }];
  assert.deepEqual(levelsBody(rows), { levels: [{ progress: 0.5, amount: 0.25, orderType: 'market' }, { progress: 1, amount: 0.75, orderType: 'limit' }] });
  assert.deepEqual(levelRows([{ progress: 0.55, amount: 0.1, orderType: 'market' }, { progress: 1, amount: 0.3, orderType: 'odd' }]),
    [{ progress: '55', amount: '10', orderType: 'market' }, { progress: '100', amount: '30', orderType: 'market' }]);
  const refused = [
    [[{ progress: '0', amount: '10' }], [0]],
    [[{ progress: '50', amount: '10' }, { progress: '60', amount: '101' }], [1]],
    [[{ progress: '50', amount: '60' }, { progress: '80', amount: '40.5' }], [1]],
    [[{ progress: 'x', amount: '10' }, { progress: '10', amount: '' }], [0, 1]],
  ];
  for (const [r, idx] of refused) assert.deepEqual(Object.keys(levelsBody(r).errors || {}).map(Number), idx, JSON.stringify(r));
  // A trigger sends its levels only with scale-out on; a bad level stops the save.
  const on = triggerBody({ ...customForm(), scaleOutEnabled: true, scaleOutLevels: rows }).body;
  assert.deepEqual([on.scaleOutEnabled, on.scaleOutLevels.length], ['true', 2]);
  assert.deepEqual(triggerBody({ ...customForm(), scaleOutEnabled: false, scaleOutLevels: rows }).body.scaleOutLevels, []);
  assert.deepEqual(triggerBody({ ...customForm(), scaleOutEnabled: true, scaleOutLevels: [{ progress: '0', amount: '1' }] }).errors, { scaleOutLevels: { 0: 'Enter how far towards the target, in percent above 0.' } });
});

test('the market proxy records a trigger market under its key, and says how far it is', () => {
  const keys = [
    [7, { symbol: 'BTC/USDT', assetType: 'spot' }, 'YQV_7_spot_BTC_USDT'],
    [1, { symbol: 'BTC-USD', assetType: 'spot' }, 'YQV_1_spot_BTC-USD'],
    [3, { symbol: 'SOL', assetType: 'token', address: 'So1:x/y' }, 'YQV_3_token_SOL_So1_x_y'],
    [0, { symbol: ' ETH ', assetType: 'spot' }, 'ORDERLY_ETH'],
    [5, { symbol: ' ETH ' }, 'ORDERLY_ETH'],
  ];
  for (const [a, m, want] of keys) assert.equal(proxyKey(a, m), want, JSON.stringify(m));
  const states = [
    [{ exists: false, state: 'DISABLED', ready: false }, 'The market proxy app is off'],
    [{ exists: false, state: 'STOPPED', ready: false }, 'Not recorded'],
    [{ exists: true, state: 'BACKFILLING', ready: false, progress: { percent: 45.7 } }, 'Backfilling (45 %)'],
    [{ exists: true, state: 'READY', ready: true, progress: { percent: 100, candleCount: 46080 } }, 'Ready, 46080 candles'],
    [null, 'Unknown'],
  ];
  for (const [st, want] of states) assert.equal(proxyText(st), want, JSON.stringify(st));
});

test('candles in a range window and breakout candles take the chosen colours', () => {
  const ks = [0, 60, 120, 180].map((t) => ({ time: 1000 + t, open: '1', high: '1', low: '1', close: '1' }));
  const ranges = [{ startTime: '1970-01-01T00:16:40Z', endTime: '1970-01-01T00:18:40Z' }];
  const signals = [{ dir: 'BUY', generatedAt: '1970-01-01T00:17:40Z', price: '1' }];
  const prefs = chartPrefs([
    { appId: 'zelk5_yqv', key: 'zelk5_yqv.highlightRangeCandles', value: true, isUserSpecific: true },
    { appId: 'zelk5_yqv', key: 'zelk5_yqv.rangeCandleColor', value: '#aa0000', isUserSpecific: true },
  ]);
  assert.deepEqual(prefs, { highlightRangeCandles: true, rangeCandleColor: '#aa0000', highlightBreakoutCandles: true, breakoutCandleColor: '#ffffff' });
  const out = highlightCandles(ks, { ranges, signals, prefs });
  assert.deepEqual(out.map((k) => k.color), ['#aa0000', '#ffffff', undefined, undefined]);
  assert.equal(out[2], ks[2], 'an unchanged candle is the same object');
  const off = { ...prefs, highlightRangeCandles: false, highlightBreakoutCandles: false };
  assert.equal(highlightCandles(ks, { ranges, signals, prefs: off }), ks);
  assert.deepEqual(highlightCandles(ks, { ranges, signals, prefs: { ...prefs, highlightRangeCandles: false } }).map((k) => k.color), [undefined, '#ffffff', undefined, undefined]);
});

test('each run of a strategy keeps the states it went through, with their times', () => {
  let v = new Map();
  const push = (state, at) => { v = foldPush(v, 'yqv_strat_state_update', { triggerId: 4, executionState: state }, at); };
  push('waiting_for_proxy', 1000);
  push('warming_up', 2000);
  push('live', 3000);
  const clock = (at) => `t${at / 1000}`;
  assert.equal(trailText(v.get(4).trail, clock), 'Waiting for the market proxy t1 → Warming up t2 → Live t3');
  // A restart (after an error) begins a new run: the old one is dropped.
  push('error', 4000);
  push('waiting_for_proxy', 5000);
  push('warming_up', 6000);
  assert.equal(trailText(v.get(4).trail, clock), 'Waiting for the market proxy t5 → Warming up t6');
  // A push that joined a run late keeps what came, and the trail stays short.
  for (let i = 0; i < 10; i += 1) push(i % 2 ? 'live' : 'warming_up', 7000 + i * 1000);
  assert.equal(v.get(4).trail.length, 6);
  assert.deepEqual(v.get(4).trail.at(-1), { state: 'live', at: 16000 });
  // A save keeps the trail; switching the trigger off forgets it.
  const saved = foldPush(v, 'zelk5_yqv.triggers-updated', { id: 4, enabled: true });
  assert.equal(saved.get(4).trail.length, 6);
  const off = foldPush(saved, 'zelk5_yqv.triggers-updated', { id: 4, enabled: false });
  assert.equal(off.get(4).trail, undefined);
  assert.equal(trailText(undefined, clock), '');
});

const settingsList = () => [
  { appId: 'zelk5_yqv', key: 'zelk5_yqv.enableTradeNotification', type: 'bool', label: 'Enable Trade Notification', value: false },
  { appId: 'zelk5_yqv', key: 'zelk5_yqv.enableTradeNotification', type: 'bool', label: 'Enable Trade Notification', value: true, isUserSpecific: true },
  {
    appId: 'zelk5_yqv', key: 'zelk5_yqv.tradeNotification', type: 'string', guiType: 'notificationConfig', label: 'Trade Notification', value: '{}',
    dependencies: [{ key: 'zelk5_yqv.enableTradeNotification', value: true }],
    options: {
      supportedTypes: ['desktopNotification', 'telegram'],
      placeholders: [{ field: '{{.symbol}}', description: 'Symbol.' }, { description: 'no field' }],
      notificationTemplates: { text: { title: 'New trade executed', message: '{{.symbol}} @ {{.avgEntryPrice}}' } },
    },
  },
  { appId: 'zelk5_yqv', key: 'zelk5_yqv.scaleOutNotification', type: 'string', guiType: 'notificationConfig', label: 'Scale-Out Notification', value: 'not json' },
  { appId: 'zelk5_yqv', key: 'zelk5_yqv.showTriggerTools', type: 'bool', value: false },
];

test('the notification choices come with their switch, fields and template; their switches leave the plain list', () => {
  const list = settingsList();
  const [trade, scale] = notificationChoices(list);
  assert.deepEqual([trade.key, trade.switchKey, trade.switch.value, trade.types, trade.placeholders.map((p) => p.field), trade.template],
    ['tradeNotification', 'enableTradeNotification', true, ['desktopNotification', 'telegram'], ['{{.symbol}}'], { title: 'New trade executed', message: '{{.symbol}} @ {{.avgEntryPrice}}' }]);
  assert.deepEqual([scale.key, scale.switchKey, scale.switch, scale.types, scale.template], ['scaleOutNotification', '', undefined, [], { title: '', message: '' }]);
  assert.deepEqual(appSettings(list).map((s) => s.key), ['zelk5_yqv.showTriggerTools']);
});

test('a notification choice is read into its form and written back as the channel and its texts', () => {
  const channels = flattenChannels({
    desktopNotification: [{ id: 3, label: 'Desktop Notifications' }],
    telegram: [{ id: 9, label: 'Bot' }, { label: 'no id' }],
    email: [{ id: 12, label: 'Mail' }],
    webhook: null,
  });
  assert.deepEqual(channels.map((c) => [c.id, c.type]), [[3, 'desktopNotification'], [9, 'telegram'], [12, 'email']]);
  const template = { title: 'T', message: 'M' };
  for (const text of ['{}', '', 'not json', '{"id":0}', null]) {
    assert.deepEqual(notificationForm(text, template), { channelId: '', title: 'T', message: 'M', rcpt: '' }, String(text));
  }
  const stored = '{"id":9,"name":"Bot","type":"telegram","config":{"title":"A","message":"B {{.symbol}}","rcpt":"42"}}';
  const form = notificationForm(stored, template);
  assert.deepEqual(form, { channelId: '9', title: 'A', message: 'B {{.symbol}}', rcpt: '42' });
  assert.deepEqual(JSON.parse(notificationText(form, channels, ['telegram']).value), JSON.parse(stored));
  assert.deepEqual(JSON.parse(notificationText({ channelId: '3', title: ' Trade ', message: 'x', rcpt: '' }, channels).value),
    { id: 3, name: 'Desktop Notifications', type: 'desktopNotification', config: { title: 'Trade', message: 'x', rcpt: '' } });
  // No channel: nothing is sent, whatever the texts.
  assert.deepEqual(notificationText({ channelId: '', title: '', message: '' }, channels), { value: '{}' });
  const refused = [
    [{ channelId: '77', title: 'a', message: 'b' }, ['channelId']],
    [{ channelId: '12', title: 'a', message: 'b', rcpt: 'x@example.com' }, ['channelId']],
    [{ channelId: '9', title: ' ', message: ' ', rcpt: '' }, ['title', 'message', 'rcpt']],
    [{ channelId: '3', title: 'a', message: '' }, ['message']],
  ];
  for (const [f, fields] of refused) {
    assert.deepEqual(Object.keys(notificationText(f, channels, ['desktopNotification', 'telegram']).errors || {}), fields, JSON.stringify(f));
  }
});

test('each trade event reads as one line of the trade list', () => {
  const cases = [
    ['yqv_trade_opened', { direction: 'buy', quantity: '0.5', symbol: 'BTC-USD', entryPrice: '115', stopLoss: '100', takeProfit: '135' },
      'trade opened, buy 0.5 BTC-USD at 115 (stop 100, target 135)'],
    ['yqv_trade_failed', { direction: 'sell', symbol: 'BTC-USD', error: 'Already in position in the same direction.' },
      'trade refused, sell BTC-USD: Already in position in the same direction.'],
    ['yqv_scale_out_executed', { symbol: 'BTC-USD', level: 2, progress: 0.5, amount: 0.25, quantity: '0.125', error: '' },
      'scaled out at level 2: 0.125 BTC-USD, 25 % of the entry at 50 % of the way to the target'],
    ['yqv_scale_out_executed', { symbol: 'BTC-USD', level: 1, progress: 0.3, amount: null, quantity: '0', error: 'venue down' },
      'scale-out level 1 on BTC-USD failed: venue down'],
    ['yqv_scale_out_executed', { symbol: 'ETH-USD', level: 1, progress: 'x', amount: null, quantity: '1' },
      'scaled out at level 1: 1 ETH-USD, – of the entry at – of the way to the target'],
    ['yqv_position_closed', { side: 'SHORT', quantity: '-2', symbol: 'ETH-USD', unrealizedPnl: '' }, 'position closed, short -2 ETH-USD (P&L –)'],
    ['yqv_signal_created', { live: true, signal: { dir: 'BUY', price: '115' } }, 'buy signal at 115'],
    ['yqv_signal_created', { live: false, signal: { dir: 'sell', price: '95' } }, 'sell signal at 95 (warming up, no order)'],
    ['other', {}, ''],
  ];
  for (const [event, data, want] of cases) assert.equal(tradeEventText(event, data), want, event);
  // The glance says what the last scale-out did, as a sentence.
  const v = foldPush(new Map(), 'yqv_scale_out_executed', { triggerId: 5, symbol: 'BTC-USD', level: 1, progress: 1, amount: 0.5, quantity: '0.2' });
  assert.equal(v.get(5).why, 'Scaled out at level 1: 0.2 BTC-USD, 50 % of the entry at 100 % of the way to the target.');
});
