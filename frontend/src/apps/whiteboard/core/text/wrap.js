// Wrapping text to a width: breaks after spaces, hyphens and dashes and
// around CJK characters; a word wider than the line breaks inside it.
import { WidthWalker, isCJK, normalizeLineEnds } from "./measure.js";

const BREAK_AFTER = new Set([0x2d, 0x2010, 0x2013]);
const SPACE = 0x20;

function canBreakAfter(cp, next) {
  if (next === undefined) return false;
  return (cp === SPACE && next !== SPACE) || BREAK_AFTER.has(cp) || isCJK(cp) || isCJK(next);
}

function wrapParagraph(cps, family, fontSize, maxWidth) {
  const lines = [];
  let start = 0;
  while (start < cps.length) {
    const walker = new WidthWalker(family, fontSize);
    let contentEnd = -1; // index of the last non-space character
    let contentWidth = 0;
    let fitEnd = start - 1;
    let soft = null;
    let overflow = false;
    for (let i = start; i < cps.length; i++) {
      const width = walker.push(cps[i]);
      if (cps[i] !== SPACE) {
        contentEnd = i;
        contentWidth = width;
      }
      if (contentWidth > maxWidth) {
        overflow = true;
        break;
      }
      if (width <= maxWidth) fitEnd = i;
      if (contentEnd >= start && canBreakAfter(cps[i], cps[i + 1])) {
        let next = i + 1;
        while (next < cps.length && cps[next] === SPACE) next++;
        soft = { end: contentEnd, next };
      }
    }
    if (!overflow) {
      lines.push(cps.slice(start));
      break;
    }
    if (soft) {
      lines.push(cps.slice(start, soft.end + 1));
      start = soft.next;
    } else {
      const end = Math.max(fitEnd, start);
      lines.push(cps.slice(start, end + 1));
      start = end + 1;
    }
  }
  if (!lines.length) lines.push([]);
  return lines.map((l) => String.fromCodePoint(...l));
}

export function wrapText(text, family, fontSize, maxWidth) {
  const normalized = normalizeLineEnds(text);
  if (!(typeof maxWidth === "number" && Number.isFinite(maxWidth) && maxWidth > 0)) return normalized;
  return normalized
    .split("\n")
    .map((p) => wrapParagraph([...p].map((c) => c.codePointAt(0)), family, fontSize, maxWidth).join("\n"))
    .join("\n");
}
