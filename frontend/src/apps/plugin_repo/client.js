// The plugin repository's routes. Owners call the app's own routes (POST
// under /api/plugin_repo, signed in); developers call the developer API
// under /extapi/plugin_repo/v1 with a developer key, each request signed
// with an HMAC of the key's secret over timestamp, method, path and body.
import { appClient } from '../../shell/client.js';
import { UNREACHABLE } from '../../shell/api.js';
import { uploadWithProgress } from '../../ui/components.js';

const api = appClient('plugin_repo');
const id = (n) => encodeURIComponent(String(n));

// ---- repositories, signing keys and settings ----
export const listRepos = (query = {}) => api.post('/repos/list', query);
export const createRepo = (repo) => api.post('/repos/create', repoBody(repo));
export const updateRepo = (repo) => api.post('/repos/update', { id: repo.id, ...repoBody(repo) });
export const deleteRepo = (repoId) => api.post('/repos/delete', { id: repoId });
/** The repository's public signing key { keyId, pubkey }. */
export const repoKey = (repoId) => api.post(`/repos/${id(repoId)}/repo-key`, {});
export const rotateKey = (repoId) => api.post(`/repos/${id(repoId)}/rotate-key`, {});
export const repoSettings = (repoId, { requiresReview, notificationEmail }) =>
  api.post(`/repos/${id(repoId)}/settings`, { requiresReview: !!requiresReview, notificationEmail: notificationEmail || '' });

// ---- plugin entries, releases and files ----
export const listPlugins = (query = {}) => api.post('/plugins/list', query);
export const createPlugin = (entry, repoIds) => api.post('/plugins/create', entryBody(entry, repoIds));
export const updatePlugin = (entry, changes, repoIds) => api.post('/plugins/update', entryUpdate(entry, changes, repoIds));
export const deletePlugin = (entryId) => api.post('/plugins/delete', { id: entryId });
export const listReleases = (pluginEntryId, query = {}) => api.post('/releases/list', { ...query, pluginEntryId });
export const createRelease = (release) => api.post('/releases/create', release);
export const deleteRelease = (releaseId) => api.post('/releases/delete', { id: releaseId });
export const yankRelease = (releaseId, yanked) => api.post('/releases/yank', { id: releaseId, yanked: !!yanked });
/** The owner's upload of a file, with progress: { promise, cancel }. */
export function uploadFile(file, onProgress) {
  const form = new FormData();
  form.append('file', file);
  return uploadWithProgress('/api/plugin_repo/files/upload', form, onProgress);
}

// ---- developer keys ----
export const createDevKey = (repoId, { name, email, scopes }) =>
  api.post(`/repos/${id(repoId)}/dev-keys/create`, { name, email, scopes: scopes || [] });
export const listRepoDevKeys = (repoId) => api.post(`/repos/${id(repoId)}/dev-keys/list`, {});
/** Every developer key with its counts; `repoId` 0 for all repositories. */
export const listAllDevKeys = (repoId = 0) => api.post('/dev-keys/list', { repoId });
export const revokeDevKey = (keyId, reason) => api.post(`/dev-keys/${id(keyId)}/revoke`, { reason: reason || '' });

// ---- review and moderation ----
export const listSubmissions = (filter = {}) => api.post('/submissions/list', submissionFilter(filter));
export const listRepoSubmissions = (repoId, filter = {}) => api.post(`/repos/${id(repoId)}/submissions/list`, submissionFilter(filter));
export const approveSubmission = (subId) => api.post(`/submissions/${id(subId)}/approve`, {});
export const rejectSubmission = (subId, reason) => api.post(`/submissions/${id(subId)}/reject`, { reason: reason || '' });
export const revokeAuthorKey = (keyId) => api.post(`/author-keys/${id(keyId)}/revoke`, {});
/** Raises an author key's minimum version; the value as typed (text) or a number. */
export const raiseMinKeyVersion = (recordId, minKeyVersion) =>
  api.post(`/author-keys/${id(recordId)}/raise-min-version`, { minKeyVersion: wholeNumber(minKeyVersion) });
export const blockEntry = (entryId) => api.post(`/entries/${id(entryId)}/block`, {});
export const unblockEntry = (entryId) => api.post(`/entries/${id(entryId)}/unblock`, {});
export const purgeEntry = (entryId) => api.post(`/entries/${id(entryId)}/purge`, {});

// ---- pure parts ----

/**
 * The body of a repository's create or update from the form's values; a
 * slug left empty is made from the name, as the server would make it.
 */
export function repoBody(v) {
  return {
    name: String(v.name || '').trim(),
    slug: String(v.slug || '').trim() || slugify(v.name),
    description: String(v.description || ''),
    isPublic: !!v.isPublic,
    requiresReview: !!v.requiresReview,
    notificationEmail: String(v.notificationEmail || '').trim(),
  };
}

/** A comma- or line-separated list as its trimmed, non-empty items. */
export function splitList(text) {
  return String(text || '').split(/[,\n]/).map((s) => s.trim()).filter(Boolean);
}

/** The body of a plugin entry's create or update: the entry's fields beside "repoIds". */
export function entryBody(v, repoIds) {
  const body = {
    pluginId: String(v.pluginId || '').trim(),
    appId: String(v.appId || '').trim(),
    name: String(v.name || '').trim(),
    category: String(v.category || '').trim(),
    description: String(v.description || ''),
    author: String(v.author || '').trim(),
    repository: String(v.repository || '').trim(),
    version: String(v.version || '').trim(),
    tags: Array.isArray(v.tags) ? v.tags : splitList(v.tags),
    active: v.active === undefined ? true : !!v.active,
    repoIds: [...new Set((repoIds || []).map(Number).filter((n) => Number.isInteger(n) && n > 0))],
  };
  return body;
}

/**
 * The body of an entry's update: the server stores the whole record it is
 * sent, so every field of the stored entry goes back (contacts, resources,
 * features, the developer key, the deletion mark) with the form's changes
 * over it; the loaded "repos" give way to "repoIds".
 */
export function entryUpdate(entry, changes, repoIds) {
  const { repos, ...stored } = entry;
  const ids = repoIds || (repos || []).map((r) => r.id);
  return { ...stored, ...entryBody({ ...stored, ...changes }, ids), id: entry.id };
}

/**
 * The author key a developer-key row carries, or null: its record number
 * (what the revoke and raise routes take), the key ID the tickets name, its
 * versions and whether it is revoked.
 */
export function authorKeyOf(row) {
  const recordId = row && row.authorKeyRecordId;
  if (!Number.isInteger(recordId) || recordId <= 0 || !row.authorKeyId) return null;
  return {
    recordId,
    keyId: row.authorKeyId,
    revoked: !!row.authorRevoked,
    keyVersion: row.authorKeyVersion || 0,
    minKeyVersion: row.authorMinKeyVersion || 1,
  };
}

/** The submission list's filter: only the non-empty members go. */
export function submissionFilter(f) {
  const out = {};
  if (f && f.status) out.status = f.status;
  if (f && f.kind) out.kind = f.kind;
  return out;
}

/**
 * The slug the server makes of a name: lower case, spaces and underscores
 * to "-", any other character but a-z, 0-9 and "-" dropped, "-" trimmed
 * from both ends. Shown while the owner types, so the address is known
 * before the repository exists.
 */
export function slugify(s) {
  return String(s || '').trim().toLowerCase().replace(/[ _]/g, '-').replace(/[^a-z0-9-]/g, '')
    .replace(/^-+|-+$/g, '');
}

/** The addresses another instance reads a repository from. */
export function repoAddresses(origin, slug, isPublic) {
  const path = `/plugin_repo/v1/${encodeURIComponent(slug)}`;
  const root = `${origin}${isPublic ? '/pubrest' : '/extapi'}${path}`;
  return { index: `${root}/index`, signature: `${root}/index.sig`, publicKey: isPublic ? `${root}/repo.pub` : '' };
}

/** The one scope the owner's page gives a new developer key. */
export const devKeyScope = (slug) => ['plugin_repo', slug, 'write'].join('.');

// ---- signed developer requests ----

export const DEV_PREFIX = '/extapi/plugin_repo/v1';
const enc = new TextEncoder();

/** Bytes of a string or an array of byte parts joined. */
function concat(parts) {
  const bytes = parts.map((p) => (typeof p === 'string' ? enc.encode(p) : p instanceof Uint8Array ? p : new Uint8Array(p)));
  const out = new Uint8Array(bytes.reduce((n, b) => n + b.length, 0));
  let at = 0;
  for (const b of bytes) { out.set(b, at); at += b.length; }
  return out;
}

/** What a developer request signs: timestamp, method, path and body bytes, without separators. */
export function signedMessage(timestamp, method, path, body) {
  return concat([String(timestamp), method, path, body || new Uint8Array(0)]);
}

export const toHex = (buf) => [...new Uint8Array(buf)].map((b) => b.toString(16).padStart(2, '0')).join('');

/** The lower-case hex HMAC-SHA256 of `bytes`, keyed with the secret's text. */
export async function hmacHex(secret, bytes) {
  const key = await crypto.subtle.importKey('raw', enc.encode(secret), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  return toHex(await crypto.subtle.sign('HMAC', key, bytes));
}

/** The three headers of a signed developer request. */
export async function devHeaders({ key, secret }, method, path, body, now = Date.now()) {
  const timestamp = String(Math.floor(now / 1000));
  return { 'X-API-Key': key, 'X-Timestamp': timestamp, 'X-Signature': await hmacHex(secret, signedMessage(timestamp, method, path, body)) };
}

/**
 * A multipart body holding one file under "file", built as bytes so that
 * the very bytes sent are the ones signed.
 */
export function multipartBody(name, content, boundary) {
  const safe = String(name || 'plugin.wasm').replace(/["\r\n\\]/g, '_');
  const bytes = concat([
    `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="${safe}"\r\nContent-Type: application/wasm\r\n\r\n`,
    content,
    `\r\n--${boundary}--\r\n`,
  ]);
  return { bytes, contentType: `multipart/form-data; boundary=${boundary}` };
}

/** An envelope's text as an Answer. */
export function readAnswer(status, text) {
  let body = null;
  try { body = text ? JSON.parse(text) : null; } catch { body = null; }
  const ok = status >= 200 && status < 300 && !!body && body.result === true;
  return { ok, data: body ? body.data : null, code: body && typeof body.code === 'number' ? body.code : 0, status };
}

const wait = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

/** The pause a refusal for too many requests asks for, in milliseconds (1 s when it names none). */
export function retryDelay(status, retryAfter) {
  if (status !== 429) return 0;
  const s = Number(retryAfter);
  return Number.isFinite(s) && s > 0 ? Math.min(s, 10) * 1000 : 1000;
}

/**
 * The developer API for one key { key, secret }: call(path, body) sends a
 * signed JSON request; upload(file, onProgress) a signed multipart upload
 * with progress, { promise, cancel }. Both resolve to an Answer and never
 * throw.
 *
 * The server takes each signed request once, and the signature covers the
 * timestamp in whole seconds: a request whose signature was sent before
 * (the same call twice within a second) waits for the next second and is
 * signed again. A refusal for too many requests is tried again after the
 * pause it asks for, up to three times.
 */
export function devClient(cred, { send = (...a) => fetch(...a), pause = wait, now = () => Date.now() } = {}) {
  const sent = new Map(); // signature -> forget after (ms)
  const sign = async (path, bytes) => {
    for (;;) {
      const at = now();
      for (const [sig, until] of sent) if (until < at) sent.delete(sig);
      const headers = await devHeaders(cred, 'POST', path, bytes, at);
      if (!sent.has(headers['X-Signature'])) {
        sent.set(headers['X-Signature'], at + 301000);
        return headers;
      }
      await pause(1000 - (at % 1000));
    }
  };
  const retrying = async (attempt) => {
    for (let tries = 0; ; tries += 1) {
      const r = await attempt();
      const delay = retryDelay(r.status, r.retryAfter);
      if (!delay || tries >= 3) { delete r.retryAfter; return r; }
      await pause(delay);
    }
  };
  const call = (path, body = {}) => retrying(async () => {
    const full = `${DEV_PREFIX}${path}`;
    const bytes = enc.encode(JSON.stringify(body));
    try {
      const headers = { 'Content-Type': 'application/json', ...(await sign(full, bytes)) };
      const res = await send(full, { method: 'POST', headers, body: bytes, credentials: 'omit', cache: 'no-store' });
      const retryAfter = res.headers && res.headers.get ? res.headers.get('Retry-After') : null;
      return { ...readAnswer(res.status, await res.text()), retryAfter };
    } catch {
      return { ok: false, data: UNREACHABLE, code: 0, status: 0 };
    }
  });
  const upload = (file, onProgress) => {
    let xhr = null;
    let cancelled = false;
    const full = `${DEV_PREFIX}/files/upload`;
    const once = (bytes, contentType) => async () => {
      const headers = await sign(full, bytes);
      if (cancelled) return { ok: false, data: 'Upload cancelled.', code: 0, status: 0 };
      xhr = new XMLHttpRequest();
      const x = xhr;
      return new Promise((resolve) => {
        x.open('POST', full);
        x.setRequestHeader('Content-Type', contentType);
        for (const [k, v] of Object.entries(headers)) x.setRequestHeader(k, v);
        x.upload.onprogress = (ev) => { if (ev.lengthComputable && onProgress) onProgress(ev.loaded / ev.total); };
        x.onload = () => resolve({ ...readAnswer(x.status, x.responseText), retryAfter: x.getResponseHeader('Retry-After') });
        x.onerror = () => resolve({ ok: false, data: UNREACHABLE, code: 0, status: 0 });
        x.onabort = () => resolve({ ok: false, data: 'Upload cancelled.', code: 0, status: 0 });
        x.send(bytes);
      });
    };
    const promise = (async () => {
      const boundary = `----repo${toHex(crypto.getRandomValues(new Uint8Array(12)))}`;
      const { bytes, contentType } = multipartBody(file.name, new Uint8Array(await file.arrayBuffer()), boundary);
      return retrying(once(bytes, contentType));
    })();
    return { promise, cancel: () => { cancelled = true; if (xhr) xhr.abort(); } };
  };
  return {
    call,
    upload,
    whoami: () => call('/whoami'),
    publish: (p) => call('/releases/publish', { sha256: p.sha256, channel: p.channel || '', changelog: p.changelog || '', ticket: p.ticket, ticketSig: p.ticketSig }),
    submissions: (filter = {}) => call('/submissions/list', submissionFilter(filter)),
    cancelSubmission: (submissionId) => call('/submissions/cancel', { submissionId }),
    plugins: () => call('/plugins/list'),
    setActive: (pluginId, active) => call('/plugins/set-active', { pluginId, active: !!active }),
    deletePlugin: (pluginId) => call('/plugins/delete', { pluginId }),
    deleteRelease: (pluginId, version) => call('/releases/delete', { pluginId, version }),
    prune: (pluginId, olderThan) => call('/releases/prune', { pluginId, olderThan }),
    updateEmail: (email) => call('/keys/update-email', { email }),
    registerAuthorKey: ({ keyId, pubkey, keyVersion }) => call('/keys/register', { keyId: String(keyId || '').trim(), pubkey: String(pubkey || '').trim(), keyVersion: wholeNumber(keyVersion) }),
  };
}

/** A whole number typed as text; 0 when it is none (the server then refuses it). */
export function wholeNumber(text) {
  const s = String(text ?? '').trim();
  return /^\d{1,9}$/.test(s) ? Number(s) : 0;
}
