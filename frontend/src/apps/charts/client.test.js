import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  applyLiveCandle, candleTime, followEvery, pointAt, trackIndicator, mergeLatest, periodSeconds, replaceNewest, ema, indicatorPoints, marketList, newIndicator, normalizeCandles, prependCandles,
  candleAt, positionMarkers, readGrid, readPanel, readPanels, rsi, sma, timeframeText, linkedChart, linkedConnection,
} from './client.js';

const close = (a, b, what) => {
  assert.equal(a.length, b.length, `${what}: length`);
  a.forEach((v, i) => {
    if (b[i] === null) assert.equal(v, null, `${what}[${i}]`);
    else assert.ok(v !== null && Math.abs(v - b[i]) < 1e-9, `${what}[${i}]: ${v} is not ${b[i]}`);
  });
};

test('the indicators match values worked out by hand', () => {
  const cases = [
    ['SMA 3 of a rising line', sma([1, 2, 3, 4, 5], 3), [null, null, 2, 3, 4]],
    ['SMA 1 is the input', sma([7, 8.5], 1), [7, 8.5]],
    ['SMA longer than the input', sma([1, 2], 3), [null, null]],
    // Seed: mean of 2, 4, 6 = 4; then 8*0.5 + 4*0.5 = 6; 20*0.5 + 6*0.5 = 13.
    ['EMA 3 seeded with the first mean', ema([2, 4, 6, 8, 20], 3), [null, null, 4, 6, 13]],
    // Changes +1, -0.5, +1, +0.5. First means: gain 0.5, loss 0.25 (RS 2);
    // then gain (0.5+1)/2 = 0.75, loss 0.125 (RS 6); gain 0.625, loss 0.0625 (RS 10).
    ['RSI 2, Wilder smoothing', rsi([10, 11, 10.5, 11.5, 12], 2), [null, null, 100 - 100 / 3, 100 - 100 / 7, 100 - 100 / 11]],
    ['RSI without a loss is 100', rsi([1, 2, 3], 2), [null, null, 100]],
    ['RSI of a flat price is 50', rsi([5, 5, 5, 5], 2), [null, null, 50, 50]],
    ['RSI needs one more value than its period', rsi([1, 2], 2), [null, null]],
  ];
  for (const [what, got, want] of cases) close(got, want, what);
});

test('indicator points carry the candle times from the first full window on', () => {
  const candles = [100, 200, 300, 400].map((time, i) => ({ time, close: String(10 + i * 2) }));
  assert.deepEqual(indicatorPoints(candles, { type: 'sma', period: 2 }), [{ time: 200, value: 11 }, { time: 300, value: 13 }, { time: 400, value: 15 }]);
  assert.deepEqual(indicatorPoints(candles, { type: 'rsi', period: 3 }), [{ time: 400, value: 100 }]);
});

test('an indicator followed through live candles equals one computed afresh over the same candles', () => {
  const k = (time, close) => ({ time, open: '1', high: '1', low: '1', close: String(close), volume: '1' });
  let candles = Array.from({ length: 40 }, (_, i) => k(i * 60, 100 + Math.sin(i / 3) * 5 + (i % 4)));
  const inds = [{ type: 'sma', period: 5 }, { type: 'ema', period: 8 }, { type: 'rsi', period: 14 }];
  let tracks = inds.map((ind) => trackIndicator(candles, ind));
  const steps = [
    ['the last candle moves', (c) => mergeLatest(c, [k(39 * 60, 111.5)]).candles],
    ['it moves again', (c) => mergeLatest(c, [k(39 * 60, 98.25)]).candles],
    ['a new candle opens', (c) => mergeLatest(c, [k(39 * 60, 99), k(40 * 60, 104)]).candles],
    ['two at once', (c) => mergeLatest(c, [k(40 * 60, 101), k(41 * 60, 97), k(42 * 60, 97)]).candles],
    ['a candle in the middle is corrected', (c) => applyLiveCandle(c, k(20 * 60, 150))],
    ['two changes between two computations', (c) => mergeLatest(applyLiveCandle(c, k(10 * 60, 80)), [k(42 * 60, 99)]).candles],
    ['the newest candles read afresh', (c) => replaceNewest(c, [k(40 * 60, 120), k(41 * 60, 121), k(42 * 60, 122)])],
    ['older candles go in front', (c) => prependCandles(c, [k(-120, 90), k(-60, 95)]).candles],
  ];
  for (const [what, change] of steps) {
    candles = change(candles);
    tracks = inds.map((ind, i) => trackIndicator(candles, ind, tracks[i]));
    inds.forEach((ind, i) => {
      const fresh = indicatorPoints(candles.map((c) => ({ ...c })), ind);
      assert.deepEqual(tracks[i].points.map((pt) => pt.time), fresh.map((pt) => pt.time), `${what}: ${ind.type} times`);
      tracks[i].points.forEach((pt, j) => assert.ok(Math.abs(pt.value - fresh[j].value) < 1e-9, `${what}: ${ind.type} at ${pt.time}: ${pt.value} vs ${fresh[j].value}`));
    });
  }
  assert.equal(trackIndicator(candles, inds[0], tracks[0]), tracks[0], 'unchanged candles: the same result');
  const other = trackIndicator(candles, { type: 'sma', period: 6 }, tracks[0]);
  assert.equal(other.points.length, candles.length - 5, 'another period is computed afresh');
  assert.equal(pointAt(tracks[0].points, candles[candles.length - 1].time), tracks[0].points.at(-1).value);
  assert.equal(pointAt(tracks[2].points, candles[0].time), undefined, 'no value before the first full window');
});

test('a new indicator is refused until its period reads and it is not on the chart yet', () => {
  const list = [{ type: 'sma', period: 20 }];
  const cases = [
    [['rsi', ' 14 '], { indicator: { type: 'rsi', period: 14 } }],
    [['sma', '50'], { indicator: { type: 'sma', period: 50 } }],
    [['sma', '20'], { error: 'SMA 20 is already on the chart.' }],
    [['sma', '0'], { error: 'Enter a period from 1 to 500.' }],
    [['ema', '501'], { error: 'Enter a period from 1 to 500.' }],
    [['ema', '2.5'], { error: 'Enter a period from 1 to 500.' }],
    [['ema', ''], { error: 'Enter a period from 1 to 500.' }],
    [['macd', '12'], { error: 'Choose an indicator.' }],
  ];
  for (const [[type, text], want] of cases) assert.deepEqual(newIndicator(type, text, list), want, `${type} ${text}`);
});

test('source candles become one per open time, oldest first, with the prices as sent', () => {
  const got = normalizeCandles([
    { openTime: 1700000120, open: '3', high: '4', low: '2', close: '3.5', volume: '1' },
    { openTime: 1700000060000, open: 2, high: 3, low: 1, close: 2.5, volume: 7 },
    { openTime: '2023-11-14T22:13:20Z', open: '1', high: '2', low: '0.5', close: '1.5', volume: '0.000001' },
    { openTime: 1700000120, open: '3', high: '5', low: '2', close: '4.25', volume: '2' },
    { openTime: 'soon', open: '1', high: '1', low: '1', close: '1' },
    { openTime: 1700000180, open: '', high: '1', low: '1', close: '1' },
    null,
  ]);
  assert.deepEqual(got, [
    { time: 1700000000, open: '1', high: '2', low: '0.5', close: '1.5', volume: '0.000001' },
    { time: 1700000060, open: '2', high: '3', low: '1', close: '2.5', volume: '7' },
    { time: 1700000120, open: '3', high: '5', low: '2', close: '4.25', volume: '2' },
  ]);
  assert.deepEqual(normalizeCandles({ not: 'a list' }), []);
  assert.ok(Number.isNaN(candleTime(undefined)));
});

test('older candles go in front, live candles replace theirs or go at the end', () => {
  const k = (time, close = '1') => ({ time, open: '1', high: '1', low: '1', close, volume: '1' });
  const shown = [k(300), k(360), k(420)];
  const older = prependCandles(shown, [k(180), k(240), k(300, '9')]);
  assert.deepEqual(older.candles.map((c) => c.time), [180, 240, 300, 360, 420]);
  assert.equal(older.added, 2);
  assert.equal(older.candles[2].close, '1', 'a shown candle keeps its values');
  assert.deepEqual(prependCandles(shown, [k(60), k(120)], 4).candles.map((c) => c.time), [120, 300, 360, 420]);
  assert.equal(prependCandles(shown, [k(420)]).added, 0);

  assert.deepEqual(applyLiveCandle(shown, k(480)).map((c) => c.time), [300, 360, 420, 480]);
  assert.equal(applyLiveCandle(shown, k(420, '5'))[2].close, '5');
  assert.equal(applyLiveCandle(shown, k(360, '6'))[1].close, '6');
  assert.equal(applyLiveCandle(shown, k(330)), shown, 'a candle between shown ones changes nothing');
  assert.deepEqual(shown.map((c) => [c.time, c.close]), [[300, '1'], [360, '1'], [420, '1']], 'the shown list itself is never changed');
});

test('the newest candles read again update the last one, append new ones, or report a gap', () => {
  const k = (time, close = '1') => ({ time, open: '1', high: '2', low: '0.5', close, volume: '3' });
  const shown = [k(300), k(360), k(420)];
  const cases = [
    // [what, latest, times after, closes after, gap]
    ['the same candles again change nothing', [k(300), k(360), k(420)], [300, 360, 420], ['1', '1', '1'], false],
    ['the last candle moves', [k(300), k(360), k(420, '1.5')], [300, 360, 420], ['1', '1', '1.5'], false],
    ['the last closes and a new one opens', [k(360), k(420, '1.25'), k(480, '2')], [300, 360, 420, 480], ['1', '1', '1.25', '2'], false],
    ['two new ones open', [k(420), k(480), k(540, '4')], [300, 360, 420, 480, 540], ['1', '1', '1', '1', '4'], false],
    ['a short answer still appends', [k(480, '7')], [300, 360, 420, 480], ['1', '1', '1', '7'], false],
    ['an older candle corrected and a new one', [k(360, '5'), k(420), k(480, '6')], [300, 360, 420, 480], ['1', '5', '1', '6'], false],
    ['three newer than the last shown: candles in between are missing', [k(540), k(600), k(660)], [300, 360, 420], ['1', '1', '1'], true],
    ['nothing read', [], [300, 360, 420], ['1', '1', '1'], false],
  ];
  for (const [what, latest, times, closes, gap] of cases) {
    const got = mergeLatest(shown, latest);
    assert.deepEqual(got.candles.map((c) => c.time), times, what);
    assert.deepEqual(got.candles.map((c) => c.close), closes, what);
    assert.equal(got.gap, gap, what);
  }
  assert.equal(mergeLatest(shown, [k(360), k(420)]).candles, shown, 'unchanged: the same list, so nothing is drawn again');
  const moved = mergeLatest(shown, [k(360), k(420, '9')]).candles;
  assert.equal(moved[1], shown[1], 'an unchanged candle keeps its object');
  assert.equal(mergeLatest([], [k(60)]).gap, true, 'nothing shown yet: the page is read instead');
  assert.deepEqual(shown.map((c) => [c.time, c.close]), [[300, '1'], [360, '1'], [420, '1']], 'the shown list itself is never changed');
});

test('a page read afresh replaces the newest shown candles and keeps the older ones', () => {
  const k = (time, close = '1') => ({ time, close });
  const shown = [k(60), k(120), k(180), k(240)];
  assert.deepEqual(replaceNewest(shown, [k(180, '2'), k(240, '3'), k(300, '4')]).map((c) => `${c.time}:${c.close}`), ['60:1', '120:1', '180:2', '240:3', '300:4']);
  assert.deepEqual(replaceNewest(shown, [k(600)], 3).map((c) => c.time), [180, 240, 600]);
  assert.deepEqual(replaceNewest(shown, [k(0), k(30)]).map((c) => c.time), [0, 30], 'a page older than all shown replaces them');
  assert.equal(replaceNewest(shown, []), shown);
});

test('a panel follows its newest candles at a pace set by its timeframe', () => {
  const cases = [['1m', 60, 3000], ['15s', 15, 2000], ['1h', 3600, 30000], ['5m', 300, 15000], ['1d', 86400, 30000], ['bad', 60, 3000], ['0m', 60, 3000]];
  for (const [tf, seconds, every] of cases) {
    assert.equal(periodSeconds(tf), seconds, tf);
    assert.equal(followEvery(tf), every, tf);
  }
});

test('a stored panel reads back bounded, whatever the layout held', () => {
  const p = readPanel({
    connectionId: 4, symbol: 'BTCUSDT', timeframe: '15m',
    indicators: [{ type: 'sma', period: 20 }, { type: 'sma', period: 20 }, { type: 'rsi', period: 14 }, { type: 'x', period: 3 }, { type: 'ema', period: 9000 }],
    hotkeys: { 'alt+s': 'addSma' }, sync: { crosshair: false },
  });
  assert.deepEqual(p, {
    connectionId: 4, symbol: 'BTCUSDT', timeframe: '15m',
    indicators: [{ type: 'sma', period: 20 }, { type: 'rsi', period: 14 }],
    drawings: [], hotkeys: { 'alt+s': 'addSma' }, sync: { crosshair: false, time: false },
  });
  assert.deepEqual(readPanel({ connectionId: -1, timeframe: '1m; drop', hotkeys: [] }), readPanel(null));
  assert.deepEqual(Object.keys(readPanels({})), ['main']);
  assert.deepEqual(Object.keys(readPanels({ a: {}, b: { symbol: 'ETH' } })), ['a', 'b']);
  assert.deepEqual(readGrid({ columns: 2, order: ['b', 'gone'] }, ['a', 'b']), { columns: 2, order: ['b', 'a'] });
  assert.deepEqual(readGrid({ columns: 9 }, ['a']), { columns: 1, order: ['a'] });
});

test('markets and timeframes of a source read as the pickers list them', () => {
  assert.deepEqual(marketList(['BTC-USD', { symbol: 'ETH-USD', base: 'ETH' }, { symbol: 'BTC-USD' }, { base: 'X' }, 7]), [{ symbol: 'BTC-USD' }, { symbol: 'ETH-USD', base: 'ETH' }]);
  assert.deepEqual(marketList({ markets: ['A'] }), [{ symbol: 'A' }]);
  // Two datasets of the market proxy that follow one market stay apart, each known by its name.
  const proxy = [{ symbol: 'BTC-USD', label: 'BTC_LIVE' }, { symbol: 'BTC-USD', label: ' BTC_REC ' }, { symbol: 'ETH-USD', label: '' }];
  assert.deepEqual(marketList(proxy, { byLabel: true }).map((m) => m.symbol), ['BTC_LIVE', 'BTC_REC', 'ETH-USD']);
  assert.deepEqual(marketList(proxy).map((m) => m.symbol), ['BTC-USD', 'ETH-USD']);
  const tfs = [[{ value: 15, unit: 'm' }, '15m'], [{ value: 1, unit: 'h' }, '1h'], [{ value: 0, unit: 'm' }, ''], [{ value: 1, unit: 'm;' }, ''], [null, '']];
  for (const [tf, want] of tfs) assert.equal(timeframeText(tf), want, JSON.stringify(tf));
});

test('journal positions become markers on the candles that hold their entries and exits', () => {
  const candles = [600, 660, 720, 780].map((time) => ({ time, close: '1' }));
  const iso = (s) => new Date(s * 1000).toISOString();
  const positions = [
    { id: 1, symbol: 'btc-usdt', direction: 'long', openedAt: iso(665), closedAt: iso(779), qtyTotal: '0.5', avgEntry: '100', avgExit: '110', status: 'closed' },
    { id: 2, symbol: 'BTCUSDT', direction: 'short', openedAt: iso(600), qtyTotal: '2', avgEntry: '105', status: 'open' },
    { id: 3, symbol: 'ETHUSDT', direction: 'long', openedAt: iso(700), avgEntry: '1' },
    { id: 4, symbol: 'BTCUSDT', direction: 'long', openedAt: iso(540), closedAt: iso(900), avgEntry: '1', avgExit: '2' },
  ];
  const { markers, trades } = positionMarkers(positions, 'BTC/USDT', candles);
  assert.deepEqual(trades.map((t) => [t.id, t.kind, t.time, t.text]), [
    [2, 'entry', 600, 'Short @ 105'],
    [1, 'entry', 660, 'Long @ 100'],
    [1, 'exit', 720, 'Exit long @ 110'],
  ]);
  assert.deepEqual(markers.map((m) => [m.time, m.position, m.shape]), [[600, 'aboveBar', 'arrowDown'], [660, 'belowBar', 'arrowUp'], [720, 'aboveBar', 'arrowDown']]);
  const cases = [[599, NaN], [600, 600], [719, 660], [780, 780], [839, 780], [840, NaN]];
  for (const [t, want] of cases) assert.ok(Object.is(candleAt(candles, t), want), `${t}`);
  assert.deepEqual(positionMarkers(positions, '', candles).markers, []);
});

test('an address naming a market and timeframe opens them; one naming less opens nothing', () => {
  const cases = [
    ['?market=BTCUSDT&timeframe=1h&source=fake_exchange', { market: 'BTCUSDT', timeframe: '1h', source: 'fake_exchange' }],
    ['?market=BTC%2FUSD%20%26%20more&timeframe=15m', { market: 'BTC/USD & more', timeframe: '15m', source: '' }],
    ['?market=BTCUSDT', null],
    ['?timeframe=1h', null],
    ['?market=%20&timeframe=1h', null],
    ['', null],
  ];
  for (const [q, want] of cases) assert.deepEqual(linkedChart(new URLSearchParams(q)), want, q);
  assert.equal(linkedChart(undefined), null);
});

test('a linked chart is read from a connection of the named service, else the panel\'s own, else the first', () => {
  const list = [{ id: 3, service: 'market_proxy' }, { id: 7, service: 'fake_exchange' }, { id: 9, service: 'fake_exchange' }];
  const cases = [
    ['the panel already reads the service', 'fake_exchange', 9, 9],
    ['the first of the service', 'fake_exchange', 3, 7],
    ['no such service: the panel keeps its own', 'binance', 3, 3],
    ['no such service, the panel names none', 'binance', 0, 3],
    ['no service named', '', 9, 9],
    ['the panel names one that is gone', '', 42, 3],
  ];
  for (const [what, service, current, want] of cases) assert.equal(linkedConnection(list, service, current), want, what);
  assert.equal(linkedConnection([], 'fake_exchange', 5), 0);
});
