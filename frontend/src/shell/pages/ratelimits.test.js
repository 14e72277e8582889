import assert from 'node:assert/strict';
import { test } from 'node:test';

import { pausedUntil, shownInbound } from './ratelimits.js';

test('a pause counts only while it lasts: an end in the past reads as none', () => {
  const cases = [[{ pausedUntil: 2000 }, 1000, 2000], [{ pausedUntil: 500 }, 1000, 0], [{ pausedUntil: 0 }, 1000, 0], [{}, 1000, 0], [null, 1000, 0]];
  for (const [row, now, want] of cases) assert.equal(pausedUntil(row, now), want, JSON.stringify(row));
});

test('inbound limits: only those that counted something or sit at their cap, unless all are asked for', () => {
  const rows = [{ name: 'idle', allowed: 0, rejected: 0 }, { name: 'used', allowed: 3 }, { name: 'refused', rejected: 1 },
    { name: 'full', atCap: true }, null];
  assert.deepEqual(shownInbound(rows, false).map((r) => r.name), ['used', 'refused', 'full']);
  assert.deepEqual(shownInbound(rows, true).map((r) => r.name), ['idle', 'used', 'refused', 'full']);
  assert.deepEqual(shownInbound(undefined, false), []);
});
