// A compact text view of a board for agents: element lines in reading
// order grouped by frame, with connections, bounded in size; and a summary.
import { LINEAR_TYPES, isAddressable } from "./aes-common.js";
import { AesError } from "./aes-errors.js";
import { IdIndex, resolveIdPrefix } from "./id-prefix.js";
import { colorName } from "./palette.js";
import { DEFAULT_NOTE_FILL } from "./aes-style.js";
import { getCommonBounds, getElementBounds } from "../geometry/bounds.js";
import { boxesTouch, roundHalfUp } from "../geometry/math.js";
import { scenePoints } from "../geometry/linear-path.js";
import { RECORD_TYPES } from "../model/defaults.js";
import { isPlainObject, parseRecord } from "../model/schema.js";
import { compareRenderOrder } from "../render/render-order.js";

export const OUTLINE_MAX = 500;
export const LABEL_CUT = 60;
export const SEP = " · ";

// Everything the outline, find and lint read of a board, computed once.
export class OutlineContext {
  constructor(records) {
    this.live = [];
    for (const r of Array.isArray(records) ? records : []) if (isPlainObject(r) && !r.isDeleted) this.live.push(parseRecord(r));
    this.byId = new Map();
    this.labels = new Map();
    for (const r of this.live) {
      if (!this.byId.has(r.id)) this.byId.set(r.id, r);
      if (r.type === "text" && r.containerId && !this.labels.has(r.containerId)) this.labels.set(r.containerId, r);
    }
    this.elements = this.live.filter(isAddressable);
    this.bounds = new Map(this.elements.map((r) => [r.id, getElementBounds(r)]));
    this.index = new IdIndex(this.live);
    this.short = this.index.shortIds();
    this.outgoing = new Map();
    for (const a of [...this.elements].sort(compareRenderOrder)) {
      if (a.type !== "arrow") continue;
      const s = a.startBinding && this.byId.get(a.startBinding.elementId);
      const e = a.endBinding && this.byId.get(a.endBinding.elementId);
      if (!s || !e) continue;
      if (!this.outgoing.has(s.id)) this.outgoing.set(s.id, []);
      this.outgoing.get(s.id).push(a);
    }
  }

  boundsOf(r) {
    let b = this.bounds.get(r.id);
    if (!b) this.bounds.set(r.id, (b = getElementBounds(r)));
    return b;
  }

  tag(id) {
    return `[${this.short.get(id) ?? id}]`;
  }

  labelOf(r) {
    if (r.type === "text") return r.text ?? "";
    if (r.type === "frame") return r.name ?? "";
    const l = this.labels.get(r.id);
    return l ? l.text ?? "" : "";
  }

  frameOf(r) {
    const f = r.frameId ? this.byId.get(r.frameId) : undefined;
    return f && f.type === "frame" ? f : undefined;
  }

  // The full id for an id or prefix, or an input error on the field.
  resolve(value, field) {
    const got = resolveIdPrefix(value, this.index);
    if (got.id) return got.id;
    const problem = { field, message: got.message };
    throw new AesError([problem]);
  }

  resolveList(values, field) {
    const list = Array.isArray(values) ? values : [values];
    const problems = [];
    const ids = [];
    list.forEach((v, i) => {
      const got = resolveIdPrefix(v, this.index);
      if (got.id) ids.push(got.id);
      else problems.push({ field: list.length === 1 ? field : `${field}[${i}]`, message: got.message });
    });
    if (problems.length > 0) throw new AesError(problems);
    return ids;
  }

  readingOrder(records) {
    const b = (r) => this.boundsOf(r);
    const byId = (x, y) => (x.id < y.id ? -1 : x.id > y.id ? 1 : 0);
    const sorted = [...records].sort((x, y) => b(x)[1] - b(y)[1] || b(x)[0] - b(y)[0] || byId(x, y));
    const rows = [];
    let limit = -Infinity;
    for (const r of sorted) {
      const [, top, , bottom] = b(r);
      if (rows.length > 0 && top < limit) rows[rows.length - 1].push(r);
      else {
        rows.push([r]);
        limit = top + (bottom - top) / 2;
      }
    }
    const out = [];
    for (const row of rows) out.push(...row.sort((x, y) => b(x)[0] - b(y)[0] || b(x)[1] - b(y)[1] || byId(x, y)));
    return out;
  }
}

export const whole = (n) => roundHalfUp(n);

export function grouped(n) {
  const s = String(Math.abs(n));
  const out = s.replace(/\B(?=(\d{3})+(?!\d))/g, " ");
  return n < 0 ? `-${out}` : out;
}

export function quote(text) {
  let t = String(text).replace(/\r\n|\r|\n/g, "⏎");
  const cps = [...t];
  if (cps.length > LABEL_CUT) t = cps.slice(0, LABEL_CUT).join("") + "…";
  return JSON.stringify(t);
}

function colorWord(r) {
  if (r.type === "note") return r.backgroundColor !== DEFAULT_NOTE_FILL ? colorName(r.backgroundColor, "fill") : null;
  if (r.type === "frame" || r.type === "image" || r.strokeColor === "#1e1e1e") return null;
  return colorName(r.strokeColor, "stroke");
}

export function elementLine(ctx, r) {
  const parts = [`${r.type} ${ctx.tag(r.id)}`];
  const label = ctx.labelOf(r);
  if (label !== "") parts.push(quote(label));
  if (LINEAR_TYPES.has(r.type)) {
    const pts = scenePoints(r);
    const end = (binding, p) => {
      const t = binding && ctx.byId.get(binding.elementId);
      return t ? { bound: true, text: ctx.tag(t.id) } : { bound: false, text: `(${whole(p[0])},${whole(p[1])})` };
    };
    const s = end(r.startBinding, pts[0]);
    const e = end(r.endBinding, pts[pts.length - 1]);
    parts.push(`${s.bound || e.bound ? "" : "free "}${s.text}→${e.text}`);
  } else {
    const x = whole(r.x);
    const y = whole(r.y);
    parts.push(r.type === "text" ? `(${x},${y})` : `(${x},${y} ${whole(r.width)}×${whole(r.height)})`);
  }
  const color = colorWord(r);
  if (color) parts.push(color);
  const arrows = (ctx.outgoing.get(r.id) ?? []).map((a) => {
    const endId = ctx.byId.get(a.endBinding.elementId).id;
    const l = ctx.labelOf(a);
    return `→ ${ctx.tag(endId)}${l !== "" ? ` ${quote(l)}` : ""}`;
  });
  if (arrows.length > 0) parts.push(arrows.join(", "));
  return parts.join(" ");
}

export function frameLine(ctx, f) {
  return `Frame ${quote(f.name ?? "")} ${ctx.tag(f.id)} (${whole(f.x)},${whole(f.y)} ${whole(f.width)}×${whole(f.height)})`;
}

function headerLine(ctx, board) {
  const b = isPlainObject(board) ? board : {};
  const n = ctx.elements.length;
  const parts = [`Board ${quote(b.name ?? "")} (id ${b.id ?? ""})`, `${grouped(n)} ${n === 1 ? "element" : "elements"}`];
  if (ctx.live.length > 0) {
    const box = getCommonBounds(ctx.live);
    parts.push(`bounds (${whole(box[0])},${whole(box[1])})–(${whole(box[2])},${whole(box[3])})`);
  }
  parts.push(`rev ${b.rev ?? 0}`);
  return parts.join(SEP);
}

export function formatOutline(board, records, options = {}) {
  const ctx = new OutlineContext(records);
  const o = isPlainObject(options) ? options : {};
  let selected = ctx.elements;
  if (o.frameId !== undefined && o.frameId !== null) {
    const id = ctx.resolve(o.frameId, "frameId");
    selected = selected.filter((r) => r.id === id || r.frameId === id);
  }
  if (o.elementIds !== undefined && o.elementIds !== null) {
    const ids = new Set(ctx.resolveList(o.elementIds, "elementIds"));
    selected = selected.filter((r) => ids.has(r.id));
  }
  if (isPlainObject(o.region)) {
    const g = o.region;
    const box = [g.x, g.y, g.x + g.width, g.y + g.height];
    selected = selected.filter((r) => boxesTouch(ctx.boundsOf(r), box));
  }
  const limit = Math.min(Number.isInteger(o.maxElements) && o.maxElements > 0 ? o.maxElements : OUTLINE_MAX, OUTLINE_MAX);
  const chosen = new Set(selected.map((r) => r.id));
  const shownOnStart = new Set();
  for (const [start, arrows] of ctx.outgoing) if (chosen.has(start)) for (const a of arrows) shownOnStart.add(a.id);
  const groups = new Map();
  const outside = [];
  const frames = new Set(selected.filter((r) => r.type === "frame").map((r) => r.id));
  for (const r of selected) {
    if (r.type === "frame" || shownOnStart.has(r.id)) continue;
    const f = ctx.frameOf(r);
    if (f) {
      frames.add(f.id);
      if (!groups.has(f.id)) groups.set(f.id, []);
      groups.get(f.id).push(r);
    } else outside.push(r);
  }
  const members = (list) => {
    const flat = list.filter((r) => !LINEAR_TYPES.has(r.type));
    const lin = list.filter((r) => LINEAR_TYPES.has(r.type));
    return [...ctx.readingOrder(flat), ...ctx.readingOrder(lin)];
  };
  const frameList = ctx.readingOrder([...frames].map((id) => ctx.byId.get(id)));
  const indent = frameList.length > 0 ? "  " : "";
  const lines = [headerLine(ctx, board)];
  const locked = [];
  let count = 0;
  let truncated = false;
  const write = (line, cost, lockedTags) => {
    if (count + cost > limit) {
      truncated = true;
      return false;
    }
    lines.push(line);
    count += cost;
    locked.push(...lockedTags);
    return true;
  };
  const sections = frameList.map((f) => ({ frame: f, list: members(groups.get(f.id) ?? []) }));
  if (outside.length > 0) sections.push({ frame: null, list: members(outside) });
  outer: for (const s of sections) {
    if (s.frame) {
      if (!write(frameLine(ctx, s.frame), 1, s.frame.locked ? [ctx.tag(s.frame.id)] : [])) break;
    } else if (frameList.length > 0) lines.push("Outside frames");
    for (const r of s.list) {
      const arrows = ctx.outgoing.get(r.id) ?? [];
      const tags = [r, ...arrows].filter((x) => x.locked).map((x) => ctx.tag(x.id));
      if (!write(indent + elementLine(ctx, r), 1 + arrows.length, tags)) break outer;
    }
  }
  if (truncated) lines.push(`… ${grouped(selected.length - count)} more elements not shown. Read one frame at a time (frameId) or a region.`);
  if (locked.length > 0) lines.push(`Locked: ${locked.join(", ")}`);
  return { text: lines.join("\n"), truncated, total: selected.length, shown: count };
}

export function formatSummary(board, records) {
  const ctx = new OutlineContext(records);
  const b = isPlainObject(board) ? board : {};
  const counts = new Map();
  for (const r of ctx.elements) counts.set(r.type, (counts.get(r.type) ?? 0) + 1);
  const known = RECORD_TYPES.filter((t) => counts.has(t));
  const others = [...counts.keys()].filter((t) => !RECORD_TYPES.includes(t)).sort();
  const types = [...known, ...others].map((t) => `${t} ${grouped(counts.get(t))}`);
  const lines = [headerLine(ctx, b), `Elements: ${types.length > 0 ? types.join(", ") : "none"}`];
  for (const f of ctx.readingOrder(ctx.elements.filter((r) => r.type === "frame"))) {
    const n = ctx.elements.filter((r) => r.frameId === f.id).length;
    lines.push(`${frameLine(ctx, f)}${SEP}${grouped(n)} ${n === 1 ? "element" : "elements"}`);
  }
  if (Array.isArray(b.tags) && b.tags.length > 0) lines.push(`Tags: ${b.tags.join(", ")}`);
  if (b.updatedAt !== undefined && b.updatedAt !== null) {
    const when = new Date(b.updatedAt);
    if (!Number.isNaN(when.getTime())) lines.push(`Last change: ${when.toISOString()}${b.lastActor ? ` by ${b.lastActor}` : ""}`);
  }
  return { text: lines.join("\n") };
}
