// The board editor: an infinite canvas with pan and zoom (wheel, drag,
// touch pinch), the drawing tools, images from the user's assets, element
// links, selection with move, resize and delete, labels, undo and redo, the
// board's thumbnail, and the live link to the board's edit path.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { EmptyState, JobProgress } from '../../ui/components.js';
import { failureText } from '../../shell/api.js';
import { measureText } from './core/text/measure.js';
import { lineHeightOf } from './core/text/font-metadata.js';
import { getElementBounds, getCommonBounds, isLinear } from './core/geometry/bounds.js';
import { round2 } from './core/geometry/math.js';
import { BoardDoc } from './board.js';
import { BoardSync } from './sync.js';
import {
  BOX_TYPES, LABELLED_TYPES, boxFromDrag, bump, deleted, describe, hitTest, inBox, labelOf, linearBetween,
  aligned, duplicated, groupOf, grouped, moved, rotated, ungrouped, newLabelFor, newRecord, reordered, resized, settle, topIndex, withBoundArrow,
} from './scene.js';
import { drawBoard, handles, loadFaces, panFrame, panOffset } from './render.js';
import { VersionsPanel } from './versions.js';
import { AIPanel } from './ai.js';
import { boardSvg } from './svg.js';
import { FILLS, FONT_SIZES, STROKES, WIDTHS, styledFields } from './editor-style.js';
import {
  IMAGE_TYPES, assetUrl, catchUp, closeBoard, createTag, currentStyle, listBoards, listSettings, loadBoard, openBoard,
  imageData, saveCurrentStyle, sendThumbnail, sha256Hex, submitChanges, updateMeta, uploadImage, wheelBehavior,
} from './client.js';
import { boardLink, linkAction, placedSize } from './links.js';
import { normalizeLink } from './core/model/links.js';

/** The tools: id, label, shortcut key. */
export const TOOLS = [
  ['select', 'Select', 'v'], ['hand', 'Pan', 'h'], ['rectangle', 'Rectangle', 'r'], ['ellipse', 'Ellipse', 'o'],
  ['diamond', 'Diamond', 'd'], ['line', 'Line', 'l'], ['arrow', 'Arrow', 'a'], ['freedraw', 'Draw', 'p'],
  ['text', 'Text', 't'], ['note', 'Note', 'n'], ['frame', 'Frame', 'f'], ['candle', 'Candle', 'c'],
];

/** The thumbnail's largest side, in pixels. */
const THUMB_SIDE = 480;

const ZOOM_MIN = 0.1;
const ZOOM_MAX = 10;
const clampZoom = (z) => Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, z));

/** The view after zooming to `zoom` about the screen point (sx, sy). */
export function zoomAbout(view, zoom, sx, sy) {
  const z = clampZoom(zoom);
  const px = view.x + sx / view.zoom;
  const py = view.y + sy / view.zoom;
  return { x: px - sx / z, y: py - sy / z, zoom: z };
}

const STYLE = { strokeColor: '#1e1e1e', backgroundColor: 'transparent', strokeWidth: 2, roughness: 0, fillStyle: 'solid' };

export function BoardEditor({ boardId, page, focusId = '' }) {
  const [state, setState] = useState({ loading: true, error: '' });
  const [tool, setTool] = useState('select');
  const [, setTick] = useState(0);
  const [saving, setSaving] = useState('');
  const [textEdit, setTextEdit] = useState(null);
  const [upload, setUpload] = useState(null);
  const [linkText, setLinkText] = useState({ id: '', value: '', error: '' });
  const [boards, setBoards] = useState(null);
  const [aiOpen, setAiOpen] = useState(false);
  // The element list is built only while it is open: on a large board it is most of the page.
  const [outlineOpen, setOutlineOpen] = useState(false);
  const fileRef = useRef(null);
  const canvasRef = useRef(null);
  const wrapRef = useRef(null);
  const s = useRef({
    doc: null, sync: null, view: { x: -40, y: -40, zoom: 1 }, selection: new Set(), gesture: null,
    preview: null, draft: null, marquee: null, pointers: new Map(), frame: 0, size: { width: 0, height: 0 }, board: null,
    style: { ...STYLE }, fontSize: 20,
  }).current;
  // The boards to link to are read once an element is first selected, not while the board opens.
  useEffect(() => {
    if (boards !== null || !s.doc || s.selection.size !== 1) return;
    setBoards([]);
    listBoards({ sort: 'name', pageSize: 200 }).then((r) => { if (r.ok) setBoards((r.data.boards || []).filter((b) => b.id !== boardId)); });
  });
  const toolRef = useRef(tool);
  toolRef.current = tool;

  const rerender = () => setTick((t) => t + 1);
  const redraw = () => {
    if (s.frame) return;
    s.frame = requestAnimationFrame(() => { s.frame = 0; paint(); });
  };
  const refresh = () => { redraw(); rerender(); };

  function paint() {
    const canvas = canvasRef.current;
    if (!canvas || !s.doc) return;
    const ctx = canvas.getContext('2d');
    const live = s.doc.live();
    const shown = s.preview ? live.map((r) => s.preview.get(r.id) || r).filter((r) => !r.isDeleted) : live;
    const byId = new Map(shown.map((r) => [r.id, r]));
    const dpr = window.devicePixelRatio || 1;
    const scene = {
      records: shown, dpr, background: (s.board && s.board.background) || '#ffffff', grid: s.board && s.board.gridEnabled ? s.board.gridSize : 0,
      selection: [...s.selection].map((id) => byId.get(id)).filter(Boolean), draft: s.draft, marquee: s.marquee,
      image: imageFor, linkMarks: true,
    };
    // A pan moves a picture of the board drawn once, instead of drawing
    // every element again each frame; anything else that changes the
    // drawing makes a new picture.
    const panning = s.gesture && s.gesture.kind === 'pan';
    const key = `${s.imagesLoaded || 0}|${s.board && s.board.background}|${s.board && s.board.gridEnabled}|${[...s.selection].join(',')}|${dpr}`;
    // Wheel panning ends with the first other change of the drawing.
    if (s.wheelPanning && !panning && s.pan && (s.pan.live !== live || s.pan.key !== key || s.preview || s.draft)) s.wheelPanning = false;
    if (!panning && !s.wheelPanning) {
      s.pan = null;
      drawBoard(ctx, { ...scene, view: s.view, size: s.size });
      s.shown = !s.preview && !s.draft && !s.marquee ? { view: s.view, live, key, width: s.size.width, height: s.size.height } : null;
      return;
    }
    let at = s.pan && s.pan.live === live && s.pan.key === key && !s.preview && !s.draft ? panOffset(s.pan.frame, s.view, s.size) : null;
    if (!at) {
      // The picture is made around the view the canvas shows, when it shows
      // this very drawing: that part is copied, and only the margins are drawn.
      const last = s.shown;
      const reuse = !!last && last.live === live && last.key === key && !s.preview && !s.draft && last.width === s.size.width
        && last.height === s.size.height && last.view.zoom === s.view.zoom;
      let frame = panFrame(reuse ? last.view : s.view, s.size);
      const pic = (s.pan && s.pan.canvas) || document.createElement('canvas');
      pic.width = Math.round(frame.size.width * dpr);
      pic.height = Math.round(frame.size.height * dpr);
      const pctx = pic.getContext('2d');
      if (reuse && panOffset(frame, s.view, s.size)) {
        const z = s.view.zoom;
        const mx = Math.round((last.view.x - frame.view.x) * z);
        const my = Math.round((last.view.y - frame.view.y) * z);
        const { width: w, height: h } = s.size;
        const W = frame.size.width;
        pctx.setTransform(1, 0, 0, 1, 0, 0);
        pctx.drawImage(canvas, Math.round(mx * dpr), Math.round(my * dpr));
        for (const [sx, sy, sw, sh] of [[0, 0, W, my], [0, my + h, W, frame.size.height - my - h], [0, my, mx, h], [mx + w, my, W - mx - w, h]]) {
          if (sw <= 0 || sh <= 0) continue;
          const strip = document.createElement('canvas');
          strip.width = Math.round(sw * dpr);
          strip.height = Math.round(sh * dpr);
          drawBoard(strip.getContext('2d'), { ...scene, view: { x: frame.view.x + sx / z, y: frame.view.y + sy / z, zoom: z }, size: { width: sw, height: sh } });
          pctx.setTransform(1, 0, 0, 1, 0, 0);
          pctx.drawImage(strip, Math.round(sx * dpr), Math.round(sy * dpr));
        }
      } else {
        frame = panFrame(s.view, s.size);
        drawBoard(pctx, { ...scene, view: frame.view, size: frame.size });
      }
      s.pan = { canvas: pic, frame, live, key };
      at = panOffset(frame, s.view, s.size);
    }
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.drawImage(s.pan.canvas, Math.round(at[0] * dpr), Math.round(at[1] * dpr), canvas.width, canvas.height, 0, 0, canvas.width, canvas.height);
    // The canvas now shows the picture, no longer a drawing of its own.
    s.shown = null;
  }

  // The pictures of the board's images, loaded once per asset; the board is
  // drawn again when one arrives.
  function imageFor(assetId) {
    if (!s.images) s.images = new Map();
    let e = s.images.get(assetId);
    if (!e) {
      const img = new Image();
      e = { img, ready: false };
      s.images.set(assetId, e);
      img.onload = () => { e.ready = true; s.imagesLoaded = (s.imagesLoaded || 0) + 1; redraw(); };
      img.src = assetUrl(assetId);
    }
    return e.ready ? e.img : null;
  }

  // ---- the board's thumbnail ----
  // A small picture of the board goes to the server a moment after the
  // last saved edit (and when the editor closes with one owed), marked with
  // the revision it shows so an older picture never replaces a newer one.
  function thumbnailSoon() {
    s.thumbOwed = true;
    clearTimeout(s.thumbTimer);
    s.thumbTimer = setTimeout(sendThumb, 1500);
  }
  function sendThumb() {
    clearTimeout(s.thumbTimer);
    if (!s.thumbOwed || !s.doc || !s.doc.rev || (s.sync && s.sync.pending)) return;
    s.thumbOwed = false;
    const live = s.doc.live();
    const c = document.createElement('canvas');
    const box = live.length ? getCommonBounds(live) : [0, 0, 400, 300];
    const pad = 20;
    const w = box[2] - box[0] + 2 * pad;
    const h = box[3] - box[1] + 2 * pad;
    const scale = Math.min(1, THUMB_SIDE / Math.max(w, h));
    c.width = Math.max(1, Math.round(w * scale));
    c.height = Math.max(1, Math.round(h * scale));
    drawBoard(c.getContext('2d'), {
      records: live, view: { x: box[0] - pad, y: box[1] - pad, zoom: 1 }, size: { width: w, height: h }, dpr: scale,
      background: (s.board && s.board.background) || '#ffffff', image: imageFor,
    });
    const rev = s.doc.rev;
    c.toBlob((blob) => {
      if (!blob) return;
      sendThumbnail(boardId, blob, rev).then((r) => { if (r.ok && s.board) s.board = { ...s.board, thumbnailAsset: r.data.thumbnailAsset, thumbnailRev: r.data.thumbnailRev }; });
    }, 'image/png');
  }

  // ---- loading and the live link ----
  async function load() {
    const r = await loadBoard(boardId);
    if (!r.ok) { setState({ loading: false, error: failureText(r) }); return; }
    const { board, records, rev, tags } = r.data;
    s.board = board;
    s.tags = tags || [];
    s.doc = new BoardDoc(records || [], rev || 0);
    s.sync = new BoardSync(s.doc, {
      boardId,
      submit: (tx) => submitChanges(boardId, tx, page.connectionId()),
      catchUp: (since) => catchUp(boardId, since),
      onChange: () => { pruneSelection(); refresh(); },
      onRefused: (reason) => { page.toast(`The change was not saved: ${reason}`, 'error'); setSaving(`Not saved: ${reason}`); },
      onReload: () => load(),
      onOffline: () => setSaving('Offline: the changes are sent when the connection is back'),
    });
    page.setTitle(board.name);
    setState({ loading: false, error: '' });
    if (s.fitted) fitContent();
    if (focusId && s.doc.get(focusId) && !s.focused) { s.focused = true; s.selection = new Set([focusId]); if (s.size.width) showElement(focusId); }
    refresh();
  }

  // Centres the view on an element, keeping the zoom.
  function showElement(id) {
    const r = s.doc.get(id);
    if (!r || !s.size.width) return;
    const [x1, y1, x2, y2] = getElementBounds(r);
    s.view = { ...s.view, x: (x1 + x2) / 2 - s.size.width / 2 / s.view.zoom, y: (y1 + y2) / 2 - s.size.height / 2 / s.view.zoom };
  }

  useEffect(() => {
    let gone = false;
    load().then(() => {
      if (gone || !s.doc) return;
      openBoard(boardId);
      page.joinRoom(`whiteboard:${boardId}`);
      s.sync.catchUp();
    });
    page.subscribe('whiteboard-changes', (d) => { if (s.sync) s.sync.receive(d); });
    page.subscribe('_state', (st) => {
      if (st !== 'open' || !s.sync) return;
      s.sync.resume().then(() => { if (!s.sync.pending) setSaving((t) => (t.startsWith('Offline') ? 'Saved' : t)); });
      s.sync.catchUp();
    });
    loadFaces().then(() => redraw());
    listSettings().then((r) => {
      if (!r.ok) return;
      s.wheel = wheelBehavior(r.data);
      // The next element takes the style the user last chose, here or on another device.
      const { fontSize, ...kept } = currentStyle(r.data);
      s.style = { ...s.style, ...kept };
      if (fontSize) s.fontSize = fontSize;
      rerender();
    });
    return () => {
      gone = true;
      if (s.thumbOwed) sendThumb();
      if (s.doc) closeBoard(boardId);
    };
  }, [boardId]);

  // The canvas follows its box's size.
  useEffect(() => {
    const wrap = wrapRef.current;
    const canvas = canvasRef.current;
    if (!wrap || !canvas) return undefined;
    const fit = () => {
      const dpr = window.devicePixelRatio || 1;
      s.size = { width: wrap.clientWidth, height: wrap.clientHeight };
      canvas.width = Math.round(s.size.width * dpr);
      canvas.height = Math.round(s.size.height * dpr);
      canvas.style.width = `${s.size.width}px`;
      canvas.style.height = `${s.size.height}px`;
      // The first time the canvas has a size, the view shows the whole board.
      if (!s.fitted && s.size.width) {
        s.fitted = true;
        fitContent();
        if (s.focused) showElement(focusId);
        rerender();
      }
      paint();
    };
    const ro = new ResizeObserver(fit);
    ro.observe(wrap);
    fit();
    return () => ro.disconnect();
  }, [state.loading]);

  function fitContent() {
    const live = s.doc.live();
    if (!live.length || !s.size.width) return;
    const [x1, y1, x2, y2] = getCommonBounds(live);
    const zoom = clampZoom(Math.min(1, (s.size.width - 80) / Math.max(1, x2 - x1), (s.size.height - 80) / Math.max(1, y2 - y1)));
    s.view = { x: x1 - (s.size.width / zoom - (x2 - x1)) / 2, y: y1 - (s.size.height / zoom - (y2 - y1)) / 2, zoom };
  }

  function pruneSelection() {
    for (const id of [...s.selection]) if (!s.doc.get(id)) s.selection.delete(id);
  }

  // ---- edits ----
  function commit(changed, label) {
    if (!changed.size) return;
    const records = [...changed.values()].map((r) => bump(r, {}));
    send(s.doc.change(records), label);
  }

  function send(applied, label) {
    if (!applied) return;
    setSaving('Saving…');
    s.sync.send(applied, label).then(() => {
      if (s.sync.pending) return;
      setSaving((t) => (t === 'Saving…' ? 'Saved' : t));
      thumbnailSoon();
    });
    pruneSelection();
    refresh();
  }

  // Copies go above the board, selected in place of the originals.
  function pasteCopies(records, ids, offset) {
    const copies = duplicated(records, ids, { offset });
    if (!copies.length) return;
    s.selection.clear();
    copies.filter((r) => !(r.type === 'text' && r.containerId)).forEach((r) => s.selection.add(r.id));
    send(s.doc.change(copies), 'duplicate');
  }
  const duplicateSelection = () => { if (s.selection.size) pasteCopies(s.doc.live(), [...s.selection], 10); };
  const copySelection = () => {
    if (!s.selection.size) return;
    const byId = s.doc.liveById();
    const ids = [...s.selection];
    const labels = ids.flatMap((id) => { const r = byId.get(id); const l = r && labelOf(r, byId); return l ? [l] : []; });
    s.clipboard = { ids, records: [...ids.map((id) => byId.get(id)).filter(Boolean), ...labels], pastes: 0 };
  };
  const paste = () => {
    if (!s.clipboard) return;
    s.clipboard.pastes += 1;
    const live = s.doc.live();
    const known = new Set(live.map((r) => r.id));
    pasteCopies([...live, ...s.clipboard.records.filter((r) => !known.has(r.id))], s.clipboard.ids, 10 * s.clipboard.pastes);
  };
  const reorder = (where) => { if (s.selection.size) commit(reordered(s.doc.live(), [...s.selection], where), where === 'front' ? 'bring to front' : 'send to back'); };
  const group = () => { if (s.selection.size > 1) commit(grouped(s.doc.liveById(), [...s.selection]), 'group'); };
  const ungroup = () => { if (s.selection.size) commit(ungrouped(s.doc.liveById(), [...s.selection]), 'ungroup'); };
  const align = (how) => { if (s.selection.size > 1) commit(aligned(s.doc.liveById(), [...s.selection], how), `align ${how}`); };
  const rotate = (deg) => { if (s.selection.size) commit(rotated(s.doc.liveById(), [...s.selection], (deg * Math.PI) / 180), 'rotate'); };
  const undo = () => send(s.doc.undo(), 'undo');
  const redo = () => send(s.doc.redo(), 'redo');
  const removeSelection = () => {
    if (!s.selection.size) return;
    const changed = deleted(s.doc.liveById(), [...s.selection]);
    s.selection.clear();
    commit(changed, 'delete');
  };

  // ---- images ----
  // The file becomes one of the user's assets (its id is the SHA-256 of its
  // bytes, so the same picture twice is stored once), then an image element
  // at the middle of the view, at its own size or shrunk to fit.
  async function addImage(file, at = null) {
    if (!file) return;
    if (!IMAGE_TYPES.includes(file.type)) { page.toast('Only PNG, JPEG, GIF, WebP and SVG images can be added.', 'error'); return; }
    const bytes = await file.arrayBuffer();
    const hash = await sha256Hex(bytes);
    const job = uploadImage(bytes, hash, file.type, (v) => setUpload((u) => (u ? { ...u, progress: v } : u)));
    setUpload({ name: file.name, progress: 0, cancel: job.cancel });
    const r = await job.promise;
    setUpload(null);
    if (!r.ok) { page.toast(`${file.name} was not added: ${failureText(r)}`, 'error'); return; }
    let { width, height } = r.data;
    if (!(width > 0 && height > 0)) {
      // A drawing without its own size: the browser's reading of it.
      const img = new Image();
      img.src = assetUrl(hash);
      await img.decode().catch(() => null);
      width = img.naturalWidth; height = img.naturalHeight;
    }
    const size = placedSize(width, height, Math.min(480, (s.size.width * 0.6) / s.view.zoom || 480));
    const cx = at ? at[0] : s.view.x + s.size.width / 2 / s.view.zoom;
    const cy = at ? at[1] : s.view.y + s.size.height / 2 / s.view.zoom;
    const rec = newRecord('image', {
      ...STYLE, strokeColor: 'transparent', assetId: hash, status: 'saved', scale: [1, 1], crop: null,
      x: round2(cx - size.width / 2), y: round2(cy - size.height / 2), width: size.width, height: size.height,
    }, { index: topIndex(s.doc.live()) });
    s.selection = new Set([rec.id]);
    setTool('select');
    send(s.doc.change([rec]), 'add image');
  }

  // ---- element links ----
  function saveLink(id, text) {
    const r = s.doc.get(id);
    if (!r) return;
    const n = normalizeLink(text);
    if (n.error) { setLinkText({ id, value: text, error: n.error }); return; }
    // The field shows the record's link again, so a later change from elsewhere shows too.
    setLinkText({ id: '', value: '', error: '' });
    if ((r.link || null) === n.link) return;
    commit(new Map([[id, { ...r, link: n.link }]]), n.link ? 'link' : 'remove link');
  }

  function openLink(r) {
    const a = linkAction(r.link, boardId);
    if (!a) { page.toast('This link cannot be opened.', 'error'); return; }
    if (a.kind === 'element') {
      if (!s.doc.get(a.elementId)) { page.toast('The linked element is no longer on the board.', 'error'); return; }
      s.selection = new Set([a.elementId]);
      showElement(a.elementId);
      refresh();
    } else if (a.kind === 'board') {
      page.navigate(a.path);
    } else {
      window.open(a.href, '_blank', 'noopener,noreferrer');
    }
  }

  // ---- board settings ----
  async function saveMeta(values) {
    const r = await updateMeta(boardId, values);
    if (!r.ok) { page.toast(failureText(r), 'error'); rerender(); return; }
    const { tags, ...board } = r.data;
    s.board = { ...s.board, ...board };
    s.tags = tags || [];
    refresh();
  }

  async function addTag(e) {
    e.preventDefault();
    const input = e.currentTarget.elements.tag;
    const label = input.value.trim();
    if (!label) return;
    const t = await createTag(label);
    if (!t.ok) { page.toast(failureText(t), 'error'); return; }
    input.value = '';
    await saveMeta({ tagIds: [...new Set([...s.tags.map((x) => x.id), t.data.id])] });
  }

  // ---- styles and export ----
  function applyStyle(style) {
    if (style.fontSize) s.fontSize = style.fontSize;
    const { fontSize, ...rest } = style;
    s.style = { ...s.style, ...rest };
    saveCurrentStyle({ strokeColor: s.style.strokeColor, backgroundColor: s.style.backgroundColor, strokeWidth: s.style.strokeWidth, fontSize: s.fontSize })
      .then((r) => { if (!r.ok) page.toast(`The style is not kept for new elements: ${failureText(r)}`, 'error'); });
    if (!s.selection.size) { rerender(); return; }
    const byId = s.doc.liveById();
    const changed = new Map();
    const put = (r, fields) => {
      const next = { ...(changed.get(r.id) || r), ...fields };
      if (Object.keys(fields).some((k) => fields[k] !== r[k])) changed.set(r.id, next);
    };
    for (const id of s.selection) {
      const r = byId.get(id);
      if (!r) continue;
      put(r, styledFields(r, style));
      const label = labelOf(r, byId);
      if (label) put(label, styledFields(label, { strokeColor: style.strokeColor, fontSize: style.fontSize }));
      if (r.type === 'text' && !r.containerId && style.fontSize) {
        const m = measureText(r.text, r.fontFamily, style.fontSize, r.lineHeight);
        put(r, { fontSize: style.fontSize, width: round2(m.width), height: round2(m.height) });
      }
    }
    commit(settle(byId, changed), 'style');
  }

  function exportPng() {
    const live = s.doc.live();
    if (!live.length) { page.toast('The board is empty: there is nothing to export.', ''); return; }
    const [x1, y1, x2, y2] = getCommonBounds(live);
    const pad = 20;
    const width = x2 - x1 + 2 * pad;
    const height = y2 - y1 + 2 * pad;
    const scale = Math.min(2, 8192 / Math.max(width, height));
    const c = document.createElement('canvas');
    c.width = Math.ceil(width * scale);
    c.height = Math.ceil(height * scale);
    drawBoard(c.getContext('2d'), {
      records: live, view: { x: x1 - pad, y: y1 - pad, zoom: 1 }, size: { width, height }, dpr: scale,
      background: (s.board && s.board.background) || '#ffffff', image: imageFor,
    });
    c.toBlob((blob) => {
      if (!blob) { page.toast('The picture could not be made.', 'error'); return; }
      download(blob, 'png');
    }, 'image/png');
  }

  async function exportSvg() {
    const live = s.doc.live();
    if (!live.length) { page.toast('The board is empty: there is nothing to export.', ''); return; }
    // The drawing carries its pictures inside it, so it stands on its own.
    const images = await imageData(live);
    download(new Blob([boardSvg(live, { background: (s.board && s.board.background) || '#ffffff', images })], { type: 'image/svg+xml' }), 'svg');
  }

  function download(blob, ext) {
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = `${(s.board && s.board.name) || 'board'}.${ext}`.replace(/[\\/:*?"<>|]+/g, '_');
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 60000);
  }

  // ---- pointer input ----
  const toScene = (e) => {
    const rect = canvasRef.current.getBoundingClientRect();
    const sx = e.clientX - rect.left;
    const sy = e.clientY - rect.top;
    return { sx, sy, p: [s.view.x + sx / s.view.zoom, s.view.y + sy / s.view.zoom] };
  };

  function onPointerDown(e) {
    if (!s.doc) return;
    s.wheelPanning = false;
    canvasRef.current.setPointerCapture(e.pointerId);
    const at = toScene(e);
    s.pointers.set(e.pointerId, at);
    if (s.pointers.size === 2) {
      // Two fingers: pinch and pan, whatever the tool; the gesture under way ends unfinished.
      const [a, b] = [...s.pointers.values()];
      s.preview = null; s.draft = null; s.marquee = null;
      s.gesture = { kind: 'pinch', dist: Math.hypot(a.sx - b.sx, a.sy - b.sy), mid: [(a.sx + b.sx) / 2, (a.sy + b.sy) / 2], view: { ...s.view } };
      redraw();
      return;
    }
    if (s.pointers.size > 2) return;
    const t = toolRef.current;
    const tol = 6 / s.view.zoom;
    if (e.button === 1 || t === 'hand' || s.space) {
      s.gesture = { kind: 'pan', start: [at.sx, at.sy], view: { ...s.view } };
      return;
    }
    const byId = s.doc.liveById();
    if (t === 'select') {
      if (s.selection.size === 1) {
        const only = byId.get([...s.selection][0]);
        const h = only && !isLinear(only) && handles(only, s.view.zoom).find(([, hx, hy]) => Math.abs(hx - at.p[0]) <= tol && Math.abs(hy - at.p[1]) <= tol);
        if (h) { s.gesture = { kind: 'resize', id: only.id, handle: h[0], start: at.p }; return; }
      }
      const hit = hitTest([...byId.values()], at.p, tol);
      if (hit) {
        // Picking a member of a group picks the whole group.
        const members = groupOf(byId, hit);
        if (e.shiftKey) { if (s.selection.has(hit)) members.forEach((id) => s.selection.delete(id)); else members.forEach((id) => s.selection.add(id)); }
        else if (!s.selection.has(hit)) { s.selection.clear(); members.forEach((id) => s.selection.add(id)); }
        s.gesture = { kind: 'move', start: at.p, ids: [...s.selection] };
      } else {
        if (!e.shiftKey) s.selection.clear();
        s.gesture = { kind: 'marquee', start: at.p };
      }
      refresh();
      return;
    }
    if (t === 'text') { s.gesture = { kind: 'text', start: at.p }; return; }
    const index = topIndex(s.doc.live());
    if (t === 'freedraw') {
      s.gesture = { kind: 'draw', start: at.p, points: [[0, 0]], index };
      s.draft = newRecord('freedraw', { ...s.style, x: round2(at.p[0]), y: round2(at.p[1]), points: [[0, 0]], width: 0, height: 0 }, { index });
      redraw();
      return;
    }
    if (t === 'line' || t === 'arrow') {
      const startTarget = hitTest([...byId.values()], at.p, tol, { bindableOnly: true });
      s.gesture = { kind: 'linear', type: t, start: at.p, startTarget, index, id: newRecord(t, {}).id };
      return;
    }
    s.gesture = { kind: 'box', type: t, start: at.p, index };
  }

  function onPointerMove(e) {
    if (!s.pointers.has(e.pointerId)) return;
    const at = toScene(e);
    s.pointers.set(e.pointerId, at);
    const g = s.gesture;
    if (!g) return;
    if (g.kind === 'pinch') {
      if (s.pointers.size < 2) return;
      const [a, b] = [...s.pointers.values()];
      const dist = Math.hypot(a.sx - b.sx, a.sy - b.sy);
      const mid = [(a.sx + b.sx) / 2, (a.sy + b.sy) / 2];
      const z = zoomAbout(g.view, g.view.zoom * (dist / (g.dist || 1)), g.mid[0], g.mid[1]);
      s.view = { ...z, x: z.x - (mid[0] - g.mid[0]) / z.zoom, y: z.y - (mid[1] - g.mid[1]) / z.zoom };
      redraw();
      return;
    }
    if (s.pointers.size > 1) return;
    if (g.kind === 'pan') {
      s.view = { ...g.view, x: g.view.x - (at.sx - g.start[0]) / g.view.zoom, y: g.view.y - (at.sy - g.start[1]) / g.view.zoom };
      redraw();
      return;
    }
    // The moves of a drawing gesture read the board; a pan never does.
    const byId = s.doc.liveById();
    if (g.kind === 'move') {
      s.preview = moved(byId, g.ids, round2(at.p[0] - g.start[0]), round2(at.p[1] - g.start[1]));
    } else if (g.kind === 'resize') {
      s.preview = resized(byId, g.id, g.handle, at.p, { square: e.shiftKey });
    } else if (g.kind === 'marquee') {
      s.marquee = [Math.min(g.start[0], at.p[0]), Math.min(g.start[1], at.p[1]), Math.max(g.start[0], at.p[0]), Math.max(g.start[1], at.p[1])];
    } else if (g.kind === 'box') {
      s.draft = newRecord(g.type, { ...s.style, ...(g.type === 'note' ? { backgroundColor: '#fff3bf' } : {}), ...boxFromDrag(g.start, at.p, { square: e.shiftKey }) }, { index: g.index });
    } else if (g.kind === 'linear') {
      const endTarget = hitTest([...byId.values()], at.p, 6 / s.view.zoom, { bindableOnly: true, exclude: new Set(g.startTarget ? [g.startTarget] : []) });
      const base = newRecord(g.type, { ...s.style, ...(g.type === 'arrow' ? { endArrowhead: 'arrow' } : {}) }, { index: g.index, id: g.id });
      const bind = g.type === 'arrow';
      Object.assign(base, linearBetween(base, g.start, at.p, bind ? byId.get(g.startTarget) : null, bind ? byId.get(endTarget) : null));
      s.draft = base;
      g.endTarget = bind ? endTarget : null;
    } else if (g.kind === 'draw') {
      const pt = [round2(at.p[0] - g.start[0]), round2(at.p[1] - g.start[1])];
      const last = g.points[g.points.length - 1];
      if (Math.hypot(pt[0] - last[0], pt[1] - last[1]) * s.view.zoom >= 2 && g.points.length < 20000) g.points.push(pt);
      const xs = g.points.map((q) => q[0]);
      const ys = g.points.map((q) => q[1]);
      s.draft = { ...s.draft, points: [...g.points], width: round2(Math.max(...xs) - Math.min(...xs)), height: round2(Math.max(...ys) - Math.min(...ys)) };
    }
    redraw();
  }

  function onPointerUp(e) {
    if (!s.pointers.has(e.pointerId)) return;
    s.pointers.delete(e.pointerId);
    const g = s.gesture;
    if (g && g.kind === 'pinch') { if (s.pointers.size === 0) s.gesture = null; rerender(); return; }
    s.gesture = null;
    if (!g) return;
    if (g.kind === 'pan') { redraw(); rerender(); return; }
    const at = toScene(e);
    const byId = s.doc.liveById();
    const small = (d) => d * s.view.zoom < 3;
    if (g.kind === 'move' || g.kind === 'resize') {
      const changed = s.preview;
      s.preview = null;
      if (changed && (g.kind === 'resize' || !small(Math.hypot(at.p[0] - g.start[0], at.p[1] - g.start[1])))) commit(changed, g.kind);
      else redraw();
    } else if (g.kind === 'marquee') {
      if (s.marquee) inBox([...byId.values()], s.marquee).forEach((id) => s.selection.add(id));
      s.marquee = null;
      refresh();
    } else if (g.kind === 'box' || g.kind === 'linear' || g.kind === 'draw') {
      const draft = s.draft;
      s.draft = null;
      const size = draft ? Math.hypot(draft.width || 0, draft.height || 0) : 0;
      if (!draft || (g.kind !== 'draw' && small(size))) { redraw(); return; }
      const changed = new Map([[draft.id, draft]]);
      if (g.kind === 'linear') {
        for (const tid of [g.startTarget, g.endTarget]) {
          const t = tid && (changed.get(tid) || byId.get(tid));
          if (t && g.type === 'arrow') changed.set(tid, withBoundArrow(t, draft.id));
        }
      }
      // The new record is already version 1; only the elements it binds to take an edit.
      const fresh = draft;
      changed.delete(draft.id);
      const edits = [...changed.values()].map((r) => bump(r, {}));
      const applied = s.doc.change([fresh, ...edits]);
      s.selection.clear();
      s.selection.add(fresh.id);
      setTool('select');
      send(applied, `add ${fresh.type}`);
    } else if (g.kind === 'text') {
      const hit = hitTest(s.doc.live(), g.start, 6 / s.view.zoom);
      const r = hit && s.doc.get(hit);
      if (r && r.type === 'text' && !r.containerId) startTextEdit({ id: r.id });
      else if (r && LABELLED_TYPES.has(r.type)) startTextEdit({ containerId: r.id });
      else startTextEdit({ at: g.start });
    }
  }

  function onWheel(e) {
    e.preventDefault();
    const at = toScene(e);
    // A trackpad pinch arrives as a wheel with Ctrl; the user's setting
    // chooses what the plain wheel does.
    if (e.ctrlKey || e.metaKey || (s.wheel === 'zoom' && !e.shiftKey)) {
      s.wheelPanning = false;
      s.view = zoomAbout(s.view, s.view.zoom * Math.exp(-e.deltaY * 0.01), at.sx, at.sy);
    } else {
      s.wheelPanning = true;
      s.view = { ...s.view, x: s.view.x + e.deltaX / s.view.zoom, y: s.view.y + e.deltaY / s.view.zoom };
    }
    redraw();
    rerender();
  }

  function onDoubleClick(e) {
    const at = toScene(e);
    const hit = hitTest(s.doc.live(), at.p, 6 / s.view.zoom);
    const r = hit && s.doc.get(hit);
    if (r && r.type === 'text' && !r.containerId) startTextEdit({ id: r.id });
    else if (r && LABELLED_TYPES.has(r.type)) startTextEdit({ containerId: r.id });
    else startTextEdit({ at: at.p });
  }

  // ---- text ----
  function startTextEdit(what) {
    const byId = s.doc.liveById();
    let value = '';
    let box;
    if (what.id) {
      const r = byId.get(what.id);
      value = r.originalText || r.text || '';
      box = [r.x, r.y, r.x + Math.max(r.width, 120), r.y + r.height];
    } else if (what.containerId) {
      const c = byId.get(what.containerId);
      const l = labelOf(c, byId);
      value = l ? l.originalText || l.text : '';
      const [x1, y1, x2, y2] = getElementBounds(c);
      const cx = (x1 + x2) / 2;
      const cy = (y1 + y2) / 2;
      box = [cx - 110, cy - 20, cx + 110, cy + 20];
    } else {
      box = [what.at[0], what.at[1], what.at[0] + 220, what.at[1] + 30];
    }
    s.textEdit = { ...what, value, box };
    setTextEdit(s.textEdit);
  }

  function finishTextEdit(keep) {
    // Enter and the blur that follows the editor's removal end one edit once.
    const te = s.textEdit;
    s.textEdit = null;
    setTextEdit(null);
    if (!te || !keep) { wrapRef.current && wrapRef.current.focus(); return; }
    const text = te.value.replace(/\s+$/, '');
    const byId = s.doc.liveById();
    const changed = new Map();
    const fontFamily = 'hand';
    const fontSize = s.fontSize;
    if (te.containerId) {
      const c = byId.get(te.containerId);
      const l = c && labelOf(c, byId);
      if (!c) return;
      if (l && !text) {
        changed.set(l.id, { ...l, isDeleted: true });
        changed.set(c.id, { ...c, boundElements: (c.boundElements || []).filter((b) => b.id !== l.id) });
        commit(changed, 'remove label');
      } else if (l) {
        if (text === (l.originalText || l.text)) return;
        changed.set(l.id, { ...l, text, originalText: text });
        commit(settle(byId, changed), 'edit label');
      } else if (text) {
        const made = newLabelFor(c, text, { fontFamily, fontSize, index: topIndex(s.doc.live()) });
        const applied = s.doc.change([made.label, bump({ ...c, ...made.changes }, {})]);
        send(applied, 'add label');
      }
    } else if (te.id) {
      const r = byId.get(te.id);
      if (!r || text === (r.originalText || r.text)) return;
      if (!text) { commit(deleted(byId, [r.id]), 'delete'); return; }
      const m = measureText(text, r.fontFamily, r.fontSize, r.lineHeight);
      changed.set(r.id, { ...r, text, originalText: text, width: round2(m.width), height: round2(m.height) });
      commit(changed, 'edit text');
    } else if (text) {
      const lineHeight = lineHeightOf(fontFamily);
      const m = measureText(text, fontFamily, fontSize, lineHeight);
      const r = newRecord('text', {
        ...STYLE, x: round2(te.box[0]), y: round2(te.box[1]), text, originalText: text, fontFamily, fontSize,
        lineHeight, width: round2(m.width), height: round2(m.height), baseFontSize: fontSize,
        strokeColor: s.style.strokeColor,
      }, { index: topIndex(s.doc.live()) });
      s.selection.clear();
      s.selection.add(r.id);
      send(s.doc.change([r]), 'add text');
    }
    setTool('select');
    wrapRef.current && wrapRef.current.focus();
  }

  // ---- keyboard ----
  function onKeyDown(e) {
    // Keys typed into the text editor are its own (the page may have
    // re-rendered without it by the time the key reaches the stage).
    if (textEdit || !s.doc || (e.target && e.target.tagName === 'TEXTAREA')) return;
    if (e.target && e.target.tagName === 'BUTTON' && (e.key === 'Enter' || e.key === ' ')) return;
    const mod = e.ctrlKey || e.metaKey;
    const key = e.key.toLowerCase();
    if (mod && key === 'z') { e.preventDefault(); if (e.shiftKey) redo(); else undo(); return; }
    if (mod && key === 'y') { e.preventDefault(); redo(); return; }
    if (mod && key === 'd') { e.preventDefault(); duplicateSelection(); return; }
    if (mod && key === 'g') { e.preventDefault(); if (e.shiftKey) ungroup(); else group(); return; }
    if (mod && key === 'c') { copySelection(); return; }
    if (mod && key === 'v') { e.preventDefault(); paste(); return; }
    if (mod && key === 'x') { copySelection(); removeSelection(); return; }
    if (mod && key === 'a') { e.preventDefault(); s.doc.live().filter((r) => !(r.type === 'text' && r.containerId)).forEach((r) => s.selection.add(r.id)); refresh(); return; }
    if (mod) return;
    if (key === 'delete' || key === 'backspace') { e.preventDefault(); removeSelection(); return; }
    if (key === 'escape') { s.selection.clear(); setTool('select'); refresh(); return; }
    if (key === 'enter' && s.selection.size === 1) {
      e.preventDefault();
      const r = s.doc.get([...s.selection][0]);
      if (r && r.type === 'text' && !r.containerId) startTextEdit({ id: r.id });
      else if (r && LABELLED_TYPES.has(r.type)) startTextEdit({ containerId: r.id });
      return;
    }
    if (key === ' ') { s.space = true; return; }
    const step = e.shiftKey ? 10 : 1;
    const arrows = { arrowleft: [-step, 0], arrowright: [step, 0], arrowup: [0, -step], arrowdown: [0, step] };
    if (arrows[key] && s.selection.size) {
      e.preventDefault();
      commit(moved(s.doc.liveById(), [...s.selection], ...arrows[key]), 'move');
      return;
    }
    if (key === 'r' && e.shiftKey) { rotate(15); return; }
    if (key === ']') { reorder('front'); return; }
    if (key === '[') { reorder('back'); return; }
    if (key === '+' || key === '=') { zoomBy(1.25); return; }
    if (key === '-') { zoomBy(0.8); return; }
    if (key === '0') { s.view = { ...s.view, zoom: 1 }; refresh(); return; }
    if (key === 'i') { fileRef.current.click(); return; }
    const t = TOOLS.find(([, , k]) => k === key);
    if (t) { setTool(t[0]); }
  }
  const onKeyUp = (e) => { if (e.key === ' ') s.space = false; };
  const zoomBy = (f) => { s.view = zoomAbout(s.view, s.view.zoom * f, s.size.width / 2, s.size.height / 2); refresh(); };

  // ---- view ----
  if (state.loading) return html`<p class="meta" role="status">Loading the board…</p>`;
  if (state.error) {
    return html`<${EmptyState} title="This board cannot be opened">
      <p role="alert">${state.error}</p><p><a href="/views/whiteboard" data-route="">Back to the boards</a></p></${EmptyState}>`;
  }
  const byId = s.doc.liveById();
  const one = s.selection.size === 1 ? byId.get([...s.selection][0]) : null;
  const linkValue = one ? (linkText.id === one.id ? linkText.value : one.link || '') : '';
  const linkError = one && linkText.id === one.id ? linkText.error : '';
  const outline = s.doc.live().filter((r) => !(r.type === 'text' && r.containerId));
  const te = textEdit;
  const teStyle = te && (() => {
    const [x1, y1, x2, y2] = te.box;
    return `left:${(x1 - s.view.x) * s.view.zoom}px;top:${(y1 - s.view.y) * s.view.zoom}px;width:${Math.max(120, (x2 - x1) * s.view.zoom)}px;min-height:${Math.max(32, (y2 - y1) * s.view.zoom)}px;font-size:${20 * s.view.zoom}px`;
  })();
  return html`<div class="wb-editor">
    <div class="wb-toolbar" role="toolbar" aria-label="Tools">
      ${TOOLS.map(([id, label, key]) => html`<button type="button" class=${`wb-tool${tool === id ? ' active' : ''}`}
        aria-pressed=${tool === id ? 'true' : 'false'} title=${`${label} (${key.toUpperCase()})`} onClick=${() => { setTool(id); wrapRef.current.focus(); }}>${label}</button>`)}
      <button type="button" onClick=${() => fileRef.current.click()} disabled=${!!upload} title="Add an image from a file (I)">Image</button>
      <input type="file" ref=${fileRef} hidden accept=${IMAGE_TYPES.join(',')} aria-label="Image file"
        onChange=${(e) => { const f = e.currentTarget.files && e.currentTarget.files[0]; e.currentTarget.value = ''; addImage(f); }} />
      <span class="wb-sep" aria-hidden="true"></span>
      <button type="button" onClick=${undo} disabled=${!s.doc.canUndo} title="Undo (Ctrl+Z)">Undo</button>
      <button type="button" onClick=${redo} disabled=${!s.doc.canRedo} title="Redo (Ctrl+Shift+Z)">Redo</button>
      <button type="button" onClick=${removeSelection} disabled=${!s.selection.size} title="Delete (Del)">Delete</button>
      <button type="button" onClick=${duplicateSelection} disabled=${!s.selection.size} title="Duplicate (Ctrl+D)">Duplicate</button>
      <button type="button" onClick=${() => reorder('front')} disabled=${!s.selection.size} title="Bring to front (])">To front</button>
      <button type="button" onClick=${() => reorder('back')} disabled=${!s.selection.size} title="Send to back ([)">To back</button>
      <button type="button" onClick=${() => rotate(15)} disabled=${!s.selection.size} title="Rotate by 15° (Shift+R)">Rotate</button>
      <button type="button" onClick=${group} disabled=${s.selection.size < 2} title="Group (Ctrl+G)">Group</button>
      <button type="button" onClick=${ungroup} disabled=${!s.selection.size} title="Ungroup (Ctrl+Shift+G)">Ungroup</button>
      <label class="wb-align">Align <select value="" disabled=${s.selection.size < 2} onChange=${(e) => { const v = e.currentTarget.value; e.currentTarget.value = ''; if (v) align(v); }}>
        <option value="">…</option>
        ${[['left', 'Left edges'], ['center', 'Centres across'], ['right', 'Right edges'], ['top', 'Top edges'], ['middle', 'Centres down'], ['bottom', 'Bottom edges']].map(([v, l]) => html`<option value=${v}>${l}</option>`)}
      </select></label>
      <span class="wb-sep" aria-hidden="true"></span>
      <button type="button" onClick=${() => zoomBy(0.8)} aria-label="Zoom out" title="Zoom out (-)">−</button>
      <output class="wb-zoom" aria-label="Zoom">${Math.round(s.view.zoom * 100)}%</output>
      <button type="button" onClick=${() => zoomBy(1.25)} aria-label="Zoom in" title="Zoom in (+)">+</button>
      <button type="button" onClick=${() => { fitContent(); refresh(); }} title="Show the whole board">Fit</button>
      <button type="button" onClick=${exportPng} title="Download the board as a PNG picture">Export PNG</button>
      <button type="button" onClick=${exportSvg} title="Download the board as an SVG drawing">Export SVG</button>
      <span class="wb-status meta" role="status">${saving}</span>
    </div>
    <div class="wb-toolbar wb-styles" role="toolbar" aria-label="Style">
      ${STROKES.map(([c, name]) => html`<button type="button" class="wb-swatch" aria-label=${`Stroke ${name}`} title=${`Stroke ${name}`}
        aria-pressed=${s.style.strokeColor === c ? 'true' : 'false'} onClick=${() => applyStyle({ strokeColor: c })}><span style=${`background:${c}`}></span></button>`)}
      <span class="wb-sep" aria-hidden="true"></span>
      ${FILLS.map(([c, name]) => html`<button type="button" class="wb-swatch" aria-label=${`Fill ${name}`} title=${`Fill ${name}`}
        aria-pressed=${s.style.backgroundColor === c ? 'true' : 'false'} onClick=${() => applyStyle({ backgroundColor: c })}><span class=${c === 'transparent' ? 'none' : ''} style=${c === 'transparent' ? '' : `background:${c}`}></span></button>`)}
      <span class="wb-sep" aria-hidden="true"></span>
      ${WIDTHS.map(([wdt, name]) => html`<button type="button" aria-pressed=${s.style.strokeWidth === wdt ? 'true' : 'false'} onClick=${() => applyStyle({ strokeWidth: wdt })}>${name}</button>`)}
      <span class="wb-sep" aria-hidden="true"></span>
      <label>Text size <select value=${s.fontSize} onChange=${(e) => applyStyle({ fontSize: Number(e.currentTarget.value) })}>
        ${FONT_SIZES.map(([v, name]) => html`<option value=${v}>${name}</option>`)}</select></label>
    </div>
    ${upload ? html`<${JobProgress} label=${`Uploading ${upload.name}`} value=${upload.progress} onCancel=${upload.cancel} />` : null}
    ${one && one.type === 'candle' ? html`<div class="wb-toolbar" role="toolbar" aria-label="Candle">
      ${[['up', 'Rising'], ['down', 'Falling']].map(([dir, label]) => html`<button type="button" aria-pressed=${(one.dir || 'up') === dir ? 'true' : 'false'}
        onClick=${() => { if ((one.dir || 'up') !== dir) commit(new Map([[one.id, { ...one, dir }]]), 'candle direction'); }}>${label}</button>`)}
      <label><input type="checkbox" checked=${one.wicks !== false} onChange=${(e) => commit(new Map([[one.id, { ...one, wicks: e.currentTarget.checked }]]), 'candle wicks')} /> Wicks</label>
    </div>` : null}
    ${one ? html`<form class="wb-toolbar wb-link" aria-label="Link of the selected element" onSubmit=${(e) => { e.preventDefault(); saveLink(one.id, linkValue); }}>
      <label>Link <input value=${linkValue} maxlength="2048" placeholder="https://…, or pick a board" aria-invalid=${linkError ? 'true' : 'false'} aria-describedby="wb-link-error"
        onInput=${(e) => setLinkText({ id: one.id, value: e.currentTarget.value, error: '' })} /></label>
      <button type="submit">Save link</button>
      ${boards && boards.length ? html`<label>Link to a board <select value="" onChange=${(e) => { const v = e.currentTarget.value; e.currentTarget.value = ''; if (v) saveLink(one.id, boardLink(v)); }}>
        <option value="">…</option>${boards.map((b) => html`<option value=${b.id}>${b.name}</option>`)}</select></label>` : null}
      ${one.link ? html`<button type="button" onClick=${() => openLink(one)}>Open link</button>` : null}
      <span id="wb-link-error" class=${linkError ? 'form-status fail' : 'meta'} role=${linkError ? 'alert' : undefined}>${linkError}</span>
    </form>` : null}
    <div class="wb-stage" ref=${wrapRef} tabindex="0" aria-label="Board canvas. Tools: V select, R rectangle, O ellipse, D diamond, L line, A arrow, P draw, T text; Enter edits the label of the selected element."
      onKeyDown=${onKeyDown} onKeyUp=${onKeyUp}
      onDragOver=${(e) => { if (e.dataTransfer && [...e.dataTransfer.types].includes('Files')) e.preventDefault(); }}
      onDrop=${(e) => {
        const f = e.dataTransfer && e.dataTransfer.files && e.dataTransfer.files[0];
        if (!f || upload) return;
        e.preventDefault();
        addImage(f, toScene(e).p);
      }}>
      <canvas ref=${canvasRef} class="wb-canvas" data-elements=${outline.length} data-rev=${s.doc.rev}
        data-view=${`${round2(s.view.x)},${round2(s.view.y)},${s.view.zoom}`}
        role="img" aria-label=${`Board with ${outline.length} elements`}
        onPointerDown=${onPointerDown} onPointerMove=${onPointerMove} onPointerUp=${onPointerUp} onPointerCancel=${onPointerUp}
        onWheel=${onWheel} onDblClick=${onDoubleClick}></canvas>
      ${te ? html`<textarea class="wb-text" aria-label=${te.containerId ? 'Label' : 'Text'} style=${teStyle} value=${te.value}
        ref=${(el) => { if (el && document.activeElement !== el) el.focus(); }}
        onInput=${(e) => { te.value = e.currentTarget.value; }}
        onKeyDown=${(e) => { e.stopPropagation(); if (e.key === 'Escape') { e.preventDefault(); finishTextEdit(false); } else if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); finishTextEdit(true); } }}
        onBlur=${() => finishTextEdit(true)}></textarea>` : null}
    </div>
    <details class="wb-outline" onToggle=${(e) => setOutlineOpen(e.currentTarget.open)}>
      <summary>Elements (${outline.length})</summary>
      ${!outlineOpen ? null : outline.length ? html`<ul aria-label="Elements on the board">
        ${outline.map((r) => html`<li key=${r.id}><button type="button" class=${`link${s.selection.has(r.id) ? ' active' : ''}`}
          aria-pressed=${s.selection.has(r.id) ? 'true' : 'false'}
          onClick=${(e) => { if (!e.shiftKey) s.selection.clear(); if (e.shiftKey && s.selection.has(r.id)) s.selection.delete(r.id); else s.selection.add(r.id); refresh(); }}>${describe(r, byId)}</button></li>`)}
      </ul>` : html`<p class="meta">Nothing drawn yet: pick a tool and drag on the canvas.</p>`}
    </details>
    <details class="wb-outline wb-side">
      <summary>Board settings</summary>
      <fieldset class="wb-settings"><legend class="meta">Shown to everyone who opens the board</legend>
        <label><input type="checkbox" checked=${!!(s.board && s.board.gridEnabled)} onChange=${(e) => saveMeta({ gridEnabled: e.currentTarget.checked })} /> Show the grid</label>
        <label><input type="checkbox" checked=${!!(s.board && s.board.aiEditsAllowed)} onChange=${(e) => saveMeta({ aiEditsAllowed: e.currentTarget.checked })} /> AI edits allowed</label>
      </fieldset>
      <ul class="wb-tags" aria-label="Tags of the board">
        ${(s.tags || []).map((t) => html`<li key=${t.id}><span class="wb-tag-dot" style=${`background:${/^#[0-9a-fA-F]{6}$/.test(t.color) ? t.color : '#868e96'}`}></span>${t.label}
          <button type="button" class="link" aria-label=${`Remove tag ${t.label}`} onClick=${() => saveMeta({ tagIds: s.tags.filter((x) => x.id !== t.id).map((x) => x.id) })}>×</button></li>`)}
      </ul>
      <form class="wb-version-form" onSubmit=${addTag}>
        <label>Add a tag <input name="tag" maxlength="40" /></label>
        <button type="submit">Add tag</button>
      </form>
    </details>
    <details class="wb-outline wb-side">
      <summary>Versions</summary>
      <${VersionsPanel} boardId=${boardId} page=${page} onRestored=${() => s.sync.catchUp()} />
    </details>
    <details class="wb-outline wb-side" onToggle=${(e) => { if (e.currentTarget.open) setAiOpen(true); }}>
      <summary>AI</summary>
      ${aiOpen ? html`<${AIPanel} boardId=${boardId} page=${page} onRestored=${() => s.sync.catchUp()} selection=${() => [...s.selection]} />` : null}
    </details>
  </div>`;
}
