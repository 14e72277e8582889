// The path of arrows and lines as points, and points along it.
import { cubicPoint } from "./curve.js";
import { absolutePoints, getAbsoluteCoords, hasCurvedPath, linearSegments } from "./bounds.js";
import { rotatePoint } from "./math.js";

export function linearPathPoints(record) {
  let points;
  if (hasCurvedPath(record)) {
    const segments = linearSegments(record);
    points = [segments[0][0]];
    for (const seg of segments) for (let s = 1; s <= 16; s++) points.push(cubicPoint(seg, s / 16));
  } else {
    points = absolutePoints(record);
  }
  const angle = record.angle ?? 0;
  if (angle === 0) return points;
  const [, , , , cx, cy] = getAbsoluteCoords(record);
  return points.map((p) => rotatePoint(p, [cx, cy], angle));
}

export function pointAtFraction(points, fraction) {
  const f = Math.min(1, Math.max(0, fraction));
  let total = 0;
  for (let i = 1; i < points.length; i++) total += Math.hypot(points[i][0] - points[i - 1][0], points[i][1] - points[i - 1][1]);
  if (total === 0) return points[0];
  let want = f * total;
  for (let i = 1; i < points.length; i++) {
    const a = points[i - 1];
    const b = points[i];
    const len = Math.hypot(b[0] - a[0], b[1] - a[1]);
    if (want <= len && len > 0) {
      const t = want / len;
      return [a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t];
    }
    want -= len;
  }
  return points[points.length - 1];
}

export function scenePoints(record) {
  const points = absolutePoints(record);
  const angle = record.angle ?? 0;
  if (angle === 0) return points;
  const [, , , , cx, cy] = getAbsoluteCoords(record);
  return points.map((p) => rotatePoint(p, [cx, cy], angle));
}
