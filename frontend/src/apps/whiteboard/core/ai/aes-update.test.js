// Updates and deletes on boards built by aesToRecords.
import assert from "node:assert/strict";
import { test } from "node:test";

import { aesToRecords } from "./aes-create.js";
import { applyAesUpdates, deleteElements } from "./aes-update.js";
import { moveUpdate } from "./aes-move.js";
import { makeRunEnv } from "../model/edit-set.js";
import { idMakerFrom, seededRandom } from "../model/ids.js";
import { parseRecord } from "../model/schema.js";

function run(seed, existing, extra = {}) {
  const random = seededRandom(seed);
  const ctx = { now: 2000, actor: "agent:u", existing: existing.map(parseRecord), ...extra, random, newId: idMakerFrom(random) };
  return [ctx, makeRunEnv(ctx)];
}

// A board: rectangle a (labelled), rectangle b, note n and an arrow a → b.
function board() {
  const [ctx, env] = run(1, []);
  const out = aesToRecords([
    { ref: "a", type: "rectangle", label: "Hi", x: 0, y: 0 }, { ref: "b", type: "rectangle", x: 400, y: 0 },
    { ref: "n", type: "note", label: "memo", x: 0, y: 400 }, { ref: "e", type: "arrow", from: "a", to: "b" },
  ], ctx, env);
  return { records: out.records, ids: out.refMap };
}

function update(records, updates, extra) {
  const [ctx, env] = run(5, records, extra);
  return applyAesUpdates(updates, ctx, env);
}

function merged(records, changed) {
  const byId = new Map(records.map((r) => [r.id, r]));
  for (const r of changed) byId.set(r.id, r);
  return [...byId.values()];
}

function failure(fn) {
  try {
    fn();
  } catch (e) {
    assert.equal(e.name, "AesError", e.stack);
    return e;
  }
  assert.fail("expected an AesError");
}

test("a longer label grows its rectangle and re-routes its arrows", () => {
  const { records, ids } = board();
  const before = records.find((r) => r.id === ids.a);
  const arrow0 = records.find((r) => r.id === ids.e);
  const out = update(records, [{ id: ids.a, label: "A much longer label that surely needs several lines inside this box" }]);
  const a = out.records.find((r) => r.id === ids.a);
  const label = out.records.find((r) => r.containerId === ids.a);
  const arrow = out.records.find((r) => r.id === ids.e);
  assert.ok(a.height > before.height, `${a.height} > ${before.height}`);
  assert.ok(label.text.includes("\n"));
  assert.ok(arrow, "the bound arrow was re-routed");
  assert.equal(a.width, before.width, "wrapped inside the rectangle's width");
  const gap = arrow.x - (a.x + a.width);
  assert.ok(gap > 4.5 && gap <= 5, `the arrow starts just outside the outline, aimed at the new centre: ${gap}`);
  assert.ok(arrow.y > arrow0.y, "the start followed the centre down");
  assert.equal(a.version, before.version + 1);
});

test("empty labels, type changes, frames and z moves", () => {
  const { records, ids } = board();
  const cleared = update(records, [{ id: ids.a, label: "" }, { id: ids.n, label: "" }]);
  const aLabel = cleared.records.find((r) => r.containerId === ids.a);
  assert.equal(aLabel.isDeleted, true);
  assert.deepEqual(cleared.records.find((r) => r.id === ids.a).boundElements.map((b) => b.type), ["arrow"]);
  const nLabel = cleared.records.find((r) => r.containerId === ids.n);
  assert.deepEqual([nLabel.isDeleted, nLabel.text], [false, ""], "a note keeps an empty label");

  const [fctx, fenv] = run(2, records);
  const framed = aesToRecords([{ type: "frame", x: -100, y: -100, width: 1000, height: 800, label: "F" }], fctx, fenv);
  const frame = framed.records[0];
  const withFrame = merged(records, []).concat(frame).map((r) => (r.id === ids.a || r.id === ids.b ? { ...r, frameId: frame.id } : r));
  const moved = update(withFrame, [{ id: frame.id, x: 0, y: 0 }]);
  const a = moved.records.find((r) => r.id === ids.a);
  assert.deepEqual([a.x, a.y], [100, 100], "children move with the frame");
  assert.ok(moved.records.find((r) => r.id === ids.e), "arrows between moved children are re-routed");

  const ellipse = update(records, [{ id: ids.a, type: "ellipse" }]).records.find((r) => r.id === ids.a);
  const rect = records.find((r) => r.id === ids.a);
  assert.equal(ellipse.type, "ellipse");
  assert.equal(ellipse.roundness, null);
  assert.ok(ellipse.width >= rect.width && ellipse.height >= rect.height);

  const low = records.map((r) => r.index).sort()[0];
  const back = update(records, [{ id: ids.a, z: "back" }]).records;
  const ka = back.find((r) => r.id === ids.a).index;
  const kl = back.find((r) => r.containerId === ids.a).index;
  assert.ok(ka < kl && kl < low, `${ka} < ${kl} < ${low}`);
  const front = update(records, [{ id: ids.b, z: "front" }]).records.find((r) => r.id === ids.b).index;
  assert.ok(records.every((r) => r.index < front));

  const mv = moveUpdate(records.find((r) => r.id === ids.e), 10, 0, (id) => id === ids.a);
  assert.deepEqual(Object.keys(mv), ["id", "points", "toPoint"], "the bound start follows its moving element");
});

test("update problems come together and locks are kept", () => {
  const { records, ids } = board();
  const e = failure(() => update(records, [
    { id: ids.a, x: 5, ref: "x" }, { id: ids.a, y: 1 }, { label: "x" }, 3, { id: ids.n, type: "ellipse" }, { id: ids.b, type: "note" },
    { id: ids.e, to: ids.a, from: ids.a }, { id: ids.b, z: "top" },
  ]));
  const want = [
    [0, "ref", "unknown field — updates name their element by id — use the id"],
    [1, "id", "names the same element as update #1 — merge the two updates."],
    [2, "id", "is missing — name the element by its id (or its first 6+ cha"],
    [undefined, undefined, 'Update #4 must be an object like {"id": "a1Qw7Z", "label": "'],
    [4, "type", "only rectangles, diamonds and ellipses change type — this el"],
    [5, "type", "can change only to rectangle, diamond or ellipse, got 'note'."],
    [6, "to", "from and to are the same element — add points to route the a"],
    [7, "id", "names the same element as update #6 — merge the two updates."],
  ];
  assert.deepEqual(e.problems.map((p) => [p.index, p.field]), want.map(([i, f]) => [i, f]));
  e.problems.forEach((p, i) => assert.ok(p.message.startsWith(want[i][2]), p.message));
  const locked = records.map((r) => (r.id === ids.e ? { ...r, locked: true } : r));
  const direct = failure(() => update(locked, [{ id: ids.e, endHead: "bar" }]));
  assert.equal(direct.message, `Element ${ids.e} is locked. Ask the user to unlock it.`);
  const indirect = failure(() => update(locked, [{ id: ids.b, x: 900 }]));
  assert.match(indirect.message, /^Element [A-Za-z0-9_-]{6,} is locked\. Ask the user to unlock it\.$/, "a re-routed locked arrow");
  const lockedLabel = records.map((r) => (r.containerId === ids.a ? { ...r, locked: true } : r));
  const viaLabel = failure(() => update(lockedLabel, [{ id: ids.a, label: "new text" }]));
  assert.ok(ids.a.startsWith(viaLabel.message.split(" ")[1]), "the label's lock names its container");
  assert.equal(failure(() => update(records, Array(201).fill({ id: ids.a }))).message, "A call can update at most 200 elements, got 201 — split them into several calls.");
});

test("deleting repairs what pointed at the deleted elements", () => {
  const { records, ids } = board();
  const frame = parseRecord({ id: "F".repeat(21), type: "frame", x: 0, y: 0, width: 10, height: 10, index: "a9", version: 1 });
  const withFrame = records.map((r) => (r.id === ids.b ? { ...r, frameId: frame.id } : r)).concat(frame);
  const [ctx, env] = run(9, withFrame);
  const out = deleteElements([ids.a, ids.a.slice(0, 8), frame.id], ctx, env);
  assert.deepEqual(out.deletedIds, [ids.a, frame.id]);
  const byId = new Map(out.records.map((r) => [r.id, r]));
  assert.equal(byId.get(ids.a).isDeleted, true);
  assert.equal(out.records.find((r) => r.containerId === ids.a).isDeleted, true, "its label goes too");
  const arrow = byId.get(ids.e);
  const old = records.find((r) => r.id === ids.e);
  assert.deepEqual([arrow.startBinding, arrow.x, arrow.points], [null, old.x, old.points], "unbound, not moved");
  assert.equal(byId.get(ids.b).frameId, null);
  const [c2, e2] = run(9, records.map((r) => (r.id === ids.e ? { ...r, locked: true } : r)));
  assert.match(failure(() => deleteElements([ids.a], c2, e2)).message, /is locked/, "a locked arrow is not repaired");
  const [c3, e3] = run(9, records);
  assert.deepEqual(failure(() => deleteElements(["abc", 5], c3, e3)).problems.map((p) => [p.index, p.field]), [[0, "id"], [1, "id"]]);
});
