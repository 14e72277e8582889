// The graph layouts: relations between node boxes, never dagre's exact
// coordinates.
import assert from "node:assert/strict";
import { test } from "node:test";

import { layoutGraph } from "./index.js";

const node = (id, width = 120, height = 60) => ({ id, width, height });

test("layered layout ranks along the direction with the rank spacing", () => {
  const rows = [
    ["TB", (a, b) => b.y - (a.y + 60)], ["BT", (a, b) => a.y - (b.y + 60)],
    ["LR", (a, b) => b.x - (a.x + 120)], ["RL", (a, b) => a.x - (b.x + 120)],
  ];
  for (const [dir, gap] of rows) {
    const l = layoutGraph([node("a"), node("b")], [{ from: "a", to: "b" }], "flowchart", dir, "normal");
    assert.equal(Math.round(gap(l.positions.a, l.positions.b)), 140, dir);
  }
  const airy = layoutGraph([node("a"), node("b")], [{ from: "a", to: "b" }], "tree", "TB", "airy");
  assert.equal(airy.positions.b.y - 60, 200);
  const fan = layoutGraph([node("r"), node("x"), node("y")], [{ from: "r", to: "x" }, { from: "r", to: "y" }, { from: "r", to: "y" }, { from: "x", to: "x" }], "layers", "TB", "compact");
  assert.equal(fan.positions.x.y, fan.positions.y.y, "siblings share a rank");
  assert.ok(Math.abs(fan.positions.x.x - fan.positions.y.x) >= 120 + 60, "siblings keep the node spacing");
  assert.equal(Math.min(...Object.values(fan.positions).map((p) => p.x)), 0, "normalised");
  assert.throws(() => layoutGraph([node("a")], [], "flowchart", "UP"), /Unknown direction 'UP'/);
});

test("mind map puts the first child straight up, the others clockwise on one ring", () => {
  const l = layoutGraph([node("r"), node("c1"), node("c2"), node("c3"), node("c4")], ["c1", "c2", "c3", "c4"].map((to) => ({ from: "r", to })), "mindmap");
  const centre = (id) => [l.positions[id].x + 60, l.positions[id].y + 30];
  const [rx, ry] = centre("r");
  const step = 140 + Math.hypot(120, 60);
  const angles = ["c1", "c2", "c3", "c4"].map((id) => {
    const [x, y] = centre(id);
    assert.ok(Math.abs(Math.hypot(x - rx, y - ry) - step) < 0.02, `${id} on the ring`);
    return Math.atan2(y - ry, x - rx);
  });
  assert.ok(Math.abs(angles[0] + Math.PI / 2) < 1e-3, "first child straight up");
  assert.ok(Math.abs(angles[1]) < 1e-3, "second to the right (clockwise on screen)");
  assert.ok(Math.abs(angles[2] - Math.PI / 2) < 1e-3);
});

test("grid and input failures", () => {
  const l = layoutGraph(["a", "b", "c", "d", "e"].map((id) => node(id)), [], "grid");
  const xs = new Set(Object.values(l.positions).map((p) => p.x));
  const ys = new Set(Object.values(l.positions).map((p) => p.y));
  assert.deepEqual([xs.size, ys.size], [3, 2]);
  assert.deepEqual([l.positions.d.x, l.positions.d.y], [0, 140]);
  assert.deepEqual([l.width, l.height], [520, 200]);
  const failures = [
    [[[node("a"), node("a")], []], "Duplicate node 'a'"],
    [[[node("a", 0)], []], "Node 'a' needs a positive width and height"],
    [[[node("a")], [{ from: "a", to: "z" }]], "Unknown node 'z' in edge a → z"],
    [[[node("a")], [], "pie"], "Unknown diagram kind 'pie'"],
    [[[node("a")], [], "grid", "TB", "roomy"], "Unknown spacing 'roomy'"],
  ];
  for (const [args, message] of failures) assert.throws(() => layoutGraph(...args), { message });
  assert.deepEqual(layoutGraph([], []), { positions: {}, width: 0, height: 0 });
});
