import assert from 'node:assert/strict';
import { test } from 'node:test';

import { applyJobEvent } from './bgjobs.js';

test('the running list follows the job pushes', () => {
  const a = { id: 'a', title: 'A', status: 'running' };
  const b = { id: 'b', title: 'B', status: 'running' };
  const cases = [
    ['a new job comes first', [a], 'bgjob-created', b, ['b:running', 'a:running']],
    ['a change keeps the place', [a, b], 'bgjob-updated', { ...a, status: 'error' }, ['a:error', 'b:running']],
    ['an archived job leaves', [a, b], 'bgjob-updated', { ...b, status: 'completed', archived: true }, ['a:running']],
    ['a removal carries only the id', [a, b], 'bgjob-removed', { id: 'a', title: '', status: '' }, ['b:running']],
    ['a push without an id changes nothing', [a], 'bgjob-updated', null, ['a:running']],
  ];
  for (const [what, list, ev, job, want] of cases) {
    assert.deepEqual(applyJobEvent(list, ev, job).map((j) => `${j.id}:${j.status}`), want, what);
  }
});
