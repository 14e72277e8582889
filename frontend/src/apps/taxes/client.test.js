import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  configChange, jobHasAction, layoutSetting, mapLayout, savedPositions, withPositions, MAP_SIZE, importBody, importJobTitle, jobLine, jobRunning, movedOrder, trackJob, pathText, batchBody, columnsOf, entryGain, gainsByMonth, guessColumns, headerCells, jobDownload, mappingsFrom, markChange, markColors, markLabel, safeColor, multiplyDecimals, parseTimeInput,
  recordBody, recordValues, roundDecimal, runList, splitSelection, sumDecimals, summaryRows, timeInput, CSV_TARGETS,
} from './client.js';

const storedTrade = {
  id: 7, userId: 3, txId: 'b1', ts: '2024-03-01T09:30:00Z', account: 'main', asset: 'BTC', quote: 'EUR', action: 1,
  amount: '0.5', price: '30000', value: '15000', priceC: '30000', status: 'converted',
  fee: { name: '', currency: 'EUR', amount: '2.5', amountC: '2.5', priceC: '1' }, props: { isMarginTrade: false },
};

test('a stored trade fills the form as text and comes back whole with the edit', () => {
  const v = recordValues('trade', storedTrade);
  assert.deepEqual(
    [v.ts, v.amount, v.price, v.feeAmount, v.feeCurrency, v.action],
    ['2024-03-01 09:30:00', '0.5', '30000', '2.5', 'EUR', '1'],
  );
  const { body, errors } = recordBody('trade', { ...v, feeAmount: '3,75' }, storedTrade);
  assert.equal(errors, undefined);
  // Every field the form does not show goes back as it was: an update replaces the record.
  assert.deepEqual(body, { ...storedTrade, fee: { ...storedTrade.fee, amount: '3.75' }, comment: '' });
});

test('a new record is built from text, never through floating point', () => {
  const values = { ...recordValues('trade', null), ts: '2024-01-02', asset: 'ETH', quote: 'EUR', amount: '0.1', price: '0.2', action: '0' };
  const { body } = recordBody('trade', values, null);
  assert.equal(body.ts, '2024-01-02T00:00:00Z');
  assert.equal(body.value, '0.02');
  assert.deepEqual(body.fee, { amount: '0', currency: '' });
  const t = recordBody('transfer', { ...recordValues('transfer', null), ts: '2023-12-01 08:00', asset: 'BTC', amount: '1.25', fee: '0.0001', action: '1' }, null);
  assert.deepEqual([t.body.action, t.body.amount, t.body.fee, t.body.ts], [1, '1.25', '0.0001', '2023-12-01T08:00:00Z']);
});

test('a record form names each field to correct', () => {
  const base = { ...recordValues('trade', null), ts: '2024-01-02', asset: 'ETH', amount: '1' };
  const cases = [
    [{}, []],
    [{ ts: '' }, ['ts']],
    [{ ts: '2024-02-30' }, ['ts']],
    [{ ts: '02/01/2024' }, ['ts']],
    [{ asset: '  ' }, ['asset']],
    [{ amount: '' }, ['amount']],
    [{ amount: 'abc', price: '-1', feeAmount: '1e3' }, ['amount', 'price', 'feeAmount']],
  ];
  for (const [change, want] of cases) {
    const r = recordBody('trade', { ...base, ...change }, null);
    assert.deepEqual(Object.keys(r.errors || {}).sort(), [...want].sort(), JSON.stringify(change));
    assert.equal(!!r.body, want.length === 0, JSON.stringify(change));
  }
});

test('typed UTC times read and show back the same', () => {
  for (const [text, want] of [['2024-03-01 09:30', '2024-03-01T09:30:00Z'], ['2024-03-01T09:30:15', '2024-03-01T09:30:15Z'], ['2024-12-31', '2024-12-31T00:00:00Z']]) {
    assert.equal(parseTimeInput(text).value, want, text);
  }
  for (const bad of ['2024-13-01', '2024-03-01 24:00', 'yesterday', '']) assert.ok(parseTimeInput(bad).error, bad);
  assert.equal(timeInput('2024-03-01T09:30:15.5Z'), '2024-03-01 09:30:15');
  assert.equal(timeInput('0001-01-01T00:00:00Z'), '');
});

test('decimal sums, products and rounding are exact on digits', () => {
  const cases = [
    [sumDecimals(['0.1', '0.2']), '0.3'],
    [sumDecimals(['1000', '-999.99', '0.001']), '0.011'],
    [sumDecimals(['-1.5', '1.5']), '0'],
    [sumDecimals(['12345678901234567890.1', '0.9']), '12345678901234567891'],
    [sumDecimals(['x', '2']), '2'],
    [multiplyDecimals('0.1', '0.2'), '0.02'],
    [multiplyDecimals('1.5', '-20'), '-30'],
    [roundDecimal('12.345'), '12.35'],
    [roundDecimal('-12.345'), '-12.35'],
    [roundDecimal('0.004'), '0.00'],
    [roundDecimal('-0.004'), '0.00'],
    [roundDecimal('7'), '7.00'],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});

test('a selection across pages splits into trades and transfers', () => {
  assert.deepEqual(splitSelection(['trade:7', 'transfer:7', 'trade:9', 'bogus', 'trade:x', 'transfer:0']), { tradeIds: [7, 9], transferIds: [7] });
});

test('CSV headers are offered and mapped to the fields they name', () => {
  const text = '\uFEFF"Tx ID";Date;Asset;Amount;Price;Fee Amount\n1;2024;BTC;1;2;0\n';
  const headers = headerCells(text, ';');
  assert.deepEqual(headers, ['Tx ID', 'Date', 'Asset', 'Amount', 'Price', 'Fee Amount']);
  const cols = guessColumns(CSV_TARGETS.trade, headers);
  assert.deepEqual([cols.txId, cols.asset, cols.feeAmount, cols.ts], ['Tx ID', 'Asset', 'Fee Amount', '']);
  const mappings = mappingsFrom({ ...cols, ts: ' Date ' }, CSV_TARGETS.trade);
  assert.deepEqual(mappings, [
    { csvColumn: 'Tx ID', targetField: 'txId' }, { csvColumn: 'Date', targetField: 'ts' }, { csvColumn: 'Asset', targetField: 'asset' },
    { csvColumn: 'Amount', targetField: 'amount' }, { csvColumn: 'Price', targetField: 'price' }, { csvColumn: 'Fee Amount', targetField: 'feeAmount' },
  ]);
  assert.deepEqual(columnsOf({ mappings }), { txId: 'Tx ID', ts: 'Date', asset: 'Asset', amount: 'Amount', price: 'Price', feeAmount: 'Fee Amount' });
  assert.deepEqual(headerCells('a\tb\n', 'tab'), ['a', 'b']);
});

test('a run\'s texts read as lists, whatever the plugin stored', () => {
  assert.deepEqual(runList('[{"message":"fee unknown"}]'), [{ message: 'fee unknown' }]);
  for (const odd of ['', 'not json', '{"a":1}', null, undefined]) assert.deepEqual(runList(odd), []);
  const run = { summary: '[{"label":"B","value":"2","order":2},{"label":"A","value":"1","order":1}]' };
  assert.deepEqual(summaryRows(run).map((r) => r.label), ['A', 'B']);
});

test('gains come from the P&L, else from proceeds less cost, summed per month', () => {
  const entries = [
    { ts: '2024-03-01T09:00:00Z', pnl: '10.10', proceeds: '0', costBasis: '0' },
    { ts: '2024-03-20T09:00:00Z', pnl: '0', proceeds: '100.2', costBasis: '80.05' },
    { ts: '2024-01-05T09:00:00Z', pnl: '-0.3', proceeds: '0', costBasis: '0' },
    { ts: '2024-05-05T09:00:00Z', pnl: '0', proceeds: '50', costBasis: '-5' },
  ];
  assert.deepEqual(entries.map(entryGain), ['10.10', '20.15', '-0.3', '55']);
  assert.deepEqual(gainsByMonth(entries), [{ month: '2024-01', gain: '-0.3' }, { month: '2024-03', gain: '30.25' }, { month: '2024-05', gain: '55' }]);
});

test('an export job\'s download link is taken only from its download action', () => {
  const done = { actions: [{ label: 'Open', action: 'open', data: '/x' }, { label: 'Download', action: 'download', data: '/pubrest/dl/abc' }] };
  assert.equal(jobDownload(done), '/pubrest/dl/abc');
  assert.equal(jobDownload({ actions: JSON.stringify(done.actions) }), '/pubrest/dl/abc');
  for (const odd of [null, {}, { actions: 'nope' }, { actions: [{ action: 'download', data: 'javascript:alert(1)' }] }, { actions: [{ action: 'download', data: 'https://evil.example/x' }] }]) {
    assert.equal(jobDownload(odd), '');
  }
});

test('the mark colours come from the user\'s setting, fit for a style, and are named', () => {
  assert.deepEqual(['#52B788', '#abc', 'teal', '', 'url(x)', 'red;background:url(x)', '#12345', undefined].map(safeColor),
    ['#52B788', '#abc', 'teal', '', '', '', '', '']);
  const setting = (value, isUserSpecific) => ({ key: 'brimel_taxes.display.markColors', value, isUserSpecific });
  assert.deepEqual(markColors([setting(['#e63946', '#123456', 'javascript:x', '#e63946'], true), setting(['#f4a261'], false)]),
    [{ value: '#e63946', label: 'Red' }, { value: '#123456', label: '#123456' }], 'the user\'s own, checked, once each');
  assert.deepEqual(markColors([]).map((c) => c.label), ['Red', 'Orange', 'Yellow', 'Green', 'Blue', 'Purple']);
  assert.deepEqual(markColors([setting(['nope!'], true)]).length, 6, 'nothing usable: the defaults');
  const cases = [
    [{ marked: false, markedColor: '#e63946' }, ''],
    [{ marked: true, markedColor: '#E63946' }, 'Red'],
    [{ marked: true, markedColor: '#123456' }, '#123456'],
    [{ marked: true, markedColor: '' }, 'Marked'],
  ];
  for (const [row, want] of cases) assert.equal(markLabel(row), want, JSON.stringify(row));
});

test('a mark is set, recoloured and cleared through the one toggle', () => {
  const unmarked = { marked: false, markedColor: '' };
  const red = { marked: true, markedColor: '#e63946' };
  const blank = { marked: true, markedColor: '' };
  const cases = [
    // [row, the user's choice, the colour sent (null: nothing sent)]
    [unmarked, '#e63946', '#e63946'],
    [unmarked, '', null],
    [red, '#e63946', null],
    [red, '#4cc9f0', '#4cc9f0'],
    [red, '', '#e63946'], // toggling with its own colour clears it
    [blank, '', ''],
    [{ marked: false, markedColor: '#e63946' }, '#e63946', '#e63946'], // a stale colour on an unmarked row marks it
  ];
  for (const [row, choice, want] of cases) assert.equal(markChange(row, choice), want, `${JSON.stringify(row)} → ${choice}`);
});

test('a batch edit names its records or the list\'s filter, and checks its value', () => {
  const query = { filterGroup: { filters: [{ field: 'asset', operator: '=', value: 'ETH' }], logic: 'AND' }, page: 3, pageSize: 50 };
  assert.deepEqual(batchBody({ column: 'comment', value: ' checked ', mode: 'filtered', query }).body,
    { column: 'comment', value: 'checked', mode: 'filtered', filterGroup: query.filterGroup });
  assert.deepEqual(batchBody({ column: 'isPhysical', value: 'Yes', mode: 'selected', keys: ['trade:1', 'transfer:2'] }).body,
    { column: 'isPhysical', value: 'true', mode: 'selected', recordIds: ['trade:1', 'transfer:2'] });
  const refused = [
    [{ column: 'price', value: '1', mode: 'filtered' }, 'Choose a column.'],
    [{ column: 'isMarginTrade', value: 'maybe', mode: 'filtered' }, 'Enter yes or no.'],
    [{ column: 'comment', value: 'x', mode: 'selected', keys: [] }, 'Select the records to change first.'],
  ];
  for (const [input, error] of refused) assert.equal(batchBody(input).error, error, JSON.stringify(input));
});

test('price routes move one place at a time and their chain reads in order', () => {
  const routes = [{ id: 4 }, { id: 9 }, { id: 2 }];
  assert.deepEqual(movedOrder(routes, 1, -1), [9, 4, 2]);
  assert.deepEqual(movedOrder(routes, 1, 1), [4, 2, 9]);
  assert.deepEqual(movedOrder(routes, 0, -1), [4, 9, 2]);
  assert.deepEqual(movedOrder(routes, 2, 1), [4, 9, 2]);
  const hops = [{ pair: 'ETH/BTC', invert: false }, { pair: 'EUR/BTC', invert: true }];
  assert.equal(pathText({ found: true, hops }, 'ETH', 'EUR'), 'ETH/BTC → EUR/BTC (inverted)');
  assert.equal(pathText({ found: true, hops: [] }, 'EUR', 'EUR'), 'EUR is EUR: no conversion is needed.');
  assert.equal(pathText({ found: false }, 'XYZ', 'EUR'), 'No route leads from XYZ to EUR.');
});

test('an import is made from a connection or a plugin, its fields checked', () => {
  const fields = [{ name: 'apiKey', label: 'API key', required: true }, { name: 'region', label: 'Region' }];
  assert.deepEqual(importBody({ source: 'connection:7', account: ' Desk ', intervalDays: '' }).body, { account: 'Desk', intervalDays: 0, connectionId: 7 });
  assert.deepEqual(importBody({ source: 'plugin:my:plugin', account: 'Keyed', intervalDays: '3', values: { apiKey: 's3cret', region: '' } }, fields).body,
    { account: 'Keyed', intervalDays: 3, pluginId: 'my:plugin', configuration: { apiKey: 's3cret' } });
  const refused = importBody({ source: '', account: ' ', intervalDays: '1.5' }, fields);
  assert.deepEqual(Object.keys(refused.errors).sort(), ['account', 'intervalDays', 'source']);
  assert.deepEqual(importBody({ source: 'plugin:p', account: 'A', values: {} }, fields).errors, { 'cfg.apiKey': 'API key is required.' });
});

test('jobs are followed by title from their pushes, each in its place', () => {
  const mine = (t) => t.startsWith('Import: ');
  let list = [];
  list = trackJob(list, { id: 'a', title: 'Import: main', status: 'running', description: 'Starting...' }, mine);
  list = trackJob(list, { id: 'x', title: 'Converting Records', status: 'running' }, mine);
  list = trackJob(list, { id: 'b', title: 'Import: cold', status: 'running' }, mine);
  list = trackJob(list, { id: 'a', title: 'Import: main', status: 'failed', description: 'Import failed: refused' }, mine);
  for (const odd of [null, 'text', { title: 'Import: no id' }]) list = trackJob(list, odd, mine);
  assert.deepEqual(list.map((j) => [j.id, j.status, j.description]), [['b', 'running', undefined], ['a', 'failed', 'Import failed: refused']]);
  assert.deepEqual(list.map(jobRunning), [true, false]);
  const cancel = [{ label: 'Cancel', action: 'cancel', data: '', variant: 'danger' }];
  assert.deepEqual([{ actions: cancel }, { actions: JSON.stringify(cancel) }, { actions: [] }, { actions: 'nope' }, null].map((j) => jobHasAction(j, 'cancel')),
    [true, true, false, false, false]);
  assert.deepEqual(['cancelled', 'completed', 'pending', ''].map((status) => jobRunning({ status })), [false, false, true, true]);
  assert.equal(importJobTitle({ account: 'Keyed' }), 'Import: Keyed');
  assert.equal(importJobTitle({ account: '', connectionId: 4 }), 'Import: connection 4');
});

test('an import is renamed and rescheduled with the rest of it as stored', () => {
  const stored = { id: 3, account: 'Keyed', accountType: 'exchange', address: '', intervalDays: 0, enabled: true, configuration: { apiKey: '********' } };
  assert.deepEqual(configChange(stored, { account: ' Keyed wallet ', intervalDays: '7', renameInRecords: true }).body,
    { ...stored, account: 'Keyed wallet', intervalDays: 7, renameInRecords: true });
  assert.deepEqual(configChange(stored, { account: 'Keyed', intervalDays: '', renameInRecords: true }).body,
    { ...stored, renameInRecords: false }, 'the same name renames nothing');
  assert.deepEqual(configChange(stored, { account: ' ', intervalDays: '1.5' }).errors,
    { account: 'Name the account the records go to.', intervalDays: 'Enter whole days, or leave it empty for none.' });
});

test('the account map keeps where the user left each account for the year, and rings the rest', () => {
  const accounts = ['main', 'Ledger', 'cold'].map((name) => ({ name }));
  const fresh = mapLayout(accounts);
  assert.deepEqual(Object.keys(fresh).sort(), ['Ledger', 'cold', 'main']);
  const points = Object.values(fresh).map((p) => `${p.x},${p.y}`);
  assert.equal(new Set(points).size, 3, 'no two accounts on one spot');
  for (const p of Object.values(fresh)) assert.ok(p.x > 0 && p.x < MAP_SIZE.width && p.y > 0 && p.y < MAP_SIZE.height, JSON.stringify(p));
  const saved = { main: { x: 100, y: 120 }, cold: { x: 'left', y: 3 }, Ledger: { x: -500, y: 9999 }, gone: { x: 1, y: 1 } };
  const got = mapLayout(accounts, saved);
  assert.deepEqual(got.main, { x: 100, y: 120 });
  assert.deepEqual(got.cold, fresh.cold, 'a position that is no number is dropped');
  assert.ok(got.Ledger.x >= 0 && got.Ledger.y <= MAP_SIZE.height, 'an outside position is brought in');
  assert.equal('gone' in got, false);
  assert.deepEqual(mapLayout([{ name: 'only' }]).only, { x: MAP_SIZE.width / 2, y: MAP_SIZE.height / 2 });

  const setting = layoutSetting([{ key: 'accountMap.layout', value: { all: { positions: { main: { x: 1, y: 2 } }, zoom: 2 } }, isUserSpecific: true }]);
  assert.equal(setting.key, 'accountMap.layout');
  const next = withPositions(setting.value, '2024', { cold: { x: 5, y: 6 } });
  assert.deepEqual(savedPositions(next, ''), { main: { x: 1, y: 2 } }, 'other years are kept');
  assert.deepEqual(savedPositions(next, '2024'), { cold: { x: 5, y: 6 } });
  assert.equal(withPositions(setting.value, '', {}).all.zoom, 2, 'the rest of a year\'s state stays');
  assert.deepEqual(layoutSetting([{ key: 'accountMap.layout', value: [1] }]).value, {}, 'a value that is no object');
});

test('a running job\'s line drops the dots its description ends in, once', () => {
  for (const [description, want] of [
    ['Scanning data sources for: BTC, ETH...', 'Route search: Scanning data sources for: BTC, ETH'],
    ['Importing trades…', 'Route search: Importing trades'],
    ['Saving 2 route(s)', 'Route search: Saving 2 route(s)'],
    ['Wait.....', 'Route search: Wait..'],
    ['', 'Route search: running'],
    [undefined, 'Route search: running'],
  ]) assert.equal(jobLine('Route search', { description }), want, String(description));
});
