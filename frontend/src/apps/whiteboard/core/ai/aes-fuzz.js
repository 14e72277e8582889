// The seeded run of random AES inputs: 10,000 cases of aesToRecords (every
// tenth followed by an update of its first element). Each created or
// updated record goes to `onRecord`; a throw that is not an AesError stops
// the run with the case and its input. The node test checks the records with
// the core's own validator; the change path's test checks the same records
// with the server's.
import { aesToRecords } from "./aes-create.js";
import { applyAesUpdates } from "./aes-update.js";
import { makeRunEnv } from "../model/edit-set.js";
import { idMakerFrom, seededRandom } from "../model/ids.js";

export const FUZZ_CASES = 10000;

const VALUES = [undefined, null, 0, -1, 1e9, 1e7, 42.5, "", "a", "x".repeat(30), "#1971c2", "blue", "none", true, false, [], [1, 2], { x: 1, y: 2 },
  { x: "a" }, NaN, "s0", "s1", "arrow", "round", "curved", "elbow", "https://example.org", "javascript:x"];
const FIELDS = ["ref", "type", "label", "x", "y", "width", "height", "angle", "style", "from", "to", "fromPoint", "toPoint", "points", "arrowType",
  "startHead", "endHead", "frame", "group", "link", "locked", "assetId", "customData", "id", "text", "version"];
const TYPES = ["rectangle", "diamond", "ellipse", "note", "text", "arrow", "line", "frame", "image", "box", 5];
const STYLE_KEYS = ["stroke", "fill", "fillStyle", "strokeWidth", "strokeStyle", "sloppiness", "edges", "opacity", "font", "fontSize", "align", "color"];

const GOOD_STYLES = [{ stroke: "red", fill: "blue-light" }, { fontSize: "xl", font: "code" }, { edges: "sharp", opacity: 40 }];

// Runs the cases; answers how many created records and how many were
// refused with an AesError.
export function runAesFuzz(onRecord, cases = FUZZ_CASES) {
  const draw = seededRandom(20261220);
  const int = (lo, hi) => lo + Math.floor(draw() * (hi - lo + 1));
  const pick = (list) => list[int(0, list.length - 1)];

  function element(k, wild) {
    const el = { type: wild ? pick(TYPES) : pick(TYPES.slice(0, 8)), ref: `s${k}` };
    if (wild) for (let n = int(1, 4); n > 0; n--) el[pick(FIELDS)] = pick(VALUES);
    if (wild && draw() < 0.5) {
      el.style = {};
      for (let n = int(1, 3); n > 0; n--) el.style[pick(STYLE_KEYS)] = pick(VALUES);
    } else if (draw() < 0.5) el.style = pick(GOOD_STYLES);
    if (el.type === "text" && !wild) el.label = "text";
    if (draw() < 0.5) el.label = pick(["Hello", "two\\nlines", "x".repeat(int(0, 300))]);
    if (draw() < 0.3) Object.assign(el, { x: int(-5000, 5000), y: int(-5000, 5000) });
    if (el.type === "arrow" && !wild && k > 0) el.from = `s${int(0, k - 1)}`;
    if (el.type === "arrow" || el.type === "line") {
      if (!el.from && draw() < 0.9) el.fromPoint = [int(-100, 100), int(-100, 100)];
      if (draw() < 0.9) el.toPoint = { x: int(-100, 100), y: int(-100, 100) };
    }
    return el;
  }

  let created = 0;
  let refused = 0;
  for (let c = 0; c < cases; c++) {
    const random = seededRandom(c + 1);
    const ctx = { now: 1, random, newId: idMakerFrom(random), existing: [] };
    const wild = draw() < 0.5;
    const elements = Array.from({ length: int(1, 4) }, (_, k) => element(k, wild));
    try {
      const out = aesToRecords(draw() < 0.01 ? pick(VALUES) : elements, ctx, makeRunEnv(ctx));
      for (const r of out.records) onRecord(r, c);
      created++;
      if (c % 10 === 0) {
        const u = { id: out.ids[0] };
        for (let n = int(1, 4); n > 0; n--) u[pick(FIELDS.filter((f) => f !== "id"))] = pick(VALUES);
        const inner = { ...ctx, existing: out.records };
        try {
          for (const r of applyAesUpdates([u], inner, makeRunEnv(inner)).records) onRecord(r, c);
        } catch (e) {
          if (e.name !== "AesError") throw e;
        }
      }
    } catch (e) {
      if (e.name !== "AesError") throw new Error(`case ${c}: ${e.stack}\n${JSON.stringify(elements)}`);
      if (!(e.problems.length > 0 && e.message.length > 0)) throw new Error(`case ${c}: an AesError without problems`);
      refused++;
    }
  }
  return { created, refused };
}
