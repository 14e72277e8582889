// Computes indicators with the npm package technicalindicators over the
// candles in a JSON file and prints one JSON object: for each indicator, one
// row per candle (null where the package has no value yet).
//
// Usage: node ta_crosscheck.js <candles.json>
//   candles.json: [{"open":..,"high":..,"low":..,"close":..,"vol":..}, ...]
// The package is found through NODE_PATH (deps/node-ta/node_modules).
'use strict';
const fs = require('fs');
const ti = require('technicalindicators');

const candles = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const v = (x) => (x === undefined || Number.isNaN(x) ? null : x);

function perCandle(make, feed) {
  const ind = make();
  return candles.map((c) => feed(ind, c));
}

const out = {};
out['ma 20'] = perCandle(() => new ti.SMA({ period: 20, values: [] }), (i, c) => [v(i.nextValue(c.close))]);
out['ema 9'] = perCandle(() => new ti.EMA({ period: 9, values: [] }), (i, c) => [v(i.nextValue(c.close))]);
out['rma 14'] = perCandle(() => new ti.WEMA({ period: 14, values: [] }), (i, c) => [v(i.nextValue(c.close))]);
out['stddev 20'] = perCandle(() => new ti.SD({ period: 20, values: [] }), (i, c) => [v(i.nextValue(c.close))]);
out['bollinger 20 2'] = perCandle(
  () => new ti.BollingerBands({ period: 20, stdDev: 2, values: [] }),
  (i, c) => {
    const r = i.nextValue(c.close);
    return r ? [r.middle, r.upper, r.lower, v(r.pb)] : [null, null, null, null];
  });
out['macd 12 26 9'] = perCandle(
  () => new ti.MACD({ fastPeriod: 12, slowPeriod: 26, signalPeriod: 9, SimpleMAOscillator: false,
                      SimpleMASignal: false, values: [] }),
  (i, c) => {
    const r = i.nextValue(c.close);
    return [r ? v(r.MACD) : null];
  });
// RSI from the package's Wilder averages of gains and losses: its own RSI
// class rounds the result to two decimals.
{
  const gain = new ti.AverageGain({ period: 14, values: [] });
  const loss = new ti.AverageLoss({ period: 14, values: [] });
  out['rsi 14'] = candles.map((c) => {
    const g = gain.nextValue(c.close);
    const h = loss.nextValue(c.close);
    if (g === undefined || h === undefined) return [null];
    if (h === 0) return [100];
    if (g === 0) return [0];
    return [100 - 100 / (1 + g / h)];
  });
}
out['roc 10'] = perCandle(() => new ti.ROC({ period: 10, values: [] }), (i, c) => [v(i.nextValue(c.close))]);
out['atr 14'] = perCandle(() => new ti.ATR({ period: 14, high: [], low: [], close: [] }),
  (i, c) => [v(i.nextValue({ high: c.high, low: c.low, close: c.close }))]);
out['adx 14'] = perCandle(() => new ti.ADX({ period: 14, high: [], low: [], close: [] }),
  (i, c) => {
    const r = i.nextValue({ high: c.high, low: c.low, close: c.close });
    return r ? [v(r.pdi), v(r.mdi), v(r.adx)] : [null, null, null];
  });
out['stochastic 14 3'] = perCandle(
  () => new ti.Stochastic({ period: 14, signalPeriod: 3, high: [], low: [], close: [] }),
  (i, c) => {
    const r = i.nextValue({ high: c.high, low: c.low, close: c.close });
    return r ? [v(r.k), v(r.d)] : [null, null];
  });
out['obv'] = perCandle(() => new ti.OBV({ close: [], volume: [] }),
  (i, c) => [v(i.nextValue({ close: c.close, volume: c.vol }))]);

process.stdout.write(JSON.stringify(out));
