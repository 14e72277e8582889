// The editor's style choices and how a chosen style applies to a record.

/** The style choices: stroke colours, fills, stroke widths, font sizes. */
export const STROKES = [['#1e1e1e', 'Black'], ['#e03131', 'Red'], ['#2f9e44', 'Green'], ['#1971c2', 'Blue'], ['#f08c00', 'Orange']];
export const FILLS = [['transparent', 'No fill'], ['#ffc9c9', 'Pink'], ['#b2f2bb', 'Light green'], ['#a5d8ff', 'Light blue'], ['#ffec99', 'Yellow']];
export const WIDTHS = [[1, 'Thin'], [2, 'Regular'], [4, 'Bold']];
export const FONT_SIZES = [[16, 'Small'], [20, 'Medium'], [28, 'Large'], [36, 'Huge']];

/**
 * The fields a style change sets on a record: colours and widths where
 * the type has them; a stroke colour reaches the record's label too (the
 * caller adds it). `style` holds any of strokeColor, backgroundColor,
 * strokeWidth, fontSize.
 */
export function styledFields(r, style) {
  const out = {};
  if (style.strokeColor) out.strokeColor = style.strokeColor;
  if (style.backgroundColor && !['text', 'arrow', 'line', 'freedraw'].includes(r.type)) out.backgroundColor = style.backgroundColor;
  if (style.strokeWidth && r.type !== 'text') out.strokeWidth = style.strokeWidth;
  if (style.fontSize && r.type === 'text') out.fontSize = style.fontSize;
  return out;
}
