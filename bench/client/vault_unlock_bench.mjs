// How long opening a large vault takes, with the derivation a new vault
// gets: the master password's Argon2id, then every entry's data key and
// document opened, then a search over the opened entries.
//
//   node bench/client/vault_unlock_bench.mjs [entries=2000]
//
// Prints one line per phase and the total in milliseconds; the budget is
// one second for 2,000 entries (unlock and search) on the build machine.
import { DEFAULT_KDF, newVaultKeys, openRecord, sealRecord, unlockWithPassword } from '../../frontend/src/apps/vault/crypto.js';
import { searchEntries } from '../../frontend/src/apps/vault/client.js';

const count = Number(process.argv[2] || 2000);
const password = 'a bench master password';
const { fields, vaultKey } = await newVaultKeys(password, DEFAULT_KDF);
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

const ms = (a, b) => (b - a).toFixed(1);
console.log(`derive (Argon2id m=${DEFAULT_KDF.m} KiB, t=${DEFAULT_KDF.t}): ${ms(t0, t1)} ms`);
console.log(`open ${count} entries: ${ms(t1, t2)} ms`);
console.log(`search (${found.length} found): ${ms(t2, t3)} ms`);
console.log(`total: ${ms(t0, t3)} ms (budget 1000 ms for 2000 entries)`);
