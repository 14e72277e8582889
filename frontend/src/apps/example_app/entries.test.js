import { test } from 'node:test';
import assert from 'node:assert/strict';
import { MAX_TITLE, addEntry, readEntries } from './entries.js';

test('stored entries are read newest first; broken text or entries are dropped', () => {
  const text = JSON.stringify([
    { id: 'a', title: 'First', createdAt: '2026-01-01T00:00:00.000Z' },
    { id: 'b', title: 'Second', createdAt: '2026-02-01T00:00:00.000Z' },
    { id: '', title: 'no id' }, { id: 'c' }, null, 'x',
  ]);
  assert.deepEqual(readEntries(text).map((e) => e.id), ['b', 'a']);
  for (const bad of ['', 'not json', '{"a":1}', null]) assert.deepEqual(readEntries(bad), []);
});

test('a new entry needs a title of its own within the length', () => {
  const list = [{ id: 'a', title: 'Breakout plan', createdAt: '2026-01-01T00:00:00.000Z' }];
  const cases = [
    ['   ', 'Give the entry a title.'],
    ['x'.repeat(MAX_TITLE + 1), `At most ${MAX_TITLE} characters.`],
    ['breakout PLAN', 'An entry of that title is there already.'],
  ];
  for (const [title, error] of cases) assert.deepEqual(addEntry(list, title), { error }, title);
  const now = new Date('2026-03-01T10:00:00Z');
  const added = addEntry(list, '  Range rules ', { now, id: 'n1' });
  assert.deepEqual(added.entry, { id: 'n1', title: 'Range rules', createdAt: '2026-03-01T10:00:00.000Z' });
  assert.deepEqual(added.list.map((e) => e.id), ['n1', 'a']);
});
