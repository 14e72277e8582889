// Which of a long list of candles a candle chart hands its library. The
// chart library redoes work in proportion to a series' length on every
// change, a live candle included, so a chart of 100,000 candles would
// spend tens of milliseconds per update. The chart is given a window of
// some fifteen hundred candles around what the user sees instead: it follows
// the newest candle while the user looks at the end, and moves when the
// user scrolls close to one of its edges.
//
// A window is { from, to }: indices into the candles (oldest first),
// `to` exclusive. A view is the chart's visible logical range, counted
// from the window's first candle.

/** The candles a window holds at least, when there are that many. */
export const WINDOW = 1500;
/** How many live candles a following window may gain before it is cut back to WINDOW. */
export const SLACK = 500;
/** The fewest candles kept beyond either side of the view before the window moves. */
export const MARGIN = 200;

const size = (w) => w.to - w.from;

/** The index of the candle that opens at `time`, or -1. */
export function indexOfTime(list, time) {
  let lo = 0;
  let hi = list.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (list[mid].time === time) return mid;
    if (list[mid].time < time) lo = mid + 1; else hi = mid - 1;
  }
  return -1;
}

/** The window at the newest of `n` candles. */
export const newestWindow = (n) => ({ from: Math.max(0, n - WINDOW), to: n });

/**
 * The window over `candles` that goes on from window `win` over `prev`
 * (the candles the chart had): it keeps its first candle (found by time)
 * and its length, a window that reached the newest candle still reaches
 * it, and one that began at the oldest candle takes in older candles put
 * in front (up to WINDOW + SLACK). When its first candle is gone (another market, candles cut
 * off at the front) it starts again at the newest candles. A following
 * window that grew more than SLACK beyond WINDOW is cut back.
 */
export function followWindow(prev, win, candles) {
  if (candles === prev && win) return win;
  const n = candles.length;
  if (!prev.length || !win || size(win) <= 0 || !n) return newestWindow(n);
  const at = indexOfTime(candles, prev[win.from].time);
  if (at < 0) return newestWindow(n);
  const following = win.to >= prev.length;
  const to = following ? n : Math.min(n, at + size(win));
  // A window at the oldest candle takes in older ones put in front.
  const from = win.from === 0 ? Math.max(0, Math.min(at, to - WINDOW - SLACK)) : at;
  if (following && to - from > WINDOW + SLACK) return newestWindow(n);
  return { from, to };
}

/**
 * Where the window over `n` candles should be for the view `view`
 * ({ from, to } logical, counted from `win.from`): `win` itself while the
 * view keeps MARGIN candles (or as many as it shows, when more) inside
 * either edge that is not the candles' own end, else a window centred on
 * the view, three views wide and at least WINDOW long.
 */
export function windowFor(win, n, view) {
  if (!view || !(view.to >= view.from)) return win;
  const width = Math.max(1, view.to - view.from);
  const margin = Math.max(MARGIN, Math.ceil(width));
  const len = size(win);
  const roomBefore = win.from === 0 || view.from >= margin;
  const roomAfter = win.to >= n || len - view.to >= margin;
  if (roomBefore && roomAfter && (len >= Math.min(n, 3 * width) || len >= n)) return win;
  const want = Math.min(n, Math.max(WINDOW, Math.ceil(3 * width)));
  const centre = win.from + (view.from + view.to) / 2;
  const from = Math.max(0, Math.min(n - want, Math.round(centre - want / 2)));
  return { from, to: from + want };
}

/**
 * The logical shift that keeps the user's view on the same candles when
 * the chart goes from window `win` over `prev` to `next` over `candles`:
 * the new logical index of the old window's first candle, or 0 when that
 * candle is not among the new ones.
 */
export function viewShift(prev, win, candles, next) {
  if (!prev.length || !candles.length || !win || size(win) <= 0) return 0;
  const at = indexOfTime(candles, prev[win.from].time);
  return at < 0 ? 0 : at - next.from;
}

/** The points (sorted by `time`) from time `first` to time `last`, both included. */
export function pointsBetween(points, first, last) {
  let lo = 0;
  let hi = points.length;
  while (lo < hi) { const mid = (lo + hi) >> 1; if (points[mid].time < first) lo = mid + 1; else hi = mid; }
  let end = lo;
  hi = points.length;
  while (end < hi) { const mid = (end + hi) >> 1; if (points[mid].time <= last) end = mid + 1; else hi = mid; }
  return lo === 0 && end === points.length ? points : points.slice(lo, end);
}

/** The most candles a live update may add at once and still be drawn as updates. */
export const LIVE_MAX_NEW = 5;

/**
 * Whether going from window `was` over `prev` to `win` over `candles` is a
 * live update that the chart can draw by updating its last points: the
 * same candles but for the last one, which changed, and at most
 * LIVE_MAX_NEW new ones after it, with the window starting where it did.
 * Returns null when the chart must be given its data again, else
 * { following, from }: `following` when the window reaches the newest
 * candle (the candles from index `from` on are drawn as updates), not
 * when it ends before the change (nothing it shows moved).
 */
export function liveChange(prev, was, candles, win) {
  const n = prev.length;
  if (n < 2 || candles.length < n || candles.length > n + LIVE_MAX_NEW) return null;
  if (win.from !== was.from || candles[was.from] !== prev[was.from]) return null;
  if (candles[n - 2] !== prev[n - 2] || candles[n - 1].time !== prev[n - 1].time) return null;
  if (was.to >= n) return win.to === candles.length ? { following: true, from: n - 1 } : null;
  return win.to === was.to && candles[was.to - 1] === prev[was.to - 1] ? { following: false, from: n - 1 } : null;
}
