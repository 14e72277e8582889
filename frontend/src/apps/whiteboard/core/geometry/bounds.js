// Element bounds for every record type, rotation and curves included.
import { cubicBounds, smoothCurveSegments } from "./curve.js";
import { EMPTY_BOX, boxOfPoints, rotatePoint, unionBoxes } from "./math.js";

export const BINDABLE_TYPES = new Set(["rectangle", "diamond", "ellipse", "text", "image", "frame", "note"]);

export function isLinear(record) {
  return record.type === "arrow" || record.type === "line";
}

export function hasCurvedPath(record) {
  return isLinear(record) && record.roundness != null && !record.elbowed && relativePoints(record).length >= 3;
}

function relativePoints(record) {
  return Array.isArray(record.points) && record.points.length > 0 ? record.points : [[0, 0]];
}

export function absolutePoints(record) {
  const x = record.x ?? 0;
  const y = record.y ?? 0;
  return relativePoints(record).map(([px, py]) => [px + x, py + y]);
}

export function linearSegments(record) {
  const points = absolutePoints(record);
  if (hasCurvedPath(record)) return smoothCurveSegments(points);
  if (points.length === 1) return [[points[0], points[0], points[0], points[0]]];
  const segments = [];
  for (let i = 0; i + 1 < points.length; i++) {
    const a = points[i];
    const b = points[i + 1];
    segments.push([a, a, b, b]);
  }
  return segments;
}

function withCentre([x1, y1, x2, y2]) {
  return [x1, y1, x2, y2, (x1 + x2) / 2, (y1 + y2) / 2];
}

export function getAbsoluteCoords(record) {
  if (record.type === "freedraw") return withCentre(boxOfPoints(absolutePoints(record)));
  if (isLinear(record)) {
    return withCentre(linearSegments(record).map(cubicBounds).reduce(unionBoxes, [...EMPTY_BOX]));
  }
  const x = record.x ?? 0;
  const y = record.y ?? 0;
  return withCentre([x, y, x + (record.width ?? 0), y + (record.height ?? 0)]);
}

export function getElementBounds(record) {
  const [x1, y1, x2, y2, cx, cy] = getAbsoluteCoords(record);
  const angle = record.angle ?? 0;
  const centre = [cx, cy];
  if (record.type === "freedraw") {
    const x = record.x ?? 0;
    const y = record.y ?? 0;
    const rel = [cx - x, cy - y];
    const [bx1, by1, bx2, by2] = boxOfPoints(relativePoints(record).map((p) => rotatePoint(p, rel, angle)));
    return [bx1 + x, by1 + y, bx2 + x, by2 + y];
  }
  if (isLinear(record)) {
    return linearSegments(record)
      .map((seg) => cubicBounds(seg.map((p) => rotatePoint(p, centre, angle))))
      .reduce(unionBoxes, [...EMPTY_BOX]);
  }
  if (record.type === "diamond") {
    return boxOfPoints([[cx, y1], [cx, y2], [x1, cy], [x2, cy]].map((p) => rotatePoint(p, centre, angle)));
  }
  if (record.type === "ellipse") {
    const w = (x2 - x1) / 2;
    const h = (y2 - y1) / 2;
    const ex = Math.hypot(w * Math.cos(angle), h * Math.sin(angle));
    const ey = Math.hypot(h * Math.cos(angle), w * Math.sin(angle));
    return [cx - ex, cy - ey, cx + ex, cy + ey];
  }
  return boxOfPoints([[x1, y1], [x2, y1], [x2, y2], [x1, y2]].map((p) => rotatePoint(p, centre, angle)));
}

export function getCommonBounds(records) {
  if (!records.length) return null;
  return records.map(getElementBounds).reduce(unionBoxes, [...EMPTY_BOX]);
}
