// The whiteboard's routes (under /api/whiteboard) and the pure parts of the
// board library: the list request and the board's address; image assets
// and thumbnails sent as raw bytes with their progress; the user's current
// style; and the AI chat's send with the open board as its context.
import { appClient } from '../../shell/client.js';
import { UNREACHABLE, crumb, get, request } from '../../shell/api.js';

const api = appClient('whiteboard');
const at = (id) => `/boards/${encodeURIComponent(id)}`;

/** The library's scopes and sort orders, as the list route names them. */
export const SCOPES = [['all', 'All boards'], ['pinned', 'Pinned'], ['ai', 'Changed by AI'], ['trash', 'Trash']];
export const SORTS = [['lastOpened', 'Last opened'], ['lastEdited', 'Last edited'], ['name', 'Name'], ['created', 'Created']];

/** The body of the list route: the search text trimmed, a known scope and sort, a page from 1, whole tag ids. */
export function listRequest({ query = '', scope = 'all', sort = 'lastOpened', page = 1, pageSize = 60, tagIds = [] } = {}) {
  const known = (list, v, d) => (list.some(([k]) => k === v) ? v : d);
  return {
    query: String(query).trim(),
    scope: known(SCOPES, scope, 'all'),
    sort: known(SORTS, sort, 'lastOpened'),
    page: Math.max(1, Math.floor(Number(page)) || 1),
    pageSize,
    tagIds: (tagIds || []).map(Number).filter((n) => Number.isSafeInteger(n) && n > 0),
  };
}

/** The client address of a board. */
export const boardPath = (id) => `/views/whiteboard/b/${encodeURIComponent(id)}`;

export const listBoards = (q) => api.post('/boards/list', listRequest(q));
export const createBoard = (name) => api.post('/boards/create', { name: String(name || '') });
/** {"board", "tags", "records", "rev", "purgeHorizonRev"} */
export const loadBoard = (id) => api.get(at(id));
export const openBoard = (id) => api.post(`${at(id)}/open`);
export const closeBoard = (id) => api.post(`${at(id)}/close`);
export const renameBoard = (id, name) => api.post(`${at(id)}/rename`, { name: String(name || '') });
export const trashBoard = (id) => api.post(`${at(id)}/trash`);
export const restoreBoard = (id) => api.post(`${at(id)}/restore`);
export const duplicateBoard = (id) => api.post(`${at(id)}/duplicate`);
/**
 * One batch of element records; `connId` is this page's socket connection,
 * which the server leaves out of the batch's push.
 */
export const submitChanges = (id, tx, connId) => api.post(`${at(id)}/changes`, tx, connId ? { 'X-EF-WS-ConnID': connId } : undefined);
/** The records changed after revision `since`, or {"reload": true}. */
export const catchUp = (id, since) => api.get(`${at(id)}/changes?since=${encodeURIComponent(String(Math.max(0, Math.floor(since) || 0)))}`);
export const emptyTrash = () => api.post('/trash/empty');
/** The board's versions, newest first. */
export const listVersions = (id) => api.get(`${at(id)}/checkpoints`);
export const saveVersion = (id, label) => api.post(`${at(id)}/checkpoints`, { label: String(label || '') });
/** {"rev"}: the board's revision after the restore. */
export const restoreVersion = (cid) => api.post(`/checkpoints/${encodeURIComponent(cid)}/restore`);
export const deleteVersion = (cid) => api.post(`/checkpoints/${encodeURIComponent(cid)}/delete`);
/** The board with its tags; `updateMeta` changes only the keys given. */
export const boardMeta = (id) => api.get(`${at(id)}/meta`);
export const updateMeta = (id, values) => api.post(`${at(id)}/meta`, values);
export const purgeBoard = (id) => api.post(`${at(id)}/purge`);
/** The user's tags. */
export const listTags = () => api.get('/tags');
/** A tag of that label (the existing one when the user has it already); an empty colour picks one. */
export const createTag = (label, color = '') => api.post('/tags/create', { label: String(label || ''), color });
/** The user's settings (GET /api/settings). */
export const listSettings = () => get('/api/settings');
/** What the mouse wheel does in the editor by the user's "editor.wheelBehavior": 'zoom' or 'pan' (the default). */
export function wheelBehavior(settings) {
  const key = 'editor.wheelBehavior';
  const s = (Array.isArray(settings) ? settings : []).find((x) => x && x.appId === 'brimel_whiteboard' && (x.key === key || x.key === `brimel_whiteboard.${key}`));
  return s && (s.value ?? s.default) === 'zoom' ? 'zoom' : 'pan';
}
/** {"checkpoint", "background", "gridEnabled", "gridSize", "records"}: one version's board. */
export const getVersion = (cid) => api.get(`/checkpoints/${encodeURIComponent(cid)}`);
/** A new board holding the version; answers the new board. */
export const copyVersion = (cid) => api.post(`/checkpoints/${encodeURIComponent(cid)}/copy`);
/** A named version takes a new name (automatic versions keep theirs). */
export const renameVersion = (cid, label) => api.post(`/checkpoints/${encodeURIComponent(cid)}/rename`, { label: String(label || '') });

/** The address of one of the user's image assets (the browser fetches it with the session). */
export const assetUrl = (hash) => `/api/whiteboard/assets/${encodeURIComponent(hash)}`;

/** The lower-case hexadecimal SHA-256 of the bytes: an asset's id. */
export async function sha256Hex(bytes) {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return [...digest].map((b) => b.toString(16).padStart(2, '0')).join('');
}

/**
 * Sends raw bytes with their type and upload progress (`onProgress` gets
 * 0..1). Returns { promise, cancel }; the promise resolves to an answer
 * like every other route call's.
 */
export function sendBytes(method, url, bytes, type, onProgress) {
  const xhr = new XMLHttpRequest();
  const promise = (async () => {
    const token = await crumb();
    return new Promise((resolve) => {
      xhr.open(method, url);
      xhr.setRequestHeader('X-CSRF-Token', token || '');
      xhr.setRequestHeader('Content-Type', type);
      xhr.upload.onprogress = (ev) => { if (ev.lengthComputable && onProgress) onProgress(ev.loaded / ev.total); };
      xhr.onload = () => {
        let body = null;
        try { body = JSON.parse(xhr.responseText); } catch { body = null; }
        resolve({ ok: xhr.status < 300 && !!body && body.result === true, data: body ? body.data : null, code: body ? body.code : 0, status: xhr.status });
      };
      xhr.onerror = () => resolve({ ok: false, data: UNREACHABLE, code: 0, status: 0 });
      xhr.onabort = () => resolve({ ok: false, data: 'Upload cancelled.', code: 0, status: 0 });
      xhr.send(bytes);
    });
  })();
  return { promise, cancel: () => xhr.abort() };
}

/** The image types an asset can be, by the file's own type. */
export const IMAGE_TYPES = ['image/png', 'image/jpeg', 'image/gif', 'image/webp', 'image/svg+xml'];

/** Stores an image file as an asset: {promise, cancel}; the answer's data is {"hash", "mimeType", "bytes", "width", "height"}. */
export function uploadImage(bytes, hash, type, onProgress) {
  return sendBytes('PUT', assetUrl(hash), bytes, type, onProgress);
}

/** The board's thumbnail: a PNG or WebP picture of the board at revision `rev`. */
export function sendThumbnail(id, blob, rev) {
  return sendBytes('POST', `/api/whiteboard${at(id)}/thumbnail?rev=${encodeURIComponent(String(Math.max(0, Math.floor(rev) || 0)))}`, blob, blob.type || 'image/png').promise;
}

const STYLE_KEY = 'editor.currentStyle';
const STYLE_FIELDS = {
  strokeColor: (v) => typeof v === 'string' && /^(#[0-9a-fA-F]{6}|transparent)$/.test(v),
  backgroundColor: (v) => typeof v === 'string' && /^(#[0-9a-fA-F]{6}|transparent)$/.test(v),
  strokeWidth: (v) => [1, 2, 4].includes(v),
  fontSize: (v) => Number.isFinite(v) && v >= 8 && v <= 200,
};

/** The user's current style, the one the next element takes: only the known fields with sane values. */
export function currentStyle(settings) {
  const s = (Array.isArray(settings) ? settings : []).find((x) => x && x.appId === 'brimel_whiteboard' && (x.key === STYLE_KEY || x.key === `brimel_whiteboard.${STYLE_KEY}`));
  const v = s && (s.value ?? s.default);
  const out = {};
  if (!v || typeof v !== 'object' || Array.isArray(v)) return out;
  for (const [k, ok] of Object.entries(STYLE_FIELDS)) {
    const x = k === 'strokeWidth' || k === 'fontSize' ? Number(v[k]) : v[k];
    if (v[k] !== undefined && ok(x)) out[k] = x;
  }
  return out;
}

/** Keeps the current style for the user's next elements (here and on the user's other devices). */
export const saveCurrentStyle = (style) => request('POST', '/api/settings', [{ key: STYLE_KEY, value: style, type: 'keyval', appId: 'brimel_whiteboard', scope: 'user' }]);

const aichat = appClient('aichat');
/** What a message to the AI carries beside its text: the board the user has open and what is selected on it. */
export const aiContext = (boardId, selection = []) => ({ whiteboard: { boardId, selectedElementIds: [...selection].slice(0, 200) } });
/** A message to an AI-chat conversation with the board as its context. */
export const askAI = (conversationId, text, context) =>
  aichat.post(`/conversations/${encodeURIComponent(String(conversationId))}/send`, { text: String(text || ''), context });

/**
 * The pictures of the records' images as data URLs (asset id → URL), for
 * drawings that must carry their pictures inside them; an asset that
 * cannot be read is left out (its image is drawn as its frame).
 */
export async function imageData(records) {
  const out = new Map();
  const ids = new Set((records || []).filter((r) => r && r.type === 'image' && typeof r.assetId === 'string' && /^[0-9a-f]{64}$/.test(r.assetId)).map((r) => r.assetId));
  for (const id of ids) {
    const res = await fetch(assetUrl(id), { credentials: 'same-origin' }).catch(() => null);
    if (!res || !res.ok) continue;
    const blob = await res.blob();
    const url = await new Promise((done) => { const fr = new FileReader(); fr.onload = () => done(String(fr.result)); fr.onerror = () => done(''); fr.readAsDataURL(blob); });
    if (url) out.set(id, url);
  }
  return out;
}
