// The rows a virtually scrolled list draws: only those in view and a few
// beyond, with spacers above and below standing for the rest, so 10,000
// rows cost what 40 do.

/**
 * The window for a list of `count` rows of `rowHeight` px scrolled to
 * `scrollTop` in a viewport of `height` px: { start, end (exclusive),
 * padTop, padBottom } with `overscan` rows drawn beyond each edge.
 */
export function visibleWindow({ scrollTop, height, rowHeight, count, overscan = 6 }) {
  if (!(count > 0) || !(rowHeight > 0)) return { start: 0, end: 0, padTop: 0, padBottom: 0 };
  const maxTop = Math.max(0, count * rowHeight - height);
  const top = Math.min(Math.max(0, scrollTop || 0), maxTop);
  const first = Math.floor(top / rowHeight);
  const last = Math.ceil((top + Math.max(0, height)) / rowHeight);
  const start = Math.max(0, first - overscan);
  const end = Math.min(count, last + overscan);
  return { start, end, padTop: start * rowHeight, padBottom: (count - end) * rowHeight };
}
