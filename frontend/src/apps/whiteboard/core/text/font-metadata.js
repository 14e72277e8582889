// The font families a text record can name and their vertical metrics.

export const FONT_FAMILIES = Object.freeze({
  hand: { font: "Excalifont", unitsPerEm: 1000, ascender: 886, descender: -374, lineHeight: 1.25, metrics: "hand" },
  normal: { font: "Nunito", unitsPerEm: 1000, ascender: 1011, descender: -353, lineHeight: 1.25, metrics: "normal" },
  code: { font: "Comic Shanns", unitsPerEm: 1000, ascender: 750, descender: -250, lineHeight: 1.25, metrics: "code" },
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
