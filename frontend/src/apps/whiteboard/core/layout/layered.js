// The layered layout: dagre ranks and orders the nodes; its node centres
// become top-left corners.
import dagre from "@dagrejs/dagre";
import { distinctEdges, normalize } from "./common.js";

export const DIRECTIONS = Object.freeze(["TB", "LR", "BT", "RL"]);

export function layeredLayout(nodes, edges, direction, spacing) {
  if (!DIRECTIONS.includes(direction)) throw new Error(`Unknown direction '${direction}'`);
  const g = new dagre.graphlib.Graph();
  g.setGraph({ rankdir: direction, ranksep: spacing.rank, nodesep: spacing.node, marginx: 0, marginy: 0 });
  g.setDefaultEdgeLabel(() => ({}));
  for (const n of nodes) g.setNode(n.id, { width: n.width, height: n.height });
  for (const e of distinctEdges(edges)) g.setEdge(e.from, e.to);
  dagre.layout(g);
  const corners = new Map();
  for (const n of nodes) {
    const c = g.node(n.id);
    corners.set(n.id, [c.x - n.width / 2, c.y - n.height / 2]);
  }
  return normalize(nodes, corners);
}
