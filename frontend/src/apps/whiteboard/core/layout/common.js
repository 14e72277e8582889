// What every graph layout shares: spacing presets, input checks and the
// normalised result {positions, width, height}.
import { round2 } from "../geometry/math.js";

export const SPACING = Object.freeze({
  compact: { rank: 100, node: 60 },
  normal: { rank: 140, node: 80 },
  airy: { rank: 200, node: 120 },
});

export function spacingOf(name) {
  if (!Object.prototype.hasOwnProperty.call(SPACING, name)) throw new Error(`Unknown spacing '${name}'`);
  return SPACING[name];
}

export function checkGraph(nodes, edges) {
  const ids = new Set();
  for (const n of nodes) {
    if (ids.has(n.id)) throw new Error(`Duplicate node '${n.id}'`);
    ids.add(n.id);
    const ok = (v) => typeof v === "number" && Number.isFinite(v) && v > 0;
    if (!ok(n.width) || !ok(n.height)) throw new Error(`Node '${n.id}' needs a positive width and height`);
  }
  for (const e of edges) {
    for (const end of [e.from, e.to]) if (!ids.has(end)) throw new Error(`Unknown node '${end}' in edge ${e.from} → ${e.to}`);
  }
}

// Out-edges without self-loops and repeated pairs, in edge order.
export function distinctEdges(edges) {
  const seen = new Set();
  const out = [];
  for (const e of edges) {
    const key = `${e.from}\u0000${e.to}`;
    if (e.from === e.to || seen.has(key)) continue;
    seen.add(key);
    out.push(e);
  }
  return out;
}

// Top-left corners by id moved so the smallest x and y are 0.
export function normalize(nodes, corners) {
  if (nodes.length === 0) return { positions: {}, width: 0, height: 0 };
  let minX = Infinity;
  let minY = Infinity;
  for (const n of nodes) {
    minX = Math.min(minX, corners.get(n.id)[0]);
    minY = Math.min(minY, corners.get(n.id)[1]);
  }
  const positions = {};
  let width = 0;
  let height = 0;
  for (const n of nodes) {
    const [x, y] = corners.get(n.id);
    const p = { x: round2(x - minX), y: round2(y - minY) };
    positions[n.id] = p;
    width = Math.max(width, p.x + n.width);
    height = Math.max(height, p.y + n.height);
  }
  return { positions, width: round2(width), height: round2(height) };
}
