// The vault's routes (under /api/vault) and the pure parts of its pages:
// the kinds of entries and the documents the page seals for them, search
// inside an open vault, the password generator, the idle lock, the
// clipboard that clears itself, an entry's earlier versions, reading a
// backup archive for a restore and the backup schedule's settings.
// Everything sent here is already sealed by crypto.js; the routes see
// ciphertext, wrapped keys and verifiers only.
import { appClient } from '../../shell/client.js';
import { crumb, get, post } from '../../shell/api.js';

const api = appClient('vault');

/**
 * @typedef {{ id: number, userId: number, name: string, icon: string, kdfSalt: string|null, kdfParams: object,
 *   verifier: string, recoveryVerifier: string, wrappedMasterByRecovery: string, isShared: boolean,
 *   revisionDate: string, createdAt: string, role?: string, memberCount?: number }} Vault
 * @typedef {{ id: number, vaultId: number, type: string, wrappedDek: string, ciphertext: string,
 *   revisionDate: string, deletedAt?: string, updatedAt: string, accessCount: number }} Entry
 * @typedef {{ id: number, vaultId: number, wrappedDek: string, ciphertext: string, revisionDate: string,
 *   deletedAt?: string }} Folder
 */

/** @returns {Promise<import('../../shell/client.js').Answer<Vault[]>>} */
export const listVaults = () => api.post('/vaults/list', {});
/** `fields`: name, icon and the key material of crypto.newVaultKeys (or newSharedVaultKeys with `shared`). */
export const createVault = (fields, shared = false) => api.post('/vaults/create', { icon: 'vault', ...fields, isShared: shared });
/**
 * The body that renames a vault: the update route takes the key material
 * back with the name (a shared vault's from the owner's member row), so it
 * is sent unchanged.
 */
export function renameBody(vault, member, name) {
  const keys = vault.isShared && member
    ? { kdfSalt: member.kdfSalt, kdfParams: member.kdfParams, verifier: member.verifier, recoveryVerifier: member.recoveryVerifier,
      wrappedVaultKey: member.wrappedVaultKey, wrappedVaultKeyByRecovery: member.wrappedVaultKeyByRecovery }
    : { kdfSalt: vault.kdfSalt, kdfParams: vault.kdfParams, verifier: vault.verifier, recoveryVerifier: vault.recoveryVerifier,
      wrappedMasterByRecovery: vault.wrappedMasterByRecovery };
  return { id: vault.id, name, icon: vault.icon || 'vault', breachCheckEnabled: !!vault.breachCheckEnabled, ...keys };
}
export const updateVault = (body) => api.post('/vaults/update', body);
export const deleteVault = (id, code) => api.post('/vaults/delete', code ? { id, code } : { id });
/** { vault, entries, folders } with the trash included. */
export const syncVault = (vaultId) => api.post('/sync', { vaultId });
/** Up to BATCH sealed entries ({ type, wrappedDek, ciphertext }) in one request. */
export const createEntries = (vaultId, entries) => api.post('/entries/create-batch', { vaultId, entries });
/** The most entries one batch request takes. */
export const BATCH = 500;
export const createEntry = (vaultId, type, sealed) => api.post('/entries/create', { vaultId, type, ...sealed });
export const updateEntry = (id, type, sealed, lastKnownRevisionDate) => api.post('/entries/update', { id, type, ...sealed, ...(lastKnownRevisionDate ? { lastKnownRevisionDate } : {}) });
export const trashEntry = (id) => api.post('/entries/delete', { id });
export const restoreEntry = (id) => api.post('/entries/restore', { id });
export const purgeEntry = (id) => api.post('/entries/purge', { id });
export const touchEntry = (id) => api.post('/entries/touch', { id });
export const createFolder = (vaultId, sealed) => api.post('/folders/create', { vaultId, ...sealed });
export const updateFolder = (id, sealed, lastKnownRevisionDate) => api.post('/folders/update', { id, ...sealed, ...(lastKnownRevisionDate ? { lastKnownRevisionDate } : {}) });
export const trashFolder = (id) => api.post('/folders/delete', { id });
export const restoreFolder = (id) => api.post('/folders/restore', { id });
export const purgeFolder = (id) => api.post('/folders/purge', { id });
/** A shared vault's members ({ userId, username, role, status }), for its owner. */
export const listMembers = (vaultId) => api.post('/shared/members/list', { vaultId });
/** { userId, username } of the user with this e-mail address. */
export const lookupUser = (email) => api.get(`/shared/lookup?email=${encodeURIComponent(email)}`);
export const inviteMember = (vaultId, inviteeUserId, invite) => api.post('/shared/invite', { vaultId, inviteeUserId, inviteCodeHash: invite.inviteCodeHash, wrappedVaultKeyInvite: invite.wrappedVaultKeyInvite });
/** Without `fields`: { vaultId, vaultName, wrappedVaultKeyInvite }; with the member's key material: joins. */
export const acceptInvite = (claim, fields, vaultId) => api.post('/shared/accept', { inviteCode: claim, ...(vaultId ? { vaultId } : {}), ...(fields || {}) });
export const revokeMember = (vaultId, userId) => api.post('/shared/revoke', { vaultId, userId });
/** The owner's choice whether members may keep sensitive entries of their own. */
export const updatePolicy = (vaultId, allowMemberSensitive) => api.post('/shared/policy', { vaultId, allowMemberSensitive });
/** Sets up, once, the caller's own sensitive tier on their member row of a shared vault. */
export const setupMemberSensitive = (vaultId, fields) => api.post('/shared/sensitive/setup', { vaultId, ...fields });
export const leaveVault = (vaultId) => api.post('/shared/leave', { vaultId });
/** An entry's attachments (metadata: id, sizeBytes, createdAt). */
export const listAttachments = (entryId) => api.post('/attachments/list', { entryId });
/** { id, entryId, wrappedDek, sizeBytes, ciphertext } of one attachment. */
export const getAttachment = (id) => api.post('/attachments/get', { id });
export const deleteAttachment = (id) => api.post('/attachments/delete', { id });

/**
 * Sends a sealed attachment ({ entryId, wrappedDek, ciphertext }) with the
 * upload's progress (0..1). Returns { promise, cancel }; the promise
 * resolves to an Answer.
 */
export function uploadAttachment(body, onProgress) {
  const xhr = new XMLHttpRequest();
  const promise = (async () => {
    const token = await crumb();
    return new Promise((resolve) => {
      xhr.open('POST', `/api/${api.prefix}/attachments/upload`);
      xhr.setRequestHeader('Content-Type', 'application/json');
      xhr.setRequestHeader('X-CSRF-Token', token || '');
      xhr.upload.onprogress = (ev) => { if (ev.lengthComputable && onProgress) onProgress(ev.loaded / ev.total); };
      xhr.onload = () => {
        let parsed = null;
        try { parsed = JSON.parse(xhr.responseText); } catch { parsed = null; }
        resolve({ ok: xhr.status < 300 && !!parsed && parsed.result === true, data: parsed ? parsed.data : null, code: parsed ? parsed.code : 0, status: xhr.status });
      };
      xhr.onerror = () => resolve({ ok: false, data: 'The server cannot be reached.', code: 0, status: 0 });
      xhr.onabort = () => resolve({ ok: false, data: 'Upload cancelled.', code: 0, status: 0 });
      xhr.send(JSON.stringify(body));
    });
  })();
  return { promise, cancel: () => xhr.abort() };
}

/** A phone pairing's start: { token, vaultName }; the token is typed into the phone within 10 minutes. */
export const enrollStart = (vaultId) => api.post('/device-keys/enroll-start', { vaultId });
/** { state: "pending" | "registered" | "expired", keyId?, publicKey?, deviceName? } of a pairing. */
export const enrollStatus = (token) => api.post('/device-keys/enroll-status', { token });
export const sealDeviceKey = (keyId, sealedKey) => api.post('/device-keys/seal', { keyId, sealedKey });
/** { keys: [{ id, deviceName, state, createdAt }] } of a vault's paired phones, newest first. */
export const listDeviceKeys = (vaultId) => api.post('/device-keys/list', { vaultId });
export const deleteDeviceKey = (keyId) => api.post('/device-keys/delete', { keyId });
/** { challengeId, expiresAt } of a request to a paired phone to unlock the vault. */
export const createChallenge = (keyId, vaultId, pcPubKey) => api.post('/device-unlock/challenge', { keyId, vaultId, pcPubKey });
/** { state: "pending" | "approved" | "denied" | "expired", ephemeralPub?, ciphertext? } of an unlock request. */
export const challengeStatus = (id) => api.get(`/device-unlock/challenge/${encodeURIComponent(id)}`);

/** The vault's backup archives (ciphertext only), newest first. */
export const listBackups = (vaultId) => api.post('/backups/list', { vaultId });
export const runBackup = (vaultId) => api.post('/backups/run', { vaultId });
export const deleteBackup = (id) => api.post('/backups/delete', { id });
/** Where a backup archive (.tar) downloads from. */
export const backupDownloadUrl = (id) => `/api/${api.prefix}/backups/download?id=${encodeURIComponent(id)}`;
/** The user's vault settings (lock and clipboard times). */
export const vaultSettings = () => get('/api/settings/brimel_vault');
/** Saves settings entries of the vault ({ appId, key, value, type, scope }). */
export const saveSettings = (entries) => post('/api/settings/brimel_vault', entries);

/** The answer code of a refused update whose record changed on the server since it was read. */
export const CONFLICT = 1028;

// ---- settings ----

/** The lock and clipboard times of the settings list: { lockMinutes, clipboardSeconds, sensitiveSeconds } (defaults 5, 30 and 60). */
export function readSettings(list) {
  const mine = (key) => {
    const all = Array.isArray(list) ? list.filter((s) => s && (s.key === key || s.key === `brimel_vault.${key}`)) : [];
    const s = all.find((x) => x.isUserSpecific) || all[0];
    return s && Number.isSafeInteger(s.value) && s.value >= 0 ? s.value : undefined;
  };
  return { lockMinutes: mine('lock.timeoutMinutes') ?? 5, clipboardSeconds: mine('clipboard.clearSeconds') ?? 30, sensitiveSeconds: mine('lock.sensitiveTimeoutSeconds') ?? 60 };
}

/** A byte count as people read it: 512 B, 1.5 KB, 2.3 MB. */
export function sizeText(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return `${n} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let v = n / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) { v /= 1024; u += 1; }
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[u]}`;
}

// ---- kinds of entries ----

/**
 * The kinds of entries (the server's "type"), each with its fields. A
 * secret field is masked until shown and copied through the clipboard that
 * clears; a multiline one is a text area.
 */
export const KINDS = [
  { type: 'login', label: 'Login', fields: [
    { name: 'username', label: 'User name' }, { name: 'password', label: 'Password', secret: true, generate: true },
    { name: 'url', label: 'Web address' }] },
  { type: 'mnemonic', label: 'Seed phrase', fields: [
    { name: 'words', label: 'Seed words', secret: true, multiline: true }, { name: 'passphrase', label: 'Passphrase (optional)', secret: true },
    { name: 'wallet', label: 'Wallet' }] },
  { type: 'apiKey', label: 'API key', fields: [
    { name: 'exchange', label: 'Exchange or service' }, { name: 'key', label: 'Key' }, { name: 'secret', label: 'Secret', secret: true },
    { name: 'passphrase', label: 'Passphrase (optional)', secret: true }] },
  { type: 'privateKey', label: 'Private key', fields: [
    { name: 'address', label: 'Address' }, { name: 'network', label: 'Network' }, { name: 'key', label: 'Private key', secret: true, multiline: true }] },
  { type: 'contract', label: 'Contract', fields: [{ name: 'address', label: 'Address' }, { name: 'network', label: 'Network' }] },
  { type: 'backupCodes', label: 'Backup codes', fields: [{ name: 'service', label: 'Service' }, { name: 'codes', label: 'Codes', secret: true, multiline: true }] },
  { type: 'note', label: 'Secure note', fields: [] },
  { type: 'creditCard', label: 'Card', fields: [
    { name: 'holder', label: 'Card holder' }, { name: 'number', label: 'Number', secret: true }, { name: 'expiry', label: 'Expiry (MM/YY)' },
    { name: 'cvv', label: 'Security code', secret: true }] },
  { type: 'identity', label: 'Identity', fields: [
    { name: 'fullName', label: 'Full name' }, { name: 'email', label: 'E-mail' }, { name: 'phone', label: 'Phone' },
    { name: 'address', label: 'Address', multiline: true }] },
  { type: 'bankAccount', label: 'Bank account', fields: [
    { name: 'bank', label: 'Bank' }, { name: 'holder', label: 'Account holder' }, { name: 'iban', label: 'IBAN or account number', secret: true },
    { name: 'bic', label: 'BIC / SWIFT' }] },
  { type: 'sshKey', label: 'SSH key', fields: [
    { name: 'host', label: 'Host' }, { name: 'publicKey', label: 'Public key', multiline: true },
    { name: 'privateKey', label: 'Private key', secret: true, multiline: true }, { name: 'passphrase', label: 'Passphrase (optional)', secret: true }] },
];

export const kindOf = (type) => KINDS.find((k) => k.type === type) || KINDS.find((k) => k.type === 'note');

/** The word counts a BIP-39 seed phrase has. */
const SEED_LENGTHS = [12, 15, 18, 21, 24];

/** The words of a seed phrase, however they were typed (spaces, line breaks, numbering "1." or "1)"). */
export function seedWords(text) {
  return String(text || '').split(/\s+/).filter((w) => w && !/^\d+[.)]$/.test(w)).map((w) => w.toLowerCase());
}

/**
 * The document an entry's form seals, or { errors } by field name.
 * `values`: title, folderId ('' for none), notes and the kind's fields.
 */
export function entryDoc(type, values) {
  const kind = KINDS.find((k) => k.type === type);
  const errors = {};
  if (!kind) return { errors: { type: 'Choose a kind of entry.' } };
  const title = String(values.title || '').trim();
  if (!title) errors.title = 'Give the entry a name.';
  else if (title.length > 200) errors.title = 'Use at most 200 characters.';
  const fields = {};
  for (const f of kind.fields) {
    const v = String(values[f.name] ?? '');
    if (v !== '') fields[f.name] = f.multiline ? v.replace(/\r\n/g, '\n') : v.trim();
  }
  if (type === 'mnemonic') {
    const words = seedWords(fields.words);
    if (!SEED_LENGTHS.includes(words.length)) errors.words = `A seed phrase has 12, 15, 18, 21 or 24 words; this has ${words.length}.`;
    else fields.words = words.join(' ');
  }
  if (type === 'login' && !fields.password && !fields.username) errors.password = 'Enter a password or a user name.';
  if (Object.keys(errors).length) return { errors };
  const folder = Number(values.folderId || 0);
  const doc = { title, fields };
  if (Number.isSafeInteger(folder) && folder > 0) doc.folderId = folder;
  const notes = String(values.notes || '');
  if (notes.trim()) doc.notes = notes;
  return { doc };
}

/** The form values of an opened entry's document (the reverse of entryDoc). */
export function formValues(doc) {
  return { title: doc.title || '', folderId: doc.folderId ? String(doc.folderId) : '', notes: doc.notes || '', ...(doc.fields || {}) };
}

/** The line a list shows under an entry's name: its first field that is not secret. */
export function entrySubtitle(type, doc) {
  const kind = kindOf(type);
  const f = kind.fields.find((x) => !x.secret && doc.fields && doc.fields[x.name]);
  return f ? doc.fields[f.name] : kind.label;
}

// ---- search ----

/**
 * The opened entries a search shows, by name: every word of `query` must
 * be found (any letter case) in the entry's name, notes, kind or one of its
 * fields that is not secret; secrets are never searched, so a search never
 * tells what a password holds. `items`: { entry, doc }; `where`: { folderId
 * (0 for all), trash }.
 */
export function searchEntries(items, query, { folderId = 0, trash = false } = {}) {
  const words = String(query || '').toLowerCase().split(/\s+/).filter(Boolean);
  const out = items.filter(({ entry, doc }) => {
    if (!!entry.deletedAt !== trash) return false;
    if (folderId && doc.folderId !== folderId) return false;
    if (!words.length) return true;
    const kind = kindOf(entry.type);
    const hay = [doc.title, doc.notes, kind.label, ...kind.fields.filter((f) => !f.secret).map((f) => doc.fields && doc.fields[f.name])]
      .filter(Boolean).join('\n').toLowerCase();
    return words.every((w) => hay.includes(w));
  });
  return out.sort((a, b) => String(a.doc.title).localeCompare(String(b.doc.title)) || a.entry.id - b.entry.id);
}

// ---- password generator ----

export const CHARSETS = {
  lower: 'abcdefghijkmnopqrstuvwxyz',
  upper: 'ABCDEFGHJKLMNPQRSTUVWXYZ',
  digits: '23456789',
  symbols: '!#$%&*+-=?@^_~',
};

/** A uniform random integer below `n` from 32-bit random words, without modulo bias. */
export function randomBelow(n, random = (a) => globalThis.crypto.getRandomValues(a)) {
  const limit = Math.floor(0x100000000 / n) * n;
  const buf = new Uint32Array(1);
  for (;;) {
    random(buf);
    if (buf[0] < limit) return buf[0] % n;
  }
}

/**
 * A password of `length` characters drawn from the chosen sets, holding at
 * least one of each chosen set. Throws when no set is chosen or the length
 * is outside 8..128.
 */
export function generatePassword({ length = 20, lower = true, upper = true, digits = true, symbols = true } = {}, random) {
  const sets = Object.entries({ lower, upper, digits, symbols }).filter(([, on]) => on).map(([k]) => CHARSETS[k]);
  if (!sets.length) throw new Error('Choose at least one kind of character.');
  if (!Number.isSafeInteger(length) || length < 8 || length > 128) throw new Error('Choose a length from 8 to 128.');
  const all = sets.join('');
  const chars = sets.map((s) => s[randomBelow(s.length, random)]);
  while (chars.length < length) chars.push(all[randomBelow(all.length, random)]);
  // Fisher–Yates, so the guaranteed characters are not always first.
  for (let i = chars.length - 1; i > 0; i -= 1) {
    const j = randomBelow(i + 1, random);
    [chars[i], chars[j]] = [chars[j], chars[i]];
  }
  return chars.join('');
}

// ---- the idle lock ----

/**
 * Calls `onLock` once `ms` pass without a `touch()`; `ms` 0 never locks.
 * `stop()` ends it without locking. `timers`: { setTimeout, clearTimeout }
 * (the page's own by default).
 */
export function idleLock(ms, onLock, timers = globalThis) {
  let handle = null;
  let done = false;
  const arm = () => {
    if (handle !== null) timers.clearTimeout(handle);
    handle = ms > 0 && !done ? timers.setTimeout(() => { handle = null; if (!done) { done = true; onLock(); } }, ms) : null;
  };
  arm();
  return {
    touch: arm,
    stop() { done = true; if (handle !== null) timers.clearTimeout(handle); handle = null; },
  };
}

// ---- the clipboard that clears ----

/**
 * Writes `text` to the clipboard and, `seconds` later, empties it unless
 * something else was copied meanwhile (when the clipboard cannot be read
 * it is emptied anyway: a secret must not stay). Resolves, once written,
 * to { cancel } that keeps the clipboard as it is.
 */
export async function copyThenClear(text, seconds, clipboard = globalThis.navigator && globalThis.navigator.clipboard, timers = globalThis) {
  if (!clipboard) throw new Error('Copying is not allowed here.');
  await clipboard.writeText(text);
  if (!(seconds > 0)) return { cancel() {} };
  const handle = timers.setTimeout(async () => {
    let now = null;
    try { now = await clipboard.readText(); } catch { now = null; }
    if (now === null || now === text) {
      try { await clipboard.writeText(''); } catch { /* the page lost the focus: nothing more to do */ }
    }
  }, seconds * 1000);
  return { cancel() { timers.clearTimeout(handle); } };
}

// ---- importing logins ----

/** The rows of CSV text (commas, double quotes around fields, "" for a quote, any line ends). */
export function parseCsv(text) {
  const src = String(text || '').replace(/^\uFEFF/, '');
  const rows = [];
  let row = [];
  let field = '';
  let quoted = false;
  for (let i = 0; i < src.length; i += 1) {
    const ch = src[i];
    if (quoted) {
      if (ch === '"' && src[i + 1] === '"') { field += '"'; i += 1; } else if (ch === '"') quoted = false; else field += ch;
    } else if (ch === '"' && field === '') quoted = true;
    else if (ch === ',') { row.push(field); field = ''; } else if (ch === '\r' || ch === '\n') {
      if (ch === '\r' && src[i + 1] === '\n') i += 1;
      row.push(field); field = '';
      if (row.length > 1 || row[0] !== '') rows.push(row);
      row = [];
    } else field += ch;
  }
  row.push(field);
  if (row.length > 1 || row[0] !== '') rows.push(row);
  return rows;
}

/** The header names an import reads, by the document field they fill (common password managers' names too). */
const IMPORT_NAMES = {
  title: ['name', 'title'],
  url: ['url', 'login_uri', 'website', 'uri'],
  username: ['username', 'login_username', 'user', 'login'],
  password: ['password', 'login_password'],
  notes: ['notes', 'extra', 'note'],
};

/**
 * The login documents of a CSV export: { docs, skipped, error }. The first
 * row names the columns (name or title, url, username, password, notes, in
 * any order and letter case); a row without a name and without a password
 * is skipped and counted.
 */
export function importLogins(text) {
  const rows = parseCsv(text);
  if (!rows.length) return { docs: [], skipped: 0, error: 'The file is empty.' };
  const head = rows[0].map((h) => h.trim().toLowerCase());
  const at = Object.fromEntries(Object.entries(IMPORT_NAMES).map(([k, names]) => [k, head.findIndex((h) => names.includes(h))]));
  if (at.title < 0 && at.password < 0) return { docs: [], skipped: 0, error: 'The first line must name the columns: name, url, username, password, notes.' };
  const docs = [];
  let skipped = 0;
  for (const r of rows.slice(1)) {
    const get = (k) => (at[k] >= 0 ? String(r[at[k]] ?? '') : '');
    const values = { title: get('title').trim() || get('url').trim(), username: get('username'), password: get('password'), url: get('url'), notes: get('notes') };
    const built = entryDoc('login', values);
    if (built.doc) docs.push(built.doc); else skipped += 1;
  }
  return { docs, skipped, error: '' };
}

// ---- revision history ----
//
// The server keeps one version of an entry, so earlier versions travel
// inside the entry's own sealed document ("history", newest first): they
// are as secret as the entry and go wherever it goes (sync, backups).

/** How many earlier versions an entry keeps. */
export const HISTORY_LIMIT = 10;

/** The part of a document that is a version: its name, fields, notes and folder. */
function versionOf(doc) {
  const v = { title: doc.title, fields: { ...(doc.fields || {}) } };
  if (doc.notes) v.notes = doc.notes;
  if (doc.folderId) v.folderId = doc.folderId;
  return v;
}

const sameVersion = (a, b) => JSON.stringify(versionOf(a)) === JSON.stringify(versionOf(b));

/**
 * The document to seal when `old` (stored, changed at `at`) becomes `next`:
 * `next` with the old version first in its history, the oldest dropped past
 * HISTORY_LIMIT. A save that changes nothing adds no version; the
 * attachments' names stay.
 */
export function withRevision(old, next, at) {
  const history = Array.isArray(old.history) ? old.history : [];
  const out = { ...next };
  delete out.history;
  if (old.files && !out.files) out.files = old.files;
  const kept = sameVersion(old, next) ? history : [{ at, ...versionOf(old) }, ...history];
  if (kept.length) out.history = kept.slice(0, HISTORY_LIMIT);
  return out;
}

/**
 * The document that brings back version `index` of `doc`'s history (the
 * current one, changed at `at`, becomes the newest earlier version). Throws
 * a RangeError for an index the history does not have.
 */
export function restoreRevision(doc, index, at) {
  const history = Array.isArray(doc.history) ? doc.history : [];
  if (!Number.isSafeInteger(index) || index < 0 || index >= history.length) throw new RangeError('No such version.');
  const { at: _when, ...version } = history[index];
  const rest = { ...doc, history: history.filter((_, i) => i !== index) };
  return withRevision(rest, { ...version, ...(doc.files ? { files: doc.files } : {}) }, at);
}

/**
 * What differs in a version from the current document, by the kind's field
 * labels (and "Name", "Notes", "Folder"), for the history list.
 */
export function versionChanges(type, current, version) {
  const kind = kindOf(type);
  const out = [];
  if ((version.title || '') !== (current.title || '')) out.push('Name');
  for (const f of kind.fields) {
    if (((version.fields || {})[f.name] || '') !== ((current.fields || {})[f.name] || '')) out.push(f.label);
  }
  if ((version.notes || '') !== (current.notes || '')) out.push('Notes');
  if ((version.folderId || 0) !== (current.folderId || 0)) out.push('Folder');
  return out;
}

// ---- the scheduled export ----

/** The backup schedule's settings, by key. */
export const BACKUP_KEYS = {
  enabled: 'vault.backupsEnabled',
  intervalHours: 'vault.backupIntervalHours',
  keepLastN: 'vault.backupKeepLastN',
  includeAttachments: 'vault.backupIncludeAttachments',
};

/** The backup schedule of the settings list: { enabled, intervalHours, keepLastN, includeAttachments } as form text. */
export function readBackupSettings(list) {
  const mine = (key) => {
    const all = Array.isArray(list) ? list.filter((s) => s && (s.key === key || s.key === `brimel_vault.${key}`)) : [];
    const s = all.find((x) => x.isUserSpecific) || all[0];
    return s ? s.value : undefined;
  };
  const int = (key, fallback) => { const v = mine(key); return String(Number.isSafeInteger(v) && v >= 0 ? v : fallback); };
  const bool = (key, fallback) => { const v = mine(key); return typeof v === 'boolean' ? v : fallback; };
  return {
    enabled: bool(BACKUP_KEYS.enabled, false),
    intervalHours: int(BACKUP_KEYS.intervalHours, 24),
    keepLastN: int(BACKUP_KEYS.keepLastN, 7),
    includeAttachments: bool(BACKUP_KEYS.includeAttachments, true),
  };
}

/**
 * The settings entries that save a backup schedule's form, or { errors } by
 * field: the interval is 1 to 8760 hours, the number kept 0 (all) to 1000.
 */
export function backupSettingsBody(values) {
  const errors = {};
  const whole = (text, lo, hi, field, msg) => {
    const t = String(text ?? '').trim();
    if (!/^\d+$/.test(t) || Number(t) < lo || Number(t) > hi) { errors[field] = msg; return 0; }
    return Number(t);
  };
  const intervalHours = whole(values.intervalHours, 1, 8760, 'intervalHours', 'Enter a whole number of hours from 1 to 8760.');
  const keepLastN = whole(values.keepLastN, 0, 1000, 'keepLastN', 'Enter a whole number from 0 (keep all) to 1000.');
  if (Object.keys(errors).length) return { errors };
  const entry = (key, value, type) => ({ appId: 'brimel_vault', key, value, type, scope: 'user' });
  return {
    entries: [
      entry(BACKUP_KEYS.enabled, !!values.enabled, 'bool'),
      entry(BACKUP_KEYS.intervalHours, intervalHours, 'int'),
      entry(BACKUP_KEYS.keepLastN, keepLastN, 'int'),
      entry(BACKUP_KEYS.includeAttachments, !!values.includeAttachments, 'bool'),
    ],
  };
}

// ---- restoring a backup ----

/** The most bytes the page reads of a backup archive. */
export const ARCHIVE_MAX = 512 * 1024 * 1024;

/**
 * The regular files of a ustar archive: [{ name, data }] (data a view into
 * `bytes`). Stops at the end blocks; throws on a damaged header.
 */
export function readTar(bytes) {
  const out = [];
  const text = (at, n) => {
    let end = at;
    while (end < at + n && bytes[end] !== 0) end += 1;
    return new TextDecoder().decode(bytes.subarray(at, end));
  };
  let at = 0;
  while (at + 512 <= bytes.length) {
    const head = bytes.subarray(at, at + 512);
    if (head.every((b) => b === 0)) break;
    let sum = 0;
    for (let i = 0; i < 512; i += 1) sum += i >= 148 && i < 156 ? 32 : head[i];
    const stored = parseInt(text(at + 148, 8).trim() || 'x', 8);
    if (stored !== sum) throw new Error('The file is not a vault backup (a damaged archive header).');
    const size = parseInt(text(at + 124, 12).trim() || '0', 8);
    if (!Number.isSafeInteger(size) || size < 0 || at + 512 + size > bytes.length) throw new Error('The file is not a vault backup (the archive is cut short).');
    const prefix = text(at + 345, 155);
    const name = (prefix ? `${prefix}/` : '') + text(at, 100);
    const type = String.fromCharCode(head[156] || 48);
    if (type === '0') out.push({ name, data: bytes.subarray(at + 512, at + 512 + size) });
    at += 512 + Math.ceil(size / 512) * 512;
  }
  return out;
}

/** The manifest of a backup archive's bytes; throws with the user's sentence when it is not one. */
export function readBackup(bytes) {
  const files = readTar(bytes);
  const m = files.find((f) => f.name === 'manifest.json');
  if (!m) throw new Error('The file is not a vault backup (no manifest).');
  let manifest;
  try { manifest = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(m.data)); } catch { throw new Error('The file is not a vault backup (its manifest is not JSON).'); }
  if (!manifest || manifest.format !== 'brimel-vault-backup' || !manifest.vault) throw new Error('The file is not a vault backup.');
  if (manifest.version !== 2) throw new Error(`This backup's version (${manifest.version}) is not one the page reads.`);
  return { ...manifest, entries: manifest.entries || [], folders: manifest.folders || [] };
}

/**
 * What a restore adds back to an open vault: the archive's folders and
 * entries (opened: { rec, doc }) that the vault no longer has. A record is
 * still there when its ID is (the trash counts), or when a folder of the
 * same name, or an entry of the same kind with the same name, fields and
 * notes, is (so a second restore of the same archive adds nothing).
 * { folders, entries, folderFor }: entries in archive order; `folderFor`
 * maps each archived folder still there to its present ID (the page adds
 * the folders it recreates).
 */
export function restorePlan(archived, current) {
  const entryKey = (type, doc) => JSON.stringify([type, doc.title || '', doc.fields || {}, doc.notes || '']);
  const haveEntries = new Set(current.items.map((x) => x.entry.id));
  const sameEntries = new Set(current.items.map((x) => entryKey(x.entry.type, x.doc)));
  const folderIds = new Set(current.folders.map((x) => x.folder.id));
  const folderNames = new Map(current.folders.map((x) => [x.doc.name, x.folder.id]));
  const folderFor = new Map();
  const folders = [];
  for (const f of archived.folders) {
    const at = folderIds.has(f.rec.id) ? f.rec.id : folderNames.get(f.doc.name);
    if (at) folderFor.set(f.rec.id, at); else folders.push(f);
  }
  const entries = archived.entries.filter((e) => !haveEntries.has(e.rec.id) && !sameEntries.has(entryKey(e.rec.type, e.doc)));
  return { folders, entries, folderFor };
}

/** An archived entry's document for its new place: its folder moved to `folderFor` (dropped when gone). */
export function rehome(doc, folderFor) {
  const out = { ...doc };
  delete out.files; // the attachments stay in the archive
  if (out.folderId) {
    const to = folderFor.get(out.folderId);
    if (to) out.folderId = to; else delete out.folderId;
  }
  return out;
}
