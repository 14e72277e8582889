import assert from 'node:assert/strict';
import { test } from 'node:test';

import { LIVE_MAX_NEW, MARGIN, SLACK, WINDOW, followWindow, liveChange, newestWindow, pointsBetween, viewShift, windowFor } from './candle-window.js';

const candles = (n, first = 0) => Array.from({ length: n }, (_, i) => ({ time: (first + i) * 60, close: String(i) }));
const span = (w) => [w.from, w.to];

test('a window goes on with the candles it was drawn from', () => {
  const long = candles(100000);
  const appended = [...long, { time: 100000 * 60 }];
  const older = [...candles(500, -500), ...long];
  const small = candles(500);
  const cases = [
    ['the first candles', [], null, long, [100000 - WINDOW, 100000]],
    ['fewer candles than a window', [], null, small, [0, 500]],
    ['a live candle after a following window', long, newestWindow(long.length), appended, [100000 - WINDOW, 100001]],
    ['a live candle after a window that ends before it', long, { from: 50000, to: 53000 }, appended, [50000, 53000]],
    ['older candles in front of a window in the middle', long, { from: 50000, to: 53000 }, older, [50500, 53500]],
    ['older candles in front of a window at the oldest', small, { from: 0, to: 500 }, [...candles(500, -500), ...small], [0, 1000]],
    ['older candles in front of a long window at the oldest', long, { from: 0, to: WINDOW }, older, [0, 500 + WINDOW]],
    ['another market whose candles are at other times', long, newestWindow(long.length), candles(800, 200000), [0, 800]],
    ['no candles left', long, newestWindow(long.length), [], [0, 0]],
  ];
  for (const [what, prev, win, next, want] of cases) {
    assert.deepEqual(span(followWindow(prev, win, next)), want, what);
  }
  const win = newestWindow(long.length);
  assert.equal(followWindow(long, win, long), win, 'the same candles: the same window');
});

test('a following window gains live candles up to its slack, then starts again at the newest', () => {
  let shown = candles(WINDOW * 2);
  let win = newestWindow(shown.length);
  for (let i = 0; i < SLACK; i += 1) {
    const next = [...shown, { time: (shown.length) * 60 }];
    win = followWindow(shown, win, next);
    shown = next;
  }
  assert.deepEqual(span(win), [WINDOW, shown.length], 'grown by its slack');
  const next = [...shown, { time: shown.length * 60 }];
  assert.deepEqual(span(followWindow(shown, win, next)), [next.length - WINDOW, next.length], 'cut back to a window');
});

test('the window moves only when the view comes close to an edge that is not the candles\' own end', () => {
  const n = 100000;
  const tail = newestWindow(n);
  const middle = { from: 50000, to: 50000 + WINDOW };
  const cases = [
    ['the view at the newest candles', tail, { from: WINDOW - 200, to: WINDOW - 1 }, true],
    ['the view in the middle of a window', middle, { from: WINDOW / 2 - 100, to: WINDOW / 2 + 100 }, true],
    ['the view close to the older edge', middle, { from: MARGIN - 50, to: MARGIN + 150 }, false],
    ['the view close to the newer edge', middle, { from: WINDOW - 250, to: WINDOW - 50 }, false],
    ['the view at the oldest candle', { from: 0, to: WINDOW }, { from: -10, to: 190 }, true],
    ['scrolled past the oldest candle', { from: 0, to: WINDOW }, { from: -400, to: -200 }, true],
    ['the view wider than a third of the window', middle, { from: 100, to: WINDOW - 100 }, false],
    ['no view yet', middle, null, true],
  ];
  for (const [what, win, view, stays] of cases) {
    const got = windowFor(win, n, view);
    assert.equal(got === win, stays, what);
    if (stays || !view) continue;
    // A moved window holds the view with room on both sides.
    const a = win.from + view.from;
    const b = win.from + view.to;
    const width = view.to - view.from;
    assert.ok(got.from >= 0 && got.to <= n && got.to - got.from >= WINDOW, `${what}: ${span(got)}`);
    assert.ok(got.from <= a - width && got.to >= b + width, `${what}: ${span(got)} holds ${a}..${b}`);
    assert.equal(windowFor(got, n, { from: a - got.from, to: b - got.from }), got, `${what}: the moved window stays`);
  }
  const all = { from: 0, to: 800 };
  assert.equal(windowFor(all, 800, { from: 0, to: 700 }), all, 'every candle in the window: it never moves');
});

test('scrolling back through the history moves the window now and then, always around the view', () => {
  const n = 20000;
  const width = 200;
  let win = newestWindow(n);
  let moves = 0;
  // The view's newest candle, from the end to the start, 50 candles a step.
  for (let end = n - 1; end >= width; end -= 50) {
    const view = { from: end - width - win.from, to: end - win.from };
    const next = windowFor(win, n, view);
    if (next !== win) {
      moves += 1;
      assert.equal(viewShift(candles(n), win, candles(n), next) + view.from, end - width - next.from, 'the view stays on its candles');
      win = next;
    }
    assert.ok(win.from <= Math.max(0, end - width - MARGIN) && win.to >= end, `candles ${end - width}..${end} in ${span(win)}`);
  }
  assert.equal(win.from, 0, 'the oldest candles are reached');
  // Each move leaves about half a window of room: far fewer moves than steps.
  assert.ok(moves <= Math.ceil(n / (WINDOW / 2 - width - MARGIN)), `${moves} moves`);
});

test('the view keeps its candles when the window changes', () => {
  const long = candles(100000);
  const older = [...candles(500, -500), ...long];
  const cases = [
    ['moved back by a scroll', long, { from: 97000, to: 100000 }, long, { from: 95500, to: 98500 }, 1500],
    ['older candles in front', long, { from: 97000, to: 100000 }, older, { from: 97500, to: 100500 }, 0],
    ['a following window cut back', long, { from: 96000, to: 100000 }, long, { from: 97000, to: 100000 }, -1000],
    ['the old candles are gone', long, { from: 97000, to: 100000 }, candles(100, 500000), { from: 0, to: 100 }, 0],
    ['nothing drawn before', [], { from: 0, to: 0 }, long, newestWindow(long.length), 0],
  ];
  for (const [what, prev, win, next, nextWin, want] of cases) assert.equal(viewShift(prev, win, next, nextWin), want, what);
});

test('the points of the window\'s candles are those from its first to its last time', () => {
  const pts = [60, 120, 180, 240, 300].map((time) => ({ time, value: time / 60 }));
  const cases = [
    ['all of them', 0, 1000, [60, 120, 180, 240, 300]],
    ['inner times, both ends included', 120, 240, [120, 180, 240]],
    ['ends between points', 90, 270, [120, 180, 240]],
    ['before the first point', 0, 30, []],
    ['after the last point', 400, 500, []],
  ];
  for (const [what, first, last, want] of cases) assert.deepEqual(pointsBetween(pts, first, last).map((p) => p.time), want, what);
  assert.equal(pointsBetween(pts, 0, 1000), pts, 'all of them: the list itself');
});

test('a live candle is drawn as updates only when nothing else the chart shows changed', () => {
  const prev = candles(5000);
  const n = prev.length;
  const moved = (list, i, close) => { const next = list.slice(); next[i] = { ...list[i], close }; return next; };
  const plus = (list, count) => [...list, ...candles(count, list.length)];
  const tail = newestWindow(n);
  const back = { from: 1000, to: 1000 + WINDOW };
  // Each case: the window before, the new candles; the result wanted.
  const cases = [
    ['the last candle moved', tail, moved(prev, n - 1, '7'), { following: true, from: n - 1 }],
    ['it moved and two opened after it', tail, plus(moved(prev, n - 1, '7'), 2), { following: true, from: n - 1 }],
    ['as many new ones as are drawn as updates', tail, plus(prev, LIVE_MAX_NEW), { following: true, from: n - 1 }],
    ['more new ones than that', tail, plus(prev, LIVE_MAX_NEW + 1), null],
    ['a candle before the last changed', tail, moved(prev, n - 2, '7'), null],
    ['older candles in front', tail, [...candles(10, -10), ...prev], null],
    ['another market at other times', tail, candles(n, 900000), null],
    ['the last candle moved while the window ends before it', back, moved(prev, n - 1, '7'), { following: false, from: n - 1 }],
    ['a candle the window shows changed', back, moved(moved(prev, n - 1, '7'), back.to - 1, '8'), null],
  ];
  for (const [what, was, next, want] of cases) assert.deepEqual(liveChange(prev, was, next, followWindow(prev, was, next)), want, what);
  const few = candles(1);
  assert.equal(liveChange(few, newestWindow(1), moved(few, 0, '2'), newestWindow(1)), null, 'a single candle is drawn afresh');
});
