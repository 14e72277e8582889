// The board as the editor holds it: element records by id, new records
// from the tools' gestures, edits stamped the way the edit path compares
// them (a higher version, a new nonce), arrows kept on the elements they
// are bound to, labels laid out by the core, and the merge of records that
// arrive from elsewhere by the same rule the server applies.
import { parseRecord } from './core/model/schema.js';
import { newId, platformRandom } from './core/model/ids.js';
import { keyAfter, keyBetween } from './core/model/fractional-index.js';
import { BINDABLE_TYPES, getElementBounds, isLinear } from './core/geometry/bounds.js';
import { linearGeometry, routeArrow } from './core/geometry/binding.js';
import { scenePoints } from './core/geometry/linear-path.js';
import { round2, rotatePoint } from './core/geometry/math.js';
import { layoutContainerLabel } from './core/text/label-layout.js';
import { lineHeightOf } from './core/text/font-metadata.js';
import { compareRenderOrder } from './core/render/render-order.js';

/** The types the drawing tools make from a drag. */
export const BOX_TYPES = new Set(['rectangle', 'ellipse', 'diamond', 'note', 'frame']);
/** Types that hold a label laid out inside or along them. */
export const LABELLED_TYPES = new Set(['rectangle', 'ellipse', 'diamond', 'note', 'arrow', 'line']);

const nonce = (random = platformRandom) => Math.floor(random() * 2 ** 31);

/**
 * Which of two records of one element stands: 'accept' when `incoming`
 * replaces `stored`, 'reject' when the stored one stays, 'noop' for the same
 * edit twice. A higher version wins; at equal versions the lower nonce.
 */
export function reconcile(stored, incoming) {
  if (!incoming) return 'noop';
  if (!stored) return 'accept';
  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  const sv = num(stored.version);
  const iv = num(incoming.version);
  if (sv !== iv) return sv < iv ? 'accept' : 'reject';
  const sn = num(stored.versionNonce);
  const inn = num(incoming.versionNonce);
  if (sn === inn) return 'noop';
  return inn < sn ? 'accept' : 'reject';
}

/** A new element record: completed with the defaults, stamped as version 1. */
export function newRecord(type, fields, { index, actor = '', now = Date.now(), random = platformRandom, id } = {}) {
  const r = parseRecord({ ...fields, type, id: id || newId() });
  r.index = index;
  r.seed = nonce(random);
  r.version = 1;
  r.versionNonce = nonce(random);
  r.isDeleted = false;
  r.created = now;
  r.updated = now;
  r.createdBy = actor;
  r.updatedBy = actor;
  return r;
}

/** The record after an edit: the changes, a version one higher and a new nonce. */
export function bump(record, changes = {}, { now = Date.now(), actor, random = platformRandom } = {}) {
  return {
    ...record,
    ...changes,
    version: (typeof record.version === 'number' ? record.version : 1) + 1,
    versionNonce: nonce(random),
    updated: now,
    ...(actor === undefined ? {} : { updatedBy: actor }),
  };
}

/** The box of a drag from a to b (scene points), never negative. */
export function boxFromDrag(a, b, { square = false } = {}) {
  let w = b[0] - a[0];
  let h = b[1] - a[1];
  if (square) {
    const s = Math.max(Math.abs(w), Math.abs(h));
    w = Math.sign(w || 1) * s;
    h = Math.sign(h || 1) * s;
  }
  return {
    x: round2(Math.min(a[0], a[0] + w)),
    y: round2(Math.min(a[1], a[1] + h)),
    width: round2(Math.abs(w)),
    height: round2(Math.abs(h)),
  };
}

/** Whether scene point p lies on a live element's outline or inside it (labels excluded). */
function inside(r, p, tol) {
  const [x1, y1, x2, y2] = getElementBounds(r);
  if (p[0] < x1 - tol || p[0] > x2 + tol || p[1] < y1 - tol || p[1] > y2 + tol) return false;
  if (isLinear(r) || r.type === 'freedraw') {
    const pts = scenePoints(r);
    if (pts.length === 1) return Math.hypot(p[0] - pts[0][0], p[1] - pts[0][1]) <= tol;
    for (let i = 1; i < pts.length; i += 1) if (segmentDistance(p, pts[i - 1], pts[i]) <= tol + (r.strokeWidth || 2) / 2) return true;
    return false;
  }
  // The box turned back by the element's angle.
  const c = [(r.x || 0) + (r.width || 0) / 2, (r.y || 0) + (r.height || 0) / 2];
  const q = rotatePoint(p, c, -(r.angle || 0));
  const dx = (q[0] - c[0]) / ((r.width || 0) / 2 + tol);
  const dy = (q[1] - c[1]) / ((r.height || 0) / 2 + tol);
  if (r.type === 'ellipse') return dx * dx + dy * dy <= 1;
  if (r.type === 'diamond') return Math.abs(dx) + Math.abs(dy) <= 1;
  return Math.abs(dx) <= 1 && Math.abs(dy) <= 1;
}

/** The distance from p to the segment a–b. */
export function segmentDistance(p, a, b) {
  const dx = b[0] - a[0];
  const dy = b[1] - a[1];
  const len2 = dx * dx + dy * dy;
  const t = len2 === 0 ? 0 : Math.max(0, Math.min(1, ((p[0] - a[0]) * dx + (p[1] - a[1]) * dy) / len2));
  return Math.hypot(p[0] - (a[0] + t * dx), p[1] - (a[1] + t * dy));
}

/**
 * The id of the topmost element at scene point p; a label answers for its
 * container. `tol` is the slack in scene units (a few pixels over the zoom).
 */
export function hitTest(records, p, tol = 4, { bindableOnly = false, exclude = new Set() } = {}) {
  const live = records.filter((r) => !r.isDeleted).sort(compareRenderOrder);
  const byId = new Map(live.map((r) => [r.id, r]));
  for (let i = live.length - 1; i >= 0; i -= 1) {
    const r = live[i];
    if (exclude.has(r.id)) continue;
    if (r.type === 'text' && r.containerId && byId.has(r.containerId)) {
      if (!bindableOnly && !exclude.has(r.containerId) && inside(r, p, tol)) return r.containerId;
      continue;
    }
    if (bindableOnly && !BINDABLE_TYPES.has(r.type)) continue;
    if (inside(r, p, tol)) return r.id;
  }
  return null;
}

/** The ids of live elements whose bounds lie wholly inside box [x1, y1, x2, y2] (labels left out). */
export function inBox(records, [x1, y1, x2, y2]) {
  return records.filter((r) => !r.isDeleted && !(r.type === 'text' && r.containerId)).filter((r) => {
    const [a, b, c, d] = getElementBounds(r);
    return a >= x1 && b >= y1 && c <= x2 && d <= y2;
  }).map((r) => r.id);
}

/** The order key above every record. */
export function topIndex(records) {
  let top = null;
  for (const r of records) if (typeof r.index === 'string' && (top === null || r.index > top)) top = r.index;
  return top === null ? keyBetween(null, null) : keyAfter(top);
}

/**
 * The geometry of an arrow or line from `start` to `end` (scene points),
 * each end bound to the element it names when one is given: the ends meet
 * the elements' outlines the way the core routes bound arrows.
 */
export function linearBetween(arrow, start, end, startTarget, endTarget) {
  const binding = (t) => (t ? { elementId: t.id, fixedPoint: [0.5, 0.5], mode: 'orbit' } : null);
  const sb = binding(startTarget);
  const eb = binding(endTarget);
  const route = routeArrow(arrow,
    startTarget ? { target: startTarget, binding: sb } : { point: start },
    [],
    endTarget ? { target: endTarget, binding: eb } : { point: end });
  return { ...linearGeometry(route), startBinding: sb, endBinding: eb };
}

/** A copy of `target` with the arrow among its bound elements (once). */
export function withBoundArrow(target, arrowId) {
  const list = Array.isArray(target.boundElements) ? target.boundElements : [];
  if (list.some((b) => b && b.id === arrowId)) return target;
  return { ...target, boundElements: [...list, { id: arrowId, type: 'arrow' }] };
}

/** A copy of `target` without the bound element `id`. */
export function withoutBound(target, id) {
  const list = Array.isArray(target.boundElements) ? target.boundElements : [];
  return list.some((b) => b && b.id === id) ? { ...target, boundElements: list.filter((b) => !b || b.id !== id) } : target;
}

/**
 * An arrow re-routed after its bound elements moved: each bound end meets
 * its element again, the points between the ends are kept. `byId` gives
 * the current records. Returns the changed fields, or null when neither end
 * is bound to a live element.
 */
export function rerouted(arrow, byId) {
  const live = (b) => (b && typeof b.elementId === 'string' ? byId.get(b.elementId) : null);
  const st = live(arrow.startBinding);
  const et = live(arrow.endBinding);
  if ((!st || st.isDeleted) && (!et || et.isDeleted)) return null;
  const pts = scenePoints(arrow);
  const middle = pts.slice(1, -1);
  const route = routeArrow(arrow,
    st && !st.isDeleted ? { target: st, binding: arrow.startBinding } : { point: pts[0] },
    middle,
    et && !et.isDeleted ? { target: et, binding: arrow.endBinding } : { point: pts[pts.length - 1] });
  return linearGeometry(route);
}

/** The label record of a container, if it has a live one. */
export function labelOf(container, byId) {
  for (const b of container.boundElements || []) {
    if (b && b.type === 'text') {
      const t = byId.get(b.id);
      if (t && !t.isDeleted && t.containerId === container.id) return t;
    }
  }
  return null;
}

/**
 * A new label for `container` saying `text`: its record and the container's
 * changed fields (shapes grow to hold it, the label goes into the
 * container's bound elements), both laid out by the core.
 */
export function newLabelFor(container, text, opts = {}) {
  const linear = isLinear(container);
  const fontFamily = opts.fontFamily || 'hand';
  const fontSize = opts.fontSize || 20;
  const label = newRecord('text', {
    x: container.x, y: container.y, width: 0, height: 0,
    angle: linear ? 0 : container.angle || 0,
    strokeColor: container.strokeColor, opacity: container.opacity,
    groupIds: [...(container.groupIds || [])], frameId: container.frameId ?? null, locked: !!container.locked,
    text, originalText: text, fontFamily, fontSize, lineHeight: lineHeightOf(fontFamily),
    textAlign: 'center', verticalAlign: 'middle', autoResize: true,
    containerId: container.id, labelPosition: linear ? 0.5 : null, baseFontSize: fontSize,
  }, opts);
  const laid = layoutContainerLabel(container, label);
  Object.assign(label, laid.label);
  const changes = { ...laid.container, boundElements: [...(container.boundElements || []), { id: label.id, type: 'text' }] };
  return { label, changes };
}

/** The fields of `label` and of its container after either changed (text, size, path). */
export function relaidLabel(container, label) {
  const laid = layoutContainerLabel(container, label);
  return { label: laid.label, container: laid.container };
}

/** The scene box of a drag's handle change: the box of `r` with one corner or edge moved to p. */
export function resizedBox(r, handle, p, { minSize = 1 } = {}) {
  let x1 = r.x;
  let y1 = r.y;
  let x2 = r.x + r.width;
  let y2 = r.y + r.height;
  if (handle.includes('w')) x1 = Math.min(p[0], x2 - minSize);
  if (handle.includes('e')) x2 = Math.max(p[0], x1 + minSize);
  if (handle.includes('n')) y1 = Math.min(p[1], y2 - minSize);
  if (handle.includes('s')) y2 = Math.max(p[1], y1 + minSize);
  return { x: round2(x1), y: round2(y1), width: round2(x2 - x1), height: round2(y2 - y1) };
}

/** Points of a linear element or freehand scaled from the old box to the new one. */
export function scaledPoints(r, box) {
  const sx = r.width ? box.width / r.width : 1;
  const sy = r.height ? box.height / r.height : 1;
  const [bx1, by1] = getElementBounds(r);
  const ox = bx1 - r.x;
  const oy = by1 - r.y;
  const pts = r.points.map(([px, py]) => [round2((px - ox) * sx), round2((py - oy) * sy)]);
  return { x: box.x, y: box.y, points: pts, width: box.width, height: box.height };
}

// ---- edits that carry their consequences ----

const boundLabelIds = (r) => (r.boundElements || []).filter((b) => b && b.type === 'text').map((b) => b.id);

/**
 * Completes a set of changed records (`changed`, a Map by id, over the
 * board's live records `byId`): arrows and lines bound to a changed element
 * meet it again, and every label whose container or text changed is laid
 * out again by the core (a shape grows to hold its label). Returns the same
 * Map with those records added.
 */
export function settle(byId, changed) {
  const cur = (id) => changed.get(id) || byId.get(id);
  const touched = new Set(changed.keys());
  for (const r of byId.values()) {
    if (!isLinear(r) || r.isDeleted) continue;
    const ends = [r.startBinding, r.endBinding].map((b) => b && b.elementId);
    if (!ends.some((id) => id && id !== r.id && touched.has(id))) continue;
    const a = cur(r.id);
    const geo = rerouted(a, { get: cur });
    if (geo) changed.set(r.id, { ...a, ...geo });
  }
  for (const id of [...changed.keys()]) {
    const r = changed.get(id);
    if (r.isDeleted) continue;
    let container = null;
    let label = null;
    if (LABELLED_TYPES.has(r.type)) {
      container = r;
      label = boundLabelIds(r).map(cur).find((t) => t && !t.isDeleted && t.containerId === r.id) || null;
    } else if (r.type === 'text' && r.containerId) {
      container = cur(r.containerId);
      label = r;
    }
    if (!container || !label || container.isDeleted) continue;
    const laid = relaidLabel(container, label);
    changed.set(label.id, { ...label, ...laid.label });
    if (Object.keys(laid.container).some((k) => laid.container[k] !== container[k])) {
      changed.set(container.id, { ...container, ...laid.container });
    }
  }
  return changed;
}

/**
 * Moves the elements `ids` (and their labels) by dx, dy. An arrow that
 * moves without the element an end is bound to lets go of it.
 */
export function moved(byId, ids, dx, dy) {
  const moving = new Set(ids);
  for (const id of ids) { const r = byId.get(id); if (r) boundLabelIds(r).forEach((l) => moving.add(l)); }
  const changed = new Map();
  for (const id of moving) {
    const r = byId.get(id);
    if (!r) continue;
    const m = { ...r, x: round2(r.x + dx), y: round2(r.y + dy) };
    if (isLinear(r)) {
      for (const k of ['startBinding', 'endBinding']) if (r[k] && !moving.has(r[k].elementId)) m[k] = null;
    }
    changed.set(id, m);
  }
  return settle(byId, changed);
}

/** Resizes element `id` by dragging `handle` ("nw", "ne", "sw", "se") to scene point p. */
export function resized(byId, id, handle, p, { square = false } = {}) {
  const r = byId.get(id);
  if (!r) return new Map();
  let box;
  if (isLinear(r) || r.type === 'freedraw') {
    const [x1, y1, x2, y2] = getElementBounds(r);
    box = resizedBox({ x: x1, y: y1, width: x2 - x1, height: y2 - y1 }, handle, p);
  } else {
    box = resizedBox(r, handle, p);
  }
  if (square) { const s = Math.max(box.width, box.height); box = { ...box, width: s, height: s }; }
  const next = isLinear(r) || r.type === 'freedraw' ? { ...r, ...scaledPoints(r, box) } : { ...r, ...box };
  if (r.type === 'text') next.fontSize = Math.max(1, Math.min(512, round2((r.fontSize || 20) * (box.height / (r.height || 1)))));
  return settle(byId, new Map([[id, next]]));
}

/**
 * Deletes `ids`, their labels with them; arrows bound to a deleted element
 * let go of it.
 */
export function deleted(byId, ids) {
  const gone = new Set(ids);
  for (const id of ids) { const r = byId.get(id); if (r) boundLabelIds(r).forEach((l) => gone.add(l)); }
  const changed = new Map();
  for (const id of gone) { const r = byId.get(id); if (r) changed.set(id, { ...r, isDeleted: true }); }
  for (const r of byId.values()) {
    if (!isLinear(r) || gone.has(r.id)) continue;
    const s = r.startBinding && gone.has(r.startBinding.elementId);
    const e = r.endBinding && gone.has(r.endBinding.elementId);
    if (s || e) changed.set(r.id, { ...r, ...(s ? { startBinding: null } : {}), ...(e ? { endBinding: null } : {}) });
  }
  return changed;
}

const TYPE_NAMES = {
  rectangle: 'Rectangle', ellipse: 'Ellipse', diamond: 'Diamond', text: 'Text', arrow: 'Arrow', line: 'Line',
  freedraw: 'Drawing', image: 'Image', frame: 'Frame', note: 'Note', candle: 'Candle',
};

/** A short description of a live element for the board's outline ("Arrow “flows” from Rectangle “A” to Ellipse"). */
export function describe(r, byId) {
  const name = TYPE_NAMES[r.type] || r.type;
  const label = r.type === 'text' ? r.text : (labelOf(r, byId) || {}).text;
  const said = label ? ` “${String(label).replace(/\s+/g, ' ').trim().slice(0, 60)}”` : (r.type === 'frame' && r.name ? ` “${r.name}”` : '');
  if (!isLinear(r)) return `${name}${said}`;
  const end = (b) => {
    const t = b && byId.get(b.elementId);
    return t && !t.isDeleted ? describe(t, byId) : null;
  };
  const from = end(r.startBinding);
  const to = end(r.endBinding);
  return `${name}${said}${from ? ` from ${from}` : ''}${to ? ` to ${to}` : ''}`;
}

/**
 * Copies of the elements `ids` (with their labels) moved by `offset`: new
 * ids, version 1, stacked above `records`; bindings and labels between
 * copied elements point at the copies, bindings to elements left behind
 * are dropped.
 */
export function duplicated(records, ids, { offset = 10, now = Date.now(), random = platformRandom, actor = '' } = {}) {
  const byId = new Map(records.filter((r) => !r.isDeleted).map((r) => [r.id, r]));
  const take = new Set();
  for (const id of ids) {
    const r = byId.get(id);
    if (!r || (r.type === 'text' && r.containerId && byId.has(r.containerId) && !ids.includes(r.containerId))) {
      if (r) take.add(r.containerId);
      continue;
    }
    take.add(id);
  }
  for (const id of [...take]) boundLabelIds(byId.get(id) || {}).forEach((l) => { if (byId.has(l)) take.add(l); });
  const fresh = new Map([...take].map((id) => [id, newId()]));
  let index = topIndex(records);
  const out = [];
  for (const r of [...take].map((id) => byId.get(id)).sort(compareRenderOrder)) {
    const bind = (b) => (b && fresh.has(b.elementId) ? { ...b, elementId: fresh.get(b.elementId) } : null);
    const copy = {
      ...r,
      id: fresh.get(r.id), x: round2(r.x + offset), y: round2(r.y + offset), index,
      seed: nonce(random), version: 1, versionNonce: nonce(random), isDeleted: false,
      created: now, updated: now, createdBy: actor, updatedBy: actor,
      boundElements: (r.boundElements || []).filter((b) => b && fresh.has(b.id)).map((b) => ({ ...b, id: fresh.get(b.id) })),
    };
    if (r.containerId !== undefined) copy.containerId = fresh.get(r.containerId) ?? null;
    if (isLinear(r)) { copy.startBinding = bind(r.startBinding); copy.endBinding = bind(r.endBinding); }
    out.push(copy);
    index = keyAfter(index);
  }
  return out;
}

/**
 * New order keys that bring `ids` to the front or send them to the back of
 * `records` (live, any order), keeping their order among themselves and
 * each label just above its container. Returns a Map of changed records.
 */
export function reordered(records, ids, where) {
  const live = records.filter((r) => !r.isDeleted).sort(compareRenderOrder);
  const byId = new Map(live.map((r) => [r.id, r]));
  const chosen = new Set(ids.filter((id) => byId.has(id)));
  for (const id of [...chosen]) boundLabelIds(byId.get(id)).forEach((l) => { if (byId.has(l)) chosen.add(l); });
  const moving = live.filter((r) => chosen.has(r.id));
  const out = new Map();
  if (!moving.length) return out;
  if (where === 'front') {
    let key = topIndex(live);
    for (const r of moving) { out.set(r.id, { ...r, index: key }); key = keyAfter(key); }
    return out;
  }
  const rest = live.filter((r) => !chosen.has(r.id));
  let upper = rest.length ? rest[0].index : null;
  for (const r of [...moving].reverse()) {
    const key = keyBetween(null, upper);
    out.set(r.id, { ...r, index: key });
    upper = key;
  }
  return out;
}

/**
 * Lines the elements `ids` up on the first one's box edge or centre
 * ("left", "center", "right", "top", "middle", "bottom" of their common
 * bounds), moving each as a whole with its label and bound arrows.
 */
export function aligned(byId, ids, how) {
  const items = ids.map((id) => byId.get(id)).filter((r) => r && !r.isDeleted);
  if (items.length < 2) return new Map();
  const boxes = items.map(getElementBounds);
  const all = [Math.min(...boxes.map((b) => b[0])), Math.min(...boxes.map((b) => b[1])), Math.max(...boxes.map((b) => b[2])), Math.max(...boxes.map((b) => b[3]))];
  let current = byId;
  const changed = new Map();
  items.forEach((r, i) => {
    const [x1, y1, x2, y2] = boxes[i];
    const dx = how === 'left' ? all[0] - x1 : how === 'right' ? all[2] - x2 : how === 'center' ? (all[0] + all[2]) / 2 - (x1 + x2) / 2 : 0;
    const dy = how === 'top' ? all[1] - y1 : how === 'bottom' ? all[3] - y2 : how === 'middle' ? (all[1] + all[3]) / 2 - (y1 + y2) / 2 : 0;
    if (!dx && !dy) return;
    for (const [id, rec] of moved(current, [r.id], round2(dx), round2(dy))) changed.set(id, rec);
    current = new Map([...byId, ...changed]);
  });
  return changed;
}

/** Turns the elements `ids` (not arrows, lines or freehand) by `delta` radians about their centres. */
export function rotated(byId, ids, delta) {
  const changed = new Map();
  const full = 2 * Math.PI;
  for (const id of ids) {
    const r = byId.get(id);
    if (!r || r.isDeleted || isLinear(r) || r.type === 'freedraw') continue;
    changed.set(id, { ...r, angle: ((((r.angle || 0) + delta) % full) + full) % full });
  }
  return settle(byId, changed);
}

// ---- groups (group ids innermost first, so the last is the outermost) ----

const outermost = (r) => (Array.isArray(r.groupIds) && r.groupIds.length ? r.groupIds[r.groupIds.length - 1] : null);

/** The ids selected by picking `id`: its outermost group's live members, or itself. */
export function groupOf(byId, id) {
  const r = byId.get(id);
  const g = r && outermost(r);
  if (!g) return [id];
  return [...byId.values()].filter((x) => !x.isDeleted && !(x.type === 'text' && x.containerId) && outermost(x) === g).map((x) => x.id);
}

/** The elements `ids` (and their labels) put into one new group around them. */
export function grouped(byId, ids, groupId = newId()) {
  const changed = new Map();
  if (ids.length < 2) return changed;
  for (const id of ids) {
    const r = byId.get(id);
    if (!r) continue;
    for (const x of [r, ...boundLabelIds(r).map((l) => byId.get(l)).filter(Boolean)]) {
      changed.set(x.id, { ...x, groupIds: [...(x.groupIds || []), groupId] });
    }
  }
  return changed;
}

/** The elements `ids` taken out of their outermost group. */
export function ungrouped(byId, ids) {
  const changed = new Map();
  for (const id of ids) {
    const r = byId.get(id);
    if (!r || !outermost(r)) continue;
    for (const x of [r, ...boundLabelIds(r).map((l) => byId.get(l)).filter(Boolean)]) {
      if (outermost(x) === outermost(r)) changed.set(x.id, { ...x, groupIds: x.groupIds.slice(0, -1) });
    }
  }
  return changed;
}
