// Creating elements from AES: problems all at once, references, sizing,
// arrows, placement modes, frames and z-order.
import assert from "node:assert/strict";
import { test } from "node:test";

import { aesToRecords } from "./aes-create.js";
import { makeRunEnv } from "../model/edit-set.js";
import { idMakerFrom, seededRandom } from "../model/ids.js";
import { parseRecord } from "../model/schema.js";
import { validateRecord } from "../model/validate.js";
import { getElementBounds } from "../geometry/bounds.js";

const pad = (p) => (p + "x".repeat(21)).slice(0, 21);
const ASSET = "a".repeat(64);

function create(elements, ctx = {}) {
  const random = seededRandom(ctx.seed ?? 7);
  const full = { now: 1000, actor: "agent:t", ...ctx, random, newId: idMakerFrom(random) };
  return aesToRecords(elements, full, makeRunEnv(full));
}

function failure(elements, ctx) {
  try {
    create(elements, ctx);
  } catch (e) {
    assert.equal(e.name, "AesError", e.stack);
    return e;
  }
  assert.fail("expected an AesError");
}

const existing = (id, extra = {}) => parseRecord({ id: pad(id), type: "rectangle", x: 0, y: 0, width: 100, height: 50, version: 1, index: "a5", ...extra });

test("problems of a call come together in input order", () => {
  const e = failure([
    { type: "box" }, 5, { type: "rectangle", x: 5 }, { type: "arrow", from: "nope12" }, { type: "text" }, { type: "note", style: { fill: "none" } },
    { type: "frame", width: 10 }, { type: "image" }, { type: "chart" }, { type: "rectangle", id: "mine", ref: "" }, { type: "line", fromPoint: [0, 0] },
    { type: "rectangle", customData: { a: 1 } },
  ]);
  assert.deepEqual(e.problems.map((p) => [p.index, p.field, p.message]), [
    [0, "type", "unknown type 'box' — did you mean 'rectangle'?"],
    [undefined, undefined, 'Element #2 must be an object like {"type": "rectangle", "label": "API"}.'],
    [2, "y", "give both x and y, or neither to let the board place the element."],
    [3, "to", 'an arrow needs its end: to (a ref or element id) or toPoint (use {"x": 100, "y": 200}).'],
    [4, "label", "a text element needs its text in label."],
    [5, "style.fill", "notes are never transparent — pick a color like yellow-light or green-light."],
    [6, "height", "give a frame both width and height, or neither to fit it around its elements."],
    [7, "assetId", "an image needs the assetId of an uploaded image (whiteboard_request_upload_url)."],
    [7, "width", "the image's natural size is unknown — give width and height."],
    [7, "height", "the image's natural size is unknown — give width and height."],
    [8, "type", "chart elements arrive in a later version."],
    [9, "id", "unknown field — ids are assigned when elements are created; name an element with ref and use the ref in other elements of this call."],
    [9, "ref", 'must be a non-empty string of at most 100 characters, like "api".'],
    [10, "toPoint", 'a line needs both ends: fromPoint and toPoint (use {"x": 100, "y": 200}).'],
    [11, "customData", "unknown field. Fields: ref, type, label, x, y, width, height, angle, style, from, to, fromPoint, toPoint, points, arrowType, startHead, endHead, frame, group, link, locked, assetId."],
    [3, "from", "'nope12' is neither a ref in this call nor an element id on the board."],
  ]);
  assert.match(e.message, /^16 problems:\n- element #1 · type: unknown type 'box'/);
});

test("limits stop a call before any work", () => {
  const many = Array.from({ length: 201 }, () => ({ type: "rectangle" }));
  assert.equal(failure(many).message, "A call can create at most 200 elements, got 201 — split them into several calls.");
  assert.equal(failure(many.slice(0, 4), { maxElements: 3 }).message, "A call can create at most 3 elements, got 4 — split them into several calls.");
  assert.equal(failure([]).message, 'elements must be a non-empty array of AES elements, like [{"type": "rectangle", "label": "API"}].');
});

test("references, bind targets and locks", () => {
  const board = [existing("rect01"), existing("locked", { locked: true }), parseRecord({ id: pad("line01"), type: "line", version: 1 }),
    existing("dupaaa1"), existing("dupaaa2")];
  const rows = [
    [[{ type: "arrow", from: "locked", toPoint: [0, 0] }], [null, "Element " + pad("locked") + " is locked. Ask the user to unlock it."]],
    [[{ type: "arrow", from: "line01", toPoint: [0, 0] }], ["from", "'line01' is a line — arrows bind to rectangles, diamonds, ellipses, notes, text, images and frames."]],
    [[{ type: "rectangle", frame: "rect01" }], ["frame", "'rect01' is a rectangle, not a frame."]],
    [[{ type: "arrow", from: "dupaaa", toPoint: [0, 0] }], ["from", `Element id 'dupaaa' is ambiguous: it matches '${pad("dupaaa1")}' and '${pad("dupaaa2")}' — use more characters.`]],
    [[{ ref: "a", type: "rectangle" }, { type: "arrow", from: "rect0z", to: "a" }], ["from", "'rect0z' is neither a ref in this call nor an element id on the board — did you mean 'rect01'? Refs in this call: a."]],
    [[{ ref: "a", type: "rectangle" }, { ref: "a", type: "ellipse" }], ["ref", "'a' is already the ref of element #1 — refs must be unique in a call."]],
    [[{ ref: "a", type: "rectangle" }, { type: "arrow", from: "a", to: "a" }], ["to", "from and to are the same element — add points to route the arrow around it."]],
  ];
  for (const [elements, want] of rows) {
    const e = failure(elements, { existing: board });
    assert.deepEqual([e.problems[0].field ?? null, e.problems[0].message], want, JSON.stringify(elements));
  }
});

test("shapes, text, notes and images are sized", () => {
  const r = create([
    { type: "rectangle" }, { type: "rectangle", label: "A rather long label that must wrap over several lines of the shape it names" },
    { type: "text", label: "one two three four five six", width: 100 }, { type: "text", label: "free" },
    { type: "note" }, { type: "image", assetId: ASSET }, { type: "image", assetId: ASSET, width: 400 },
  ], { assets: { [ASSET]: { width: 1600, height: 1200 } } });
  const [plain, labelled, labelledText, wrapped, free, note, noteLabel, image, image2] = r.records;
  assert.deepEqual([plain.width, plain.height], [120, 60]);
  assert.equal(labelledText.containerId, labelled.id);
  assert.ok(labelled.width <= 280 && labelled.width >= 120 && labelled.height > 60, `${labelled.width} × ${labelled.height}`);
  assert.equal(wrapped.width, 100);
  assert.equal(wrapped.autoResize, false);
  assert.ok(wrapped.text.includes("\n"), "wrapped to the given width");
  assert.equal(free.autoResize, true);
  assert.deepEqual([note.width, note.height, note.baseHeight, noteLabel.text, noteLabel.containerId], [250, 250, 250, "", note.id]);
  assert.deepEqual([image.width, image.height, image.status], [800, 600, "saved"]);
  assert.deepEqual([image2.width, image2.height], [400, 300]);
  assert.equal(r.records.length, 9);
  assert.deepEqual(r.records.map((x) => x.index), ["a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8"]);
  for (const rec of r.records) assert.equal(validateRecord(rec), null);
  const e = failure([{ type: "image", assetId: "b".repeat(64) }], { assets: { [ASSET]: { width: 1, height: 1 } } });
  assert.equal(e.problems[0].message, "no uploaded image has this id — upload it first (whiteboard_request_upload_url) or use an image already on one of your boards.");
});

test("arrows bind, route 5 short of outlines and are listed by their targets", () => {
  const board = [existing("exist1", { x: 500, y: 0, width: 100, height: 60 })];
  const r = create([{ ref: "a", type: "rectangle", x: 0, y: 0 }, { type: "arrow", from: "a", to: "exist1", label: "go" }], { existing: board });
  const [rect, arrow, label, changed] = r.records;
  assert.equal(arrow.startBinding.elementId, rect.id);
  assert.deepEqual(arrow.endBinding, { elementId: board[0].id, fixedPoint: [0.5, 0.5], mode: "orbit" });
  assert.deepEqual([arrow.x, arrow.x + arrow.points[1][0]], [125, 495]);
  assert.deepEqual(rect.boundElements, [{ id: arrow.id, type: "arrow" }]);
  assert.equal(changed.id, board[0].id);
  assert.equal(changed.version, 2);
  assert.deepEqual(changed.boundElements, [{ id: arrow.id, type: "arrow" }]);
  assert.equal(label.containerId, arrow.id);
  assert.deepEqual(r.refMap, { a: rect.id });
  assert.deepEqual(r.ids, [rect.id, arrow.id]);
  assert.equal(arrow.index > board[0].index, true, "above the board");
});

test("placement modes", () => {
  const two = create([{ type: "rectangle" }, { type: "rectangle" }]).records;
  assert.deepEqual(two.map((x) => [x.x, x.y]), [[0, 0], [160, 0]]);
  const board = [existing("cont01", { x: 300, y: 10, width: 200, height: 100 })];
  assert.deepEqual([create([{ type: "rectangle" }], { existing: board }).records[0].x], [620]);
  const rows = [
    [{ mode: "near", anchor: "cont01" }, [580, 10]],
    // gap 0 is closer than the clearance to the anchor: the block jumps 21 past it.
    [{ mode: "near", anchor: "cont01", side: "below", gap: 0 }, [300, 131]],
    [{ mode: "near", anchor: "cont01", side: "left" }, [100, 10]],
    [{ mode: "near", anchor: "cont01", side: "above" }, [300, -130]],
    [{ mode: "viewport", viewport: { x: 1000, y: 1000, width: 200, height: 100 } }, [1040, 1020]],
    [{ mode: "viewport" }, [620, 10]],
  ];
  for (const [placement, want] of rows) {
    const got = create([{ type: "rectangle" }], { existing: board, placement }).records[0];
    assert.deepEqual([got.x, got.y], want, JSON.stringify(placement));
  }
  const frame = parseRecord({ id: pad("frame1"), type: "frame", x: 1000, y: 0, width: 100, height: 100, version: 1, index: "a1" });
  const inside = create([{ type: "rectangle" }], { existing: [frame], placement: { mode: "inside-frame", anchor: "frame1" } });
  assert.deepEqual([inside.records[0].x, inside.records[0].y, inside.records[0].frameId], [1040, 40, frame.id]);
  assert.deepEqual([inside.records[1].width, inside.records[1].height], [200, 140], "the frame grew");
  const problems = [
    ["x", { mode: "teleport" }, "placement.mode: unknown mode 'teleport' — use auto, absolute, near, inside-frame or viewport."],
    ["x", { mode: "near" }, "placement.anchor: is required for mode near — use an element id from a board read."],
    ["x", { mode: "inside-frame", anchor: "cont01" }, "placement.anchor: 'cont01' is a rectangle, not a frame."],
    ["x", { mode: "near", anchor: "cont01", side: "up", gap: -1 }, "placement.side: unknown side 'up' — use right, below, left or above."],
    ["x", "auto", 'placement: must be an object like {"mode": "auto"}.'],
    ["x", { mode: "absolute" }, "element #1 · x: placement is absolute — give x and y."],
  ];
  for (const [, placement, want] of problems) {
    const e = failure([{ type: "rectangle" }], { existing: [...board, frame], placement });
    assert.equal(e.message.split("\n").find((l) => l.includes(want.split(":")[0])) ?? e.message, e.problems.length > 1 ? `- ${want}` : want);
  }
});

test("frames fit around their elements", () => {
  const r = create([{ ref: "f", type: "frame", label: "Area" }, { type: "rectangle", frame: "f" }, { type: "ellipse", frame: "f" }]);
  const [frame, a, b] = r.records;
  assert.equal(a.frameId, frame.id);
  const bb = [getElementBounds(a), getElementBounds(b)];
  assert.deepEqual([frame.x, frame.y], [bb[0][0] - 40, bb[0][1] - 40]);
  assert.deepEqual([frame.width, frame.height], [bb[1][2] - bb[0][0] + 80, bb[0][3] - bb[0][1] + 80]);
  assert.equal(frame.name, "Area");
  assert.equal(frame.strokeColor, "#bbb");
  const empty = create([{ type: "frame" }]).records[0];
  assert.deepEqual([empty.width, empty.height], [400, 300]);
});

test("seeded calls repeat exactly and groups share one id", () => {
  const els = [{ type: "rectangle", group: "g" }, { type: "ellipse", group: "g" }, { type: "diamond", group: "h" }];
  const a = create(els, { seed: 42 });
  assert.deepEqual(create(els, { seed: 42 }), a);
  assert.equal(a.records[0].groupIds[0], a.records[1].groupIds[0]);
  assert.notEqual(a.records[0].groupIds[0], a.records[2].groupIds[0]);
});
