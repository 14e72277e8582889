import assert from 'node:assert/strict';
import { test } from 'node:test';

import { visibleWindow } from './virtual.js';

test('the drawn window covers the viewport plus the overscan and the spacers add up', () => {
  const cases = [
    [{ scrollTop: 0, height: 400, rowHeight: 40, count: 10000, overscan: 5 }, { start: 0, end: 15 }],
    [{ scrollTop: 4000, height: 400, rowHeight: 40, count: 10000, overscan: 5 }, { start: 95, end: 115 }],
    [{ scrollTop: 4020, height: 400, rowHeight: 40, count: 10000, overscan: 0 }, { start: 100, end: 111 }],
    // scrolled past the end (rows removed while scrolled): clamped to the last screen
    [{ scrollTop: 10 ** 9, height: 400, rowHeight: 40, count: 10000, overscan: 2 }, { start: 9988, end: 10000 }],
    [{ scrollTop: -50, height: 400, rowHeight: 40, count: 3, overscan: 2 }, { start: 0, end: 3 }],
  ];
  for (const [input, want] of cases) {
    const w = visibleWindow(input);
    assert.deepEqual({ start: w.start, end: w.end }, want, JSON.stringify(input));
    assert.equal(w.padTop + (w.end - w.start) * input.rowHeight + w.padBottom, input.count * input.rowHeight);
    assert.ok(w.end - w.start <= Math.ceil(input.height / input.rowHeight) + 1 + 2 * (input.overscan ?? 6));
  }
  assert.deepEqual(visibleWindow({ scrollTop: 0, height: 400, rowHeight: 40, count: 0 }), { start: 0, end: 0, padTop: 0, padBottom: 0 });
});
