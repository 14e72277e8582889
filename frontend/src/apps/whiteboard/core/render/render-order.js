// Drawing order: by z-order key (a missing key sorts first), then by id, both
// compared as plain byte strings.

function byteCompare(a, b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

export function compareRenderOrder(a, b) {
  const ia = typeof a.index === "string" ? a.index : "";
  const ib = typeof b.index === "string" ? b.index : "";
  return byteCompare(ia, ib) || byteCompare(String(a.id ?? ""), String(b.id ?? ""));
}

export function sortByRenderOrder(records) {
  return [...records].sort(compareRenderOrder);
}
