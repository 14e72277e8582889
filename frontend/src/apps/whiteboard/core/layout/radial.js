// The radial (mind map) layout: roots at the centre, children on rings,
// each node's sector shared by its children in proportion to their leaves.
import { distinctEdges, normalize } from "./common.js";

export function radialLayout(nodes, edges, spacing) {
  const order = new Map(nodes.map((n, i) => [n.id, i]));
  const out = new Map(nodes.map((n) => [n.id, []]));
  const incoming = new Set();
  for (const e of distinctEdges(edges)) {
    out.get(e.from).push(e.to);
    incoming.add(e.to);
  }
  for (const list of out.values()) list.sort((a, b) => order.get(a) - order.get(b));
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const step = spacing.rank + Math.max(0, ...nodes.map((n) => Math.hypot(n.width, n.height)));
  const visited = new Set();
  const corners = new Map();
  let prev = null;
  let root = nodes.find((n) => !incoming.has(n.id)) ?? nodes[0];
  while (root) {
    const depth = new Map([[root.id, 0]]);
    const children = new Map([[root.id, []]]);
    const queue = [root.id];
    visited.add(root.id);
    const members = [];
    while (queue.length > 0) {
      const id = queue.shift();
      members.push(id);
      for (const t of out.get(id)) {
        if (visited.has(t)) continue;
        visited.add(t);
        depth.set(t, depth.get(id) + 1);
        children.set(t, []);
        children.get(id).push(t);
        queue.push(t);
      }
    }
    const leaves = new Map();
    for (const id of [...members].reverse()) {
      const c = children.get(id);
      leaves.set(id, c.length === 0 ? 1 : c.reduce((s, k) => s + leaves.get(k), 0));
    }
    const angle = new Map([[root.id, 0]]);
    const share = (id, start, span) => {
      const total = leaves.get(id);
      let at = start;
      for (const c of children.get(id)) {
        const part = (span * leaves.get(c)) / total;
        angle.set(c, at + part / 2);
        share(c, at, part);
        at += part;
      }
    };
    const first = children.get(root.id)[0];
    const firstShare = first ? (2 * Math.PI * leaves.get(first)) / leaves.get(root.id) : 0;
    share(root.id, -Math.PI / 2 - firstShare / 2, 2 * Math.PI);
    const local = new Map();
    for (const id of members) {
      const n = byId.get(id);
      const r = depth.get(id) * step;
      const a = angle.get(id);
      local.set(id, [r * Math.cos(a) - n.width / 2, r * Math.sin(a) - n.height / 2]);
    }
    let minX = Infinity;
    let minY = Infinity;
    let maxX = -Infinity;
    for (const id of members) {
      const [x, y] = local.get(id);
      minX = Math.min(minX, x);
      minY = Math.min(minY, y);
      maxX = Math.max(maxX, x + byId.get(id).width);
    }
    const dx = prev ? prev.right + spacing.node - minX : 0;
    const dy = prev ? prev.top - minY : 0;
    for (const id of members) corners.set(id, [local.get(id)[0] + dx, local.get(id)[1] + dy]);
    prev = { right: maxX + dx, top: minY + dy };
    root = nodes.find((n) => !visited.has(n.id));
  }
  return normalize(nodes, corners);
}
