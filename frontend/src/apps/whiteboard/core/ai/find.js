// Finding elements by label text, type and frame.
import { AesError } from "./aes-errors.js";
import { OutlineContext, elementLine } from "./outline.js";
import { RECORD_TYPES } from "../model/defaults.js";
import { isPlainObject } from "../model/schema.js";

export const FIND_MAX = 500;

export function normalizeText(text) {
  return String(text ?? "").toLowerCase().replace(/\s+/g, " ").trim();
}

export function findElements(records, query = {}) {
  const q = isPlainObject(query) ? query : {};
  if (q.type !== undefined && q.type !== null && !RECORD_TYPES.includes(q.type)) {
    const shown = typeof q.type === "string" ? `'${q.type}'` : JSON.stringify(q.type);
    throw new AesError([{ field: "type", message: `unknown type ${shown} — use rectangle, diamond, ellipse, text, arrow, line, freedraw, image, frame, note or candle.` }]);
  }
  const ctx = new OutlineContext(records);
  const frameId = q.frameId !== undefined && q.frameId !== null ? ctx.resolve(q.frameId, "frameId") : null;
  const needle = normalizeText(q.text);
  const matches = ctx.elements.filter((r) =>
    (q.type === undefined || q.type === null || r.type === q.type) &&
    (frameId === null || r.frameId === frameId) &&
    (needle === "" || normalizeText(ctx.labelOf(r)).includes(needle)));
  const kept = ctx.readingOrder(matches).slice(0, FIND_MAX);
  return { lines: kept.map((r) => elementLine(ctx, r)), ids: kept.map((r) => r.id), total: matches.length, truncated: matches.length > kept.length };
}
