import assert from 'node:assert/strict';
import { test } from 'node:test';

import { asTablePage, logPagination } from './client.js';

test('the table query becomes the log route pagination, limits kept in 1..500', () => {
  const cases = [
    [{ page: 2, pageSize: 50 }, { page: 2, limit: 50 }],
    [{ page: 1, pageSize: 5000, orderBy: 'started_at', orderDir: 'desc' }, { page: 1, limit: 500, sortBy: 'started_at', sortDir: 'desc' }],
    [{ page: 0, pageSize: 0 }, { page: 1, limit: 50 }],
  ];
  for (const [q, want] of cases) assert.deepEqual(logPagination(q), want, JSON.stringify(q));
});

test('a log page reads as the table page; a refusal passes through', () => {
  const r = asTablePage({ ok: true, data: { logs: [{ id: 1 }], totalCount: 25, page: 3, totalPages: 3 } }, 10);
  assert.deepEqual(r.data, { data: [{ id: 1 }], totalCount: 25, page: 3, pageSize: 10, totalPages: 3 });
  const refused = { ok: false, data: 'Failed to retrieve task logs', code: 1000 };
  assert.equal(asTablePage(refused, 10), refused);
});
