import assert from 'node:assert/strict';
import { test } from 'node:test';

import { emptyRolesInUse, userRoleGrantsNothing } from './roles.js';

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

test('roles that grant nothing and that accounts hold: the allow-all role and granting roles are left out', () => {
  const roles = [{ id: 1, name: 'Admin', allowAll: true }, { id: 2, name: 'User', allowAll: false },
    { id: 3, name: 'Desk', allowAll: false }, { id: 4, name: 'Empty', allowAll: false }];
  const state = { roles, grants: { 3: ['brimel_chat'], 4: [] } };
  const users = [{ id: 1, roleId: 1 }, { id: 2, roleId: 2 }, { id: 3, roleId: 2 }, { id: 4, roleId: 3 }];
  const names = (s, u) => emptyRolesInUse(s, u).map((e) => `${e.role.name}:${e.accounts}`);
  assert.deepEqual(names(state, users), ['User:2']);
  assert.deepEqual(names(state, [{ id: 1, roleId: 1 }]), [], 'the first administrator alone: no account without apps');
  assert.deepEqual(names(state, [...users, { id: 5, roleId: 4 }]), ['User:2', 'Empty:1']);
  assert.deepEqual(names({ roles, grants: { 2: ['x'], 3: ['y'] } }, users), []);
  assert.deepEqual(names({ error: 'Forbidden' }, users), []);
  assert.deepEqual(names(state, null), []);
});
