// aesToRecords: an agent's AES elements checked as a whole (every problem
// reported at once), then built into complete, placed, bound and labelled
// element records above the board's content.
import {
  AES_TYPES, LINEAR_TYPES, LOCKED_MESSAGE, TRANSPARENT_NOTE_MESSAGE, article, hasOwn,
} from "./aes-common.js";
import { Problems } from "./aes-errors.js";
import { readFields } from "./aes-fields.js";
import { IdIndex, resolveIdPrefix } from "./id-prefix.js";
import { buildElements } from "./aes-place.js";
import { BINDABLE_TYPES } from "../geometry/bounds.js";
import { isPlainObject } from "../model/schema.js";

export const MAX_CREATE = 200;
export const HANDLE_MAX = 100;
export const HINT_REFS = 20;

export const CREATE_FIELDS = Object.freeze([
  "ref", "type", "label", "x", "y", "width", "height", "angle", "style", "from", "to", "fromPoint", "toPoint", "points",
  "arrowType", "startHead", "endHead", "frame", "group", "link", "locked", "assetId",
]);

const TYPE_ALIASES = {
  rect: "rectangle", box: "rectangle", square: "rectangle", circle: "ellipse", oval: "ellipse", rhombus: "diamond",
  sticky: "note", stickynote: "note", "sticky-note": "note", connector: "arrow", edge: "arrow", group: "frame",
};
const TYPE_HELP = "use rectangle, diamond, ellipse, note, text, arrow, line, frame or image";
const CREATE_HINTS = {
  id: "ids are assigned when elements are created; name an element with ref and use the ref in other elements of this call",
};
const MODES = ["auto", "absolute", "near", "inside-frame", "viewport"];
const SIDES = ["right", "below", "left", "above"];

const isHandle = (v) => typeof v === "string" && v !== "" && v.length <= HANDLE_MAX;

function readType(v, problems, at) {
  if (typeof v === "string" && AES_TYPES.includes(v)) return v;
  if (v === "chart" || v === "card") problems.add(at, "type", `${v} elements arrive in a later version.`);
  else if (v === undefined || v === null) problems.add(at, "type", `is missing — ${TYPE_HELP}.`);
  else if (typeof v === "string" && hasOwn(TYPE_ALIASES, v.toLowerCase())) {
    problems.add(at, "type", `unknown type '${v}' — did you mean '${TYPE_ALIASES[v.toLowerCase()]}'?`);
  } else problems.add(at, "type", `unknown type ${typeof v === "string" ? `'${v}'` : JSON.stringify(v)} — ${TYPE_HELP}.`);
  return null;
}

function readPlan(input, index, problems, ctx) {
  const at = { index };
  if (isHandle(input.ref)) at.ref = input.ref;
  const type = readType(input.type, problems, at);
  if (type === null) return null;
  const defined = {};
  for (const key of Object.keys(input)) if (key !== "type" && input[key] !== undefined) defined[key] = input[key];
  const plan = { index, at, type, input, ...readFields(defined, type, CREATE_FIELDS, problems, at, CREATE_HINTS) };
  plan.style = plan.style ?? {};
  for (const key of ["ref", "group"]) {
    if (key in plan && !isHandle(plan[key])) {
      problems.add(at, key, 'must be a non-empty string of at most 100 characters, like "api".');
      delete plan[key];
    }
  }
  for (const key of ["from", "to"]) {
    if (key in plan && (typeof plan[key] !== "string" || plan[key] === "")) {
      problems.add(at, key, "must be the ref of an element in this call or an element id from a board read.");
      delete plan[key];
    }
  }
  if ("frame" in plan) {
    if (plan.frame === null) delete plan.frame;
    else if (typeof plan.frame !== "string" || plan.frame === "") {
      problems.add(at, "frame", "must be the ref of a frame in this call or a frame id from a board read.");
      delete plan.frame;
    }
  }
  if ("assetId" in plan && !(typeof plan.assetId === "string" && /^[0-9a-f]{64}$/.test(plan.assetId))) {
    problems.add(at, "assetId", "must be the 64-character asset id of an uploaded image (whiteboard_request_upload_url).");
    delete plan.assetId;
  }
  checkElement(plan, problems, ctx);
  return plan;
}

function checkElement(plan, problems, ctx) {
  const { at, type, input } = plan;
  if (!LINEAR_TYPES.has(type)) {
    const hasX = input.x !== undefined;
    const hasY = input.y !== undefined;
    if (hasX !== hasY) problems.add(at, hasX ? "y" : "x", "give both x and y, or neither to let the board place the element.");
  } else {
    for (const [ref, pt, word] of [["from", "fromPoint", "start"], ["to", "toPoint", "end"]]) {
      const hasRef = input[ref] !== undefined;
      const hasPt = input[pt] !== undefined;
      if (hasRef && hasPt) problems.add(at, pt, `use ${ref} or ${pt}, not both.`);
      else if (!hasRef && !hasPt) {
        if (type === "arrow") {
          problems.add(at, ref, `an arrow needs its ${word}: ${ref} (a ref or element id) or ${pt} (use {"x": 100, "y": 200}).`);
        } else problems.add(at, pt, 'a line needs both ends: fromPoint and toPoint (use {"x": 100, "y": 200}).');
      }
    }
  }
  if (type === "text") {
    if (input.label === undefined) problems.add(at, "label", "a text element needs its text in label.");
    if (input.height !== undefined) problems.warn(at, "height", "text height follows its content; ignored. Set width to wrap the text.");
  }
  if (type === "note" && plan.style.fill === "transparent") problems.add(at, "style.fill", TRANSPARENT_NOTE_MESSAGE);
  if (type === "frame" && (input.width === undefined) !== (input.height === undefined)) {
    problems.add(at, input.width === undefined ? "width" : "height", "give a frame both width and height, or neither to fit it around its elements.");
  }
  if (type === "image") {
    if (input.assetId === undefined) problems.add(at, "assetId", "an image needs the assetId of an uploaded image (whiteboard_request_upload_url).");
    else if (plan.assetId && isPlainObject(ctx.assets)) {
      const asset = ctx.assets[plan.assetId];
      if (!isPlainObject(asset)) {
        problems.add(at, "assetId", "no uploaded image has this id — upload it first (whiteboard_request_upload_url) or use an image already on one of your boards.");
      } else if (asset.width > 0 && asset.height > 0) plan.natural = { width: asset.width, height: asset.height };
    }
    if (!plan.natural) {
      for (const key of ["width", "height"]) {
        if (input[key] === undefined) problems.add(at, key, "the image's natural size is unknown — give width and height.");
      }
    }
  }
}

// A name in from, to or frame: a ref of this call, else an element of the
// board by id or unique prefix. Answers {plan} or {record}, or undefined.
function resolveTarget(value, plan, field, refs, index, env, problems) {
  if (refs.has(value)) return { plan: refs.get(value) };
  const got = resolveIdPrefix(value, index);
  if (got.id) return { record: env.byId.get(got.id) };
  if (got.reason === "ambiguous") {
    problems.add(plan.at, field, got.message);
    return undefined;
  }
  let message = `'${value}' is neither a ref in this call nor an element id on the board`;
  message += got.suggestion ? ` — did you mean '${got.suggestion}'?` : ".";
  if (refs.size >= 1 && refs.size <= HINT_REFS) message += ` Refs in this call: ${[...refs.keys()].join(", ")}.`;
  problems.add(plan.at, field, message);
  return undefined;
}

const targetType = (t) => (t.plan ? t.plan.type : t.record.type);

function resolveReferences(plans, env, problems) {
  const refs = new Map();
  for (const plan of plans) {
    if (!plan.ref) continue;
    if (refs.has(plan.ref)) {
      problems.add({ index: plan.index }, "ref", `'${plan.ref}' is already the ref of element #${refs.get(plan.ref).index + 1} — refs must be unique in a call.`);
    } else refs.set(plan.ref, plan);
  }
  const index = new IdIndex(env.live);
  for (const plan of plans) {
    for (const field of ["from", "to"]) {
      if (!plan[field]) continue;
      const t = resolveTarget(plan[field], plan, field, refs, index, env, problems);
      if (!t) continue;
      const type = targetType(t);
      if (!BINDABLE_TYPES.has(type)) {
        problems.add(plan.at, field, `'${plan[field]}' is ${article(type)} ${type} — arrows bind to rectangles, diamonds, ellipses, notes, text, images and frames.`);
      } else if (t.record && t.record.locked) problems.add(plan.at, null, LOCKED_MESSAGE(t.record.id));
      else plan[`${field}Target`] = t;
    }
    if (plan.fromTarget && plan.toTarget && !plan.points?.length) {
      const same = (plan.fromTarget.plan ?? plan.fromTarget.record) === (plan.toTarget.plan ?? plan.toTarget.record);
      if (same) problems.add(plan.at, "to", "from and to are the same element — add points to route the arrow around it.");
    }
    if (plan.frame) {
      const t = resolveTarget(plan.frame, plan, "frame", refs, index, env, problems);
      if (!t) continue;
      const type = targetType(t);
      if (type !== "frame") problems.add(plan.at, "frame", `'${plan.frame}' is ${article(type)} ${type}, not a frame.`);
      else if (t.record && t.record.locked) problems.add(plan.at, null, LOCKED_MESSAGE(t.record.id));
      else plan.frameTarget = t;
    }
  }
}

export function readPlacement(value, env, problems) {
  if (value === undefined || value === null) return { mode: "auto" };
  if (!isPlainObject(value)) {
    problems.add(null, "placement", 'must be an object like {"mode": "auto"}.');
    return null;
  }
  const mode = value.mode ?? "auto";
  if (!MODES.includes(mode)) {
    problems.add(null, "placement.mode", `unknown mode ${typeof mode === "string" ? `'${mode}'` : JSON.stringify(mode)} — use auto, absolute, near, inside-frame or viewport.`);
    return null;
  }
  const p = { mode };
  if (mode === "near" || mode === "inside-frame") {
    if (value.anchor === undefined || value.anchor === null) {
      problems.add(null, "placement.anchor", `is required for mode ${mode} — use an element id from a board read.`);
    } else {
      const got = resolveIdPrefix(value.anchor, new IdIndex(env.live));
      if (!got.id) problems.add(null, "placement.anchor", got.message);
      else {
        const anchor = env.byId.get(got.id);
        if (mode === "inside-frame" && anchor.type !== "frame") {
          problems.add(null, "placement.anchor", `'${value.anchor}' is ${article(anchor.type)} ${anchor.type}, not a frame.`);
        } else if (mode === "inside-frame" && anchor.locked) problems.add(null, null, LOCKED_MESSAGE(anchor.id));
        else p.anchor = anchor;
      }
    }
  }
  if (mode === "near") {
    if (value.side !== undefined && !SIDES.includes(value.side)) {
      problems.add(null, "placement.side", `unknown side ${typeof value.side === "string" ? `'${value.side}'` : JSON.stringify(value.side)} — use right, below, left or above.`);
    } else p.side = value.side ?? "right";
    if (value.gap !== undefined && !(typeof value.gap === "number" && Number.isFinite(value.gap) && value.gap >= 0)) {
      problems.add(null, "placement.gap", "must be a number of units, 0 or more.");
    } else p.gap = value.gap;
  }
  if (mode === "viewport") {
    const v = value.viewport;
    const fin = (n) => typeof n === "number" && Number.isFinite(n);
    if (isPlainObject(v) && fin(v.x) && fin(v.y) && fin(v.width) && fin(v.height) && v.width > 0 && v.height > 0) p.viewport = v;
  }
  return p;
}

export function aesToRecords(elements, ctx, env) {
  const problems = new Problems();
  const limit = Number.isInteger(ctx.maxElements) && ctx.maxElements > 0 ? ctx.maxElements : MAX_CREATE;
  problems.requireList(elements, limit, 'elements must be a non-empty array of AES elements, like [{"type": "rectangle", "label": "API"}].',
    (n) => `A call can create at most ${limit} elements, got ${n} — split them into several calls.`);
  const plans = [];
  elements.forEach((input, index) => {
    if (!isPlainObject(input)) {
      problems.add(null, null, `Element #${index + 1} must be an object like {"type": "rectangle", "label": "API"}.`);
      return;
    }
    const plan = readPlan(input, index, problems, ctx);
    if (plan) plans.push(plan);
  });
  resolveReferences(plans, env, problems);
  const placement = readPlacement(ctx.placement, env, problems);
  if (placement) {
    for (const plan of plans) {
      if (placement.mode === "absolute" && !LINEAR_TYPES.has(plan.type) && (plan.input.x === undefined || plan.input.y === undefined)) {
        problems.add(plan.at, "x", "placement is absolute — give x and y.");
      }
      if (placement.mode === "inside-frame" && plan.type === "frame") {
        problems.add(plan.at, "type", "frames don't nest — create frames with another placement mode.");
      }
    }
  }
  problems.throwIfAny();
  return buildElements(plans, placement, env, problems);
}

