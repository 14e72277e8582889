import assert from 'node:assert/strict';
import { test } from 'node:test';

import { findPage, matchPattern, splitViewPath } from './router.js';

test('patterns: literals, named segments decoded, the rest wildcard, and misses', () => {
  const cases = [
    ['', '', {}],
    ['', '/', {}],
    ['', 'items', null],
    ['items/:id', 'items/42', { id: '42' }],
    ['items/:id', 'items/a%2Fb', { id: 'a/b' }],
    ['items/:id', 'items', null],
    ['items/:id', 'items/4/edit', null],
    ['items/:id', 'item/4', null],
    ['items/:id/edit', 'items/7/edit', { id: '7' }],
    ['files/*', 'files/a/b%20c/d', { '*': 'a/b c/d' }],
    ['files/*', 'files', { '*': '' }],
    ['*', 'any/thing', { '*': 'any/thing' }],
    ['items/:id', 'items/%E0%A4%A', null],
  ];
  for (const [pattern, path, want] of cases) assert.deepEqual(matchPattern(pattern, path), want, `${pattern} ~ ${path}`);
});

test('view addresses split into the app prefix and the rest', () => {
  const cases = [
    ['/views/notes', { prefix: 'notes', rest: '' }],
    ['/views/notes/', { prefix: 'notes', rest: '' }],
    ['/views/telegram-bot/chats/5', { prefix: 'telegram-bot', rest: 'chats/5' }],
    ['/views', null],
    ['/signin', null],
    ['/views/%ZZ', null],
  ];
  for (const [path, want] of cases) assert.deepEqual(splitViewPath(path), want, path);
});

test('the first matching page wins; none matching is a not-found', () => {
  const pages = [{ path: '' }, { path: 'items/new' }, { path: 'items/:id' }, { path: 'items/*' }];
  assert.equal(findPage(pages, 'items/new').page, pages[1]);
  assert.deepEqual(findPage(pages, 'items/9'), { page: pages[2], params: { id: '9' } });
  assert.equal(findPage(pages, 'items/9/x').page, pages[3]);
  assert.equal(findPage(pages, 'other'), null);
  assert.equal(findPage(undefined, ''), null);
});
