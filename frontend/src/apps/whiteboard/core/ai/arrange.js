// arrangeElements: align, distribute, group, ungroup, lay out or tidy named
// elements. Every action but grouping becomes AES updates, so labels,
// frames and bound arrows follow as for an agent's own updates.
import { LINEAR_TYPES, LOCKED_MESSAGE } from "./aes-common.js";
import { AesError, Problems } from "./aes-errors.js";
import { IdIndex, resolveIdPrefix } from "./id-prefix.js";
import { applyAesUpdates, MAX_IDS } from "./aes-update.js";
import { moveUpdate } from "./aes-move.js";
import { getCommonBounds, getElementBounds } from "../geometry/bounds.js";
import { round2 } from "../geometry/math.js";
import { EditSet, makeRunEnv } from "../model/edit-set.js";
import { SPACING } from "../layout/common.js";
import { DIRECTIONS, layeredLayout } from "../layout/layered.js";

export const ACTIONS = Object.freeze([
  "align-left", "align-center", "align-right", "align-top", "align-middle", "align-bottom", "distribute-h", "distribute-v",
  "group", "ungroup", "layout", "tidy",
]);
export const SNAP = 10;
export const EVEN_GAP_SHARE = 0.2;

const box = (b) => ({ x: b[0], y: b[1], width: b[2] - b[0], height: b[3] - b[1] });

function read(input, ctx, env, problems) {
  const ids = input.ids;
  const limit = Number.isInteger(ctx.maxIds) && ctx.maxIds > 0 ? ctx.maxIds : MAX_IDS;
  problems.requireList(ids, limit, "ids must be a non-empty array of element ids or unique prefixes.",
    (n) => `A call can arrange at most ${limit} elements, got ${n}.`);
  const index = new IdIndex(env.live);
  const named = [];
  ids.forEach((v, i) => {
    const got = resolveIdPrefix(v, index);
    if (!got.id) return problems.add({ id: typeof v === "string" ? v : JSON.stringify(v) }, "id", got.message);
    const r = env.byId.get(got.id);
    if (r.locked) return problems.add(null, null, LOCKED_MESSAGE(r.id));
    if (named.includes(r)) return problems.add({ id: r.id }, "id", `Element is named more than once (update #${i + 1}).`);
    named.push(r);
    return undefined;
  });
  if (!ACTIONS.includes(input.action)) problems.add(null, "action", `must be one of ${ACTIONS.map((a) => `'${a}'`).join(", ")}.`);
  let direction = "TB";
  if (input.action === "layout" && input.direction !== undefined && input.direction !== null && input.direction !== "") {
    if (DIRECTIONS.includes(input.direction)) direction = input.direction;
    else problems.add(null, "direction", "must be one of 'TB', 'LR', 'BT', 'RL'.");
  }
  problems.throwIfAny();
  return { named, direction };
}

// Runs generated updates through the update machinery; its input errors
// become this call's problems.
function run(updates, ctx, records) {
  if (updates.length === 0) return { records: [], warnings: [] };
  const inner = { ...ctx, existing: records, currentStyle: {} };
  try {
    return applyAesUpdates(updates, inner, makeRunEnv(inner));
  } catch (e) {
    if (e instanceof AesError) throw new AesError(e.problems);
    throw e;
  }
}

function units(named, env) {
  const out = [];
  const seen = new Set();
  for (const r of named) {
    const g = Array.isArray(r.groupIds) && r.groupIds.length > 0 ? r.groupIds[0] : null;
    if (g === null) {
      out.push({ records: [r] });
      continue;
    }
    if (seen.has(g)) continue;
    seen.add(g);
    out.push({ records: env.live.filter((m) => !m.locked && Array.isArray(m.groupIds) && m.groupIds.includes(g)) });
  }
  for (const u of out) u.box = box(getCommonBounds(u.records));
  return out;
}

function moves(list, env) {
  const moving = new Set(list.flatMap(({ unit }) => unit.records.map((r) => r.id)));
  const all = new Set([...moving]);
  const updates = [];
  for (const { unit, dx, dy } of list) {
    if (dx === 0 && dy === 0) continue;
    for (const r of unit.records) updates.push(moveUpdate(r, dx, dy, (id) => all.has(id)));
  }
  return updates;
}

function align(action, us) {
  if (us.length < 2) throw new AesError([{ message: `aligning needs at least 2 elements or groups, got ${us.length} (each group counts as one).` }]);
  const horizontal = ["align-left", "align-center", "align-right"].includes(action);
  const [pos, size] = horizontal ? ["x", "width"] : ["y", "height"];
  const start = Math.min(...us.map((u) => u.box[pos]));
  const end = Math.max(...us.map((u) => u.box[pos] + u.box[size]));
  const where = { "align-left": "start", "align-top": "start", "align-right": "end", "align-bottom": "end" }[action] ?? "middle";
  const line = where === "start" ? start : where === "end" ? end : (start + end) / 2;
  return us.map((u) => {
    const at = where === "start" ? u.box[pos] : where === "end" ? u.box[pos] + u.box[size] : u.box[pos] + u.box[size] / 2;
    const d = round2(line - at);
    return { unit: u, dx: horizontal ? d : 0, dy: horizontal ? 0 : d };
  });
}

function distribute(action, us) {
  if (us.length < 3) throw new AesError([{ message: `distributing needs at least 3 elements or groups, got ${us.length} (each group counts as one).` }]);
  const [pos, size] = action === "distribute-h" ? ["x", "width"] : ["y", "height"];
  const sorted = us.map((u, i) => ({ u, i })).sort((a, b) => a.u.box[pos] - b.u.box[pos] || a.i - b.i).map((x) => x.u);
  const first = sorted[0].box[pos];
  const lastU = sorted[sorted.length - 1];
  const last = lastU.box[pos] + lastU.box[size];
  const gap = (last - first - sorted.reduce((s, u) => s + u.box[size], 0)) / (sorted.length - 1);
  let cursor = first;
  return sorted.map((u) => {
    const d = round2(cursor - u.box[pos]);
    cursor += u.box[size] + gap;
    return { unit: u, dx: pos === "x" ? d : 0, dy: pos === "y" ? d : 0 };
  });
}

function tidy(named) {
  if (named.length < 2) throw new AesError([{ message: `tidying needs at least 2 elements, got ${named.length}.` }]);
  const items = named.map((r) => ({ r, b: getElementBounds(r) }));
  const target = items.map(() => ({}));
  for (const [axis, lo, hi] of [["x", 0, 2], ["y", 1, 3]]) {
    for (const lineOf of [(b) => b[lo], (b) => (b[lo] + b[hi]) / 2]) {
      const sorted = items.map((it, i) => ({ i, line: lineOf(it.b) })).sort((a, b) => a.line - b.line || a.i - b.i);
      const flush = (run) => {
        if (run.length < 2) return;
        const mean = run.reduce((s, x) => s + x.line, 0) / run.length;
        for (const x of run) target[x.i][axis] = round2(items[x.i].r[axis] + (mean - x.line));
      };
      let runList = [];
      for (const x of sorted) {
        if (runList.length > 0 && x.line - runList[runList.length - 1].line > SNAP) {
          flush(runList);
          runList = [];
        }
        runList.push(x);
      }
      flush(runList);
    }
    if (items.length >= 3) {
      const sorted = items.map((it, i) => ({ i, b: it.b })).sort((a, b) => a.b[lo] - b.b[lo] || a.i - b.i);
      const gaps = [];
      for (let k = 1; k < sorted.length; k++) gaps.push(sorted[k].b[lo] - sorted[k - 1].b[hi]);
      const largest = Math.max(...gaps);
      const smallest = Math.min(...gaps);
      if (largest !== 0 && (largest - smallest) / largest < EVEN_GAP_SHARE) {
        const even = (smallest + largest) / 2;
        let cursor = sorted[0].b[lo];
        for (const x of sorted) {
          target[x.i][axis] = round2(items[x.i].r[axis] + (cursor - x.b[lo]));
          cursor += x.b[hi] - x.b[lo] + even;
        }
      }
    }
  }
  return items.map((it, i) => ({
    unit: { records: [it.r] },
    dx: target[i].x !== undefined ? round2(target[i].x - it.r.x) : 0,
    dy: target[i].y !== undefined ? round2(target[i].y - it.r.y) : 0,
  }));
}

function layout(named, direction, ctx, env) {
  const nodes = named.filter((r) => !LINEAR_TYPES.has(r.type) && r.type !== "frame");
  if (nodes.length === 0) throw new AesError([{ message: "layout needs at least one shape, text, note or image in the selection." }]);
  const ids = new Set(nodes.map((n) => n.id));
  const edges = env.live.filter((r) => r.type === "arrow" && r.startBinding && r.endBinding && ids.has(r.startBinding.elementId) && ids.has(r.endBinding.elementId))
    .map((r) => ({ from: r.startBinding.elementId, to: r.endBinding.elementId }));
  const laid = layeredLayout(nodes.map((n) => ({ id: n.id, width: n.width, height: n.height })), edges, direction, SPACING.normal);
  const ox = Math.min(...nodes.map((n) => n.x));
  const oy = Math.min(...nodes.map((n) => n.y));
  const updates = nodes.map((n) => ({ id: n.id, x: round2(ox + laid.positions[n.id].x), y: round2(oy + laid.positions[n.id].y) }));
  const first = run(updates, ctx, env.live);
  const after = new Map(env.live.map((r) => [r.id, r]));
  for (const r of first.records) after.set(r.id, r);
  const grow = [];
  for (const f of named.filter((r) => r.type === "frame")) {
    const kids = [...after.values()].filter((r) => r.frameId === f.id && !r.isDeleted && !(r.type === "text" && r.containerId));
    if (kids.length === 0) continue;
    const width = round2(Math.max(f.width, Math.max(...kids.map((k) => k.x + k.width)) + 40 - f.x));
    const height = round2(Math.max(f.height, Math.max(...kids.map((k) => k.y + k.height)) + 40 - f.y));
    if (width !== f.width || height !== f.height) grow.push({ id: f.id, width, height });
  }
  if (grow.length === 0) return first;
  const second = run(grow, ctx, [...after.values()]);
  const merged = new Map(first.records.map((r) => [r.id, r]));
  for (const r of second.records) merged.set(r.id, r);
  return { records: [...merged.values()], warnings: [...first.warnings, ...second.warnings] };
}

export function arrangeElements(input, ctx, env) {
  const problems = new Problems();
  const { named, direction } = read(input ?? {}, ctx, env, problems);
  const action = input.action;
  let result;
  if (action === "group" || action === "ungroup") {
    const edits = new EditSet(env.live);
    if (action === "group") {
      if (named.length < 2) throw new AesError([{ message: `grouping needs at least 2 elements, got ${named.length}.` }]);
      const g = env.newId();
      for (const r of named) edits.edit(r.id).groupIds = [...(r.groupIds ?? []), g];
    } else {
      const outer = (r) => (Array.isArray(r.groupIds) && r.groupIds.length > 0 ? r.groupIds[r.groupIds.length - 1] : null);
      const g = outer(named[0]);
      if (g === null || named.some((r) => outer(r) !== g)) throw new AesError([{ message: "these elements share no group — nothing to ungroup." }]);
      for (const r of named) edits.edit(r.id).groupIds = r.groupIds.filter((x) => x !== g);
    }
    result = { records: edits.changedRecords(env), warnings: [] };
  } else if (action === "layout") result = layout(named, direction, ctx, env);
  else {
    const plan = action.startsWith("align") ? align(action, units(named, env))
      : action.startsWith("distribute") ? distribute(action, units(named, env)) : tidy(named);
    const updates = moves(plan, env);
    if (action === "tidy" && updates.length === 0) result = { records: [], warnings: ["nothing to tidy — edges, centers and gaps already match."] };
    else result = run(updates, ctx, env.live);
  }
  const after = new Map(env.live.map((r) => [r.id, r]));
  for (const r of result.records) after.set(r.id, r);
  const b = getCommonBounds(named.map((r) => after.get(r.id)));
  return { records: result.records, warnings: result.warnings, bounds: b ? b.map(round2) : null };
}
