// Chart and whiteboard posts of a channel: the bodies the composer sends,
// what a card shows of a posted body, and the later operations that change
// a posted chart's drawings or a posted board's elements, laid over the
// post in the order they were sent.

/** Limits the server puts on a chart post; the page keeps to them before anything is uploaded. */
export const MAX_NOTE = 2000;
export const MAX_BARS = 50000;
export const MAX_BOARD_NAME = 120;

/** Who may change a post: everyone who may write in the channel, nothing frozen. */
const openCollab = () => ({ mode: 'open', roles: [], tools: [], frozen: false, frozenUntil: 0 });

const chars = (t) => [...String(t)].length;

/** Why a chart's note cannot be posted, or ''. */
export const noteError = (note) => (chars(String(note || '').trim()) > MAX_NOTE ? `The note is longer than ${MAX_NOTE} characters.` : '');

/** Why a board's name cannot be posted, or ''. */
export function boardNameError(name) {
  const n = String(name || '').trim();
  if (!n) return 'Give the board a name.';
  return chars(n) > MAX_BOARD_NAME ? `The name is longer than ${MAX_BOARD_NAME} characters.` : '';
}

/** The symbol of a market as a chart's source names it (a bare symbol or a market record). */
export function marketSymbol(market) {
  if (typeof market === 'string') return market;
  if (market && typeof market === 'object') return String(market.symbol || market.label || '');
  return '';
}

/**
 * The body of a "chart" post: `candles` is the uploaded candle file's
 * reference (its blob and key) and `bars` how many candles it holds;
 * `thumb` the uploaded picture of the chart. { body } or { error }.
 */
export function chartBody({ service, market, timeframe, candles, bars, thumb = null, note = '', drawings = [], view = {} }) {
  const text = String(note || '').trim();
  if (noteError(text)) return { error: noteError(text) };
  if (!marketSymbol(market)) return { error: 'Choose a market.' };
  if (!timeframe) return { error: 'Choose a timeframe.' };
  if (!(bars >= 1)) return { error: 'There are no candles of this market in this timeframe to post.' };
  if (bars > MAX_BARS) return { error: `A chart post holds at most ${MAX_BARS} candles.` };
  if (!candles || !candles.blobId) return { error: 'The candles were not uploaded.' };
  const body = {
    v: 1,
    source: { service: String(service || ''), market, timeframe: String(timeframe) },
    candles: { ...candles, bars },
    view,
    drawings,
  };
  if (text) body.note = text;
  body.rev = 0;
  body.collab = openCollab();
  if (thumb && thumb.blobId) body.thumb = thumb;
  return { body };
}

/** The body of a "whiteboard" post naming its uploaded snapshot file. { body } or { error }. */
export function whiteboardBody({ name, snapshot, elementCount, bytes }) {
  const n = String(name || '').trim();
  if (boardNameError(n)) return { error: boardNameError(n) };
  if (!snapshot || !snapshot.blobId) return { error: 'The board was not uploaded.' };
  return { body: { v: 1, name: n, collab: openCollab(), rev: 0, snapshot: { ref: snapshot, elementCount, bytes } } };
}

/** The candles of a chart post's candle file, oldest first. */
export const candlesFile = (candles) => JSON.stringify({ candles });

/** A board's elements as the snapshot file a whiteboard post names. */
export const snapshotFile = (records) => JSON.stringify({ elements: records });

/** The element records of a snapshot file's text: objects with a text id; anything else is left out. */
export function readSnapshot(text) {
  let v;
  try { v = JSON.parse(text); } catch { return []; }
  const list = v && Array.isArray(v.elements) ? v.elements : [];
  return list.filter((r) => r && typeof r === 'object' && !Array.isArray(r) && typeof r.id === 'string' && r.id);
}

/** What a chart card shows of a body; null when the body is not a chart. */
export function chartCard(body) {
  if (!body || typeof body !== 'object' || !body.source || typeof body.source !== 'object') return null;
  const src = body.source;
  const candles = body.candles && typeof body.candles === 'object' ? body.candles : {};
  return {
    service: String(src.service || ''),
    market: marketSymbol(src.market),
    timeframe: String(src.timeframe || ''),
    note: typeof body.note === 'string' ? body.note : '',
    bars: Number(candles.bars) || 0,
    drawings: Array.isArray(body.drawings) ? body.drawings : [],
    thumb: body.thumb && typeof body.thumb === 'object' && body.thumb.blobId ? body.thumb : null,
  };
}

/** What a whiteboard card shows of a body; null when the body is not a whiteboard. */
export function whiteboardCard(body) {
  if (!body || typeof body !== 'object' || typeof body.name !== 'string') return null;
  const snap = body.snapshot && typeof body.snapshot === 'object' ? body.snapshot : {};
  return {
    name: body.name,
    elementCount: Number(snap.elementCount) || 0,
    snapshot: snap.ref && typeof snap.ref === 'object' && snap.ref.blobId ? snap.ref : null,
    tags: Array.isArray(body.tags) ? body.tags.filter((t) => t && typeof t.label === 'string') : [],
  };
}

/** The address of the charts page at a chart post's market and timeframe. */
export function chartsLink({ market, timeframe, service }) {
  const q = new URLSearchParams();
  q.set('market', market);
  q.set('timeframe', timeframe);
  if (service) q.set('source', service);
  return `/views/charts?${q}`;
}

/** A drawing's id as an operation names it: a text as it is, any other value as its JSON text. */
export function drawingId(v) {
  if (v === undefined) return '';
  return typeof v === 'string' ? v : JSON.stringify(v);
}

const bodyOf = (m) => {
  const b = m && m.body;
  if (b && typeof b === 'object') return b;
  try { const v = JSON.parse(b); return v && typeof v === 'object' ? v : null; } catch { return null; }
};
const positionOf = (m) => Number(m.hostSeq !== undefined && m.hostSeq !== null ? m.hostSeq : m.seq);

/**
 * The live operations of `kind` ("chart-op" or "whiteboard-op") in a
 * channel's messages, by the position of the post they change, each list
 * in the order the operations were sent.
 */
export function opsByTarget(messages, kind) {
  const out = new Map();
  const ops = messages.filter((m) => m && m.kind === kind && !m.deletedAt).sort((a, b) => positionOf(a) - positionOf(b));
  for (const m of ops) {
    const b = bodyOf(m);
    const t = b ? Number(b.targetSeq) : 0;
    if (!(t >= 1)) continue;
    if (!out.has(t)) out.set(t, []);
    out.get(t).push(b);
  }
  return out;
}

/** A chart's drawings after its operations: added and updated ones by id (the full drawing after the change), removed ones gone. */
export function applyChartOps(drawings, ops) {
  // Drawings keep their places; one without an id can never be named and stays as it is.
  const byId = new Map();
  (Array.isArray(drawings) ? drawings : []).forEach((d, i) => {
    byId.set(d && typeof d === 'object' && d.id !== undefined ? drawingId(d.id) : Symbol(i), d);
  });
  for (const o of ops || []) {
    const op = o && o.op;
    if (!op || typeof op !== 'object') continue;
    const id = drawingId(op.id);
    if (!id) continue;
    if (op.type === 'remove') byId.delete(id);
    else if ((op.type === 'add' || op.type === 'update') && 'drawing' in op) byId.set(id, op.drawing);
  }
  return [...byId.values()];
}

/**
 * A board's elements after its operations: each record of an operation
 * stands where the board's own rule says it wins over the one held (a
 * higher version, at equal versions the lower nonce). `reconcile` is that
 * rule (the whiteboard's own, which comes with its renderer).
 */
export function applyWhiteboardOps(records, ops, reconcile) {
  const byId = new Map((records || []).map((r) => [r.id, r]));
  for (const o of ops || []) {
    for (const r of (o && Array.isArray(o.records) ? o.records : [])) {
      if (!r || typeof r !== 'object' || typeof r.id !== 'string' || !r.id) continue;
      const held = byId.get(r.id);
      if (!held) { byId.set(r.id, r); continue; }
      if (reconcile(held, r) === 'accept') byId.set(r.id, { ...held, ...r });
    }
  }
  return [...byId.values()];
}

/** The live elements of a board. */
export const liveElements = (records) => records.filter((r) => !r.isDeleted);
