// Layout problems of a board: overlaps, labels that do not fit, small text,
// arrows ending near an element without binding to it, elements sticking
// out of their frame, low text contrast and stray elements.
import { CONTAINER_TYPES } from "./aes-common.js";
import { OutlineContext, grouped } from "./outline.js";
import { BINDABLE_TYPES } from "../geometry/bounds.js";
import { roundHalfUp } from "../geometry/math.js";
import { scenePoints } from "../geometry/linear-path.js";
import { SpatialIndex } from "../geometry/spatial-index.js";
import { isPlainObject } from "../model/schema.js";
import { compareRenderOrder } from "../render/render-order.js";
import { innerBox } from "../text/label-layout.js";

export const OVERLAP_SHARE = 0.1;
export const MIN_FONT_SIZE = 12;
export const DANGLING_DISTANCE = 20;
export const MIN_CONTRAST = 3;
export const FAR_DISTANCE = 5000;
export const TOLERANCE = 0.5;
export const OVERLAP_TYPES = new Set(["rectangle", "diamond", "ellipse", "text", "note", "image"]);
export const BOARD_BACKGROUND = "#ffffff";

const area = (b) => Math.max(0, b[2] - b[0]) * Math.max(0, b[3] - b[1]);
const within = (inner, outer) =>
  inner[0] >= outer[0] - TOLERANCE && inner[1] >= outer[1] - TOLERANCE && inner[2] <= outer[2] + TOLERANCE && inner[3] <= outer[3] + TOLERANCE;

// [r, g, b] of "#rgb", "#rgba", "#rrggbb" or "#rrggbbaa", else null.
export function hexChannels(color) {
  if (typeof color !== "string") return null;
  const c = color.trim().toLowerCase();
  let m = /^#([0-9a-f])([0-9a-f])([0-9a-f])[0-9a-f]?$/.exec(c);
  if (m) return [m[1], m[2], m[3]].map((h) => parseInt(h + h, 16));
  m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})(?:[0-9a-f]{2})?$/.exec(c);
  return m ? [m[1], m[2], m[3]].map((h) => parseInt(h, 16)) : null;
}

export function relativeLuminance([r, g, b]) {
  const lin = (v) => {
    const c = v / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

export function contrastRatio(a, b) {
  const la = relativeLuminance(a);
  const lb = relativeLuminance(b);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

function issue(kind, ids, message, hint) {
  return { kind, ids, message, hint };
}

function sortIssues(list) {
  return list.sort((a, b) => {
    const ka = a.ids.join(" ");
    const kb = b.ids.join(" ");
    return ka < kb ? -1 : ka > kb ? 1 : a.message < b.message ? -1 : a.message > b.message ? 1 : 0;
  });
}

// Pairs of overlap-type elements whose bounds touch, each pair once, with
// at least one in scope; `pairs` chooses the spatial index or every pair.
function overlapPairs(ctx, inScope, pairwise) {
  const items = ctx.elements.filter((r) => OVERLAP_TYPES.has(r.type));
  const out = [];
  if (pairwise) {
    for (let i = 0; i < items.length; i++) {
      for (let j = i + 1; j < items.length; j++) {
        if (inScope(items[i]) || inScope(items[j])) out.push([items[i], items[j]]);
      }
    }
    return out;
  }
  const index = new SpatialIndex();
  const byId = new Map();
  items.forEach((r, i) => {
    const key = `${i}`.padStart(8, "0");
    byId.set(key, { r, i });
    index.insert(key, ctx.boundsOf(r));
  });
  items.forEach((r, i) => {
    if (!inScope(r)) return;
    for (const key of index.query(ctx.boundsOf(r))) {
      const other = byId.get(key);
      if (other.i === i || (inScope(other.r) && other.i < i)) continue;
      out.push(i < other.i ? [r, other.r] : [other.r, r]);
    }
  });
  return out;
}

function checkOverlap(ctx, inScope, pairwise) {
  const out = [];
  for (const [a, b] of overlapPairs(ctx, inScope, pairwise)) {
    const ba = ctx.boundsOf(a);
    const bb = ctx.boundsOf(b);
    const inter = [Math.max(ba[0], bb[0]), Math.max(ba[1], bb[1]), Math.min(ba[2], bb[2]), Math.min(ba[3], bb[3])];
    const smaller = Math.min(area(ba), area(bb));
    const share = inter[2] > inter[0] && inter[3] > inter[1] && smaller > 0 ? area(inter) / smaller : 0;
    if (share <= OVERLAP_SHARE) continue;
    const [back, front] = compareRenderOrder(a, b) < 0 ? [a, b] : [b, a];
    if (within(ctx.boundsOf(front), ctx.boundsOf(back))) continue;
    const tags = [ctx.tag(a.id), ctx.tag(b.id)].sort();
    out.push(issue("overlap", tags, `${tags[0]} and ${tags[1]} overlap by ${roundHalfUp(share * 100)} % of the smaller one.`,
      "Move one of them or use whiteboard_arrange with tidy."));
  }
  return out;
}

function checkLabelOverflow(ctx, inScope) {
  const out = [];
  for (const c of ctx.elements) {
    if (!CONTAINER_TYPES.has(c.type) || !inScope(c)) continue;
    const l = ctx.labels.get(c.id);
    if (!l || !l.text) continue;
    const inner = innerBox(c);
    if (l.width > inner.width + TOLERANCE || l.height > inner.height + TOLERANCE) {
      const w = roundHalfUp;
      out.push(issue("label-overflow", [ctx.tag(c.id)],
        `The label of ${ctx.tag(c.id)} doesn't fit: it needs ${w(l.width)}×${w(l.height)}, the inside is ${w(inner.width)}×${w(inner.height)}.`,
        "Make the element larger or shorten the label."));
    }
  }
  return out;
}

function ownerOf(ctx, t) {
  const c = t.containerId ? ctx.byId.get(t.containerId) : undefined;
  return c && c.type !== "text" ? c : t;
}

function checkSmallText(ctx, inScope) {
  const out = [];
  for (const t of ctx.live) {
    if (t.type !== "text" || !t.text) continue;
    const owner = ownerOf(ctx, t);
    if (!inScope(owner) || !(t.fontSize < MIN_FONT_SIZE)) continue;
    out.push(issue("small-text", [ctx.tag(owner.id)], `${ctx.tag(owner.id)} has text of size ${t.fontSize}, too small to read at 100 %.`,
      "Use fontSize 's' (16) or larger."));
  }
  return out;
}

function distanceToBox([x, y], b) {
  const dx = Math.max(b[0] - x, 0, x - b[2]);
  const dy = Math.max(b[1] - y, 0, y - b[3]);
  return Math.hypot(dx, dy);
}

function distanceToBorder(p, b) {
  const outside = distanceToBox(p, b);
  if (outside > 0) return outside;
  return Math.min(p[0] - b[0], b[2] - p[0], p[1] - b[1], b[3] - p[1]);
}

function checkDangling(ctx, inScope) {
  const out = [];
  const targets = ctx.elements.filter((r) => BINDABLE_TYPES.has(r.type));
  const index = new SpatialIndex();
  const order = new Map();
  targets.forEach((r, i) => {
    const key = `${i}`.padStart(8, "0");
    order.set(key, r);
    index.insert(key, ctx.boundsOf(r));
  });
  for (const a of ctx.elements) {
    if (a.type !== "arrow" || !inScope(a)) continue;
    const pts = scenePoints(a);
    const ab = ctx.boundsOf(a);
    for (const [word, binding, p] of [["start", a.startBinding, pts[0]], ["end", a.endBinding, pts[pts.length - 1]]]) {
      if (binding && ctx.byId.has(binding.elementId)) continue;
      const d = DANGLING_DISTANCE;
      let best = null;
      let bestDistance = Infinity;
      for (const key of index.query([p[0] - d, p[1] - d, p[0] + d, p[1] + d])) {
        const t = order.get(key);
        const tb = ctx.boundsOf(t);
        if (t.type !== "frame" && within(ab, tb)) continue;
        const dist = t.type === "frame" ? distanceToBorder(p, tb) : distanceToBox(p, tb);
        if (dist <= d && dist < bestDistance) {
          best = t;
          bestDistance = dist;
        }
      }
      if (best) {
        out.push(issue("dangling-arrow", [ctx.tag(a.id), ctx.tag(best.id)],
          `The ${word} of arrow ${ctx.tag(a.id)} is ${roundHalfUp(bestDistance)} units from ${ctx.tag(best.id)} but not bound to it.`,
          "Bind it with from/to."));
      }
    }
  }
  return out;
}

function checkOutsideFrame(ctx, inScope) {
  const out = [];
  for (const r of ctx.elements) {
    if (!inScope(r)) continue;
    const f = ctx.frameOf(r);
    if (!f || f.id === r.id || within(ctx.boundsOf(r), ctx.boundsOf(f))) continue;
    out.push(issue("outside-frame", [ctx.tag(r.id), ctx.tag(f.id)], `${ctx.tag(r.id)} reaches outside its frame ${ctx.tag(f.id)}.`,
      "Move it into the frame, make the frame larger, or take it out of the frame (frame: null)."));
  }
  return out;
}

function checkContrast(ctx, inScope, background) {
  const out = [];
  for (const t of ctx.live) {
    if (t.type !== "text" || !t.text) continue;
    const owner = ownerOf(ctx, t);
    if (!inScope(owner)) continue;
    const filled = owner !== t && CONTAINER_TYPES.has(owner.type) &&
      (owner.type === "note" || (owner.fillStyle === "solid" && owner.backgroundColor !== "transparent"));
    const behind = filled ? owner.backgroundColor : background;
    const what = filled ? `its fill ${behind}` : `the board background ${behind}`;
    const fg = hexChannels(t.strokeColor);
    const bg = hexChannels(behind);
    if (!fg || !bg) continue;
    const ratio = contrastRatio(fg, bg);
    if (ratio >= MIN_CONTRAST) continue;
    out.push(issue("low-contrast", [ctx.tag(owner.id)], `The text of ${ctx.tag(owner.id)} has a contrast of ${ratio.toFixed(1)}:1 against ${what}.`,
      "Use a darker text color or a lighter background, for a contrast of 3:1 or more."));
  }
  return out;
}

function checkFarAway(ctx, inScope) {
  const els = ctx.elements;
  if (els.length < 2) return [];
  // The two most extreme elements per side: [best, second] as indices.
  const sides = [[0, -1], [1, -1], [2, 1], [3, 1]].map(([k, sign]) => {
    let first = -1;
    let second = -1;
    els.forEach((r, i) => {
      const v = ctx.boundsOf(r)[k] * -sign;
      if (first < 0 || v < ctx.boundsOf(els[first])[k] * -sign) {
        second = first;
        first = i;
      } else if (second < 0 || v < ctx.boundsOf(els[second])[k] * -sign) second = i;
    });
    return { k, first, second };
  });
  const out = [];
  els.forEach((r, i) => {
    if (!inScope(r)) return;
    const box = sides.map(({ k, first, second }) => ctx.boundsOf(els[first === i ? second : first])[k]);
    const b = ctx.boundsOf(r);
    const dx = Math.max(0, box[0] - b[2], b[0] - box[2]);
    const dy = Math.max(0, box[1] - b[3], b[1] - box[3]);
    const gap = Math.hypot(dx, dy);
    if (gap > FAR_DISTANCE) {
      out.push(issue("far-away", [ctx.tag(r.id)], `${ctx.tag(r.id)} is ${grouped(roundHalfUp(gap))} units away from the rest of the board.`,
        "Move it closer to the other elements, or delete it if it was left over."));
    }
  });
  return out;
}

export function lintContext(ctx, options = {}) {
  const o = isPlainObject(options) ? options : {};
  let scope = null;
  if (o.frameId !== undefined && o.frameId !== null) {
    const id = ctx.resolve(o.frameId, "frameId");
    scope = new Set(ctx.elements.filter((r) => r.id === id || r.frameId === id).map((r) => r.id));
  }
  if (o.elementIds !== undefined && o.elementIds !== null) {
    const ids = new Set(ctx.resolveList(o.elementIds, "elementIds"));
    scope = new Set([...(scope ?? ids)].filter((id) => ids.has(id)));
  }
  const inScope = scope === null ? () => true : (r) => scope.has(r.id);
  const background = typeof o.background === "string" ? o.background : BOARD_BACKGROUND;
  return [
    sortIssues(checkOverlap(ctx, inScope, o.pairwise === true)),
    sortIssues(checkLabelOverflow(ctx, inScope)),
    sortIssues(checkSmallText(ctx, inScope)),
    sortIssues(checkDangling(ctx, inScope)),
    sortIssues(checkOutsideFrame(ctx, inScope)),
    sortIssues(checkContrast(ctx, inScope, background)),
    sortIssues(checkFarAway(ctx, inScope)),
  ].flat();
}

export function lintBoard(records, options = {}) {
  return { issues: lintContext(new OutlineContext(records), options) };
}
