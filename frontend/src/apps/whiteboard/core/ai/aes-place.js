// Building the records of checked AES element plans: ids, styles, sizes and
// labels, placement of loose elements, arrows routed and bound, frames
// fitted, z-order keys above the board.
import { LINEAR_TYPES, NEW_BINDING, SHAPE_TYPES, highestIndex } from "./aes-common.js";
import { newElementStyle, newLabelFont } from "./aes-style.js";
import { getCommonBounds, getElementBounds } from "../geometry/bounds.js";
import { linearGeometry, routeArrow } from "../geometry/binding.js";
import { round2 } from "../geometry/math.js";
import { EditSet, stampNew } from "../model/edit-set.js";
import { keyAfter } from "../model/fractional-index.js";
import { newLabel } from "../model/new-label.js";
import { deepCopy, parseRecord } from "../model/schema.js";
import { validateRecord } from "../model/validate.js";
import { FRAME_PADDING, PlacementError, placeBlock } from "../layout/placement.js";
import { sizeShapeForLabel } from "../text/label-layout.js";
import { measureText } from "../text/measure.js";
import { wrapText } from "../text/wrap.js";

export const ROW_GAP = 40;
export const IMAGE_MAX_SIDE = 800;
export const FRAME_STYLE = Object.freeze({
  strokeColor: "#bbb", backgroundColor: "transparent", fillStyle: "solid", strokeWidth: 2, strokeStyle: "solid",
  roughness: 0, roundness: null, opacity: 100,
});

function baseRecord(plan, env, groups, style) {
  const r = parseRecord({ id: plan.id, type: plan.type, x: plan.x ?? 0, y: plan.y ?? 0, angle: plan.angle ?? 0, ...style });
  stampNew(r, env);
  if (plan.group !== undefined) {
    if (!groups.has(plan.group)) groups.set(plan.group, env.newId());
    r.groupIds = [groups.get(plan.group)];
  }
  r.frameId = plan.frameId ?? null;
  r.boundElements = [];
  r.link = plan.link ?? null;
  r.locked = plan.locked === true;
  return r;
}

function buildNonLinear(plan, env, groups) {
  const cur = env.currentStyle;
  const t = plan.type;
  if (t === "frame") {
    const r = baseRecord(plan, env, groups, FRAME_STYLE);
    Object.assign(r, { name: plan.label ?? "", width: plan.width ?? 0, height: plan.height ?? 0 });
    return r;
  }
  const r = baseRecord(plan, env, groups, newElementStyle(plan.style, t, cur));
  if (t === "text") {
    const font = newLabelFont(plan.style, true, cur);
    const text = plan.width !== undefined ? wrapText(plan.label, font.fontFamily, font.fontSize, plan.width) : plan.label;
    const m = measureText(text, font.fontFamily, font.fontSize, font.lineHeight);
    Object.assign(r, {
      text, originalText: plan.label, ...font, width: plan.width ?? round2(m.width), height: round2(m.height),
      verticalAlign: "top", autoResize: plan.width === undefined, containerId: null, baseFontSize: font.fontSize,
    });
    return r;
  }
  if (t === "image") {
    let { width, height } = plan;
    const n = plan.natural;
    if (width === undefined && height === undefined) {
      const s = Math.min(1, IMAGE_MAX_SIDE / Math.max(n.width, n.height));
      width = Math.round(n.width * s);
      height = Math.round(n.height * s);
    } else if (width === undefined) width = Math.round((height * n.width) / n.height);
    else if (height === undefined) height = Math.round((width * n.height) / n.width);
    Object.assign(r, { width, height, assetId: plan.assetId, status: "saved", scale: [1, 1], crop: null });
    return r;
  }
  if (t === "note") {
    const font = { ...newLabelFont(plan.style, false, cur), fontSize: plan.style.fontSize ?? 28 };
    r.width = plan.width ?? 250;
    r.height = plan.height ?? 250;
    r.baseHeight = r.height;
    plan.label$ = newLabel(r, plan.label ?? "", font, env);
    return r;
  }
  const font = newLabelFont(plan.style, false, cur);
  if (plan.width !== undefined && plan.height !== undefined) Object.assign(r, { width: plan.width, height: plan.height });
  else if (plan.label !== undefined && plan.label !== "") {
    const s = sizeShapeForLabel(t, plan.label, font, plan.width);
    Object.assign(r, { width: plan.width ?? s.width, height: plan.height ?? s.height });
  } else Object.assign(r, { width: plan.width ?? 120, height: plan.height ?? 60 });
  if (SHAPE_TYPES.has(t) && plan.label !== undefined && plan.label !== "") plan.label$ = newLabel(r, plan.label, font, env);
  return r;
}

function shift(records, dx, dy) {
  for (const r of records) {
    r.x = round2(r.x + dx);
    r.y = round2(r.y + dy);
  }
}

// A unit: a loose element, its label and (for a new frame) its children.
function unitRecords(plan) {
  const out = [plan.record];
  if (plan.label$) out.push(plan.label$);
  for (const child of plan.children ?? []) out.push(...unitRecords(child));
  return out;
}

// Lays units out in a row from an origin; answers the row's block.
function layRow(units, ox, oy) {
  let cursor = ox;
  for (const u of units) {
    const b = getElementBounds(u.record);
    shift(unitRecords(u), cursor - b[0], oy - b[1]);
    cursor += b[2] - b[0] + ROW_GAP;
  }
  return getCommonBounds(units.map((u) => u.record));
}

function fitFrame(frame, members) {
  const b = getCommonBounds(members);
  frame.x = round2(b[0] - FRAME_PADDING);
  frame.y = round2(b[1] - FRAME_PADDING);
  frame.width = round2(b[2] - b[0] + 2 * FRAME_PADDING);
  frame.height = round2(b[3] - b[1] + 2 * FRAME_PADDING);
}

const boxesOf = (records) => records.filter((r) => !(r.type === "text" && r.containerId)).map(getElementBounds);

function placeAll(plans, placement, env, edits, problems) {
  const nonLinear = plans.filter((p) => !LINEAR_TYPES.has(p.type));
  for (const p of nonLinear) p.loose = p.input.x === undefined;
  const place = (block, p) => {
    try {
      return placeBlock(block, p);
    } catch (e) {
      if (!(e instanceof PlacementError)) throw e;
      problems.add(null, "placement", `${e.message} — try another placement mode or side.`);
      return null;
    }
  };
  const inFrame = (frameId) => nonLinear.filter((p) => p.record.frameId === frameId);
  // New frames first.
  for (const f of nonLinear.filter((p) => p.type === "frame")) {
    const members = inFrame(f.id);
    const loose = members.filter((m) => m.loose);
    const fixed = members.filter((m) => !m.loose);
    if (loose.length > 0) {
      const block = layRow(loose, f.record.x + FRAME_PADDING, f.record.y + FRAME_PADDING);
      const got = place(block, { mode: "inside-frame", frame: f.record, obstacles: boxesOf(fixed.map((m) => m.record)) });
      if (got) {
        for (const m of loose) shift(unitRecords(m), got.dx, got.dy);
        Object.assign(f.record, got.frameSize);
      }
      f.children = loose;
      for (const m of loose) m.loose = false;
    } else if (f.width === undefined) {
      if (fixed.length > 0 && f.input.x === undefined) {
        fitFrame(f.record, fixed.map((m) => m.record));
        f.loose = false;
      } else Object.assign(f.record, { width: 400, height: 300 });
    }
  }
  // Then existing frames, per frame.
  const byExisting = new Map();
  for (const p of nonLinear) {
    if (p.loose && p.frameTarget?.record) {
      const id = p.frameTarget.record.id;
      if (!byExisting.has(id)) byExisting.set(id, []);
      byExisting.get(id).push(p);
    }
  }
  for (const [id, loose] of byExisting) {
    const frame = edits.get(id);
    const block = layRow(loose, frame.x + FRAME_PADDING, frame.y + FRAME_PADDING);
    const children = edits.current().filter((r) => r.frameId === id);
    const fixed = nonLinear.filter((p) => !p.loose && p.record.frameId === id).map((p) => p.record);
    const got = place(block, { mode: "inside-frame", frame, obstacles: boxesOf([...children, ...fixed]) });
    if (got) {
      for (const m of loose) shift(unitRecords(m), got.dx, got.dy);
      if (got.frameSize.width !== frame.width || got.frameSize.height !== frame.height) Object.assign(edits.edit(id), got.frameSize);
    }
    for (const m of loose) m.loose = false;
  }
  // All other loose elements by the call's placement.
  const rest = nonLinear.filter((p) => p.loose && !(p.record.frameId && nonLinear.some((f) => f.id === p.record.frameId && f.children?.includes(p))));
  if (rest.length === 0) return;
  const block = layRow(rest, 0, 0);
  const others = nonLinear.filter((p) => !rest.includes(p) && !rest.some((u) => u.children?.includes(p))).map((p) => p.record);
  const p = { mode: placement.mode, side: placement.side, gap: placement.gap, viewport: placement.viewport };
  if (placement.mode === "inside-frame") {
    const id = placement.anchor.id;
    p.frame = edits.get(id);
    p.anchorId = id;
    p.obstacles = boxesOf([...edits.current().filter((r) => r.frameId === id), ...others.filter((r) => r.frameId === id)]);
  } else {
    p.obstacles = boxesOf([...edits.current(), ...others]);
    if (placement.anchor) {
      p.anchorId = placement.anchor.id;
      const a = edits.get(placement.anchor.id);
      p.anchorBox = a ? getElementBounds(a) : null;
    }
  }
  const got = place(block, p);
  if (!got) return;
  for (const u of rest) shift(unitRecords(u), got.dx, got.dy);
  if (got.frameSize) {
    const f = p.frame;
    if (got.frameSize.width !== f.width || got.frameSize.height !== f.height) Object.assign(edits.edit(f.id), got.frameSize);
  }
}

function addBound(target, entry, edits) {
  const r = target.plan ? target.plan.record : edits.edit(target.record.id);
  const bound = Array.isArray(r.boundElements) ? r.boundElements : [];
  if (!bound.some((b) => b.id === entry.id)) r.boundElements = [...bound, entry];
}

function buildLinear(plan, env, groups, edits) {
  const cur = env.currentStyle;
  const style = newElementStyle(plan.style, plan.type, cur);
  const r = baseRecord(plan, env, groups, style);
  r.angle = 0;
  if (plan.type === "line") {
    Object.assign(r, { startArrowhead: null, endArrowhead: null, polygon: false });
  } else {
    const kind = plan.arrowType ?? (cur.arrowType === "sharp" || cur.arrowType === "curved" ? cur.arrowType : "sharp");
    Object.assign(r, {
      roundness: kind === "curved" ? { type: 2 } : null, elbowed: false,
      startArrowhead: plan.startHead !== undefined ? plan.startHead : null,
      endArrowhead: plan.endHead !== undefined ? plan.endHead : "arrow",
    });
  }
  const end = (target, point) => {
    if (!target) return { point };
    const rec = target.plan ? target.plan.record : edits.get(target.record.id);
    return { target: rec, binding: { elementId: rec.id, ...deepCopy(NEW_BINDING) } };
  };
  const start = end(plan.fromTarget, plan.fromPoint);
  const finish = end(plan.toTarget, plan.toPoint);
  Object.assign(r, linearGeometry(routeArrow(r, start, plan.points ?? [], finish)));
  r.startBinding = start.binding ?? null;
  r.endBinding = finish.binding ?? null;
  for (const t of [plan.fromTarget, plan.toTarget]) if (t) addBound(t, { id: r.id, type: "arrow" }, edits);
  if (plan.type === "arrow" && plan.label !== undefined && plan.label !== "") {
    plan.record = r;
    plan.label$ = newLabel(r, plan.label, newLabelFont(plan.style, false, cur), env);
  }
  return r;
}

export function buildElements(plans, placement, env, problems) {
  const edits = new EditSet(env.live);
  for (const plan of plans) plan.id = env.newId();
  for (const plan of plans) {
    if (plan.frameTarget) plan.frameId = plan.frameTarget.plan ? plan.frameTarget.plan.id : plan.frameTarget.record.id;
    else if (placement.mode === "inside-frame" && plan.type !== "frame") plan.frameId = placement.anchor.id;
  }
  const groups = new Map();
  for (const plan of plans) if (!LINEAR_TYPES.has(plan.type)) plan.record = buildNonLinear(plan, env, groups);
  placeAll(plans, placement, env, edits, problems);
  problems.throwIfAny();
  for (const plan of plans) if (LINEAR_TYPES.has(plan.type)) plan.record = buildLinear(plan, env, groups, edits);
  for (const f of plans) {
    if (f.type !== "frame" || f.width !== undefined) continue;
    const members = [];
    for (const p of plans) if (p.record.frameId === f.id) members.push(p.record, ...(p.label$ ? [p.label$] : []));
    if (members.length > 0) fitFrame(f.record, members);
  }
  const created = [];
  for (const plan of plans) created.push(plan.record, ...(plan.label$ ? [plan.label$] : []));
  let key = highestIndex(env.live);
  for (const r of created) {
    key = key === null ? "a0" : keyAfter(key);
    r.index = key;
  }
  const changed = edits.changedRecords(env);
  const records = [...created, ...changed];
  for (const r of records) {
    const bad = validateRecord(r);
    if (bad) throw new Error(`aesToRecords built an invalid record: ${bad.message}`);
  }
  const refMap = {};
  for (const plan of plans) if (plan.ref) refMap[plan.ref] = plan.id;
  const b = getCommonBounds(created);
  return {
    records, refMap, ids: plans.map((p) => p.id), bounds: b.map(round2), warnings: problems.warnings,
  };
}
