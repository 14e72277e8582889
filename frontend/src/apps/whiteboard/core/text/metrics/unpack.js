// Turns a generated table's packed form into the table the measuring code
// reads: "advances" from decimal code point to advance width and "kerning"
// from a two-character text to the adjustment, both in font units. Packed,
// advances are runs of consecutive code points ([first, width, width, ...])
// and kerning maps a first character to adjustments, each with the second
// characters that take it.
export function unpackTable(packed) {
  const advances = {};
  for (const [first, ...widths] of packed.advances) {
    widths.forEach((w, i) => {
      advances[first + i] = w;
    });
  }
  const kerning = {};
  for (const [a, byValue] of Object.entries(packed.kerning)) {
    for (const [value, seconds] of Object.entries(byValue)) {
      for (const b of seconds) kerning[a + b] = Number(value);
    }
  }
  return { ...packed, advances, kerning };
}
