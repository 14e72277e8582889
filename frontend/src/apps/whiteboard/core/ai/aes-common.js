// The vocabulary of the AI element description: types, limits, arrowheads
// and the way values appear inside messages.

export const AES_TYPES = Object.freeze(["rectangle", "diamond", "ellipse", "note", "text", "arrow", "line", "frame", "image"]);
export const SHAPE_TYPES = new Set(["rectangle", "diamond", "ellipse"]);
export const CONTAINER_TYPES = new Set(["rectangle", "diamond", "ellipse", "note"]);
export const LINEAR_TYPES = new Set(["arrow", "line"]);

export const LIMITS = Object.freeze({
  labelChars: 20000,
  coordinate: 10000000,
  minSize: 1,
  maxSize: 1000000,
  innerPoints: 998,
  minNodeWidth: 120,
  minNodeHeight: 60,
  maxNodeWidth: 280,
  noteSize: 250,
  arrowLabelPosition: 0.5,
});

export const NEW_BINDING = Object.freeze({ fixedPoint: [0.5, 0.5], mode: "orbit" });

// AES arrowhead name -> stored value.
export const ARROWHEADS = Object.freeze({
  none: null,
  arrow: "arrow",
  bar: "bar",
  circle: "circle",
  "circle-outline": "circle_outline",
  triangle: "triangle",
  "triangle-outline": "triangle_outline",
  diamond: "diamond",
  "diamond-outline": "diamond_outline",
});

// An arrowhead name as an agent may write it: any case, surrounding blanks,
// underscores for hyphens, null or "null" for none. Undefined when unknown.
export function readArrowhead(value) {
  if (value === null) return { value: null };
  if (typeof value !== "string") return undefined;
  const word = value.trim().toLowerCase().replaceAll("_", "-");
  if (word === "null") return { value: null };
  return Object.prototype.hasOwnProperty.call(ARROWHEADS, word) ? { value: ARROWHEADS[word] } : undefined;
}

export function arrowheadName(stored) {
  return stored == null ? "none" : String(stored).replaceAll("_", "-");
}

// A text value in single quotes, anything else as JSON.
export function showValue(value) {
  if (typeof value === "string") return `'${value}'`;
  const text = JSON.stringify(value);
  return text === undefined ? String(value) : text;
}

// "a", "a or b", "a, b or c" (word "and" where a message asks for it).
export function joinList(items, word = "or") {
  if (items.length <= 1) return items.join("");
  return `${items.slice(0, -1).join(", ")} ${word} ${items[items.length - 1]}`;
}

export function article(word) {
  return /^[aeiou]/i.test(word) ? "an" : "a";
}

export function hasOwn(obj, key) {
  return Object.prototype.hasOwnProperty.call(obj, key);
}

// Live records that an agent can name: not deleted and not a label.
export function isAddressable(record) {
  return record !== null && typeof record === "object" && !record.isDeleted && !(record.type === "text" && record.containerId);
}

// Z-order helpers over records that carry a key.
export function highestIndex(records) {
  let top = null;
  for (const r of records) if (typeof r.index === "string" && (top === null || r.index > top)) top = r.index;
  return top;
}

export function lowestIndex(records) {
  let low = null;
  for (const r of records) if (typeof r.index === "string" && (low === null || r.index < low)) low = r.index;
  return low;
}

export const LOCKED_MESSAGE = (id) => `Element ${id} is locked. Ask the user to unlock it.`;
export const TRANSPARENT_NOTE_MESSAGE = "notes are never transparent — pick a color like yellow-light or green-light.";
