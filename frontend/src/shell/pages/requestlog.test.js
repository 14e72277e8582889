import assert from 'node:assert/strict';
import { test } from 'node:test';

import { parseMinutes, parseRules } from './requestlog.js';
import { changedEntries } from './global-settings.js';

test('route patterns: one per line, blanks dropped, the first broken one named', () => {
  assert.deepEqual(parseRules(' ^/api/user \n\n^/public/.*\n'), { rules: ['^/api/user', '^/public/.*'] });
  assert.deepEqual(parseRules(''), { rules: [] });
  assert.match(parseRules('^/ok\n^/api/(user\n[').error, /^Line 2 \("\^\/api\/\(user"\)/);
});

test('minutes are whole numbers typed as text; the range is left to the server', () => {
  const cases = [['30', 30], [' 0 ', 0], ['5000', 5000], ['-1', -1], ['1.5', null], ['', null], ['ten', null]];
  for (const [text, want] of cases) assert.equal(parseMinutes(text), want, text);
});

test('only the changed settings are sent, in the order given', () => {
  const stored = { a: { value: true }, b: { value: ['x'] }, c: { value: 30 } };
  assert.deepEqual(changedEntries(['c', 'a', 'b', 'd'], stored, { a: true, b: ['x', 'y'], c: 5, d: 1 }), [['c', 5], ['b', ['x', 'y']]]);
  assert.deepEqual(changedEntries(['a', 'b'], stored, { a: true, b: ['x'] }), []);
});
