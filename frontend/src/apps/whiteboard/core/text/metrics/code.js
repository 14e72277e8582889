// Stand-in metrics of the "code" family (Comic Shanns), a monospaced face:
// every printable ASCII character advances 550 units and "λ" 543. The face
// is not available to derive the full table from; other code points fall
// back to the character classes of the measuring code.
const advances = {};
for (let cp = 32; cp <= 126; cp++) advances[String(cp)] = 550;
advances[String(0x3bb)] = 543;

export default {
  id: "code",
  unitsPerEm: 1000,
  standIn: true,
  faces: [],
  advances,
  kerning: {},
};
