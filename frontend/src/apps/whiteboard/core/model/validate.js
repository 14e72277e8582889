// Validation of a record the core built: the first failing check gives
// {field, message}; a valid record gives null.
import { isValidId } from "./ids.js";
import { isPlainObject } from "./schema.js";

const LINEAR = new Set(["arrow", "line", "freedraw"]);
const COLOR_PATTERN = /^#([0-9a-fA-F]{3}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})$/;
const KEY_PATTERN = /^[0-9A-Za-z]+$/;

const isFiniteNumber = (v) => typeof v === "number" && Number.isFinite(v);
const isInteger = (v) => Number.isInteger(v);
const MAX_COORDINATE = 10000000;
const MAX_TEXT_CHARS = 20000;

// Text lengths count characters (code points), as the server's change path
// does: a UTF-16 length within the limit needs no count.
function fitsText(v) {
  if (v.length <= MAX_TEXT_CHARS) return true;
  let n = 0;
  for (const _ of v) if (++n > MAX_TEXT_CHARS) return false;
  return true;
}

function fail(record, field, rule) {
  const who = isPlainObject(record) && typeof record.id === "string" ? `element "${record.id}"` : "record";
  return { field, message: `${who}: field "${field}" ${rule}` };
}

// Checks of optional fields, in order: [fields, test, rule text].
const OPTIONAL = [
  [["versionNonce"], (v) => isInteger(v) && v >= 0, "must be an integer >= 0"],
  [["x", "y"], (v) => isFiniteNumber(v) && Math.abs(v) <= 10000000, "must be a finite number within ±10000000"],
  [["width", "height"], (v) => isFiniteNumber(v) && v >= 0 && v <= 1000000, "must be a finite number in [0, 1000000]"],
  [["angle"], isFiniteNumber, "must be a finite number of radians"],
  [["strokeWidth"], (v) => isInteger(v) && v >= 1 && v <= 64, "must be an integer in (0, 64]"],
  [["opacity"], (v) => isInteger(v) && v >= 0 && v <= 100, "must be an integer in [0, 100]"],
  [["roughness"], (v) => v === 0 || v === 1 || v === 2, "must be 0, 1 or 2"],
  [["fontSize"], (v) => isFiniteNumber(v) && v >= 1 && v <= 512, "must be a number in [1, 512]"],
  [
    ["strokeColor", "backgroundColor"],
    (v) => v === "transparent" || (typeof v === "string" && COLOR_PATTERN.test(v)),
    'must be #rgb, #rrggbb, #rrggbbaa or "transparent"',
  ],
  [["text", "originalText"], (v) => typeof v === "string" && fitsText(v), "must be a string of at most 20000 chars"],
];

const isCoordinate = (v) => isFiniteNumber(v) && Math.abs(v) <= MAX_COORDINATE;

// Points of any type are a list of [x, y] pairs within the board's
// coordinates (the change path stores nothing else); the linear types have
// an entry limit.
function checkPoints(record) {
  const points = record.points;
  if (!LINEAR.has(record.type)) {
    if (!Array.isArray(points)) return fail(record, "points", "must be an array of points");
  } else {
    const limit = record.type === "freedraw" ? 20000 : 1000;
    if (!Array.isArray(points) || points.length > limit) {
      return fail(record, "points", `must be an array of at most ${limit} points`);
    }
  }
  for (const p of points) {
    if (!Array.isArray(p) || p.length !== 2 || !isCoordinate(p[0]) || !isCoordinate(p[1])) {
      return fail(record, "points", "each point must be a [x, y] pair of finite numbers");
    }
  }
  return null;
}

export function validateRecord(record) {
  if (!isPlainObject(record)) return { field: "", message: "record: must be an object" };
  if (!isValidId(record.id)) return fail(record, "id", "must be exactly 21 chars from [A-Za-z0-9_-]");
  if (typeof record.type !== "string" || record.type === "") return fail(record, "type", "must be a non-empty string");
  if (!isInteger(record.version) || record.version < 1) return fail(record, "version", "must be an integer >= 1");
  for (const [fields, test, rule] of OPTIONAL) {
    for (const field of fields) {
      if (record[field] !== undefined && !test(record[field])) return fail(record, field, rule);
    }
  }
  if (record.points !== undefined) {
    const bad = checkPoints(record);
    if (bad) return bad;
  }
  if (record.type === "candle") {
    const body = record.body;
    if (
      body !== undefined &&
      !(Array.isArray(body) && body.length === 2 && isFiniteNumber(body[0]) && isFiniteNumber(body[1]) &&
        body[0] >= 0 && body[0] <= body[1] && body[1] <= 1)
    ) {
      return fail(record, "body", "must be [top, bottom] with 0 <= top <= bottom <= 1");
    }
    if (record.dir !== undefined && record.dir !== "up" && record.dir !== "down") {
      return fail(record, "dir", "must be 'up' or 'down'");
    }
    for (const field of ["wicks", "bodyOutline"]) {
      if (record[field] !== undefined && typeof record[field] !== "boolean") return fail(record, field, "must be a boolean");
    }
  }
  if (record.arrowheadScale !== undefined) {
    const v = record.arrowheadScale;
    if (!isFiniteNumber(v) || v < 0.1 || v > 10) return fail(record, "arrowheadScale", "must be a number between 0.1 and 10");
  }
  if (record.index !== undefined && !(typeof record.index === "string" && KEY_PATTERN.test(record.index))) {
    return fail(record, "index", "must be a non-empty base-62 key ([0-9A-Za-z])");
  }
  return null;
}
