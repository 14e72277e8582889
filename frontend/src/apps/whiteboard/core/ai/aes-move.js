// Updates that move elements, and z-order moves.
import { LINEAR_TYPES } from "./aes-common.js";
import { round2 } from "../geometry/math.js";
import { scenePoints } from "../geometry/linear-path.js";
import { keyAfter, keyBetween } from "../model/fractional-index.js";

// The AES update that moves a record by an offset; `moving` says whether
// an element moves in the same call (a bound end then follows it).
export function moveUpdate(record, dx, dy, moving = () => false) {
  if (!LINEAR_TYPES.has(record.type)) return { id: record.id, x: round2(record.x + dx), y: round2(record.y + dy) };
  const pts = scenePoints(record).map(([x, y]) => ({ x: round2(x + dx), y: round2(y + dy) }));
  const u = { id: record.id, points: pts.slice(1, -1) };
  if (!(record.startBinding && moving(record.startBinding.elementId))) u.fromPoint = pts[0];
  if (!(record.endBinding && moving(record.endBinding.elementId))) u.toPoint = pts[pts.length - 1];
  return u;
}

// Keys for a record and its label moved to the front (after top) or the
// back (below bottom); answers the keys and the new top and bottom.
export function zMove(where, top, bottom, hasLabel) {
  if (where === "front") {
    const key = top === null ? "a0" : keyAfter(top);
    const label = hasLabel ? keyAfter(key) : null;
    return { key, label, top: label ?? key, bottom };
  }
  const key = keyBetween(null, bottom);
  const label = hasLabel ? keyBetween(key, bottom) : null;
  return { key, label, top, bottom: key };
}
