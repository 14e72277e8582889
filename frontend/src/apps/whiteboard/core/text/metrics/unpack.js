// Turns a generated table's packed form into the table the measuring code
// reads: "advances" from decimal code point to advance width and "kerning"
// from a two-character text to the adjustment, both in font units. Packed,
// advances are runs of consecutive code points ([first, width, width, ...])
// and kerning maps a first character to adjustments, each with the second
// characters that take it.
//
// Kerning tables run to tens of thousands of pairs, and every runtime of
// the core loads them: the "kerning" object is made when first read, and
// the measuring code reads the pairs straight from the packed form through
// forEachPair.
export function unpackTable(packed) {
  const advances = {};
  for (const [first, ...widths] of packed.advances) {
    widths.forEach((w, i) => {
      advances[first + i] = w;
    });
  }
  const table = { ...packed, advances };
  let kerning = null;
  Object.defineProperty(table, "kerning", {
    enumerable: true,
    get() {
      if (!kerning) {
        kerning = {};
        forEachPacked(packed.kerning, (a, b, v) => {
          kerning[String.fromCodePoint(a, b)] = v;
        });
      }
      return kerning;
    },
  });
  Object.defineProperty(table, "forEachPair", { value: (fn) => forEachPacked(packed.kerning, fn) });
  return table;
}

function forEachPacked(packedKerning, fn) {
  for (const [a, byValue] of Object.entries(packedKerning)) {
    const first = a.codePointAt(0);
    for (const [value, seconds] of Object.entries(byValue)) {
      const v = Number(value);
      for (const b of seconds) fn(first, b.codePointAt(0), v);
    }
  }
}
