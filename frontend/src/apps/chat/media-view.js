// Chat media in the page: a file attached in the composer is sealed,
// given a thumbnail when it is a picture or a video the browser can draw,
// and uploaded (in pieces when it is over the one-shot limit); a message's
// sealed files are fetched and opened here into object addresses.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { uploadWithProgress } from '../../ui/components.js';
import { get, post } from '../../shell/api.js';
import * as m from './media.js';
import { MAX_DECODE_PIXELS } from './client.js';

export { mediaBody } from './media.js';

const enc = encodeURIComponent;
/** Sealed videos up to this size are opened with their row; longer ones when asked. */
const AUTO_VIDEO_BYTES = 16 * 1024 * 1024;
/** Opened files kept for rows that come back into view. */
const openedFiles = new m.OpenedFiles(64 * 1024 * 1024);

/** The one-shot limit of the signed-in user, in bytes (the server's default when the settings cannot be read). */
export async function oneShotLimitNow() {
  const r = await get('/api/settings/brimel_chat');
  return m.oneShotLimit(r.ok ? r.data : []);
}

/** The transport of uploadSealed over the chat routes; `job.cancel()` stops what is being sent. */
function transport(where, job) {
  const form = (fields, blob) => {
    const f = new FormData();
    for (const [k, v] of Object.entries(fields)) f.append(k, v);
    f.append('file', blob, 'blob');
    return f;
  };
  const send = (url, f, onProgress) => {
    const x = uploadWithProgress(url, f, onProgress);
    job.abort = x.cancel;
    return x.promise.then((r) => (job.stopped ? { ...r, cancelled: true } : r));
  };
  return {
    oneShot: (blob, onProgress) => send(where.dmId ? `/api/chat/dms/${enc(where.dmId)}/media/upload`
      : `/api/chat/servers/${enc(where.serverId)}/channels/${enc(where.channelId)}/media/upload`,
    form({ fileName: where.fileName, mimeType: where.mimeType }, blob), onProgress),
    init: (body) => post('/api/chat/media/upload/init', body),
    chunk: (id, i, blob, onProgress) => send(`/api/chat/media/${enc(id)}/upload-chunk`, form({ chunkIndex: String(i) }, blob), onProgress),
    finalize: (id) => post(`/api/chat/media/${enc(id)}/finalize`, {}),
    discard: (id) => post(`/api/chat/media/${enc(id)}/discard`, {}),
    pause: (n) => new Promise((ok) => { setTimeout(ok, 500 * 2 ** n); }),
    cancelled: () => job.stopped,
  };
}

/** A picture's or a video's first frame drawn small: { blob, width, height } of the original, or null. */
async function thumbnail(file) {
  try {
    let src;
    let w;
    let h;
    if (/^image\/(png|jpeg|gif|webp)$/.test(file.type)) {
      const size = m.imageSize(new Uint8Array(await file.slice(0, 65536).arrayBuffer()));
      if (!size || size.width * size.height > MAX_DECODE_PIXELS) return null;
      ({ width: w, height: h } = size);
      src = await createImageBitmap(file);
    } else if (/^video\//.test(file.type)) {
      const v = document.createElement('video');
      v.muted = true;
      v.preload = 'auto';
      const url = URL.createObjectURL(file);
      try {
        await new Promise((ok, no) => { v.onloadeddata = ok; v.onerror = no; v.src = url; });
        w = v.videoWidth;
        h = v.videoHeight;
        if (!w || !h || w * h > MAX_DECODE_PIXELS) return null;
        src = v;
      } finally { setTimeout(() => URL.revokeObjectURL(url), 0); }
    } else return null;
    const t = m.thumbSize(w, h);
    const c = document.createElement('canvas');
    c.width = t.width;
    c.height = t.height;
    c.getContext('2d').drawImage(src, 0, 0, t.width, t.height);
    const blob = await new Promise((ok) => { c.toBlob(ok, 'image/webp', 0.8); });
    return blob ? { blob, width: w, height: h } : null;
  } catch {
    return null;
  }
}

/**
 * Seals and uploads `file` to `where` ({ serverId, channelId } or { dmId }),
 * with its thumbnail first. Progress runs 0..1 over the file itself.
 * Returns { job (cancel()), done: Promise<{ ok, item } | { ok: false, answer }> }.
 */
export function sendFile(where, file, onProgress) {
  const job = { stopped: false, abort: null };
  job.cancel = () => { job.stopped = true; if (job.abort) job.abort(); };
  const done = (async () => {
    const limit = await oneShotLimitNow();
    const { key, text } = await m.newKey();
    const thumb = await thumbnail(file);
    let thumbId = '';
    if (thumb) {
      const tfile = Object.assign(thumb.blob, { name: 'thumbnail.webp' });
      const t = await m.uploadSealed(transport({ ...where, fileName: tfile.name, mimeType: 'image/webp' }, job), where, tfile, key, limit, () => {});
      if (!t.ok) return t;
      thumbId = t.blobId;
    }
    const r = await m.uploadSealed(transport({ ...where, fileName: file.name, mimeType: file.type }, job), where, file, key, limit, onProgress);
    if (!r.ok) {
      if (thumbId) post(`/api/chat/media/${enc(thumbId)}/discard`, {});
      return r;
    }
    return {
      ok: true,
      item: m.mediaItem({
        blobId: r.blobId, thumbnailBlobId: thumbId, decryptionKey: text, fileName: file.name, mime: file.type, sizeBytes: file.size,
        formatVersion: r.formatVersion, chunkSize: r.chunkSize, totalChunks: r.totalChunks, width: thumb && thumb.width, height: thumb && thumb.height,
      }),
    };
  })().catch(() => ({ ok: false, answer: { data: `${file.name} could not be read or sealed.` } }));
  return { job, done };
}

/**
 * The object address of a sealed blob at `src`, opened with `keyText`, as
 * { url, failed, again }. The piece size comes from the served headers,
 * else from the message. A file another instance has just sent may not
 * have reached the server's host yet: a missing one is asked for again a
 * few times, waiting longer each time, before it is said to be missing.
 */
function useOpened(src, keyText, chunkSize, type, wanted = true) {
  const [state, setState] = useState({ url: '', failed: false, n: 0, auto: 0 });
  useEffect(() => {
    if (!src || !wanted) return undefined;
    let url = '';
    let live = true;
    let timer = 0;
    (async () => {
      try {
        const kept = `${src}\n${keyText}`;
        let blob = openedFiles.get(kept);
        if (!blob) {
          const res = await fetch(src, { credentials: 'same-origin' });
          if (!res.ok) throw new Error(String(res.status));
          const chunk = Number(res.headers.get('X-Chat-Chunk-Size')) || chunkSize || 0;
          const plain = await m.open(await m.importKey(keyText), new Uint8Array(await res.arrayBuffer()), chunk);
          blob = new Blob([plain], { type });
          openedFiles.put(kept, blob, blob.size);
        }
        url = URL.createObjectURL(blob);
        if (live) setState((s) => ({ ...s, url, failed: false })); else URL.revokeObjectURL(url);
      } catch (err) {
        if (!live) return;
        if (err.message === '404' && state.auto < 3) timer = setTimeout(() => setState((s) => ({ ...s, n: s.n + 1, auto: s.auto + 1 })), 1000 * 2 ** state.auto);
        else setState((s) => ({ ...s, failed: true }));
      }
    })();
    return () => { live = false; clearTimeout(timer); if (url) URL.revokeObjectURL(url); };
  }, [src, keyText, state.n, wanted]);
  return { ...state, again: () => setState((s) => ({ url: '', failed: false, n: s.n + 1, auto: 0 })) };
}

const Missing = ({ what, name, again }) => html`<p class="meta chat-media-missing">The ${what} ${name} could not be loaded.
  <button type="button" onClick=${again}>Load it again</button></p>`;

/** One sealed file of a message: a picture's thumbnail (the full picture when opened), a video with its poster, or a file to save. */
export function SealedMedia({ part }) {
  const [opened, setOpened] = useState(false);
  const thumb = useOpened(part.thumbSrc, part.key, 0, 'image/webp', !!part.thumbSrc);
  // A short video opens with the row; a long one waits to be asked for.
  const small = !(part.size > AUTO_VIDEO_BYTES);
  const full = useOpened(part.src, part.key, part.chunkSize, part.mime, (part.kind === 'video' && small) || opened);
  if (part.kind === 'image') {
    if (opened) {
      return full.failed ? html`<${Missing} what="picture" name=${part.name} again=${full.again} />`
        : html`<figure class="chat-picture">${full.url ? html`<img src=${full.url} alt=${part.name} />` : html`<p class="meta" role="status">Opening ${part.name}…</p>`}
          <button type="button" onClick=${() => setOpened(false)}>Close the picture</button></figure>`;
    }
    if (thumb.failed) return html`<${Missing} what="picture" name=${part.name} again=${thumb.again} />`;
    return html`<button type="button" class="chat-thumb" aria-label=${`Open the picture ${part.name}`} onClick=${() => setOpened(true)}>
      ${thumb.url ? html`<img src=${thumb.url} alt=${part.name} ...${m.thumbSize(part.width, part.height)} />` : html`<span class="meta">${part.name}</span>`}</button>`;
  }
  if (part.kind === 'video') {
    if (full.failed) return html`<${Missing} what="video" name=${part.name} again=${full.again} />`;
    if (!small && !opened) {
      return html`<button type="button" class="chat-thumb" onClick=${() => setOpened(true)}>${thumb.url ? html`<img src=${thumb.url} alt="" ...${m.thumbSize(part.width || 320, part.height || 180)} />` : null}
        <span>Play the video ${part.name}</span></button>`;
    }
    return full.url ? html`<video src=${full.url} poster=${thumb.url || undefined} controls preload="metadata" aria-label=${part.name}></video>`
      : html`<p class="meta" role="status">Loading the video ${part.name}…</p>`;
  }
  if (full.failed) return html`<${Missing} what="file" name=${part.name} again=${full.again} />`;
  return full.url ? html`<a href=${full.url} download=${part.name}>Save ${part.name}</a>`
    : html`<button type="button" onClick=${() => setOpened(true)}>${opened ? `Opening ${part.name}…` : part.name}</button>`;
}
