// Text widths from the metric tables, without a renderer.
import { fontFamily } from "./font-metadata.js";
import { metricsFor } from "./metrics/index.js";

const ZERO_WIDTH = [
  [0x200b, 0x200f], [0x2060, 0x2064], [0xfe00, 0xfe0f], [0x0300, 0x036f],
  [0x1ab0, 0x1aff], [0x20d0, 0x20ff], [0x1f3fb, 0x1f3ff], [0xe0020, 0xe007f],
];
const EMOJI = [[0x1f000, 0x1faff], [0x2600, 0x27bf], [0x2b00, 0x2bff]];
const CJK = [
  [0x1100, 0x11ff], [0x2e80, 0x2fff], [0x3000, 0x303f], [0x3040, 0x30ff], [0x3100, 0x31ff], [0x3200, 0x33ff],
  [0x3400, 0x4dbf], [0x4e00, 0x9fff], [0xa960, 0xa97f], [0xac00, 0xd7ff], [0xf900, 0xfaff], [0xfe30, 0xfe4f],
  [0xff00, 0xffef], [0x20000, 0x3134f],
];
const ZWJ = 0x200d;

const inRanges = (cp, ranges) => ranges.some(([lo, hi]) => cp >= lo && cp <= hi);

export const isCJK = (cp) => inRanges(cp, CJK);
export const isRegionalIndicator = (cp) => cp >= 0x1f1e6 && cp <= 0x1f1ff;

export function classWidthEm(cp) {
  if (inRanges(cp, ZERO_WIDTH)) return 0;
  if (inRanges(cp, EMOJI)) return 1.2;
  if (isCJK(cp)) return 1;
  return 0.6;
}

// The kerning pairs of a table by (first code point, second code point),
// made once per table from its packed pairs.
const kerningMaps = new WeakMap();
const PLANE = 0x110000;

function kerningMap(table) {
  let map = kerningMaps.get(table);
  if (!map) {
    map = new Map();
    table.forEachPair((a, b, value) => map.set(a * PLANE + b, value));
    kerningMaps.set(table, map);
  }
  return map;
}

// Walks code points and keeps the running width in font units.
export class WidthWalker {
  constructor(family, fontSize) {
    const meta = fontFamily(family);
    this.table = metricsFor(meta.metrics);
    this.kerning = kerningMap(this.table);
    this.fontSize = fontSize;
    this.units = 0;
    this.prev = null;
    this.riRun = 0;
  }
  push(cp) {
    const { table } = this;
    const ri = isRegionalIndicator(cp);
    const merges = this.prev === ZWJ || (ri && this.riRun % 2 === 1);
    this.riRun = ri ? this.riRun + 1 : 0;
    const listed = table.advances[cp];
    const advance = listed !== undefined ? listed : merges ? 0 : classWidthEm(cp) * table.unitsPerEm;
    let kern = 0;
    if (this.prev !== null) kern = this.kerning.get(this.prev * PLANE + cp) ?? 0;
    this.units += advance + kern;
    this.prev = cp;
    return this.width();
  }
  width() {
    return (this.units * this.fontSize) / this.table.unitsPerEm;
  }
}

export function measureLineWidth(line, family, fontSize) {
  const walker = new WidthWalker(family, fontSize);
  for (const ch of line) walker.push(ch.codePointAt(0));
  return walker.width();
}

export function normalizeLineEnds(text) {
  return String(text).replace(/\r\n?/g, "\n");
}

export function measureText(text, family, fontSize, lineHeight) {
  const lines = normalizeLineEnds(text).split("\n");
  let width = 0;
  for (const line of lines) width = Math.max(width, measureLineWidth(line, family, fontSize));
  return { width, height: lines.length * fontSize * lineHeight, lineCount: lines.length };
}
