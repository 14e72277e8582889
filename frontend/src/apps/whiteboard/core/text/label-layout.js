// Labels inside shapes and notes and on arrows: container inner boxes, label
// wrapping and placement, shapes grown to fit, note text shrunk to fit.
import { linearPathPoints, pointAtFraction } from "../geometry/linear-path.js";
import { round2, roundHalfUp, rotatePoint } from "../geometry/math.js";
import { lineHeightOf } from "./font-metadata.js";
import { measureText } from "./measure.js";
import { wrapText } from "./wrap.js";

export const BOUND_TEXT_PADDING = 5;
export const ARROW_LABEL_WIDTH_FRACTION = 0.7;
export const ARROW_LABEL_MIN_WIDTH_EMS = 11;
export const DEFAULT_LABEL_POSITION = 0.5;
export const NOTE_PADDING = 16;
export const NOTE_FOOTER_HEIGHT = 20;
export const NOTE_BODY_INSET = 2 * NOTE_PADDING + NOTE_FOOTER_HEIGHT;
export const NOTE_FONT_STEP = 2;
export const NOTE_MIN_FONT_SIZE = 16;
export const NOTE_FALLBACK_BASE_FONT_SIZE = 28;

const SQRT2 = Math.SQRT2;

export function computeContainerDimensionForLabel(extent, type) {
  const e = Math.ceil(extent);
  const p = 2 * BOUND_TEXT_PADDING;
  if (type === "ellipse") return roundHalfUp(((e + p) / SQRT2) * 2);
  if (type === "diamond") return 2 * (e + p);
  return e + p;
}

export function innerBox(c) {
  const { x, y, width: w, height: h } = c;
  const pad = BOUND_TEXT_PADDING;
  if (c.type === "ellipse") {
    const k = 1 - SQRT2 / 2;
    return {
      x: x + pad + (w / 2) * k,
      y: y + pad + (h / 2) * k,
      width: roundHalfUp((w / 2) * SQRT2) - 2 * pad,
      height: roundHalfUp((h / 2) * SQRT2) - 2 * pad,
    };
  }
  if (c.type === "diamond") {
    return { x: x + pad + w / 4, y: y + pad + h / 4, width: roundHalfUp(w / 2) - 2 * pad, height: roundHalfUp(h / 2) - 2 * pad };
  }
  if (c.type === "note") {
    return { x: x + NOTE_PADDING, y: y + NOTE_PADDING, width: w - 2 * NOTE_PADDING, height: Math.max(0, h - NOTE_BODY_INSET) };
  }
  return { x: x + pad, y: y + pad, width: w - 2 * pad, height: h - 2 * pad };
}

function sourceText(label) {
  return typeof label.originalText === "string" && label.originalText !== "" ? label.originalText : label.text ?? "";
}

function fit(text, label, fontSize, maxWidth) {
  const lineHeight = label.lineHeight ?? lineHeightOf(label.fontFamily);
  const wrapped = wrapText(text, label.fontFamily, fontSize, maxWidth);
  return { text: wrapped, ...measureText(wrapped, label.fontFamily, fontSize, lineHeight) };
}

function alignX(box, width, textAlign) {
  if (textAlign === "left") return box.x;
  if (textAlign === "right") return box.x + box.width - width;
  return box.x + (box.width - width) / 2;
}

function placeTurned(x, y, m, pivot, angle) {
  if (!angle) return { x, y };
  const [cx, cy] = rotatePoint([x + m.width / 2, y + m.height / 2], pivot, angle);
  return { x: cx - m.width / 2, y: cy - m.height / 2 };
}

export function layoutShapeLabel(container, label) {
  const fontSize = label.fontSize ?? 20;
  let box = innerBox(container);
  const m = fit(sourceText(label), label, fontSize, box.width);
  let width = container.width;
  let height = container.height;
  if (m.height > box.height) {
    const grown = computeContainerDimensionForLabel(m.height, container.type);
    if (container.type === "diamond" && height > 0) width = width * (grown / height);
    height = grown;
    box = innerBox({ ...container, width, height });
  }
  const x = alignX(box, m.width, label.textAlign);
  const va = label.verticalAlign;
  const y = va === "top" ? box.y : va === "bottom" ? box.y + box.height - m.height : box.y + (box.height - m.height) / 2;
  const pivot = [box.x + box.width / 2, box.y + box.height / 2];
  const at = placeTurned(x, y, m, pivot, container.angle ?? 0);
  return { width, height, text: m.text, x: at.x, y: at.y, textWidth: m.width, textHeight: m.height };
}

export function fitNoteFont(text, label, note) {
  const base = typeof label.baseFontSize === "number" ? label.baseFontSize : NOTE_FALLBACK_BASE_FONT_SIZE;
  const maxWidth = Math.max(note.width - 2 * NOTE_PADDING, 1);
  const baseHeight = note.baseHeight ?? 160;
  const maxHeight = Math.max(baseHeight - NOTE_BODY_INSET, 0);
  const minimum = Math.min(NOTE_MIN_FONT_SIZE, base);
  const steps = Math.max(0, Math.ceil((base - minimum) / NOTE_FONT_STEP));
  if (steps === 0) return base;
  const sizeAt = (i) => (i >= steps ? minimum : base - NOTE_FONT_STEP * i);
  const fits = (i) => {
    const m = fit(text, label, sizeAt(i), maxWidth);
    return m.width <= maxWidth && m.height <= maxHeight;
  };
  const current = label.fontSize ?? base;
  let start = Math.round((base - current) / NOTE_FONT_STEP);
  start = Math.min(Math.max(start, 0), steps);
  if (fits(start)) {
    if (start === 0 || !fits(start - 1)) return sizeAt(start);
    let lo = 0;
    let hi = start - 1; // fits(hi) holds; find the first fitting step in [0, hi]
    while (lo < hi) {
      const mid = Math.floor((lo + hi) / 2);
      if (fits(mid)) hi = mid;
      else lo = mid + 1;
    }
    return sizeAt(lo);
  }
  for (let i = start + 1; i <= steps; i++) if (fits(i)) return sizeAt(i);
  return sizeAt(steps);
}

export function layoutNoteLabel(note, label) {
  const text = sourceText(label);
  const baseHeight = note.baseHeight ?? 160;
  if (text.trim() === "") {
    const size = typeof label.baseFontSize === "number" ? label.baseFontSize : NOTE_FALLBACK_BASE_FONT_SIZE;
    const box = innerBox({ ...note, height: baseHeight });
    return { height: baseHeight, fontSize: size, text: "", x: box.x, y: box.y, textWidth: 0, textHeight: 0 };
  }
  const fontSize = fitNoteFont(text, label, note);
  const m = fit(text, label, fontSize, Math.max(note.width - 2 * NOTE_PADDING, 1));
  const height = Math.max(baseHeight, m.height + NOTE_BODY_INSET);
  const box = innerBox({ ...note, height });
  const x = alignX(box, m.width, label.textAlign);
  const va = label.verticalAlign;
  const y =
    va === "top" ? box.y
    : va === "bottom" ? box.y + box.height - m.height
    : box.y + Math.min((height - 2 * NOTE_PADDING - m.height) / 2, box.height - m.height);
  const pivot = [note.x + note.width / 2, note.y + height / 2];
  const at = placeTurned(x, y, m, pivot, note.angle ?? 0);
  return { height, fontSize, text: m.text, x: at.x, y: at.y, textWidth: m.width, textHeight: m.height };
}

export function layoutArrowLabel(arrow, label) {
  const fontSize = label.fontSize ?? 20;
  const maxWidth = Math.max(ARROW_LABEL_WIDTH_FRACTION * (arrow.width ?? 0), ARROW_LABEL_MIN_WIDTH_EMS * fontSize);
  const m = fit(sourceText(label), label, fontSize, maxWidth);
  const [px, py] = pointAtFraction(linearPathPoints(arrow), label.labelPosition ?? DEFAULT_LABEL_POSITION);
  return { text: m.text, x: px - m.width / 2, y: py - m.height / 2, textWidth: m.width, textHeight: m.height };
}

export function sizeShapeForLabel(type, text, font, givenWidth) {
  const label = { fontFamily: font.fontFamily, lineHeight: font.lineHeight };
  const probe = { type, x: 0, y: 0, width: givenWidth ?? 280, height: 0 };
  const m = fit(text, label, font.fontSize ?? 20, innerBox(probe).width);
  return {
    width: givenWidth ?? Math.max(120, computeContainerDimensionForLabel(m.width, type)),
    height: Math.max(60, computeContainerDimensionForLabel(m.height, type)),
  };
}

// The changes that laying out a container's label makes: {container, label}.
export function layoutContainerLabel(container, label) {
  if (container.type === "arrow" || container.type === "line") {
    const l = layoutArrowLabel(container, label);
    return {
      container: {},
      label: { text: l.text, x: round2(l.x), y: round2(l.y), width: round2(l.textWidth), height: round2(l.textHeight) },
    };
  }
  if (container.type === "note") {
    const l = layoutNoteLabel(container, label);
    return {
      container: { height: round2(l.height) },
      label: {
        text: l.text, x: round2(l.x), y: round2(l.y), width: round2(l.textWidth), height: round2(l.textHeight),
        fontSize: l.fontSize, angle: container.angle ?? 0,
      },
    };
  }
  const l = layoutShapeLabel(container, label);
  return {
    container: { width: round2(l.width), height: round2(l.height) },
    label: {
      text: l.text, x: round2(l.x), y: round2(l.y), width: round2(l.textWidth), height: round2(l.textHeight),
      angle: container.angle ?? 0,
    },
  };
}
