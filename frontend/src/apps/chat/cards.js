// Chart and whiteboard posts drawn as cards, and the composer's dialogs
// that post them. Loaded with the first such post a channel shows or the
// first time the composer's post menu is used, never with the chat bundle:
// the board preview brings the whiteboard's renderer along.
//
// A chart post carries its candles and a picture of the chart as sealed
// files like an attachment's; its card shows the picture, the market and
// timeframe and the note, and opens the charts page there. A whiteboard
// post names a sealed snapshot of the board's elements; its card draws
// them with the whiteboard's own renderer, with the later operations on
// the board laid over them.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { Dialog } from '../../ui/components.js';
import { useUid } from '../../ui/fields.js';
import { failureText, post } from '../../shell/api.js';
import { listConnections } from '../../shell/connections-client.js';
import { loadTimeframes } from '../../shell/markets-client.js';
import * as charts from '../charts/client.js';
import * as api from './client.js';
import * as c from './cards-client.js';
import * as media from './media.js';
import { SealedMedia, sendFile } from './media-view.js';

let whiteboard = null;
/** The whiteboard app's bundle: its renderer and element model. */
const loadWhiteboard = () => (whiteboard ||= import('../whiteboard/index.js'));

const FALLBACK_TIMEFRAMES = ['1m', '5m', '15m', '1h', '4h', '1d'];

/** A sealed file of a post as the media code draws it. */
const partOf = (ref, serverId) => api.mediaParts({ kind: 'media', body: { items: [ref] } }, serverId)[0] || null;

/** The chart post `m`, with its later drawing changes among `ops`. */
export function ChartCard({ m, serverId, ops }) {
  const card = c.chartCard(api.bodyOf(m));
  const mine = useMemo(() => c.opsByTarget(ops || [], 'chart-op').get(api.position(m)) || [], [ops, m]);
  if (!card) return html`<p class="chat-text">${api.messageText(m)}</p>`;
  const drawings = c.applyChartOps(card.drawings, mine).length;
  const thumb = card.thumb ? partOf(card.thumb, serverId) : null;
  const title = `Chart of ${card.market}, ${card.timeframe}`;
  return html`<div class="chat-card chat-chart" role="group" aria-label=${title}>
    ${thumb ? html`<div class="chat-media">${thumb.key ? html`<${SealedMedia} part=${thumb} />` : null}</div>` : null}
    <p class="chat-card-title"><strong>${card.market}</strong> · ${card.timeframe}</p>
    <p class="meta">${card.bars} candles${drawings ? ` · ${drawings} drawing${drawings === 1 ? '' : 's'}` : ''}</p>
    ${card.note ? html`<p class="chat-card-note">${card.note}</p>` : null}
    <a class="button" href=${c.chartsLink(card)} data-route="">Open in Charts</a>
  </div>`;
}

/** The plain bytes of a sealed file at `part`; a file not yet at the server's host is asked for again a few times. */
async function openPart(part, tries = 4) {
  for (let n = 0; ; n += 1) {
    const res = await fetch(part.src, { credentials: 'same-origin' });
    if (res.ok) {
      const chunk = Number(res.headers.get('X-Chat-Chunk-Size')) || part.chunkSize || 0;
      return media.open(await media.importKey(part.key), new Uint8Array(await res.arrayBuffer()), chunk);
    }
    if (res.status !== 404 || n + 1 >= tries) throw new Error(String(res.status));
    await new Promise((ok) => { setTimeout(ok, 1000 * 2 ** n); });
  }
}

/** The board's elements read from its snapshot, and the whiteboard's code: { records, wb, failed, again }. */
function useBoard(ref, serverId) {
  const [state, setState] = useState({ records: null, wb: null, failed: false, n: 0 });
  useEffect(() => {
    const part = ref ? partOf(ref, serverId) : null;
    if (!part || !part.key) { setState((s) => ({ ...s, failed: true })); return undefined; }
    let live = true;
    Promise.all([openPart(part), loadWhiteboard()]).then(([bytes, wb]) => {
      if (live) setState((s) => ({ ...s, records: c.readSnapshot(new TextDecoder().decode(bytes)), wb, failed: false }));
    }, () => { if (live) setState((s) => ({ ...s, failed: true })); });
    return () => { live = false; };
  }, [ref && ref.blobId, state.n]);
  return { ...state, again: () => setState((s) => ({ ...s, records: null, failed: false, n: s.n + 1 })) };
}

/** An SVG document as the address of a picture, let go when the card goes. */
function useSvgUrl(svg) {
  const [url, setUrl] = useState('');
  useEffect(() => {
    if (!svg) { setUrl(''); return undefined; }
    const u = URL.createObjectURL(new Blob([svg], { type: 'image/svg+xml' }));
    setUrl(u);
    return () => URL.revokeObjectURL(u);
  }, [svg]);
  return url;
}

/** The whiteboard post `m`: its name and a preview of its elements, with its later operations among `ops`. */
export function WhiteboardCard({ m, serverId, ops }) {
  const card = c.whiteboardCard(api.bodyOf(m));
  const board = useBoard(card && card.snapshot, serverId);
  const mine = useMemo(() => c.opsByTarget(ops || [], 'whiteboard-op').get(api.position(m)) || [], [ops, m]);
  const live = useMemo(() => (board.records ? c.liveElements(c.applyWhiteboardOps(board.records, mine, board.wb.reconcile)) : null), [board.records, mine]);
  const svg = useMemo(() => (live && live.length ? board.wb.boardSvg(live) : ''), [live]);
  const url = useSvgUrl(svg);
  const [large, setLarge] = useState(false);
  if (!card) return html`<p class="chat-text">${api.messageText(m)}</p>`;
  const what = `the board ${card.name}`;
  const count = live ? live.length : card.elementCount;
  return html`<div class="chat-card chat-board" role="group" aria-label=${`Whiteboard ${card.name}`}>
    <p class="chat-card-title"><strong>${card.name}</strong></p>
    ${board.failed ? html`<p class="meta chat-media-missing">The board ${card.name} could not be loaded.
      <button type="button" onClick=${board.again}>Load it again</button></p>`
      : !live ? html`<p class="meta" role="status">Opening ${what}…</p>`
        : url ? html`<img class="chat-board-preview" src=${url} alt=${`Preview of ${what}`} />`
          : html`<p class="meta">An empty board.</p>`}
    <p class="meta">${count} element${count === 1 ? '' : 's'}</p>
    ${card.tags.length ? html`<ul class="chat-tags" aria-label="Tags">${card.tags.map((t) => html`<li>${t.label}</li>`)}</ul>` : null}
    <button type="button" disabled=${!live} onClick=${() => setLarge(true)}>Open the board</button>
    ${large ? html`<${Dialog} title=${card.name} onClose=${() => setLarge(false)}>
      ${url ? html`<img class="chat-board-large" src=${url} alt=${`The board ${card.name}`} />` : html`<p>This board is empty.</p>`}
      <p class="meta">${count} element${count === 1 ? '' : 's'}</p>
    <//>` : null}
  </div>`;
}

/** A picture of the candles (close line over the high-low range), as a PNG file. */
async function chartPicture(candles, name) {
  const w = 640;
  const h = 320;
  const cv = document.createElement('canvas');
  cv.width = w;
  cv.height = h;
  const g = cv.getContext('2d');
  g.fillStyle = '#ffffff';
  g.fillRect(0, 0, w, h);
  const lows = candles.map((k) => Number(k.low));
  const highs = candles.map((k) => Number(k.high));
  const lo = Math.min(...lows);
  const hi = Math.max(...highs);
  const span = hi - lo || 1;
  const x = (i) => 8 + (i * (w - 16)) / Math.max(1, candles.length - 1);
  const y = (v) => h - 8 - ((v - lo) * (h - 16)) / span;
  g.strokeStyle = '#c8d1e0';
  candles.forEach((k, i) => { g.beginPath(); g.moveTo(x(i), y(highs[i])); g.lineTo(x(i), y(lows[i])); g.stroke(); });
  g.strokeStyle = '#2962ff';
  g.lineWidth = 2;
  g.beginPath();
  candles.forEach((k, i) => { if (i) g.lineTo(x(i), y(Number(k.close))); else g.moveTo(x(i), y(Number(k.close))); });
  g.stroke();
  const blob = await new Promise((ok) => { cv.toBlob(ok, 'image/png'); });
  if (!blob) throw new Error('no picture');
  return new File([blob], name, { type: 'image/png' });
}

const discard = (ids) => { for (const id of ids) if (id) post(`/api/chat/media/${encodeURIComponent(id)}/discard`, {}); };

/**
 * Uploads `files` in order as sealed files of the channel; the references
 * (with their keys) or { error } with the first failure's words, the ones
 * already uploaded let go.
 */
async function uploadAll(where, files) {
  const refs = [];
  for (const f of files) {
    const up = await sendFile(where, f, () => {}).done;
    if (!up.ok) {
      discard(refs.flatMap((r) => [r.blobId, r.thumbnailBlobId]));
      const a = up.answer;
      return { error: typeof a.data === 'string' && a.data ? a.data : api.refusalText(a) };
    }
    refs.push(up.item);
  }
  return { refs };
}

/** Sends a post; a refusal comes back in the server's words and the files it named are let go. */
async function sendPost(where, kind, body, refs) {
  const r = await api.sendMessage(where.serverId, where.channelId, kind, body);
  if (!r.ok) discard(refs.flatMap((x) => [x.blobId, x.thumbnailBlobId]));
  return r;
}

function Status({ busy, error }) {
  if (error) return html`<p class="form-status fail" role="alert">${error}</p>`;
  return html`<p class="meta" role="status">${busy || ''}</p>`;
}

/** The sources of candles, the user's timeframes and the markets of the chosen source. */
function useChartSources(connectionId) {
  const [sources, setSources] = useState({ connections: null, timeframes: FALLBACK_TIMEFRAMES, error: '' });
  const [markets, setMarkets] = useState(null);
  useEffect(() => {
    Promise.all([listConnections(['cex']), loadTimeframes()]).then(([cn, t]) => {
      const list = cn.ok && Array.isArray(cn.data)
        ? cn.data.filter((x) => !Array.isArray(x.features) || !x.features.length || x.features.includes('getOHLCV')) : [];
      const own = t.ok && Array.isArray(t.data) ? t.data.map(charts.timeframeText).filter(Boolean) : [];
      setSources({ connections: list, timeframes: own.length ? [...new Set(own)] : FALLBACK_TIMEFRAMES, error: cn.ok ? '' : failureText(cn) });
    });
  }, []);
  useEffect(() => {
    setMarkets(null);
    if (!connectionId || !sources.connections) return undefined;
    let gone = false;
    const conn = sources.connections.find((x) => x.id === connectionId);
    charts.readMarkets(connectionId, { byLabel: !!conn && conn.service === charts.PROXY_SERVICE }).then((r) => {
      if (!gone) setMarkets(r.ok ? r.data : []);
    });
    return () => { gone = true; };
  }, [connectionId, sources.connections]);
  return { ...sources, markets };
}

/** The composer's "Post a chart": a market and timeframe of a source, a note; the candles and a picture go as sealed files. */
export function PostChart({ where, onPosted, onClose }) {
  const id = useUid('post-chart');
  const [connectionId, setConnectionId] = useState(0);
  const src = useChartSources(connectionId);
  const [symbol, setSymbol] = useState('');
  const [timeframe, setTimeframe] = useState('');
  const [note, setNote] = useState('');
  const [busy, setBusy] = useState('');
  const [error, setError] = useState('');
  useEffect(() => { if (!connectionId && src.connections && src.connections.length) setConnectionId(src.connections[0].id); }, [src.connections]);
  useEffect(() => { if (src.markets && src.markets.length && !src.markets.some((x) => x.symbol === symbol)) setSymbol(src.markets[0].symbol); }, [src.markets]);
  const tf = timeframe || src.timeframes[0] || '';
  const conn = (src.connections || []).find((x) => x.id === connectionId);
  const submit = async (ev) => {
    ev.preventDefault();
    if (busy) return;
    setError('');
    const market = (src.markets || []).find((x) => x.symbol === symbol) || { symbol };
    if (c.noteError(note)) { setError(c.noteError(note)); return; }
    setBusy(`Reading the candles of ${symbol}, ${tf}…`);
    const read = await charts.readCandles(connectionId, market, tf);
    if (!read.ok) { setBusy(''); setError(`The candles could not be read: ${failureText(read)}`); return; }
    const candles = read.data.slice(-c.MAX_BARS);
    if (!candles.length) { setBusy(''); setError(`There are no candles of ${symbol} in ${tf} to post.`); return; }
    setBusy('Uploading the chart…');
    let picture;
    try { picture = await chartPicture(candles, `Chart ${symbol} ${tf}.png`); } catch { picture = null; }
    const data = new File([c.candlesFile(candles)], `${symbol} ${tf} candles.json`, { type: 'application/json' });
    const up = await uploadAll(where, picture ? [data, picture] : [data]);
    if (up.error) { setBusy(''); setError(up.error); return; }
    const built = c.chartBody({ service: conn ? conn.service : '', market: symbol, timeframe: tf, candles: up.refs[0], bars: candles.length, thumb: up.refs[1], note });
    if (built.error) { setBusy(''); setError(built.error); return; }
    const r = await sendPost(where, 'chart', built.body, up.refs);
    setBusy('');
    if (!r.ok) { setError(api.refusalText(r)); return; }
    onPosted(r.data);
  };
  const none = src.connections && !src.connections.length;
  return html`<${Dialog} title="Post a chart" onClose=${onClose}>
    <form class="stack" aria-label="Post a chart" onSubmit=${submit} noValidate>
      ${none ? html`<p class="warning" role="note">No connection serves candles yet. Add an exchange under <a href="/views/connections" data-route="">Connections</a> first.</p>` : null}
      ${src.error ? html`<p class="form-status fail" role="alert">${src.error}</p>` : null}
      <div class="field"><label for=${`${id}-conn`}>Source</label>
        <select id=${`${id}-conn`} value=${String(connectionId)} onChange=${(e) => setConnectionId(Number(e.currentTarget.value))}>
          ${(src.connections || []).map((x) => html`<option value=${String(x.id)}>${x.label || x.service}</option>`)}
        </select></div>
      <div class="field"><label for=${`${id}-market`}>Market</label>
        <select id=${`${id}-market`} value=${symbol} onChange=${(e) => setSymbol(e.currentTarget.value)}>
          ${(src.markets || []).map((x) => html`<option value=${x.symbol}>${x.label || x.symbol}</option>`)}
        </select>
        ${src.markets && !src.markets.length ? html`<p class="hint">This source lists no markets.</p>` : null}</div>
      <div class="field"><label for=${`${id}-tf`}>Timeframe</label>
        <select id=${`${id}-tf`} value=${tf} onChange=${(e) => setTimeframe(e.currentTarget.value)}>
          ${src.timeframes.map((t) => html`<option value=${t}>${t}</option>`)}
        </select></div>
      <div class="field"><label for=${`${id}-note`}>Note</label>
        <textarea id=${`${id}-note`} rows="3" value=${note} maxlength=${c.MAX_NOTE} onInput=${(e) => setNote(e.currentTarget.value)} /></div>
      <${Status} busy=${busy} error=${error} />
      <div class="row"><button type="submit" class="primary" disabled=${!!busy || !symbol || !connectionId}>Post the chart</button>
        <button type="button" onClick=${onClose}>Cancel</button></div>
    </form>
  <//>`;
}

/** The elements of a new board: none, or one box holding `text` (made with the whiteboard's code `wb`). */
function firstElements(text, wb) {
  const t = String(text || '').trim();
  if (!t) return [];
  const { newLabelFor, newRecord } = wb;
  const box = newRecord('rectangle', { x: 0, y: 0, width: 260, height: 120, backgroundColor: '#fff3bf', fillStyle: 'solid' }, { index: 'a0' });
  const { label, changes } = newLabelFor(box, t);
  label.index = 'a1';
  return [{ ...box, ...changes }, label];
}

/** The composer's "Post a whiteboard": a name and an empty board, or one with a first note. */
export function PostWhiteboard({ where, onPosted, onClose }) {
  const id = useUid('post-board');
  const [name, setName] = useState('');
  const [text, setText] = useState('');
  const [busy, setBusy] = useState('');
  const [error, setError] = useState('');
  const submit = async (ev) => {
    ev.preventDefault();
    if (busy) return;
    setError('');
    if (c.boardNameError(name)) { setError(c.boardNameError(name)); return; }
    let records;
    try { records = firstElements(text, await loadWhiteboard()); } catch { setError('The page could not load the whiteboard; reload it and try again.'); return; }
    const json = c.snapshotFile(records);
    const file = new File([json], `${name.trim()}.board.json`, { type: 'application/json' });
    setBusy('Uploading the board…');
    const up = await uploadAll(where, [file]);
    if (up.error) { setBusy(''); setError(up.error); return; }
    const built = c.whiteboardBody({ name, snapshot: up.refs[0], elementCount: records.length, bytes: file.size });
    const r = await sendPost(where, 'whiteboard', built.body, up.refs);
    setBusy('');
    if (!r.ok) { setError(api.refusalText(r)); return; }
    onPosted(r.data);
  };
  return html`<${Dialog} title="Post a whiteboard" onClose=${onClose}>
    <form class="stack" aria-label="Post a whiteboard" onSubmit=${submit} noValidate>
      <div class="field"><label for=${`${id}-name`}>Board name</label>
        <input id=${`${id}-name`} value=${name} maxlength=${c.MAX_BOARD_NAME} autocomplete="off" onInput=${(e) => setName(e.currentTarget.value)} /></div>
      <div class="field"><label for=${`${id}-text`}>First note</label>
        <textarea id=${`${id}-text`} rows="2" value=${text} aria-describedby=${`${id}-hint`} onInput=${(e) => setText(e.currentTarget.value)} />
        <p class="hint" id=${`${id}-hint`}>Leave it empty to post an empty board.</p></div>
      <${Status} busy=${busy} error=${error} />
      <div class="row"><button type="submit" class="primary" disabled=${!!busy}>Post the whiteboard</button>
        <button type="button" onClick=${onClose}>Cancel</button></div>
    </form>
  <//>`;
}
