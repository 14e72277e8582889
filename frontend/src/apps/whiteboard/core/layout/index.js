// One entry to the graph layouts by diagram kind.
import { checkGraph, spacingOf } from "./common.js";
import { gridLayout } from "./grid.js";
import { layeredLayout } from "./layered.js";
import { radialLayout } from "./radial.js";

export const KINDS = Object.freeze(["flowchart", "tree", "layers", "mindmap", "grid"]);

export function layoutGraph(nodes, edges, kind = "flowchart", direction = "TB", spacingName = "normal") {
  const spacing = spacingOf(spacingName);
  checkGraph(nodes, edges);
  if (nodes.length === 0) return { positions: {}, width: 0, height: 0 };
  switch (kind) {
    case "flowchart":
    case "tree":
    case "layers":
      return layeredLayout(nodes, edges, direction, spacing);
    case "mindmap":
      return radialLayout(nodes, edges, spacing);
    case "grid":
      return gridLayout(nodes, spacing);
    default:
      throw new Error(`Unknown diagram kind '${kind}'`);
  }
}
