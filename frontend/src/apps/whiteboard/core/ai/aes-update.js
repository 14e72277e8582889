// applyAesUpdates and deleteElements: an agent's changes to existing
// elements, with labels re-laid out, containers grown, frames carrying
// their children and bound arrows re-routed; locked elements never change.
import { LINEAR_TYPES, LOCKED_MESSAGE, NEW_BINDING, SHAPE_TYPES, TRANSPARENT_NOTE_MESSAGE, article, highestIndex, lowestIndex } from "./aes-common.js";
import { Problems } from "./aes-errors.js";
import { readFields } from "./aes-fields.js";
import { IdIndex, resolveIdPrefix } from "./id-prefix.js";
import { newLabelFont, restyle } from "./aes-style.js";
import { zMove } from "./aes-move.js";
import { BINDABLE_TYPES } from "../geometry/bounds.js";
import { linearGeometry, routeArrow } from "../geometry/binding.js";
import { round2 } from "../geometry/math.js";
import { scenePoints } from "../geometry/linear-path.js";
import { EditSet } from "../model/edit-set.js";
import { keyAfter } from "../model/fractional-index.js";
import { newLabel } from "../model/new-label.js";
import { deepCopy, isPlainObject } from "../model/schema.js";
import { validateRecord } from "../model/validate.js";
import { layoutContainerLabel, sizeShapeForLabel } from "../text/label-layout.js";
import { measureText } from "../text/measure.js";
import { wrapText } from "../text/wrap.js";

export const MAX_UPDATES = 200;
export const MAX_IDS = 500;
export const UPDATE_FIELDS = Object.freeze([
  "id", "label", "x", "y", "width", "height", "angle", "type", "style", "from", "to", "fromPoint", "toPoint", "points",
  "arrowType", "startHead", "endHead", "frame", "link", "locked", "z",
]);
const UPDATE_HINTS = {
  ref: "updates name their element by id — use the id (or its first 6+ characters) from a board read",
  group: "grouping is an arrange action — use whiteboard_arrange with action group",
};
const LAYOUT_KEYS = ["fontFamily", "fontSize", "baseFontSize", "textAlign"];

function limitOf(v, fallback) {
  return Number.isInteger(v) && v > 0 ? v : fallback;
}

function labelsOf(live) {
  const labels = new Map();
  for (const r of live) if (r.type === "text" && r.containerId && !labels.has(r.containerId)) labels.set(r.containerId, r.id);
  return labels;
}

function readUpdate(input, i, state, problems, seen) {
  const at = { index: i };
  if (input.id === undefined) {
    problems.add(at, "id", "is missing — name the element by its id (or its first 6+ characters).");
    return null;
  }
  const got = resolveIdPrefix(input.id, state.index);
  if (!got.id) {
    problems.add(at, "id", got.message);
    return null;
  }
  if (seen.has(got.id)) {
    problems.add(at, "id", `names the same element as update #${seen.get(got.id) + 1} — merge the two updates.`);
    return null;
  }
  seen.set(got.id, i);
  const target = state.byId.get(got.id);
  if (target.locked) {
    problems.add(at, null, LOCKED_MESSAGE(target.id));
    return null;
  }
  const type = target.type;
  const defined = {};
  for (const key of Object.keys(input)) if (input[key] !== undefined) defined[key] = input[key];
  const plan = { ...readFields(defined, type, UPDATE_FIELDS, problems, at, UPDATE_HINTS), at, target, input };
  const given = plan.type;
  plan.type = type;
  if (input.type !== undefined && given !== undefined) plan.type = given;
  if (input.type !== undefined && given !== undefined) {
    const v = given;
    plan.type = type;
    if (!SHAPE_TYPES.has(type)) problems.add(at, "type", `only rectangles, diamonds and ellipses change type — this element is ${article(type)} ${type}.`);
    else if (!SHAPE_TYPES.has(v)) problems.add(at, "type", `can change only to rectangle, diamond or ellipse, got ${typeof v === "string" ? `'${v}'` : JSON.stringify(v)}.`);
    else plan.newType = v;
  }
  for (const field of ["from", "to", "frame"]) {
    if (!(field in plan) || plan[field] === null) continue;
    const v = plan[field];
    delete plan[field];
    if (typeof v !== "string" || v === "") {
      problems.add(at, field, field === "frame" ? "must be the ref of a frame in this call or a frame id from a board read." : "must be an element id from a board read (or its first 6+ characters), or null.");
      continue;
    }
    const r = resolveIdPrefix(v, state.index);
    if (!r.id) {
      problems.add(at, field, r.message);
      continue;
    }
    const t = state.byId.get(r.id);
    if (field === "frame" && t.type !== "frame") problems.add(at, field, `'${v}' is ${article(t.type)} ${t.type}, not a frame.`);
    else if (field !== "frame" && !BINDABLE_TYPES.has(t.type)) {
      problems.add(at, field, `'${v}' is ${article(t.type)} ${t.type} — arrows bind to rectangles, diamonds, ellipses, notes, text, images and frames.`);
    } else if (t.locked) problems.add(at, null, LOCKED_MESSAGE(t.id));
    else plan[field] = t.id;
  }
  if ("z" in plan && plan.z !== "front" && plan.z !== "back") {
    problems.add(at, "z", `must be front or back, got ${typeof plan.z === "string" ? `'${plan.z}'` : JSON.stringify(plan.z)}.`);
    delete plan.z;
  }
  for (const [ref, pt] of [["from", "fromPoint"], ["to", "toPoint"]]) {
    if (input[ref] !== undefined && input[pt] !== undefined) problems.add(at, pt, `use ${ref} or ${pt}, not both.`);
  }
  if (type === "text" && input.height !== undefined) problems.warn(at, "height", "text height follows its content; ignored. Set width to wrap the text.");
  if (type === "note" && plan.style?.fill === "transparent") problems.add(at, "style.fill", TRANSPARENT_NOTE_MESSAGE);
  if (type === "arrow" && ["from", "to", "fromPoint", "toPoint", "points"].some((k) => input[k] !== undefined)) {
    const endOf = (ref, pt, binding) => (input[pt] !== undefined ? null : input[ref] !== undefined ? plan[ref] ?? null : binding?.elementId ?? null);
    const s = endOf("from", "fromPoint", target.startBinding);
    const e = endOf("to", "toPoint", target.endBinding);
    const middle = input.points !== undefined ? plan.points ?? [] : (target.points ?? []).slice(1, -1);
    if (s !== null && s === e && middle.length === 0) problems.add(at, "to", "from and to are the same element — add points to route the arrow around it.");
  }
  return plan;
}

class UpdateState {
  constructor(env) {
    this.env = env;
    this.live = env.live;
    this.byId = env.byId;
    this.index = new IdIndex(this.live);
    this.edits = new EditSet(this.live);
    this.labels = labelsOf(this.live);
    this.created = [];
    this.refit = new Set();
    this.layout = new Set();
    this.moved = new Set();
    this.routes = new Set();
    this.top = highestIndex(this.live);
    this.bottom = lowestIndex(this.live);
  }

  get(id) {
    const c = this.created.find((r) => r.id === id);
    return c ?? this.edits.get(id);
  }

  edit(id) {
    const c = this.created.find((r) => r.id === id);
    return c ?? this.edits.edit(id);
  }

  labelOf(id) {
    const lid = this.labels.get(id);
    return lid ? this.get(lid) : undefined;
  }

  mark(id, ...sets) {
    for (const s of sets) this[s].add(id);
  }
}

function applyPlan(s, plan) {
  const id = plan.target.id;
  const type = plan.type;
  const env = s.env;
  if (plan.newType) {
    const r = s.edit(id);
    const edges = r.type === "ellipse" ? (env.currentStyle.roundness === null ? "sharp" : env.currentStyle.edges === "sharp" ? "sharp" : "round") : r.roundness ? "round" : "sharp";
    r.type = plan.newType;
    r.roundness = plan.newType === "ellipse" || edges === "sharp" ? null : plan.newType === "rectangle" ? { type: 3 } : { type: 2 };
    s.mark(id, "moved", "layout");
    if (plan.width === undefined && plan.height === undefined) s.mark(id, "refit");
  }
  const currentType = s.get(id).type;
  if (plan.style) {
    const { element, label } = restyle(plan.style, currentType);
    const r = s.edit(id);
    const before = { strokeWidth: r.strokeWidth, roundness: JSON.stringify(r.roundness) };
    Object.assign(r, element);
    const textTarget = currentType === "text" ? r : s.labelOf(id) ? s.edit(s.labels.get(id)) : null;
    if (textTarget) {
      const changed = LAYOUT_KEYS.some((k) => k in label && label[k] !== textTarget[k]);
      Object.assign(textTarget, label);
      if (changed) s.mark(id, "layout");
    }
    if (LINEAR_TYPES.has(currentType) && (r.strokeWidth !== before.strokeWidth || JSON.stringify(r.roundness) !== before.roundness)) s.mark(id, "routes");
  }
  if (plan.x !== undefined || plan.y !== undefined) {
    const r = s.edit(id);
    const dx = (plan.x ?? r.x) - r.x;
    const dy = (plan.y ?? r.y) - r.y;
    r.x = plan.x ?? r.x;
    r.y = plan.y ?? r.y;
    s.mark(id, "moved", "layout");
    if (type === "frame") {
      for (const c of s.edits.current()) {
        if (c.frameId !== id || (c.type === "text" && c.containerId) || c.id === id) continue;
        const e = s.edit(c.id);
        e.x = round2(e.x + dx);
        e.y = round2(e.y + dy);
        s.mark(c.id, "moved", "layout");
      }
    }
  }
  if (plan.width !== undefined || plan.height !== undefined) {
    const r = s.edit(id);
    if (type === "text") {
      if (plan.width !== undefined) Object.assign(r, { width: plan.width, autoResize: false });
    } else {
      if (plan.width !== undefined) r.width = plan.width;
      if (plan.height !== undefined) {
        r.height = plan.height;
        if (type === "note") r.baseHeight = plan.height;
      }
    }
    s.mark(id, "moved", "layout");
  }
  if (plan.angle !== undefined) {
    s.edit(id).angle = plan.angle;
    s.mark(id, "moved", "layout");
  }
  if (plan.label !== undefined) {
    const r = s.edit(id);
    const existing = s.labels.get(id);
    if (type === "text") {
      Object.assign(r, { text: plan.label, originalText: plan.label });
      s.mark(id, "layout");
    } else if (type === "frame") r.name = plan.label;
    else if (existing && plan.label === "" && type !== "note") {
      s.edit(existing).isDeleted = true;
      r.boundElements = (r.boundElements ?? []).filter((b) => b.id !== existing);
      s.labels.delete(id);
    } else if (existing) {
      Object.assign(s.edit(existing), { text: plan.label, originalText: plan.label });
      s.mark(id, "layout");
    } else if (plan.label !== "") {
      const font = newLabelFont({}, false, env.currentStyle);
      if (type === "note") font.fontSize = 28;
      const l = newLabel(r, plan.label, font, env);
      s.top = s.top === null ? "a0" : keyAfter(s.top);
      l.index = s.top;
      s.created.push(l);
      s.labels.set(id, l.id);
      s.mark(id, "layout");
    }
  }
  if ("frame" in plan) {
    s.edit(id).frameId = plan.frame;
    if (s.labels.get(id)) s.edit(s.labels.get(id)).frameId = plan.frame;
  }
  if (plan.link !== undefined) s.edit(id).link = plan.link;
  if (plan.locked) {
    s.edit(id).locked = true;
    if (s.labels.get(id)) s.edit(s.labels.get(id)).locked = true;
  }
  if (LINEAR_TYPES.has(type)) rewire(s, plan);
  if (plan.z) {
    const lid = s.labels.get(id);
    const z = zMove(plan.z, s.top, s.bottom, Boolean(lid));
    s.edit(id).index = z.key;
    if (lid) s.edit(lid).index = z.label;
    s.top = z.top;
    s.bottom = z.bottom;
  }
}

function rewire(s, plan) {
  const id = plan.target.id;
  if (plan.arrowType !== undefined) {
    s.edit(id).roundness = plan.arrowType === "curved" ? { type: 2 } : null;
    s.mark(id, "routes");
  }
  if (plan.startHead !== undefined) s.edit(id).startArrowhead = plan.startHead;
  if (plan.endHead !== undefined) s.edit(id).endArrowhead = plan.endHead;
  const input = plan.input;
  if (!["from", "to", "fromPoint", "toPoint", "points"].some((k) => input[k] !== undefined)) return;
  const r = s.edit(id);
  const pts = scenePoints(r);
  const end = (ref, pt, binding, current) => {
    if (input[pt] !== undefined) return { point: plan[pt], binding: null };
    if (input[ref] === undefined) return { point: current, binding };
    if (plan[ref] === undefined || plan[ref] === null) return { point: current, binding: input[ref] === null ? null : binding };
    if (binding && binding.elementId === plan[ref]) return { point: current, binding };
    return { point: current, binding: { elementId: plan[ref], ...deepCopy(NEW_BINDING) } };
  };
  const start = end("from", "fromPoint", r.startBinding, pts[0]);
  const finish = end("to", "toPoint", r.endBinding, pts[pts.length - 1]);
  const middle = input.points !== undefined ? plan.points ?? pts.slice(1, -1) : pts.slice(1, -1);
  const oldTargets = [r.startBinding?.elementId, r.endBinding?.elementId].filter(Boolean);
  r.startBinding = start.binding;
  r.endBinding = finish.binding;
  const newTargets = [r.startBinding?.elementId, r.endBinding?.elementId].filter(Boolean);
  for (const t of oldTargets) {
    if (newTargets.includes(t) || !s.get(t)) continue;
    const e = s.edit(t);
    e.boundElements = (e.boundElements ?? []).filter((b) => b.id !== id);
  }
  for (const t of newTargets) {
    const e = s.get(t);
    if (!e || (e.boundElements ?? []).some((b) => b.id === id)) continue;
    const w = s.edit(t);
    w.boundElements = [...(w.boundElements ?? []), { id, type: "arrow" }];
  }
  Object.assign(r, linearGeometry([start.point, ...middle, finish.point]));
  s.mark(id, "routes");
}

function settle(s) {
  for (const id of s.refit) {
    const r = s.edit(id);
    const l = s.labelOf(id);
    if (!l || !(l.originalText || l.text)) continue;
    const need = sizeShapeForLabel(r.type, l.originalText || l.text, { fontFamily: l.fontFamily, fontSize: l.fontSize, lineHeight: l.lineHeight });
    r.width = Math.max(r.width, need.width);
    r.height = Math.max(r.height, need.height);
  }
  for (const id of s.layout) {
    const r = s.get(id);
    if (r.isDeleted) continue;
    if (r.type === "text" && !r.containerId) {
      const e = s.edit(id);
      const src = e.originalText || e.text;
      const text = e.autoResize ? src : wrapText(src, e.fontFamily, e.fontSize, e.width);
      const m = measureText(text, e.fontFamily, e.fontSize, e.lineHeight);
      e.text = text;
      e.height = round2(m.height);
      if (e.autoResize) e.width = round2(m.width);
      continue;
    }
    const l = s.labelOf(id);
    if (!l || l.isDeleted) continue;
    const c = s.edit(id);
    const before = [c.width, c.height];
    const laid = layoutContainerLabel(c, l);
    Object.assign(c, laid.container);
    Object.assign(s.edit(l.id), laid.label);
    if (c.width !== before[0] || c.height !== before[1]) s.moved.add(id);
  }
  for (const r of s.edits.current()) {
    if (!LINEAR_TYPES.has(r.type) || r.isDeleted) continue;
    if ([r.startBinding?.elementId, r.endBinding?.elementId].some((t) => t && s.moved.has(t))) s.routes.add(r.id);
  }
  for (const id of s.routes) {
    const a = s.edit(id);
    const pts = scenePoints(a);
    const endOf = (binding, p) => {
      const t = binding && s.get(binding.elementId);
      return t && !t.isDeleted ? { target: t, binding } : { point: p };
    };
    Object.assign(a, linearGeometry(routeArrow(a, endOf(a.startBinding, pts[0]), pts.slice(1, -1), endOf(a.endBinding, pts[pts.length - 1]))));
    const l = s.labelOf(id);
    if (l && !l.isDeleted) Object.assign(s.edit(l.id), layoutContainerLabel(a, l).label);
  }
}

function lockedFailure(s, ids) {
  if (ids.length === 0) return;
  const problems = new Problems();
  const short = s.index.shortIds();
  for (const id of ids) {
    const r = s.edits.get(id);
    const named = r.type === "text" && r.containerId ? r.containerId : id;
    problems.add(null, null, LOCKED_MESSAGE(short.get(named) ?? named));
  }
  problems.throwIfAny();
}

function checked(records, what) {
  for (const r of records) {
    const bad = validateRecord(r);
    if (bad) throw new Error(`${what} built an invalid record: ${bad.message}`);
  }
  return records;
}

export function applyAesUpdates(updates, ctx, env) {
  const problems = new Problems();
  const limit = limitOf(ctx.maxUpdates, MAX_UPDATES);
  problems.requireList(updates, limit, 'updates must be a non-empty array like [{"id": "a1Qw7Z", "label": "New label"}].',
    (n) => `A call can update at most ${limit} elements, got ${n} — split them into several calls.`);
  const s = new UpdateState(env);
  const seen = new Map();
  const plans = [];
  updates.forEach((u, i) => {
    if (!isPlainObject(u)) {
      problems.add(null, null, `Update #${i + 1} must be an object like {"id": "a1Qw7Z", "label": "New label"}.`);
      return;
    }
    const plan = readUpdate(u, i, s, problems, seen);
    if (plan) plans.push(plan);
  });
  problems.throwIfAny();
  for (const plan of plans) applyPlan(s, plan);
  settle(s);
  lockedFailure(s, s.edits.lockedChanges());
  const records = [...s.edits.changedRecords(env), ...s.created];
  return { records: checked(records, "AES update"), warnings: problems.warnings };
}

export function deleteElements(ids, ctx, env) {
  const problems = new Problems();
  const limit = limitOf(ctx.maxIds, MAX_IDS);
  problems.requireList(ids, limit, "ids must be a non-empty array of element ids (or their first 6+ characters).",
    (n) => `A call can delete at most ${limit} elements, got ${n} — split them into several calls.`);
  const s = new UpdateState(env);
  const targets = [];
  ids.forEach((v, index) => {
    const got = resolveIdPrefix(v, s.index);
    if (!got.id) return problems.add({ index }, "id", got.message);
    const r = s.byId.get(got.id);
    if (r.locked) return problems.add({ index }, null, LOCKED_MESSAGE(r.id));
    if (!targets.includes(r.id)) targets.push(r.id);
    return undefined;
  });
  problems.throwIfAny();
  const doomed = new Set(targets);
  for (const r of s.live) if (r.type === "text" && r.containerId && doomed.has(r.containerId)) doomed.add(r.id);
  for (const id of doomed) s.edits.edit(id).isDeleted = true;
  for (const r of s.live) {
    if (doomed.has(r.id)) continue;
    const frameGone = r.frameId && doomed.has(r.frameId);
    const startGone = r.startBinding && doomed.has(r.startBinding.elementId);
    const endGone = r.endBinding && doomed.has(r.endBinding.elementId);
    const bound = Array.isArray(r.boundElements) && r.boundElements.some((b) => doomed.has(b.id));
    if (!frameGone && !startGone && !endGone && !bound) continue;
    const e = s.edits.edit(r.id);
    if (frameGone) e.frameId = null;
    if (startGone) e.startBinding = null;
    if (endGone) e.endBinding = null;
    if (bound) e.boundElements = r.boundElements.filter((b) => !doomed.has(b.id));
  }
  lockedFailure(s, s.edits.lockedChanges().filter((id) => !doomed.has(id)));
  return { records: checked(s.edits.changedRecords(env), "deleteElements"), deletedIds: targets };
}
