// Colour texts: "#" and 3, 4, 6 or 8 hexadecimal digits.

export function parseColor(text) {
  if (typeof text !== "string" || !/^#([0-9a-fA-F]{3}|[0-9a-fA-F]{4}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})$/.test(text)) {
    return null;
  }
  let hex = text.slice(1);
  if (hex.length <= 4) hex = [...hex].map((c) => c + c).join("");
  const byte = (i) => parseInt(hex.slice(i, i + 2), 16);
  return { r: byte(0), g: byte(2), b: byte(4), a: hex.length === 8 ? byte(6) / 255 : 1 };
}
