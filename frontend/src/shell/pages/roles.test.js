import assert from 'node:assert/strict';
import { test } from 'node:test';

import { userRoleGrantsNothing } from './roles.js';

test('the notice about new accounts: only when the User role exists, is ordinary and grants nothing', () => {
  const roles = [{ id: 1, name: 'Admin', allowAll: true }, { id: 2, name: 'User', allowAll: false }];
  const cases = [
    [{ roles, grants: {} }, true],
    [{ roles, grants: { 2: [] } }, true],
    [{ roles, grants: { 1: ['x'], 2: ['brimel_chat'] } }, false],
    [{ roles: [roles[0]], grants: {} }, null],
    [{ roles: [{ id: 2, name: 'User', allowAll: true }], grants: {} }, null],
    [{ roles: [{ id: 2, name: 'user', allowAll: false }], grants: {} }, null],
    [{ error: 'Forbidden' }, null],
    [null, null],
  ];
  for (const [state, want] of cases) assert.equal(userRoleGrantsNothing(state), want, JSON.stringify(state));
});
