// Points, boxes and the core's rounding.

export const EMPTY_BOX = Object.freeze([Infinity, Infinity, -Infinity, -Infinity]);

// Two decimals, halves towards +infinity, never negative zero.
export function round2(value) {
  const r = Math.round(value * 100) / 100;
  return r === 0 ? 0 : r;
}

// Nearest integer, halves up.
export function roundHalfUp(value) {
  const r = Math.round(value);
  return r === 0 ? 0 : r;
}

export function rotatePoint([x, y], [cx, cy], angle) {
  const dx = x - cx;
  const dy = y - cy;
  const cos = Math.cos(angle);
  const sin = Math.sin(angle);
  return [dx * cos - dy * sin + cx, dx * sin + dy * cos + cy];
}

export function boxOfPoints(points) {
  const box = [...EMPTY_BOX];
  for (const [x, y] of points) extendBox(box, x, y);
  return box;
}

export function extendBox(box, x, y) {
  if (x < box[0]) box[0] = x;
  if (y < box[1]) box[1] = y;
  if (x > box[2]) box[2] = x;
  if (y > box[3]) box[3] = y;
  return box;
}

export function unionBoxes(a, b) {
  return [Math.min(a[0], b[0]), Math.min(a[1], b[1]), Math.max(a[2], b[2]), Math.max(a[3], b[3])];
}

export function boxesTouch(a, b) {
  return a[0] <= b[2] && b[0] <= a[2] && a[1] <= b[3] && b[1] <= a[3];
}
