import test from 'node:test';
import assert from 'node:assert/strict';

import {
  MAX_BARS, MAX_NOTE, applyChartOps, boardNameError, chartBody, chartCard, chartsLink, drawingId, marketSymbol, noteError,
  applyWhiteboardOps, opsByTarget, readSnapshot, snapshotFile, whiteboardBody, whiteboardCard,
} from './cards-client.js';
import { reconcile } from '../whiteboard/scene.js';

const candles = { blobId: 'b-candles', decryptionKey: 'k1', fileName: 'c.json', mime: 'application/json', sizeBytes: 900 };
const thumb = { blobId: 'b-pic', thumbnailBlobId: 'b-pic-t', decryptionKey: 'k2', fileName: 'Chart.png', mime: 'image/png', width: 640, height: 320 };
const good = { service: 'fake_exchange', market: 'BTCUSDT', timeframe: '1h', candles, bars: 120, thumb, note: '  Breakout above the range  ' };

test('a chart body is built in the shape the server checks: version 1, open collaboration, the candle reference with its count', () => {
  const { body, error } = chartBody(good);
  assert.equal(error, undefined);
  assert.deepEqual(Object.keys(body), ['v', 'source', 'candles', 'view', 'drawings', 'note', 'rev', 'collab', 'thumb']);
  assert.equal(body.v, 1);
  assert.deepEqual(body.source, { service: 'fake_exchange', market: 'BTCUSDT', timeframe: '1h' });
  assert.deepEqual(body.candles, { ...candles, bars: 120 });
  assert.equal(body.note, 'Breakout above the range');
  assert.equal(body.rev, 0);
  assert.deepEqual(body.collab, { mode: 'open', roles: [], tools: [], frozen: false, frozenUntil: 0 });
  assert.deepEqual(body.drawings, []);
  assert.equal(body.thumb, thumb);
  // An empty note and a missing picture are left out, not sent empty.
  const bare = chartBody({ ...good, note: '   ', thumb: null }).body;
  assert.equal('note' in bare, false);
  assert.equal('thumb' in bare, false);
  // A market record stays as the source listed it.
  assert.deepEqual(chartBody({ ...good, market: { symbol: 'ETH-USD', base: 'ETH' } }).body.source.market, { symbol: 'ETH-USD', base: 'ETH' });
});

test('a chart the server would refuse is not built', () => {
  const cases = [
    ['no candles', { bars: 0 }, /no candles/],
    ['one candle too many', { bars: MAX_BARS + 1 }, /at most 50000 candles/],
    ['candles not uploaded', { candles: { blobId: '' } }, /not uploaded/],
    ['a note one character too long', { note: 'x'.repeat(MAX_NOTE + 1) }, /longer than 2000/],
    ['no market', { market: '' }, /market/],
    ['no timeframe', { timeframe: '' }, /timeframe/],
  ];
  for (const [what, change, want] of cases) assert.match(chartBody({ ...good, ...change }).error || '', want, what);
  // The limits themselves pass; characters are counted, not bytes.
  assert.ok(chartBody({ ...good, bars: MAX_BARS }).body);
  assert.ok(chartBody({ ...good, bars: 1 }).body);
  assert.equal(noteError('é'.repeat(MAX_NOTE)), '');
  assert.ok(chartBody({ ...good, note: '😀'.repeat(MAX_NOTE) }).body);
});

test('a whiteboard body names its snapshot; a name is needed and at most 120 characters', () => {
  const ref = { blobId: 'b-snap', decryptionKey: 'k3', fileName: 'Plan.board.json', mime: 'application/json' };
  const { body } = whiteboardBody({ name: ' Plan ', snapshot: ref, elementCount: 2, bytes: 512 });
  assert.deepEqual(body, {
    v: 1, name: 'Plan', collab: { mode: 'open', roles: [], tools: [], frozen: false, frozenUntil: 0 }, rev: 0,
    snapshot: { ref, elementCount: 2, bytes: 512 },
  });
  assert.match(whiteboardBody({ name: '  ', snapshot: ref, elementCount: 0, bytes: 0 }).error, /name/);
  assert.match(whiteboardBody({ name: 'x', snapshot: null, elementCount: 0, bytes: 0 }).error, /not uploaded/);
  assert.equal(boardNameError('b'.repeat(120)), '');
  assert.match(boardNameError('b'.repeat(121)), /longer than 120/);
});

test('a chart card reads its market, timeframe, note, candle count and picture from the body', () => {
  const body = chartBody({ ...good, market: { symbol: 'ETH-USD' } }).body;
  assert.deepEqual(chartCard(body), {
    service: 'fake_exchange', market: 'ETH-USD', timeframe: '1h', note: 'Breakout above the range', bars: 120, drawings: [], thumb,
  });
  // Another member's client may send less: what is missing reads as empty.
  assert.deepEqual(chartCard({ source: { market: 'SOLUSDT', timeframe: '4h' }, thumb: { fileName: 'no blob' } }),
    { service: '', market: 'SOLUSDT', timeframe: '4h', note: '', bars: 0, drawings: [], thumb: null });
  assert.equal(chartCard({ text: 'not a chart' }), null);
  assert.equal(marketSymbol({ label: 'BTC / USD' }), 'BTC / USD');
  assert.equal(marketSymbol(42), '');
});

test('the charts address of a card carries the market, timeframe and source, escaped', () => {
  const url = new URL(chartsLink({ market: 'BTC/USD & more', timeframe: '15m', service: 'fake_exchange' }), 'http://x');
  assert.equal(url.pathname, '/views/charts');
  assert.equal(url.searchParams.get('market'), 'BTC/USD & more');
  assert.equal(url.searchParams.get('timeframe'), '15m');
  assert.equal(url.searchParams.get('source'), 'fake_exchange');
  assert.equal(new URL(chartsLink({ market: 'A', timeframe: '1d', service: '' }), 'http://x').searchParams.has('source'), false);
});

test('a whiteboard card reads the name, element count, snapshot and tags', () => {
  const ref = { blobId: 'b-snap', decryptionKey: 'k' };
  assert.deepEqual(whiteboardCard({ name: 'Plan', snapshot: { ref, elementCount: 3 }, tags: [{ label: 'risk', color: '#ff0000' }, { color: '#000000' }] }),
    { name: 'Plan', elementCount: 3, snapshot: ref, tags: [{ label: 'risk', color: '#ff0000' }] });
  assert.deepEqual(whiteboardCard({ name: 'Bare' }), { name: 'Bare', elementCount: 0, snapshot: null, tags: [] });
  assert.equal(whiteboardCard({ snapshot: { ref } }), null);
});

test('a snapshot file reads back its element records and nothing else', () => {
  const recs = [{ id: 'r1', type: 'rectangle', version: 1 }, { id: 't1', type: 'text', text: 'Hi' }];
  assert.deepEqual(readSnapshot(snapshotFile(recs)), recs);
  assert.deepEqual(readSnapshot(JSON.stringify({ elements: [null, 3, [], { id: '' }, { id: 7 }, { id: 'ok' }] })), [{ id: 'ok' }]);
  for (const bad of ['', 'not json', '[]', '{"elements":{}}']) assert.deepEqual(readSnapshot(bad), [], bad);
});

const msg = (seq, kind, body, extra = {}) => ({ id: seq, seq, kind, body: JSON.stringify(body), ...extra });

test('operations are gathered by the post they change, in the order they were sent, deleted ones left out', () => {
  const list = [
    msg(9, 'chart-op', { v: 1, targetSeq: 3, rev: 2, op: { type: 'remove', id: 'a' } }),
    msg(4, 'chart-op', { v: 1, targetSeq: 3, rev: 1, op: { type: 'add', id: 'a', drawing: { id: 'a' } } }),
    msg(5, 'chart-op', { v: 1, targetSeq: 3, rev: 1, op: { type: 'add', id: 'z' } }, { deletedAt: '2026-01-01T00:00:00Z' }),
    msg(6, 'chart-op', { v: 1, targetSeq: 8, rev: 1, op: { type: 'add', id: 'b', drawing: {} } }, { hostSeq: 12 }),
    msg(7, 'whiteboard-op', { v: 1, targetSeq: 3, rev: 1, records: [{ id: 'x' }] }),
    msg(10, 'chart-op', 'not json'),
    msg(11, 'chart-op', { v: 1, targetSeq: 0, op: {} }),
  ];
  const ops = opsByTarget(list, 'chart-op');
  assert.deepEqual([...ops.keys()].sort(), [3, 8]);
  assert.deepEqual(ops.get(3).map((o) => o.rev), [1, 2]);
  assert.equal(opsByTarget(list, 'whiteboard-op').get(3).length, 1);
});

test('chart operations add, update and remove drawings by id, the others keeping their places', () => {
  const start = [{ id: 'line-1', tool: 'trendline', p: [1, 2] }, { id: 5, tool: 'hline' }, { tool: 'no id' }];
  const ops = [
    { op: { type: 'add', id: 'rect-1', drawing: { id: 'rect-1', tool: 'rect' } } },
    { op: { type: 'update', id: 'line-1', drawing: { id: 'line-1', tool: 'trendline', p: [3, 4] } } },
    { op: { type: 'remove', id: 5 } }, // a numeric id names the drawing whose id is 5
    { op: { type: 'update', id: 'ghost' } }, // no full drawing: nothing changes
    { op: { type: 'paint', id: 'rect-1', drawing: {} } },
    { op: { type: 'remove', id: '' } },
  ];
  assert.deepEqual(applyChartOps(start, ops), [
    { id: 'line-1', tool: 'trendline', p: [3, 4] },
    { tool: 'no id' },
    { id: 'rect-1', tool: 'rect' },
  ]);
  assert.deepEqual(applyChartOps(start, []), start);
  assert.deepEqual(applyChartOps(undefined, [{ op: { type: 'add', id: 'n', drawing: null } }]), [null]);
  for (const [v, want] of [['abc', 'abc'], [17, '17'], [null, 'null'], [undefined, '']]) assert.equal(drawingId(v), want);
});

test('whiteboard operations replace an element only with a newer version of it and add new ones', () => {
  const held = [{ id: 'r1', type: 'rectangle', version: 2, versionNonce: 50, x: 0 }, { id: 'r2', type: 'ellipse', version: 1, versionNonce: 9, x: 5 }];
  const ops = [
    { records: [{ id: 'r1', type: 'rectangle', version: 1, versionNonce: 1, x: 99 }] }, // older: kept out
    { records: [{ id: 'r2', type: 'ellipse', version: 2, versionNonce: 3, x: 6, isDeleted: true }] },
    { records: [{ id: 'r1', type: 'rectangle', version: 2, versionNonce: 10, x: 7 }, { id: 'n1', type: 'text', version: 1, text: 'new' }, { type: 'no id' }] },
  ];
  const out = applyWhiteboardOps(held, ops, reconcile);
  assert.deepEqual(out.map((r) => [r.id, r.x, !!r.isDeleted]), [['r1', 7, false], ['r2', 6, true], ['n1', undefined, false]]);
  assert.equal(held[0].x, 0, 'the snapshot itself is left as it was');
});
