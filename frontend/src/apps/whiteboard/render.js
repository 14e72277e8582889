// Draws element records on a 2D canvas with the core's geometry: shapes
// in their boxes turned about their centres, arrows and lines along the
// core's path (curved where the record asks for it), text in the shipped
// faces the core measures with, line by line at the core's line height.
import { fontFamily, lineHeightOf } from './core/text/font-metadata.js';
import { diamondVertices } from './core/geometry/binding.js';
import { hasCurvedPath, linearSegments, getElementBounds } from './core/geometry/bounds.js';
import { parseColor } from './core/render/colors.js';

// Records are never changed in place (an edit makes a new object), so a
// record's bounds can be kept for as long as the record lives.
const boundsCache = new WeakMap();
function boundsOf(r) {
  let b = boundsCache.get(r);
  if (!b) { b = getElementBounds(r); boundsCache.set(r, b); }
  return b;
}

/** The CSS font of a text record at its size. */
export const cssFont = (r) => `${r.fontSize || 20}px "${fontFamily(r.fontFamily).font}"`;

/** Loads the shipped faces; resolves when the browser can draw with them. */
export function loadFaces(doc = document) {
  if (!doc.fonts || !doc.fonts.load) return Promise.resolve();
  return Promise.all(['hand', 'normal', 'code'].map((f) => doc.fonts.load(`20px "${fontFamily(f).font}"`).catch(() => null)));
}

function colour(text, fallback) {
  if (text === 'transparent') return null;
  const c = parseColor(text);
  return c ? `rgba(${c.r},${c.g},${c.b},${c.a})` : fallback;
}

function dash(ctx, r) {
  const w = r.strokeWidth || 2;
  if (r.strokeStyle === 'dashed') ctx.setLineDash([8 + w, 8 + w]);
  else if (r.strokeStyle === 'dotted') ctx.setLineDash([1.5, 6 + w]);
  else ctx.setLineDash([]);
}

function boxPath(ctx, r) {
  const { x, y, width: w, height: h } = r;
  ctx.beginPath();
  if (r.type === 'ellipse') {
    ctx.ellipse(x + w / 2, y + h / 2, Math.max(w / 2, 0), Math.max(h / 2, 0), 0, 0, Math.PI * 2);
  } else if (r.type === 'diamond') {
    const v = diamondVertices(r);
    ctx.moveTo(...v.top); ctx.lineTo(...v.right); ctx.lineTo(...v.bottom); ctx.lineTo(...v.left); ctx.closePath();
  } else if (r.roundness && ctx.roundRect) {
    ctx.roundRect(x, y, w, h, Math.min(w, h) * 0.25 > 32 ? 32 : Math.min(w, h) * 0.25);
  } else {
    ctx.rect(x, y, w, h);
  }
}

function arrowhead(ctx, tip, from, size, kind) {
  const a = Math.atan2(tip[1] - from[1], tip[0] - from[0]);
  const spread = Math.PI / 7;
  const l = [tip[0] - size * Math.cos(a - spread), tip[1] - size * Math.sin(a - spread)];
  const rr = [tip[0] - size * Math.cos(a + spread), tip[1] - size * Math.sin(a + spread)];
  ctx.beginPath();
  ctx.setLineDash([]);
  if (kind === 'triangle') {
    ctx.moveTo(...tip); ctx.lineTo(...l); ctx.lineTo(...rr); ctx.closePath(); ctx.fill();
  } else if (kind === 'dot' || kind === 'circle') {
    ctx.arc(tip[0], tip[1], size / 3, 0, Math.PI * 2); ctx.fill();
  } else if (kind === 'bar') {
    const n = [Math.cos(a + Math.PI / 2) * size / 2, Math.sin(a + Math.PI / 2) * size / 2];
    ctx.moveTo(tip[0] - n[0], tip[1] - n[1]); ctx.lineTo(tip[0] + n[0], tip[1] + n[1]);
  } else {
    ctx.moveTo(...l); ctx.lineTo(...tip); ctx.lineTo(...rr);
  }
  ctx.stroke();
}

function linear(ctx, r) {
  const segs = linearSegments(r);
  ctx.beginPath();
  ctx.moveTo(...segs[0][0]);
  for (const s of segs) {
    if (hasCurvedPath(r)) ctx.bezierCurveTo(...s[1], ...s[2], ...s[3]);
    else ctx.lineTo(...s[3]);
  }
  if (r.type === 'line' && r.polygon) {
    ctx.closePath();
    const fill = colour(r.backgroundColor, null);
    if (fill) { ctx.fillStyle = fill; ctx.fill(); }
  }
  ctx.stroke();
  if (r.type !== 'arrow') return;
  const size = 10 + (r.strokeWidth || 2) * 2 * (r.arrowheadScale || 1);
  ctx.fillStyle = ctx.strokeStyle;
  const last = segs[segs.length - 1];
  if (r.endArrowhead) arrowhead(ctx, last[3], hasCurvedPath(r) ? last[2] : last[0], size, r.endArrowhead);
  const first = segs[0];
  if (r.startArrowhead) arrowhead(ctx, first[0], hasCurvedPath(r) ? first[1] : first[3], size, r.startArrowhead);
}

function freedraw(ctx, r) {
  const pts = (r.points || []).map(([px, py]) => [px + r.x, py + r.y]);
  ctx.beginPath();
  ctx.lineJoin = 'round';
  ctx.lineCap = 'round';
  ctx.moveTo(...pts[0]);
  if (pts.length === 1) ctx.lineTo(pts[0][0] + 0.01, pts[0][1]);
  for (const p of pts.slice(1)) ctx.lineTo(...p);
  ctx.stroke();
}

/** Draws a text record's lines in its box. */
function text(ctx, r) {
  const lines = String(r.text || '').replace(/\r\n?/g, '\n').split('\n');
  const size = r.fontSize || 20;
  const lh = size * (r.lineHeight || lineHeightOf(r.fontFamily));
  const fam = fontFamily(r.fontFamily);
  ctx.font = cssFont(r);
  ctx.fillStyle = colour(r.strokeColor, '#1e1e1e') || 'transparent';
  ctx.textBaseline = 'alphabetic';
  ctx.textAlign = r.textAlign === 'right' ? 'right' : r.textAlign === 'center' ? 'center' : 'left';
  const x = r.textAlign === 'right' ? r.x + r.width : r.textAlign === 'center' ? r.x + r.width / 2 : r.x;
  // The baseline of each line sits where the face's ascender puts it in
  // the line box, half the line gap above and below.
  const ascent = (fam.ascender / fam.unitsPerEm) * size;
  const descent = (-fam.descender / fam.unitsPerEm) * size;
  const gap = (lh - ascent - descent) / 2;
  lines.forEach((line, i) => ctx.fillText(line, x, r.y + i * lh + gap + ascent));
}

/**
 * Draws one live record in scene coordinates (the caller set the view
 * transform). `image` gives the loaded picture of an asset id, or null
 * while it loads (the image's frame is drawn in its place).
 */
export function drawRecord(ctx, r, image = null) {
  ctx.save();
  ctx.globalAlpha = Math.max(0, Math.min(1, (r.opacity ?? 100) / 100));
  const angle = r.angle || 0;
  if (angle && r.type !== 'arrow' && r.type !== 'line' && r.type !== 'freedraw') {
    const cx = r.x + r.width / 2;
    const cy = r.y + r.height / 2;
    ctx.translate(cx, cy); ctx.rotate(angle); ctx.translate(-cx, -cy);
  } else if (angle) {
    const [x1, y1, x2, y2] = getElementBounds({ ...r, angle: 0 });
    const cx = (x1 + x2) / 2;
    const cy = (y1 + y2) / 2;
    ctx.translate(cx, cy); ctx.rotate(angle); ctx.translate(-cx, -cy);
  }
  ctx.lineWidth = r.strokeWidth || 2;
  ctx.strokeStyle = colour(r.strokeColor, '#1e1e1e') || 'transparent';
  ctx.lineJoin = 'round';
  ctx.lineCap = 'round';
  dash(ctx, r);
  switch (r.type) {
    case 'rectangle': case 'ellipse': case 'diamond': case 'image': {
      const pic = r.type === 'image' && image && r.assetId ? image(r.assetId) : null;
      if (pic) {
        // A negative scale mirrors the picture along that axis.
        const [fx, fy] = Array.isArray(r.scale) ? r.scale.map((v) => (v < 0 ? -1 : 1)) : [1, 1];
        ctx.translate(r.x + (fx < 0 ? r.width : 0), r.y + (fy < 0 ? r.height : 0));
        ctx.scale(fx, fy);
        ctx.drawImage(pic, 0, 0, r.width, r.height);
        break;
      }
      boxPath(ctx, r);
      const fill = colour(r.backgroundColor, null);
      if (fill) { ctx.fillStyle = fill; ctx.fill(); }
      if (r.type === 'image') { ctx.setLineDash([4, 4]); ctx.strokeStyle = '#868e96'; ctx.lineWidth = 1; }
      ctx.stroke();
      break;
    }
    case 'note': {
      ctx.fillStyle = colour(r.backgroundColor, null) || '#fff3bf';
      ctx.fillRect(r.x, r.y, r.width, r.height);
      ctx.lineWidth = 1;
      ctx.strokeRect(r.x, r.y, r.width, r.height);
      break;
    }
    case 'frame': {
      ctx.lineWidth = 1;
      ctx.strokeStyle = '#868e96';
      ctx.strokeRect(r.x, r.y, r.width, r.height);
      ctx.font = '14px sans-serif';
      ctx.fillStyle = '#495057';
      ctx.textBaseline = 'bottom';
      ctx.fillText(r.name || 'Frame', r.x, r.y - 4);
      break;
    }
    case 'candle': {
      const [top, bottom] = Array.isArray(r.body) ? r.body : [0.3, 0.7];
      const cx = r.x + r.width / 2;
      ctx.fillStyle = r.dir === 'down' ? '#e03131' : '#2f9e44';
      if (r.wicks !== false) { ctx.beginPath(); ctx.moveTo(cx, r.y); ctx.lineTo(cx, r.y + r.height); ctx.stroke(); }
      ctx.fillRect(r.x, r.y + top * r.height, r.width, (bottom - top) * r.height);
      if (r.bodyOutline !== false) ctx.strokeRect(r.x, r.y + top * r.height, r.width, (bottom - top) * r.height);
      break;
    }
    case 'arrow': case 'line': linear(ctx, r); break;
    case 'freedraw': freedraw(ctx, r); break;
    case 'text': text(ctx, r); break;
    default: break;
  }
  ctx.restore();
}

/**
 * Draws the board: background, grid when asked, every live record in
 * drawing order, then the selection outlines. `view` = {x, y, zoom}: the
 * scene point at the canvas's top-left and the scale. `linkMarks` badges
 * the elements that carry a link (in the editor, not in pictures of the board).
 */
export function drawBoard(ctx, { records, view, size, background = '#ffffff', grid = 0, selection = [], draft = null, marquee = null, dpr = 1, image = null, linkMarks = false }) {
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.fillStyle = background;
  ctx.fillRect(0, 0, size.width, size.height);
  ctx.setTransform(dpr * view.zoom, 0, 0, dpr * view.zoom, -view.x * view.zoom * dpr, -view.y * view.zoom * dpr);
  const vx2 = view.x + size.width / view.zoom;
  const vy2 = view.y + size.height / view.zoom;
  if (grid > 0 && grid * view.zoom >= 6) {
    ctx.beginPath();
    ctx.strokeStyle = 'rgba(0,0,0,0.08)';
    ctx.lineWidth = 1 / view.zoom;
    for (let gx = Math.floor(view.x / grid) * grid; gx <= vx2; gx += grid) { ctx.moveTo(gx, view.y); ctx.lineTo(gx, vy2); }
    for (let gy = Math.floor(view.y / grid) * grid; gy <= vy2; gy += grid) { ctx.moveTo(view.x, gy); ctx.lineTo(vx2, gy); }
    ctx.stroke();
  }
  const linearIds = new Set(records.filter((r) => r.type === 'arrow' || r.type === 'line').map((r) => r.id));
  for (const r of records) {
    // Only what the view shows is drawn.
    const [x1, y1, x2, y2] = boundsOf(r);
    if (x2 < view.x - 50 || y2 < view.y - 50 || x1 > vx2 + 50 || y1 > vy2 + 50) continue;
    // An arrow's label sits on a gap in the arrow, as on paper.
    if (r.type === 'text' && r.containerId && linearIds.has(r.containerId)) {
      ctx.fillStyle = background;
      ctx.fillRect(r.x - 4, r.y, r.width + 8, r.height);
    }
    drawRecord(ctx, r, image);
    if (linkMarks && r.link && !(r.type === 'text' && r.containerId)) linkMark(ctx, r, view.zoom);
  }
  if (draft) drawRecord(ctx, draft);
  ctx.lineWidth = 1 / view.zoom;
  ctx.setLineDash([]);
  ctx.strokeStyle = '#4263eb';
  for (const r of selection) {
    const [x1, y1, x2, y2] = getElementBounds(r);
    const pad = 4 / view.zoom;
    ctx.strokeRect(x1 - pad, y1 - pad, x2 - x1 + 2 * pad, y2 - y1 + 2 * pad);
  }
  if (selection.length === 1 && !['arrow', 'line'].includes(selection[0].type)) {
    for (const [, hx, hy] of handles(selection[0], view.zoom)) {
      const s = 8 / view.zoom;
      ctx.fillStyle = '#ffffff';
      ctx.fillRect(hx - s / 2, hy - s / 2, s, s);
      ctx.strokeRect(hx - s / 2, hy - s / 2, s, s);
    }
  }
  if (marquee) {
    ctx.fillStyle = 'rgba(66,99,235,0.08)';
    const [x1, y1, x2, y2] = marquee;
    ctx.fillRect(x1, y1, x2 - x1, y2 - y1);
    ctx.strokeRect(x1, y1, x2 - x1, y2 - y1);
  }
}

// A small chain-link badge at an element's top-right corner says it carries a link.
function linkMark(ctx, r, zoom) {
  const [, y1, x2] = boundsOf(r);
  const s = 14 / zoom;
  ctx.save();
  ctx.setLineDash([]);
  ctx.fillStyle = '#1971c2';
  ctx.beginPath();
  ctx.arc(x2, y1, s / 2, 0, Math.PI * 2);
  ctx.fill();
  ctx.strokeStyle = '#ffffff';
  ctx.lineWidth = 1.5 / zoom;
  ctx.beginPath();
  ctx.moveTo(x2 - s / 5, y1 + s / 5);
  ctx.lineTo(x2 + s / 5, y1 - s / 5);
  ctx.stroke();
  ctx.restore();
}

/** The resize handles of a selected element: [name, x, y] in scene units. */
export function handles(r, zoom = 1) {
  const [x1, y1, x2, y2] = getElementBounds(r);
  const pad = 4 / zoom;
  const a = x1 - pad;
  const b = y1 - pad;
  const c = x2 + pad;
  const d = y2 + pad;
  return [['nw', a, b], ['ne', c, b], ['sw', a, d], ['se', c, d]];
}

/**
 * While the view only moves (a pan), the board is drawn once into a
 * picture larger than the view by `margin` of the view on each side, and
 * each frame shows the part of it under the view (a pan past its edge
 * draws a new one). `panFrame` gives that picture's view and size.
 */
export function panFrame(view, size, margin = 0.5) {
  const mx = Math.ceil(size.width * margin);
  const my = Math.ceil(size.height * margin);
  return { view: { x: view.x - mx / view.zoom, y: view.y - my / view.zoom, zoom: view.zoom }, size: { width: size.width + 2 * mx, height: size.height + 2 * my } };
}

/**
 * Where the view lies in a pan picture, in CSS pixels from the picture's
 * top-left, or null when the picture cannot show it (another zoom, or the
 * view reaches past its edge).
 */
export function panOffset(frame, view, size) {
  if (!frame || frame.view.zoom !== view.zoom) return null;
  const dx = (view.x - frame.view.x) * view.zoom;
  const dy = (view.y - frame.view.y) * view.zoom;
  if (dx < 0 || dy < 0 || dx + size.width > frame.size.width || dy + size.height > frame.size.height) return null;
  return [dx, dy];
}
