import { test } from 'node:test';
import assert from 'node:assert/strict';
import { hasTimeframe, marketBody, sortTimeframes, timeframeBody, timeframeText } from './market-logic.js';

test('timeframes read shortest first, whatever order the server lists them in', () => {
  const server = [{ value: 1, unit: 'D' }, { value: 1, unit: 'M' }, { value: 1, unit: 'W' }, { value: 1, unit: 'h' },
    { value: 4, unit: 'h' }, { value: 1, unit: 'm' }, { value: 15, unit: 'm' }, { value: 90, unit: 'm' }, { value: 1, unit: 'Y' }];
  assert.deepEqual(sortTimeframes(server).map(timeframeText), ['1m', '15m', '1h', '90m', '4h', '1D', '1W', '1M', '1Y']);
  assert.deepEqual(sortTimeframes([{ value: 60, unit: 'm' }, { value: 1, unit: 'h' }]).map(timeframeText), ['1h', '60m'], 'equal lengths keep a fixed order');
});

test('a new timeframe needs a whole count above 0', () => {
  const cases = [
    ['15', { value: 15, unit: 'm' }], [' 4 ', { value: 4, unit: 'm' }], ['007', { value: 7, unit: 'm' }],
    ['0', 'positiveWhole'], ['000', 'positiveWhole'], ['', 'required'], ['1.5', 'positiveWhole'], ['-3', 'positiveWhole'], ['1e3', 'positiveWhole'], ['9999999999999999', 'positiveWhole'],
  ];
  for (const [typed, want] of cases) {
    const r = timeframeBody({ value: typed, unit: 'm' });
    if (typeof want === 'string') assert.equal(r.refused.data[0].tag, want, typed);
    else assert.deepEqual(r.body, want, typed);
  }
  assert.equal(hasTimeframe([{ value: 15, unit: 'm' }], { value: 15, unit: 'm' }), true);
  assert.equal(hasTimeframe([{ value: 15, unit: 'm' }], { value: 15, unit: 'M' }), false, 'm and M are different units');
});

test('a new market sends the typed fields trimmed, decimals as text', () => {
  assert.deepEqual(marketBody({ exchange: ' kraken ', category: 'spot', label: '', symbol: 'XBT-EUR', priceTick: '0.10', assetType: 'spot' }),
    { exchange: 'kraken', category: 'spot', symbol: 'XBT-EUR', priceTick: '0.10', assetType: 'spot' });
});
