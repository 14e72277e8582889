import test from 'node:test';
import assert from 'node:assert/strict';

import { anchorOf, anchoredTop, followsEnd, rowAt, rowTops, rowWindow } from './rows.js';

test('row tops add measured heights and the estimate for rows never drawn', () => {
  const { tops, index } = rowTops(['a', 'b', 'c'], new Map([['b', 100]]), 40);
  assert.deepEqual(tops, [0, 40, 140, 180]);
  assert.equal(index.get('c'), 2);
  assert.deepEqual(rowTops([], new Map(), 40).tops, [0]);
});

test('the row at a height and the window of a viewport', () => {
  const { tops } = rowTops(['a', 'b', 'c', 'd', 'e'], new Map(), 50); // 0 50 100 150 200 | 250
  for (const [y, want] of [[0, 0], [49, 0], [50, 1], [249, 4], [1000, 4], [-5, 0]]) assert.equal(rowAt(tops, y), want, `y=${y}`);
  assert.deepEqual(rowWindow(tops, 60, 80, 0), { start: 1, end: 3 });
  assert.deepEqual(rowWindow(tops, 60, 80, 1), { start: 0, end: 4 });
  assert.deepEqual(rowWindow(tops, 0, 10000, 2), { start: 0, end: 5 });
  assert.deepEqual(rowWindow([0], 0, 500), { start: 0, end: 0 });
});

test('an anchor keeps the row being read in place when rows come in above or heights are measured', () => {
  const ids = ['m3', 'm4', 'm5'];
  const before = rowTops(ids, new Map(), 50);
  const anchor = anchorOf(ids, before.tops, 70); // 20 px into m4
  assert.deepEqual(anchor, { id: 'm4', into: 20 });
  // Two earlier rows arrive and m3 turns out taller than estimated.
  const after = rowTops(['m1', 'm2', ...ids], new Map([['m3', 90]]), 50);
  assert.equal(anchoredTop(anchor, after), 50 + 50 + 90 + 20);
  assert.equal(anchoredTop({ id: 'gone', into: 0 }, after), null);
  assert.equal(anchoredTop(null, after), null);
  assert.equal(anchorOf([], [0], 10), null);
});

test('the log follows its end until the user moves up, not when its box shrinks or rows grow after its own jump there', () => {
  // A log of 1025 px showing 454: its jump to the end puts the top at 571.
  const cases = [
    // what happened, the scroll's reading, whether the log follows its end after it
    ['its own jump, read before anything changed', { following: true, lastTop: 0, top: 571, scrollHeight: 1025, clientHeight: 454 }, true],
    ['its own jump, read once a line above shrank its box by 84 px', { following: true, lastTop: 0, top: 571, scrollHeight: 1025, clientHeight: 370 }, true],
    ['its own jump, read once a picture below grew by 120 px', { following: true, lastTop: 0, top: 571, scrollHeight: 1145, clientHeight: 454 }, true],
    ['the user moves up a little, within the slack', { following: true, lastTop: 571, top: 551, scrollHeight: 1025, clientHeight: 454 }, true],
    ['the user moves up a row', { following: true, lastTop: 571, top: 471, scrollHeight: 1025, clientHeight: 454 }, false],
    ['the user moves up while rows grow below', { following: true, lastTop: 571, top: 471, scrollHeight: 1145, clientHeight: 454 }, false],
    ['reading earlier rows, the user moves further down but not to the end', { following: false, lastTop: 100, top: 300, scrollHeight: 1025, clientHeight: 454 }, false],
    ['reading earlier rows, the user comes back to the end', { following: false, lastTop: 300, top: 560, scrollHeight: 1025, clientHeight: 454 }, true],
    ['the box grew and the browser moved the top up to the new end', { following: true, lastTop: 571, top: 471, scrollHeight: 1025, clientHeight: 554 }, true],
  ];
  for (const [what, reading, want] of cases) assert.equal(followsEnd(reading), want, what);
});
