// The board as an SVG document, drawn like the canvas: the same geometry
// of the core (boxes turned about their centres, the arrows' paths and
// heads, text lines at the core's line height in the shipped faces). Every
// value that reaches the markup is a checked number, a colour of the
// record's own grammar or escaped text.
import { fontFamily, lineHeightOf } from './core/text/font-metadata.js';
import { diamondVertices } from './core/geometry/binding.js';
import { getCommonBounds, getElementBounds, hasCurvedPath, linearSegments } from './core/geometry/bounds.js';
import { parseColor } from './core/render/colors.js';
import { compareRenderOrder } from './core/render/render-order.js';

/** Text made safe for XML character data and attribute values. */
export const escapeXml = (t) => String(t).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&apos;' }[c]));

const num = (v) => {
  const n = Number(v);
  return Number.isFinite(n) ? String(Math.round(n * 100) / 100) : '0';
};

function colour(text, fallback) {
  if (text === 'transparent') return 'none';
  const c = parseColor(text);
  return c ? `rgba(${c.r},${c.g},${c.b},${c.a})` : fallback;
}

function strokeAttrs(r) {
  const w = Number(r.strokeWidth) || 2;
  const dash = r.strokeStyle === 'dashed' ? ` stroke-dasharray="${num(8 + w)} ${num(8 + w)}"`
    : r.strokeStyle === 'dotted' ? ` stroke-dasharray="1.5 ${num(6 + w)}"` : '';
  return `stroke="${colour(r.strokeColor, '#1e1e1e')}" stroke-width="${num(w)}" stroke-linecap="round" stroke-linejoin="round"${dash}`;
}

function turn(r) {
  const a = Number(r.angle) || 0;
  if (!a) return '';
  const [x1, y1, x2, y2] = getElementBounds({ ...r, angle: 0 });
  return ` transform="rotate(${num((a * 180) / Math.PI)} ${num((x1 + x2) / 2)} ${num((y1 + y2) / 2)})"`;
}

function head(tip, from, size, kind, stroke) {
  const a = Math.atan2(tip[1] - from[1], tip[0] - from[0]);
  const s = Math.PI / 7;
  const l = [tip[0] - size * Math.cos(a - s), tip[1] - size * Math.sin(a - s)];
  const rr = [tip[0] - size * Math.cos(a + s), tip[1] - size * Math.sin(a + s)];
  const pts = [l, tip, rr].map((p) => `${num(p[0])},${num(p[1])}`).join(' ');
  if (kind === 'triangle') return `<polygon points="${pts}" fill="${stroke}" stroke="${stroke}"/>`;
  if (kind === 'dot' || kind === 'circle') return `<circle cx="${num(tip[0])}" cy="${num(tip[1])}" r="${num(size / 3)}" fill="${stroke}"/>`;
  return `<polyline points="${pts}" fill="none" stroke="${stroke}"/>`;
}

function linear(r) {
  const segs = linearSegments(r);
  const curved = hasCurvedPath(r);
  let d = `M${num(segs[0][0][0])} ${num(segs[0][0][1])}`;
  for (const s of segs) {
    d += curved ? ` C${s.slice(1).map((p) => `${num(p[0])} ${num(p[1])}`).join(' ')}` : ` L${num(s[3][0])} ${num(s[3][1])}`;
  }
  if (r.type === 'line' && r.polygon) d += ' Z';
  const fill = r.type === 'line' && r.polygon ? colour(r.backgroundColor, 'none') : 'none';
  let out = `<path d="${d}" fill="${fill}"/>`;
  if (r.type === 'arrow') {
    const stroke = colour(r.strokeColor, '#1e1e1e');
    const size = 10 + (Number(r.strokeWidth) || 2) * 2 * (Number(r.arrowheadScale) || 1);
    const last = segs[segs.length - 1];
    const first = segs[0];
    if (r.endArrowhead) out += head(last[3], curved ? last[2] : last[0], size, r.endArrowhead, stroke);
    if (r.startArrowhead) out += head(first[0], curved ? first[1] : first[3], size, r.startArrowhead, stroke);
  }
  return out;
}

function text(r, background, onArrow) {
  const size = Number(r.fontSize) || 20;
  const lh = size * (Number(r.lineHeight) || lineHeightOf(r.fontFamily));
  const fam = fontFamily(r.fontFamily);
  const ascent = (fam.ascender / fam.unitsPerEm) * size;
  const descent = (-fam.descender / fam.unitsPerEm) * size;
  const gap = (lh - ascent - descent) / 2;
  const anchor = r.textAlign === 'right' ? 'end' : r.textAlign === 'center' ? 'middle' : 'start';
  const x = r.textAlign === 'right' ? r.x + r.width : r.textAlign === 'center' ? r.x + r.width / 2 : r.x;
  const lines = String(r.text || '').replace(/\r\n?/g, '\n').split('\n');
  const mask = onArrow ? `<rect x="${num(r.x - 4)}" y="${num(r.y)}" width="${num(r.width + 8)}" height="${num(r.height)}" fill="${background}"/>` : '';
  const spans = lines.map((line, i) => `<tspan x="${num(x)}" y="${num(r.y + i * lh + gap + ascent)}">${escapeXml(line)}</tspan>`).join('');
  return `${mask}<text font-family="${escapeXml(fam.font)}" font-size="${num(size)}" text-anchor="${anchor}" fill="${colour(r.strokeColor, '#1e1e1e')}" xml:space="preserve">${spans}</text>`;
}

function shape(r) {
  const fill = colour(r.backgroundColor, 'none');
  if (r.type === 'ellipse') return `<ellipse cx="${num(r.x + r.width / 2)}" cy="${num(r.y + r.height / 2)}" rx="${num(r.width / 2)}" ry="${num(r.height / 2)}" fill="${fill}"/>`;
  if (r.type === 'diamond') {
    const v = diamondVertices(r);
    return `<polygon points="${[v.top, v.right, v.bottom, v.left].map((p) => `${num(p[0])},${num(p[1])}`).join(' ')}" fill="${fill}"/>`;
  }
  const round = r.roundness && r.type === 'rectangle' ? ` rx="${num(Math.min(32, Math.min(r.width, r.height) * 0.25))}"` : '';
  const f = r.type === 'note' ? (fill === 'none' ? '#fff3bf' : fill) : fill;
  return `<rect x="${num(r.x)}" y="${num(r.y)}" width="${num(r.width)}" height="${num(r.height)}"${round} fill="${f}"/>`;
}

// A picture's data URL may only be an image of the asset types, in base64.
const IMAGE_DATA = /^data:image\/(png|jpeg|gif|webp|svg\+xml);base64,[A-Za-z0-9+/]+=*$/;

function candle(r) {
  const [top, bottom] = Array.isArray(r.body) ? r.body : [0.3, 0.7];
  const cx = r.x + r.width / 2;
  const fill = r.dir === 'down' ? '#e03131' : '#2f9e44';
  const wick = r.wicks !== false ? `<line x1="${num(cx)}" y1="${num(r.y)}" x2="${num(cx)}" y2="${num(r.y + r.height)}"/>` : '';
  const body = `<rect x="${num(r.x)}" y="${num(r.y + top * r.height)}" width="${num(r.width)}" height="${num((bottom - top) * r.height)}" fill="${fill}"${r.bodyOutline !== false ? '' : ' stroke="none"'}/>`;
  return wick + body;
}

/**
 * One live record as SVG markup. `images` maps an asset id to the
 * picture's data URL; an image without one is drawn as its frame.
 */
export function recordSvg(r, { background = '#ffffff', onArrow = false, images = null } = {}) {
  const opacity = Math.max(0, Math.min(1, (r.opacity ?? 100) / 100));
  const group = (inner, stroke = true) => `<g data-id="${escapeXml(r.id)}" data-type="${escapeXml(r.type)}"${stroke ? ` ${strokeAttrs(r)}` : ''}${opacity < 1 ? ` opacity="${num(opacity)}"` : ''}${turn(r)}>${inner}</g>`;
  switch (r.type) {
    case 'image': {
      const data = images && r.assetId ? images.get(r.assetId) : null;
      if (!data || !IMAGE_DATA.test(data)) return group(shape(r));
      const [fx, fy] = Array.isArray(r.scale) ? r.scale.map((v) => (v < 0 ? -1 : 1)) : [1, 1];
      const flip = fx < 0 || fy < 0 ? ` transform="translate(${num(fx < 0 ? 2 * r.x + r.width : 0)} ${num(fy < 0 ? 2 * r.y + r.height : 0)}) scale(${fx} ${fy})"` : '';
      return group(`<image x="${num(r.x)}" y="${num(r.y)}" width="${num(r.width)}" height="${num(r.height)}" preserveAspectRatio="none" href="${data}"${flip}/>`, false);
    }
    case 'candle': return group(candle(r));
    case 'rectangle': case 'ellipse': case 'diamond': case 'note': return group(shape(r));
    case 'frame': return group(`<rect x="${num(r.x)}" y="${num(r.y)}" width="${num(r.width)}" height="${num(r.height)}" fill="none" stroke="#868e96" stroke-width="1"/>`, false);
    case 'arrow': case 'line': return group(linear(r));
    case 'freedraw': {
      const pts = (r.points || []).map(([px, py]) => `${num(px + r.x)},${num(py + r.y)}`).join(' ');
      return group(`<polyline points="${pts}" fill="none"/>`);
    }
    case 'text': return group(text(r, background, onArrow), false);
    default: return '';
  }
}

/** The whole board (its live records) as an SVG document with a margin around it. */
export function boardSvg(records, { background = '#ffffff', pad = 20, images = null } = {}) {
  const live = records.filter((r) => !r.isDeleted).sort(compareRenderOrder);
  const box = getCommonBounds(live) || [0, 0, 0, 0];
  const [x1, y1, x2, y2] = [box[0] - pad, box[1] - pad, box[2] + pad, box[3] + pad];
  const bg = colour(background, '#ffffff');
  const linearIds = new Set(live.filter((r) => r.type === 'arrow' || r.type === 'line').map((r) => r.id));
  const body = live.map((r) => recordSvg(r, { background: bg, images, onArrow: r.type === 'text' && linearIds.has(r.containerId) })).join('\n');
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${num(x2 - x1)}" height="${num(y2 - y1)}" viewBox="${num(x1)} ${num(y1)} ${num(x2 - x1)} ${num(y2 - y1)}">
<rect x="${num(x1)}" y="${num(y1)}" width="${num(x2 - x1)}" height="${num(y2 - y1)}" fill="${bg}"/>
${body}
</svg>
`;
}
