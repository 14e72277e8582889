// The AI element description's shared rules: problem format, id prefixes,
// palette and style words, and reading a board.
import assert from "node:assert/strict";
import { test } from "node:test";

import { AesError, Problems, formatProblem } from "./aes-errors.js";
import { IdIndex, resolveIdPrefix, shortIds } from "./id-prefix.js";
import { colorName, paletteColor } from "./palette.js";
import { newElementStyle, newLabelFont, parseStyle, restyle, styleWordsOf } from "./aes-style.js";
import { readArrowhead, arrowheadName, joinList, showValue } from "./aes-common.js";
import { recordsToAes } from "./aes-read.js";
import { parseRecord } from "../model/schema.js";

const pad = (p) => (p + "x".repeat(21)).slice(0, 21);
const rect = (id, extra = {}) => ({ id, type: "rectangle", x: 0, y: 0, width: 100, height: 50, roundness: { type: 3 }, ...extra });

test("problems format with their place and field, and one error holds them all", () => {
  const rows = [
    [{ message: "plain." }, "plain."],
    [{ ref: "a", id: "X", index: 0, field: "x", message: "bad." }, 'element "a" · x: bad.'],
    [{ id: "X", index: 3, field: "y", message: "bad." }, "element X · y: bad."],
    [{ index: 3, field: "y", message: "bad." }, "element #4 · y: bad."],
    [{ field: "ids", message: "bad." }, "ids: bad."],
  ];
  for (const [p, want] of rows) assert.equal(formatProblem(p), want);
  const c = new Problems();
  c.throwIfAny();
  c.add({ index: 0 }, "x", "one.");
  c.warn({ index: 0 }, "style.fill", "ignored.");
  assert.throws(() => c.throwIfAny(), (e) => e instanceof AesError && e.name === "AesError" && e.message === "element #1 · x: one.");
  c.add({ ref: "b" }, null, "two.");
  assert.throws(() => c.throwIfAny(), (e) => e.message === '2 problems:\n- element #1 · x: one.\n- two.' && e.problems.length === 2);
  assert.deepEqual(c.warnings, ["element #1 · style.fill: ignored."]);
  assert.equal(showValue("a"), "'a'");
  assert.equal(showValue(3), "3");
  assert.equal(showValue({ a: 1 }), '{"a":1}');
  assert.equal(joinList(["a", "b", "c"]), "a, b or c");
  assert.equal(joinList(["a", "b"], "and"), "a and b");
});

test("short ids and resolving prefixes", () => {
  const ids = ["abcdefG1", "abcdefG2", "abcxyz99", "qqqqqqqq"].map(pad);
  const short = shortIds(ids.map((id) => rect(id)));
  assert.equal(short.get(ids[0]), "abcdefG1", "shares seven characters with its neighbour");
  assert.equal(short.get(ids[2]), "abcxyz", "shares three: six are enough");
  assert.equal(short.get(ids[3]), "qqqqqq");
  const clash = shortIds([rect(pad("aaaaaaB")), rect(pad("aaaaaaC"))]);
  assert.deepEqual([...clash.values()], ["aaaaaaB", "aaaaaaC"]);
  const labelId = pad("labelxx");
  assert.equal(shortIds([{ id: labelId, type: "text", containerId: ids[0] }]).size, 0, "labels are not addressable");

  const five = ["mmmmmm1", "mmmmmm2", "mmmmmm3", "mmmmmm4", "mmmmmm5"].map(pad);
  const index = new IdIndex([...ids, ...five].map((id) => rect(id)).concat([{ id: pad("gone00"), type: "rectangle", isDeleted: true }]));
  const rows = [
    [ids[3], { id: ids[3] }],
    ["abcxyz", { id: ids[2] }],
    ["abc", { reason: "short", message: "Element id 'abc' is too short — use at least 6 characters." }],
    [7, { reason: "invalid", message: "Element ids are strings — use the id (or its first 6+ characters) from a board read." }],
    ["", { reason: "invalid", message: "Element ids are strings — use the id (or its first 6+ characters) from a board read." }],
    ["zzzzzz", { reason: "unknown", message: "Unknown element id 'zzzzzz' — read the board to get current ids." }],
    ["gone00", { reason: "unknown", message: "Unknown element id 'gone00' — read the board to get current ids." }],
    ["abcdefG9", { reason: "unknown", message: "Unknown element id 'abcdefG9' — did you mean 'abcdefG1'?", suggestion: "abcdefG1" }],
    ["mmmmmm", { reason: "ambiguous", message: `Element id 'mmmmmm' is ambiguous: it matches '${five[0]}', '${five[1]}', '${five[2]}' and 2 more — use more characters.` }],
    ["abcdef", { reason: "ambiguous", message: `Element id 'abcdef' is ambiguous: it matches '${ids[0]}' and '${ids[1]}' — use more characters.` }],
  ];
  for (const [prefix, want] of rows) assert.deepEqual(resolveIdPrefix(prefix, index), want, String(prefix));
});

test("palette words and colour names", () => {
  const rows = [
    ["blue", "stroke", "#1971c2"], ["blue", "fill", "#a5d8ff"], ["blue-light", "stroke", "#a5d8ff"],
    ["blue-dark", "fill", "#1971c2"], ["black", "fill", "#1e1e1e"], ["white", "stroke", "#ffffff"], ["purple", "fill", undefined],
  ];
  for (const [word, role, want] of rows) assert.equal(paletteColor(word, role), want, `${word} as ${role}`);
  const names = [
    ["#1971c2", "stroke", "blue"], ["#a5d8ff", "fill", "blue"], ["#a5d8ff", "stroke", "blue-light"],
    ["#1971c2", "fill", "blue-dark"], ["#e7f5ff", "fill", "#e7f5ff"], ["#1E1E1E", "stroke", "black"],
    ["transparent", "fill", "transparent"], ["#123456", "fill", "#123456"],
  ];
  for (const [color, role, want] of names) assert.equal(colorName(color, role), want, `${color} as ${role}`);
  const heads = [["Circle_Outline ", "circle_outline"], [null, null], ["null", null], ["ARROW", "arrow"]];
  for (const [word, want] of heads) assert.deepEqual(readArrowhead(word), { value: want });
  assert.equal(readArrowhead("star"), undefined);
  assert.equal(arrowheadName("triangle_outline"), "triangle-outline");
  assert.equal(arrowheadName(null), "none");
});

test("style objects: values, problems and warnings", () => {
  const colorHelp = "use a palette name (gray, red, pink, grape, violet, blue, cyan, teal, green, yellow, orange, bronze; add -light or -dark for a shade), black, white or #rrggbb";
  const rows = [
    [{ stroke: " Blue ", fill: "#ABC" }, "rectangle", { stroke: "#1971c2", fill: "#aabbcc" }, [], []],
    [{ fill: "none" }, "rectangle", { fill: "transparent" }, [], []],
    [{ stroke: "transparent" }, "rectangle", {}, ["style.stroke: a stroke can't be transparent — use opacity to fade an element."], []],
    [{ roughness: 1 }, "rectangle", {}, ["style.roughness: unknown style key — did you mean 'sloppiness'? Style keys: stroke, fill, fillStyle, strokeWidth, strokeStyle, sloppiness, edges, opacity, font, fontSize, align."], []],
    [{ shadow: 1 }, "rectangle", {}, ["style.shadow: unknown style key. Style keys: stroke, fill, fillStyle, strokeWidth, strokeStyle, sloppiness, edges, opacity, font, fontSize, align."], []],
    [{ fill: "mauve" }, "note", {}, [`style.fill: unknown color 'mauve' — ${colorHelp}, or transparent.`], []],
    [{ stroke: 5 }, "text", {}, [`style.stroke: unknown color 5 — ${colorHelp}.`], []],
    [{ strokeWidth: "bold", sloppiness: 0, opacity: 49.5 }, "ellipse", { strokeWidth: 2, sloppiness: 0, opacity: 50 }, [], []],
    [{ strokeWidth: 3 }, "ellipse", {}, ["style.strokeWidth: unknown value 3 — use thin (1), bold (2) or extra-bold (4)."], []],
    [{ sloppiness: "wild" }, "ellipse", {}, ["style.sloppiness: unknown value 'wild' — use architect (0), artist (1) or cartoonist (2)."], []],
    [{ opacity: 101 }, "ellipse", {}, ["style.opacity: must be a number from 0 to 100, got 101."], []],
    [{ fontSize: "xxl" }, "text", {}, ["style.fontSize: unknown value 'xxl' — use s (16), m (20), l (28), xl (36) or a number from 1 to 512."], []],
    [{ fontSize: "xl", font: "code", align: "right" }, "text", { fontSize: 36, font: "code", align: "right" }, [], []],
    [{ edges: "soft" }, "rectangle", {}, ["style.edges: unknown value 'soft' — use sharp or round."], []],
    [{ fillStyle: "dots" }, "rectangle", {}, ["style.fillStyle: unknown value 'dots' — use hachure, cross-hatch, solid or zigzag."], []],
    [{ fill: "red", font: "normal" }, "line", { fill: "#ffc9c9", font: "normal" }, [], ["style.font: doesn't apply to line elements; ignored."]],
  ];
  for (const [style, type, want, problems, warnings] of rows) {
    const c = new Problems();
    assert.deepEqual(parseStyle(style, type, c, {}), want, JSON.stringify(style));
    assert.deepEqual(c.problems.map(formatProblem), problems, JSON.stringify(style));
    assert.deepEqual(c.warnings, warnings, JSON.stringify(style));
  }
  const c = new Problems();
  parseStyle("blue", "rectangle", c, { index: 1 });
  assert.equal(formatProblem(c.problems[0]), 'element #2 · style: style must be an object like {"stroke": "blue", "fill": "blue-light"}.');
});

test("style of new and restyled elements", () => {
  assert.deepEqual(newElementStyle({}, "rectangle"), {
    strokeColor: "#1e1e1e", backgroundColor: "transparent", fillStyle: "solid", strokeWidth: 2, strokeStyle: "solid",
    roughness: 1, roundness: { type: 3 }, opacity: 100,
  });
  const rows = [
    [{}, "diamond", {}, { roundness: { type: 2 } }],
    [{}, "ellipse", {}, { roundness: null }],
    [{}, "rectangle", { roundness: null }, { roundness: null }],
    [{ edges: "round" }, "rectangle", { roundness: null }, { roundness: { type: 3 } }],
    [{}, "rectangle", { edges: "sharp", strokeColor: "#e03131" }, { roundness: null, strokeColor: "#e03131" }],
    [{ fill: "#ffc9c9" }, "text", {}, { backgroundColor: "transparent" }],
    [{ strokeStyle: "dashed" }, "text", { strokeStyle: "dotted" }, { strokeStyle: "solid" }],
    [{}, "note", { noteBackground: "#b2f2bb", fillStyle: "hachure" }, { backgroundColor: "#b2f2bb", fillStyle: "solid" }],
    [{ fill: "#ffc9c9" }, "note", { noteBackground: "#b2f2bb" }, { backgroundColor: "#ffc9c9" }],
    [{}, "note", {}, { backgroundColor: "#ffdf6b" }],
  ];
  for (const [values, type, current, want] of rows) {
    const got = newElementStyle(values, type, current);
    for (const key of Object.keys(want)) assert.deepEqual(got[key], want[key], `${type} ${JSON.stringify(values)} ${key}`);
  }
  assert.deepEqual(newLabelFont({}, true, { textAlign: "right" }), { fontFamily: "hand", fontSize: 20, textAlign: "right", lineHeight: 1.25 });
  assert.equal(newLabelFont({}, false, { textAlign: "right" }).textAlign, "center");
  assert.deepEqual(restyle({ stroke: "#e03131", fontSize: 36, fill: "#ffc9c9", edges: "sharp" }, "note"), {
    element: { strokeColor: "#e03131", backgroundColor: "#ffc9c9", roundness: null },
    label: { strokeColor: "#e03131", baseFontSize: 36 },
  });
  assert.deepEqual(restyle({ fontSize: 16, font: "normal", fill: "#ffc9c9" }, "arrow").label, { fontFamily: "normal", lineHeight: 1.25, baseFontSize: 16, fontSize: 16 });
  assert.deepEqual(restyle({ fontSize: 16, font: "normal", fill: "#ffc9c9" }, "arrow").element, {});
});

test("style words read back", () => {
  const rows = [
    [rect("r", { strokeColor: "#1971c2", backgroundColor: "#a5d8ff" }), undefined, { stroke: "blue", fill: "blue" }],
    [rect("r", { backgroundColor: "#e7f5ff", roundness: null }), undefined, { fill: "#e7f5ff", edges: "sharp" }],
    [rect("r", { backgroundColor: "#ffc9c9", fillStyle: "hachure", strokeWidth: 4, roughness: 0, opacity: 40 }), undefined,
      { fill: "red", fillStyle: "hachure", strokeWidth: "extra-bold", sloppiness: "architect", opacity: 40 }],
    [rect("r", { fillStyle: "hachure", strokeWidth: 3 }), undefined, { strokeWidth: 3 }],
    [{ type: "note", strokeColor: "#1e1e1e", backgroundColor: "#ffdf6b", roughness: 1, roundness: { type: 3 }, opacity: 100 },
      { fontFamily: "hand", fontSize: 20, baseFontSize: 28, textAlign: "center" }, {}],
    [{ type: "note", strokeColor: "#1e1e1e", backgroundColor: "#ffdf6b", roughness: 1, roundness: { type: 3 }, opacity: 100 },
      { fontFamily: "normal", fontSize: 28, baseFontSize: 36, textAlign: "left" }, { font: "normal", fontSize: "xl", align: "left" }],
    [parseRecord({ type: "text", fontSize: 24, textAlign: "left" }), undefined, { fontSize: 24 }],
    [parseRecord({ type: "text", textAlign: "center", strokeColor: "#e8590c" }), undefined, { stroke: "orange", align: "center" }],
    [parseRecord({ type: "frame", strokeColor: "#bbb" }), undefined, {}],
  ];
  for (const [record, label, want] of rows) assert.deepEqual(styleWordsOf(parseRecord(record), label), want, JSON.stringify(record));
});

test("reading a board", () => {
  const a = pad("rectA1"), b = pad("rectB1"), f = pad("frame1"), t = pad("text01"), l = pad("label1");
  const board = [
    rect(a, { x: 10.456, y: -3, strokeColor: "#1971c2", backgroundColor: "#a5d8ff", index: "a1", frameId: f, groupIds: ["inner", "outer"], link: "https://x.org", locked: true }),
    { id: l, type: "text", containerId: a, text: "Wrapped\nlabel", originalText: "Wrapped label", textAlign: "center", fontSize: 20, index: "a2" },
    rect(b, { x: 300, index: "a0", angle: Math.PI / 2, frameId: pad("noframe") }),
    { id: f, type: "frame", name: "Area", x: 0, y: 0, width: 800, height: 600, index: "Zz" },
    { id: t, type: "text", text: "free", autoResize: true, x: 5, y: 6, width: 40, height: 25, index: "a3" },
    { id: pad("text02"), type: "text", text: "fixed", originalText: "", autoResize: false, x: 5, y: 6, width: 40, height: 25, index: "a4" },
    { id: pad("arrow1"), type: "arrow", x: 110, y: 25, points: [[0, 0], [50, 10], [190, 0]], startBinding: { elementId: a }, endBinding: { elementId: b },
      endArrowhead: "arrow", startArrowhead: "circle_outline", roundness: { type: 2 }, index: "a5" },
    { id: pad("arrow2"), type: "arrow", x: 0, y: 0, points: [[0, 0], [100, 0]], startBinding: null, endBinding: { elementId: pad("deleted") }, endArrowhead: null, elbowed: true, index: "a6" },
    { id: pad("deleted"), type: "rectangle", isDeleted: true, index: "a7" },
    { id: pad("line01"), type: "line", x: 0, y: 0, points: [[0, 0], [100, 0]], angle: Math.PI, startBinding: { elementId: l }, index: "a8", roundness: { type: 2 } },
  ];
  const els = recordsToAes(board, { shortIds: true });
  assert.deepEqual(els.map((e) => e.id), ["frame1", "rectB1", "rectA1", "text01", "text02", "arrow1", "arrow2", "line01"]);
  const byId = Object.fromEntries(els.map((e) => [e.id, e]));
  assert.deepEqual(byId.rectA1, {
    id: "rectA1", type: "rectangle", label: "Wrapped label", x: 10.46, y: -3, width: 100, height: 50, style: { stroke: "blue", fill: "blue" },
    frame: "frame1", group: "inner", link: "https://x.org", locked: true,
  });
  assert.deepEqual(Object.keys(byId.rectA1), ["id", "type", "label", "x", "y", "width", "height", "style", "frame", "group", "link", "locked"]);
  assert.deepEqual(byId.rectB1, { id: "rectB1", type: "rectangle", x: 300, y: 0, width: 100, height: 50, angle: 90 });
  assert.deepEqual(byId.frame1, { id: "frame1", type: "frame", label: "Area", x: 0, y: 0, width: 800, height: 600 });
  assert.deepEqual(byId.text01, { id: "text01", type: "text", label: "free", x: 5, y: 6 });
  assert.deepEqual(byId.text02, { id: "text02", type: "text", label: "fixed", x: 5, y: 6, width: 40 });
  assert.deepEqual(byId.arrow1, { id: "arrow1", type: "arrow", from: "rectA1", to: "rectB1", points: [{ x: 160, y: 35 }], arrowType: "curved", startHead: "circle-outline" });
  assert.deepEqual(byId.arrow2, { id: "arrow2", type: "arrow", fromPoint: { x: 0, y: 0 }, toPoint: { x: 100, y: 0 }, arrowType: "elbow", endHead: "none" });
  assert.deepEqual(byId.line01, { id: "line01", type: "line", angle: 180, fromPoint: { x: 100, y: 0 }, toPoint: { x: 0, y: 0 } });
  const full = recordsToAes(board, { ids: [a, pad("deleted"), l] });
  assert.deepEqual(full.map((e) => e.id), [a], "only the named, addressable elements");
  assert.equal(recordsToAes([rect(b, { angle: 2 * Math.PI - 1e-9 })])[0].angle, undefined, "360 shows as 0");
});
