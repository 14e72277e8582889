import test from 'node:test';
import assert from 'node:assert/strict';

import {
  buildBlueprint, compatible, nodeInputs, nodeOutputs, parseTimeframe, pipeProblem, readConfig, searchNodes, fieldText,
  CONFIG_FIELDS, traceDataText, wireRefusal, newNodeId, byCategory,
} from './client.js';

// A slice of the catalogue as /nodes lists it (sorted by category, then name).
const port = (name, type) => ({ name, dataTypes: [type] });
const CATALOGUE = [
  { type: 'start', displayName: 'Start', category: 'Control', description: 'Triggers the pipeline. Emits a StartSignal once.', inputs: null, outputs: [port('output', 'StartSignal')] },
  { type: 'compose', displayName: 'Compose', category: 'Processing', description: 'Assembles multiple input values', inputs: null, outputs: [port('output', '*')] },
  { type: 'indicator', displayName: 'Indicator', category: 'Processing', description: 'Computes technical indicators (SMA, EMA, RSI)', inputs: [port('input', 'OHLCVRecord')], outputs: [port('output', 'string'), port('error', 'string')] },
  { type: 'ohlcvFilter', displayName: 'OHLCV Filter', category: 'Processing', description: 'Filters OHLCV candles', inputs: [port('input', 'OHLCVRecord')], outputs: [port('matching', 'OHLCVRecord'), port('non-matching', 'OHLCVRecord')] },
  { type: 'csvWriter', displayName: 'CSV Writer', category: 'Sink', description: 'Writes incoming data to a CSV file', inputs: [port('input', '*')], outputs: null },
  { type: 'ohlcvProvider', displayName: 'OHLCV Provider', category: 'Source', description: 'Streams live OHLCV candles', inputs: null, outputs: [port('output', 'OHLCVRecord')] },
];
const def = (t) => CATALOGUE.find((d) => d.type === t);

test('wires follow the engine: any side "*" or the same type passes, anything else is refused in its words', () => {
  const cases = [
    ['OHLCVRecord', '*', true], ['*', 'string', true], ['string', 'string', true],
    ['string', 'OHLCVRecord', false], ['StartSignal', 'OHLCVRecord', false],
  ];
  for (const [from, to, want] of cases) assert.equal(compatible(from, to), want, `${from} -> ${to}`);
  assert.equal(wireRefusal(def('indicator'), 'output', def('ohlcvFilter'), 'input'), 'Connection type mismatch: string cannot connect to OHLCVRecord.');
  assert.equal(wireRefusal(def('start'), 'output', def('indicator'), 'input'), 'Connection type mismatch: StartSignal cannot connect to OHLCVRecord.');
  assert.equal(wireRefusal(def('indicator'), 'output', def('csvWriter'), 'input'), '');
  assert.equal(wireRefusal(def('ohlcvProvider'), 'output', def('ohlcvFilter'), 'input'), '');
  // A port the catalogue does not declare (a compose input) is left to the engine.
  assert.equal(wireRefusal(def('start'), 'output', def('compose'), 'side'), '');
});

test('a pipe that cannot start says why, in the order and the words of the engine', () => {
  const n = (id, nodeType) => ({ id, data: { nodeType } });
  const w = (a, ap, b, bp) => ({ sourceNodeId: a, sourcePortName: ap, targetNodeId: b, targetPortName: bp });
  const cases = [
    ['empty', { nodes: [], connections: [] }, 'A Data Pipe needs at least one node.'],
    ['unknown type', { nodes: [n('a', 'start'), n('b', 'nope')] }, 'Unknown node type: nope'],
    ['two nodes feeding each other', { nodes: [n('a', 'csvWriter'), n('b', 'compose')], connections: [w('a', 'x', 'b', 'y'), w('b', 'output', 'a', 'input')] },
      'A Data Pipe needs at least one source node \u2014 a node with no incoming connections.'],
    ['a bad wire', { nodes: [n('i', 'indicator'), n('f', 'ohlcvFilter'), n('p', 'ohlcvProvider')], connections: [w('p', 'output', 'i', 'input'), w('i', 'output', 'f', 'input')] },
      'Connection type mismatch: string cannot connect to OHLCVRecord.'],
    ['candles -> isGreen -> CSV', { nodes: [n('p', 'ohlcvProvider'), n('f', 'ohlcvFilter'), n('c', 'csvWriter')], connections: [w('p', 'output', 'f', 'input'), w('f', 'matching', 'c', 'input')] }, ''],
  ];
  for (const [name, bp, want] of cases) assert.equal(pipeProblem(bp, CATALOGUE), want, name);
});

test('the palette finds node types by every word typed, in any of name, ID, category and description', () => {
  const names = (q) => searchNodes(CATALOGUE, q).map((d) => d.type);
  assert.deepEqual(names(''), CATALOGUE.map((d) => d.type));
  assert.deepEqual(names('csv'), ['csvWriter']);
  assert.deepEqual(names('ohlcv'), ['ohlcvFilter', 'ohlcvProvider']);
  assert.deepEqual(names('processing rsi'), ['indicator']);
  assert.deepEqual(names('SINK'), ['csvWriter']);
  assert.deepEqual(names('nothing-like-this'), []);
  assert.deepEqual(byCategory(searchNodes(CATALOGUE, 'ohlcv')).map(([c, d]) => [c, d.length]), [['Processing', 1], ['Source', 1]]);
});

test('new node IDs never repeat one in use', () => {
  assert.equal(newNodeId('csvWriter', new Set()), 'csvWriter_1');
  assert.equal(newNodeId('csvWriter', new Set(['csvWriter_1', 'csvWriter_3'])), 'csvWriter_2');
});

test('timeframes are a positive count and one of the six unit letters', () => {
  const cases = [['1m', { value: 1, unit: 'm' }], [' 15m ', { value: 15, unit: 'm' }], ['4h', { value: 4, unit: 'h' }], ['1D', { value: 1, unit: 'D' }],
    ['1d', null], ['0m', null], ['m', null], ['1.5h', null], ['', null]];
  for (const [text, want] of cases) assert.deepEqual(parseTimeframe(text), want, JSON.stringify(text));
});

test('node fields read into the configuration the server decodes, refusing what it would not take', () => {
  const connections = [{ id: 7, label: 'Fake', service: 'fake_exchange' }];
  const provider = readConfig('ohlcvProvider', { connectionId: '7', 'market.symbol': 'BTCUSDT', timeframe: '1m', historicEnabled: false, recordsBack: '' }, {}, connections);
  assert.deepEqual(provider.errors, {});
  assert.deepEqual(provider.config, { connectionId: 7, service: 'fake_exchange', market: { symbol: 'BTCUSDT' }, timeframe: { value: 1, unit: 'm' }, historicEnabled: false });

  const bad = readConfig('ohlcvProvider', { connectionId: '', timeframe: '1 minute', recordsBack: '-2' }, { timeframe: { value: 5, unit: 'm' } });
  assert.deepEqual(Object.keys(bad.errors).sort(), ['connectionId', 'recordsBack', 'timeframe']);
  assert.deepEqual(bad.config.timeframe, { value: 5, unit: 'm' }, 'a refused text keeps the value it had');

  const csv = readConfig('csvWriter', { filename: 'greens.csv', includeHeaders: true, selectedFields: 'open, close,, volume' });
  assert.deepEqual(csv.config, { filename: 'greens.csv', includeHeaders: true, selectedFields: { open: true, close: true, volume: true } });

  const filter = readConfig('ohlcvFilter', { filter: 'isBlue' }, { filter: 'isGreen' });
  assert.ok(filter.errors.filter);
  assert.equal(filter.config.filter, 'isGreen');

  // Keys the form does not show stay as they were stored.
  const kept = readConfig('indicator', { period: '20' }, { indicator: 'ema', extra: 1 });
  assert.deepEqual(kept.config, { indicator: 'ema', period: 20, extra: 1 });

  // Code fields that hold JSON must be of the named shape.
  const compose = readConfig('compose', { outputType: 'OrderCommand', fields: '[{"key":"side"},{"key":"qty"}]' });
  assert.deepEqual(compose.config.fields, [{ key: 'side' }, { key: 'qty' }]);
  assert.ok(readConfig('compose', { outputType: 'X', fields: '{"key":"side"}' }).errors.fields);
  assert.ok(readConfig('control', { inputs: '[oops' }).errors.inputs);
  // Decimals stay the text typed.
  assert.equal(readConfig('ai', { temperature: '0.35' }).config.temperature, '0.35');
  assert.ok(readConfig('ai', { temperature: '1e3' }).errors.temperature);
});

test('the stored configuration shows as the texts it was typed as', () => {
  const field = (type, key) => CONFIG_FIELDS[type].find((f) => f.key === key);
  const config = { market: { symbol: 'ETHUSDT' }, timeframe: { value: 4, unit: 'h' }, selectedFields: { open: true, close: false }, fields: [{ key: 'a' }] };
  assert.equal(fieldText(field('ohlcvProvider', 'market.symbol'), config), 'ETHUSDT');
  assert.equal(fieldText(field('ohlcvProvider', 'timeframe'), config), '4h');
  assert.equal(fieldText(field('csvWriter', 'selectedFields'), config), 'open');
  assert.equal(fieldText(field('compose', 'fields'), config), '[\n  {\n    "key": "a"\n  }\n]');
  assert.equal(fieldText(field('control', 'inputs'), {}), '[]');
});

test('a compose node takes one input per field key, a control node one output per form input', () => {
  const control = { type: 'control', outputs: [port('trigger', 'StartSignal')] };
  assert.deepEqual(nodeOutputs(control, { inputs: [{ key: 'qty' }, { key: 'trigger' }, {}, { key: 'side' }] }).map((p) => [p.name, p.dataTypes[0]]),
    [['trigger', 'StartSignal'], ['qty', '*'], ['side', '*']]);
  assert.deepEqual(nodeOutputs(def('ohlcvFilter'), { inputs: [{ key: 'qty' }] }).map((p) => p.name), ['matching', 'non-matching']);
  assert.deepEqual(nodeInputs(def('compose'), { fields: [{ key: 'side' }, { key: '' }, { key: 'qty' }] }).map((p) => p.name), ['side', 'qty']);
  assert.deepEqual(nodeInputs(def('indicator'), {}).map((p) => p.name), ['input']);
  assert.deepEqual(nodeInputs(def('start'), {}), []);
});

test('the saved blueprint names ports by name and by their place, and drops wires to nodes that are gone', () => {
  const bp = buildBlueprint({
    id: 4,
    name: 'Greens',
    canvas: { scale: 1, position: { x: 0, y: 0 } },
    catalogue: CATALOGUE,
    nodes: [
      { id: 'p', nodeType: 'ohlcvProvider', label: 'BTC', x: 10.4, y: 20.6, config: { connectionId: 1 } },
      { id: 'f', nodeType: 'ohlcvFilter', label: '', x: 200, y: 20, config: { filter: 'isGreen' } },
      { id: 'c', nodeType: 'csvWriter', label: '', x: 400, y: 20, config: {} },
    ],
    wires: [
      { from: 'p', fromPort: 'output', to: 'f', toPort: 'input' },
      { from: 'f', fromPort: 'non-matching', to: 'c', toPort: 'input' },
      { from: 'f', fromPort: 'matching', to: 'gone', toPort: 'input' },
    ],
  });
  assert.equal(bp.nodes.length, 3);
  assert.deepEqual(bp.nodes[0].position, { x: 10, y: 21 });
  assert.deepEqual(bp.nodes[0].data, { nodeType: 'ohlcvProvider', nodeLabel: 'BTC', inputs: [], outputs: [{ name: 'output', dataTypes: ['OHLCVRecord'] }], config: { connectionId: 1 } });
  assert.deepEqual(bp.connections.map((c) => [c.sourceNodeId, c.sourcePortName, c.sourcePortId, c.targetNodeId, c.targetPortName, c.targetPortId]),
    [['p', 'output', 1, 'f', 'input', 1], ['f', 'non-matching', 2, 'c', 'input', 1]]);
  assert.equal(new Set(bp.connections.map((c) => c.id)).size, 2, 'wire IDs are distinct');
  assert.equal(pipeProblem(bp, CATALOGUE), '');
});

test('a trace payload reads as its data, then where it came from', () => {
  const candle = { Data: { open: '100', close: '101' }, Metadata: { symbol: 'BTCUSDT', exchange: 'fake_exchange' } };
  assert.equal(traceDataText(candle), '{"open":"100","close":"101"} (exchange=fake_exchange symbol=BTCUSDT)');
  assert.equal(traceDataText('42.5'), '42.5');
  assert.equal(traceDataText({}), '{}');
  assert.equal(traceDataText('x'.repeat(500), 10), `${'x'.repeat(9)}\u2026`);
});
