// Reading a board as AES elements.
import { LINEAR_TYPES, arrowheadName, isAddressable } from "./aes-common.js";
import { IdIndex } from "./id-prefix.js";
import { styleWordsOf } from "./aes-style.js";
import { round2 } from "../geometry/math.js";
import { scenePoints } from "../geometry/linear-path.js";
import { isPlainObject, parseRecord } from "../model/schema.js";
import { compareRenderOrder } from "../render/render-order.js";

function degrees(radians) {
  const d = round2((radians * 180) / Math.PI);
  return d === 360 ? 0 : d;
}

function point([x, y]) {
  return { x: round2(x), y: round2(y) };
}

// Live records by id and each container's label (its first live text).
export function boardView(records) {
  const live = [];
  for (const r of records) if (isPlainObject(r) && !r.isDeleted) live.push(parseRecord(r));
  const byId = new Map();
  const labels = new Map();
  for (const r of live) {
    if (!byId.has(r.id)) byId.set(r.id, r);
    if (r.type === "text" && r.containerId && !labels.has(r.containerId)) labels.set(r.containerId, r);
  }
  return { live, byId, labels };
}

function labelText(record, label) {
  if (record.type === "text") return record.originalText || record.text || "";
  if (record.type === "frame") return record.name || "";
  return label ? label.originalText || label.text || "" : "";
}

export function recordToAes(record, view, show) {
  const label = view.labels.get(record.id);
  const el = { id: show(record.id), type: record.type };
  const text = labelText(record, label);
  if (text !== "") el.label = text;
  const linear = LINEAR_TYPES.has(record.type);
  if (!linear) {
    el.x = round2(record.x);
    el.y = round2(record.y);
    if (record.type !== "text" || record.autoResize === false) el.width = round2(record.width);
    if (record.type !== "text") el.height = round2(record.height);
  }
  const angle = typeof record.angle === "number" ? degrees(record.angle) : 0;
  if (angle !== 0) el.angle = angle;
  if (linear) {
    const pts = scenePoints(record);
    const end = (binding, p, key) => {
      const target = binding && view.byId.get(binding.elementId);
      if (target && isAddressable(target)) el[key] = show(target.id);
      else el[`${key}Point`] = point(p);
    };
    end(record.startBinding, pts[0], "from");
    end(record.endBinding, pts[pts.length - 1], "to");
    if (pts.length > 2) el.points = pts.slice(1, -1).map(point);
    if (record.type === "arrow") {
      if (record.elbowed) el.arrowType = "elbow";
      else if (record.roundness != null) el.arrowType = "curved";
      if (record.startArrowhead != null) el.startHead = arrowheadName(record.startArrowhead);
      if (record.endArrowhead !== "arrow") el.endHead = arrowheadName(record.endArrowhead);
    }
  }
  const style = styleWordsOf(record, label);
  if (Object.keys(style).length > 0) el.style = style;
  const frame = record.frameId ? view.byId.get(record.frameId) : undefined;
  if (frame && frame.type === "frame") el.frame = show(frame.id);
  if (Array.isArray(record.groupIds) && record.groupIds.length > 0) el.group = record.groupIds[0];
  if (record.link) el.link = record.link;
  if (record.locked) el.locked = true;
  if (record.type === "image" && record.assetId) el.assetId = record.assetId;
  return el;
}

// The AES elements of a board in drawing order. Options: "shortIds" shows
// ids by their short prefixes, "ids" keeps only those elements.
export function recordsToAes(records, options = {}) {
  const view = boardView(Array.isArray(records) ? records : []);
  const opts = isPlainObject(options) ? options : {};
  let show = (id) => id;
  if (opts.shortIds === true) {
    const short = new IdIndex(view.live).shortIds();
    show = (id) => short.get(id) ?? id;
  }
  const only = Array.isArray(opts.ids) ? new Set(opts.ids) : null;
  const chosen = view.live.filter((r) => isAddressable(r) && (only === null || only.has(r.id))).sort(compareRenderOrder);
  return chosen.map((r) => recordToAes(r, view, show));
}
