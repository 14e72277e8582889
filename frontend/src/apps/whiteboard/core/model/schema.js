// Completing a partial record: every missing field gets a deep copy of its
// default, and a numeric angle is brought into [0, 2π).
import { COMMON_DEFAULTS, TYPE_DEFAULTS } from "./defaults.js";

const TWO_PI = 6.283185307179586;

export function deepCopy(value) {
  return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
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

export function parseRecord(value) {
  if (!isPlainObject(value)) throw new Error("parseRecord: record must be an object");
  const out = { ...value };
  const fill = (defaults) => {
    for (const key of Object.keys(defaults)) {
      if (!hasOwn(out, key)) out[key] = deepCopy(defaults[key]);
    }
  };
  fill(COMMON_DEFAULTS);
  if (typeof out.type === "string" && hasOwn(TYPE_DEFAULTS, out.type)) fill(TYPE_DEFAULTS[out.type]);
  if (typeof out.angle === "number" && Number.isFinite(out.angle)) out.angle = normalizeAngle(out.angle);
  return out;
}
