// Stand-in metrics of the "hand" family (Excalifont), approximate: the face
// is not available to derive the full table from, so this holds the widths
// and kerning pairs known for it and leaves every other code point to the
// character classes of the measuring code.
export default {
  id: "hand",
  unitsPerEm: 1000,
  approximate: true,
  faces: [],
  advances: { "32": 400, "48": 664, "65": 676, "87": 786, "97": 576, "105": 244, "109": 663 },
  kerning: { "To": -90, "\"A": -130 },
};
