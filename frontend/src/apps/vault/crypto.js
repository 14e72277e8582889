// The vault's cryptography, run in the browser only: the server stores
// what this module makes and never sees a password, a key or a plain text.
//
//   master password --Argon2id(kdfSalt, kdfParams)--> vault key (AES-256)
//   recovery key (32 random bytes, shown once)     --> opens a sealed copy
//                                                       of the vault key
//   every entry and folder: its own random data key (DEK), sealed under the
//   vault key ("wrappedDek"); its content sealed under the DEK ("ciphertext")
//
// A sealed value is the standard base64 text of a fresh 12-byte nonce
// followed by the AES-256-GCM ciphertext and its 16-byte tag. A verifier is
// a fixed label sealed under a key: opening it proves the key without
// revealing it, and a wrong password fails the tag check.
//
// Keys live as non-extractable CryptoKey objects once a vault is open; the
// raw bytes made on the way are zeroed as soon as they are used.
import { argon2id } from 'hash-wasm';

const subtle = () => globalThis.crypto.subtle;
const enc = new TextEncoder();
const dec = new TextDecoder('utf-8', { fatal: true });

/** The label a verifier seals. */
export const VERIFIER_LABEL = 'brimel-vault-verifier-v1';
/** The label a recovery verifier seals. */
export const RECOVERY_LABEL = 'brimel-vault-recovery-v1';

/** The derivation a new vault gets: Argon2id, 64 MiB, 3 passes, one lane. */
export const DEFAULT_KDF = Object.freeze({ alg: 'argon2id', m: 65536, t: 3, p: 1 });

/** What the page accepts from a vault's stored parameters (a hostile row must not hang the tab). */
const KDF_LIMITS = { m: [8, 1048576], t: [1, 20], p: [1, 8] };

/** Thrown when a password or key does not open what it should. */
export class WrongKeyError extends Error {
  constructor(what = 'The key does not open this vault.') { super(what); this.name = 'WrongKeyError'; }
}

// ---- bytes and text ----

export function toBase64(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

/** Standard base64 (with padding) to bytes; throws on anything else. */
export function fromBase64(text) {
  const t = String(text || '');
  if (!/^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/.test(t)) throw new WrongKeyError('The stored value is not base64.');
  const s = atob(t);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i += 1) out[i] = s.charCodeAt(i);
  return out;
}

export const randomBytes = (n) => globalThis.crypto.getRandomValues(new Uint8Array(n));

// ---- key derivation ----

/**
 * The stored derivation parameters, checked: { alg, m, t, p } with m in
 * KiB. Throws a WrongKeyError for parameters the page will not run.
 */
export function checkKdfParams(params) {
  const p = params && typeof params === 'object' ? params : null;
  if (!p || (p.alg !== undefined && p.alg !== 'argon2id')) throw new WrongKeyError('This vault uses a key derivation the page does not know.');
  const out = { alg: 'argon2id' };
  for (const [k, [lo, hi]] of Object.entries(KDF_LIMITS)) {
    const v = p[k];
    if (!Number.isSafeInteger(v) || v < lo || v > hi) throw new WrongKeyError(`This vault's key derivation parameter ${k} is out of range.`);
    out[k] = v;
  }
  if (out.m < 8 * out.p) throw new WrongKeyError('This vault\'s key derivation memory is too small for its lanes.');
  return out;
}

/** The raw 32 bytes Argon2id derives from a password and salt with the checked parameters. */
export async function deriveRaw(password, salt, params) {
  const kdf = checkKdfParams(params);
  return argon2id({
    password: enc.encode(String(password).normalize('NFC')),
    salt,
    parallelism: kdf.p,
    iterations: kdf.t,
    memorySize: kdf.m,
    hashLength: 32,
    outputType: 'binary',
  });
}

/** An AES-256-GCM key of raw bytes; the bytes are zeroed unless `keep`. */
export async function importKey(raw, { extractable = false, keep = false } = {}) {
  try {
    return await subtle().importKey('raw', raw, { name: 'AES-GCM' }, extractable, ['encrypt', 'decrypt']);
  } finally {
    if (!keep) raw.fill(0);
  }
}

// ---- sealing ----

/** Seals bytes or text under a key: base64(nonce ‖ ciphertext ‖ tag). */
export async function seal(key, plain, nonce = randomBytes(12)) {
  const data = typeof plain === 'string' ? enc.encode(plain) : plain;
  const ct = new Uint8Array(await subtle().encrypt({ name: 'AES-GCM', iv: nonce }, key, data));
  const out = new Uint8Array(nonce.length + ct.length);
  out.set(nonce, 0);
  out.set(ct, nonce.length);
  return toBase64(out);
}

/** Opens a sealed value to bytes; a WrongKeyError when the key or the value is wrong. */
export async function openBytes(key, sealed) {
  const all = fromBase64(sealed);
  if (all.length < 12 + 16) throw new WrongKeyError('The stored value is too short.');
  try {
    return new Uint8Array(await subtle().decrypt({ name: 'AES-GCM', iv: all.subarray(0, 12) }, key, all.subarray(12)));
  } catch {
    throw new WrongKeyError();
  }
}

/** Opens a sealed value to text. */
export async function openText(key, sealed) {
  const bytes = await openBytes(key, sealed);
  try { return dec.decode(bytes); } catch { throw new WrongKeyError('The stored value is not text.'); } finally { bytes.fill(0); }
}

/** Whether a key opens a verifier of `label`. */
export async function verifies(key, verifier, label = VERIFIER_LABEL) {
  try { return (await openText(key, verifier)) === label; } catch (e) { if (e instanceof WrongKeyError) return false; throw e; }
}

/** A 32-byte key sealed as its base64 text under `under` (a wrapped key, 96 base64 characters). */
async function wrapRaw(under, raw) { return seal(under, toBase64(raw)); }

/** The key a wrapped key holds, as a CryptoKey. */
async function unwrapKey(under, wrapped, options) {
  const raw = fromBase64(await openText(under, wrapped));
  if (raw.length !== 32) { raw.fill(0); throw new WrongKeyError('The wrapped key is not 32 bytes.'); }
  return importKey(raw, options);
}

// ---- the recovery key ----

const RECOVERY_ALPHABET = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789';

/** 32 bytes as the recovery key's text: Crockford-like base32 in groups of five, 52 letters and digits. */
export function recoveryText(bytes) {
  let bits = 0;
  let value = 0;
  let out = '';
  for (const b of bytes) {
    value = (value << 8) | b;
    bits += 8;
    while (bits >= 5) { out += RECOVERY_ALPHABET[(value >>> (bits - 5)) & 31]; bits -= 5; }
    value &= (1 << bits) - 1;
  }
  if (bits > 0) out += RECOVERY_ALPHABET[(value << (5 - bits)) & 31];
  return out.match(/.{1,5}/g).join('-');
}

/** The 32 bytes of a recovery key's text (case, spaces and dashes do not matter); throws when it is not one. */
export function recoveryBytes(text) {
  const s = String(text || '').toUpperCase().replace(/[\s-]/g, '');
  if (s.length !== 52 || [...s].some((c) => !RECOVERY_ALPHABET.includes(c))) throw new WrongKeyError('That is not a recovery key: it has 52 letters and digits in groups of five.');
  const out = new Uint8Array(32);
  let bits = 0;
  let value = 0;
  let n = 0;
  for (const c of s) {
    value = (value << 5) | RECOVERY_ALPHABET.indexOf(c);
    bits += 5;
    if (bits >= 8) { if (n < 32) out[n] = (value >>> (bits - 8)) & 255; n += 1; bits -= 8; }
    value &= (1 << bits) - 1;
  }
  return out;
}

// ---- vaults ----

/**
 * The key material of a new personal vault, from its master password:
 * { fields, vaultKey, recoveryKey }. `fields` go to the vault create route
 * as they are; `recoveryKey` is the text shown to the user once and kept
 * nowhere; `vaultKey` opens the new vault.
 */
export async function newVaultKeys(password, kdf = DEFAULT_KDF) {
  const params = checkKdfParams(kdf);
  const salt = randomBytes(16);
  const master = await deriveRaw(password, salt, params);
  const wrapKey = await importKey(master, { keep: true });
  const recoveryRaw = randomBytes(32);
  const recoveryKey = recoveryText(recoveryRaw);
  const recovery = await importKey(recoveryRaw);
  const fields = {
    kdfSalt: toBase64(salt),
    kdfParams: params,
    verifier: await seal(wrapKey, VERIFIER_LABEL),
    recoveryVerifier: await seal(recovery, RECOVERY_LABEL),
    wrappedMasterByRecovery: await wrapRaw(recovery, master),
  };
  master.fill(0);
  return { fields, vaultKey: wrapKey, recoveryKey };
}

/**
 * The vault key of a personal vault row opened with its master password; a
 * WrongKeyError when the password is wrong (nothing is opened).
 */
export async function unlockWithPassword(vault, password) {
  if (!vault || !vault.kdfSalt || !vault.verifier) throw new WrongKeyError('This vault has no key material to open.');
  const raw = await deriveRaw(password, fromBase64(vault.kdfSalt), vault.kdfParams);
  const key = await importKey(raw);
  if (!(await verifies(key, vault.verifier))) throw new WrongKeyError('Wrong master password.');
  return key;
}

/** The vault key of a personal vault opened with its recovery key text. */
export async function unlockWithRecovery(vault, recoveryKey) {
  const recovery = await importKey(recoveryBytes(recoveryKey));
  if (!vault || !vault.recoveryVerifier || !(await verifies(recovery, vault.recoveryVerifier, RECOVERY_LABEL))) throw new WrongKeyError('Wrong recovery key.');
  return unwrapKey(recovery, vault.wrappedMasterByRecovery);
}

// ---- the sensitive tier ----
//
// Entries marked sensitive have their data key sealed under a second key,
// derived from the same master password with a salt of its own, so the
// page can drop it sooner than the vault key and ask for the password
// again. The recovery key opens a sealed copy of it, as it does the vault
// key. A shared vault keeps one tier per member on the member rows.

/** The label a sensitive tier's verifier seals. */
export const SENSITIVE_LABEL = 'brimel-vault-sensitive-v1';

/**
 * The sensitive tier of a vault whose key material is `keys` (a personal
 * vault row or the caller's member row), from its master password and
 * recovery key, both checked against the row first: { fields, key } with
 * `fields` = { sensitiveKdfSalt, sensitiveVerifier, wrappedSensitiveByRecovery }.
 */
export async function newSensitiveTier(keys, password, recoveryKey) {
  const params = checkKdfParams(keys.kdfParams);
  const main = await importKey(await deriveRaw(password, fromBase64(keys.kdfSalt), params));
  if (!(await verifies(main, keys.verifier))) throw new WrongKeyError('Wrong master password.');
  const recovery = await importKey(recoveryBytes(recoveryKey));
  if (!(await verifies(recovery, keys.recoveryVerifier, RECOVERY_LABEL))) throw new WrongKeyError('Wrong recovery key.');
  const salt = randomBytes(16);
  const raw = await deriveRaw(password, salt, params);
  const fields = { sensitiveKdfSalt: toBase64(salt), wrappedSensitiveByRecovery: await wrapRaw(recovery, raw) };
  const key = await importKey(raw);
  fields.sensitiveVerifier = await seal(key, SENSITIVE_LABEL);
  return { fields, key };
}

/** Whether a vault row (or member row) has a sensitive tier. */
export const hasSensitiveTier = (keys) => !!(keys && keys.sensitiveVerifier && keys.sensitiveKdfSalt);

/** The sensitive tier's key from the master password; a WrongKeyError when it is wrong. */
export async function unlockSensitive(keys, password) {
  if (!hasSensitiveTier(keys)) throw new WrongKeyError('This vault has no sensitive entries.');
  const key = await importKey(await deriveRaw(password, fromBase64(keys.sensitiveKdfSalt), keys.kdfParams));
  if (!(await verifies(key, keys.sensitiveVerifier, SENSITIVE_LABEL))) throw new WrongKeyError('Wrong master password.');
  return key;
}

/** The sensitive tier's key from the recovery key. */
export async function unlockSensitiveWithRecovery(keys, recoveryKey) {
  if (!hasSensitiveTier(keys) || !keys.wrappedSensitiveByRecovery) throw new WrongKeyError('This vault has no sensitive entries the recovery key opens.');
  const recovery = await importKey(recoveryBytes(recoveryKey));
  if (!(await verifies(recovery, keys.recoveryVerifier, RECOVERY_LABEL))) throw new WrongKeyError('Wrong recovery key.');
  const key = await unwrapKey(recovery, keys.wrappedSensitiveByRecovery);
  if (!(await verifies(key, keys.sensitiveVerifier, SENSITIVE_LABEL))) throw new WrongKeyError('The recovery key does not open the sensitive entries.');
  return key;
}

// ---- paired phones ----
//
// A paired phone holds an ECDH P-256 key pair; its public key travels as
// the standard base64 of the 65-byte uncompressed point. Sealing bytes to a
// public key: a fresh ephemeral key pair, ECDH with the receiver's key,
// HKDF-SHA256 (zero salt, a label per use) to an AES-256-GCM key, and
// base64(ephemeral public point ‖ nonce ‖ ciphertext ‖ tag).
//
//   pairing: the computer seals the vault key to the phone's public key
//            ("sealedKey", label DEVICE_INFO)
//   unlock:  the computer posts a fresh public key of its own; the phone
//            opens its sealed key and answers with its ephemeral public
//            point ("ephemeralPub") and the vault key sealed under the
//            agreed key ("ciphertext": nonce ‖ ciphertext ‖ tag, label
//            UNLOCK_INFO); the computer opens it with its private key

/** The HKDF label of the vault key sealed to a phone. */
export const DEVICE_INFO = 'brimel-vault-device-v1';
/** The HKDF label of a phone's answer to an unlock challenge. */
export const UNLOCK_INFO = 'brimel-vault-unlock-v1';

const ECDH = { name: 'ECDH', namedCurve: 'P-256' };

/** A new ECDH key pair whose private key stays in the page: { privateKey, publicKey (base64 text) }. */
export async function newDeviceKeyPair() {
  const pair = await subtle().generateKey(ECDH, false, ['deriveBits']);
  return { privateKey: pair.privateKey, publicKey: toBase64(new Uint8Array(await subtle().exportKey('raw', pair.publicKey))) };
}

async function importPublic(text) {
  const raw = fromBase64(text);
  if (raw.length !== 65 || raw[0] !== 4) throw new WrongKeyError('That is not a device\'s public key.');
  try { return await subtle().importKey('raw', raw, ECDH, false, []); } catch { throw new WrongKeyError('That is not a device\'s public key.'); }
}

/** The AES-256-GCM key agreed between a private key and another's public key, for one label. */
export async function agreedKey(privateKey, publicKey, info) {
  const bits = new Uint8Array(await subtle().deriveBits({ name: 'ECDH', public: publicKey }, privateKey, 256));
  const base = await subtle().importKey('raw', bits, 'HKDF', false, ['deriveKey']);
  bits.fill(0);
  return subtle().deriveKey({ name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(32), info: enc.encode(info) }, base, { name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
}

/** Bytes sealed to a public key (base64 text): base64(ephemeral point ‖ nonce ‖ ciphertext ‖ tag). */
export async function sealToDevice(publicKeyText, bytes, info = DEVICE_INFO) {
  const to = await importPublic(publicKeyText);
  const eph = await subtle().generateKey(ECDH, false, ['deriveBits']);
  const point = new Uint8Array(await subtle().exportKey('raw', eph.publicKey));
  const inner = fromBase64(await seal(await agreedKey(eph.privateKey, to, info), bytes));
  const out = new Uint8Array(point.length + inner.length);
  out.set(point, 0);
  out.set(inner, point.length);
  return toBase64(out);
}

/**
 * The vault key a phone's answer holds, opened with the challenge's private
 * key; a WrongKeyError when it does not open to a 32-byte key.
 */
export async function openUnlockAnswer(privateKey, ephemeralPub, ciphertext) {
  const key = await agreedKey(privateKey, await importPublic(ephemeralPub), UNLOCK_INFO);
  const raw = await openBytes(key, ciphertext);
  if (raw.length !== 32) { raw.fill(0); throw new WrongKeyError('The phone\'s answer holds no vault key.'); }
  return raw;
}

/** A public key's fingerprint to compare on both screens: SHA-256, the first 16 hex digits in groups of four. */
export async function keyFingerprint(publicKeyText) {
  const d = new Uint8Array(await subtle().digest('SHA-256', fromBase64(publicKeyText)));
  return [...d.subarray(0, 8)].map((b) => b.toString(16).padStart(2, '0')).join('').match(/.{4}/g).join(' ');
}

/**
 * The raw bytes of an open vault's key, worked out again from the master
 * password (the open key itself is not extractable): a personal vault's
 * derived key, or a shared vault's key from the caller's member row.
 */
export async function vaultKeyRaw(keys, password, shared) {
  if (shared) return memberVaultKeyRaw(keys, password);
  const raw = await deriveRaw(password, fromBase64(keys.kdfSalt), keys.kdfParams);
  const key = await importKey(raw, { keep: true });
  if (!(await verifies(key, keys.verifier))) { raw.fill(0); throw new WrongKeyError('Wrong master password.'); }
  return raw;
}

// ---- shared vaults ----
//
// A shared vault has a random vault key; each member's row holds that key
// sealed under the member's own password key and recovery key, with the
// member's own salt, parameters and verifiers.

/** A member's key material for a vault key: { fields, recoveryKey } (fields as a member row holds them). */
async function memberFields(password, vaultRaw, kdf) {
  const params = checkKdfParams(kdf);
  const salt = randomBytes(16);
  const key = await importKey(await deriveRaw(password, salt, params));
  const recoveryRaw = randomBytes(32);
  const recoveryKey = recoveryText(recoveryRaw);
  const recovery = await importKey(recoveryRaw);
  return {
    recoveryKey,
    fields: {
      kdfSalt: toBase64(salt),
      kdfParams: params,
      verifier: await seal(key, VERIFIER_LABEL),
      wrappedVaultKey: await wrapRaw(key, vaultRaw),
      recoveryVerifier: await seal(recovery, RECOVERY_LABEL),
      wrappedVaultKeyByRecovery: await wrapRaw(recovery, vaultRaw),
    },
  };
}

/**
 * The key material of a new shared vault: { fields, vaultKey, recoveryKey };
 * `fields` go to the vault create route with "isShared" (the server keeps
 * them on the owner's member row).
 */
export async function newSharedVaultKeys(password, kdf = DEFAULT_KDF) {
  const raw = randomBytes(32);
  const { fields, recoveryKey } = await memberFields(password, raw, kdf);
  const vaultKey = await importKey(raw);
  return { fields, vaultKey, recoveryKey };
}

/** The vault key of a shared vault from the caller's member row and password. */
export async function unlockMember(member, password) {
  if (!member || !member.kdfSalt || !member.verifier) throw new WrongKeyError('Your membership of this vault has no key material yet.');
  const key = await importKey(await deriveRaw(password, fromBase64(member.kdfSalt), member.kdfParams));
  if (!(await verifies(key, member.verifier))) throw new WrongKeyError('Wrong master password.');
  return unwrapKey(key, member.wrappedVaultKey);
}

/** The vault key of a shared vault from the caller's member row and recovery key. */
export async function unlockMemberWithRecovery(member, recoveryKey) {
  const recovery = await importKey(recoveryBytes(recoveryKey));
  if (!member || !(await verifies(recovery, member.recoveryVerifier, RECOVERY_LABEL))) throw new WrongKeyError('Wrong recovery key.');
  return unwrapKey(recovery, member.wrappedVaultKeyByRecovery);
}

// ---- invitations ----
//
// An invitation code has two halves, "<claim>.<secret>". The server gets
// the SHA-256 of the claim when the owner invites, and the claim itself
// when the invitee accepts; the vault key is sealed under a key derived
// from the secret half, which never reaches the server. So the server,
// holding the sealed key and (at acceptance) the claim, still cannot open
// it.

const INVITE_INFO = enc.encode('brimel-vault-invite-v1');

/** SHA-256 of text as 64 lower-case hexadecimal digits. */
export async function sha256Hex(text) {
  const d = new Uint8Array(await subtle().digest('SHA-256', enc.encode(text)));
  return [...d].map((b) => b.toString(16).padStart(2, '0')).join('');
}

const base64url = (bytes) => toBase64(bytes).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

async function inviteKey(secret) {
  const base = await subtle().importKey('raw', enc.encode(secret), 'HKDF', false, ['deriveKey']);
  return subtle().deriveKey({ name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(32), info: INVITE_INFO }, base, { name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
}

/** The two halves of an invitation code; throws a WrongKeyError when it is not one. */
export function splitInviteCode(code) {
  const m = /^([A-Za-z0-9_-]{16,64})\.([A-Za-z0-9_-]{32,64})$/.exec(String(code || '').trim());
  if (!m) throw new WrongKeyError('That is not an invitation code.');
  return { claim: m[1], secret: m[2] };
}

/**
 * A new invitation for the vault key of an open shared vault (the vault's
 * key must be the one in `vaultKeyRaw`): { code, inviteCodeHash,
 * wrappedVaultKeyInvite }. The code goes to the invitee outside the server.
 */
export async function newInvite(vaultKeyRaw) {
  const claim = base64url(randomBytes(16));
  const secret = base64url(randomBytes(32));
  const key = await inviteKey(secret);
  return { code: `${claim}.${secret}`, inviteCodeHash: await sha256Hex(claim), wrappedVaultKeyInvite: await wrapRaw(key, vaultKeyRaw) };
}

/**
 * What the invitee's page sends when accepting: the vault key opened from
 * the invitation's sealed key with the code's secret, then sealed again
 * under the invitee's own master password. { fields, vaultKey, recoveryKey }.
 */
export async function acceptInviteKeys(code, wrappedVaultKeyInvite, password, kdf = DEFAULT_KDF) {
  const { secret } = splitInviteCode(code);
  const raw = fromBase64(await openText(await inviteKey(secret), wrappedVaultKeyInvite));
  if (raw.length !== 32) throw new WrongKeyError('The invitation holds no vault key.');
  const { fields, recoveryKey } = await memberFields(password, raw, kdf);
  const vaultKey = await importKey(raw);
  return { fields, vaultKey, recoveryKey };
}

/**
 * The raw bytes of a shared vault's key, for a new invitation: opened again
 * from the owner's member row with the master password (the open vault's
 * key itself stays non-extractable).
 */
export async function memberVaultKeyRaw(member, password) {
  const key = await importKey(await deriveRaw(password, fromBase64(member.kdfSalt), member.kdfParams));
  if (!(await verifies(key, member.verifier))) throw new WrongKeyError('Wrong master password.');
  const raw = fromBase64(await openText(key, member.wrappedVaultKey));
  if (raw.length !== 32) throw new WrongKeyError('The wrapped key is not 32 bytes.');
  return raw;
}

// ---- entries and folders ----

/**
 * One record's sealed form: a fresh data key sealed under the vault key and
 * the JSON document sealed under the data key. { wrappedDek, ciphertext }.
 */
export async function sealRecord(vaultKey, doc) {
  const raw = randomBytes(32);
  const wrappedDek = await wrapRaw(vaultKey, raw);
  const dek = await importKey(raw);
  return { wrappedDek, ciphertext: await seal(dek, JSON.stringify(doc)) };
}

/** The JSON document of a sealed record ({ wrappedDek, ciphertext }); a WrongKeyError when it does not open. */
export async function openRecord(vaultKey, rec) {
  const dek = await unwrapKey(vaultKey, rec.wrappedDek);
  const text = await openText(dek, rec.ciphertext);
  try { return JSON.parse(text); } catch { throw new WrongKeyError('The record does not hold a document.'); }
}

// ---- attachments ----

/**
 * A file as the bytes an attachment seals: a 4-byte big-endian length, a
 * JSON header {name, type} of that length, then the file's bytes. The name
 * travels sealed with the content, so a backup's attachment is whole.
 */
export function packFile(name, type, bytes) {
  const head = enc.encode(JSON.stringify({ name: String(name || 'file'), type: String(type || '') }));
  const out = new Uint8Array(4 + head.length + bytes.length);
  new DataView(out.buffer).setUint32(0, head.length);
  out.set(head, 4);
  out.set(bytes, 4 + head.length);
  return out;
}

/** { name, type, bytes } of packed file bytes; a WrongKeyError when they are not one. */
export function unpackFile(packed) {
  if (packed.length < 4) throw new WrongKeyError('The attachment is damaged.');
  const n = new DataView(packed.buffer, packed.byteOffset, packed.byteLength).getUint32(0);
  if (4 + n > packed.length) throw new WrongKeyError('The attachment is damaged.');
  let head;
  try { head = JSON.parse(dec.decode(packed.subarray(4, 4 + n))); } catch { throw new WrongKeyError('The attachment is damaged.'); }
  return { name: String(head.name || 'file'), type: String(head.type || ''), bytes: packed.subarray(4 + n) };
}

/** Bytes sealed under a fresh data key: { wrappedDek, ciphertext } (both base64 text). */
export async function sealBlob(vaultKey, bytes) {
  const raw = randomBytes(32);
  const wrappedDek = await wrapRaw(vaultKey, raw);
  const dek = await importKey(raw);
  return { wrappedDek, ciphertext: await seal(dek, bytes) };
}

/** The bytes of a sealed blob ({ wrappedDek, ciphertext }). */
export async function openBlob(vaultKey, sealed) {
  const dek = await unwrapKey(vaultKey, sealed.wrappedDek);
  return openBytes(dek, sealed.ciphertext);
}
