import assert from 'node:assert/strict';
import { test } from 'node:test';

import { gaugeRows, sampleColumns } from './procmon.js';

test('samples become chart columns in seconds and MiB; the last sample is the latest', () => {
  const c = sampleColumns([
    { timestamp: 1000, rss: 2097152, heapInuse: 1048576, numGoroutine: 4 },
    { timestamp: 2000, rss: 3145728, heapInuse: 0, numGoroutine: 5 },
    { rss: 1 },
  ]);
  assert.deepEqual(c.memory, [[1, 2], [2, 3], [1, 0]]);
  assert.deepEqual(c.tasks, [[1, 2], [4, 5]]);
  assert.equal(c.last.timestamp, 2000);
  assert.deepEqual(sampleColumns(null), { memory: [[], [], []], tasks: [[], []], last: null });
});

test('each gauge shows its newest value and meaning, sorted by category then label; one without samples shows none', () => {
  const gauges = { 'ws.clients': [{ timestamp: 5, value: 3 }, { timestamp: 9, value: 7 }, { timestamp: 7, value: 1 }], 'db.open': [{ timestamp: 1, value: 2 }] };
  const meta = { 'ws.clients': { label: 'Sockets', category: 'Web' }, 'db.open': { label: 'Open', category: 'Database' }, 'idle': { label: 'Idle', category: 'Web' } };
  assert.deepEqual(gaugeRows(gauges, meta).map((g) => [g.category, g.label, g.value]),
    [['Database', 'Open', 2], ['Web', 'Idle', null], ['Web', 'Sockets', 7]]);
});
