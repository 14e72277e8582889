// The field readers shared by creating and updating elements.
import assert from "node:assert/strict";
import { test } from "node:test";

import { Problems, formatProblem } from "./aes-errors.js";
import { readFields, refusalFor } from "./aes-fields.js";

const ALL = ["ref", "type", "label", "x", "y", "width", "height", "angle", "style", "from", "to", "fromPoint", "toPoint",
  "points", "arrowType", "startHead", "endHead", "frame", "group", "link", "locked", "assetId"];

function read(input, type, allowed = ALL, hints) {
  const c = new Problems();
  const plan = readFields(input, type, allowed, c, { index: 0 }, hints);
  return { plan, problems: c.problems.map(formatProblem), warnings: c.warnings };
}

test("values each reader takes", () => {
  const rows = [
    [{ label: "Hi", x: -10000000, y: 10000000, width: 1, height: 1000000 }, "rectangle", { label: "Hi", x: -10000000, y: 10000000, width: 1, height: 1000000 }],
    [{ angle: 90 }, "note", { angle: Math.PI / 2 }],
    [{ angle: -90 }, "image", { angle: (3 * Math.PI) / 2 }],
    [{ fromPoint: [1, 2], toPoint: { x: 3, y: 4 }, points: [[5, 6], { x: 7, y: 8 }] }, "line", { fromPoint: [1, 2], toPoint: [3, 4], points: [[5, 6], [7, 8]] }],
    [{ arrowType: "curved", startHead: " Triangle_Outline", endHead: null }, "arrow", { arrowType: "curved", startHead: "triangle_outline", endHead: null }],
    [{ link: "example.org/a", locked: true }, "ellipse", { link: "https://example.org/a", locked: true }],
    [{ link: null }, "ellipse", { link: null }],
    [{ from: "abcdef", frame: "frm123", group: "g" }, "arrow", { from: "abcdef", frame: "frm123", group: "g" }],
    [{ style: { fill: "blue" } }, "rectangle", { style: { fill: "#a5d8ff" } }],
  ];
  for (const [input, type, want] of rows) {
    const got = read(input, type);
    assert.deepEqual(got.problems, [], JSON.stringify(input));
    assert.deepEqual(got.plan, want, JSON.stringify(input));
  }
});

test("every refused value is a problem on its field, and the rest is still read", () => {
  const rows = [
    [{ label: 5 }, "rectangle", "label: must be a string."],
    [{ label: "x".repeat(20001) }, "rectangle", "label: has 20001 characters — the limit is 20000."],
    [{ label: "Hi" }, "line", "label: lines take no label — use an arrow, or add a text element next to the line."],
    [{ label: "Hi" }, "image", "label: images take no label — add a text element next to the image."],
    [{ label: " \n" }, "text", "label: a text element needs text."],
    [{ x: 10000001 }, "rectangle", "x: must be a number between -10000000 and 10000000."],
    [{ x: "5" }, "rectangle", "x: must be a number between -10000000 and 10000000."],
    [{ width: 0 }, "rectangle", "width: must be a number from 1 to 1000000."],
    [{ height: 1e6 + 1 }, "rectangle", "height: must be a number from 1 to 1000000."],
    [{ angle: "45" }, "rectangle", "angle: must be a number of degrees (clockwise), like 45."],
    [{ fromPoint: [1] }, "arrow", 'fromPoint: is not a point on the board — use {"x": 100, "y": 200}.'],
    [{ toPoint: { x: 1, y: 2e7 } }, "arrow", 'toPoint: is not a point on the board — use {"x": 100, "y": 200}.'],
    [{ points: {} }, "arrow", 'points: must be an array of points — use {"x": 100, "y": 200} for each.'],
    [{ points: Array(999).fill([0, 0]) }, "arrow", "points: has 999 points — the limit is 998 between the two ends."],
    [{ points: [[0, 0], "x"] }, "arrow", 'points: point 2 is not a point — use {"x": 100, "y": 200}.'],
    [{ arrowType: "elbow" }, "arrow", "arrowType: Elbow arrows arrive in a later version — use sharp or curved."],
    [{ arrowType: "zig" }, "arrow", 'arrowType: unknown arrow type "zig" — use sharp or curved.'],
    [{ endHead: "star" }, "arrow", 'endHead: unknown arrowhead "star" — use none, arrow, bar, circle, circle-outline, triangle, triangle-outline, diamond, diamond-outline.'],
    [{ link: 7 }, "rectangle", 'link: must be a string like "https://example.com/page", or null to remove the link.'],
    [{ link: "javascript:alert(1)" }, "rectangle", "link: Only web, mail and Terminal links are allowed. Use https://…, http://…, mailto:…, ?el=<element id> or /views/whiteboard/b/<board id>."],
    [{ link: "https://a.b/" + "x".repeat(2040) }, "rectangle", "link: Links can have at most 2048 characters."],
    [{ locked: false }, "rectangle", "locked: agents can lock elements but never unlock them — leave locked out; only the user can unlock."],
    [{ locked: "yes" }, "rectangle", "locked: must be true (agents can only lock elements)."],
    [{ x: 5 }, "arrow", "x: lines and arrows take their geometry from their ends — use from/fromPoint, to/toPoint and points."],
    [{ angle: 5 }, "frame", "angle: frames don't rotate."],
    [{ from: "abcdef" }, "line", "from: lines don't bind to elements — use an arrow, or fromPoint and toPoint for a line."],
    [{ to: "abcdef" }, "rectangle", "to: only arrows bind to elements — draw an arrow with to instead."],
    [{ points: [] }, "ellipse", "points: only lines and arrows take points — place an ellipse with x and y."],
    [{ fromPoint: [0, 0] }, "note", "fromPoint: only lines and arrows take fromPoint — place a note with x and y."],
    [{ startHead: "bar" }, "line", "startHead: lines have no startHead — use an arrow."],
    [{ arrowType: "sharp" }, "text", "arrowType: only arrows take arrowType."],
    [{ frame: "abcdef" }, "frame", "frame: frames don't nest."],
    [{ assetId: "ab" }, "rectangle", "assetId: only images take an assetId."],
    [{ text: "Hi" }, "rectangle", "text: unknown field — use label."],
    [{ rotation: 3 }, "rectangle", "rotation: unknown field — use angle (degrees)."],
    [{ customData: {} }, "rectangle", "customData: unknown field. Fields: label, x, y."],
    [{ version: 3 }, "rectangle", "version: unknown field — use nothing."],
  ];
  for (const [input, type, want] of rows) {
    const allowed = want.startsWith("customData") ? ["label", "x", "y"] : ALL;
    const hints = want.startsWith("version") ? { version: "use nothing" } : {};
    const linear = type === "arrow" || type === "line";
    const got = read(linear ? input : { ...input, y: 7 }, type, allowed, hints);
    assert.deepEqual(got.problems, [`element #1 · ${want}`], JSON.stringify(input).slice(0, 80));
    const field = Object.keys(input)[0];
    assert.equal(field in got.plan, false, `${field} left unset`);
    if (!linear) assert.equal(got.plan.y, 7, "the rest is read");
  }
  assert.equal(refusalFor("label", "rectangle"), null);
});

test("all problems of one element come together, in input order", () => {
  const got = read({ x: "a", style: { stroke: "none", glow: 1 }, width: -1, link: 4, id: "given" }, "rectangle");
  assert.deepEqual(got.problems.map((p) => p.split(":")[0]), [
    "element #1 · x", "element #1 · style.stroke", "element #1 · style.glow", "element #1 · width", "element #1 · link", "element #1 · id",
  ]);
});
