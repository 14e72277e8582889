import test from 'node:test';
import assert from 'node:assert/strict';

import {
  foldersOf, grantableRoles, movedIds, overridablePermissions, overrideBody, overrideChoice, overrideOf, overrideSummary, parseTarget, withChoice,
} from './client.js';

const SEND = 2;
const VIEW = 1;
const REACT = 4;
const CONNECT = 2048;

test('an override\'s choice per permission: a deny wins over an allow of the same bit', () => {
  const cases = [
    [null, SEND, 'inherit'],
    [{ allowBits: 0, denyBits: 0 }, SEND, 'inherit'],
    [{ allowBits: SEND, denyBits: 0 }, SEND, 'allow'],
    [{ allowBits: 0, denyBits: SEND | VIEW }, SEND, 'deny'],
    [{ allowBits: SEND, denyBits: SEND }, SEND, 'deny'],
    [{ allowBits: VIEW, denyBits: REACT }, SEND, 'inherit'],
    [{ allowBits: 4294967296, denyBits: 0 }, 4294967296, 'allow'],
  ];
  for (const [o, bit, want] of cases) assert.equal(overrideChoice(o, bit), want, JSON.stringify([o, bit]));
});

test('choosing allow, deny or inherit changes that bit alone and never leaves it on both sides', () => {
  const start = { allowBits: VIEW | SEND, denyBits: REACT };
  const cases = [
    [SEND, 'deny', { allowBits: VIEW, denyBits: REACT | SEND }],
    [REACT, 'allow', { allowBits: VIEW | SEND | REACT, denyBits: 0 }],
    [SEND, 'inherit', { allowBits: VIEW, denyBits: REACT }],
    [CONNECT, 'inherit', start],
    [VIEW, 'allow', start],
  ];
  for (const [bit, choice, want] of cases) {
    const got = withChoice(start, bit, choice);
    assert.deepEqual(got, want, `${bit} -> ${choice}`);
    assert.equal(overrideChoice(got, bit), choice, `${bit} reads back as ${choice}`);
  }
  assert.deepEqual(withChoice(undefined, SEND, 'deny'), { allowBits: 0, denyBits: SEND }, 'a new override starts empty');
});

test('an override names one target, a channel or a category, and the body carries the other empty', () => {
  assert.deepEqual(parseTarget('channel:ch_1'), { kind: 'channel', id: 'ch_1' });
  assert.deepEqual(parseTarget('category:cat:x'), { kind: 'category', id: 'cat:x' });
  for (const bad of ['', 'server:s1', 'channel:', null, undefined]) assert.equal(parseTarget(bad), null, String(bad));

  const bits = { allowBits: VIEW, denyBits: SEND };
  assert.deepEqual(overrideBody({ kind: 'channel', id: 'ch_1' }, 'role_a', bits),
    { id: 0, channelId: 'ch_1', categoryId: '', roleId: 'role_a', allowBits: VIEW, denyBits: SEND });
  assert.deepEqual(overrideBody({ kind: 'category', id: 'cat_1' }, 'role_a', bits, 7),
    { id: 7, channelId: '', categoryId: 'cat_1', roleId: 'role_a', allowBits: VIEW, denyBits: SEND });
});

test('the override of a role on a target is found by both, a channel\'s never standing for its category\'s', () => {
  const list = [
    { id: 1, channelId: 'ch_1', categoryId: '', roleId: 'role_a' },
    { id: 2, channelId: '', categoryId: 'ch_1', roleId: 'role_a' },
    { id: 3, channelId: 'ch_1', categoryId: '', roleId: 'role_b' },
  ];
  const cases = [
    [{ kind: 'channel', id: 'ch_1' }, 'role_a', 1],
    [{ kind: 'category', id: 'ch_1' }, 'role_a', 2],
    [{ kind: 'channel', id: 'ch_1' }, 'role_b', 3],
    [{ kind: 'category', id: 'ch_1' }, 'role_b', null],
    [{ kind: 'channel', id: 'ch_2' }, 'role_a', null],
    [null, 'role_a', null],
  ];
  for (const [target, role, want] of cases) {
    const o = overrideOf(list, target, role);
    assert.equal(o ? o.id : null, want, JSON.stringify([target, role]));
  }
});

test('a channel offers the permissions of its type; a category every channel permission', () => {
  const infos = [
    { bit: VIEW, label: 'View Channel', category: 'channel' },
    { bit: SEND, label: 'Send Messages', category: 'channel', channelTypes: [] },
    { bit: REACT, label: 'Add Reactions', category: 'channel', channelTypes: ['chat', 'voice'] },
    { bit: 131072, label: 'Manage Roles', category: 'server' },
  ];
  const labels = (type) => overridablePermissions(infos, type).map((p) => p.label);
  assert.deepEqual(labels('chat'), ['View Channel', 'Send Messages', 'Add Reactions']);
  assert.deepEqual(labels('kb'), ['View Channel', 'Send Messages']);
  assert.deepEqual(labels(''), ['View Channel', 'Send Messages', 'Add Reactions']);
  assert.deepEqual(overridablePermissions(undefined, 'chat'), []);

  assert.equal(overrideSummary({ allowBits: VIEW | REACT, denyBits: SEND }, infos), 'allows View Channel, Add Reactions; denies Send Messages');
  assert.equal(overrideSummary({ allowBits: 0, denyBits: SEND }, infos), 'denies Send Messages');
  assert.equal(overrideSummary({ allowBits: 0, denyBits: 0 }, infos), '');
});

test('members are given and lose the custom roles and the guest role, never @everyone, the owner\'s or the system\'s', () => {
  const roles = [
    { id: 'e', isEveryone: true }, { id: 'o', isOwner: true }, { id: 's', isSystem: true },
    { id: 'g', isGuest: true }, { id: 'a' }, null,
  ];
  assert.deepEqual(grantableRoles(roles).map((r) => r.id), ['g', 'a']);
  assert.deepEqual(grantableRoles(undefined), []);
});

test('a knowledge base\'s folders come in the server\'s order, and a move swaps one with its neighbour', () => {
  const data = { channels: { kb1: [{ id: 'b', position: 2 }, { id: 'a', position: 1 }, { id: 'c', position: 3 }], kb2: [] } };
  const list = foldersOf(data, 'kb1');
  assert.deepEqual(list.map((f) => f.id), ['a', 'b', 'c']);
  assert.deepEqual(foldersOf(data, 'kb2'), []);
  for (const bad of [null, {}, { channels: null }, { channels: { kb1: 'x' } }]) assert.deepEqual(foldersOf(bad, 'kb1'), [], JSON.stringify(bad));
  const cases = [
    [0, 1, ['b', 'a', 'c']],
    [2, -1, ['a', 'c', 'b']],
    [1, -1, ['b', 'a', 'c']],
    [0, -1, null],
    [2, 1, null],
    [5, -1, null],
  ];
  for (const [index, step, want] of cases) assert.deepEqual(movedIds(list, index, step), want, `${index} by ${step}`);
  assert.deepEqual(list.map((f) => f.id), ['a', 'b', 'c'], 'the list itself is left as it was');
});
