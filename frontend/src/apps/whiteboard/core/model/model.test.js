// The element model's rules: keys, completion, links, validation and the
// edit set, as tables of cases.
import assert from "node:assert/strict";
import { test } from "node:test";

import { EditSet, makeRunEnv, stampNew } from "./edit-set.js";
import { keyAfter, keyBetween } from "./fractional-index.js";
import { idMakerFrom, isValidId, newId, nonceFrom, seededRandom } from "./ids.js";
import { normalizeLink } from "./links.js";
import { parseRecord } from "./schema.js";
import { validateRecord } from "./validate.js";
import { compareRenderOrder } from "../render/render-order.js";
import { parseColor } from "../render/colors.js";

test("keyBetween and keyAfter", () => {
  const rows = [
    [null, null, "a0"],
    ["a0", null, "a1"],
    ["a1", "a2", "a1z"],
    ["a0", "a1", "a0z"],
    [null, "a1", "a0"],
    ["a0", "a5", "a2"],
    ["a", "b", "az"],
    ["a", "c", "b"],
    ["a", "a1", "a0z"],
    ["a", "a02", "a01"],
  ];
  for (const [a, b, want] of rows) {
    const got = keyBetween(a, b);
    assert.equal(got, want, `keyBetween(${a}, ${b})`);
    if (a !== null) assert.ok(a < got, `${a} < ${got}`);
    if (b !== null) assert.ok(got < b, `${got} < ${b}`);
  }
  assert.equal(keyAfter("az"), "b1");
  assert.equal(keyAfter("zz"), "zz11");
  assert.equal(keyAfter("a0"), "a1");
  const failures = [
    [["a", "a0"], 'fractional-index: no base-62 key between "a" and "a0"'],
    [["a0", "a0"], 'fractional-index: expected lower < upper, got "a0" >= "a0"'],
    [["b", "a"], 'fractional-index: expected lower < upper, got "b" >= "a"'],
    [[null, "000"], 'fractional-index: no base-62 key exists below "000"'],
    [["a-", null], 'fractional-index: lower bound must be a non-empty base-62 key, got "a-"'],
    [[null, ""], 'fractional-index: upper bound must be a non-empty base-62 key, got ""'],
  ];
  for (const [[a, b], message] of failures) assert.throws(() => keyBetween(a, b), { message });
  assert.throws(() => keyAfter(""), { message: 'fractional-index: key must be a non-empty base-62 key, got ""' });
});

test("completion fills defaults and normalises the angle", () => {
  const text = parseRecord({ id: "x", type: "text", angle: -Math.PI / 2 });
  assert.equal(text.angle, (3 * Math.PI) / 2);
  assert.equal(text.fontSize, 20);
  assert.equal(text.baseFontSize, 20);
  assert.equal(text.width, 100);
  assert.deepEqual(text.groupIds, []);
  const rows = [
    [0, 0],
    [2 * Math.PI, 0],
    [7, 7 - 6.283185307179586],
    [-0.5, 6.283185307179586 - 0.5],
  ];
  for (const [angle, want] of rows) assert.ok(Math.abs(parseRecord({ type: "rectangle", angle }).angle - want) < 1e-12, `${angle}`);
  assert.equal(parseRecord({ type: "rectangle", angle: "x" }).angle, "x");
  const a = parseRecord({ type: "arrow" });
  const b = parseRecord({ type: "arrow" });
  a.points[0][0] = 5;
  assert.deepEqual(b.points, [[0, 0]], "defaults are deep copies");
  const odd = parseRecord({ type: "blob" });
  assert.equal(odd.strokeColor, "#1e1e1e");
  assert.equal(odd.points, undefined);
  assert.equal(parseRecord({ type: "note" }).baseHeight, 160);
  assert.throws(() => parseRecord([]), { message: "parseRecord: record must be an object" });
});

test("links", () => {
  const rows = [
    ["example.com/a/b?x=1", { link: "https://example.com/a/b?x=1" }],
    ["  sub.example.org  ", { link: "https://sub.example.org" }],
    ["localhost:8080", { error: "Only web, mail and Terminal links are allowed." }],
    ["ftp://example.com", { error: "Only web, mail and Terminal links are allowed." }],
    ["javascript:alert(1)", { error: "Only web, mail and Terminal links are allowed." }],
    ["https://", { error: "Only web, mail and Terminal links are allowed." }],
    ["HTTPS://example.com", { link: "HTTPS://example.com" }],
    ["mailto:a", { link: "mailto:a" }],
    ["mailto:", { error: "Only web, mail and Terminal links are allowed." }],
    ["?el=ABCDEFGHIJKLMNOPQRSTU", { link: "?el=ABCDEFGHIJKLMNOPQRSTU" }],
    ["/views/whiteboard/b/ABCDEFGHIJKLMNOPQRSTU?el=abc_efghijklmnopqrs-u", { link: "/views/whiteboard/b/ABCDEFGHIJKLMNOPQRSTU?el=abc_efghijklmnopqrs-u" }],
    ["https://a.b/x y", { error: "Only web, mail and Terminal links are allowed." }],
    ["", { link: null }],
    ["https://a.b/" + "x".repeat(2048 - 12), { link: "https://a.b/" + "x".repeat(2048 - 12) }],
    ["https://a.b/" + "x".repeat(2049 - 12), { error: "Links can have at most 2048 characters." }],
  ];
  for (const [text, want] of rows) assert.deepEqual(normalizeLink(text), want, text.slice(0, 40));
});

test("validation gives the first failing check", () => {
  const good = { id: "ABCDEFGHIJKLMNOPQRSTU", type: "rectangle", version: 1 };
  assert.equal(validateRecord(parseRecord(good)), null);
  const rows = [
    [{ id: "short" }, "id", 'element "short": field "id" must be exactly 21 chars from [A-Za-z0-9_-]'],
    [{ id: 7 }, "id", 'record: field "id" must be exactly 21 chars from [A-Za-z0-9_-]'],
    [{ version: 0 }, "version", "must be an integer >= 1"],
    [{ version: undefined }, "version", "must be an integer >= 1"],
    [{ x: 1e7 + 1, width: -1 }, "x", "must be a finite number within ±10000000"],
    [{ width: 1e6 + 1 }, "width", "must be a finite number in [0, 1000000]"],
    [{ strokeWidth: 0 }, "strokeWidth", "must be an integer in (0, 64]"],
    [{ strokeWidth: 2.5 }, "strokeWidth", "must be an integer in (0, 64]"],
    [{ opacity: 101 }, "opacity", "must be an integer in [0, 100]"],
    [{ roughness: 3 }, "roughness", "must be 0, 1 or 2"],
    [{ fontSize: 0.5 }, "fontSize", "must be a number in [1, 512]"],
    [{ strokeColor: "#1234" }, "strokeColor", 'must be #rgb, #rrggbb, #rrggbbaa or "transparent"'],
    [{ backgroundColor: "red" }, "backgroundColor", 'must be #rgb, #rrggbb, #rrggbbaa or "transparent"'],
    [{ text: "x".repeat(20001) }, "text", "must be a string of at most 20000 chars"],
    [{ type: "arrow", points: [[0, 0], [1]] }, "points", "each point must be a [x, y] pair of finite numbers"],
    [{ type: "line", points: Array(1001).fill([0, 0]) }, "points", "must be an array of at most 1000 points"],
    [{ type: "arrow", points: [[0, 0], [1e7 + 1, 0]] }, "points", "each point must be a [x, y] pair of finite numbers"],
    [{ points: "abc" }, "points", "must be an array of points"],
    [{ points: [[0, -2e7]] }, "points", "each point must be a [x, y] pair of finite numbers"],
    [{ text: "\u{1F44D}".repeat(20001) }, "text", "must be a string of at most 20000 chars"],
    [{ type: "candle", body: [0.8, 0.2] }, "body", "must be [top, bottom] with 0 <= top <= bottom <= 1"],
    [{ type: "candle", dir: "left" }, "dir", "must be 'up' or 'down'"],
    [{ arrowheadScale: 11 }, "arrowheadScale", "must be a number between 0.1 and 10"],
    [{ index: "a-1" }, "index", "must be a non-empty base-62 key ([0-9A-Za-z])"],
  ];
  for (const [change, field, rule] of rows) {
    const bad = validateRecord({ ...good, ...change });
    assert.equal(bad?.field, field, JSON.stringify(change).slice(0, 60));
    assert.ok(bad.message.endsWith(rule), bad.message);
  }
  assert.equal(validateRecord({ ...good, type: "freedraw", points: Array(1001).fill([0, 0]) }), null);
  // Limits as the change path counts them: coordinates up to 10^7, texts in characters, any number of points off the linear types.
  assert.equal(validateRecord({ ...good, type: "arrow", points: [[0, 0], [1e7, -1e7]] }), null);
  assert.equal(validateRecord({ ...good, text: "\u{1F44D}".repeat(20000) }), null);
  assert.equal(validateRecord({ ...good, points: Array(1001).fill([0, 0]) }), null);
  assert.equal(validateRecord("x").message, "record: must be an object");
});

test("ids, seeded draws and render order", () => {
  for (let i = 0; i < 50; i++) assert.ok(isValidId(newId()));
  assert.notEqual(newId(), newId());
  const a = seededRandom(42);
  const b = seededRandom(42);
  const first = [a(), a(), a()];
  assert.deepEqual(first, [b(), b(), b()]);
  assert.equal(first[0], (42 * 16807 % 2147483647 - 1) / 2147483646);
  assert.equal(seededRandom(0)(), seededRandom(1)(), "a seed of 0 counts as 1");
  assert.equal(seededRandom(-42.7)(), seededRandom(42)());
  const makeId = idMakerFrom(seededRandom(7));
  assert.ok(isValidId(makeId()));
  assert.equal(idMakerFrom(seededRandom(7))(), idMakerFrom(seededRandom(7))());
  const n = nonceFrom(seededRandom(9));
  assert.ok(Number.isInteger(n) && n >= 0 && n < 2 ** 31);
  const sorted = [
    { id: "b", index: "a1" }, { id: "a", index: "a1" }, { id: "c" }, { id: "d", index: "Z" },
  ].sort(compareRenderOrder);
  assert.deepEqual(sorted.map((r) => r.id), ["c", "d", "a", "b"]);
  assert.deepEqual(parseColor("#abc"), { r: 170, g: 187, b: 204, a: 1 });
  assert.deepEqual(parseColor("#11223380"), { r: 17, g: 34, b: 51, a: 128 / 255 });
  assert.equal(parseColor("#12345"), null);
});

test("the edit set leaves unchanged records out", () => {
  const existing = [
    { id: "r1", x: 1, version: 3, nested: { k: [1, 2] }, locked: true },
    { id: "r2", x: 2, version: 1 },
    { id: "r3", x: 3, version: 1, isDeleted: true },
  ];
  const env = makeRunEnv({ existing, seed: 5, now: 99, actor: "agent:a", random: seededRandom(5) });
  assert.deepEqual(env.live.map((r) => r.id), ["r1", "r2"]);
  const set = new EditSet(env.live);
  set.edit("r1").x = 5;
  set.edit("r1").x = 1;
  set.edit("r1").nested = { k: [1, 2] };
  set.edit("r2").x = 7;
  assert.equal(set.has("r3"), false);
  const changed = set.changedRecords(env);
  assert.deepEqual(changed.map((r) => [r.id, r.x, r.version, r.updated, r.updatedBy]), [["r2", 7, 2, 99, "agent:a"]]);
  assert.equal(existing[1].x, 2, "the originals stay");
  assert.deepEqual(set.lockedChanges(), []);
  set.edit("r1").x = 9;
  assert.deepEqual(set.lockedChanges(), ["r1"]);
  const fresh = stampNew({ id: "n" }, makeRunEnv({ now: 5, actor: "u", runId: "run", source: "mcp", random: seededRandom(3) }));
  assert.deepEqual(fresh.customData, { ai: { runId: "run", source: "mcp", at: 5 } });
  assert.equal(fresh.version, 1);
  const r = seededRandom(3);
  assert.deepEqual([fresh.seed, fresh.versionNonce], [nonceFrom(r), nonceFrom(r)]);
});
