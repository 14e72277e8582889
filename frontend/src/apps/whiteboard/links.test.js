import test from 'node:test';
import assert from 'node:assert/strict';
import { boardLink, linkAction, placedSize } from './links.js';

const here = 'B'.repeat(21);
const there = 'C'.repeat(21);
const el = 'e_-'.repeat(7);

test('opening a link: an element of this board, another board, a web address, or nothing', () => {
  const cases = [
    [`?el=${el}`, { kind: 'element', elementId: el }],
    [boardLink(here, el), { kind: 'element', elementId: el }],
    [boardLink(there), { kind: 'board', boardId: there, elementId: null, path: `/views/whiteboard/b/${there}` }],
    [boardLink(there, el), { kind: 'board', boardId: there, elementId: el, path: `/views/whiteboard/b/${there}?el=${el}` }],
    [boardLink(here), { kind: 'board', boardId: here, elementId: null, path: `/views/whiteboard/b/${here}` }],
    ['example.com/a?b=1', { kind: 'web', href: 'https://example.com/a?b=1' }],
    ['  https://example.com  ', { kind: 'web', href: 'https://example.com' }],
    ['mailto:someone@example.com', { kind: 'web', href: 'mailto:someone@example.com' }],
    ['javascript:alert(1)', null],
    ['data:text/html,<b>x</b>', null],
    ['/views/other/b/x', null],
    [`?el=${el.slice(1)}`, null],
    ['', null],
    [null, null],
  ];
  for (const [text, want] of cases) assert.deepEqual(linkAction(text, here), want, String(text));
});

test('an image is placed at its own size, its longer side shrunk to fit', () => {
  const cases = [
    [[200, 100, 480], { width: 200, height: 100 }],
    [[960, 480, 480], { width: 480, height: 240 }],
    [[300, 1200, 600], { width: 150, height: 600 }],
    [[1000, 3, 100], { width: 100, height: 1 }],
    [[0, 0, 480], { width: 480, height: 480 }],
  ];
  for (const [[w, h, max], want] of cases) assert.deepEqual(placedSize(w, h, max), want, `${w}×${h} in ${max}`);
});
