// Where a bound arrow meets its target, and routing an arrow between ends.
import { round2, rotatePoint } from "./math.js";

export function bindingGap(arrow) {
  return 4 + (arrow.strokeWidth ?? 2) / 2;
}

export function diamondVertices(t) {
  const w = t.width ?? 0;
  const h = t.height ?? 0;
  const tx = Math.floor(w / 2) + 1;
  const ry = Math.floor(h / 2) + 1;
  return {
    top: [t.x + tx, t.y],
    right: [t.x + w, t.y + ry],
    bottom: [t.x + tx, t.y + h],
    left: [t.x, t.y + ry],
  };
}

function centreOf(t) {
  return [t.x + t.width / 2, t.y + t.height / 2];
}

function cross(ax, ay, bx, by) {
  return ax * by - ay * bx;
}

function segmentParameter(p, d, a, b) {
  const e = [b[0] - a[0], b[1] - a[1]];
  const denom = cross(d[0], d[1], e[0], e[1]);
  if (denom === 0) return null;
  const w = [a[0] - p[0], a[1] - p[1]];
  const t = cross(w[0], w[1], e[0], e[1]) / denom;
  const u = cross(w[0], w[1], d[0], d[1]) / denom;
  return t >= 0 && t <= 1 && u >= 0 && u <= 1 ? t : null;
}

function entryEllipse(t, from, d) {
  const rx = t.width / 2;
  const ry = t.height / 2;
  const [cx, cy] = centreOf(t);
  const px = (from[0] - cx) / rx;
  const py = (from[1] - cy) / ry;
  if (px * px + py * py <= 1) return 0;
  const dx = d[0] / rx;
  const dy = d[1] / ry;
  const a = dx * dx + dy * dy;
  const b = 2 * (px * dx + py * dy);
  const c = px * px + py * py - 1;
  const disc = b * b - 4 * a * c;
  if (disc < 0) return null;
  const first = (-b - Math.sqrt(disc)) / (2 * a);
  return first >= 0 && first <= 1 ? first : null;
}

function entryDiamond(t, from, d) {
  const v = diamondVertices(t);
  const ring = [v.top, v.right, v.bottom, v.left];
  let sign = 0;
  let inside = true;
  for (let i = 0; i < 4; i++) {
    const a = ring[i];
    const b = ring[(i + 1) % 4];
    const c = cross(b[0] - a[0], b[1] - a[1], from[0] - a[0], from[1] - a[1]);
    if (c === 0) continue;
    const s = Math.sign(c);
    if (sign === 0) sign = s;
    else if (s !== sign) inside = false;
  }
  if (inside) return 0;
  let best = null;
  for (let i = 0; i < 4; i++) {
    const hit = segmentParameter(from, d, ring[i], ring[(i + 1) % 4]);
    if (hit !== null && (best === null || hit < best)) best = hit;
  }
  return best;
}

function entryBox(t, from, d) {
  let t0 = 0;
  let t1 = 1;
  const checks = [
    [-d[0], from[0] - t.x],
    [d[0], t.x + t.width - from[0]],
    [-d[1], from[1] - t.y],
    [d[1], t.y + t.height - from[1]],
  ];
  for (const [p, q] of checks) {
    if (p === 0) {
      if (q < 0) return null;
      continue;
    }
    const r = q / p;
    if (p < 0) {
      if (r > t1) return null;
      if (r > t0) t0 = r;
    } else {
      if (r < t0) return null;
      if (r < t1) t1 = r;
    }
  }
  return t0;
}

export function getOrbitBindingPoint(target, from, gap, fixedPoint = [0.5, 0.5]) {
  const centre = centreOf(target);
  const angle = target.angle ?? 0;
  const local = rotatePoint(from, centre, -angle);
  const focus = [target.x + fixedPoint[0] * target.width, target.y + fixedPoint[1] * target.height];
  let result = focus;
  const hasArea = target.width > 0 && target.height > 0;
  if (hasArea && !(local[0] === focus[0] && local[1] === focus[1])) {
    const d = [focus[0] - local[0], focus[1] - local[1]];
    const t =
      target.type === "ellipse" ? entryEllipse(target, local, d)
      : target.type === "diamond" ? entryDiamond(target, local, d)
      : entryBox(target, local, d);
    if (t !== null && t > 0) {
      const length = Math.hypot(d[0], d[1]);
      const back = Math.min(gap, t * length) / length;
      result = [local[0] + (t - back) * d[0], local[1] + (t - back) * d[1]];
    }
  }
  const [x, y] = rotatePoint(result, centre, angle);
  return [round2(x), round2(y)];
}

export function focusPoint(target, binding) {
  const fp = binding?.fixedPoint ?? [0.5, 0.5];
  const p = [target.x + fp[0] * target.width, target.y + fp[1] * target.height];
  return rotatePoint(p, centreOf(target), target.angle ?? 0);
}

export function boundEndPoint(arrow, target, binding, neighbour) {
  if (binding?.mode === "inside") {
    const [x, y] = focusPoint(target, binding);
    return [round2(x), round2(y)];
  }
  return getOrbitBindingPoint(target, neighbour, bindingGap(arrow), binding?.fixedPoint ?? [0.5, 0.5]);
}

// An end is {point} or {target, binding}.
export function routeArrow(arrow, start, middle, end) {
  const aim = (e) => (e.target ? focusPoint(e.target, e.binding) : e.point);
  const startAim = aim(start);
  const endAim = aim(end);
  const startNeighbour = middle.length ? middle[0] : endAim;
  const endNeighbour = middle.length ? middle[middle.length - 1] : startAim;
  const a = start.target ? boundEndPoint(arrow, start.target, start.binding, startNeighbour) : start.point;
  const b = end.target ? boundEndPoint(arrow, end.target, end.binding, endNeighbour) : end.point;
  return [a, ...middle, b];
}

export function linearGeometry(route) {
  const x = round2(route[0][0]);
  const y = round2(route[0][1]);
  const points = route.map(([px, py]) => [round2(px - route[0][0]), round2(py - route[0][1])]);
  const xs = points.map((p) => p[0]);
  const ys = points.map((p) => p[1]);
  return {
    x,
    y,
    points,
    width: round2(Math.max(...xs) - Math.min(...xs)),
    height: round2(Math.max(...ys) - Math.min(...ys)),
    angle: 0,
  };
}
