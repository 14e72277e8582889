// Arranging: align, distribute, group, ungroup, layout and tidy.
import assert from "node:assert/strict";
import { test } from "node:test";

import { arrangeElements } from "./arrange.js";
import { aesToRecords } from "./aes-create.js";
import { makeRunEnv } from "../model/edit-set.js";
import { idMakerFrom, seededRandom } from "../model/ids.js";
import { parseRecord } from "../model/schema.js";

const pad = (p) => (p + "x".repeat(21)).slice(0, 21);
const rect = (id, x, y, extra = {}) => parseRecord({ id: pad(id), type: "rectangle", x, y, width: 100, height: 50, version: 1, index: "a1", ...extra });

function arrange(records, input, seed = 4) {
  const random = seededRandom(seed);
  const ctx = { now: 3, actor: "agent:a", existing: records, random, newId: idMakerFrom(random) };
  return arrangeElements(input, ctx, makeRunEnv(ctx));
}

function failure(records, input) {
  try {
    arrange(records, input);
  } catch (e) {
    assert.equal(e.name, "AesError", e.stack);
    return e;
  }
  assert.fail("expected an AesError");
}

const xOf = (out, id) => out.records.find((r) => r.id === pad(id))?.x;

test("align and distribute, groups as one unit", () => {
  const three = [rect("r10", 10, 0), rect("r40", 40, 100), rect("r100", 100, 200)];
  const left = arrange(three, { ids: ["r10xxx", "r40xxx", "r100xx"], action: "align-left" });
  assert.deepEqual(left.records.map((r) => [r.id, r.x]), [[pad("r40"), 10], [pad("r100"), 10]], "the one at 10 gives no record");
  assert.deepEqual(left.bounds, [10, 0, 110, 250]);
  const grouped = [rect("solo01", 0, 0), rect("gm0001", 300, 100, { groupIds: ["g"] }), rect("gm0002", 500, 100, { groupIds: ["g"] })];
  const centre = arrange(grouped, { ids: ["solo01", "gm0001"], action: "align-center" });
  // span 0..600, centre 300: solo moves to 250, the group's union (300..600) to 150..450.
  assert.deepEqual([xOf(centre, "solo01"), xOf(centre, "gm0001"), xOf(centre, "gm0002")], [250, 150, 350]);
  const rows = [
    ["align-right", "x", [[pad("r10"), 40]]],
    ["align-center", "x", [[pad("r10"), 25], [pad("r40"), 25]]],
    ["align-bottom", "y", [[pad("r10"), 100]]],
    ["align-middle", "y", [[pad("r10"), 50], [pad("r40"), 50]]],
  ];
  for (const [action, axis, want] of rows) {
    assert.deepEqual(arrange(three, { ids: ["r10xxx", "r40xxx"], action }).records.map((r) => [r.id, r[axis]]), want, action);
  }
  const spread = arrange([rect("d1", 0, 0), rect("d2", 120, 0), rect("d3", 400, 0)], { ids: ["d1xxxx", "d2xxxx", "d3xxxx"], action: "distribute-h" });
  assert.deepEqual(spread.records.map((r) => [r.id, r.x]), [[pad("d2"), 200]]);
  assert.equal(failure(three.slice(0, 2), { ids: ["r10xxx", "r40xxx"], action: "distribute-h" }).message,
    "distributing needs at least 3 elements or groups, got 2 (each group counts as one).");
  assert.equal(failure(three, { ids: ["r10xxx"], action: "align-left" }).message, "aligning needs at least 2 elements or groups, got 1 (each group counts as one).");
});

test("group twice, then ungroup removes only the last", () => {
  const two = [rect("a00001", 0, 0), rect("b00001", 200, 0)];
  const ids = ["a00001", "b00001"];
  const once = arrange(two, { ids, action: "group" }).records;
  assert.equal(once[0].groupIds.length, 1);
  assert.equal(once[0].groupIds[0], once[1].groupIds[0]);
  const twice = arrange(once, { ids, action: "group" }, 5).records;
  assert.equal(twice[0].groupIds.length, 2);
  assert.equal(twice[0].groupIds[1], twice[1].groupIds[1]);
  assert.notEqual(twice[0].groupIds[1], twice[0].groupIds[0]);
  const un = arrange(twice, { ids, action: "ungroup" }).records;
  assert.deepEqual(un.map((r) => r.groupIds), [[once[0].groupIds[0]], [once[0].groupIds[0]]]);
  assert.equal(failure(two, { ids, action: "ungroup" }).message, "these elements share no group — nothing to ungroup.");
});

test("tidy snaps near edges and leaves far ones", () => {
  const near = arrange([rect("t1", 0, 0), rect("t2", 6, 200)], { ids: ["t1xxxx", "t2xxxx"], action: "tidy" });
  assert.deepEqual(near.records.map((r) => r.x), [3, 3]);
  const far = arrange([rect("t1", 0, 0), rect("t2", 11, 200)], { ids: ["t1xxxx", "t2xxxx"], action: "tidy" });
  assert.deepEqual([far.records, far.warnings], [[], ["nothing to tidy — edges, centers and gaps already match."]]);
});

test("layout layers connected shapes and re-routes their arrows", () => {
  const random = seededRandom(8);
  const ctx = { now: 1, random, newId: idMakerFrom(random), existing: [] };
  const made = aesToRecords([
    { ref: "a", type: "rectangle", x: 0, y: 0 }, { ref: "b", type: "rectangle", x: 600, y: 0 }, { ref: "c", type: "rectangle", x: 0, y: 600 },
    { ref: "d", type: "rectangle", x: 600, y: 600 }, { type: "arrow", from: "a", to: "b" }, { type: "arrow", from: "b", to: "c" }, { type: "arrow", from: "c", to: "d" },
  ], ctx, makeRunEnv(ctx));
  const ids = Object.values(made.refMap);
  const out = arrange(made.records, { ids, action: "layout", direction: "LR" });
  const at = (ref) => out.records.find((r) => r.id === made.refMap[ref]) ?? made.records.find((r) => r.id === made.refMap[ref]);
  assert.ok(at("a").x < at("b").x && at("b").x < at("c").x && at("c").x < at("d").x, "one layer per step, left to right");
  assert.equal(at("b").x - (at("a").x + 120), 140);
  assert.equal(out.records.filter((r) => r.type === "arrow").length, 3, "every arrow re-routed");
  const problems = failure(made.records, { ids: [ids[0], ids[0], "nope"], action: "spin", direction: "UP" });
  assert.deepEqual(problems.problems.map((p) => p.field ?? null), ["id", "id", "action"]);
  assert.match(problems.message, /must be one of 'align-left', 'align-center'.*'tidy'\./);
  assert.equal(failure(made.records, { ids, action: "layout", direction: "UP" }).message, "direction: must be one of 'TB', 'LR', 'BT', 'RL'.");
  const locked = made.records.map((r) => (r.type === "arrow" ? { ...r, locked: true } : r));
  assert.match(failure(locked, { ids: [ids[0], ids[2]], action: "align-top" }).message, /is locked/, "a move reaching a locked arrow is refused");
});

test("list inputs are bounded before any work", () => {
  const one = [rect("only01", 0, 0)];
  const random = seededRandom(1);
  const rows = [
    [{ ids: [], action: "tidy" }, {}, "ids must be a non-empty array of element ids or unique prefixes."],
    [{ ids: "only01", action: "tidy" }, {}, "ids must be a non-empty array of element ids or unique prefixes."],
    [{ ids: Array(501).fill("only01"), action: "tidy" }, {}, "A call can arrange at most 500 elements, got 501."],
    [{ ids: Array(3).fill("only01"), action: "tidy" }, { maxIds: 2 }, "A call can arrange at most 2 elements, got 3."],
  ];
  for (const [input, extra, want] of rows) {
    const ctx = { now: 1, existing: one, random, newId: idMakerFrom(random), ...extra };
    assert.throws(() => arrangeElements(input, ctx, makeRunEnv(ctx)), (e) => e.name === "AesError" && e.message === want, want);
  }
});
