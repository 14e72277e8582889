// Writes the conformance corpus of the whiteboard core: seeded calls of its
// functions with the answers of the bundle under node, one JSON line each
// ({"fn", "args", "answer"}). The pool's test replays every line through its
// V8 runtimes and compares the answers byte for byte.
//
//   node corpus.mjs <bundle.js> <out.jsonl>
import { createRequire } from "node:module";
import { writeFileSync } from "node:fs";

const [bundle, outPath] = process.argv.slice(2);
createRequire(import.meta.url)(bundle);
const { call } = globalThis.wbCore;

let state = 20240611;
const draw = () => (state = (state * 16807) % 2147483647) / 2147483647;
const int = (lo, hi) => lo + Math.floor(draw() * (hi - lo + 1));
const pick = (list) => list[int(0, list.length - 1)];
const num = (lo, hi) => Math.round((lo + draw() * (hi - lo)) * 100) / 100;

const TYPES = ["rectangle", "diamond", "ellipse", "text", "arrow", "line", "freedraw", "image", "frame", "note", "candle"];
const WORDS = ["alpha", "beta", "gamma", "to", "AVAW", "long-hyphenated-word", "Wolf", "mmmmmmmmmmmmmmmm", "i", "日本語",
  "🇩🇪", "👍🏽", "café", "Tokyo", "\"Artemis\"", "x—y", "λ", "Привет", "Supercalifragilistic"];
const FONTS = ["hand", "normal", "code", "virgil", "helvetica", "cascadia", "lilita", "liberation", "unknown"];
const sentence = (n) => Array.from({ length: n }, () => pick(WORDS)).join(pick([" ", " ", "  ", "\n", " "]));
const id = () => Array.from({ length: 21 }, () => "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-"[int(0, 63)]).join("");
const points = (n) => [[0, 0], ...Array.from({ length: n - 1 }, () => [num(-300, 300), num(-300, 300)])];

function shape(type = pick(TYPES)) {
  const r = { id: id(), type, x: num(-1000, 1000), y: num(-1000, 1000), width: num(0, 400), height: num(0, 400) };
  if (draw() < 0.6) r.angle = num(-7, 13);
  if (type === "arrow" || type === "line" || type === "freedraw") r.points = points(int(1, 5));
  if ((type === "arrow" || type === "line") && draw() < 0.5) r.roundness = { type: 2 };
  if (type === "text") Object.assign(r, { text: sentence(int(1, 6)), fontFamily: pick(FONTS), fontSize: int(8, 40) });
  return r;
}

const calls = [];
for (let i = 0; i < 40; i++) calls.push(["completeRecords", { records: Array.from({ length: int(1, 4) }, () => shape()) }]);
for (let i = 0; i < 40; i++) {
  const r = { ...shape(), version: 1 };
  const breakers = [
    () => (r.id = "short"), () => (r.type = ""), () => (r.version = 0), () => (r.x = 2e7), () => (r.width = -1),
    () => (r.strokeWidth = 0), () => (r.opacity = 101), () => (r.roughness = 3), () => (r.fontSize = 600),
    () => (r.strokeColor = "red"), () => (r.backgroundColor = "#12345"), () => (r.text = "x".repeat(20001)),
    () => (r.index = "a-1"), () => (r.arrowheadScale = 20), () => {}, () => {},
  ];
  pick(breakers)();
  calls.push(["validateRecords", { records: [r] }]);
}
for (let i = 0; i < 40; i++) {
  const records = Array.from({ length: int(1, 3) }, () => {
    const type = pick(["rectangle", "diamond", "ellipse", "note", "arrow", "line", "text", "frame"]);
    const r = { type, x: num(-500, 500), y: num(-500, 500), width: num(20, 300), height: num(20, 200) };
    if (type === "arrow" || type === "line") Object.assign(r, { points: points(int(2, 4)) });
    if (type !== "text" && type !== "frame") {
      r.label = sentence(int(1, 12));
      r.font = { fontFamily: pick(FONTS), fontSize: pick([16, 20, 28, 36]) };
    }
    return r;
  });
  const existing = draw() < 0.5 ? [{ ...shape("rectangle"), index: pick(["a0", "a5", "Zz", "b12"]) }] : [];
  calls.push(["newRecords", {
    records,
    ctx: { seed: int(1, 1e9), now: 1700000000000 + int(0, 1e9), actor: "agent:corpus", runId: "run" + i, existing },
  }]);
}
const keyPool = ["a0", "a1", "a2", "a0z", "az", "zz", "a", "Zz", "b12", "a00001", "0", "1", "a0V"];
for (let i = 0; i < 20; i++) {
  calls.push(["fractionalKeys", {
    keys: Array.from({ length: 6 }, () =>
      draw() < 0.3 ? { after: pick(keyPool) } : { lower: draw() < 0.2 ? null : pick(keyPool), upper: draw() < 0.2 ? null : pick(keyPool) }),
  }]);
}
for (let i = 0; i < 30; i++) calls.push(["elementBounds", { records: Array.from({ length: int(1, 5) }, () => shape()) }]);
for (let i = 0; i < 30; i++) {
  calls.push(["measureTexts", {
    texts: Array.from({ length: 4 }, () => ({
      text: sentence(int(1, 15)), fontFamily: pick(FONTS), fontSize: pick([12, 16, 20, 28, 36]),
      maxWidth: pick([undefined, 0, 40, 120, 300, num(10, 500)]),
    })),
  }]);
}
for (let i = 0; i < 20; i++) {
  const container = { ...shape(pick(["rectangle", "diamond", "ellipse", "note", "arrow", "line"])), width: num(40, 300) };
  const label = {
    id: id(), type: "text", containerId: container.id, text: sentence(int(1, 14)), fontFamily: pick(FONTS),
    fontSize: pick([16, 20, 28]), textAlign: pick(["left", "center", "right"]), verticalAlign: pick(["top", "middle", "bottom"]),
  };
  if (container.type === "note") label.baseFontSize = pick([20, 28]);
  calls.push(["layoutLabels", { records: [container, label] }]);
}
for (let i = 0; i < 10; i++) {
  calls.push(["normalizeLinks", { links: [pick(["example.org", "a.b.c:80/x?q", "ftp://x.y", "mailto:z", "https://", "?el=" + id(), " http://x.y "]), "x".repeat(int(2040, 2055))] }]);
}
for (let i = 0; i < 10; i++) {
  const existing = Array.from({ length: 3 }, () => ({ ...shape("rectangle"), version: 2, locked: draw() < 0.3 }));
  const edits = existing.map((r) => ({ id: r.id, set: draw() < 0.5 ? { x: r.x } : { x: r.x + 1 } }));
  calls.push(["editRecords", { edits, ctx: { seed: int(1, 1e6), now: 1, existing } }]);
}

const COLORS = ["#1e1e1e", "#1971c2", "#a5d8ff", "#e7f5ff", "#ffffff", "transparent", "#ffdf6b", "#e03131", "#ffc9c9", "#123456"];
for (let i = 0; i < 60; i++) {
  const board = Array.from({ length: int(1, 8) }, () => {
    const r = shape(pick(["rectangle", "diamond", "ellipse", "note", "text", "arrow", "line", "frame", "image", "freedraw"]));
    Object.assign(r, {
      index: pick(["a0", "a1", "a2", "Zz", "b1", undefined]), strokeColor: pick(COLORS), backgroundColor: pick(COLORS),
      strokeWidth: pick([1, 2, 4, 3]), roughness: pick([0, 1, 2]), opacity: pick([100, 100, 40]),
      fillStyle: pick(["solid", "hachure"]), roundness: pick([null, { type: 3 }]),
    });
    if (r.type === "frame") r.name = pick(["", "Area"]);
    if (r.type === "text") Object.assign(r, { originalText: pick(["", r.text]), autoResize: draw() < 0.5, textAlign: pick(["left", "center"]) });
    if (draw() < 0.3) r.isDeleted = true;
    if (draw() < 0.2) r.locked = true;
    if (draw() < 0.2) r.groupIds = ["g" + int(1, 3), "g9"];
    return r;
  });
  const targets = board.map((r) => r.id);
  for (const r of board) {
    if (r.type === "arrow" || r.type === "line") {
      if (draw() < 0.6) r.startBinding = { elementId: pick(targets), fixedPoint: [0.5, 0.5], mode: "orbit" };
      if (draw() < 0.6) r.endBinding = { elementId: pick([...targets, id()]), fixedPoint: [0.5, 0.5], mode: "orbit" };
      r.startArrowhead = pick([null, "bar", "circle_outline"]);
      r.endArrowhead = pick([null, "arrow", "triangle"]);
      r.elbowed = draw() < 0.2;
    }
    if (draw() < 0.3) r.frameId = pick(targets);
  }
  const container = board.find((r) => r.type === "rectangle" || r.type === "note");
  if (container) board.push({ id: id(), type: "text", containerId: container.id, text: sentence(2), originalText: sentence(2), fontFamily: pick(FONTS), fontSize: pick([16, 20, 28]), baseFontSize: pick([20, 28]), textAlign: pick(["left", "center"]) });
  const options = { shortIds: draw() < 0.6 };
  if (draw() < 0.3) options.ids = targets.filter(() => draw() < 0.5);
  calls.push(["recordsToAes", { records: board, options }]);
}

const STYLES = [undefined, { stroke: "blue", fill: "blue-light" }, { fill: "#abc", edges: "sharp" }, { font: "code", fontSize: "l" },
  { strokeWidth: "thin", sloppiness: "architect", opacity: 50 }, { align: "right", strokeStyle: "dashed" }];
for (let i = 0; i < 60; i++) {
  const board = Array.from({ length: int(0, 4) }, () => ({ ...shape(pick(["rectangle", "ellipse", "frame", "diamond"])), version: 1, index: pick(["a0", "a3", "b1"]) }));
  const elements = [];
  const refs = [];
  for (let k = int(1, 7); k > 0; k--) {
    const type = pick(["rectangle", "diamond", "ellipse", "note", "text", "frame", "arrow", "line"]);
    const el = { type, ref: "r" + elements.length };
    const style = pick(STYLES);
    if (style) el.style = style;
    if (type === "arrow" || type === "line") {
      if (type === "arrow" && refs.length > 0 && draw() < 0.7) el.from = pick(refs);
      else el.fromPoint = { x: num(-500, 500), y: num(-500, 500) };
      const targets = [...refs.filter((r) => r !== el.from), ...board.filter((b) => b.type !== "frame").map((b) => b.id)];
      if (type === "arrow" && targets.length > 0 && draw() < 0.7) el.to = pick(targets);
      else el.toPoint = [num(-500, 500), num(-500, 500)];
      if (draw() < 0.3) el.points = [{ x: num(-200, 200), y: num(-200, 200) }];
      if (type === "arrow" && draw() < 0.5) el.label = sentence(int(1, 3));
      if (type === "arrow") el.arrowType = pick(["sharp", "curved"]);
    } else {
      if (type === "text" || draw() < 0.7) el.label = sentence(int(1, 8));
      if (draw() < 0.4) Object.assign(el, { x: num(-800, 800), y: num(-800, 800) });
      if (draw() < 0.2 && type !== "frame") el.width = num(60, 300);
      if (type === "frame" && draw() < 0.3) Object.assign(el, { width: 500, height: 400 });
      const frames = elements.filter((e) => e.type === "frame").map((e) => e.ref);
      if (type !== "frame" && frames.length > 0 && draw() < 0.5) el.frame = pick(frames);
      if (draw() < 0.2) el.group = pick(["g1", "g2"]);
      if (type !== "frame" && type !== "text") refs.push(el.ref);
    }
    elements.push(el);
  }
  const placement = pick([undefined, { mode: "auto" }, { mode: "viewport", viewport: { x: 0, y: 0, width: 800, height: 600 } },
    board.length > 0 ? { mode: "near", anchor: board[0].id, side: pick(["right", "below", "left", "above"]) } : undefined]);
  const ctx = { seed: int(1, 1e9), now: 1700000000000, actor: "agent:corpus", runId: "run" + i, existing: board };
  if (placement) ctx.placement = placement;
  calls.push(["aesToRecords", { elements, ctx }]);
}

function lintableBoard() {
  const board = Array.from({ length: int(1, 12) }, () => {
    const r = { ...shape(pick(["rectangle", "ellipse", "diamond", "note", "text", "frame", "arrow", "image"])), index: pick(["a0", "a1", "a2", "Zz"]) };
    r.strokeColor = pick(COLORS.filter((c) => c !== "transparent"));
    r.backgroundColor = pick(COLORS);
    if (r.type === "text") r.fontSize = pick([8, 11, 12, 20]);
    if (draw() < 0.1) r.x += 7000;
    if (draw() < 0.2) r.locked = true;
    return r;
  });
  const ids = board.map((r) => r.id);
  for (const r of board) {
    if (r.type === "arrow" && draw() < 0.6) Object.assign(r, { startBinding: { elementId: pick(ids) }, endBinding: { elementId: pick(ids) } });
    if (r.type !== "frame" && draw() < 0.4) r.frameId = pick(ids);
  }
  for (const c of board.filter((r) => ["rectangle", "ellipse", "diamond", "note"].includes(r.type) && draw() < 0.6)) {
    board.push({ id: id(), type: "text", containerId: c.id, text: sentence(int(1, 12)), x: c.x, y: c.y, width: num(10, 300), height: num(10, 90), fontSize: pick([10, 20]), strokeColor: pick(["#1e1e1e", "#ced4da"]) });
  }
  return board;
}
const BOARD = { id: "B0000000000000000000", name: "Corpus \"board\"", rev: 12, tags: ["x"], updatedAt: 1700000000000, lastActor: "agent:c" };
for (let i = 0; i < 50; i++) {
  const records = lintableBoard();
  const options = { maxElements: pick([500, 3, 1]) };
  if (draw() < 0.3) options.region = { x: num(-1000, 0), y: num(-1000, 0), width: 800, height: 800 };
  if (draw() < 0.2) options.elementIds = records.filter((r) => !r.containerId).slice(0, 2).map((r) => r.id);
  calls.push(["formatOutline", { board: BOARD, records, options }]);
}
for (let i = 0; i < 50; i++) calls.push(["formatSummary", { board: BOARD, records: lintableBoard() }]);
for (let i = 0; i < 50; i++) {
  const query = { text: pick(["", "ALPHA", "  to  ", "日本", "gamma beta"]) };
  if (draw() < 0.3) query.type = pick(["rectangle", "text", "arrow"]);
  calls.push(["findElements", { records: lintableBoard(), query }]);
}
for (let i = 0; i < 50; i++) {
  const records = lintableBoard();
  const options = draw() < 0.3 ? { background: pick(["#1e1e1e", "#fff"]) } : {};
  if (draw() < 0.2) options.elementIds = [records[0].id];
  calls.push(["lintBoard", { records, options }]);
}

for (let i = 0; i < 40; i++) {
  const made = JSON.parse(call("aesToRecords", JSON.stringify({
    elements: [{ ref: "a", type: "rectangle", label: sentence(2) }, { ref: "b", type: pick(["ellipse", "diamond"]) },
      { ref: "n", type: "note", label: "n" }, { type: "arrow", from: "a", to: "b", label: draw() < 0.5 ? "go" : undefined }, { ref: "t", type: "text", label: sentence(3) }],
    ctx: { seed: int(1, 1e6), now: 1 },
  }))).result;
  const ids = Object.values(made.refMap);
  const arrowId = made.ids[3];
  const choices = [
    () => ({ id: ids[0], label: sentence(int(0, 20)) }), () => ({ id: ids[1], x: num(-500, 500), y: num(-500, 500) }),
    () => ({ id: ids[0], type: pick(["ellipse", "diamond", "rectangle"]) }), () => ({ id: ids[2], label: pick(["", sentence(5)]) }),
    () => ({ id: ids[1], style: pick(STYLES.filter(Boolean)) }), () => ({ id: arrowId, to: pick([ids[2], null]), endHead: pick(["bar", null]) }),
    () => ({ id: ids[3], width: num(30, 300) }), () => ({ id: ids[0], z: pick(["front", "back"]) }), () => ({ id: arrowId, arrowType: "curved" }),
  ];
  const updates = [];
  const used = new Set();
  for (let k = int(1, 4); k > 0; k--) {
    const u = pick(choices)();
    if (used.has(u.id)) continue;
    used.add(u.id);
    updates.push(u);
  }
  calls.push(["applyAesUpdates", { updates, ctx: { seed: int(1, 1e6), now: 5, existing: made.records } }]);
  if (i < 30) calls.push(["deleteElements", { ids: ids.filter(() => draw() < 0.5).concat(ids[0].slice(0, 8)), ctx: { seed: int(1, 1e6), now: 5, existing: made.records } }]);
}

for (let i = 0; i < 40; i++) {
  const nodes = Array.from({ length: int(1, 9) }, (_, k) => {
    const n = { ref: "n" + k, label: sentence(int(1, 4)) };
    if (draw() < 0.3) n.shape = pick(["diamond", "ellipse", "note"]);
    if (draw() < 0.2) n.style = pick(STYLES.filter(Boolean));
    return n;
  });
  const edges = [];
  for (let k = 1; k < nodes.length; k++) if (draw() < 0.8) edges.push({ from: "n" + int(0, k - 1), to: "n" + k, ...(draw() < 0.3 ? { label: "yes" } : {}) });
  const input = { nodes, edges, kind: pick(["flowchart", "tree", "layers", "mindmap", "grid"]), direction: pick(["TB", "LR", "BT", "RL"]), spacing: pick(["compact", "normal", "airy"]) };
  if (nodes.length > 2 && draw() < 0.5) input.groups = [{ name: "G", nodes: nodes.slice(0, 3).map((n) => n.ref) }, { name: "H", nodes: nodes.slice(1, 3).map((n) => n.ref) }];
  const existing = draw() < 0.5 ? [{ ...shape("rectangle"), version: 1, index: "a0" }] : [];
  calls.push(["createDiagram", { input, ctx: { seed: int(1, 1e9), now: 1700000000000, actor: "agent:corpus", existing } }]);
}

for (let i = 0; i < 40; i++) {
  const made = JSON.parse(call("aesToRecords", JSON.stringify({
    elements: [
      ...Array.from({ length: int(2, 5) }, (_, k) => ({ ref: "s" + k, type: pick(["rectangle", "ellipse", "note"]), x: num(-400, 400), y: num(-400, 400), label: draw() < 0.5 ? sentence(2) : undefined })),
      { type: "arrow", from: "s0", to: "s1" },
    ],
    ctx: { seed: int(1, 1e6), now: 1 },
  }))).result;
  let records = made.records;
  const shapes = made.ids.slice(0, -1);
  if (draw() < 0.3) records = records.map((r) => (r.id === shapes[1] ? { ...r, groupIds: ["grp"] } : r));
  const action = pick(["align-left", "align-center", "align-right", "align-top", "align-middle", "align-bottom", "distribute-h", "distribute-v", "group", "layout", "tidy"]);
  const ids = action.startsWith("distribute") && shapes.length < 3 ? null : shapes;
  if (!ids) continue;
  calls.push(["arrangeElements", { input: { ids, action, direction: pick(["TB", "LR", undefined]) }, ctx: { seed: int(1, 1e6), now: 9, existing: records } }]);
}

const lines = calls.map(([fn, args]) => {
  const text = JSON.stringify(args);
  return JSON.stringify({ fn, args: text, answer: call(fn, text) });
});
writeFileSync(outPath, lines.join("\n") + "\n");
console.log(`${lines.length} calls`);
