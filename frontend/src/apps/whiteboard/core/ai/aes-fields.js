// Field readers shared by creating and updating: each reads one AES field
// into the element's plan or adds a problem on that field. Fields that do
// not fit the element's type are refused before their reader runs, and
// unknown fields are problems, never copied into records.
import { LIMITS, LINEAR_TYPES, article, hasOwn, readArrowhead } from "./aes-common.js";
import { parseStyle } from "./aes-style.js";
import { LINK_MAX, normalizeLink } from "../model/links.js";
import { isPlainObject, normalizeAngle } from "../model/schema.js";

export const FIELD_HINTS = Object.freeze({
  text: "use label", name: "use label", title: "use label", content: "use label",
  color: "use style.stroke", stroke: "use style.stroke", strokeColor: "use style.stroke",
  fill: "use style.fill", background: "use style.fill", backgroundColor: "use style.fill",
  shape: "use type", frameId: "use frame", parent: "use frame", groupId: "use group", groupIds: "use group",
  source: "use from", target: "use to", start: "use from or fromPoint", end: "use to or toPoint",
  startBinding: "use from", endBinding: "use to", startArrowhead: "use startHead", endArrowhead: "use endHead",
  rotation: "use angle (degrees)",
});

const ROTATING = new Set(["rectangle", "diamond", "ellipse", "note", "text", "image"]);
const POINT_HELP = 'use {"x": 100, "y": 200}';
const LINK_EXAMPLE = '"https://example.com/page"';
const REFUSED_LINK = "Only web, mail and Terminal links are allowed.";

export function isCoordinate(v) {
  return typeof v === "number" && Number.isFinite(v) && Math.abs(v) <= LIMITS.coordinate;
}

export function isSize(v) {
  return typeof v === "number" && Number.isFinite(v) && v >= LIMITS.minSize && v <= LIMITS.maxSize;
}

// [x, y] or {"x", "y"} with valid coordinates, as [x, y]; else undefined.
export function readPoint(v) {
  if (Array.isArray(v) && v.length === 2 && isCoordinate(v[0]) && isCoordinate(v[1])) return [v[0], v[1]];
  if (isPlainObject(v) && isCoordinate(v.x) && isCoordinate(v.y)) return [v.x, v.y];
  return undefined;
}

// Why a field does not fit a type, or null.
export function refusalFor(field, type) {
  const linear = LINEAR_TYPES.has(type);
  switch (field) {
    case "x": case "y": case "width": case "height": case "angle":
      if (linear) return "lines and arrows take their geometry from their ends — use from/fromPoint, to/toPoint and points.";
      if (field === "angle" && !ROTATING.has(type)) return "frames don't rotate.";
      return null;
    case "from": case "to":
      if (type === "line") return "lines don't bind to elements — use an arrow, or fromPoint and toPoint for a line.";
      if (type !== "arrow") return `only arrows bind to elements — draw an arrow with ${field} instead.`;
      return null;
    case "fromPoint": case "toPoint": case "points":
      if (!linear) return `only lines and arrows take ${field} — place ${article(type)} ${type} with x and y.`;
      return null;
    case "arrowType": case "startHead": case "endHead":
      if (type === "line") return `lines have no ${field} — use an arrow.`;
      if (type !== "arrow") return `only arrows take ${field}.`;
      return null;
    case "frame":
      return type === "frame" ? "frames don't nest." : null;
    case "assetId":
      return type === "image" ? null : "only images take an assetId.";
    default:
      return null;
  }
}

const READERS = {
  label(v, type) {
    if (type === "line") return { error: "lines take no label — use an arrow, or add a text element next to the line." };
    if (type === "image") return { error: "images take no label — add a text element next to the image." };
    if (typeof v !== "string") return { error: "must be a string." };
    if (v.length > LIMITS.labelChars) return { error: `has ${v.length} characters — the limit is ${LIMITS.labelChars}.` };
    if (type === "text" && v.trim() === "") return { error: "a text element needs text." };
    return { value: v };
  },
  x: coordinate,
  y: coordinate,
  width: size,
  height: size,
  angle(v) {
    if (typeof v !== "number" || !Number.isFinite(v)) return { error: "must be a number of degrees (clockwise), like 45." };
    return { value: normalizeAngle((v * Math.PI) / 180) };
  },
  fromPoint: point,
  toPoint: point,
  points(v) {
    if (!Array.isArray(v)) return { error: `must be an array of points — ${POINT_HELP} for each.` };
    if (v.length > LIMITS.innerPoints) return { error: `has ${v.length} points — the limit is ${LIMITS.innerPoints} between the two ends.` };
    const out = [];
    for (let k = 0; k < v.length; k++) {
      const p = readPoint(v[k]);
      if (!p) return { error: `point ${k + 1} is not a point — ${POINT_HELP}.` };
      out.push(p);
    }
    return { value: out };
  },
  arrowType(v) {
    if (v === "sharp" || v === "curved") return { value: v };
    if (v === "elbow" || v === "elbowed") return { error: "Elbow arrows arrive in a later version — use sharp or curved." };
    return { error: `unknown arrow type ${JSON.stringify(v) ?? String(v)} — use sharp or curved.` };
  },
  startHead: head,
  endHead: head,
  link(v) {
    if (v === null) return { value: null };
    if (typeof v !== "string") return { error: `must be a string like ${LINK_EXAMPLE}, or null to remove the link.` };
    if (v.length > LINK_MAX) return { error: `Links can have at most ${LINK_MAX} characters.` };
    const got = normalizeLink(v);
    if (got.error === REFUSED_LINK) {
      return { error: `${REFUSED_LINK} Use https://…, http://…, mailto:…, ?el=<element id> or /views/whiteboard/b/<board id>.` };
    }
    return got.error ? { error: got.error } : { value: got.link };
  },
  locked(v) {
    if (v === true) return { value: true };
    if (v === false) return { error: "agents can lock elements but never unlock them — leave locked out; only the user can unlock." };
    return { error: "must be true (agents can only lock elements)." };
  },
};

function coordinate(v) {
  return isCoordinate(v) ? { value: v } : { error: `must be a number between -${LIMITS.coordinate} and ${LIMITS.coordinate}.` };
}

function size(v) {
  return isSize(v) ? { value: v } : { error: `must be a number from ${LIMITS.minSize} to ${LIMITS.maxSize}.` };
}

function point(v) {
  const p = readPoint(v);
  return p ? { value: p } : { error: `is not a point on the board — ${POINT_HELP}.` };
}

function head(v) {
  const got = readArrowhead(v);
  if (got) return got;
  return {
    error: `unknown arrowhead ${JSON.stringify(v) ?? String(v)} — use none, arrow, bar, circle, circle-outline, triangle, triangle-outline, diamond, diamond-outline.`,
  };
}

export function unknownFieldMessage(field, allowed, hints = {}) {
  const hint = hasOwn(hints, field) ? hints[field] : hasOwn(FIELD_HINTS, field) ? FIELD_HINTS[field] : null;
  return hint ? `unknown field — ${hint}.` : `unknown field. Fields: ${allowed.join(", ")}.`;
}

// Reads the fields of one AES element of a known type into a plan. Fields
// in `allowed` without a reader of their own (ids, references, frame,
// group, asset) are passed on as given for the caller to resolve; "style"
// is parsed into plan.style.
export function readFields(input, type, allowed, problems, at, hints = {}) {
  const plan = {};
  for (const field of Object.keys(input)) {
    const v = input[field];
    if (!allowed.includes(field)) {
      problems.add(at, field, unknownFieldMessage(field, allowed, hints));
      continue;
    }
    const refused = refusalFor(field, type);
    if (refused) {
      problems.add(at, field, refused);
      continue;
    }
    if (field === "style") {
      plan.style = parseStyle(v, type, problems, at);
      continue;
    }
    if (!hasOwn(READERS, field)) {
      plan[field] = v;
      continue;
    }
    const got = READERS[field](v, type);
    if (got.error) problems.add(at, field, got.error);
    else plan[field] = got.value;
  }
  return plan;
}
