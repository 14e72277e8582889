import assert from 'node:assert/strict';
import { test } from 'node:test';

import { bothGroups, isEmpty, newCondition, newGroup, operatorLabel, toFilterGroup, updateGroup } from './filters.js';
import { buildQuery } from './query.js';

const FIELDS = [
  { key: 'level', type: 'choice', operators: ['=', '!=', 'IN', 'NOT_IN'], options: [{ value: 'ERROR' }, { value: 'WARN' }, { value: 'INFO' }] },
  { key: 'message', type: 'text', operators: ['LIKE', 'NOT_LIKE'] },
  { key: 'price', type: 'decimal', operators: ['=', '>', '<=', 'IN'] },
  { key: 'id', type: 'integer', operators: ['=', '>=', 'IN'] },
  { key: 'closed', type: 'boolean', operators: ['='] },
  { key: 'note', type: 'text', operators: ['=', 'IS_NULL', 'IS_NOT_NULL'] },
  { key: 'timestamp', type: 'time', operators: ['>', '<'] },
];

const one = (field, operator, value) => ({ filters: [{ id: 'x', field, operator, value }], groups: [], logic: 'AND' });

test('each condition becomes the filter the list query sends, or the reason it cannot', () => {
  const cases = [
    // decimals stay text, every digit kept, never through a float
    [['price', '>', '0.1000000000000000000001'], { value: '0.1000000000000000000001' }],
    [['price', '=', ' 1 234,50 '], { value: '1234.50' }],
    [['price', '<=', '-.5'], { value: '-0.5' }],
    [['price', 'IN', '1.10, 2.20,,'], { value: ['1.10', '2.20'] }],
    [['price', '=', '1e5'], { error: 'Enter a number such as 12.5.' }],
    [['price', 'IN', '1.5, abc'], { error: 'abc: Enter a number such as 12.5.' }],
    // whole numbers as numbers, within what a double holds exactly
    [['id', '>=', '42'], { value: 42 }],
    [['id', 'IN', '1,2, 3'], { value: [1, 2, 3] }],
    [['id', '=', '4.5'], { error: 'Enter a whole number.' }],
    [['id', '=', '9007199254740993'], { error: 'This number is too large.' }],
    // contains: what is typed is found anywhere, wildcards in it are literal
    [['message', 'LIKE', 'disk full'], { value: '*disk full*' }],
    [['message', 'NOT_LIKE', '50% a*b?c\\d'], { value: '*50% a\\*b\\?c\\\\d*' }],
    [['level', 'IN', 'ERROR,WARN'], { value: ['ERROR', 'WARN'] }],
    [['level', '=', 'TRACE'], { error: 'Choose one of the offered values.' }],
    [['level', 'IN', ''], { error: 'Enter one or more values, separated by commas.' }],
    [['closed', '=', 'false'], { value: false }],
    [['note', 'IS_NULL', 'left over'], { value: null }],
    [['note', '=', '   '], { error: 'Enter a value.' }],
    [['timestamp', '>', '2026-02-30 10:00'], { error: 'Enter a date and time such as 2026-01-31 14:30.' }],
    // a field or an operator the list does not offer is never sent
    [['secret', '=', 'x'], { error: 'Choose a field.' }],
    [['message', '=', 'x'], { error: 'Choose a comparison.' }],
    [['note', 'DROP', 'x'], { error: 'Choose a comparison.' }],
  ];
  for (const [[field, op, value], want] of cases) {
    const { group, errors } = toFilterGroup(one(field, op, value), FIELDS);
    const label = `${field} ${op} ${JSON.stringify(value)}`;
    if (want.error) {
      assert.deepEqual(errors, { x: want.error }, label);
      assert.equal(group, null, label);
    } else {
      assert.deepEqual(errors, {}, label);
      assert.deepEqual(group, { filters: [{ field, operator: op, value: want.value }], logic: 'AND' }, label);
    }
  }
});

test('a time is sent as the server\'s UTC time text, which orders as the time does', () => {
  const { group } = toFilterGroup(one('timestamp', '>', '2026-03-01T09:05'), FIELDS);
  const sent = group.filters[0].value;
  assert.match(sent, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.000000000Z$/);
  assert.equal(new Date(sent).getTime(), new Date(2026, 2, 1, 9, 5).getTime());
  const later = toFilterGroup(one('timestamp', '>', '2026-03-01 09:06'), FIELDS).group.filters[0].value;
  assert.ok(later > sent);
});

test('nested groups keep their logic and order; empty and unfinished parts drop out', () => {
  // level is ERROR and (price > 100.25 or id in 7, 8 or (message contains "x" and nothing else))
  let draft = newGroup();
  const level = newCondition(FIELDS[0]);
  draft = { ...draft, filters: [{ ...level, value: 'ERROR' }] };
  draft = updateGroup(draft, [], (g) => ({ ...g, groups: [...g.groups, newGroup('OR'), newGroup()] }));
  const price = { ...newCondition(FIELDS[2]), operator: '>', value: '100.25' };
  const ids = { ...newCondition(FIELDS[3]), operator: 'IN', value: '7, 8' };
  draft = updateGroup(draft, [0], (g) => ({ ...g, filters: [price, ids], groups: [newGroup()] }));
  const inner = { ...newCondition(FIELDS[1]), value: 'x' };
  draft = updateGroup(draft, [0, 0], (g) => ({ ...g, filters: [inner] }));
  const before = JSON.stringify(draft);
  const { group, errors } = toFilterGroup(draft, FIELDS);
  assert.deepEqual(errors, {});
  assert.deepEqual(group, {
    filters: [{ field: 'level', operator: '=', value: 'ERROR' }],
    groups: [{
      filters: [{ field: 'price', operator: '>', value: '100.25' }, { field: 'id', operator: 'IN', value: [7, 8] }],
      groups: [{ filters: [{ field: 'message', operator: 'LIKE', value: '*x*' }], logic: 'AND' }],
      logic: 'OR',
    }],
    logic: 'AND',
  });
  assert.equal(JSON.stringify(draft), before, 'the draft is not changed by the edits after it');
  // The whole request: the page's own restriction, the user's groups and a
  // search, each kept apart, so OR inside one never widens another.
  const own = { filters: [{ field: 'app_id', operator: 'IN', value: ['core'] }], logic: 'AND' };
  const q = buildQuery({ filter: bothGroups(own, group), search: 'disk', searchFields: ['message'] });
  assert.deepEqual(q.filterGroup.groups[0], { filters: [], groups: [own, group], logic: 'AND' });
  assert.deepEqual(q.filterGroup.groups[1].filters, [{ field: 'message', operator: 'LIKE', value: '*disk*' }]);
  assert.equal(q.filterGroup.groups[0].groups[1].groups[0].filters[0].value, '100.25');
  // An unfinished condition in a nested group names itself and holds the rest back.
  const broken = updateGroup(draft, [0], (g) => ({ ...g, filters: [{ ...price, value: '10.0.1' }, ids] }));
  assert.deepEqual(Object.keys(toFilterGroup(broken, FIELDS).errors), [price.id]);
});

test('an empty draft restricts nothing; labels read as the field\'s kind', () => {
  assert.equal(toFilterGroup(newGroup(), FIELDS).group, null);
  assert.equal(toFilterGroup({ ...newGroup(), groups: [newGroup('OR'), { ...newGroup(), groups: [newGroup()] }] }, FIELDS).group, null);
  assert.ok(isEmpty({ ...newGroup(), groups: [newGroup()] }));
  assert.ok(!isEmpty({ ...newGroup(), groups: [{ ...newGroup(), filters: [newCondition(FIELDS[1])] }] }));
  assert.equal(bothGroups(null, null), null);
  assert.equal(operatorLabel(FIELDS[6], '>'), 'is after');
  assert.equal(operatorLabel(FIELDS[2], '>'), 'is greater than');
  assert.equal(newCondition(FIELDS[1]).operator, 'LIKE');
});
