// The grid layout: square-ish columns, each node centred in its cell.
import { normalize } from "./common.js";

export function gridLayout(nodes, spacing) {
  const columns = Math.ceil(Math.sqrt(nodes.length));
  const cellW = Math.max(0, ...nodes.map((n) => n.width)) + spacing.node;
  const cellH = Math.max(0, ...nodes.map((n) => n.height)) + spacing.node;
  const corners = new Map();
  nodes.forEach((n, i) => {
    const col = i % columns;
    const row = Math.floor(i / columns);
    corners.set(n.id, [col * cellW + (cellW - n.width) / 2, row * cellH + (cellH - n.height) / 2]);
  });
  return normalize(nodes, corners);
}
