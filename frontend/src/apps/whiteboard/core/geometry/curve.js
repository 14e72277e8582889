// Cubic segments: smooth curves through points, their points and bounds.
import { extendBox } from "./math.js";

export function smoothCurveSegments(points) {
  if (points.length < 2) throw new Error("A curve needs at least two points.");
  if (points.length === 2) {
    const [a, b] = points;
    return [[a, a, b, b]];
  }
  const s = 1;
  const padded = [points[0], ...points, points[points.length - 1]];
  const flat = [points[0]];
  for (let i = 1; i + 2 < padded.length; i++) {
    const prev = padded[i - 1];
    const cur = padded[i];
    const next = padded[i + 1];
    const after = padded[i + 2];
    flat.push(
      [cur[0] + ((next[0] - prev[0]) * s) / 6, cur[1] + ((next[1] - prev[1]) * s) / 6],
      [next[0] + ((cur[0] - after[0]) * s) / 6, next[1] + ((cur[1] - after[1]) * s) / 6],
      next,
    );
  }
  const segments = [];
  for (let k = 0; 3 * k + 3 < flat.length; k++) segments.push(flat.slice(3 * k, 3 * k + 4));
  return segments;
}

export function cubicPoint([p0, p1, p2, p3], t) {
  const u = 1 - t;
  const w0 = u * u * u;
  const w1 = 3 * u * u * t;
  const w2 = 3 * u * t * t;
  const w3 = t * t * t;
  return [
    w0 * p0[0] + w1 * p1[0] + w2 * p2[0] + w3 * p3[0],
    w0 * p0[1] + w1 * p1[1] + w2 * p2[1] + w3 * p3[1],
  ];
}

function extremaParameters(c0, c1, c2, c3) {
  const i = c1 - c0;
  const j = c2 - c1;
  const k = c3 - c2;
  const a = 3 * i - 6 * j + 3 * k;
  const b = 6 * j - 6 * i;
  const c = 3 * i;
  if (a === 0) return b === 0 ? [] : [-c / b];
  const disc = b * b - 4 * a * c;
  if (disc < 0) return [];
  const root = Math.sqrt(disc);
  return [(-b + root) / (2 * a), (-b - root) / (2 * a)];
}

export function cubicBounds(segment) {
  const [p0, , , p3] = segment;
  const box = [Math.min(p0[0], p3[0]), Math.min(p0[1], p3[1]), Math.max(p0[0], p3[0]), Math.max(p0[1], p3[1])];
  for (const axis of [0, 1]) {
    for (const t of extremaParameters(...segment.map((p) => p[axis]))) {
      if (t > 0 && t < 1) {
        const [x, y] = cubicPoint(segment, t);
        extendBox(box, x, y);
      }
    }
  }
  return box;
}
