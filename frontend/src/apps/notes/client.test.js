import assert from 'node:assert/strict';
import { test } from 'node:test';

import { newId, noteFromForm, noteName, readNotes, removeNote, searchNotes, upsertNote } from './client.js';

const note = (id, updatedAt, extra = {}) => ({ id, title: id, body: '', pinned: false, createdAt: updatedAt, updatedAt, ...extra });

test('what the browser kept reads as notes, pinned first then newest; broken text reads as none', () => {
  const kept = JSON.stringify([
    note('old', '2026-01-01T00:00:00.000Z'),
    { title: 'no id' },
    'a string',
    note('new', '2026-03-01T00:00:00.000Z'),
    note('pinned', '2025-01-01T00:00:00.000Z', { pinned: true }),
  ]);
  assert.deepEqual(readNotes(kept).map((n) => n.id), ['pinned', 'new', 'old']);
  for (const bad of ['', 'not json', '{"a":1}', 'null']) assert.deepEqual(readNotes(bad), [], bad);
});

test('a note form: refused when empty or too long, and a saved note keeps its creation time', () => {
  assert.deepEqual(noteFromForm({ title: ' ', body: '\n' }).errors, { title: 'Write a title or some text.' });
  assert.deepEqual(noteFromForm({ title: 'x'.repeat(201), body: '' }).errors, { title: 'At most 200 characters.' });
  assert.deepEqual(noteFromForm({ title: '', body: 'y'.repeat(20001) }).errors, { body: 'At most 20000 characters.' });
  const now = new Date('2026-12-29T10:00:00Z');
  assert.deepEqual(noteFromForm({ title: ' Plan ', body: 'Buy dips', pinned: true }, { now, id: 'n1' }).note,
    { id: 'n1', title: 'Plan', body: 'Buy dips', pinned: true, createdAt: '2026-12-29T10:00:00.000Z', updatedAt: '2026-12-29T10:00:00.000Z' });
  const edited = noteFromForm({ id: 'n1', title: 'Plan', body: 'Sell rips', createdAt: '2026-01-01T00:00:00.000Z' }, { now }).note;
  assert.deepEqual([edited.id, edited.createdAt, edited.updatedAt], ['n1', '2026-01-01T00:00:00.000Z', '2026-12-29T10:00:00.000Z']);
});

test('saving replaces the note with the same id and sorts; removing drops only that one', () => {
  const list = [note('a', '2026-01-02T00:00:00Z'), note('b', '2026-01-01T00:00:00Z')];
  const saved = upsertNote(list, note('b', '2026-02-01T00:00:00Z', { title: 'B2' }));
  assert.deepEqual(saved.map((n) => [n.id, n.title]), [['b', 'B2'], ['a', 'a']]);
  assert.deepEqual(removeNote(saved, 'b').map((n) => n.id), ['a']);
  assert.deepEqual(removeNote(saved, 'zzz').length, 2);
});

test('search finds notes holding every word, in title or text, ignoring case', () => {
  const list = [note('1', 'x', { title: 'FOMC plan', body: 'watch the dollar' }), note('2', 'x', { title: 'CPI', body: 'Dollar weak' })];
  const cases = [['dollar', ['1', '2']], ['DOLLAR fomc', ['1']], ['cpi weak', ['2']], ['gold', []], ['  ', ['1', '2']]];
  for (const [q, want] of cases) assert.deepEqual(searchNotes(list, q).map((n) => n.id), want, q);
});

test('a note without a title is named by its first line of text', () => {
  const cases = [
    [{ title: 'T', body: 'b' }, 'T'],
    [{ title: '', body: '\n  \nfirst line\nsecond' }, 'first line'],
    [{ title: '', body: 'z'.repeat(70) }, `${'z'.repeat(59)}…`],
    [{ title: '', body: '' }, 'Untitled'],
  ];
  for (const [n, want] of cases) assert.equal(noteName(n), want);
});

test('ids differ for different times or draws', () => {
  assert.notEqual(newId(1000, () => 0.5), newId(1001, () => 0.5));
  assert.notEqual(newId(1000, () => 0.25), newId(1000, () => 0.5));
  assert.match(newId(), /^[0-9a-z]+-[0-9a-z]+$/);
});
