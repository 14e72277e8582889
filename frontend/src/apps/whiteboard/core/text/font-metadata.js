// The font families a text record can name and their vertical metrics. The
// three the web client ships take their font name and metrics from the
// tables generated from those fonts; the others are drawn with the table
// of the shipped family closest to them.
import { METRICS } from "./metrics/index.js";

const shipped = (id, lineHeight) => {
  const { font, unitsPerEm, ascender, descender } = METRICS[id];
  return { font, unitsPerEm, ascender, descender, lineHeight, metrics: id };
};

export const FONT_FAMILIES = Object.freeze({
  hand: shipped("hand", 1.25),
  normal: shipped("normal", 1.25),
  code: shipped("code", 1.25),
  virgil: { font: "Virgil", unitsPerEm: 1000, ascender: 886, descender: -374, lineHeight: 1.25, metrics: "hand" },
  helvetica: { font: "Liberation Sans", unitsPerEm: 2048, ascender: 1577, descender: -471, lineHeight: 1.15, metrics: "normal" },
  cascadia: { font: "Cascadia Code", unitsPerEm: 2048, ascender: 1900, descender: -480, lineHeight: 1.2, metrics: "code" },
  lilita: { font: "Lilita One", unitsPerEm: 1000, ascender: 923, descender: -220, lineHeight: 1.15, metrics: "normal" },
  liberation: { font: "Liberation Sans", unitsPerEm: 2048, ascender: 1854, descender: -434, lineHeight: 1.15, metrics: "normal" },
});

export const DEFAULT_FONT_FAMILY = "hand";

export function fontFamily(value) {
  return Object.prototype.hasOwnProperty.call(FONT_FAMILIES, value) ? FONT_FAMILIES[value] : FONT_FAMILIES.hand;
}

export function lineHeightOf(value) {
  return fontFamily(value).lineHeight;
}
