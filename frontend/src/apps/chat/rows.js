// Where the rows of a channel's log lie when only those near the view are
// drawn: each row's top from the heights measured so far (an estimate for
// those never drawn), the rows a viewport shows, and the row a scroll
// position is anchored to, so that rows coming in above, or an estimate
// replaced by a measured height, leave what the user reads where it was;
// and whether a scroll leaves the log following its end.

/**
 * Row tops for `ids` (in order): { tops (length n + 1, tops[n] = total),
 * index (Map id -> position) }; `heights` maps id -> measured px.
 */
export function rowTops(ids, heights, estimate) {
  const tops = new Array(ids.length + 1);
  const index = new Map();
  let y = 0;
  for (let i = 0; i < ids.length; i += 1) {
    tops[i] = y;
    index.set(ids[i], i);
    const h = heights.get(ids[i]);
    y += h > 0 ? h : estimate;
  }
  tops[ids.length] = y;
  return { tops, index };
}

/** The row at height `y`: the last i with tops[i] <= y (0 for an empty list). */
export function rowAt(tops, y) {
  const n = tops.length - 1;
  if (n <= 0) return 0;
  let lo = 0;
  let hi = n - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (tops[mid] <= y) lo = mid; else hi = mid - 1;
  }
  return lo;
}

/** Rows to draw for a viewport [top, top + height): { start, end (exclusive) } with `overscan` beyond each edge. */
export function rowWindow(tops, top, height, overscan = 8) {
  const n = tops.length - 1;
  if (n <= 0) return { start: 0, end: 0 };
  const first = rowAt(tops, Math.max(0, top));
  const last = rowAt(tops, Math.max(0, top + Math.max(0, height)));
  return { start: Math.max(0, first - overscan), end: Math.min(n, last + 1 + overscan) };
}

/** The anchor of scroll position `top`: the row at it and how far into that row the view starts. */
export function anchorOf(ids, tops, top) {
  if (!ids.length) return null;
  const i = rowAt(tops, top);
  return { id: ids[i], into: top - tops[i] };
}

/** The scroll position that puts `anchor` where it was under new tops; null when its row is gone. */
export function anchoredTop(anchor, layout) {
  if (!anchor) return null;
  const i = layout.index.get(anchor.id);
  return i === undefined ? null : layout.tops[i] + anchor.into;
}

/**
 * Whether the log follows its end after a scroll to `top` (of `scrollHeight`,
 * `clientHeight` of it shown): it does within `slack` px of the end, and
 * further away only while it followed the end and has not moved up from
 * `lastTop`, the position of the scroll before. A scroll event is read
 * after everything that happened since the scroll: the log's own jump to
 * its end, read once its box shrank (a line coming in above it) or rows
 * below grew (a picture opened), finds the end further away without the
 * user having moved, and the end is only left by moving up.
 */
export function followsEnd({ following, lastTop, top, scrollHeight, clientHeight }, slack = 40) {
  if (scrollHeight - top - clientHeight < slack) return true;
  return following && top >= lastTop;
}
