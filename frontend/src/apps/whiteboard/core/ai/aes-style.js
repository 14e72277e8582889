// Style words: parsing an agent's style object into record values, the
// style of new elements, restyling, and reading a record's style back.
import { hasOwn, joinList, showValue } from "./aes-common.js";
import { BLACK, colorName, paletteColor } from "./palette.js";
import { lineHeightOf } from "../text/font-metadata.js";
import { isPlainObject } from "../model/schema.js";

export const STYLE_KEYS = Object.freeze([
  "stroke", "fill", "fillStyle", "strokeWidth", "strokeStyle", "sloppiness", "edges", "opacity", "font", "fontSize", "align",
]);

const LABEL_TYPES = ["rectangle", "diamond", "ellipse", "note", "text", "arrow"];
export const STYLE_TYPES = Object.freeze({
  stroke: new Set(["rectangle", "diamond", "ellipse", "note", "text", "arrow", "line", "freedraw", "candle"]),
  fill: new Set(["rectangle", "diamond", "ellipse", "line", "candle", "note"]),
  fillStyle: new Set(["rectangle", "diamond", "ellipse", "line", "candle"]),
  strokeWidth: new Set(["rectangle", "diamond", "ellipse", "arrow", "line", "candle", "freedraw"]),
  strokeStyle: new Set(["rectangle", "diamond", "ellipse", "arrow", "line", "candle"]),
  sloppiness: new Set(["rectangle", "diamond", "ellipse", "arrow", "line", "candle", "note"]),
  edges: new Set(["rectangle", "note", "diamond", "line"]),
  opacity: new Set(["rectangle", "diamond", "ellipse", "note", "text", "arrow", "line", "image", "freedraw", "candle"]),
  font: new Set(LABEL_TYPES),
  fontSize: new Set(LABEL_TYPES),
  align: new Set(LABEL_TYPES),
});

const CHOICES = {
  fillStyle: ["hachure", "cross-hatch", "solid", "zigzag"],
  strokeStyle: ["solid", "dashed", "dotted"],
  edges: ["sharp", "round"],
  font: ["hand", "normal", "code"],
  align: ["left", "center", "right"],
};

const STROKE_WIDTHS = { thin: 1, bold: 2, "extra-bold": 4 };
const SLOPPINESS = { architect: 0, artist: 1, cartoonist: 2 };
const FONT_SIZES = { s: 16, m: 20, l: 28, xl: 36 };

const KEY_HINTS = {
  color: "stroke", background: "fill", backgroundColor: "fill", strokeColor: "stroke",
  roughness: "sloppiness", fontFamily: "font", textAlign: "align",
};

export const DEFAULT_NOTE_FILL = "#ffdf6b";

const COLOR_HELP =
  "use a palette name (gray, red, pink, grape, violet, blue, cyan, teal, green, yellow, orange, bronze; add -light or -dark for a shade), black, white or #rrggbb";

function readColor(value, role) {
  const text = typeof value === "string" ? value.trim().toLowerCase() : null;
  if (text !== null) {
    if (/^#[0-9a-f]{6}$/.test(text)) return { value: text };
    if (/^#[0-9a-f]{3}$/.test(text)) return { value: `#${text[1]}${text[1]}${text[2]}${text[2]}${text[3]}${text[3]}` };
    if (text === "transparent" || text === "none") {
      if (role === "fill") return { value: "transparent" };
      return { error: "a stroke can't be transparent — use opacity to fade an element." };
    }
    const named = paletteColor(text, role);
    if (named !== undefined) return { value: named };
  }
  return { error: `unknown color ${showValue(value)} — ${COLOR_HELP}${role === "fill" ? ", or transparent" : ""}.` };
}

function readNamed(value, names, help) {
  if (typeof value === "string" && hasOwn(names, value)) return { value: names[value] };
  if (typeof value === "number" && Object.values(names).includes(value)) return { value };
  return { error: `unknown value ${showValue(value)} — use ${help}.` };
}

function readKey(key, value) {
  switch (key) {
    case "stroke":
      return readColor(value, "stroke");
    case "fill":
      return readColor(value, "fill");
    case "strokeWidth":
      return readNamed(value, STROKE_WIDTHS, "thin (1), bold (2) or extra-bold (4)");
    case "sloppiness":
      return readNamed(value, SLOPPINESS, "architect (0), artist (1) or cartoonist (2)");
    case "opacity":
      if (typeof value === "number" && Number.isFinite(value) && value >= 0 && value <= 100) return { value: Math.round(value) };
      return { error: `must be a number from 0 to 100, got ${showValue(value)}.` };
    case "fontSize":
      if (typeof value === "string" && hasOwn(FONT_SIZES, value)) return { value: FONT_SIZES[value] };
      if (typeof value === "number" && Number.isFinite(value) && value >= 1 && value <= 512) return { value };
      return { error: `unknown value ${showValue(value)} — use s (16), m (20), l (28), xl (36) or a number from 1 to 512.` };
    default:
      if (CHOICES[key].includes(value)) return { value };
      return { error: `unknown value ${showValue(value)} — use ${joinList(CHOICES[key])}.` };
  }
}

// The style words of an agent's style object as {key: value}; problems and
// not-applicable warnings go to the collector at `at`.
export function parseStyle(style, type, problems, at) {
  const values = {};
  if (style === undefined || style === null) return values;
  if (!isPlainObject(style)) {
    problems.add(at, "style", 'style must be an object like {"stroke": "blue", "fill": "blue-light"}.');
    return values;
  }
  for (const key of Object.keys(style)) {
    if (!STYLE_KEYS.includes(key)) {
      const hint = hasOwn(KEY_HINTS, key) ? ` — did you mean '${KEY_HINTS[key]}'?` : ".";
      problems.add(at, `style.${key}`, `unknown style key${hint} Style keys: ${STYLE_KEYS.join(", ")}.`);
      continue;
    }
    const read = readKey(key, style[key]);
    if (read.error) {
      problems.add(at, `style.${key}`, read.error);
      continue;
    }
    values[key] = read.value;
    if (!STYLE_TYPES[key].has(type)) problems.warn(at, `style.${key}`, `doesn't apply to ${type} elements; ignored.`);
  }
  return values;
}

export function notApplicable(type, keys) {
  return keys.filter((k) => STYLE_TYPES[k] && !STYLE_TYPES[k].has(type));
}

function applies(key, type) {
  return STYLE_TYPES[key].has(type);
}

function roundnessFor(type, edges) {
  if (edges !== "round") return null;
  if (type === "rectangle" || type === "note") return { type: 3 };
  if (type === "diamond" || type === "line") return { type: 2 };
  return null;
}

function pick(values, key, current, field, fallback) {
  if (values[key] !== undefined) return values[key];
  if (current && current[field] !== undefined) return current[field];
  return fallback;
}

// The style fields of a new element of a type.
export function newElementStyle(values, type, currentStyle = {}) {
  const cur = isPlainObject(currentStyle) ? currentStyle : {};
  const v = {};
  for (const key of Object.keys(values)) if (applies(key, type)) v[key] = values[key];
  let edges = v.edges;
  if (edges === undefined) edges = cur.roundness === null ? "sharp" : cur.edges === "sharp" || cur.edges === "round" ? cur.edges : "round";
  const out = {
    strokeColor: pick(v, "stroke", cur, "strokeColor", BLACK),
    backgroundColor: applies("fill", type) ? pick(v, "fill", cur, "backgroundColor", "transparent") : "transparent",
    fillStyle: pick(v, "fillStyle", cur, "fillStyle", "solid"),
    strokeWidth: pick(v, "strokeWidth", cur, "strokeWidth", 2),
    strokeStyle: applies("strokeStyle", type) ? pick(v, "strokeStyle", cur, "strokeStyle", "solid") : "solid",
    roughness: pick(v, "sloppiness", cur, "roughness", 1),
    roundness: roundnessFor(type, edges),
    opacity: pick(v, "opacity", cur, "opacity", 100),
  };
  if (type === "note") {
    out.backgroundColor = v.fill ?? cur.noteBackground ?? DEFAULT_NOTE_FILL;
    out.fillStyle = "solid";
  }
  return out;
}

// The label font of a new element; free text takes the run's alignment.
export function newLabelFont(values, freeText, currentStyle = {}) {
  const cur = isPlainObject(currentStyle) ? currentStyle : {};
  const fontFamily = pick(values, "font", cur, "fontFamily", "hand");
  let textAlign = values.align;
  if (textAlign === undefined) textAlign = freeText ? cur.textAlign ?? "left" : "center";
  return { fontFamily, fontSize: pick(values, "fontSize", cur, "fontSize", 20), textAlign, lineHeight: lineHeightOf(fontFamily) };
}

// The field changes of restyling an element of a type: {element, label}.
export function restyle(values, type) {
  const element = {};
  const label = {};
  const v = {};
  for (const key of Object.keys(values)) if (applies(key, type)) v[key] = values[key];
  if (v.stroke !== undefined) element.strokeColor = label.strokeColor = v.stroke;
  if (v.opacity !== undefined) element.opacity = label.opacity = v.opacity;
  if (v.fill !== undefined) element.backgroundColor = v.fill;
  if (v.fillStyle !== undefined) element.fillStyle = v.fillStyle;
  if (v.strokeWidth !== undefined) element.strokeWidth = v.strokeWidth;
  if (v.strokeStyle !== undefined) element.strokeStyle = v.strokeStyle;
  if (v.sloppiness !== undefined) element.roughness = v.sloppiness;
  if (v.edges !== undefined) element.roundness = roundnessFor(type, v.edges);
  if (v.font !== undefined) {
    label.fontFamily = v.font;
    label.lineHeight = lineHeightOf(v.font);
  }
  if (v.fontSize !== undefined) {
    label.baseFontSize = v.fontSize;
    if (type !== "note") label.fontSize = v.fontSize;
  }
  if (v.align !== undefined) label.textAlign = v.align;
  return { element, label };
}

function nameOf(names, value) {
  for (const [name, n] of Object.entries(names)) if (n === value) return name;
  return value;
}

// The style words of a record that differ from the defaults; `label` is
// its label record, when it has one.
export function styleWordsOf(record, label) {
  const t = record.type;
  const out = {};
  if (t !== "frame" && t !== "image" && record.strokeColor !== BLACK) out.stroke = colorName(record.strokeColor, "stroke");
  const fillDefault = t === "note" ? DEFAULT_NOTE_FILL : "transparent";
  if ((t === "note" || applies("fill", t)) && record.backgroundColor !== fillDefault) {
    out.fill = colorName(record.backgroundColor, "fill");
  }
  if (applies("fillStyle", t) && record.backgroundColor !== "transparent" && record.fillStyle !== "solid") {
    out.fillStyle = record.fillStyle;
  }
  if (applies("strokeWidth", t) && record.strokeWidth !== 2) out.strokeWidth = nameOf(STROKE_WIDTHS, record.strokeWidth);
  if (applies("strokeStyle", t) && record.strokeStyle !== "solid") out.strokeStyle = record.strokeStyle;
  if (applies("sloppiness", t) && record.roughness !== 1) out.sloppiness = nameOf(SLOPPINESS, record.roughness);
  if (applies("edges", t) && record.roundness == null) out.edges = "sharp";
  if (record.opacity !== 100 && record.opacity !== undefined) out.opacity = record.opacity;
  const text = t === "text" ? record : label;
  if (text) {
    if (text.fontFamily !== "hand") out.font = text.fontFamily;
    const size = t === "note" ? text.baseFontSize : text.fontSize;
    if (size !== (t === "note" ? 28 : 20)) out.fontSize = nameOf(FONT_SIZES, size);
    if (text.textAlign !== (t === "text" ? "left" : "center")) out.align = text.textAlign;
  }
  const ordered = {};
  for (const key of STYLE_KEYS) if (out[key] !== undefined) ordered[key] = out[key];
  return ordered;
}
