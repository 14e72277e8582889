// How long opening a large vault takes, with the derivation a new vault
// gets: the master password's Argon2id, then every entry's data key and
// document opened, then a search over the opened entries.
//
//   node bench/client/vault_unlock_bench.mjs [entries=2000]
//
// Prints one line per phase and the total in milliseconds; the budget is
// one second for 2,000 entries (unlock and search) on the build machine.
// A vault with sensitive entries derives the tier's key once the vault
// shows; that second derivation, and opening 200 sensitive entries with
// it, are printed apart from the total.
import {
  DEFAULT_KDF, newSensitiveTier, newVaultKeys, openRecord, sealRecord, unlockSensitive, unlockWithPassword,
} from '../../frontend/src/apps/vault/crypto.js';
import { searchEntries } from '../../frontend/src/apps/vault/client.js';

const count = Number(process.argv[2] || 2000);
const password = 'a bench master password';
const { fields, vaultKey, recoveryKey } = await newVaultKeys(password, DEFAULT_KDF);
const tier = await newSensitiveTier(fields, password, recoveryKey);
Object.assign(fields, tier.fields);
const sensitive = await Promise.all(Array.from({ length: 200 }, async (_, i) => ({ id: count + i + 1, type: 'mnemonic', ...(await sealRecord(tier.key, { title: `Seed ${i}`, fields: { words: 'abandon '.repeat(11) + 'about' } })) })));
const entries = await Promise.all(Array.from({ length: count }, async (_, i) => {
  const doc = { title: `Exchange account ${i}`, fields: { username: `trader${i}@example.com`, password: `pw-${i}-secret`, url: `https://ex${i % 50}.example.com` } };
  return { id: i + 1, type: 'login', ...(await sealRecord(vaultKey, doc)) };
}));

const t0 = performance.now();
const key = await unlockWithPassword(fields, password);
const t1 = performance.now();
const items = await Promise.all(entries.map(async (entry) => ({ entry, doc: await openRecord(key, entry) })));
const t2 = performance.now();
const found = searchEntries(items, 'ex7.example trader17');
const t3 = performance.now();
const tierKey = await unlockSensitive(fields, password);
const t4 = performance.now();
await Promise.all(sensitive.map((e) => openRecord(tierKey, e)));
const t5 = performance.now();

const ms = (a, b) => (b - a).toFixed(1);
console.log(`derive (Argon2id m=${DEFAULT_KDF.m} KiB, t=${DEFAULT_KDF.t}): ${ms(t0, t1)} ms`);
console.log(`open ${count} entries: ${ms(t1, t2)} ms`);
console.log(`search (${found.length} found): ${ms(t2, t3)} ms`);
console.log(`total: ${ms(t0, t3)} ms (budget 1000 ms for 2000 entries)`);
console.log(`then the sensitive tier: derive ${ms(t3, t4)} ms, open ${sensitive.length} sensitive entries ${ms(t4, t5)} ms`);
