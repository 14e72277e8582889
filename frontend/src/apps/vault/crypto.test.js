import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createCipheriv, createDecipheriv, createECDH, createHash, hkdfSync, randomBytes as nodeRandom } from 'node:crypto';

import {
  DEFAULT_KDF, RECOVERY_LABEL, VERIFIER_LABEL, WrongKeyError, acceptInviteKeys, checkKdfParams, deriveRaw, fromBase64,
  importKey, memberVaultKeyRaw, openBlob, packFile, sealBlob, unpackFile, newInvite, newSharedVaultKeys, newVaultKeys, openRecord, openText, recoveryBytes,
  recoveryText, seal, sealRecord, splitInviteCode, toBase64, unlockMember, unlockMemberWithRecovery, unlockWithPassword,
  unlockWithRecovery, DEVICE_INFO, UNLOCK_INFO, keyFingerprint, newDeviceKeyPair, openUnlockAnswer, sealToDevice, vaultKeyRaw, SENSITIVE_LABEL, hasSensitiveTier, newSensitiveTier, unlockSensitive, unlockSensitiveWithRecovery,
} from './crypto.js';

// Small parameters keep the derivations quick; the code under test takes
// them from the vault row exactly as it does in the browser.
const FAST = { alg: 'argon2id', m: 1024, t: 1, p: 1 };

/** Opens a sealed value with node's own AES-GCM: base64(nonce ‖ ciphertext ‖ tag). */
function nodeOpen(rawKey, sealed) {
  const all = Buffer.from(sealed, 'base64');
  const d = createDecipheriv('aes-256-gcm', rawKey, all.subarray(0, 12));
  d.setAuthTag(all.subarray(all.length - 16));
  return Buffer.concat([d.update(all.subarray(12, all.length - 16)), d.final()]).toString('utf8');
}

test('Argon2id matches the reference implementation\'s vector (password, somesalt, m=65536, t=2, p=1)', async () => {
  const raw = await deriveRaw('password', new TextEncoder().encode('somesalt'), { m: 65536, t: 2, p: 1 });
  assert.equal(Buffer.from(raw).toString('hex'), '09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7');
});

test('a sealed value is base64 of nonce, ciphertext and tag, and opens with any AES-GCM', async () => {
  const raw = new Uint8Array(32).map((_, i) => i);
  const key = await importKey(raw.slice());
  const nonce = new Uint8Array(12).fill(7);
  const sealed = await seal(key, 'hello vault', nonce);
  const bytes = fromBase64(sealed);
  assert.equal(bytes.length, 12 + 11 + 16);
  assert.deepEqual([...bytes.subarray(0, 12)], [...nonce]);
  assert.equal(nodeOpen(Buffer.from(raw), sealed), 'hello vault');
  // Fresh nonces: the same text sealed twice differs.
  assert.notEqual(await seal(key, 'hello vault'), await seal(key, 'hello vault'));
});

test('a new vault opens with its password and with its recovery key, and its records round-trip', async () => {
  const { fields, vaultKey, recoveryKey } = await newVaultKeys('correct horse battery', FAST);
  assert.equal(fromBase64(fields.kdfSalt).length, 16);
  assert.equal(fields.kdfSalt.length, 24);
  assert.deepEqual(fields.kdfParams, FAST);
  for (const k of ['verifier', 'recoveryVerifier', 'wrappedMasterByRecovery']) assert.equal(typeof fields[k], 'string', k);
  assert.equal(await openText(vaultKey, fields.verifier), VERIFIER_LABEL);
  // The key stays inside Web Crypto.
  await assert.rejects(globalThis.crypto.subtle.exportKey('raw', vaultKey));

  const doc = { kind: 'login', title: 'Exchange', username: 'me', password: 'pä$$wörd 🔑' };
  const rec = await sealRecord(vaultKey, doc);
  assert.equal(rec.wrappedDek.length, 96, 'a wrapped 32-byte key is 96 base64 characters');
  assert.ok(!rec.ciphertext.includes('Exchange'));

  const byPassword = await unlockWithPassword({ ...fields }, 'correct horse battery');
  assert.deepEqual(await openRecord(byPassword, rec), doc);
  const byRecovery = await unlockWithRecovery({ ...fields }, recoveryKey.toLowerCase().replace(/-/g, ' '));
  assert.deepEqual(await openRecord(byRecovery, rec), doc);

  // The derived key is the vault key: the same bytes as Argon2id of the password.
  const raw = await deriveRaw('correct horse battery', fromBase64(fields.kdfSalt), fields.kdfParams);
  assert.equal(nodeOpen(Buffer.from(raw), fields.verifier), VERIFIER_LABEL);
  const dekText = nodeOpen(Buffer.from(raw), rec.wrappedDek);
  assert.equal(fromBase64(dekText).length, 32);
  assert.deepEqual(JSON.parse(nodeOpen(Buffer.from(fromBase64(dekText)), rec.ciphertext)), doc);
});

test('a wrong password, a wrong recovery key or a tampered record opens nothing', async () => {
  const { fields, vaultKey, recoveryKey } = await newVaultKeys('right password', FAST);
  await assert.rejects(unlockWithPassword(fields, 'right passwork'), (e) => e instanceof WrongKeyError && e.message === 'Wrong master password.');
  const other = await newVaultKeys('right password', FAST);
  await assert.rejects(unlockWithRecovery(fields, other.recoveryKey), WrongKeyError);
  // The right recovery key against a swapped wrapped key.
  await assert.rejects(unlockWithRecovery({ ...fields, wrappedMasterByRecovery: other.fields.wrappedMasterByRecovery }, recoveryKey), WrongKeyError);

  const rec = await sealRecord(vaultKey, { title: 't' });
  const flipped = fromBase64(rec.ciphertext);
  flipped[20] ^= 1;
  await assert.rejects(openRecord(vaultKey, { ...rec, ciphertext: toBase64(flipped) }), WrongKeyError);
  await assert.rejects(openRecord(other.vaultKey, rec), WrongKeyError);
  await assert.rejects(openRecord(vaultKey, { ...rec, wrappedDek: 'not base64!' }), WrongKeyError);
});

test('the recovery key text round-trips and refuses what is not one', () => {
  const cases = [new Uint8Array(32), new Uint8Array(32).fill(255), new Uint8Array(32).map((_, i) => i * 37)];
  for (const bytes of cases) {
    const text = recoveryText(bytes);
    assert.match(text, /^([A-Z2-9]{5}-){10}[A-Z2-9]{2}$/);
    assert.deepEqual([...recoveryBytes(text)], [...bytes]);
  }
  for (const bad of ['', 'ABCDE', `${recoveryText(new Uint8Array(32))}A`, recoveryText(new Uint8Array(32)).replace(/^A/, '0')]) {
    assert.throws(() => recoveryBytes(bad), WrongKeyError, JSON.stringify(bad));
  }
});

test('stored derivation parameters are checked before anything runs', () => {
  assert.deepEqual(checkKdfParams(DEFAULT_KDF), { alg: 'argon2id', m: 65536, t: 3, p: 1 });
  assert.deepEqual(checkKdfParams({ m: 1024, t: 2, p: 1 }), { alg: 'argon2id', m: 1024, t: 2, p: 1 }, 'a row without alg is Argon2id');
  const refused = [
    null, {}, { alg: 'pbkdf2', m: 1024, t: 1, p: 1 }, { m: 1 << 22, t: 1, p: 1 }, { m: 1024, t: 0, p: 1 },
    { m: 1024, t: 1000, p: 1 }, { m: 1024, t: 1, p: 64 }, { m: '1024', t: 1, p: 1 }, { m: 16, t: 1, p: 4 },
  ];
  for (const p of refused) assert.throws(() => checkKdfParams(p), WrongKeyError, JSON.stringify(p));
  assert.notEqual(RECOVERY_LABEL, VERIFIER_LABEL);
});

test('a shared vault opens for its owner and, through an invitation, for a member with a password of their own', async () => {
  const owner = await newSharedVaultKeys('owner password', FAST);
  const rec = await sealRecord(owner.vaultKey, { title: 'Shared login' });
  const ownerKey = await unlockMember(owner.fields, 'owner password');
  assert.deepEqual(await openRecord(ownerKey, rec), { title: 'Shared login' });
  assert.deepEqual(await openRecord(await unlockMemberWithRecovery(owner.fields, owner.recoveryKey), rec), { title: 'Shared login' });
  await assert.rejects(unlockMember(owner.fields, 'owner passwort'), (e) => e instanceof WrongKeyError && e.message === 'Wrong master password.');

  const raw = await memberVaultKeyRaw(owner.fields, 'owner password');
  const invite = await newInvite(raw);
  const { claim, secret } = splitInviteCode(invite.code);
  assert.equal(invite.inviteCodeHash, createHash('sha256').update(claim).digest('hex'), 'the server\'s hash is SHA-256 of the claim in lower-case hex');
  assert.ok(!invite.inviteCodeHash.includes(secret));
  // Neither the claim the server sees at acceptance nor its hash opens the sealed key.
  for (const guess of [claim, invite.inviteCodeHash, invite.code]) {
    const k = await importKey(createHash('sha256').update(guess).digest());
    await assert.rejects(openText(k, invite.wrappedVaultKeyInvite), WrongKeyError);
  }

  const member = await acceptInviteKeys(invite.code, invite.wrappedVaultKeyInvite, 'member password', FAST);
  assert.notEqual(member.fields.kdfSalt, owner.fields.kdfSalt);
  const memberKey = await unlockMember(member.fields, 'member password');
  assert.deepEqual(await openRecord(memberKey, rec), { title: 'Shared login' });
  await assert.rejects(unlockMember(member.fields, 'owner password'), WrongKeyError);
  await assert.rejects(acceptInviteKeys(`${claim}.${'A'.repeat(43)}`, invite.wrappedVaultKeyInvite, 'x', FAST), WrongKeyError);
  for (const bad of ['', 'nodot', `${claim}.short`, `${claim}.${secret}.x`]) assert.throws(() => splitInviteCode(bad), WrongKeyError, bad);
});

test('an attachment seals its name with its bytes and opens only with its vault\'s key', async () => {
  const { vaultKey } = await newVaultKeys('attachment password', FAST);
  const other = await newVaultKeys('attachment password', FAST);
  const content = new TextEncoder().encode('statement: 12.5 BTC');
  const sealed = await sealBlob(vaultKey, packFile('statement €.txt', 'text/plain', content));
  assert.equal(sealed.wrappedDek.length, 96);
  const opened = unpackFile(await openBlob(vaultKey, sealed));
  assert.deepEqual([opened.name, opened.type, new TextDecoder().decode(opened.bytes)], ['statement €.txt', 'text/plain', 'statement: 12.5 BTC']);
  await assert.rejects(openBlob(other.vaultKey, sealed), WrongKeyError);
  assert.deepEqual([...unpackFile(packFile('', '', new Uint8Array(0))).bytes], []);
  for (const bad of [new Uint8Array(2), Uint8Array.of(0, 0, 0, 9, 123), Uint8Array.of(0, 0, 0, 1, 0x7b)]) assert.throws(() => unpackFile(bad), WrongKeyError);
});

test('the sensitive tier opens with the master password or the recovery key, and its records not with the vault key', async () => {
  const pw = 'tier master password';
  const { fields, vaultKey, recoveryKey } = await newVaultKeys(pw, FAST);
  const vault = { ...fields };
  await assert.rejects(newSensitiveTier(vault, 'not it', recoveryKey), { name: 'WrongKeyError', message: 'Wrong master password.' });
  const other = (await newVaultKeys(pw, FAST)).recoveryKey;
  await assert.rejects(newSensitiveTier(vault, pw, other), { name: 'WrongKeyError', message: 'Wrong recovery key.' });
  assert.equal(hasSensitiveTier(vault), false);
  const tier = await newSensitiveTier(vault, pw, recoveryKey);
  Object.assign(vault, tier.fields);
  assert.equal(hasSensitiveTier(vault), true);
  assert.notEqual(vault.sensitiveKdfSalt, vault.kdfSalt, 'a salt of its own');
  // The tier's key is Argon2id of the password with its own salt: any implementation opens its verifier.
  const raw = Buffer.from(await deriveRaw(pw, fromBase64(vault.sensitiveKdfSalt), FAST));
  assert.equal(nodeOpen(raw, vault.sensitiveVerifier), SENSITIVE_LABEL);

  const rec = await sealRecord(tier.key, { title: 'seed', fields: { words: 'w' } });
  await assert.rejects(openRecord(vaultKey, rec), WrongKeyError, 'the vault key does not open a sensitive record');
  for (const key of [await unlockSensitive(vault, pw), await unlockSensitiveWithRecovery(vault, recoveryKey.toLowerCase())]) {
    assert.deepEqual(await openRecord(key, rec), { title: 'seed', fields: { words: 'w' } });
  }
  await assert.rejects(unlockSensitive(vault, 'wrong'), { message: 'Wrong master password.' });
  await assert.rejects(unlockSensitiveWithRecovery(vault, other), { message: 'Wrong recovery key.' });
  await assert.rejects(unlockSensitive({ ...fields }, pw), { message: 'This vault has no sensitive entries.' });
});

/** A phone written with node's own primitives: P-256 ECDH, HKDF-SHA256 and AES-256-GCM. */
function nodePhone() {
  const me = createECDH('prime256v1');
  me.generateKeys();
  const agreed = (ecdh, other, info) => Buffer.from(hkdfSync('sha256', ecdh.computeSecret(other), Buffer.alloc(32), info, 32));
  return {
    publicKey: me.getPublicKey().toString('base64'),
    open(sealedKey) {
      const all = Buffer.from(sealedKey, 'base64');
      const d = createDecipheriv('aes-256-gcm', agreed(me, all.subarray(0, 65), DEVICE_INFO), all.subarray(65, 77));
      d.setAuthTag(all.subarray(all.length - 16));
      return Buffer.concat([d.update(all.subarray(77, all.length - 16)), d.final()]);
    },
    answer(pcPubKey, plain) {
      const eph = createECDH('prime256v1');
      eph.generateKeys();
      const nonce = nodeRandom(12);
      const c = createCipheriv('aes-256-gcm', agreed(eph, Buffer.from(pcPubKey, 'base64'), UNLOCK_INFO), nonce);
      const body = Buffer.concat([c.update(plain), c.final()]);
      return { ephemeralPub: eph.getPublicKey().toString('base64'), ciphertext: Buffer.concat([nonce, body, c.getAuthTag()]).toString('base64') };
    },
  };
}

test('a vault key sealed to a phone is opened by it, and its answer to an unlock request opens the vault', async () => {
  const pw = 'phone pairing password';
  const { fields } = await newVaultKeys(pw, FAST);
  await assert.rejects(vaultKeyRaw(fields, 'wrong', false), { message: 'Wrong master password.' });
  const raw = await vaultKeyRaw(fields, pw, false);
  assert.deepEqual([...raw], [...(await deriveRaw(pw, fromBase64(fields.kdfSalt), FAST))], 'a personal vault\'s key is the derived one');

  const phone = nodePhone();
  assert.equal(phone.publicKey.length, 88);
  const sealedKey = await sealToDevice(phone.publicKey, raw);
  assert.ok(sealedKey.length <= 1024);
  const atPhone = phone.open(sealedKey);
  assert.deepEqual([...atPhone], [...raw], 'the phone opens the vault key');

  const pc = await newDeviceKeyPair();
  assert.ok(pc.publicKey.length <= 128);
  const reply = phone.answer(pc.publicKey, atPhone);
  const back = await openUnlockAnswer(pc.privateKey, reply.ephemeralPub, reply.ciphertext);
  assert.deepEqual([...back], [...raw]);
  assert.equal(await verifiesWith(back, fields.verifier), true, 'the answered key opens the vault');

  const other = await newDeviceKeyPair();
  await assert.rejects(openUnlockAnswer(other.privateKey, reply.ephemeralPub, reply.ciphertext), WrongKeyError, 'an answer for another request does not open');
  await assert.rejects(sealToDevice('AAAA', raw), { message: 'That is not a device\'s public key.' });
  assert.match(await keyFingerprint(phone.publicKey), /^[0-9a-f]{4}( [0-9a-f]{4}){3}$/);
  assert.equal(await keyFingerprint(phone.publicKey), createHash('sha256').update(Buffer.from(phone.publicKey, 'base64')).digest('hex').slice(0, 16).match(/.{4}/g).join(' '));
});

async function verifiesWith(raw, verifier) {
  return nodeOpen(Buffer.from(raw), verifier) === VERIFIER_LABEL;
}
