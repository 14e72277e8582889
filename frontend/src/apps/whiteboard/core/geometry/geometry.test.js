// Bounds, paths, binding points and the spatial index, as tables of cases.
import assert from "node:assert/strict";
import { test } from "node:test";

import { diamondVertices, getOrbitBindingPoint, linearGeometry, routeArrow } from "./binding.js";
import { getCommonBounds, getElementBounds } from "./bounds.js";
import { smoothCurveSegments } from "./curve.js";
import { linearPathPoints, pointAtFraction } from "./linear-path.js";
import { round2 } from "./math.js";
import { SpatialIndex } from "./spatial-index.js";

const near = (got, want, what) => {
  assert.equal(got.length, want.length, what);
  got.forEach((v, i) => assert.ok(Math.abs(v - want[i]) < 1e-9, `${what}: ${got} vs ${want}`));
};

test("bounds by type", () => {
  const rows = [
    ["straight arrow", { type: "arrow", x: 10, y: 20, points: [[0, 0], [100, 0]] }, [10, 20, 110, 20]],
    ["curved two-point arrow", { type: "arrow", x: 10, y: 20, roundness: { type: 2 }, points: [[0, 0], [100, 0]] }, [10, 20, 110, 20]],
    ["rectangle", { type: "rectangle", x: 1, y: 2, width: 30, height: 40 }, [1, 2, 31, 42]],
    ["rectangle turned 90°", { type: "rectangle", x: 0, y: 0, width: 100, height: 50, angle: Math.PI / 2 }, [25, -25, 75, 75]],
    ["ellipse turned 90°", { type: "ellipse", x: 0, y: 0, width: 100, height: 50, angle: Math.PI / 2 }, [25, -25, 75, 75]],
    ["diamond turned 45°", { type: "diamond", x: 0, y: 0, width: 100, height: 100, angle: Math.PI / 4 }, [50 - 35.35533905932738, 50 - 35.35533905932738, 50 + 35.35533905932738, 50 + 35.35533905932738]],
    ["freedraw", { type: "freedraw", x: 5, y: 5, points: [[0, 0], [10, -4], [3, 8]] }, [5, 1, 15, 13]],
    ["arrow without points", { type: "arrow", x: 3, y: 4 }, [3, 4, 3, 4]],
  ];
  for (const [what, record, want] of rows) near(getElementBounds({ width: 100, height: 100, ...record }), want, what);
  // A turned ellipse is boxed by its half axes, not by its corners.
  const e = getElementBounds({ type: "ellipse", x: 0, y: 0, width: 100, height: 50, angle: Math.PI / 4 });
  const r = getElementBounds({ type: "rectangle", x: 0, y: 0, width: 100, height: 50, angle: Math.PI / 4 });
  assert.ok(e[2] - e[0] < r[2] - r[0]);
  near([e[2] - e[0]], [2 * Math.hypot(50 * Math.SQRT1_2, 25 * Math.SQRT1_2)], "turned ellipse width");
  assert.equal(getCommonBounds([]), null);
  near(getCommonBounds([{ type: "rectangle", x: 0, y: 0, width: 10, height: 10 }, { type: "rectangle", x: -5, y: 20, width: 1, height: 1 }]), [-5, 0, 10, 21], "common");
});

test("a curved arrow of three points bulges past its straight bounds", () => {
  const base = { type: "arrow", x: 0, y: 0, points: [[0, 0], [100, 100], [100, 0]] };
  const straight = getElementBounds(base);
  const curved = getElementBounds({ ...base, roundness: { type: 2 } });
  near(straight, [0, 0, 100, 100], "straight");
  assert.ok(curved[2] > 100, `the curve swings out past its points: ${curved}`);
  assert.equal(smoothCurveSegments([[0, 0], [1, 1], [2, 0]]).length, 2);
  assert.throws(() => smoothCurveSegments([[0, 0]]), { message: "A curve needs at least two points." });
  const path = linearPathPoints({ ...base, roundness: { type: 2 } });
  assert.equal(path.length, 1 + 2 * 16);
  assert.deepEqual(path[path.length - 1], [100, 0]);
});

test("points along a polyline", () => {
  const line = [[0, 0], [10, 0], [10, 10]];
  const rows = [[0, [0, 0]], [0.25, [5, 0]], [0.5, [10, 0]], [0.75, [10, 5]], [1, [10, 10]], [2, [10, 10]], [-1, [0, 0]]];
  for (const [f, want] of rows) assert.deepEqual(pointAtFraction(line, f), want, String(f));
  assert.deepEqual(pointAtFraction([[3, 3], [3, 3]], 0.5), [3, 3]);
});

test("binding points", () => {
  const rect = { type: "rectangle", x: 0, y: 0, width: 100, height: 100 };
  assert.deepEqual(getOrbitBindingPoint(rect, [20, 30], 5), [50, 50], "from inside: the focus");
  assert.deepEqual(getOrbitBindingPoint(rect, [-100, 50], 5), [-5, 50]);
  assert.deepEqual(getOrbitBindingPoint({ ...rect, type: "ellipse" }, [50, -100], 5), [50, -5]);
  const diamond = { type: "diamond", x: 0, y: 0, width: 100, height: 100 };
  assert.deepEqual(diamondVertices(diamond).top, [51, 0]);
  assert.deepEqual(diamondVertices(diamond).left, [0, 51]);
  assert.deepEqual(getOrbitBindingPoint(diamond, [50, -100], 0), [50, 1], "meets the edge just off the top vertex");
  const turned = getOrbitBindingPoint({ ...rect, angle: Math.PI / 2 }, [-100, 50], 5);
  assert.deepEqual(turned, [-5, 50]);
  assert.deepEqual(getOrbitBindingPoint({ ...rect, width: 0 }, [-100, 50], 5), [0, 50], "no area: the focus");
  const arrow = { type: "arrow", strokeWidth: 2 };
  const route = routeArrow(arrow, { target: rect, binding: { fixedPoint: [0.5, 0.5] } }, [], { point: [300, 50] });
  assert.deepEqual(route, [[105, 50], [300, 50]], "gap 4 + strokeWidth / 2");
  const inside = routeArrow(arrow, { point: [-50, -50] }, [[0, -50]], { target: rect, binding: { mode: "inside", fixedPoint: [0.25, 0.25] } });
  assert.deepEqual(inside, [[-50, -50], [0, -50], [25, 25]]);
  assert.deepEqual(linearGeometry([[10.004, 5], [20, 25.006]]), { x: 10, y: 5, points: [[0, 0], [10, 20.01]], width: 10, height: 20.01, angle: 0 });
});

test("rounding", () => {
  // Halves of the hundredths go towards +infinity; 1.005 × 100 is just below a half.
  const rows = [[0.125, 0.13], [-0.125, -0.12], [1.005, 1], [-0.001, 0], [-0.005, 0], [12.344, 12.34], [-12.346, -12.35]];
  for (const [v, want] of rows) assert.ok(Object.is(round2(v), want) || Math.abs(round2(v) - want) < 1e-12, `${v} -> ${round2(v)}`);
  assert.ok(Object.is(round2(-0.001), 0), "no negative zero");
});

test("spatial index", () => {
  const idx = new SpatialIndex();
  idx.insert("a", [0, 0, 100, 100]);
  idx.insert("b", [600, 600, 700, 700]);
  idx.insert("huge", [0, 0, 512 * 100, 512 * 100]);
  assert.ok(idx.overflow.has("huge"), "over 4096 cells goes to the overflow set");
  const rows = [
    [[100, 100, 200, 200], ["a", "huge"]],
    [[101, 101, 200, 200], ["huge"]],
    [[-50, -50, 1000, 1000], ["a", "b", "huge"]],
    [[40000, 40000, 40001, 40001], ["huge"]],
    [[-1e6, -1e6, 1e6, 1e6], ["a", "b", "huge"]],
  ];
  for (const [box, want] of rows) assert.deepEqual(idx.query(box), want, String(box));
  idx.update("a", [1000, 1000, 1001, 1001]);
  assert.deepEqual(idx.query([0, 0, 100, 100]), ["huge"]);
  idx.remove("b");
  idx.remove("nobody");
  assert.deepEqual(idx.query([600, 600, 700, 700]), ["huge"]);
  assert.equal([...idx.cells.values()].every((s) => s.size > 0), true, "empty cells are dropped");
  idx.clear();
  assert.deepEqual(idx.query([-1e6, -1e6, 1e6, 1e6]), []);
});
