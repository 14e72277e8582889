// Chat media in the browser: files are sealed here before they leave and
// opened here after they come back; the server only ever holds the sealed
// bytes and the message (itself sealed) carries the key.
//
// Sealed layout: the file is cut into pieces of `chunkSize` plain bytes
// (one piece for a file sent in one request). Each piece is stored as a
// fresh random 16-byte IV, then its AES-256-GCM ciphertext with the 16-byte
// tag: exactly 32 bytes more than the plain piece, which is what the
// server's chunked layout takes every piece to be. The piece's index and
// whether it is the last one are its additional data, so pieces swapped,
// dropped or cut off at the end fail to open.
//
// A file over the one-shot limit goes through an upload session: init with
// the plain size and geometry, the pieces strictly in order (each retried a
// few times when the line fails), then finalise.

export const OVERHEAD = 32;
const IV = 16;
/** Plain bytes per piece: a piece's request stays well under the server's 2 MiB cap. */
export const CHUNK_SIZE = 1024 * 1024;
export const CHUNK_REQUEST_CAP = 2 * 1024 * 1024;
/** Sends of one piece before the upload is given up. */
export const CHUNK_TRIES = 4;
/** The one-shot limit when the settings cannot be read (the server's default, KB). */
export const DEFAULT_ONE_SHOT_KB = 10240;
/** The longer side of a thumbnail. */
export const THUMB_EDGE = 320;

/**
 * Files already opened, newest use last, up to `maxBytes` of plain bytes in
 * all: a row that scrolls out of view and back shows its file again without
 * fetching and opening it a second time. A file over a quarter of the
 * budget is not kept, so one long video cannot push out every picture.
 */
export class OpenedFiles {
  constructor(maxBytes) {
    this.max = maxBytes;
    this.bytes = 0;
    this.items = new Map();
  }

  get(key) {
    const v = this.items.get(key);
    if (!v) return null;
    this.items.delete(key);
    this.items.set(key, v);
    return v.value;
  }

  put(key, value, size) {
    if (!(size >= 0) || size > this.max / 4) return;
    const old = this.items.get(key);
    if (old) { this.bytes -= old.size; this.items.delete(key); }
    this.items.set(key, { value, size });
    this.bytes += size;
    for (const [k, v] of this.items) {
      if (this.bytes <= this.max) break;
      this.items.delete(k);
      this.bytes -= v.size;
    }
  }
}

/** The pieces of a file of `size` bytes: { chunkSize, totalChunks, ranges: [[from, to)] }. */
export function chunkPlan(size, chunkSize = CHUNK_SIZE) {
  const n = Math.max(1, Math.ceil(size / chunkSize));
  const ranges = [];
  for (let i = 0; i < n; i += 1) ranges.push([i * chunkSize, Math.min(size, (i + 1) * chunkSize)]);
  return { chunkSize, totalChunks: n, ranges };
}

/**
 * The user's one-shot limit in bytes from the chat app's settings list
 * (GET /api/settings/brimel_chat): the smaller of the user's own value and the
 * host's ceiling, each the server's default when not listed.
 */
export function oneShotLimit(list) {
  const of = (user) => {
    const s = (Array.isArray(list) ? list : []).find((x) => x && /(^|\.)oneShotMaxKB$/.test(x.key) && !!x.isUserSpecific === user);
    const v = s ? Number(s.value) : NaN;
    return Number.isFinite(v) && v >= 1 ? v : DEFAULT_ONE_SHOT_KB;
  };
  return Math.min(of(true), of(false)) * 1024;
}

/** Whether a one-shot answer is the server's size refusal (the file must go in pieces). */
export const tooLarge = (r) => !!r && !r.ok && r.code === 1009 && /^File too large:/.test(String(r.data || ''));

/** Whether a failed send is worth trying again: the line failed or the server broke, not a refusal nor a cancel. */
export const retryable = (r) => !r.ok && !r.cancelled && (r.status === 0 || r.status >= 500);

/** The init body of an upload session for `file` (plain size) to `where` ({ serverId, channelId } or { dmId }). */
export function initBody(where, file, plan) {
  const b = where.dmId ? { dmId: where.dmId } : { serverId: where.serverId, channelId: where.channelId };
  return { ...b, mimeType: file.type || '', totalSize: file.size, fileName: file.name || '', chunkSize: plan.chunkSize, totalChunks: plan.totalChunks };
}

const ITEM_KEYS = ['blobId', 'thumbnailBlobId', 'decryptionKey', 'fileName', 'mime', 'sizeBytes', 'formatVersion', 'chunkSize', 'totalChunks', 'width', 'height'];
/** One attached file as its message names it: the fields in their order, empty and zero ones left out. */
export function mediaItem(f) {
  const out = { blobId: String(f.blobId || '') };
  for (const k of ITEM_KEYS.slice(1)) if (f[k]) out[k] = f[k];
  return out;
}
/** The body of a "media" message: its caption and its files. */
export function mediaBody(items, caption = '') {
  const text = String(caption || '').trim();
  return text ? { text, items } : { items };
}

/** Width and height a thumbnail of a w x h picture gets: the longer side at most `edge`, never enlarged. */
export function thumbSize(w, h, edge = THUMB_EDGE) {
  const k = Math.min(1, edge / Math.max(w, h));
  return { width: Math.max(1, Math.round(w * k)), height: Math.max(1, Math.round(h * k)) };
}

/**
 * The dimensions a PNG, GIF, JPEG or WebP file declares in its header
 * (read without decoding it), or null when the bytes are none of these.
 */
export function imageSize(b) {
  const u8 = (i) => b[i];
  const be16 = (i) => (b[i] << 8) | b[i + 1];
  const le16 = (i) => b[i] | (b[i + 1] << 8);
  const le24 = (i) => le16(i) | (b[i + 2] << 16);
  const be32 = (i) => ((b[i] << 24) >>> 0) + (b[i + 1] << 16) + (b[i + 2] << 8) + b[i + 3];
  const tag = (i, s) => [...s].every((c, k) => b[i + k] === c.charCodeAt(0));
  if (b.length >= 24 && u8(0) === 0x89 && tag(1, 'PNG') && tag(12, 'IHDR')) return { width: be32(16), height: be32(20) };
  if (b.length >= 10 && tag(0, 'GIF8')) return { width: le16(6), height: le16(8) };
  if (b.length >= 30 && tag(0, 'RIFF') && tag(8, 'WEBP')) {
    if (tag(12, 'VP8X')) return { width: le24(24) + 1, height: le24(27) + 1 };
    if (tag(12, 'VP8L') && u8(20) === 0x2f) {
      const v = b[21] | (b[22] << 8) | (b[23] << 16) | (b[24] << 24);
      return { width: (v & 0x3fff) + 1, height: ((v >>> 14) & 0x3fff) + 1 };
    }
    if (tag(12, 'VP8 ')) return { width: le16(26) & 0x3fff, height: le16(28) & 0x3fff };
    return null;
  }
  if (b.length >= 4 && u8(0) === 0xff && u8(1) === 0xd8) {
    // Walk the segments to the first frame header (SOF0..SOF15 but DHT, JPG and DAC).
    for (let i = 2; i + 9 < b.length;) {
      if (u8(i) !== 0xff) return null;
      const m = u8(i + 1);
      if (m === 0xff) { i += 1; continue; }
      if (m >= 0xc0 && m <= 0xcf && m !== 0xc4 && m !== 0xc8 && m !== 0xcc) return { width: be16(i + 7), height: be16(i + 5) };
      i += 2 + be16(i + 2);
    }
  }
  return null;
}

// ---- sealing ----
//
// WebCrypto seals where the page has it. Browsers give it only to secure
// addresses (HTTPS, localhost), so a page opened over plain HTTP, say from
// a phone on the LAN, seals and opens the very same bytes through the
// bundled AES-GCM, which is loaded only then. Keys and IVs always come
// from crypto.getRandomValues, which every address has.

const webCrypto = () => (globalThis.crypto && globalThis.crypto.subtle) || null;
let scriptCipher = null;
const loadScriptCipher = () => (scriptCipher ||= import('./seal-fallback.js'));
const b64 = (u8) => btoa(String.fromCharCode(...u8));
const unb64 = (s) => Uint8Array.from(atob(s), (c) => c.charCodeAt(0));
const aad = (index, last) => new Uint8Array([index >>> 24, (index >>> 16) & 255, (index >>> 8) & 255, index & 255, last ? 1 : 0]);

/** A new random key for one file: { key (as importKey gives it), text (its Base64 for the message) }. */
export async function newKey(subtle = webCrypto()) {
  const text = b64(globalThis.crypto.getRandomValues(new Uint8Array(32)));
  return { key: await importKey(text, subtle), text };
}
/**
 * The key a message names (Base64 of 32 bytes) as { seal(iv, aad, plain),
 * open(iv, aad, sealed) }, each giving bytes. `subtle` is the WebCrypto to
 * use; without one the bundled cipher is loaded.
 */
export async function importKey(text, subtle = webCrypto()) {
  const raw = unb64(String(text));
  if (!subtle) return (await loadScriptCipher()).gcmKey(raw);
  const key = await subtle.importKey('raw', raw, 'AES-GCM', false, ['encrypt', 'decrypt']);
  return {
    seal: async (iv, additionalData, plain) => new Uint8Array(await subtle.encrypt({ name: 'AES-GCM', iv, additionalData }, key, plain)),
    open: async (iv, additionalData, sealed) => new Uint8Array(await subtle.decrypt({ name: 'AES-GCM', iv, additionalData }, key, sealed)),
  };
}

/** Piece `index` of a file sealed: IV, ciphertext and tag (32 bytes more than `plain`). */
export async function seal(key, index, last, plain) {
  const iv = globalThis.crypto.getRandomValues(new Uint8Array(IV));
  const ct = await key.seal(iv, aad(index, last), plain);
  const out = new Uint8Array(IV + ct.length);
  out.set(iv);
  out.set(ct, IV);
  return out;
}

/**
 * The plain bytes of a sealed blob: pieces of chunkSize + 32 bytes (one
 * piece when chunkSize is 0). Throws when any piece fails to open.
 */
export async function open(key, bytes, chunkSize = 0) {
  const stride = chunkSize > 0 ? chunkSize + OVERHEAD : bytes.length;
  const n = Math.max(1, Math.ceil(bytes.length / stride));
  const parts = [];
  let size = 0;
  for (let i = 0; i < n; i += 1) {
    const piece = bytes.subarray(i * stride, Math.min(bytes.length, (i + 1) * stride));
    if (piece.length < OVERHEAD) throw new Error('The file is cut short.');
    const p = await key.open(piece.subarray(0, IV), aad(i, i === n - 1), piece.subarray(IV));
    parts.push(p);
    size += p.length;
  }
  const out = new Uint8Array(size);
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
}

// ---- sending ----

/**
 * Sends one piece, again while the line fails (up to CHUNK_TRIES sends,
 * waiting `pause(n)` between them); a refusal or a cancel is not retried.
 */
export async function withRetries(send, pause) {
  let r;
  for (let n = 1; ; n += 1) {
    r = await send();
    if (r.ok || !retryable(r) || n >= CHUNK_TRIES) return r;
    await pause(n);
  }
}

/**
 * Uploads sealed `file` (a Blob) through `t`, the transport:
 *   oneShot(blob, onProgress) → answer; init(body) → answer;
 *   chunk(blobId, index, blob, onProgress) → answer; finalize(blobId) → answer;
 *   discard(blobId); pause(n) → Promise; cancelled() → bool.
 * Answers are { ok, data, code, status, cancelled }. `limit` is the one-shot
 * limit in bytes. Gives { ok: true, blobId, layout fields } or { ok: false, answer }.
 */
export async function uploadSealed(t, where, file, key, limit, onProgress, chunkSize = CHUNK_SIZE) {
  const plain = async (from, to) => new Uint8Array(await file.slice(from, to).arrayBuffer());
  const fail = (answer) => ({ ok: false, answer });
  // The form's own fields and boundaries count against the limit too.
  if (file.size + OVERHEAD + 1024 <= limit) {
    const sealed = new Blob([await seal(key, 0, true, await plain(0, file.size))], { type: 'application/octet-stream' });
    const r = await t.oneShot(sealed, onProgress);
    if (r.ok) return { ok: true, blobId: r.data.blobId, formatVersion: 1 };
    if (!tooLarge(r)) return fail(r);
  }
  const plan = chunkPlan(file.size, chunkSize);
  const started = await t.init(initBody(where, file, plan));
  if (!started.ok) return fail(started);
  const blobId = started.data.blobId;
  for (let i = 0; i < plan.totalChunks; i += 1) {
    const [from, to] = plan.ranges[i];
    const piece = new Blob([await seal(key, i, i === plan.totalChunks - 1, await plain(from, to))]);
    const r = t.cancelled() ? { ok: false, cancelled: true } : await withRetries(() => t.chunk(blobId, i, piece, (p) => onProgress((from + p * (to - from)) / file.size)), t.pause);
    if (!r.ok) {
      t.discard(blobId);
      return fail(r);
    }
  }
  const done = await t.finalize(blobId);
  if (!done.ok) {
    t.discard(blobId);
    return fail(done);
  }
  onProgress(1);
  return { ok: true, blobId, formatVersion: 2, chunkSize: plan.chunkSize, totalChunks: plan.totalChunks };
}
