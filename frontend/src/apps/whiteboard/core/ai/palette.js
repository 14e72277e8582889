// The colour palette agents name colours from: twelve hues of five shades.

export const PALETTE = Object.freeze({
  gray: ["#f8f9fa", "#e9ecef", "#ced4da", "#868e96", "#343a40"],
  red: ["#fff5f5", "#ffc9c9", "#ff8787", "#fa5252", "#e03131"],
  pink: ["#fff0f6", "#fcc2d7", "#f783ac", "#e64980", "#c2255c"],
  grape: ["#f8f0fc", "#eebefa", "#da77f2", "#be4bdb", "#9c36b5"],
  violet: ["#f3f0ff", "#d0bfff", "#9775fa", "#7950f2", "#6741d9"],
  blue: ["#e7f5ff", "#a5d8ff", "#4dabf7", "#228be6", "#1971c2"],
  cyan: ["#e3fafc", "#99e9f2", "#3bc9db", "#15aabf", "#0c8599"],
  teal: ["#e6fcf5", "#96f2d7", "#38d9a9", "#12b886", "#099268"],
  green: ["#ebfbee", "#b2f2bb", "#69db7c", "#40c057", "#2f9e44"],
  yellow: ["#fff9db", "#ffec99", "#ffd43b", "#fab005", "#f08c00"],
  orange: ["#fff4e6", "#ffd8a8", "#ffa94d", "#fd7e14", "#e8590c"],
  bronze: ["#f8f1ee", "#eaddd7", "#d2bab0", "#a18072", "#846358"],
});

export const HUES = Object.freeze(Object.keys(PALETTE));
export const BLACK = "#1e1e1e";
export const WHITE = "#ffffff";

// The shade a bare hue means in a role.
const BARE_SHADE = { stroke: 4, fill: 1 };

// The stored colour of a palette word in a role ("stroke" or "fill"), or
// undefined.
export function paletteColor(word, role) {
  if (word === "black") return BLACK;
  if (word === "white") return WHITE;
  const m = /^([a-z]+)(?:-(light|dark))?$/.exec(word);
  if (!m || !Object.prototype.hasOwnProperty.call(PALETTE, m[1])) return undefined;
  const shade = m[2] === "light" ? 1 : m[2] === "dark" ? 4 : BARE_SHADE[role];
  return PALETTE[m[1]][shade];
}

// The word a stored colour reads back as in a role.
export function colorName(color, role) {
  if (typeof color !== "string") return color;
  const c = color.toLowerCase();
  if (c === BLACK) return "black";
  if (c === WHITE) return "white";
  if (c === "transparent") return "transparent";
  for (const hue of HUES) {
    const shade = PALETTE[hue].indexOf(c);
    if (shade < 0) continue;
    if (shade === BARE_SHADE[role]) return hue;
    if (shade === 1) return `${hue}-light`;
    if (shade === 4) return `${hue}-dark`;
    return c;
  }
  return c;
}
