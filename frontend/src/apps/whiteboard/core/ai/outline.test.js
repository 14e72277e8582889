// Outline, summary, find and lint of boards built for each case.
import assert from "node:assert/strict";
import { test } from "node:test";

import { formatOutline, formatSummary, grouped, quote } from "./outline.js";
import { findElements } from "./find.js";
import { contrastRatio, hexChannels, lintBoard } from "./lint.js";
import { parseRecord } from "../model/schema.js";

const pad = (p) => (p + "x".repeat(21)).slice(0, 21);
const rect = (id, x, y, w = 100, h = 50, extra = {}) => parseRecord({ id: pad(id), type: "rectangle", x, y, width: w, height: h, index: "a1", ...extra });
const label = (id, container, text, extra = {}) =>
  parseRecord({ id: pad(id), type: "text", containerId: pad(container), text, originalText: text, x: 0, y: 0, width: 10, height: 10, index: "a2", ...extra });
const BOARD = { id: "B1", name: "Plan", rev: 7 };

test("outline groups by frame and shows connections on their start", () => {
  const f = parseRecord({ id: pad("frame1"), type: "frame", name: "Flow", x: 0, y: 0, width: 400, height: 200, index: "a0" });
  const a = rect("rectA1", 40, 40, 100, 50, { frameId: f.id, strokeColor: "#1971c2" });
  const b = rect("rectB1", 240, 40, 100, 50, { frameId: f.id, locked: true });
  const arrow = parseRecord({ id: pad("arrow1"), type: "arrow", x: 145, y: 65, points: [[0, 0], [90, 0]], frameId: f.id, index: "a3",
    startBinding: { elementId: a.id }, endBinding: { elementId: b.id } });
  const out = formatOutline(BOARD, [f, a, b, arrow, label("lab001", "rectA1", "Start\nhere")]);
  assert.equal(out.text, [
    'Board "Plan" (id B1) · 4 elements · bounds (0,0)–(400,200) · rev 7',
    'Frame "Flow" [frame1] (0,0 400×200)',
    '  rectangle [rectA1] "Start⏎here" (40,40 100×50) blue → [rectB1]',
    "  rectangle [rectB1] (240,40 100×50)",
    "Locked: [rectB1]",
  ].join("\n"));
  assert.deepEqual([out.truncated, out.total, out.shown], [false, 4, 4]);
});

test("outline limits, cuts and selections", () => {
  const three = [rect("rect01", 0, 0), rect("rect02", 200, 0), rect("rect03", 400, 0)];
  const out = formatOutline(BOARD, three, { maxElements: 2 });
  const lines = out.text.split("\n");
  assert.equal(lines.length, 4);
  assert.equal(lines[3], "… 1 more elements not shown. Read one frame at a time (frameId) or a region.");
  assert.deepEqual([out.truncated, out.total, out.shown], [true, 3, 2]);
  assert.equal(quote("x".repeat(61)), JSON.stringify("x".repeat(60) + "…"));
  assert.equal(quote("x".repeat(60)), JSON.stringify("x".repeat(60)));
  assert.equal(quote("a\r\nb\rc\"d"), '"a⏎b⏎c\\"d"');
  assert.deepEqual([grouped(12345), grouped(999), grouped(1234567)], ["12 345", "999", "1 234 567"]);
  const region = formatOutline(BOARD, three, { region: { x: 310, y: 0, width: 90, height: 10 } });
  assert.equal(region.total, 1, "touching edges count");
  const pick = formatOutline(BOARD, three, { elementIds: ["rect02"] });
  assert.match(pick.text, /\nrectangle \[rect02\]/);
  assert.throws(() => formatOutline(BOARD, three, { elementIds: ["rect02", "nope"] }),
    (e) => e.name === "AesError" && e.problems[0].field === "elementIds[1]" && e.message.startsWith("elementIds[1]: Element id 'nope' is too short"));
  assert.throws(() => formatOutline(BOARD, three, { frameId: "rect0" }), (e) => e.problems[0].field === "frameId");
  // Reading order: rows by top within half a height, then left.
  const rows = formatOutline(BOARD, [rect("low001", 0, 20), rect("high01", 300, 0), rect("next01", 0, 200)]).text.split("\n").slice(1);
  assert.deepEqual(rows.map((l) => l.split(" ")[1]), ["[low001]", "[high01]", "[next01]"]);
});

test("summary", () => {
  const f = parseRecord({ id: pad("frame1"), type: "frame", name: "F", x: 0, y: 0, width: 10, height: 10 });
  const text = formatSummary({ ...BOARD, tags: ["a", "b"], updatedAt: 0, lastActor: "agent:x" },
    [rect("rect01", 0, 0, 5, 5, { frameId: f.id }), f, parseRecord({ id: pad("note01"), type: "note" }), { id: pad("odd001"), type: "zeta" }]).text;
  assert.equal(text, [
    'Board "Plan" (id B1) · 4 elements · bounds (0,0)–(100,100) · rev 7',
    "Elements: rectangle 1, frame 1, note 1, zeta 1",
    'Frame "F" [frame1] (0,0 10×10) · 1 element',
    "Tags: a, b",
    "Last change: 1970-01-01T00:00:00.000Z by agent:x",
  ].join("\n"));
  assert.equal(formatSummary(BOARD, []).text, 'Board "Plan" (id B1) · 0 elements · rev 7\nElements: none');
});

test("find folds case and blanks", () => {
  const board = [rect("rect01", 0, 0), label("lab001", "rect01", "Payment  Service API"), rect("rect02", 0, 100), label("lab002", "rect02", "other")];
  const got = findElements(board, { text: "  payment   SERVICE " });
  assert.deepEqual([got.ids, got.total, got.truncated], [[pad("rect01")], 1, false]);
  assert.equal(got.lines[0], 'rectangle [rect01] "Payment  Service API" (0,0 100×50)');
  assert.equal(findElements(board, {}).total, 2);
  assert.equal(findElements(board, { type: "ellipse" }).total, 0);
  assert.throws(() => findElements(board, { type: "box" }), (e) => e.message === "type: unknown type 'box' — use rectangle, diamond, ellipse, text, arrow, line, freedraw, image, frame, note or candle.");
});

test("lint checks", () => {
  const kinds = (records, options) => lintBoard(records, options).issues.map((i) => [i.kind, i.message]);
  const big = rect("big001", 0, 0, 200, 200, { index: "a0" });
  const small = rect("small1", 50, 50, 40, 40, { index: "a1" });
  assert.deepEqual(kinds([big, small]), [], "a backdrop below is not an overlap");
  assert.deepEqual(kinds([big, { ...small, index: "Zz" }]), [["overlap", "[big001] and [small1] overlap by 100 % of the smaller one."]]);
  assert.deepEqual(kinds([rect("aaaaaa", 0, 0, 100, 100), rect("bbbbbb", 95, 0, 100, 100)]), [], "5 % overlap");
  const rows = [
    ["#ced4da", "#ffffff", false], ["#868e96", "#ffffff", true], ["#1e1e1e", "#ffdf6b", true], ["#ffffff", "#fff", false],
  ];
  for (const [fg, bg, passes] of rows) assert.equal(contrastRatio(hexChannels(fg), hexChannels(bg)) >= 3, passes, `${fg} on ${bg}`);
  assert.equal(hexChannels("#ced4da80").join(), "206,212,218");
  const free = parseRecord({ id: pad("text01"), type: "text", text: "pale", strokeColor: "#ced4da", x: 0, y: 0, width: 40, height: 20, fontSize: 10 });
  assert.deepEqual(kinds([free]), [
    ["small-text", "[text01] has text of size 10, too small to read at 100 %."],
    ["low-contrast", "The text of [text01] has a contrast of 1.5:1 against the board background #ffffff."],
  ]);
  const note = parseRecord({ id: pad("note01"), type: "note", x: 0, y: 0, width: 250, height: 250 });
  assert.deepEqual(kinds([note, label("lab001", "note01", "ok", { x: 20, y: 20 })]), [], "black on the note fill passes");
  const tight = rect("tight1", 0, 0, 50, 30);
  assert.deepEqual(kinds([tight, label("lab002", "tight1", "long label", { width: 80, height: 25 })]),
    [["label-overflow", "The label of [tight1] doesn't fit: it needs 80×25, the inside is 40×20."]]);
  const arrow = parseRecord({ id: pad("arrow1"), type: "arrow", x: -200, y: 25, points: [[0, 0], [188, 0]] });
  assert.deepEqual(kinds([rect("target", 0, 0), arrow]), [["dangling-arrow", "The end of arrow [arrow1] is 12 units from [target] but not bound to it."]]);
  const f = parseRecord({ id: pad("frame1"), type: "frame", x: 0, y: 0, width: 100, height: 100 });
  assert.deepEqual(kinds([f, rect("inside", 10, 10, 80, 80, { frameId: f.id }), rect("poking", 50, 50, 80, 30, { frameId: f.id })]).filter(([k]) => k === "outside-frame"),
    [["outside-frame", "[poking] reaches outside its frame [frame1]."]]);
  const far = [rect("near01", 0, 0), rect("near02", 200, 0), rect("far001", 6300, 0)];
  assert.deepEqual(kinds(far), [["far-away", "[far001] is 6 000 units away from the rest of the board."]]);
  assert.deepEqual(kinds([rect("alone1", 6300, 0)]), []);
  assert.deepEqual(kinds(far, { elementIds: ["near01"] }), [], "only elements in scope are reported");
});

test("the spatial index finds the same overlaps as every pair", () => {
  let s = 99;
  const draw = () => (s = (s * 16807) % 2147483647) / 2147483647;
  const board = Array.from({ length: 400 }, (_, i) =>
    rect(`r${String(i).padStart(5, "0")}`, Math.round(draw() * 3000), Math.round(draw() * 3000), 20 + Math.round(draw() * 200), 20 + Math.round(draw() * 200), { index: `a${i % 10}` }));
  const fast = lintBoard(board, {}).issues.filter((i) => i.kind === "overlap");
  const slow = lintBoard(board, { pairwise: true }).issues.filter((i) => i.kind === "overlap");
  assert.ok(fast.length > 20, `${fast.length} overlaps`);
  assert.deepEqual(fast, slow);
  const scoped = { elementIds: board.slice(0, 50).map((r) => r.id) };
  assert.deepEqual(lintBoard(board, scoped).issues, lintBoard(board, { ...scoped, pairwise: true }).issues);
});
