import assert from 'node:assert/strict';
import { test } from 'node:test';

import { filterRows, ruleRows } from './acl.js';

test('rules become one row per route with the roles that hold it, sorted by path then method', () => {
  const rules = [
    { id: 1, method: 'POST', path: '/api/user/profile', roleId: 2 },
    { id: 2, method: 'GET', path: '/api/user/profile', roleId: 1 },
    { id: 3, method: 'GET', path: '/api/user/profile', roleId: 2 },
    { id: 4, method: 'GET', path: '/api/acl/list', roleId: 1 },
    { id: 5, path: '/api/broken', roleId: 1 },
  ];
  assert.deepEqual(ruleRows(rules).map((r) => [r.method, r.path, [...r.roles].sort()]), [
    ['GET', '/api/acl/list', [1]],
    ['GET', '/api/user/profile', [1, 2]],
    ['POST', '/api/user/profile', [2]],
  ]);
  assert.deepEqual(ruleRows(null), []);
});

test('the filter keeps routes holding every word, in any case', () => {
  const rows = ruleRows([
    { method: 'GET', path: '/api/user/profile', roleId: 1 },
    { method: 'POST', path: '/api/user/profile', roleId: 1 },
    { method: 'POST', path: '/api/acl/rule/update', roleId: 1 },
  ]);
  const cases = [['', 3], ['post', 2], ['POST  user', 1], ['acl get', 0]];
  for (const [text, n] of cases) assert.equal(filterRows(rows, text).length, n, text);
});
