// The vault's pages against a real server:
//
//   node vault_e2e.mjs --terminal <terminal> --deps <deps/node-browser> --out <screenshot dir>
//
// a trader turns the vault on and finds no vault yet; a new vault refuses
// master passwords that differ before anything is sent, then shows its
// recovery key once; a login (its password made by the generator, with a
// file attached) and a seed
// phrase (a short one refused beside its field) are stored, a folder holds
// the seed phrase, search finds names but never secrets, a copied password
// reaches the clipboard and leaves it after its time, and the trash takes
// and gives back an entry; a backup is made; an edited login keeps its
// earlier version, viewed and brought back; the backup schedule is saved;
// the vault locks, a wrong master
// password opens nothing and says so, the right one and the recovery key
// open it, and a reload finds it locked. Then the server's database (read
// with sqlite3, and byte for byte) holds neither the password, the seed
// phrase, the recovery key, the key the password derives nor any entry's
// data key, and neither does the backup archive. A backup brings a purged
// entry back into its folder, opened with its own master password or
// recovery key. A sensitive entry is sealed under a key of its own, hidden
// again on its shorter idle time and shown with the master password. A
// paired phone (played here through the external API) gets the vault key
// sealed to its own key and unlocks the vault on the computer until it is
// revoked. At phone size the pages
// fit; a second user is refused while the app is not granted and then sees
// none of it; a shared vault, invited by code, opens in the second user's
// browser with a password of their own (and, once the owner allows it,
// sensitive entries only that member opens) until the owner revokes them and
// deletes the vault; an
// open vault left alone locks itself after the user's idle time, a renamed
// vault still opens, and
// signing out locks every open vault of the tab.
// Axe-core on each page. Exit 0 when every step passed, 1 on the
// first failure, 77 when Chromium cannot start.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createCipheriv, createDecipheriv, createECDH, createHash, createHmac, hkdfSync, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { deriveRaw, recoveryBytes } from '../../../frontend/src/apps/vault/crypto.js';
import { DESKTOP, PHONE, Walk, grantUserRole, heading, pageUntil, parseArgs, post, signIn, signUpAndIn } from './walk.mjs';

const args = parseArgs(['terminal', 'deps', 'out']);
const w = await Walk.start(args);
const { base } = w;
const trader = { email: 'vault.trader@example.com', username: 'vault.trader', password: 'V4ult-Trader-Pass!' };
const second = { email: 'vault.second@example.com', username: 'vault.second', password: 'S3cond-Vault-Pass!' };
const MASTER = 'correct horse battery staple 42';
const SEED = 'legal winner thank year wave sausage worth useful legal winner thank yellow';
const CLIPBOARD = ['clipboard-read', 'clipboard-write'];
const ATTACHED = { name: 'exchange-statement.txt', text: 'Withdrawal whitelist: bc1q-attached-secret-4471' };
const page = await w.page({ ...DESKTOP, permissions: CLIPBOARD }, 'desktop');

async function noSeriousViolations(p, what) {
  assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`);
}

async function fitsPhone(p, what) {
  const width = await p.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 390, `${what} is ${width} px wide at phone size`);
}

const entries = (p) => p.getByRole('list', { name: 'Entries', exact: true });

async function openVaultApp(p) {
  const toggle = p.getByRole('button', { name: /^Turn (on|off) Vault$/ });
  if ((await toggle.getAttribute('aria-pressed')) !== 'true') {
    await p.getByRole('button', { name: 'Turn on Vault', exact: true }).click();
    await p.getByRole('button', { name: 'Turn off Vault', exact: true }).waitFor();
  }
  await p.getByRole('link', { name: 'Vault', exact: true }).first().click();
  await heading(p, 'Vault');
}

async function unlock(p, password) {
  const form = p.getByRole('form', { name: 'Unlock the vault' });
  await form.getByLabel('Master password', { exact: true }).fill(password);
  await form.getByRole('button', { name: 'Unlock', exact: true }).click();
}

let vaultId = 0;
let recoveryKey = '';
let loginPassword = '';

await w.step('the trader turns the vault on and finds no vault yet', async () => {
  await signUpAndIn(page, base, trader);
  await openVaultApp(page);
  await page.getByText('No vault yet').waitFor();
  // A short clipboard time, so that the walk sees a copied secret go.
  const saved = await post(page, '/api/settings/brimel_vault', [{ appId: 'brimel_vault', key: 'clipboard.clearSeconds', value: 2, type: 'int', scope: 'user' }]);
  assert.equal(saved.body && saved.body.result, true, JSON.stringify(saved));
  await noSeriousViolations(page, 'the empty vault list');
  await w.screenshot(page, 'vault-empty');
});

await w.step('a new vault refuses differing passwords before sending, then shows its recovery key once', async () => {
  const form = page.getByRole('form', { name: 'New vault' });
  let sent = 0;
  const count = (r) => { if (r.url().endsWith('/api/vault/vaults/create')) sent += 1; };
  page.on('request', count);
  await form.getByLabel('Name').fill('Trading keys');
  await form.getByLabel('Master password', { exact: true }).fill(MASTER);
  await form.getByLabel('Repeat the master password', { exact: true }).fill(`${MASTER}!`);
  await form.getByRole('button', { name: 'Create vault', exact: true }).click();
  await form.locator('#vn-repeat-error').filter({ hasText: 'The two passwords differ.' }).waitFor();
  assert.equal(sent, 0, 'nothing is sent while the passwords differ');
  await form.getByLabel('Repeat the master password', { exact: true }).fill(MASTER);
  await form.getByRole('button', { name: 'Create vault', exact: true }).click();
  const shown = page.getByRole('region', { name: 'The recovery key of Trading keys' });
  await shown.waitFor();
  page.off('request', count);
  assert.equal(sent, 1);
  recoveryKey = await shown.getByLabel('Recovery key', { exact: true }).innerText();
  assert.match(recoveryKey, /^([A-Z2-9]{5}-){10}[A-Z2-9]{2}$/);
  const open = shown.getByRole('button', { name: 'Open the vault', exact: true });
  assert.equal(await open.isDisabled(), true, 'the vault opens once the key is noted');
  await noSeriousViolations(page, 'the recovery key');
  await w.screenshot(page, 'vault-recovery-key');
  await shown.getByLabel('I have stored the recovery key').check();
  await open.click();
  await heading(page, 'Trading keys');
  vaultId = Number(new URL(page.url()).pathname.split('/').pop());
  assert.ok(vaultId > 0, page.url());
  await page.getByText('No entries yet').waitFor();
});

await w.step('a login with a generated password and a seed phrase in a folder are stored', async () => {
  await page.getByRole('form', { name: 'New folder' }).getByLabel('New folder').fill('Cold storage');
  await page.getByRole('button', { name: 'Add folder', exact: true }).click();
  await page.getByRole('list', { name: 'Folders' }).getByText('Cold storage', { exact: true }).waitFor();

  await page.getByRole('button', { name: 'New entry', exact: true }).click();
  let form = page.getByRole('form', { name: 'New entry' });
  await form.getByLabel('Kind').selectOption('login');
  await form.getByLabel('Name', { exact: true }).fill('Binance main');
  await form.getByLabel('User name').fill('trader@binance');
  await form.getByRole('button', { name: 'Generate', exact: true }).click();
  const gen = page.getByRole('dialog', { name: 'Password generator' });
  const generated = await gen.getByLabel('Generated password').innerText();
  assert.equal(generated.length, 20);
  await gen.getByRole('button', { name: 'Use this password', exact: true }).click();
  await gen.waitFor({ state: 'detached' });
  loginPassword = await form.getByLabel('Password', { exact: true }).inputValue();
  assert.equal(loginPassword, generated);
  await form.getByLabel('Web address').fill('https://www.binance.com');
  await form.getByRole('button', { name: 'Save entry', exact: true }).click();
  await page.getByRole('heading', { level: 2, name: 'Binance main' }).waitFor();
  await page.getByLabel('Password hidden').waitFor();
  assert.equal(await page.getByText(loginPassword).count(), 0, 'the password is masked');
  await page.getByRole('button', { name: 'Show Password', exact: true }).click();
  assert.equal(await page.getByLabel('Password', { exact: true }).innerText(), loginPassword);
  await page.getByRole('button', { name: 'Copy Password', exact: true }).click();
  await page.getByText('Copied. The clipboard is cleared in 2 s.').waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), loginPassword);
  await pageUntil(page, async () => (await navigator.clipboard.readText()) === '', null, { polling: 100 });

  // A file attached to the login goes up sealed, with its progress, and
  // comes back whole.
  await page.getByLabel('Attach a file').setInputFiles({ name: ATTACHED.name, mimeType: 'text/plain', buffer: Buffer.from(ATTACHED.text) });
  await page.getByText(`${ATTACHED.name} is attached.`).waitFor();
  const files = page.getByRole('list', { name: 'Attachments' });
  await files.getByText(new RegExp(`^${ATTACHED.name.replace(/\./g, '\\.')} · \\d`)).waitFor();
  const [download] = await Promise.all([page.waitForEvent('download'), files.getByRole('button', { name: `Download ${ATTACHED.name}`, exact: true }).click()]);
  assert.equal(download.suggestedFilename(), ATTACHED.name);
  assert.equal(fs.readFileSync(await download.path(), 'utf8'), ATTACHED.text);

  await page.getByRole('button', { name: 'New entry', exact: true }).click();
  form = page.getByRole('form', { name: 'New entry' });
  await form.getByLabel('Kind').selectOption('mnemonic');
  await form.getByLabel('Name', { exact: true }).fill('Ledger cold wallet');
  await form.getByLabel('Seed words').fill(SEED.split(' ').slice(1).join(' '));
  await form.getByLabel('Folder').selectOption({ label: 'Cold storage' });
  await form.getByRole('button', { name: 'Save entry', exact: true }).click();
  await form.locator('#ve-words-error').filter({ hasText: 'A seed phrase has 12, 15, 18, 21 or 24 words; this has 11.' }).waitFor();
  assert.equal(await form.getByLabel('Name', { exact: true }).inputValue(), 'Ledger cold wallet', 'what was typed stays');
  await form.getByLabel('Seed words').fill(SEED.split(' ').map((x, i) => `${i + 1}. ${x}`).join('\n'));
  await form.getByRole('button', { name: 'Save entry', exact: true }).click();
  await page.getByRole('heading', { level: 2, name: 'Ledger cold wallet' }).waitFor();
  await page.getByRole('button', { name: 'Show Seed words', exact: true }).click();
  assert.equal(await page.getByLabel('Seed words', { exact: true }).innerText(), SEED);
  assert.equal(await page.getByRole('region', { name: 'Ledger cold wallet' }).locator('dt', { hasText: /^Folder$/ }).locator('xpath=following-sibling::dd[1]').innerText(), 'Cold storage');
  await entries(page).getByRole('button').nth(1).waitFor();
  await noSeriousViolations(page, 'an open vault with two entries');
  await w.screenshot(page, 'vault-open');
});

await w.step('search finds names and open fields but never a secret; the folder filter, the trash, a backup and an import work', async () => {
  const search = page.getByLabel('Search this vault');
  // The entry list once it shows exactly these names, in this order.
  const shows = (want) => page.waitForFunction((w) => {
    const list = [...document.querySelectorAll('ul[aria-label="Entries"]')];
    return list.length === 1 && JSON.stringify([...list[0].querySelectorAll('button')].map((b) => b.textContent)) === JSON.stringify(w);
  }, want, { polling: 100 });
  await search.fill('binance');
  await shows(['Binance main']);
  await page.getByText('1 found').waitFor();
  await search.fill(SEED.split(' ')[0]);
  await page.getByText('No entry matches.').waitFor();
  await search.fill(loginPassword);
  await page.getByText('No entry matches.').waitFor();
  await search.fill('');
  await page.getByLabel('Folder', { exact: true }).selectOption({ label: 'Cold storage' });
  await shows(['Ledger cold wallet']);
  await page.getByText('1 found').waitFor();
  await page.getByLabel('Folder', { exact: true }).selectOption({ label: 'All folders' });

  await entries(page).getByRole('button', { name: 'Binance main', exact: true }).click();
  await page.getByRole('button', { name: 'Move to trash', exact: true }).click();
  await page.getByText('Binance main is in the trash.').waitFor();
  await shows(['Ledger cold wallet']);
  await page.getByRole('button', { name: 'Trash', exact: true }).click();
  const trash = page.getByRole('list', { name: 'Entries in the trash' });
  await trash.getByRole('button', { name: 'Binance main', exact: true }).click();
  await page.getByRole('button', { name: 'Restore', exact: true }).click();
  await page.getByText('Binance main is back from the trash.').waitFor();
  await page.getByText('The trash is empty.').waitFor();
  await page.getByRole('button', { name: 'Back to the entries', exact: true }).click();
  await entries(page).getByRole('button', { name: 'Binance main', exact: true }).waitFor();

  await page.getByRole('button', { name: 'Back up now', exact: true }).click();
  await page.getByText('Backup made.').waitFor();
  const backups = page.getByRole('list', { name: 'Backups' });
  await backups.getByText(/^.+ · 2 entries, 1 folder, \d/).waitFor();
  await backups.getByRole('link', { name: 'Download' }).waitFor();

  // Logins from a CSV export arrive sealed and are found like the others.
  const csv = 'name,url,username,password,notes\nKraken,https://kraken.com,alice,"kr,aken""pw",\n,,,,\nBybit,https://bybit.com,bob,by-pw,"two\nlines"\n';
  await page.getByLabel('Import logins from a CSV file').setInputFiles({ name: 'export.csv', mimeType: 'text/csv', buffer: Buffer.from(csv) });
  await page.getByText('2 logins imported; 1 row without a name or password skipped.').waitFor();
  await search.fill('bob');
  await shows(['Bybit']);
  await search.fill('');
  await shows(['Binance main', 'Bybit', 'Kraken', 'Ledger cold wallet']);
});

const EDITED_PASSWORD = 'Edited-Login-Pass-5521';

await w.step('an edited login keeps its earlier version, which is viewed and brought back', async () => {
  await entries(page).getByRole('button', { name: 'Binance main', exact: true }).click();
  const detail = page.getByRole('region', { name: 'Binance main' });
  await detail.getByText('No earlier version').waitFor();
  await detail.getByRole('button', { name: 'Edit', exact: true }).click();
  const form = page.getByRole('form', { name: 'Edit entry' });
  await form.getByLabel('Password', { exact: true }).fill(EDITED_PASSWORD);
  await form.getByRole('button', { name: 'Save entry', exact: true }).click();
  await page.getByText('Entry saved.').waitFor();
  const versions = detail.getByRole('list', { name: 'Earlier versions' });
  const row = versions.getByRole('listitem');
  await row.filter({ hasText: 'differs in Password' }).waitFor();
  assert.equal(await row.count(), 1);
  await detail.getByRole('button', { name: 'Show Password', exact: true }).click();
  assert.equal(await detail.getByLabel('Password', { exact: true }).innerText(), EDITED_PASSWORD);

  await row.getByRole('button', { name: /^View the version of / }).click();
  const view = page.getByRole('dialog', { name: /^Binance main as of / });
  await view.getByLabel('Password hidden').waitFor();
  await view.getByRole('button', { name: 'Show Password', exact: true }).click();
  assert.equal(await view.getByLabel('Password', { exact: true }).innerText(), loginPassword, 'the version holds the password it replaced');
  await noSeriousViolations(page, 'an earlier version of an entry');
  await w.screenshot(page, 'vault-entry-version');
  await view.getByRole('button', { name: 'Close', exact: true }).click();
  await view.waitFor({ state: 'detached' });

  await row.getByRole('button', { name: /^Restore the version of / }).click();
  await row.getByRole('button', { name: /^Bring back the version of .+\? Press again$/ }).click();
  await page.getByText(/^The version of .+ is back\.$/).waitFor();
  await detail.getByRole('button', { name: 'Show Password', exact: true }).click();
  assert.equal(await detail.getByLabel('Password', { exact: true }).innerText(), loginPassword);
  // The replaced password is now the earlier version, and still opens.
  await row.filter({ hasText: 'differs in Password' }).waitFor();
  assert.equal(await row.count(), 1);
  await row.getByRole('button', { name: /^View the version of / }).click();
  await view.getByRole('button', { name: 'Show Password', exact: true }).click();
  assert.equal(await view.getByLabel('Password', { exact: true }).innerText(), EDITED_PASSWORD);
  await view.getByRole('button', { name: 'Close', exact: true }).click();
});

await w.step('the backup schedule refuses a bad interval beside its field and keeps what is saved', async () => {
  const form = page.getByRole('form', { name: 'Scheduled backups' });
  await form.getByLabel('Back up every vault I own on a schedule').check();
  await form.getByLabel('Hours between backups').fill('0');
  await form.getByLabel('Backups to keep (0 keeps all)').fill('3');
  await form.getByRole('button', { name: 'Save the schedule', exact: true }).click();
  await form.locator('#vb-interval-error').filter({ hasText: 'Enter a whole number of hours from 1 to 8760.' }).waitFor();
  await form.getByLabel('Hours between backups').fill('12');
  await form.getByLabel('Include the attachments').uncheck();
  await form.getByRole('button', { name: 'Save the schedule', exact: true }).click();
  await form.getByText('Scheduled backups are on: every 12 h.').waitFor();
  const stored = (await page.evaluate(async () => (await (await fetch('/api/settings/brimel_vault', { cache: 'no-store' })).json()).data))
    .filter((x) => /backup(sEnabled|IntervalHours|KeepLastN|IncludeAttachments)$/.test(x.key))
    .map((x) => [x.key.replace(/^brimel_vault\./, ''), x.value]).sort();
  assert.deepEqual(stored, [['vault.backupIncludeAttachments', false], ['vault.backupIntervalHours', 12], ['vault.backupKeepLastN', 3], ['vault.backupsEnabled', true]]);
  await noSeriousViolations(page, 'the backup schedule');
  await w.screenshot(page, 'vault-backup-schedule');
  // Turned off again, so the later steps' backups are the walk's own.
  await form.getByLabel('Back up every vault I own on a schedule').uncheck();
  await form.getByRole('button', { name: 'Save the schedule', exact: true }).click();
  await form.getByText('Scheduled backups are off.').waitFor();
});

await w.step('a locked vault opens only with its master password or its recovery key, and a reload finds it locked', async () => {
  await page.getByRole('button', { name: 'Lock', exact: true }).click();
  await page.getByRole('form', { name: 'Unlock the vault' }).waitFor();
  assert.equal(await page.getByText('Binance main').count(), 0, 'a locked vault shows no entry');
  await unlock(page, 'correct horse battery stable 42');
  await page.locator('#vu-password-error').filter({ hasText: 'Wrong master password. Nothing was opened.' }).waitFor();
  assert.equal(await page.getByText('Binance main').count(), 0, 'a wrong password opens nothing');
  await noSeriousViolations(page, 'a refused unlock');
  await w.screenshot(page, 'vault-wrong-password');
  await unlock(page, MASTER);
  await entries(page).getByRole('button', { name: 'Binance main', exact: true }).waitFor();
  await entries(page).getByRole('button', { name: 'Ledger cold wallet', exact: true }).waitFor();

  await page.getByRole('button', { name: 'Lock', exact: true }).click();
  await page.getByRole('button', { name: 'Use the recovery key', exact: true }).click();
  const form = page.getByRole('form', { name: 'Unlock the vault' });
  await form.getByLabel('Recovery key', { exact: true }).fill(recoveryKey.toLowerCase());
  await form.getByRole('button', { name: 'Unlock', exact: true }).click();
  await entries(page).getByRole('button', { name: 'Ledger cold wallet', exact: true }).waitFor();

  await page.reload();
  await heading(page, 'Trading keys');
  await page.getByRole('form', { name: 'Unlock the vault' }).waitFor();
  assert.equal(await page.getByText('Ledger cold wallet').count(), 0);
});

/** Every cell of the database as text (blobs as hex), through sqlite3. */
function databaseText(file) {
  try {
    return execFileSync('sqlite3', [file, '.dump'], { encoding: 'utf8', maxBuffer: 1 << 28 });
  } catch (err) {
    if (err.code !== 'ENOENT') throw err;
  }
  const script = [
    'import sqlite3, sys',
    'c = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True)',
    'for (t,) in c.execute("SELECT name FROM sqlite_master WHERE type = \'table\'").fetchall():',
    '    for row in c.execute(\'SELECT * FROM "%s"\' % t.replace(\'"\', \'""\')):',
    '        for v in row:',
    '            print(v.hex() if isinstance(v, bytes) else v)',
  ].join('\n');
  return execFileSync('python3', ['-c', script, file], { encoding: 'utf8', maxBuffer: 1 << 28 });
}

function gcmOpen(raw, sealed) {
  const all = Buffer.from(sealed, 'base64');
  const d = createDecipheriv('aes-256-gcm', raw, all.subarray(0, 12));
  d.setAuthTag(all.subarray(all.length - 16));
  return Buffer.concat([d.update(all.subarray(12, all.length - 16)), d.final()]);
}

await w.step('the server\'s database holds no password, seed phrase or key that opens them', async () => {
  const dbFile = path.join(w.server.dir, 'terminal.db');
  const text = databaseText(dbFile);
  // The database and every file the vault keeps (attachments, archives).
  const vaultFiles = fs.readdirSync(path.join(w.server.dir, 'appdata', 'brimel_vault'), { recursive: true })
    .map((f) => path.join(w.server.dir, 'appdata', 'brimel_vault', f)).filter((f) => fs.statSync(f).isFile());
  assert.ok(vaultFiles.length >= 2, `the attachment and the backup are on disk: ${vaultFiles}`);
  const bytes = Buffer.concat([...['', '-wal', '-journal'].map((s) => `${dbFile}${s}`).filter((f) => fs.existsSync(f)), ...vaultFiles].map((f) => fs.readFileSync(f)));
  const vaultRow = (await post(page, '/api/vault/vaults/list', {})).body.data.find((v) => v.id === vaultId);
  const sync = (await post(page, '/api/vault/sync', { vaultId })).body.data;
  const backups = (await post(page, '/api/vault/backups/list', { vaultId })).body.data;
  assert.equal(backups.length, 1, JSON.stringify(backups));
  const archive = Buffer.from(await page.evaluate(async (id) => {
    const res = await fetch(`/api/vault/backups/download?id=${id}`, { cache: 'no-store' });
    return [...new Uint8Array(await res.arrayBuffer())];
  }, backups[0].id));
  assert.ok(archive.includes(Buffer.from(sync.entries.find((e) => e.type === 'mnemonic').ciphertext)), 'the archive holds the sealed entries');
  assert.deepEqual(sync.entries.map((e) => e.type).sort(), ['login', 'login', 'login', 'mnemonic'], 'every entry is stored');
  for (const e of sync.entries) assert.ok(text.includes(e.ciphertext), 'the sealed entries are what the database holds');

  // The keys, worked out here from what only the user knows.
  const master = Buffer.from(await deriveRaw(MASTER, Buffer.from(vaultRow.kdfSalt, 'base64'), vaultRow.kdfParams));
  const recovery = Buffer.from(recoveryBytes(recoveryKey));
  const deks = [...sync.entries, ...sync.folders].map((r) => gcmOpen(master, r.wrappedDek).toString('utf8'));
  const attachments = [];
  for (const e of sync.entries) attachments.push(...(await post(page, '/api/vault/attachments/list', { entryId: e.id })).body.data);
  assert.equal(attachments.length, 1);
  deks.push(gcmOpen(master, attachments[0].wrappedDek).toString('utf8'));
  assert.equal(deks.length, 6);
  const secrets = {
    'the login password': [loginPassword, EDITED_PASSWORD, 'kr,aken"pw', 'by-pw'],
    // The phrase, and every pair of its neighbouring words.
    'the seed phrase': [SEED, ...SEED.split(' ').slice(1).map((x, i) => `${SEED.split(' ')[i]} ${x}`)],
    'the master password': [MASTER],
    'the attachment': [ATTACHED.text, ATTACHED.name],
    'the recovery key': [recoveryKey, recoveryKey.replace(/-/g, ''), recovery.toString('hex'), recovery.toString('base64')],
    'the master key': [master.toString('hex'), master.toString('base64')],
    'a data key': deks.flatMap((d) => [d, Buffer.from(d, 'base64').toString('hex')]),
  };
  const rawForms = { 'the recovery key': [recovery], 'the master key': [master], 'a data key': deks.map((d) => Buffer.from(d, 'base64')) };
  for (const [what, forms] of Object.entries(secrets)) {
    for (const f of forms) {
      assert.ok(!text.toLowerCase().includes(f.toLowerCase()), `${what} is in the database's rows`);
      assert.ok(!bytes.includes(Buffer.from(f, 'utf8')), `${what} is in the database file`);
      assert.ok(!archive.includes(Buffer.from(f, 'utf8')), `${what} is in the backup archive`);
    }
    for (const b of rawForms[what] || []) assert.ok(!bytes.includes(b) && !archive.includes(b), `${what}'s bytes are in the database file or the backup`);
  }
});

await w.step('a backup restores a purged entry into its folder, opened with its own master password; a file that is no backup is refused', async () => {
  await page.goto(`${base}/views/vault/vault/${vaultId}`);
  await heading(page, 'Trading keys');
  await unlock(page, MASTER);
  await page.getByRole('button', { name: 'Back up now', exact: true }).click();
  await page.getByText('Backup made.').waitFor();
  await entries(page).getByRole('button', { name: 'Ledger cold wallet', exact: true }).click();
  await page.getByRole('button', { name: 'Move to trash', exact: true }).click();
  await page.getByText('Ledger cold wallet is in the trash.').waitFor();
  await page.getByRole('button', { name: 'Trash', exact: true }).click();
  await page.getByRole('list', { name: 'Entries in the trash' }).getByRole('button', { name: 'Ledger cold wallet', exact: true }).click();
  await page.getByRole('button', { name: 'Delete for good', exact: true }).click();
  await page.getByRole('button', { name: 'Delete for good? Press again', exact: true }).click();
  await page.getByText('Ledger cold wallet is deleted for good.').waitFor();
  await page.getByRole('button', { name: 'Back to the entries', exact: true }).click();
  await entries(page).getByRole('button', { name: 'Binance main', exact: true }).waitFor();
  assert.equal(await entries(page).getByRole('button', { name: 'Ledger cold wallet', exact: true }).count(), 0);

  const backups = page.getByRole('list', { name: 'Backups' });
  await backups.getByRole('button', { name: /^Restore from the backup of / }).first().click();
  const dialog = page.getByRole('dialog', { name: /^Restore the backup of / });
  await dialog.getByText('4 entries and 1 folder in the backup of Trading keys.', { exact: false }).waitFor();
  const secret = dialog.getByLabel('The backup\'s master password or recovery key', { exact: true });
  await secret.fill('correct horse battery stable 42');
  await dialog.getByRole('button', { name: 'Restore', exact: true }).click();
  await dialog.locator('#vb-secret-error').filter({ hasText: 'Wrong master password. Nothing was restored.' }).waitFor();
  await noSeriousViolations(page, 'a refused restore');
  await w.screenshot(page, 'vault-restore-refused');
  await secret.fill(MASTER);
  await dialog.getByRole('button', { name: 'Restore', exact: true }).click();
  await page.getByText('1 entry and 0 folders restored; what the vault still had is left as it is.').waitFor();
  await dialog.waitFor({ state: 'detached' });
  await entries(page).getByRole('button', { name: 'Ledger cold wallet', exact: true }).click();
  const restored = page.getByRole('region', { name: 'Ledger cold wallet' });
  await restored.getByRole('button', { name: 'Show Seed words', exact: true }).click();
  assert.equal(await restored.getByLabel('Seed words', { exact: true }).innerText(), SEED);
  assert.equal(await restored.locator('dt', { hasText: /^Folder$/ }).locator('xpath=following-sibling::dd[1]').innerText(), 'Cold storage');

  // The same archive as a file, opened with the recovery key: nothing is missing any more.
  const newest = (await post(page, '/api/vault/backups/list', { vaultId })).body.data[0];
  const archive = Buffer.from(await page.evaluate(async (id) => [...new Uint8Array(await (await fetch(`/api/vault/backups/download?id=${id}`, { cache: 'no-store' })).arrayBuffer())], newest.id));
  await page.getByLabel('Restore from a backup file').setInputFiles({ name: 'vault.tar', mimeType: 'application/x-tar', buffer: archive });
  await secret.fill(recoveryKey);
  await dialog.getByRole('button', { name: 'Restore', exact: true }).click();
  await page.getByText('0 entries and 0 folders restored; what the vault still had is left as it is.').waitFor();
  await page.getByLabel('Restore from a backup file').setInputFiles({ name: 'notes.tar', mimeType: 'application/x-tar', buffer: Buffer.alloc(1024, 'x') });
  await page.getByText('The file is not a vault backup (a damaged archive header).').waitFor();
  assert.equal(await dialog.count(), 0);
  const sync = (await post(page, '/api/vault/sync', { vaultId })).body.data;
  assert.deepEqual(sync.entries.filter((e) => !e.deletedAt).map((e) => e.type).sort(), ['login', 'login', 'login', 'mnemonic'], 'nothing came back twice');
});

await w.step('a sensitive entry is hidden again sooner than the vault locks, and the master password shows it again', async () => {
  const HOT_SEED = 'zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong';
  const sensitiveSeconds = async (value) => {
    const saved = await post(page, '/api/settings/brimel_vault', [{ appId: 'brimel_vault', key: 'lock.sensitiveTimeoutSeconds', value, type: 'int', scope: 'user' }]);
    assert.equal(saved.body && saved.body.result, true, JSON.stringify(saved));
  };
  // While it is set up and checked, the tier stays open (0: until the vault locks).
  await sensitiveSeconds(0);
  await page.getByRole('button', { name: 'Lock', exact: true }).click();
  await unlock(page, MASTER);
  const tier = page.getByRole('region', { name: 'Sensitive entries' });
  const setUp = tier.getByRole('form', { name: 'Set up sensitive entries' });
  await setUp.getByLabel('Master password', { exact: true }).fill('not the master password');
  await setUp.getByLabel('Recovery key', { exact: true }).fill(recoveryKey);
  await setUp.getByRole('button', { name: 'Set up sensitive entries', exact: true }).click();
  await setUp.locator('#vz-password-error').filter({ hasText: 'Wrong master password.' }).waitFor();
  await setUp.getByLabel('Master password', { exact: true }).fill(MASTER);
  await setUp.getByRole('button', { name: 'Set up sensitive entries', exact: true }).click();
  await page.getByText('Sensitive entries are set up: mark an entry sensitive in its form.').waitFor();
  await tier.getByText('The sensitive entries are open; they are hidden again when the vault locks.').waitFor();

  await page.getByRole('button', { name: 'New entry', exact: true }).click();
  const form = page.getByRole('form', { name: 'New entry' });
  await form.getByLabel('Kind').selectOption('mnemonic');
  await form.getByLabel('Name', { exact: true }).fill('Hot wallet seed');
  await form.getByLabel('Seed words').fill(HOT_SEED);
  await form.getByLabel(/^Sensitive: hidden again/).check();
  await form.getByRole('button', { name: 'Save entry', exact: true }).click();
  const detail = page.getByRole('region', { name: 'Hot wallet seed' });
  await detail.getByText('Seed phrase, sensitive', { exact: true }).waitFor();
  await entries(page).getByText('Seed phrase · sensitive').waitFor();

  // On the server the vault key does not open the entry's data key: the tier's key, from the password, does.
  const vaultRow = (await post(page, '/api/vault/vaults/list', {})).body.data.find((v) => v.id === vaultId);
  assert.ok(vaultRow.sensitiveVerifier && vaultRow.sensitiveKdfSalt !== vaultRow.kdfSalt, JSON.stringify(vaultRow));
  const master = Buffer.from(await deriveRaw(MASTER, Buffer.from(vaultRow.kdfSalt, 'base64'), vaultRow.kdfParams));
  const tierRaw = Buffer.from(await deriveRaw(MASTER, Buffer.from(vaultRow.sensitiveKdfSalt, 'base64'), vaultRow.kdfParams));
  const sync = (await post(page, '/api/vault/sync', { vaultId })).body.data;
  const opens = (raw, e) => { try { gcmOpen(raw, e.wrappedDek); return true; } catch { return false; } };
  const hot = sync.entries.filter((e) => !opens(master, e));
  assert.equal(hot.length, 1, 'one entry is sealed under another key');
  assert.ok(opens(tierRaw, hot[0]));
  const dek = gcmOpen(tierRaw, hot[0].wrappedDek).toString('utf8');
  const dbFile = path.join(w.server.dir, 'terminal.db');
  const text = databaseText(dbFile).toLowerCase();
  const bytes = Buffer.concat(['', '-wal', '-journal'].map((x) => `${dbFile}${x}`).filter((f) => fs.existsSync(f)).map((f) => fs.readFileSync(f)));
  for (const f of [HOT_SEED, 'zoo zoo', tierRaw.toString('hex'), tierRaw.toString('base64'), dek, Buffer.from(dek, 'base64').toString('hex')]) {
    assert.ok(!text.includes(f.toLowerCase()) && !bytes.includes(Buffer.from(f)), `a sensitive secret is in the database: ${f.slice(0, 6)}`);
  }
  assert.ok(!bytes.includes(tierRaw) && !bytes.includes(Buffer.from(dek, 'base64')), 'the tier key\'s bytes are in the database file');

  await tier.getByRole('button', { name: 'Hide the sensitive entries', exact: true }).click();
  await tier.getByText('1 sensitive entry is hidden. Enter the master password to show them.').waitFor();
  assert.equal(await page.getByText('Hot wallet seed').count(), 0, 'a hidden entry shows nowhere');
  await entries(page).getByRole('button', { name: 'Ledger cold wallet', exact: true }).waitFor();
  const show = tier.getByRole('form', { name: 'Show the sensitive entries' });
  await show.getByLabel('Master password', { exact: true }).fill('correct horse battery stable 42');
  await show.getByRole('button', { name: 'Show the sensitive entries', exact: true }).click();
  await show.locator('#vz-password-error').filter({ hasText: 'Wrong master password.' }).waitFor();
  assert.equal(await page.getByText('Hot wallet seed').count(), 0);
  await noSeriousViolations(page, 'hidden sensitive entries');
  await w.screenshot(page, 'vault-sensitive-hidden');
  await show.getByLabel('Master password', { exact: true }).fill(MASTER);
  await show.getByRole('button', { name: 'Show the sensitive entries', exact: true }).click();
  await entries(page).getByRole('button', { name: 'Hot wallet seed', exact: true }).click();
  await detail.getByRole('button', { name: 'Show Seed words', exact: true }).click();
  assert.equal(await detail.getByLabel('Seed words', { exact: true }).innerText(), HOT_SEED);

  // Left alone, the tier hides after its own time while the vault stays open.
  await sensitiveSeconds(3);
  await page.getByRole('button', { name: 'Lock', exact: true }).click();
  const opened = Date.now();
  await unlock(page, MASTER);
  await tier.getByText('1 sensitive entry is hidden. Enter the master password to show them.').waitFor({ timeout: 60000 });
  assert.ok(Date.now() - opened >= 3000, `hidden after ${Date.now() - opened} ms`);
  await entries(page).getByRole('button', { name: 'Ledger cold wallet', exact: true }).waitFor();
  assert.equal(await page.getByRole('form', { name: 'Unlock the vault' }).count(), 0, 'the vault itself stays open');

  // The recovery key opens the tier along with the vault.
  await sensitiveSeconds(0);
  await page.getByRole('button', { name: 'Lock', exact: true }).click();
  await page.getByRole('button', { name: 'Use the recovery key', exact: true }).click();
  const unlockForm = page.getByRole('form', { name: 'Unlock the vault' });
  await unlockForm.getByLabel('Recovery key', { exact: true }).fill(recoveryKey);
  await unlockForm.getByRole('button', { name: 'Unlock', exact: true }).click();
  await entries(page).getByRole('button', { name: 'Hot wallet seed', exact: true }).waitFor();

  // A backup brings a purged sensitive entry back sensitive.
  await page.getByRole('button', { name: 'Back up now', exact: true }).click();
  await page.getByText('Backup made.').waitFor();
  await entries(page).getByRole('button', { name: 'Hot wallet seed', exact: true }).click();
  await page.getByRole('button', { name: 'Move to trash', exact: true }).click();
  await page.getByText('Hot wallet seed is in the trash.').waitFor();
  await page.getByRole('button', { name: 'Trash', exact: true }).click();
  await page.getByRole('list', { name: 'Entries in the trash' }).getByRole('button', { name: 'Hot wallet seed', exact: true }).click();
  await page.getByRole('button', { name: 'Delete for good', exact: true }).click();
  await page.getByRole('button', { name: 'Delete for good? Press again', exact: true }).click();
  await page.getByText('Hot wallet seed is deleted for good.').waitFor();
  await page.getByRole('button', { name: 'Back to the entries', exact: true }).click();
  await page.getByRole('list', { name: 'Backups' }).getByRole('button', { name: /^Restore from the backup of / }).first().click();
  const dialog = page.getByRole('dialog', { name: /^Restore the backup of / });
  await dialog.getByLabel('The backup\'s master password or recovery key', { exact: true }).fill(MASTER);
  await dialog.getByRole('button', { name: 'Restore', exact: true }).click();
  await page.getByText('1 entry and 0 folders restored; what the vault still had is left as it is.').waitFor();
  await entries(page).getByRole('button', { name: 'Hot wallet seed', exact: true }).click();
  await detail.getByText('Seed phrase, sensitive', { exact: true }).waitFor();
  const back = (await post(page, '/api/vault/sync', { vaultId })).body.data.entries.filter((e) => !e.deletedAt && !opens(master, e));
  assert.equal(back.length, 1, 'the restored entry is sealed under the tier\'s key again');
  assert.ok(opens(tierRaw, back[0]));
  await sensitiveSeconds(60);
});

await w.step('a paired phone, holding the vault key sealed to it, unlocks the vault on the computer; refused or revoked, it opens nothing', async () => {
  const DEVICE = 'Pixel of the trader';
  // The phone: its own P-256 key pair, and signed calls of the vault's external API with an API key of the trader.
  const made = await post(page, '/api/extapi_keys/save', { name: 'Vault phone', description: '', scopes: ['vault.read', 'vault.write'], ipWhitelist: [], enabled: true });
  assert.equal(made.body.result, true, JSON.stringify(made.body));
  const { key: apiKey, secret: apiSecret } = made.body.data;
  const phoneCall = async (method, p, body) => {
    const text = body === undefined ? '' : JSON.stringify(body);
    const ts = String(Math.floor(Date.now() / 1000));
    const sig = createHmac('sha256', apiSecret).update(`${ts}${method}${p}${text}`).digest('hex');
    const res = await fetch(`${base}${p}`, {
      method, body: method === 'GET' ? undefined : text,
      headers: { 'Content-Type': 'application/json', 'X-API-Key': apiKey, 'X-Timestamp': ts, 'X-Signature': sig },
    });
    return res.json();
  };
  const phone = createECDH('prime256v1');
  phone.generateKeys();
  const agreed = (ecdh, other, info) => Buffer.from(hkdfSync('sha256', ecdh.computeSecret(other), Buffer.alloc(32), info, 32));

  await page.getByRole('button', { name: 'Pair a phone', exact: true }).click();
  const token = await page.getByRole('region', { name: 'Pairing code' }).getByLabel('The pairing code').innerText();
  assert.match(token, /^[A-Za-z0-9_-]{35}$/);
  const registered = await phoneCall('POST', '/extapi/vault/v1/device-keys/register', { token, publicKey: phone.getPublicKey().toString('base64'), deviceName: DEVICE });
  assert.equal(registered.result, true, JSON.stringify(registered));
  const sealForm = page.getByRole('form', { name: 'Seal the vault key for the phone' });
  const fingerprint = createHash('sha256').update(phone.getPublicKey()).digest('hex').slice(0, 16).match(/.{4}/g).join(' ');
  await sealForm.getByLabel('Fingerprint').filter({ hasText: fingerprint }).waitFor();
  await page.getByRole('list', { name: 'Paired phones' }).getByText(`${DEVICE} · waiting for its key`, { exact: false }).waitFor();
  await sealForm.getByLabel('Master password', { exact: true }).fill('correct horse battery stable 42');
  await sealForm.getByRole('button', { name: `Pair ${DEVICE}`, exact: true }).click();
  await sealForm.locator('#vp-password-error').filter({ hasText: 'Wrong master password. Nothing was sent to the phone.' }).waitFor();
  await sealForm.getByLabel('Master password', { exact: true }).fill(MASTER);
  await sealForm.getByRole('button', { name: `Pair ${DEVICE}`, exact: true }).click();
  await page.getByText(`${DEVICE} is paired: it can now unlock this vault.`).waitFor();
  await page.getByRole('list', { name: 'Paired phones' }).getByText(`${DEVICE} · paired`, { exact: false }).waitFor();
  await noSeriousViolations(page, 'a paired phone');
  await w.screenshot(page, 'vault-paired-phone');

  // The computer asks; the phone's user refuses once, then approves.
  const vaultRow = (await post(page, '/api/vault/vaults/list', {})).body.data.find((v) => v.id === vaultId);
  const master = Buffer.from(await deriveRaw(MASTER, Buffer.from(vaultRow.kdfSalt, 'base64'), vaultRow.kdfParams));
  const pending = async () => {
    const r = await phoneCall('GET', '/extapi/vault/v1/device-keys/pending-challenges');
    assert.equal(r.result, true, JSON.stringify(r));
    assert.equal(r.data.challenges.length, 1, JSON.stringify(r.data));
    return r.data.challenges[0];
  };
  await page.getByRole('button', { name: 'Lock', exact: true }).click();
  const ask = page.getByRole('region', { name: 'Unlock with a paired phone' });
  await ask.getByRole('button', { name: `Ask ${DEVICE}`, exact: true }).click();
  await ask.getByText(`Approve the request on ${DEVICE} within 2 minutes…`).waitFor();
  let challenge = await pending();
  assert.equal(challenge.vaultName, 'Trading keys');
  const denied = await phoneCall('POST', `/extapi/vault/v1/device-unlock/challenge/${challenge.challengeId}/deny`, {});
  assert.equal(denied.result, true, JSON.stringify(denied));
  await ask.getByRole('alert').filter({ hasText: `${DEVICE} refused to unlock the vault.` }).waitFor();
  assert.equal(await page.getByRole('form', { name: 'Unlock the vault' }).count(), 1, 'a refusal opens nothing');

  await ask.getByRole('button', { name: `Ask ${DEVICE}`, exact: true }).click();
  await ask.getByText(`Approve the request on ${DEVICE} within 2 minutes…`).waitFor();
  challenge = await pending();
  const all = Buffer.from(challenge.sealedKey, 'base64');
  const d = createDecipheriv('aes-256-gcm', agreed(phone, all.subarray(0, 65), 'brimel-vault-device-v1'), all.subarray(65, 77));
  d.setAuthTag(all.subarray(all.length - 16));
  const vaultKey = Buffer.concat([d.update(all.subarray(77, all.length - 16)), d.final()]);
  assert.ok(vaultKey.equals(master), 'the phone holds the vault key');
  const eph = createECDH('prime256v1');
  eph.generateKeys();
  const nonce = randomBytes(12);
  const c = createCipheriv('aes-256-gcm', agreed(eph, Buffer.from(challenge.pcPubKey, 'base64'), 'brimel-vault-unlock-v1'), nonce);
  const body = Buffer.concat([c.update(vaultKey), c.final()]);
  const answered = await phoneCall('POST', `/extapi/vault/v1/device-unlock/challenge/${challenge.challengeId}/respond`, {
    ephemeralPub: eph.getPublicKey().toString('base64'), ciphertext: Buffer.concat([nonce, body, c.getAuthTag()]).toString('base64'),
  });
  assert.equal(answered.result, true, JSON.stringify(answered));
  await entries(page).getByRole('button', { name: 'Ledger cold wallet', exact: true }).waitFor();
  // The phone opens the vault, not its sensitive entries.
  await page.getByRole('region', { name: 'Sensitive entries' }).getByText('1 sensitive entry is hidden.', { exact: false }).waitFor();

  // The server carried only what it cannot open.
  const dbFile = path.join(w.server.dir, 'terminal.db');
  const text = databaseText(dbFile).toLowerCase();
  const bytes = Buffer.concat(['', '-wal', '-journal'].map((x) => `${dbFile}${x}`).filter((f) => fs.existsSync(f)).map((f) => fs.readFileSync(f)));
  assert.ok(text.includes(challenge.sealedKey.toLowerCase()), 'the sealed key is what the server keeps');
  for (const f of [master.toString('hex'), master.toString('base64')]) assert.ok(!text.includes(f.toLowerCase()) && !bytes.includes(Buffer.from(f)), 'the vault key is in the database');
  assert.ok(!bytes.includes(master), 'the vault key\'s bytes are in the database file');

  const phones = page.getByRole('list', { name: 'Paired phones' });
  await phones.getByRole('button', { name: `Revoke ${DEVICE}`, exact: true }).click();
  await phones.getByRole('button', { name: `Revoke ${DEVICE}? Press again`, exact: true }).click();
  await page.getByText(`${DEVICE} can no longer unlock this vault.`).waitFor();
  await phones.getByText(`${DEVICE} · revoked`, { exact: false }).waitFor();
  const listed = page.waitForResponse((r) => r.url().endsWith('/api/vault/device-keys/list'));
  await page.getByRole('button', { name: 'Lock', exact: true }).click();
  await listed;
  await page.getByRole('form', { name: 'Unlock the vault' }).waitFor();
  assert.equal(await page.getByRole('region', { name: 'Unlock with a paired phone' }).count(), 0, 'a revoked phone is not offered');
  const refused = await phoneCall('GET', '/extapi/vault/v1/device-keys/pending-challenges');
  assert.deepEqual(refused.data, { challenges: [] });
});

await w.step('at phone size the vault pages fit and open', async () => {
  const phone = await w.page(PHONE, 'phone');
  await signIn(phone, base, trader);
  await phone.goto(`${base}/views/vault`);
  await heading(phone, 'Vault');
  await phone.getByRole('list', { name: 'Vaults' }).getByRole('link', { name: 'Trading keys' }).tap();
  await heading(phone, 'Trading keys');
  await fitsPhone(phone, 'the locked vault');
  await noSeriousViolations(phone, 'the locked vault at phone size');
  await unlock(phone, MASTER);
  await entries(phone).getByRole('button', { name: 'Ledger cold wallet', exact: true }).tap();
  await phone.getByRole('heading', { level: 2, name: 'Ledger cold wallet' }).waitFor();
  await fitsPhone(phone, 'an open entry');
  await noSeriousViolations(phone, 'an open entry at phone size');
  await w.screenshot(phone, 'vault-phone-entry');
  await phone.context().close();
  w.pages.splice(w.pages.indexOf(phone), 1);
});

await w.step('a second user is refused while the vault is not granted, then sees none of the trader\'s vault', async () => {
  const other = await w.page(DESKTOP, 'second');
  await signUpAndIn(other, base, second);
  const refused = await post(other, '/api/vault/vaults/list', {});
  assert.notEqual(refused.body && refused.body.result, true, `the vault answers a user it is not granted to: ${JSON.stringify(refused)}`);

  await grantUserRole(page, ['brimel_vault']);
  await other.reload();
  await heading(other, 'Apps');
  await openVaultApp(other);
  await other.getByText('No vault yet').waitFor();
  assert.equal(await other.getByText('Trading keys').count(), 0);
  const sync = (await post(other, '/api/vault/sync', { vaultId })).body;
  assert.deepEqual([sync.result, sync.data], [false, 'Vault not found.']);
  const listed = (await post(other, '/api/vault/entries/list', { vaultId })).body;
  assert.deepEqual([listed.result, listed.data], [true, []]);
  await other.goto(`${base}/views/vault/vault/${vaultId}`);
  await other.getByRole('alert').filter({ hasText: 'Vault not found.' }).waitFor();
  assert.equal(await other.getByRole('form', { name: 'Unlock the vault' }).count(), 0);
  await noSeriousViolations(other, 'another user\'s vault address');
  await w.screenshot(other, 'vault-second-user');
  await other.context().close();
  w.pages.splice(w.pages.indexOf(other), 1);
});

await w.step('a shared vault is opened by an invited second user with a password of their own, until the owner revokes them and deletes it', async () => {
  const OWNER_PW = 'owner shared vault passphrase';
  const MEMBER_PW = 'member shared vault passphrase';
  const SHARED_SECRET = 'Desk-Shared-Secret-9137';
  await page.goto(`${base}/views/vault`);
  await heading(page, 'Vault');
  const form = page.getByRole('form', { name: 'New vault' });
  await form.getByLabel('Name').fill('Desk shared');
  await form.getByLabel('Master password', { exact: true }).fill(OWNER_PW);
  await form.getByLabel('Repeat the master password', { exact: true }).fill(OWNER_PW);
  await form.getByRole('checkbox', { name: /Shared: other users can be invited/ }).check();
  await form.getByRole('button', { name: 'Create vault', exact: true }).click();
  const shown = page.getByRole('region', { name: 'The recovery key of Desk shared' });
  await shown.getByLabel('I have stored the recovery key').check();
  await shown.getByRole('button', { name: 'Open the vault', exact: true }).click();
  await heading(page, 'Desk shared');
  const sharedId = Number(new URL(page.url()).pathname.split('/').pop());
  await page.getByRole('button', { name: 'New entry', exact: true }).click();
  const entry = page.getByRole('form', { name: 'New entry' });
  await entry.getByLabel('Name', { exact: true }).fill('Desk API');
  await entry.getByLabel('Password', { exact: true }).fill(SHARED_SECRET);
  await entry.getByRole('button', { name: 'Save entry', exact: true }).click();
  await page.getByRole('heading', { level: 2, name: 'Desk API' }).waitFor();

  const invite = page.getByRole('form', { name: 'Invite a member' });
  await invite.getByLabel('E-mail of the user to invite').fill(second.email);
  await invite.getByLabel('Your master password', { exact: true }).fill('not the owner password');
  await invite.getByRole('button', { name: 'Invite', exact: true }).click();
  await invite.locator('#vm-password-error').filter({ hasText: 'Wrong master password. No invitation was made.' }).waitFor();
  await invite.getByLabel('Your master password', { exact: true }).fill(OWNER_PW);
  await invite.getByRole('button', { name: 'Invite', exact: true }).click();
  const code = await page.getByRole('region', { name: 'Invitation code' }).getByLabel('The invitation code').innerText();
  const members = page.getByRole('list', { name: 'Members' });
  await members.getByText(`${second.username} · pending`).waitFor();
  // The server holds the hash of the code's first half, never its second.
  const [claim, secretHalf] = code.split('.');
  const text = databaseText(path.join(w.server.dir, 'terminal.db'));
  assert.ok(text.includes(createHash('sha256').update(claim).digest('hex')));
  assert.ok(!text.includes(secretHalf), 'the code\'s secret half is in the database');
  await noSeriousViolations(page, 'a shared vault with an invitation');
  await w.screenshot(page, 'vault-shared-invite');

  const other = await w.page(DESKTOP, 'member');
  await signIn(other, base, second);
  await other.goto(`${base}/views/vault`);
  await heading(other, 'Vault');
  const join = other.getByRole('form', { name: 'Join a shared vault' });
  await join.getByLabel('Invitation code').fill(code);
  await join.getByLabel('Your master password for this vault', { exact: true }).fill(MEMBER_PW);
  await join.getByLabel('Repeat your master password', { exact: true }).fill(MEMBER_PW);
  await join.getByRole('button', { name: 'Join the vault', exact: true }).click();
  const key = other.getByRole('region', { name: 'The recovery key of Desk shared' });
  const memberRecovery = await key.getByLabel('Recovery key', { exact: true }).innerText();
  await key.getByLabel('I have stored the recovery key').check();
  await key.getByRole('button', { name: 'Open the vault', exact: true }).click();
  await heading(other, 'Desk shared');
  await entries(other).getByRole('button', { name: 'Desk API', exact: true }).click();
  await other.getByRole('button', { name: 'Show Password', exact: true }).click();
  assert.equal(await other.getByLabel('Password', { exact: true }).innerText(), SHARED_SECRET);
  await members.getByText(`${second.username} · active`).waitFor();

  // A member keeps sensitive entries of their own once the owner allows it; the owner cannot open them.
  const memberTier = other.getByRole('region', { name: 'Sensitive entries' });
  await memberTier.getByText('The vault\'s owner has not allowed members\' sensitive entries.').waitFor();
  await page.getByRole('region', { name: 'Sensitive entries' }).getByLabel('Members may keep sensitive entries of their own').check();
  await page.getByText('Members may now keep sensitive entries of their own.').waitFor();
  const setUp = memberTier.getByRole('form', { name: 'Set up sensitive entries' });
  await setUp.getByLabel('Master password', { exact: true }).fill(MEMBER_PW);
  await setUp.getByLabel('Recovery key', { exact: true }).fill(memberRecovery);
  await setUp.getByRole('button', { name: 'Set up sensitive entries', exact: true }).click();
  await other.getByText('Sensitive entries are set up: mark an entry sensitive in its form.').waitFor();
  await other.getByRole('button', { name: 'New entry', exact: true }).click();
  const note = other.getByRole('form', { name: 'New entry' });
  await note.getByLabel('Kind').selectOption('note');
  await note.getByLabel('Name', { exact: true }).fill('Member private note');
  await note.getByLabel('Notes').fill('Only mine');
  await note.getByLabel(/^Sensitive: hidden again/).check();
  await note.getByRole('button', { name: 'Save entry', exact: true }).click();
  await other.getByRole('region', { name: 'Member private note' }).getByText('Secure note, sensitive', { exact: true }).waitFor();
  await page.getByText('1 record of this vault could not be opened with its key (a member\'s sensitive entries open only for that member).').waitFor();
  assert.equal(await entries(page).getByRole('button', { name: 'Member private note', exact: true }).count(), 0);

  // The member's own password opens it again; the owner's does not.
  await other.getByRole('button', { name: 'Lock', exact: true }).click();
  await unlock(other, OWNER_PW);
  await other.locator('#vu-password-error').filter({ hasText: 'Wrong master password. Nothing was opened.' }).waitFor();
  await unlock(other, MEMBER_PW);
  await entries(other).getByRole('button', { name: 'Desk API', exact: true }).waitFor();
  assert.equal(await other.getByText('Trading keys').count(), 0, 'the owner\'s personal vault stays hidden');
  await noSeriousViolations(other, 'a member\'s open shared vault');
  await w.screenshot(other, 'vault-shared-member');

  await members.getByRole('button', { name: `Revoke ${second.username}`, exact: true }).click();
  await members.getByRole('button', { name: `Revoke ${second.username}? Press again`, exact: true }).click();
  await members.getByText(`${second.username} · revoked`).waitFor();
  await other.getByRole('alert').filter({ hasText: 'You no longer have access to this vault.' }).waitFor();
  assert.equal(await other.getByText('Desk API').count(), 0, 'a revoked member\'s page drops the vault');
  const sync = (await post(other, '/api/vault/sync', { vaultId: sharedId })).body;
  assert.deepEqual([sync.result, sync.data], [false, 'You no longer have access to this vault.']);
  await other.context().close();
  w.pages.splice(w.pages.indexOf(other), 1);

  // The owner deletes the shared vault; it is gone from the list and the routes.
  await page.getByRole('button', { name: 'Delete vault', exact: true }).click();
  await page.getByRole('button', { name: 'Delete Desk shared for good? Press again', exact: true }).click();
  await heading(page, 'Vault');
  await page.getByRole('list', { name: 'Vaults' }).getByRole('link', { name: 'Trading keys', exact: true }).waitFor();
  assert.equal(await page.getByRole('list', { name: 'Vaults' }).getByText('Desk shared').count(), 0);
  const gone = (await post(page, '/api/vault/sync', { vaultId: sharedId })).body;
  assert.deepEqual([gone.result, gone.data], [false, 'Vault not found.']);
});

await w.step('an open vault locks itself after the user\'s idle time', async () => {
  const saved = await post(page, '/api/settings/brimel_vault', [{ appId: 'brimel_vault', key: 'lock.timeoutMinutes', value: 1, type: 'int', scope: 'user' }]);
  assert.equal(saved.body && saved.body.result, true, JSON.stringify(saved));
  const idle = await w.page(DESKTOP, 'idle');
  await signIn(idle, base, trader);
  await idle.goto(`${base}/views/vault/vault/${vaultId}`);
  await heading(idle, 'Trading keys');
  const opened = Date.now();
  await unlock(idle, MASTER);
  await idle.getByText('Open. It locks after 1 minute without use.').waitFor();
  await entries(idle).getByRole('button', { name: 'Ledger cold wallet', exact: true }).waitFor();
  // Nobody touches the page: the lock comes after a minute, and the
  // entries go with it.
  await idle.getByRole('form', { name: 'Unlock the vault' }).waitFor({ timeout: 150000 });
  // A lock can come late on a loaded machine, never early.
  assert.ok(Date.now() - opened >= 59000, `locked after ${Date.now() - opened} ms`);
  assert.equal(await idle.getByText('Ledger cold wallet').count(), 0);
  await idle.context().close();
  w.pages.splice(w.pages.indexOf(idle), 1);
});

await w.step('a renamed vault keeps opening with its master password and its recovery key', async () => {
  await page.goto(`${base}/views/vault/vault/${vaultId}`);
  await heading(page, 'Trading keys');
  await unlock(page, MASTER);
  const rename = async (name) => {
    const form = page.getByRole('form', { name: 'Rename the vault' });
    await form.getByLabel('Vault name').fill(name);
    await form.getByRole('button', { name: 'Rename', exact: true }).click();
    await page.getByText(`The vault is now called ${name}.`).waitFor();
    await heading(page, name);
  };
  await rename('Exchange keys');
  await page.getByRole('button', { name: 'Lock', exact: true }).click();
  await unlock(page, MASTER);
  await entries(page).getByRole('button', { name: 'Ledger cold wallet', exact: true }).waitFor();
  await page.getByRole('button', { name: 'Lock', exact: true }).click();
  await page.getByRole('button', { name: 'Use the recovery key', exact: true }).click();
  const form = page.getByRole('form', { name: 'Unlock the vault' });
  await form.getByLabel('Recovery key', { exact: true }).fill(recoveryKey);
  await form.getByRole('button', { name: 'Unlock', exact: true }).click();
  await entries(page).getByRole('button', { name: 'Ledger cold wallet', exact: true }).waitFor();
  await rename('Trading keys');
});

await w.step('signing out locks the open vaults: the next user of the tab finds nothing open', async () => {
  await page.goto(`${base}/views/vault/vault/${vaultId}`);
  await heading(page, 'Trading keys');
  await unlock(page, MASTER);
  await entries(page).getByRole('button', { name: 'Ledger cold wallet', exact: true }).waitFor();
  // Sign-out and sign-in stay inside the page, as a user does them.
  await page.getByRole('button', { name: 'Sign out', exact: true }).click();
  await heading(page, 'Sign in');
  await page.getByLabel('E-mail').fill(second.email);
  await page.getByLabel('Password').fill(second.password);
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  await heading(page, 'Apps');
  await page.evaluate((id) => { history.pushState({}, '', `/views/vault/vault/${id}`); dispatchEvent(new PopStateEvent('popstate')); }, vaultId);
  await page.getByRole('alert').filter({ hasText: 'Vault not found.' }).waitFor();
  assert.equal(await page.getByText('Ledger cold wallet').count(), 0, 'the last user\'s open vault is gone');
  assert.equal(await page.getByRole('form', { name: 'Unlock the vault' }).count(), 0);
});

await w.finish();
