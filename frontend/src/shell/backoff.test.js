import assert from 'node:assert/strict';
import { test } from 'node:test';

import { reconnectDelay } from './backoff.js';

test('reconnect delays double up to the ceiling and spread over its upper half', () => {
  const low = { random: () => 0 };
  const high = { random: () => 1 };
  const cases = [[0, 250, 500], [1, 500, 1000], [2, 1000, 2000], [5, 7500, 15000], [6, 7500, 15000], [400, 7500, 15000]];
  for (const [attempt, min, max] of cases) {
    assert.equal(reconnectDelay(attempt, low), min, `attempt ${attempt} low`);
    assert.equal(reconnectDelay(attempt, high), max, `attempt ${attempt} high`);
  }
  assert.equal(reconnectDelay(-3, high), 500);
  assert.equal(reconnectDelay(3, { base: 100, max: 300, random: () => 1 }), 300);
});
