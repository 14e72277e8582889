// Completing a partial record: every missing field gets a deep copy of its
// default, and a numeric angle is brought into [0, 2π).
import { COMMON_DEFAULTS, TYPE_DEFAULTS } from "./defaults.js";

const TWO_PI = 6.283185307179586;

// A copy of a JSON value that shares nothing with it.
export function deepCopy(value) {
  if (value === null || typeof value !== "object") return value;
  if (Array.isArray(value)) return value.map(deepCopy);
  const out = {};
  for (const key of Object.keys(value)) out[key] = deepCopy(value[key]);
  return out;
}

export function isPlainObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function hasOwn(obj, key) {
  return Object.prototype.hasOwnProperty.call(obj, key);
}

export function normalizeAngle(angle) {
  return ((angle % TWO_PI) + TWO_PI) % TWO_PI;
}

const COMMON_KEYS = Object.keys(COMMON_DEFAULTS);

// The fields of a completed record come in one order for every record of a
// type (common fields, type fields, then the others), so records of a type
// share one object layout.
export function parseRecord(value) {
  if (!isPlainObject(value)) throw new Error("parseRecord: record must be an object");
  const out = {};
  if (hasOwn(value, "id")) out.id = value.id;
  if (hasOwn(value, "type")) out.type = value.type;
  const fill = (keys, defaults) => {
    for (const key of keys) out[key] = hasOwn(value, key) ? value[key] : deepCopy(defaults[key]);
  };
  fill(COMMON_KEYS, COMMON_DEFAULTS);
  if (typeof value.type === "string" && hasOwn(TYPE_DEFAULTS, value.type)) {
    const defaults = TYPE_DEFAULTS[value.type];
    fill(Object.keys(defaults), defaults);
  }
  for (const key of Object.keys(value)) if (!hasOwn(out, key)) out[key] = value[key];
  if (typeof out.angle === "number" && Number.isFinite(out.angle)) out.angle = normalizeAngle(out.angle);
  return out;
}
