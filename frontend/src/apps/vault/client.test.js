import { test, mock } from 'node:test';
import assert from 'node:assert/strict';

import {
  CHARSETS, KINDS, copyThenClear, entryDoc, entrySubtitle, formValues, generatePassword, idleLock, randomBelow,
  importLogins, parseCsv, renameBody, readSettings, searchEntries, seedWords, sizeText,
  readTar, readBackup, restorePlan, rehome,
  HISTORY_LIMIT, withRevision, restoreRevision, versionChanges, readBackupSettings, backupSettingsBody,
} from './client.js';

const SEED = 'abandon ability able about above absent absorb abstract absurd abuse access accident';

test('every kind the server takes is offered once', () => {
  const server = ['login', 'mnemonic', 'apiKey', 'privateKey', 'contract', 'backupCodes', 'note', 'creditCard', 'identity', 'bankAccount', 'sshKey'];
  assert.deepEqual(KINDS.map((k) => k.type).sort(), [...server].sort());
});

test('an entry\'s document is built from its form, or refused by field', () => {
  const cases = [
    { name: 'a login', type: 'login', values: { title: ' Exchange ', username: ' me ', password: ' p w ', url: '', folderId: '4', notes: 'n' },
      want: { doc: { title: 'Exchange', fields: { username: 'me', password: 'p w' }, folderId: 4, notes: 'n' } } },
    { name: 'a login without name', type: 'login', values: { title: '  ', password: 'x' }, want: { errors: { title: 'Give the entry a name.' } } },
    { name: 'a login with neither password nor user', type: 'login', values: { title: 'x' }, want: { errors: { password: 'Enter a password or a user name.' } } },
    { name: 'a seed phrase typed numbered over lines', type: 'mnemonic',
      values: { title: 'Cold wallet', words: SEED.split(' ').map((w, i) => `${i + 1}. ${w.toUpperCase()}`).join('\n'), folderId: '' },
      want: { doc: { title: 'Cold wallet', fields: { words: SEED } } } },
    { name: 'a seed phrase of 11 words', type: 'mnemonic', values: { title: 'w', words: SEED.split(' ').slice(1).join(' ') },
      want: { errors: { words: 'A seed phrase has 12, 15, 18, 21 or 24 words; this has 11.' } } },
    { name: 'a note keeps its line breaks', type: 'note', values: { title: 'n', notes: 'a\r\nb' }, want: { doc: { title: 'n', fields: {}, notes: 'a\r\nb' } } },
    { name: 'an unknown kind', type: 'password', values: { title: 'x' }, want: { errors: { type: 'Choose a kind of entry.' } } },
  ];
  for (const c of cases) assert.deepEqual(entryDoc(c.type, c.values), c.want, c.name);
  const { doc } = entryDoc('login', { title: 'a', username: 'u', password: 'p', folderId: '7' });
  assert.deepEqual(entryDoc('login', formValues(doc)), { doc }, 'a document read back into the form builds the same document');
  assert.equal(entrySubtitle('login', doc), 'u');
  assert.equal(entrySubtitle('mnemonic', { fields: { words: SEED } }), 'Seed phrase', 'a secret is never a subtitle');
});

test('seed words are read however they were typed', () => {
  assert.deepEqual(seedWords(' 1) Alpha\n2. beta\t gamma  '), ['alpha', 'beta', 'gamma']);
  assert.deepEqual(seedWords(''), []);
});

test('search matches every word in names, notes and open fields, never in secrets, and keeps trash apart', () => {
  const item = (id, type, doc, deletedAt) => ({ entry: { id, type, ...(deletedAt ? { deletedAt } : {}) }, doc });
  const items = [
    item(1, 'login', { title: 'Binance main', fields: { username: 'alice', password: 'hunter2' }, folderId: 5 }),
    item(2, 'mnemonic', { title: 'Ledger', fields: { words: SEED }, notes: 'in the safe' }),
    item(3, 'login', { title: 'Kraken', fields: { username: 'alice', url: 'kraken.com' } }),
    item(4, 'login', { title: 'Old binance', fields: { username: 'bob' } }, '2024-01-01T00:00:00Z'),
  ];
  const ids = (q, where) => searchEntries(items, q, where).map((x) => x.entry.id);
  const cases = [
    ['', {}, [1, 3, 2]],
    ['BINANCE', {}, [1]],
    ['alice', {}, [1, 3]],
    ['alice kraken.com', {}, [3]],
    ['hunter2', {}, []],
    ['abandon', {}, []],
    ['safe', {}, [2]],
    ['seed phrase', {}, [2]],
    ['alice', { folderId: 5 }, [1]],
    ['binance', { trash: true }, [4]],
  ];
  for (const [q, where, want] of cases) assert.deepEqual(ids(q, where), want, `${q} ${JSON.stringify(where)}`);
});

test('the vault settings are read from the user\'s settings list with their defaults', () => {
  assert.deepEqual(readSettings(null), { lockMinutes: 5, clipboardSeconds: 30, sensitiveSeconds: 60 });
  assert.deepEqual(readSettings([
    { appId: 'brimel_vault', key: 'lock.timeoutMinutes', value: 9, isUserSpecific: false },
    { appId: 'brimel_vault', key: 'lock.timeoutMinutes', value: 2, isUserSpecific: true },
    { appId: 'brimel_vault', key: 'brimel_vault.clipboard.clearSeconds', value: 0, isUserSpecific: true },
    { appId: 'brimel_vault', key: 'lock.sensitiveTimeoutSeconds', value: 15, isUserSpecific: true },
  ]), { lockMinutes: 2, clipboardSeconds: 0, sensitiveSeconds: 15 });
  assert.deepEqual(readSettings([{ key: 'lock.timeoutMinutes', value: -1 }, { key: 'clipboard.clearSeconds', value: '5' }, { key: 'lock.sensitiveTimeoutSeconds', value: 1.5 }]),
    { lockMinutes: 5, clipboardSeconds: 30, sensitiveSeconds: 60 });
});

test('generated passwords have the length and a character of every chosen set, and nothing else', () => {
  const cases = [
    { length: 8, lower: true, upper: false, digits: false, symbols: false },
    { length: 20 },
    { length: 64, lower: false, upper: true, digits: true, symbols: false },
    { length: 128, symbols: true },
  ];
  for (const opts of cases) {
    for (let round = 0; round < 20; round += 1) {
      const pw = generatePassword(opts);
      assert.equal(pw.length, opts.length);
      const chosen = Object.keys(CHARSETS).filter((k) => opts[k] !== false);
      for (const k of chosen) assert.ok([...pw].some((c) => CHARSETS[k].includes(c)), `${k} in ${pw}`);
      const allowed = chosen.map((k) => CHARSETS[k]).join('');
      assert.ok([...pw].every((c) => allowed.includes(c)), pw);
    }
  }
  assert.throws(() => generatePassword({ lower: false, upper: false, digits: false, symbols: false }), /at least one/);
  assert.throws(() => generatePassword({ length: 7 }), /8 to 128/);
});

test('random draws reject the words that would bias the result', () => {
  // Draws below 3 take words under 3 × 1431655765 = 0xFFFFFFFF: that word
  // itself would make 0 likelier, so it is refused and drawn again.
  const words = [0xffffffff, 7];
  const random = (a) => { a[0] = words.shift(); return a; };
  assert.equal(randomBelow(3, random), 1);
  assert.equal(words.length, 0, 'the biased word was drawn again');
});

test('the idle lock fires once after the quiet time, a touch puts it off, and 0 never locks', () => {
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    let locked = 0;
    const lock = idleLock(60000, () => { locked += 1; });
    mock.timers.tick(59000);
    lock.touch();
    mock.timers.tick(59000);
    assert.equal(locked, 0, 'a touch starts the quiet time again');
    mock.timers.tick(1000);
    assert.equal(locked, 1);
    lock.touch();
    mock.timers.tick(120000);
    assert.equal(locked, 1, 'a lock happens once');
    const never = idleLock(0, () => { locked += 1; });
    mock.timers.tick(10 ** 9);
    never.touch();
    const stopped = idleLock(1000, () => { locked += 1; });
    stopped.stop();
    mock.timers.tick(5000);
    assert.equal(locked, 1);
  } finally {
    mock.timers.reset();
  }
});

test('a copied secret is cleared after its time unless something else was copied', async () => {
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    const board = { text: '', readable: true, async writeText(t) { this.text = t; }, async readText() { if (!this.readable) throw new Error('denied'); return this.text; } };
    const settle = () => new Promise((r) => setImmediate(r));
    await copyThenClear('s3cret', 30, board);
    assert.equal(board.text, 's3cret');
    mock.timers.tick(29999);
    await settle();
    assert.equal(board.text, 's3cret');
    mock.timers.tick(1);
    await settle();
    assert.equal(board.text, '', 'cleared after 30 s');

    await copyThenClear('s3cret', 30, board);
    board.text = 'something the user copied';
    mock.timers.tick(30000);
    await settle();
    assert.equal(board.text, 'something the user copied');

    board.readable = false;
    await copyThenClear('s3cret', 5, board);
    mock.timers.tick(5000);
    await settle();
    assert.equal(board.text, '', 'an unreadable clipboard is cleared anyway');

    await copyThenClear('kept', 0, board);
    mock.timers.tick(10 ** 7);
    await settle();
    assert.equal(board.text, 'kept', '0 seconds keeps it');
  } finally {
    mock.timers.reset();
  }
});

test('sizes read as people read them', () => {
  const cases = [[0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [10 * 1024, '10 KB'], [5 * 1024 ** 2 + 1, '5.0 MB'], [3 * 1024 ** 5, '3072 TB']];
  for (const [n, want] of cases) assert.equal(sizeText(n), want, String(n));
});

test('CSV text reads with quotes, doubled quotes, commas and line breaks inside fields', () => {
  assert.deepEqual(parseCsv('a,b\r\n"x, y","say ""hi""\nthere"\n\n3,\n'), [['a', 'b'], ['x, y', 'say "hi"\nthere'], ['3', '']]);
  assert.deepEqual(parseCsv('\uFEFFone'), [['one']]);
  assert.deepEqual(parseCsv(''), []);
});

test('logins are imported from a password manager\'s CSV export, by its column names', () => {
  const csv = [
    'folder,favorite,type,name,notes,login_uri,login_username,login_password',
    ',,login,Kraken,"2FA on",https://kraken.com,alice,"p,w""1"',
    ',,login,,,https://no-name.example,bob,secret2',
    ',,login,,,,,',
  ].join('\n');
  assert.deepEqual(importLogins(csv), {
    docs: [
      { title: 'Kraken', fields: { username: 'alice', password: 'p,w"1', url: 'https://kraken.com' }, notes: '2FA on' },
      { title: 'https://no-name.example', fields: { username: 'bob', password: 'secret2', url: 'https://no-name.example' } },
    ],
    skipped: 1,
    error: '',
  });
  assert.equal(importLogins('').error, 'The file is empty.');
  assert.match(importLogins('a,b\n1,2').error, /must name the columns/);
});

test('a rename sends the vault\'s key material back unchanged, a shared vault\'s from the owner\'s row', () => {
  const personal = { id: 3, name: 'Old', icon: '', isShared: false, kdfSalt: 'c2FsdA==', kdfParams: { m: 8, t: 1, p: 1 }, verifier: 'v', recoveryVerifier: 'rv', wrappedMasterByRecovery: 'wm', sensitiveVerifier: '' };
  assert.deepEqual(renameBody(personal, null, 'New'), { id: 3, name: 'New', icon: 'vault', breachCheckEnabled: false, kdfSalt: 'c2FsdA==', kdfParams: { m: 8, t: 1, p: 1 }, verifier: 'v', recoveryVerifier: 'rv', wrappedMasterByRecovery: 'wm' });
  const shared = { id: 4, name: 'S', icon: 'vault', isShared: true, kdfSalt: null, verifier: '', recoveryVerifier: '', breachCheckEnabled: true };
  const member = { kdfSalt: 'bXNhbHQ=', kdfParams: { m: 16, t: 2, p: 1 }, verifier: 'mv', recoveryVerifier: 'mrv', wrappedVaultKey: 'wk', wrappedVaultKeyByRecovery: 'wkr' };
  assert.deepEqual(renameBody(shared, member, 'T'), { id: 4, name: 'T', icon: 'vault', breachCheckEnabled: true, kdfSalt: 'bXNhbHQ=', kdfParams: { m: 16, t: 2, p: 1 }, verifier: 'mv', recoveryVerifier: 'mrv', wrappedVaultKey: 'wk', wrappedVaultKeyByRecovery: 'wkr' });
});

test('an edit keeps the version it replaces, newest first, up to the limit', () => {
  const v1 = { title: 'Exchange', fields: { username: 'me', password: 'one' }, files: { 9: { name: 'a.txt', type: 'text/plain' } } };
  const v2 = withRevision(v1, { title: 'Exchange', fields: { username: 'me', password: 'two' } }, 't1');
  assert.deepEqual(v2, {
    title: 'Exchange', fields: { username: 'me', password: 'two' }, files: v1.files,
    history: [{ at: 't1', title: 'Exchange', fields: { username: 'me', password: 'one' } }],
  }, 'the attachments stay and the old version is kept without them');
  const v3 = withRevision(v2, { title: 'Exchange', fields: { username: 'me', password: 'three' }, notes: 'n', folderId: 4 }, 't2');
  assert.deepEqual(v3.history.map((h) => [h.at, h.fields.password]), [['t2', 'two'], ['t1', 'one']]);
  assert.equal(v3.history[0].history, undefined, 'a version holds no history of its own');
  assert.deepEqual(withRevision(v3, { title: 'Exchange', fields: { username: 'me', password: 'three' }, notes: 'n', folderId: 4 }, 't3').history, v3.history,
    'a save that changes nothing adds no version');
  let doc = { title: 'x', fields: { password: '0' } };
  for (let i = 1; i <= HISTORY_LIMIT + 3; i += 1) doc = withRevision(doc, { title: 'x', fields: { password: String(i) } }, `t${i}`);
  assert.equal(doc.history.length, HISTORY_LIMIT);
  assert.deepEqual([doc.history[0].fields.password, doc.history[HISTORY_LIMIT - 1].fields.password], [String(HISTORY_LIMIT + 2), '3'], 'the oldest go first');
});

test('restoring a version brings it back and keeps the current one in the history', () => {
  let doc = { title: 'Exchange', fields: { password: 'one' }, files: { 3: { name: 'f' } } };
  doc = withRevision(doc, { title: 'Exchange', fields: { password: 'two' } }, 't1');
  doc = withRevision(doc, { title: 'Renamed', fields: { password: 'three' } }, 't2');
  const back = restoreRevision(doc, 1, 't3');
  assert.deepEqual(back.fields, { password: 'one' });
  assert.equal(back.title, 'Exchange');
  assert.deepEqual(back.files, doc.files);
  assert.deepEqual(back.history.map((h) => [h.at, h.title, h.fields.password]), [['t3', 'Renamed', 'three'], ['t2', 'Exchange', 'two']],
    'the restored version leaves the history; the replaced one joins it');
  for (const bad of [-1, 2, 0.5, '0']) assert.throws(() => restoreRevision(doc, bad, 't'), RangeError, String(bad));
  assert.throws(() => restoreRevision({ title: 'x', fields: {} }, 0, 't'), RangeError);
});

test('a version names what differs from the current entry by its labels', () => {
  const cur = { title: 'A', fields: { username: 'u', password: 'p' }, notes: 'n' };
  const cases = [
    { name: 'the same', version: { title: 'A', fields: { username: 'u', password: 'p' }, notes: 'n' }, want: [] },
    { name: 'a password and the notes', version: { title: 'A', fields: { username: 'u', password: 'q' } }, want: ['Password', 'Notes'] },
    { name: 'a name, a new field and a folder', version: { title: 'B', fields: { username: 'u', password: 'p', url: 'x' }, notes: 'n', folderId: 2 },
      want: ['Name', 'Web address', 'Folder'] },
  ];
  for (const c of cases) assert.deepEqual(versionChanges('login', cur, c.version), c.want, c.name);
});

test('the backup schedule is read with its defaults and saved as the user\'s settings, or refused by field', () => {
  assert.deepEqual(readBackupSettings(null), { enabled: false, intervalHours: '24', keepLastN: '7', includeAttachments: true });
  assert.deepEqual(readBackupSettings([
    { key: 'brimel_vault.vault.backupsEnabled', value: true, isUserSpecific: true },
    { key: 'vault.backupIntervalHours', value: 6 },
    { key: 'vault.backupKeepLastN', value: 'x' },
    { key: 'vault.backupIncludeAttachments', value: false },
  ]), { enabled: true, intervalHours: '6', keepLastN: '7', includeAttachments: false });
  assert.deepEqual(backupSettingsBody({ enabled: true, intervalHours: ' 12 ', keepLastN: '0', includeAttachments: false }).entries, [
    { appId: 'brimel_vault', key: 'vault.backupsEnabled', value: true, type: 'bool', scope: 'user' },
    { appId: 'brimel_vault', key: 'vault.backupIntervalHours', value: 12, type: 'int', scope: 'user' },
    { appId: 'brimel_vault', key: 'vault.backupKeepLastN', value: 0, type: 'int', scope: 'user' },
    { appId: 'brimel_vault', key: 'vault.backupIncludeAttachments', value: false, type: 'bool', scope: 'user' },
  ]);
  const cases = [
    { values: { intervalHours: '0', keepLastN: '1' }, want: { intervalHours: 'Enter a whole number of hours from 1 to 8760.' } },
    { values: { intervalHours: '1.5', keepLastN: '-1' }, want: { intervalHours: 'Enter a whole number of hours from 1 to 8760.', keepLastN: 'Enter a whole number from 0 (keep all) to 1000.' } },
    { values: { intervalHours: '8761', keepLastN: '1001' }, want: { intervalHours: 'Enter a whole number of hours from 1 to 8760.', keepLastN: 'Enter a whole number from 0 (keep all) to 1000.' } },
    { values: { intervalHours: '', keepLastN: '3' }, want: { intervalHours: 'Enter a whole number of hours from 1 to 8760.' } },
  ];
  for (const c of cases) assert.deepEqual(backupSettingsBody(c.values), { errors: c.want }, JSON.stringify(c.values));
});

/** A ustar archive of { name, text } files, laid out as a standard tar writer does. */
function tar(files) {
  const blocks = [];
  for (const f of files) {
    const data = Buffer.from(f.text);
    const h = Buffer.alloc(512);
    h.write(f.name, 0);
    h.write('0000600\0', 100);
    h.write('0000000\0', 108);
    h.write('0000000\0', 116);
    h.write(`${data.length.toString(8).padStart(11, '0')}\0`, 124);
    h.write('14000000000\0', 136);
    h.write('        ', 148);
    h.write(f.type || '0', 156);
    h.write('ustar\0' + '00', 257);
    let sum = 0;
    for (const b of h) sum += b;
    h.write(`${sum.toString(8).padStart(6, '0')}\0 `, 148);
    blocks.push(h, data, Buffer.alloc((512 - (data.length % 512)) % 512));
  }
  blocks.push(Buffer.alloc(1024));
  return new Uint8Array(Buffer.concat(blocks));
}

const MANIFEST = { format: 'brimel-vault-backup', version: 2, vault: { id: 3 }, entries: [{ id: 1 }], folders: null, attachmentsIncluded: true };

test('a backup archive is read to its manifest and files', () => {
  const bytes = tar([{ name: 'manifest.json', text: JSON.stringify(MANIFEST) }, { name: 'attachments/ab-12', text: 'x'.repeat(700) }]);
  const files = readTar(bytes);
  assert.deepEqual(files.map((f) => [f.name, f.data.length]), [['manifest.json', JSON.stringify(MANIFEST).length], ['attachments/ab-12', 700]]);
  assert.deepEqual(readBackup(bytes), { ...MANIFEST, folders: [] }, 'a null list reads as empty');
  assert.deepEqual(readTar(tar([{ name: 'dir/', text: '', type: '5' }, { name: 'a', text: 'b' }])).map((f) => f.name), ['a'], 'only regular files');
});

test('a file that is not a backup is refused with a sentence', () => {
  const good = tar([{ name: 'manifest.json', text: JSON.stringify(MANIFEST) }]);
  const damaged = good.slice();
  damaged[10] ^= 1;
  const cases = [
    { name: 'a damaged header', bytes: damaged, want: /damaged archive header/ },
    { name: 'cut short', bytes: good.slice(0, 600), want: /cut short/ },
    { name: 'no manifest', bytes: tar([{ name: 'other.json', text: '{}' }]), want: /no manifest/ },
    { name: 'a manifest that is not JSON', bytes: tar([{ name: 'manifest.json', text: '{' }]), want: /not JSON/ },
    { name: 'another format', bytes: tar([{ name: 'manifest.json', text: JSON.stringify({ ...MANIFEST, format: 'x' }) }]), want: /: The file is not a vault backup\.$/ },
    { name: 'another version', bytes: tar([{ name: 'manifest.json', text: JSON.stringify({ ...MANIFEST, version: 3 }) }]), want: /version \(3\)/ },
    { name: 'empty', bytes: new Uint8Array(0), want: /no manifest/ },
  ];
  for (const c of cases) assert.throws(() => readBackup(c.bytes), c.want, c.name);
});

test('a restore adds back what the vault no longer has, entries into their folders', () => {
  const archived = {
    folders: [{ rec: { id: 10 }, doc: { name: 'Kept' } }, { rec: { id: 11 }, doc: { name: 'Gone' } }, { rec: { id: 12 }, doc: { name: 'Renumbered' } }],
    entries: [1, 2, 3, 4].map((id) => ({ rec: { id, type: 'login' }, doc: { title: `e${id}`, fields: { password: `p${id}` } } })),
  };
  const current = {
    items: [
      { entry: { id: 2, type: 'login', deletedAt: 'x' }, doc: { title: 'changed', fields: {} } },
      { entry: { id: 40, type: 'login' }, doc: { title: 'e4', fields: { password: 'p4' } } },
      { entry: { id: 41, type: 'note' }, doc: { title: 'e3', fields: { password: 'p3' } } },
    ],
    folders: [{ folder: { id: 10 }, doc: { name: 'Kept' } }, { folder: { id: 20 }, doc: { name: 'Renumbered' } }],
  };
  const plan = restorePlan(archived, current);
  assert.deepEqual(plan.folders.map((f) => f.rec.id), [11]);
  assert.deepEqual([...plan.folderFor], [[10, 10], [12, 20]], 'a folder is found by its ID or its name');
  assert.deepEqual(plan.entries.map((e) => e.rec.id), [1, 3],
    'an entry in the trash is still there, and so is one restored before under a new ID; another kind is another entry');
  const folderFor = new Map([[10, 10], [11, 99]]);
  const cases = [
    { doc: { title: 'a', folderId: 10, files: { 5: {} } }, want: { title: 'a', folderId: 10 } },
    { doc: { title: 'b', folderId: 11, history: [] }, want: { title: 'b', folderId: 99, history: [] } },
    { doc: { title: 'c', folderId: 12 }, want: { title: 'c' } },
    { doc: { title: 'd' }, want: { title: 'd' } },
  ];
  for (const c of cases) assert.deepEqual(rehome(c.doc, folderFor), c.want, c.doc.title);
});
