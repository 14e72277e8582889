// Diagrams: layouts, groups as frames and boxes, refs, placement and the
// description's problems.
import assert from "node:assert/strict";
import { test } from "node:test";

import { createDiagram } from "./diagram.js";
import { makeRunEnv } from "../model/edit-set.js";
import { idMakerFrom, seededRandom } from "../model/ids.js";
import { parseRecord } from "../model/schema.js";

function diagram(input, existing = []) {
  const random = seededRandom(3);
  const ctx = { now: 1, actor: "agent:d", existing: existing.map(parseRecord), random, newId: idMakerFrom(random) };
  return createDiagram(input, ctx, makeRunEnv(ctx));
}

function failure(input, existing) {
  try {
    diagram(input, existing);
  } catch (e) {
    assert.equal(e.name, "AesError", e.stack);
    return e;
  }
  assert.fail("expected an AesError");
}

test("flowchart TB puts the second node 140 below and binds one arrow", () => {
  const out = diagram({ nodes: [{ ref: "a", label: "Start" }, { ref: "b", label: "End" }], edges: [{ from: "a", to: "b" }] });
  const a = out.records.find((r) => r.id === out.refMap.a);
  const b = out.records.find((r) => r.id === out.refMap.b);
  assert.equal(b.y - (a.y + a.height), 140);
  const arrows = out.records.filter((r) => r.type === "arrow");
  assert.equal(arrows.length, 1);
  assert.deepEqual([arrows[0].startBinding.elementId, arrows[0].endBinding.elementId], [a.id, b.id]);
  assert.deepEqual(out.lint, { issues: [] });
});

test("groups become frames and nested groups dashed boxes; refs stay unique", () => {
  const out = diagram({
    nodes: [{ ref: "#frame0", label: "A" }, { ref: "b", label: "B" }, { ref: "c", label: "C" }],
    edges: [{ from: "#frame0", to: "b" }, { from: "b", to: "c" }],
    groups: [{ name: "Outer", nodes: ["#frame0", "b", "c"] }, { name: "Inner", nodes: ["b", "c"] }],
  });
  assert.deepEqual(out.groups.map((g) => [g.name, g.kind]), [["Outer", "frame"], ["Inner", "rectangle"]]);
  const frame = out.records.find((r) => r.id === out.groups[0].id);
  const box = out.records.find((r) => r.id === out.groups[1].id);
  assert.equal(frame.type, "frame");
  assert.equal(frame.name, "Outer");
  assert.deepEqual([box.strokeStyle, box.backgroundColor, box.frameId], ["dashed", "transparent", frame.id]);
  const title = out.records.find((r) => r.type === "text" && !r.containerId && r.text === "Inner");
  assert.deepEqual([title.x, title.y, title.fontSize, title.frameId], [box.x + 6, box.y + 6, 16, frame.id]);
  assert.ok(out.refMap["#frame0"], "the node keeps its ref; the frame took '#frame0-2'");
  assert.equal(out.records.find((r) => r.id === out.refMap.b).frameId, frame.id);
});

test("mind map, grid and placement beside the board", () => {
  const mind = diagram({ kind: "mindmap", nodes: ["r", "c1", "c2", "c3", "c4"].map((ref) => ({ ref, label: ref })), edges: ["c1", "c2", "c3", "c4"].map((to) => ({ from: "r", to })) });
  const r = mind.records.find((x) => x.id === mind.refMap.r);
  const c1 = mind.records.find((x) => x.id === mind.refMap.c1);
  assert.ok(Math.abs(c1.x + c1.width / 2 - (r.x + r.width / 2)) < 0.02 && c1.y < r.y, "first child straight up");
  const grid = diagram({ kind: "grid", nodes: ["a", "b", "c", "d", "e"].map((ref) => ({ ref, label: "x" })) });
  const xs = new Set(grid.records.filter((x) => x.type === "rectangle").map((x) => x.x));
  assert.equal(xs.size, 3);
  const board = [{ id: "E".repeat(21), type: "rectangle", x: 0, y: 0, width: 500, height: 100, index: "a0", version: 1 }];
  const placed = diagram({ nodes: [{ ref: "a", label: "A" }] }, board);
  assert.equal(placed.records[0].x, 620);
});

test("description problems come together", () => {
  const e = failure({
    nodes: [{ ref: "a", label: "A" }, { ref: "a", label: "B", type: "x" }, { ref: "c" }, { ref: "d", label: "D", shape: "hexagon" }],
    edges: [{ from: "a", to: "a" }, { from: "a", to: "zz" }], groups: [{ name: 5, nodes: [] }], placement: { mode: "absolute" },
  });
  assert.deepEqual(e.problems.map((p) => [p.field, p.message]), [
    ["nodes[1].type", "unknown field — use shape. Fields: ref, label, shape, style."],
    ["nodes[1].ref", "'a' is already the ref of nodes[0] — refs must be unique."],
    ["nodes[2].label", "is missing — every node shows a label (keep it short, at most 6 words)."],
    ["nodes[3].shape", "unknown shape 'hexagon' — use rectangle, diamond, ellipse or note."],
    ["edges[0].to", "from and to are the same node 'a' — the diagram draws no self-loops; remove the edge."],
    ["edges[1].to", "unknown node 'zz'. Node refs: a, c, d."],
    ["groups[0].name", "must be a string — the frame shows it."],
    ["groups[0].nodes", "must be a non-empty array of node refs."],
    ["placement.mode", "the layout places the nodes — use auto, near, inside-frame or viewport to place the diagram."],
  ]);
  const frame = { id: "F".repeat(21), type: "frame", x: 0, y: 0, width: 100, height: 100, version: 1, index: "a0" };
  const inside = failure({ nodes: [{ ref: "a", label: "A" }], groups: [{ name: "g", nodes: ["a"] }], placement: { mode: "inside-frame", anchor: frame.id } }, [frame]);
  assert.equal(inside.problems[0].field, "groups");
  assert.equal(failure({ nodes: Array.from({ length: 151 }, (_, i) => ({ ref: `n${i}`, label: "x" })) }).message,
    "nodes: A diagram can have at most 150 nodes, got 151 — split it into several diagrams.");
  assert.equal(failure([]).message, 'The diagram must be an object like {"nodes": [{"ref": "a", "label": "A"}], "edges": []}.');
});
