import assert from 'node:assert/strict';
import { test } from 'node:test';

import { buildQuery, nextSort, pageCount } from './query.js';

test('a table state becomes the list request; unfinished filters restrict nothing', () => {
  assert.deepEqual(buildQuery(), { filterGroup: { filters: [], logic: 'AND' }, page: 1, pageSize: 50 });
  const state = {
    page: 3,
    pageSize: 100,
    sort: { field: 'time', dir: 'desc' },
    filter: {
      logic: 'or',
      filters: [
        { field: 'level', operator: 'IN', value: ['ERROR', 'WARN'] },
        { field: 'msg', operator: 'LIKE', value: '' },
        { field: 'user', operator: 'IS_NULL', value: 'ignored' },
        { field: 'x', operator: 'DROP TABLE', value: 1 },
        { field: 'n', operator: 'IN', value: [] },
      ],
      groups: [{ filters: [{ field: 'app', operator: '=', value: 'notes' }], logic: 'OR' }, { filters: [{ field: 'a', operator: '=', value: '' }] }],
    },
  };
  assert.deepEqual(buildQuery(state), {
    filterGroup: {
      filters: [{ field: 'level', operator: 'IN', value: ['ERROR', 'WARN'] }, { field: 'user', operator: 'IS_NULL', value: null }],
      groups: [{ filters: [{ field: 'app', operator: '=', value: 'notes' }], logic: 'OR' }],
      logic: 'AND',
    },
    page: 3,
    pageSize: 100,
    orderBy: 'time',
    orderDir: 'desc',
  });
  assert.equal(buildQuery({ page: 0 }).page, 1);
  assert.equal(buildQuery({ page: -4, pageSize: 0 }).pageSize, 50);
});

test('a search joins the columns by OR beneath the user\'s own filters', () => {
  const q = buildQuery({ search: ' disk ', searchFields: ['msg', 'src'], filter: { filters: [{ field: 'level', operator: '=', value: 'ERROR' }] } });
  assert.deepEqual(q.filterGroup, {
    filters: [],
    logic: 'AND',
    groups: [
      { filters: [{ field: 'level', operator: '=', value: 'ERROR' }], logic: 'AND' },
      { filters: [{ field: 'msg', operator: 'LIKE', value: '*disk*' }, { field: 'src', operator: 'LIKE', value: '*disk*' }], logic: 'OR' },
    ],
  });
  assert.deepEqual(buildQuery({ search: '   ', searchFields: ['msg'] }).filterGroup, { filters: [], logic: 'AND' });
});

test('sort cycles asc, desc, none per column; page counts never fall below one', () => {
  assert.deepEqual(nextSort(null, 'a'), { field: 'a', dir: 'asc' });
  assert.deepEqual(nextSort({ field: 'a', dir: 'asc' }, 'a'), { field: 'a', dir: 'desc' });
  assert.equal(nextSort({ field: 'a', dir: 'desc' }, 'a'), null);
  assert.deepEqual(nextSort({ field: 'a', dir: 'desc' }, 'b'), { field: 'b', dir: 'asc' });
  const cases = [[null, 1], [{ totalPages: 4 }, 4], [{ totalCount: 0, pageSize: 50 }, 1], [{ totalCount: 101, pageSize: 50 }, 3], [{ totalCount: 100, pageSize: 0 }, 2]];
  for (const [r, want] of cases) assert.equal(pageCount(r), want, JSON.stringify(r));
});
