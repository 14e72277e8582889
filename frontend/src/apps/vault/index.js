// The vault's pages: the user's vaults, a new vault (its master password,
// and the recovery key shown once) and joining a shared vault by its
// invitation code; a vault's page, locked until its master password (or
// recovery key) opens it, with its entries of every kind, folders, search,
// the clipboard that clears, the password generator, the trash, attachments,
// earlier versions of an entry, sensitive entries that hide again sooner,
// an import of logins, the members of a shared vault, paired phones that
// unlock it, the backups (made, scheduled, restored), renaming and
// deleting. Keys and plain texts stay in this tab: everything the routes
// receive is sealed by crypto.js first. An open vault locks itself after the
// user's idle time, on the Lock button, when its access ends and when the
// tab's user signs out or changes.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html, signal } from '../../ui/html.js';
import { ConfirmButton, Dialog, EmptyState, JobProgress } from '../../ui/components.js';
import { failureText, onSignedOut } from '../../shell/api.js';
import { formatDateTime } from '../../shell/formats.js';
import * as api from './client.js';
import * as vc from './crypto.js';

// ---- open vaults, kept in this tab only ----

/**
 * vault ID -> { key, sensitiveKey, vault, items: [{ entry, doc, sensitive }], folders: [{ folder, doc }],
 * unreadable, hidden }: `sensitiveKey` is null while the sensitive tier is locked, and `hidden` counts
 * the records it would open.
 */
const opened = new Map();
/** Bumped whenever a vault opens, locks or is read again, so pages follow. */
const openVersion = signal(0);
const prefs = { lockMinutes: 5, clipboardSeconds: 30, sensitiveSeconds: 60, loaded: false };
let idle = null;
/** vault ID -> the idle lock of its open sensitive tier. */
const sensitiveIdle = new Map();
/** The user whose vaults are open: another user in this tab finds them all locked. */
let openedFor = null;
const ACTIVITY = ['pointerdown', 'keydown', 'wheel', 'touchstart'];
const onActivity = () => { if (idle) idle.touch(); sensitiveIdle.forEach((l) => l.touch()); };

let currentUser = null;
/** Every page calls this first: a change of user locks what the last one opened. */
function followUser(page) {
  currentUser = page.user ? page.user.id : null;
  if (opened.size && openedFor !== currentUser) lockVaults();
}
onSignedOut(() => { if (opened.size) lockVaults(); });

async function loadPrefs() {
  if (prefs.loaded) return;
  const r = await api.vaultSettings();
  if (r.ok) Object.assign(prefs, api.readSettings(r.data), { loaded: true });
}

/** Drops the keys and plain texts of one vault, or of every vault. */
function lockVaults(id) {
  for (const [vid, l] of sensitiveIdle) if (id === undefined || vid === id) { l.stop(); sensitiveIdle.delete(vid); }
  if (id === undefined) opened.clear(); else opened.delete(id);
  if (!opened.size) { openedFor = null; prefs.loaded = false; }
  if (!opened.size) {
    if (idle) idle.stop();
    idle = null;
    ACTIVITY.forEach((e) => document.removeEventListener(e, onActivity, true));
  }
  openVersion.value += 1;
}

/** The key material of a vault's sensitive tier: the vault row's, or the caller's member row in a shared vault. */
const tierKeys = (state) => (state.vault.isShared ? state.member : state.vault);

/**
 * Drops the sensitive tier's key and the entries it opened; the vault stays
 * open and they come back when the master password is entered again.
 */
function lockSensitive(id) {
  const l = sensitiveIdle.get(id);
  if (l) { l.stop(); sensitiveIdle.delete(id); }
  const cur = opened.get(id);
  if (!cur || !cur.sensitiveKey) return;
  const shown = cur.items.filter((x) => !x.sensitive);
  opened.set(id, { ...cur, sensitiveKey: null, items: shown, hidden: cur.hidden + cur.items.length - shown.length });
  openVersion.value += 1;
}

function keepOpen(id, state) {
  if (!opened.size) openedFor = currentUser;
  opened.set(id, state);
  if (state.sensitiveKey && !sensitiveIdle.has(id) && prefs.sensitiveSeconds > 0) {
    sensitiveIdle.set(id, api.idleLock(prefs.sensitiveSeconds * 1000, () => { sensitiveIdle.delete(id); lockSensitive(id); }));
  }
  if (!idle) {
    idle = api.idleLock(prefs.lockMinutes * 60000, () => { idle = null; lockVaults(); });
    ACTIVITY.forEach((e) => document.addEventListener(e, onActivity, true));
  }
  openVersion.value += 1;
}

/**
 * Reads a vault again and opens what changed: a record whose sealed text
 * is the same as before keeps its opened document. A record the vault key
 * does not open is a sensitive one when `sensitiveKey` opens it; while the
 * tier is locked it is counted as hidden.
 */
async function readVault(id, key, before, sensitiveKey = before ? before.sensitiveKey : null) {
  const r = await api.syncVault(id);
  if (!r.ok) return { error: failureText(r), code: r.code };
  const old = new Map((before ? before.items : []).map((x) => [x.entry.id, x]));
  const oldFolders = new Map((before ? before.folders : []).map((x) => [x.folder.id, x]));
  let unreadable = 0;
  let hidden = 0;
  const tier = vc.hasSensitiveTier(r.data.vault && r.data.vault.isShared ? r.data.member : r.data.vault);
  const attempt = async (k, rec) => { try { return await vc.openRecord(k, rec); } catch (e) { if (e instanceof vc.WrongKeyError) return null; throw e; } };
  const open = async (rec, prev) => {
    if (prev && prev.sealed === rec.ciphertext && prev.dek === rec.wrappedDek) return { doc: prev.doc, sensitive: prev.sensitive };
    const doc = await attempt(key, rec);
    if (doc) return { doc, sensitive: false };
    const hers = sensitiveKey ? await attempt(sensitiveKey, rec) : null;
    if (hers) return { doc: hers, sensitive: true };
    if (tier && !sensitiveKey) hidden += 1; else unreadable += 1;
    return null;
  };
  const items = (await Promise.all((r.data.entries || []).map(async (entry) => {
    const prev = old.get(entry.id);
    const got = await open(entry, prev && { sealed: prev.entry.ciphertext, dek: prev.entry.wrappedDek, doc: prev.doc, sensitive: prev.sensitive });
    return got ? { entry, doc: got.doc, sensitive: got.sensitive } : null;
  }))).filter(Boolean);
  const folders = (await Promise.all((r.data.folders || []).map(async (folder) => {
    const prev = oldFolders.get(folder.id);
    const got = await open(folder, prev && { sealed: prev.folder.ciphertext, dek: prev.folder.wrappedDek, doc: prev.doc, sensitive: false });
    return got ? { folder, doc: got.doc } : null;
  }))).filter(Boolean).sort((a, b) => String(a.doc.name).localeCompare(String(b.doc.name)));
  return { state: { key, sensitiveKey, opening: !!(before && before.opening), vault: r.data.vault, member: r.data.member || null, members: r.data.members || [], items, folders, unreadable, hidden } };
}

/** The key that seals an entry: the sensitive tier's for a sensitive one. */
const keyFor = (state, item) => (item && item.sensitive ? state.sensitiveKey : state.key);

// ---- small parts of the pages ----

const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

function Status({ status }) {
  if (!status || !status.text) return null;
  return html`<p class=${`form-status ${status.fail ? 'fail' : 'ok'}`} role=${status.fail ? 'alert' : 'status'}>${status.text}</p>`;
}

function FieldError({ id, text }) {
  return text ? html`<p class="field-error" id=${id}>${text}</p>` : null;
}

/** A labelled text input or text area whose error sits beside it. */
function TextField({ id, label, value, onInput, error, hint, type = 'text', multiline, autocomplete = 'off', children }) {
  const described = [hint ? `${id}-hint` : null, error ? `${id}-error` : null].filter(Boolean).join(' ') || undefined;
  const common = {
    id, value, autocomplete, spellcheck: false, 'aria-invalid': error ? 'true' : 'false', 'aria-describedby': described,
    onInput: (e) => onInput(e.currentTarget.value),
  };
  return html`<div class="field">
    <label for=${id}>${label}</label>
    ${multiline ? html`<textarea rows="4" ...${common}></textarea>` : html`<div class="row"><input type=${type} ...${common} />${children}</div>`}
    ${hint ? html`<p class="hint" id=${`${id}-hint`}>${hint}</p>` : null}
    <${FieldError} id=${`${id}-error`} text=${error} />
  </div>`;
}

/** A secret's input, masked until shown. */
function SecretField(props) {
  const [shown, setShown] = useState(false);
  return html`<${TextField} ...${props} type=${shown ? 'text' : 'password'} autocomplete="new-password">
    <button type="button" aria-label=${`${shown ? 'Hide' : 'Show'} ${props.label}`} onClick=${() => setShown((s) => !s)}>${shown ? 'Hide' : 'Show'}</button>
    ${props.children}
  <//>`;
}

/** The clipboard's answer as a status line. */
async function copySecret(text, entryId) {
  try {
    await api.copyThenClear(text, prefs.clipboardSeconds);
  } catch {
    return { fail: true, text: 'Copying is not allowed here; show the value and select it instead.' };
  }
  if (entryId) api.touchEntry(entryId);
  return { text: prefs.clipboardSeconds > 0 ? `Copied. The clipboard is cleared in ${prefs.clipboardSeconds} s.` : 'Copied.' };
}

// ---- the password generator ----

function Generator({ onUse, onClose }) {
  const [opts, setOpts] = useState({ length: '20', lower: true, upper: true, digits: true, symbols: true });
  const [value, setValue] = useState('');
  const [status, setStatus] = useState(null);
  const make = (o) => {
    try {
      setValue(api.generatePassword({ ...o, length: Number(o.length) }));
      setStatus(null);
    } catch (e) {
      setValue('');
      setStatus({ fail: true, text: e.message });
    }
  };
  useEffect(() => make(opts), []);
  const set = (name, v) => { const o = { ...opts, [name]: v }; setOpts(o); make(o); };
  return html`<${Dialog} title="Password generator" onClose=${onClose}>
    <div class="stack">
      <div class="field">
        <label for="vg-length">Length (8 to 128)</label>
        <input id="vg-length" type="number" min="8" max="128" value=${opts.length} onInput=${(e) => set('length', e.currentTarget.value)} />
      </div>
      <fieldset class="row">
        <legend>Characters</legend>
        ${[['lower', 'Lower case'], ['upper', 'Upper case'], ['digits', 'Digits'], ['symbols', 'Symbols']].map(([k, label]) => html`
          <label class="field check"><input type="checkbox" checked=${opts[k]} onChange=${(e) => set(k, e.currentTarget.checked)} /> ${label}</label>`)}
      </fieldset>
      <p><span role="group" aria-label="Generated password"><code class="secret">${value}</code></span></p>
      <${Status} status=${status} />
      <div class="row">
        <button type="button" onClick=${() => make(opts)}>Generate again</button>
        <button type="button" disabled=${!value} onClick=${async () => setStatus(await copySecret(value))}>Copy</button>
        ${onUse ? html`<button type="button" disabled=${!value} onClick=${() => onUse(value)}>Use this password</button>` : null}
      </div>
    </div>
  <//>`;
}

// ---- the vault list and a new vault ----

function RecoveryKey({ name, recoveryKey, onDone }) {
  const [kept, setKept] = useState(false);
  const [status, setStatus] = useState(null);
  return html`<section class="card stack" aria-labelledby="vr-title">
    <h2 id="vr-title">The recovery key of ${name}</h2>
    <p>This key opens the vault when the master password is lost. It is shown only now and is stored nowhere: write it down or keep it in a safe place.</p>
    <p><span role="group" aria-label="Recovery key"><code class="secret">${recoveryKey}</code></span></p>
    <div class="row"><button type="button" onClick=${async () => setStatus(await copySecret(recoveryKey))}>Copy the recovery key</button></div>
    <${Status} status=${status} />
    <label class="field check"><input type="checkbox" checked=${kept} onChange=${(e) => setKept(e.currentTarget.checked)} /> I have stored the recovery key</label>
    <div class="row"><button type="button" disabled=${!kept} onClick=${onDone}>Open the vault</button></div>
  </section>`;
}

const MIN_PASSWORD = 10;

function NewVault({ onCreated }) {
  const [values, setValues] = useState({ name: '', password: '', repeat: '' });
  const [shared, setShared] = useState(false);
  const [errors, setErrors] = useState({});
  const [general, setGeneral] = useState('');
  const [busy, setBusy] = useState(false);
  const set = (k) => (v) => { setValues((o) => ({ ...o, [k]: v })); setErrors((o) => ({ ...o, [k]: '' })); };
  const submit = async (ev) => {
    ev.preventDefault();
    const e = {};
    const name = values.name.trim();
    if (!name) e.name = 'Give the vault a name.';
    else if (name.length > 100) e.name = 'Use at most 100 characters.';
    if (values.password.length < MIN_PASSWORD) e.password = `Use at least ${MIN_PASSWORD} characters; a long phrase is best.`;
    else if (values.repeat !== values.password) e.repeat = 'The two passwords differ.';
    setErrors(e);
    setGeneral('');
    if (Object.keys(e).length) return;
    setBusy(true);
    try {
      const keys = shared ? await vc.newSharedVaultKeys(values.password) : await vc.newVaultKeys(values.password);
      const r = await api.createVault({ name, ...keys.fields }, shared);
      if (!r.ok) {
        const text = failureText(r);
        if (Array.isArray(r.data) && r.data.some((f) => f && /name/i.test(f.field))) setErrors({ name: text }); else setGeneral(text);
        return;
      }
      setValues({ name: '', password: '', repeat: '' });
      onCreated(r.data, keys);
    } finally {
      setBusy(false);
    }
  };
  return html`<section class="card" aria-labelledby="vn-title">
    <h2 id="vn-title">New vault</h2>
    <form class="stack" aria-label="New vault" onSubmit=${submit} noValidate>
      <${TextField} id="vn-name" label="Name" value=${values.name} onInput=${set('name')} error=${errors.name} />
      <${SecretField} id="vn-password" label="Master password" value=${values.password} onInput=${set('password')} error=${errors.password}
        hint="It never leaves this browser: nobody, not even the server's administrator, can open the vault or reset this password." />
      <${SecretField} id="vn-repeat" label="Repeat the master password" value=${values.repeat} onInput=${set('repeat')} error=${errors.repeat} />
      <label class="field check"><input type="checkbox" checked=${shared} onChange=${(e) => setShared(e.currentTarget.checked)} /> Shared: other users can be invited, each opening it with a password of their own</label>
      ${general ? html`<p class="form-status fail" role="alert">${general}</p>` : null}
      <div class="row"><button type="submit" disabled=${busy}>${busy ? 'Making the keys…' : 'Create vault'}</button></div>
    </form>
  </section>`;
}

function AcceptInvite({ onJoined }) {
  const [values, setValues] = useState({ code: '', password: '', repeat: '' });
  const [errors, setErrors] = useState({});
  const [busy, setBusy] = useState(false);
  const set = (k) => (v) => { setValues((o) => ({ ...o, [k]: v })); setErrors((o) => ({ ...o, [k]: '' })); };
  const submit = async (ev) => {
    ev.preventDefault();
    const e = {};
    let parts = null;
    try { parts = vc.splitInviteCode(values.code); } catch (err) { e.code = err.message; }
    if (values.password.length < MIN_PASSWORD) e.password = `Use at least ${MIN_PASSWORD} characters; a long phrase is best.`;
    else if (values.repeat !== values.password) e.repeat = 'The two passwords differ.';
    setErrors(e);
    if (Object.keys(e).length) return;
    setBusy(true);
    try {
      const first = await api.acceptInvite(parts.claim);
      if (!first.ok) { setErrors({ code: failureText(first) }); return; }
      let keys;
      try {
        keys = await vc.acceptInviteKeys(values.code, first.data.wrappedVaultKeyInvite, values.password);
      } catch (err) {
        if (!(err instanceof vc.WrongKeyError)) throw err;
        setErrors({ code: 'This code does not open the invitation: check it with the person who sent it.' });
        return;
      }
      const r = await api.acceptInvite(parts.claim, keys.fields, first.data.vaultId);
      if (!r.ok) { setErrors({ code: failureText(r) }); return; }
      setValues({ code: '', password: '', repeat: '' });
      onJoined({ id: first.data.vaultId, name: first.data.vaultName }, keys);
    } finally {
      setBusy(false);
    }
  };
  return html`<section class="card" aria-labelledby="va-title">
    <h2 id="va-title">Join a shared vault</h2>
    <form class="stack" aria-label="Join a shared vault" onSubmit=${submit} noValidate>
      <${TextField} id="va-code" label="Invitation code" value=${values.code} onInput=${set('code')} error=${errors.code}
        hint="The code the vault's owner gave you. Its second half never reaches the server." />
      <${SecretField} id="va-password" label="Your master password for this vault" value=${values.password} onInput=${set('password')} error=${errors.password} />
      <${SecretField} id="va-repeat" label="Repeat your master password" value=${values.repeat} onInput=${set('repeat')} error=${errors.repeat} />
      <div class="row"><button type="submit" disabled=${busy}>${busy ? 'Joining…' : 'Join the vault'}</button></div>
    </form>
  </section>`;
}

/** The palette's commands that act inside a vault. */
const VAULT_COMMANDS = ['unlock', 'new', 'search'];

function VaultsPage({ page, query }) {
  followUser(page);
  const [list, setList] = useState(null);
  const [error, setError] = useState('');
  const [fresh, setFresh] = useState(null);
  const command = query ? query.get('command') : null;
  const [generator, setGenerator] = useState(command === 'generator');
  const load = async () => {
    const r = await api.listVaults();
    if (r.ok) { setList(Array.isArray(r.data) ? r.data : []); setError(''); } else { setList((o) => o || []); setError(failureText(r)); }
    // A command for a vault goes to the open vault, or else the first one.
    if (r.ok && VAULT_COMMANDS.includes(command) && r.data && r.data.length) {
      const target = r.data.find((v) => opened.has(v.id)) || r.data[0];
      page.navigate(`/views/vault/vault/${target.id}?command=${command}`);
    }
  };
  useEffect(() => { if (command === 'settings') page.navigate('/views/settings'); }, [command]);
  useEffect(() => { page.setTitle('Vault'); load(); }, []);
  // A new vault, or one joined through an invitation: open, and its
  // recovery key shown once.
  const created = async (vault, keys) => {
    await loadPrefs();
    const r = await readVault(vault.id, keys.vaultKey, null);
    keepOpen(vault.id, r.state || { key: keys.vaultKey, sensitiveKey: null, vault, member: null, members: [], items: [], folders: [], unreadable: 0, hidden: 0 });
    setFresh({ vault, recoveryKey: keys.recoveryKey });
    load();
  };
  openVersion.value; // follow locks
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">Vault</h1>
    <p class="meta">Passwords, seed phrases and keys, encrypted in this browser before they are stored.</p>
    ${error ? html`<p class="form-status fail" role="alert">${error}</p>` : null}
    ${fresh ? html`<${RecoveryKey} name=${fresh.vault.name} recoveryKey=${fresh.recoveryKey} onDone=${() => page.navigate(`/views/vault/vault/${fresh.vault.id}`)} />` : null}
    ${list === null ? html`<p class="meta" role="status">Loading…</p>` : null}
    ${list && !list.length ? html`<${EmptyState} title="No vault yet">Create a vault below: choose its name and a master password. The page then shows its recovery key once.<//>` : null}
    ${list && list.length ? html`<section class="card" aria-labelledby="vl-title">
      <h2 id="vl-title">Your vaults</h2>
      <ul class="plain stack" aria-label="Vaults">
        ${list.map((v) => html`<li>
          <a href=${`/views/vault/vault/${v.id}`} data-route="">${v.name}</a>
          <span class="meta"> · ${v.role === 'member' ? 'shared with you' : v.isShared ? `shared, ${v.memberCount} members` : 'personal'} · ${opened.has(v.id) ? 'open' : 'locked'}</span>
        </li>`)}
      </ul>
    </section>` : null}
    ${!fresh ? html`<${NewVault} onCreated=${created} /><${AcceptInvite} onJoined=${created} />` : null}
    <div class="row"><button type="button" onClick=${() => setGenerator(true)}>Password generator</button></div>
    ${generator ? html`<${Generator} onClose=${() => setGenerator(false)} />` : null}
  </div>`;
}

// ---- a locked vault ----

function UnlockForm({ vault, unlock, onOpen }) {
  const [mode, setMode] = useState('password');
  const [secret, setSecret] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const submit = async (ev) => {
    ev.preventDefault();
    if (!secret) { setError(mode === 'password' ? 'Enter the master password.' : 'Enter the recovery key.'); return; }
    setBusy(true);
    setError('');
    try {
      const keys = await unlock(mode, secret);
      setSecret('');
      await onOpen(keys);
    } catch (e) {
      if (!(e instanceof vc.WrongKeyError)) throw e;
      setError(`${e.message} Nothing was opened.`);
    } finally {
      setBusy(false);
    }
  };
  const other = mode === 'password' ? 'recovery' : 'password';
  return html`<section class="card" aria-labelledby="vu-title">
    <h2 id="vu-title">${vault.name} is locked</h2>
    <form class="stack" aria-label="Unlock the vault" onSubmit=${submit} noValidate>
      ${mode === 'password'
        ? html`<${SecretField} id="vu-password" label="Master password" value=${secret} onInput=${(v) => { setSecret(v); setError(''); }} error=${error} />`
        : html`<${TextField} id="vu-recovery" label="Recovery key" value=${secret} onInput=${(v) => { setSecret(v); setError(''); }} error=${error}
            hint="52 letters and digits in groups of five, as shown when the vault was made." />`}
      <div class="row">
        <button type="submit" disabled=${busy}>${busy ? 'Opening…' : 'Unlock'}</button>
        <button type="button" onClick=${() => { setMode(other); setSecret(''); setError(''); }}>${other === 'recovery' ? 'Use the recovery key' : 'Use the master password'}</button>
      </div>
    </form>
  </section>`;
}

// ---- an open vault ----

const emptyValues = () => ({ title: '', folderId: '', notes: '' });

function EntryForm({ state, item, onSaved, onCancel }) {
  const [type, setType] = useState(item ? item.entry.type : 'login');
  const [values, setValues] = useState(item ? api.formValues(item.doc) : emptyValues());
  const [errors, setErrors] = useState({});
  const [general, setGeneral] = useState('');
  const [busy, setBusy] = useState(false);
  const [generateFor, setGenerateFor] = useState('');
  const [sensitive, setSensitive] = useState(!!(item && item.sensitive));
  const kind = api.kindOf(type);
  const set = (k) => (v) => { setValues((o) => ({ ...o, [k]: v })); setErrors((o) => ({ ...o, [k]: '' })); };
  const submit = async (ev) => {
    ev.preventDefault();
    const built = api.entryDoc(type, values);
    if (built.errors) { setErrors(built.errors); setGeneral(''); return; }
    if (sensitive && !state.sensitiveKey) { setGeneral('The sensitive entries locked meanwhile: open them again, then save.'); return; }
    setBusy(true);
    try {
      // An edit keeps the version it replaces (and the attachments' names).
      const doc = item ? api.withRevision(item.doc, built.doc, item.entry.revisionDate) : built.doc;
      const sealed = await vc.sealRecord(sensitive ? state.sensitiveKey : state.key, doc);
      const r = item ? await api.updateEntry(item.entry.id, type, sealed, item.entry.revisionDate) : await api.createEntry(state.vault.id, type, sealed);
      if (r.ok) { onSaved(r.data, item ? 'Entry saved.' : 'Entry added.'); return; }
      if (r.code === api.CONFLICT) setGeneral('This entry was changed elsewhere since it was opened. Close the form to see the newer version, then make your change again.');
      else setGeneral(failureText(r));
    } finally {
      setBusy(false);
    }
  };
  const id = (name) => `ve-${name}`;
  return html`<section class="card" aria-labelledby="ve-heading">
    <h2 id="ve-heading">${item ? `Edit ${item.doc.title}` : 'New entry'}</h2>
    <form class="stack" aria-label=${item ? 'Edit entry' : 'New entry'} onSubmit=${submit} noValidate>
      ${item ? null : html`<div class="field">
        <label for="ve-type">Kind</label>
        <select id="ve-type" value=${type} onChange=${(e) => { setType(e.currentTarget.value); setErrors({}); }}>
          ${api.KINDS.map((k) => html`<option value=${k.type}>${k.label}</option>`)}
        </select>
      </div>`}
      <${TextField} id=${id('title')} label="Name" value=${values.title} onInput=${set('title')} error=${errors.title} />
      ${kind.fields.map((f) => (f.secret && !f.multiline
        ? html`<${SecretField} id=${id(f.name)} label=${f.label} value=${values[f.name] || ''} onInput=${set(f.name)} error=${errors[f.name]}>
            ${f.generate ? html`<button type="button" onClick=${() => setGenerateFor(f.name)}>Generate</button>` : null}
          <//>`
        : html`<${TextField} id=${id(f.name)} label=${f.label} value=${values[f.name] || ''} onInput=${set(f.name)} error=${errors[f.name]} multiline=${f.multiline} />`))}
      <div class="field">
        <label for="ve-folder">Folder</label>
        <select id="ve-folder" value=${values.folderId} onChange=${(e) => set('folderId')(e.currentTarget.value)}>
          <option value="">No folder</option>
          ${state.folders.filter((f) => !f.folder.deletedAt).map((f) => html`<option value=${String(f.folder.id)}>${f.doc.name}</option>`)}
        </select>
      </div>
      <${TextField} id=${id('notes')} label="Notes" value=${values.notes} onInput=${set('notes')} multiline=${true} />
      ${state.sensitiveKey || sensitive ? html`<label class="field check"><input type="checkbox" checked=${sensitive} onChange=${(e) => setSensitive(e.currentTarget.checked)} />
        Sensitive: hidden again after ${prefs.sensitiveSeconds > 0 ? `${prefs.sensitiveSeconds} s` : 'the vault locks'} without use, until the master password is entered</label>` : null}
      ${general ? html`<p class="form-status fail" role="alert">${general}</p>` : null}
      <div class="row">
        <button type="submit" disabled=${busy}>${busy ? 'Encrypting…' : 'Save entry'}</button>
        <button type="button" onClick=${onCancel}>Cancel</button>
      </div>
    </form>
    ${generateFor ? html`<${Generator} onClose=${() => setGenerateFor('')} onUse=${(v) => { set(generateFor)(v); setGenerateFor(''); }} />` : null}
  </section>`;
}

/** A text of several lines as lines that wrap at the page's width (a phone's too). */
function Lines({ text, label, secret }) {
  const lines = String(text).split(/\r?\n/);
  return html`<span class=${secret ? 'secret' : undefined} aria-label=${label} role=${label ? 'group' : undefined}>${lines.map((l, i) => html`${i ? html`<br />` : null}${l}`)}</span>`;
}

function SecretValue({ label, value, entryId, multiline }) {
  const [shown, setShown] = useState(false);
  const [status, setStatus] = useState(null);
  useEffect(() => { setShown(false); setStatus(null); }, [value]);
  return html`<dd>
    ${shown ? (multiline ? html`<${Lines} text=${value} label=${label} secret=${true} />` : html`<span role="group" aria-label=${label}><code class="secret">${value}</code></span>`) : html`<span role="img" aria-label=${`${label} hidden`}>••••••••</span>`}
    <span class="row">
      <button type="button" aria-label=${`${shown ? 'Hide' : 'Show'} ${label}`} onClick=${() => { setShown((s) => !s); if (!shown && entryId) api.touchEntry(entryId); }}>${shown ? 'Hide' : 'Show'}</button>
      <button type="button" aria-label=${`Copy ${label}`} onClick=${async () => setStatus(await copySecret(value, entryId))}>Copy</button>
    </span>
    <${Status} status=${status} />
  </dd>`;
}

/** The largest sealed attachment the server takes, in KB (from the vault list). */
const limits = { attachmentMaxKB: 10240 };

/** Saves bytes as a file of the user's, through a link the page clicks. */
function saveFile(name, type, bytes) {
  const url = URL.createObjectURL(new Blob([bytes], { type: type || 'application/octet-stream' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

/**
 * An entry's attachments: each file sealed here under a data key of its
 * own, sent with progress, and opened here again on download. Their names
 * are kept in the entry's sealed document too, so the list can show them.
 */
function Attachments({ state, item, onChanged }) {
  const [list, setList] = useState(null);
  const [progress, setProgress] = useState(null);
  const [status, setStatus] = useState(null);
  const job = useRef(null);
  const files = item.doc.files || {};
  const load = async () => {
    const r = await api.listAttachments(item.entry.id);
    if (r.ok) setList(Array.isArray(r.data) ? r.data : []); else { setList((o) => o || []); setStatus({ fail: true, text: failureText(r) }); }
  };
  useEffect(() => { load(); }, [item.entry.id]);
  const choose = async (ev) => {
    const input = ev.currentTarget;
    const f = input.files && input.files[0];
    if (!f) return;
    setStatus(null);
    const bytes = new Uint8Array(await f.arrayBuffer());
    const sealed = await vc.sealBlob(keyFor(state, item), vc.packFile(f.name, f.type, bytes));
    bytes.fill(0);
    const sealedKB = Math.ceil((sealed.ciphertext.length * 3) / 4 / 1024);
    if (sealedKB > limits.attachmentMaxKB) { input.value = ''; setStatus({ fail: true, text: `The file is too large: an attachment may be at most ${limits.attachmentMaxKB} KB once encrypted.` }); return; }
    setProgress(0);
    job.current = api.uploadAttachment({ entryId: item.entry.id, ...sealed }, setProgress);
    const r = await job.current.promise;
    job.current = null;
    setProgress(null);
    input.value = '';
    if (!r.ok) { setStatus({ fail: true, text: failureText(r) }); return; }
    // The name goes into the entry's sealed document as well.
    const doc = { ...item.doc, files: { ...files, [r.data.id]: { name: f.name, type: f.type } } };
    const u = await api.updateEntry(item.entry.id, item.entry.type, await vc.sealRecord(keyFor(state, item), doc));
    setStatus(u.ok ? { text: `${f.name} is attached.` } : { fail: true, text: failureText(u) });
    await load();
    onChanged();
  };
  const download = async (a) => {
    const r = await api.getAttachment(a.id);
    if (!r.ok) { setStatus({ fail: true, text: failureText(r) }); return; }
    try {
      // A file attached before the entry changed tier is sealed under the other key.
      const keys = [keyFor(state, item), item.sensitive ? state.key : state.sensitiveKey].filter(Boolean);
      let bytes = null;
      for (const k of keys) {
        try { bytes = await vc.openBlob(k, r.data); break; } catch (e) { if (!(e instanceof vc.WrongKeyError) || k === keys[keys.length - 1]) throw e; }
      }
      const file = vc.unpackFile(bytes);
      saveFile(file.name, file.type, file.bytes);
    } catch (e) {
      if (!(e instanceof vc.WrongKeyError)) throw e;
      setStatus({ fail: true, text: 'This attachment does not open with the vault\'s key.' });
    }
  };
  const remove = async (a) => {
    const r = await api.deleteAttachment(a.id);
    setStatus(r.ok ? { text: 'Attachment deleted.' } : { fail: true, text: failureText(r) });
    load();
  };
  const label = (a) => (files[a.id] && files[a.id].name) || `Attachment ${a.id}`;
  return html`<div class="stack">
    <h3>Attachments</h3>
    ${list && list.length ? html`<ul class="plain stack" aria-label="Attachments">
      ${list.map((a) => html`<li key=${a.id} class="row">
        <span>${label(a)} · ${api.sizeText(a.sizeBytes)}</span>
        <button type="button" onClick=${() => download(a)}>Download ${label(a)}</button>
        <${ConfirmButton} confirmText="Delete this attachment? Press again" onConfirm=${() => remove(a)}>Delete ${label(a)}<//>
      </li>`)}
    </ul>` : list ? html`<p class="meta">No attachment.</p>` : null}
    ${progress !== null ? html`<${JobProgress} label="Encrypted upload" value=${progress} onCancel=${() => job.current && job.current.cancel()} />` : html`
      <div class="field">
        <label for="vt-file">Attach a file</label>
        <input id="vt-file" type="file" onChange=${choose} />
        <p class="hint">Encrypted in this browser before it is sent; at most ${limits.attachmentMaxKB} KB.</p>
      </div>`}
    <${Status} status=${status} />
  </div>`;
}

/** One earlier version's name, fields and notes, its secrets masked until shown. */
function VersionView({ state, item, version, onClose }) {
  const kind = api.kindOf(item.entry.type);
  const folder = version.folderId ? state.folders.find((f) => f.folder.id === version.folderId) : null;
  return html`<${Dialog} title=${`${version.title} as of ${formatDateTime(version.at)}`} onClose=${onClose}>
    <dl class="facts">
      <dt>Name</dt><dd>${version.title}</dd>
      ${folder ? html`<dt>Folder</dt><dd>${folder.doc.name}</dd>` : null}
      ${kind.fields.filter((f) => version.fields && version.fields[f.name]).map((f) => html`<dt>${f.label}</dt>${f.secret
        ? html`<${SecretValue} label=${f.label} value=${version.fields[f.name]} entryId=${item.entry.id} multiline=${f.multiline} />`
        : html`<dd>${f.multiline ? html`<${Lines} text=${version.fields[f.name]} />` : version.fields[f.name]}</dd>`}`)}
      ${version.notes ? html`<dt>Notes</dt><dd><${Lines} text=${version.notes} /></dd>` : null}
    </dl>
  <//>`;
}

/** The entry's earlier versions, kept sealed inside it: each can be viewed and brought back. */
function History({ state, item, act }) {
  const [viewing, setViewing] = useState(null);
  const history = item.doc.history || [];
  const restore = async (i) => {
    const doc = api.restoreRevision(item.doc, i, item.entry.revisionDate);
    const when = formatDateTime(history[i].at);
    // A change made elsewhere meanwhile refuses the restore, and says so.
    await act(vc.sealRecord(keyFor(state, item), doc).then(async (sealed) => {
      const r = await api.updateEntry(item.entry.id, item.entry.type, sealed, item.entry.revisionDate);
      return r.ok || r.code !== api.CONFLICT ? r : { ...r, data: 'This entry was changed elsewhere meanwhile: look at its earlier versions again.' };
    }), `The version of ${when} is back.`);
  };
  return html`<div class="stack">
    <h3>Earlier versions</h3>
    ${history.length ? html`<ul class="plain stack" aria-label="Earlier versions">
      ${history.map((v, i) => {
        const when = formatDateTime(v.at);
        const changes = api.versionChanges(item.entry.type, item.doc, v);
        return html`<li key=${`${v.at}-${i}`} class="row">
          <span>${when} · ${changes.length ? `differs in ${changes.join(', ')}` : 'as now'}</span>
          <button type="button" onClick=${() => setViewing(v)}>View the version of ${when}</button>
          <${ConfirmButton} confirmText=${`Bring back the version of ${when}? Press again`} onConfirm=${() => restore(i)}>Restore the version of ${when}<//>
        </li>`;
      })}
    </ul>` : html`<p class="meta">No earlier version: each save keeps the one it replaces (the last ${api.HISTORY_LIMIT}).</p>`}
    ${viewing ? html`<${VersionView} state=${state} item=${item} version=${viewing} onClose=${() => setViewing(null)} />` : null}
  </div>`;
}

function EntryDetail({ state, item, onEdit, act, onChanged }) {
  const kind = api.kindOf(item.entry.type);
  const folder = item.doc.folderId ? state.folders.find((f) => f.folder.id === item.doc.folderId) : null;
  const trashed = !!item.entry.deletedAt;
  const box = useRef(null);
  // On a phone the entry opens below the list: bring it into view.
  useEffect(() => { if (box.current && box.current.scrollIntoView) box.current.scrollIntoView({ block: 'nearest' }); }, []);
  return html`<section class="card stack" aria-labelledby="vd-title" ref=${box}>
    <h2 id="vd-title">${item.doc.title}</h2>
    <dl class="facts">
      <dt>Kind</dt><dd>${kind.label}${item.sensitive ? ', sensitive' : ''}</dd>
      ${folder ? html`<dt>Folder</dt><dd>${folder.doc.name}</dd>` : null}
      ${kind.fields.filter((f) => item.doc.fields && item.doc.fields[f.name]).map((f) => html`<dt>${f.label}</dt>${f.secret
        ? html`<${SecretValue} label=${f.label} value=${item.doc.fields[f.name]} entryId=${item.entry.id} multiline=${f.multiline} />`
        : html`<dd>${f.multiline ? html`<${Lines} text=${item.doc.fields[f.name]} />` : item.doc.fields[f.name]}</dd>`}`)}
      ${item.doc.notes ? html`<dt>Notes</dt><dd><${Lines} text=${item.doc.notes} /></dd>` : null}
      <dt>Changed</dt><dd>${formatDateTime(item.entry.revisionDate)}</dd>
      ${trashed ? html`<dt>In the trash since</dt><dd>${formatDateTime(item.entry.deletedAt)}</dd>` : null}
    </dl>
    ${trashed ? null : html`<${Attachments} state=${state} item=${item} onChanged=${onChanged} />
      <${History} state=${state} item=${item} act=${act} />`}
    <div class="row">
      ${trashed ? html`
        <button type="button" onClick=${() => act(api.restoreEntry(item.entry.id), `${item.doc.title} is back from the trash.`)}>Restore</button>
        <${ConfirmButton} confirmText="Delete for good? Press again" onConfirm=${() => act(api.purgeEntry(item.entry.id), `${item.doc.title} is deleted for good.`, true)}>Delete for good<//>` : html`
        <button type="button" onClick=${onEdit}>Edit</button>
        <button type="button" onClick=${() => act(api.trashEntry(item.entry.id), `${item.doc.title} is in the trash.`, true)}>Move to trash</button>`}
    </div>
  </section>`;
}

function Folders({ state, trash, act }) {
  const [name, setName] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const shown = state.folders.filter((f) => !!f.folder.deletedAt === trash);
  const add = async (ev) => {
    ev.preventDefault();
    const n = name.trim();
    if (!n) { setError('Give the folder a name.'); return; }
    setBusy(true);
    try {
      const r = await act(vc.sealRecord(state.key, { name: n }).then((sealed) => api.createFolder(state.vault.id, sealed)), `Folder ${n} added.`);
      if (r.ok) setName('');
    } finally { setBusy(false); }
  };
  return html`<section class="card stack" aria-labelledby="vf-title">
    <h2 id="vf-title">${trash ? 'Folders in the trash' : 'Folders'}</h2>
    ${shown.length ? html`<ul class="plain stack" aria-label=${trash ? 'Folders in the trash' : 'Folders'}>
      ${shown.map((f) => html`<li class="row"><span>${f.doc.name}</span>
        ${trash ? html`<button type="button" onClick=${() => act(api.restoreFolder(f.folder.id), `Folder ${f.doc.name} is back.`)}>Restore ${f.doc.name}</button>
          <${ConfirmButton} confirmText="Delete for good? Press again" onConfirm=${() => act(api.purgeFolder(f.folder.id), `Folder ${f.doc.name} is deleted for good.`)}>Delete ${f.doc.name} for good<//>`
        : html`<button type="button" onClick=${() => act(api.trashFolder(f.folder.id), `Folder ${f.doc.name} is in the trash; its entries stay.`)}>Move ${f.doc.name} to trash</button>`}
      </li>`)}
    </ul>` : html`<p class="meta">${trash ? 'No folder in the trash.' : 'No folder yet.'}</p>`}
    ${trash ? null : html`<form class="row" aria-label="New folder" onSubmit=${add} noValidate>
      <${TextField} id="vf-name" label="New folder" value=${name} onInput=${(v) => { setName(v); setError(''); }} error=${error} />
      <button type="submit" disabled=${busy}>Add folder</button>
    </form>`}
  </section>`;
}

function Members({ page, state, act }) {
  const own = state.vault.userId === (page.user && page.user.id);
  const [values, setValues] = useState({ email: '', password: '' });
  const [errors, setErrors] = useState({});
  const [busy, setBusy] = useState(false);
  const [code, setCode] = useState(null);
  const [status, setStatus] = useState(null);
  const set = (k) => (v) => { setValues((o) => ({ ...o, [k]: v })); setErrors((o) => ({ ...o, [k]: '' })); };
  const invite = async (ev) => {
    ev.preventDefault();
    const e = {};
    if (!values.email.trim()) e.email = 'Enter the e-mail address of the user to invite.';
    if (!values.password) e.password = 'Enter your master password: the invitation seals the vault key again.';
    setErrors(e);
    if (Object.keys(e).length) return;
    setBusy(true);
    setCode(null);
    try {
      const who = await api.lookupUser(values.email.trim());
      if (!who.ok) { setErrors({ email: failureText(who) }); return; }
      let raw;
      try { raw = await vc.memberVaultKeyRaw(state.member, values.password); } catch (err) {
        if (!(err instanceof vc.WrongKeyError)) throw err;
        setErrors({ password: `${err.message} No invitation was made.` });
        return;
      }
      const made = await vc.newInvite(raw);
      raw.fill(0);
      const r = await act(api.inviteMember(state.vault.id, who.data.userId, made), `${who.data.username} is invited.`);
      if (r.ok) { setCode({ username: who.data.username, code: made.code }); setValues({ email: '', password: '' }); }
    } finally {
      setBusy(false);
    }
  };
  const others = state.members.filter((m) => m.role !== 'owner');
  return html`<section class="card stack" aria-labelledby="vm-title">
    <h2 id="vm-title">Members</h2>
    <ul class="plain stack" aria-label="Members">
      ${state.members.map((m) => html`<li key=${m.userId} class="row">
        <span>${m.username || `User ${m.userId}`} · ${m.role === 'owner' ? 'owner' : m.status}</span>
        ${own && m.role !== 'owner' && m.status !== 'revoked' ? html`<${ConfirmButton} confirmText=${`Revoke ${m.username}? Press again`}
          onConfirm=${() => act(api.revokeMember(state.vault.id, m.userId), `${m.username} no longer has access.`)}>${`Revoke ${m.username || m.userId}`}<//>` : null}
      </li>`)}
    </ul>
    ${own && !others.length ? html`<p class="meta">Nobody else has been invited yet.</p>` : null}
    ${own ? html`<form class="stack" aria-label="Invite a member" onSubmit=${invite} noValidate>
      <${TextField} id="vm-email" label="E-mail of the user to invite" value=${values.email} onInput=${set('email')} error=${errors.email} />
      <${SecretField} id="vm-password" label="Your master password" value=${values.password} onInput=${set('password')} error=${errors.password} />
      <div class="row"><button type="submit" disabled=${busy}>${busy ? 'Inviting…' : 'Invite'}</button></div>
    </form>` : html`<div class="row"><${ConfirmButton} confirmText="Leave this vault? Press again"
      onConfirm=${async () => { const r = await api.leaveVault(state.vault.id); if (r.ok) { lockVaults(state.vault.id); page.navigate('/views/vault'); } else setStatus({ fail: true, text: failureText(r) }); }}>Leave this vault<//></div>`}
    <${Status} status=${status} />
    ${code ? html`<div class="stack" role="region" aria-label="Invitation code">
      <p>Give this code to ${code.username} yourself, in person or through another channel: it is shown only now, and its second half never reaches the server.</p>
      <p><span role="group" aria-label="The invitation code"><code class="secret">${code.code}</code></span></p>
      <div class="row"><button type="button" onClick=${async () => setStatus(await copySecret(code.code))}>Copy the code</button></div>
    </div>` : null}
  </section>`;
}

/** Logins read from a CSV export, sealed here and sent in batches. */
function Import({ state, onDone }) {
  const [progress, setProgress] = useState(null);
  const [status, setStatus] = useState(null);
  const choose = async (ev) => {
    const input = ev.currentTarget;
    const f = input.files && input.files[0];
    if (!f) return;
    const read = api.importLogins(await f.text());
    input.value = '';
    if (read.error) { setStatus({ fail: true, text: read.error }); return; }
    if (!read.docs.length) { setStatus({ fail: true, text: 'The file holds no login to import.' }); return; }
    setStatus(null);
    setProgress(0);
    let done = 0;
    for (let i = 0; i < read.docs.length; i += api.BATCH) {
      const part = await Promise.all(read.docs.slice(i, i + api.BATCH).map(async (doc) => ({ type: 'login', ...(await vc.sealRecord(state.key, doc)) })));
      const r = await api.createEntries(state.vault.id, part);
      if (!r.ok) { setProgress(null); setStatus({ fail: true, text: `${failureText(r)} ${plural(done, 'login was', 'logins were')} imported before this.` }); await onDone(); return; }
      done += part.length;
      setProgress(done / read.docs.length);
    }
    setProgress(null);
    setStatus({ text: `${plural(done, 'login', 'logins')} imported${read.skipped ? `; ${plural(read.skipped, 'row', 'rows')} without a name or password skipped` : ''}.` });
    await onDone();
  };
  return html`<section class="card stack" aria-labelledby="vi-title">
    <h2 id="vi-title">Import</h2>
    ${progress !== null ? html`<${JobProgress} label="Encrypting and importing" value=${progress} />` : html`<div class="field">
      <label for="vi-file">Import logins from a CSV file</label>
      <input id="vi-file" type="file" accept=".csv,text/csv" onChange=${choose} />
      <p class="hint">The first line names the columns: name, url, username, password, notes (a password manager's export works). Everything is encrypted here before it is sent.</p>
    </div>`}
    <${Status} status=${status} />
  </section>`;
}

/** The scheduled export of every vault the user owns: on or off, how often, how many kept. */
function BackupSchedule() {
  const [values, setValues] = useState(null);
  const [errors, setErrors] = useState({});
  const [status, setStatus] = useState(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    api.vaultSettings().then((r) => {
      if (r.ok) setValues(api.readBackupSettings(r.data));
      else { setValues(api.readBackupSettings(null)); setStatus({ fail: true, text: failureText(r) }); }
    });
  }, []);
  if (!values) return null;
  const set = (k) => (v) => { setValues((o) => ({ ...o, [k]: v })); setErrors((o) => ({ ...o, [k]: '' })); setStatus(null); };
  const submit = async (ev) => {
    ev.preventDefault();
    const built = api.backupSettingsBody(values);
    if (built.errors) { setErrors(built.errors); return; }
    setBusy(true);
    const r = await api.saveSettings(built.entries);
    setBusy(false);
    setStatus(r.ok ? { text: values.enabled ? `Scheduled backups are on: every ${values.intervalHours.trim()} h.` : 'Scheduled backups are off.' } : { fail: true, text: failureText(r) });
  };
  return html`<form class="stack" aria-label="Scheduled backups" onSubmit=${submit} noValidate>
    <h3>Scheduled backups</h3>
    <label class="field check"><input type="checkbox" checked=${values.enabled} onChange=${(e) => set('enabled')(e.currentTarget.checked)} /> Back up every vault I own on a schedule</label>
    ${values.enabled ? html`
      <${TextField} id="vb-interval" label="Hours between backups" value=${values.intervalHours} onInput=${set('intervalHours')} error=${errors.intervalHours}
        hint="Checked every hour, so a shorter time waits for the next check." />
      <${TextField} id="vb-keep" label="Backups to keep (0 keeps all)" value=${values.keepLastN} onInput=${set('keepLastN')} error=${errors.keepLastN} />
      <label class="field check"><input type="checkbox" checked=${values.includeAttachments} onChange=${(e) => set('includeAttachments')(e.currentTarget.checked)} /> Include the attachments</label>
      <p class="hint">A failed backup can be announced through a notification service: choose it on the <a href="/views/settings" data-route="">settings page</a>.</p>` : null}
    <div class="row"><button type="submit" disabled=${busy}>Save the schedule</button></div>
    <${Status} status=${status} />
  </form>`;
}

/**
 * Opens a backup's own vault key with what the user typed (its recovery
 * key, or else its master password): { key, tierKey }, the second the
 * backup's sensitive tier when it had one.
 */
async function openBackupKey(manifest, secret) {
  const v = manifest.vault;
  let looksRecovery = true;
  try { vc.recoveryBytes(secret); } catch { looksRecovery = false; }
  const keys = v.isShared ? (manifest.members || []).find((m) => m.userId === v.userId && m.role === 'owner') : v;
  let key;
  if (!v.isShared) key = looksRecovery ? await vc.unlockWithRecovery(keys, secret) : await vc.unlockWithPassword(keys, secret);
  else key = looksRecovery ? await vc.unlockMemberWithRecovery(keys, secret) : await vc.unlockMember(keys, secret);
  let tierKey = null;
  if (vc.hasSensitiveTier(keys)) {
    try { tierKey = looksRecovery ? await vc.unlockSensitiveWithRecovery(keys, secret) : await vc.unlockSensitive(keys, secret); } catch (e) { if (!(e instanceof vc.WrongKeyError)) throw e; }
  }
  return { key, tierKey };
}

/**
 * Restoring a backup archive into the open vault: the archive is opened here
 * with its own master password or recovery key, and what the vault no longer
 * has comes back sealed under the vault's present key.
 */
function RestoreBackup({ state, source, onClose, onDone }) {
  const [secret, setSecret] = useState('');
  const [error, setError] = useState('');
  const [progress, setProgress] = useState(null);
  const submit = async (ev) => {
    ev.preventDefault();
    if (!secret) { setError('Enter the backup\'s master password or recovery key.'); return; }
    setError('');
    setProgress(0);
    try {
      const manifest = source.manifest;
      let keys;
      try { keys = await openBackupKey(manifest, secret); } catch (e) {
        if (!(e instanceof vc.WrongKeyError)) throw e;
        setError(`${e.message} Nothing was restored.`);
        return;
      }
      const attempt = async (k, rec) => { try { return await vc.openRecord(k, rec); } catch (e) { if (e instanceof vc.WrongKeyError) return null; throw e; } };
      const open = async (rec) => {
        const doc = await attempt(keys.key, rec);
        if (doc) return { rec, doc, sensitive: false };
        const hers = keys.tierKey ? await attempt(keys.tierKey, rec) : null;
        return hers ? { rec, doc: hers, sensitive: true } : null;
      };
      const readable = (await Promise.all(manifest.entries.map(open))).filter(Boolean);
      // A sensitive entry comes back sensitive: only while this vault's own tier is open.
      const heldBack = state.sensitiveKey ? 0 : readable.filter((e) => e.sensitive).length;
      const archived = {
        folders: (await Promise.all(manifest.folders.map(open))).filter(Boolean),
        entries: readable.filter((e) => !e.sensitive || state.sensitiveKey),
      };
      const unreadable = manifest.entries.length + manifest.folders.length - readable.length - archived.folders.length;
      const plan = api.restorePlan(archived, state);
      const { folderFor } = plan;
      for (const f of plan.folders) {
        const r = await api.createFolder(state.vault.id, await vc.sealRecord(state.key, f.doc));
        if (!r.ok) { setError(failureText(r)); return; }
        folderFor.set(f.rec.id, r.data.id);
      }
      let done = 0;
      for (let i = 0; i < plan.entries.length; i += api.BATCH) {
        const part = await Promise.all(plan.entries.slice(i, i + api.BATCH).map(async (e) => ({
          type: e.rec.type, ...(await vc.sealRecord(e.sensitive ? state.sensitiveKey : state.key, api.rehome(e.doc, folderFor))) })));
        const r = await api.createEntries(state.vault.id, part);
        if (!r.ok) { setError(`${failureText(r)} ${plural(done, 'entry was', 'entries were')} restored before this.`); await onDone(null); return; }
        done += part.length;
        setProgress(done / plan.entries.length);
      }
      setSecret('');
      await onDone(`${plural(done, 'entry', 'entries')} and ${plural(plan.folders.length, 'folder', 'folders')} restored; what the vault still had is left as it is${unreadable ? `; ${plural(unreadable, 'record', 'records')} of the backup did not open` : ''}${heldBack ? `; ${plural(heldBack, 'sensitive entry was', 'sensitive entries were')} left out: show the sensitive entries, then restore again` : ''}.`);
    } finally {
      setProgress(null);
    }
  };
  return html`<${Dialog} title=${`Restore the backup of ${formatDateTime(source.manifest.createdAt)}`} onClose=${onClose}>
    <form class="stack" aria-label="Restore a backup" onSubmit=${submit} noValidate>
      <p>${plural(source.manifest.entries.length, 'entry', 'entries')} and ${plural(source.manifest.folders.length, 'folder', 'folders')} in the backup of ${source.manifest.vault.name}. Entries and folders this vault no longer has come back into it (attachments stay in the archive).</p>
      <${SecretField} id="vb-secret" label="The backup's master password or recovery key" value=${secret} onInput=${(v) => { setSecret(v); setError(''); }} error=${error}
        hint="The password the vault had when the backup was made; it is checked here and never sent." />
      ${progress !== null ? html`<${JobProgress} label="Opening and restoring" value=${progress} />` : null}
      <div class="row"><button type="submit" disabled=${progress !== null}>Restore</button></div>
    </form>
  <//>`;
}

function Backups({ state, vault, onRestored }) {
  const [list, setList] = useState(null);
  const [status, setStatus] = useState(null);
  const [busy, setBusy] = useState(false);
  const load = async () => {
    const r = await api.listBackups(vault.id);
    if (r.ok) setList(Array.isArray(r.data) ? r.data : []); else { setList((o) => o || []); setStatus({ fail: true, text: failureText(r) }); }
  };
  useEffect(() => { load(); }, [vault.id]);
  const run = async () => {
    setBusy(true);
    const r = await api.runBackup(vault.id);
    setBusy(false);
    setStatus(r.ok ? { text: 'Backup made.' } : { fail: true, text: failureText(r) });
    load();
  };
  const [restoring, setRestoring] = useState(null);
  /** Reads an archive's bytes to its manifest, or says why not. */
  const pick = (bytes) => {
    try { setRestoring({ manifest: api.readBackup(bytes) }); setStatus(null); } catch (e) { setStatus({ fail: true, text: e.message }); }
  };
  const fromList = async (b) => {
    const res = await fetch(api.backupDownloadUrl(b.id), { credentials: 'same-origin', cache: 'no-store' });
    if (!res.ok) { setStatus({ fail: true, text: `The backup could not be read (status ${res.status}).` }); return; }
    pick(new Uint8Array(await res.arrayBuffer()));
  };
  const fromFile = async (ev) => {
    const input = ev.currentTarget;
    const f = input.files && input.files[0];
    input.value = '';
    if (!f) return;
    if (f.size > api.ARCHIVE_MAX) { setStatus({ fail: true, text: 'The file is too large to be a vault backup.' }); return; }
    pick(new Uint8Array(await f.arrayBuffer()));
  };
  const remove = async (b) => {
    const r = await api.deleteBackup(b.id);
    setStatus(r.ok ? { text: 'Backup deleted.' } : { fail: true, text: failureText(r) });
    load();
  };
  return html`<section class="card stack" aria-labelledby="vb-title">
    <h2 id="vb-title">Backups</h2>
    <p class="meta">An archive of the vault as the server holds it: encrypted, opened only with the master password or the recovery key.</p>
    <div class="row"><button type="button" disabled=${busy} onClick=${run}>${busy ? 'Backing up…' : 'Back up now'}</button></div>
    <${Status} status=${status} />
    ${list && list.length ? html`<ul class="plain stack" aria-label="Backups">
      ${list.map((b) => html`<li class="row">
        <span>${formatDateTime(b.createdAt)} · ${b.status === 'success' ? `${plural(b.entryCount, 'entry', 'entries')}, ${plural(b.folderCount, 'folder', 'folders')}, ${api.sizeText(b.sizeBytes)}` : `failed: ${b.lastError || 'no reason given'}`}</span>
        ${b.status === 'success' ? html`<a href=${api.backupDownloadUrl(b.id)} download="">Download</a>
          <button type="button" onClick=${() => fromList(b)}>Restore from the backup of ${formatDateTime(b.createdAt)}</button>` : null}
        <${ConfirmButton} confirmText="Delete this backup? Press again" onConfirm=${() => remove(b)}>Delete backup<//>
      </li>`)}
    </ul>` : list ? html`<p class="meta">No backup yet.</p>` : null}
    <div class="field">
      <label for="vb-file">Restore from a backup file</label>
      <input id="vb-file" type="file" accept=".tar,application/x-tar" onChange=${fromFile} />
      <p class="hint">A downloaded backup (.tar) of this vault or another: it is opened here with its own master password or recovery key.</p>
    </div>
    ${restoring ? html`<${RestoreBackup} state=${state} source=${restoring} onClose=${() => setRestoring(null)}
      onDone=${async (text) => { if (text) { setRestoring(null); setStatus({ text }); } await onRestored(); }} />` : null}
    <${BackupSchedule} />
  </section>`;
}

/** Deleting a vault: for good, with the second factor's code when the user has one. */
function RenameVault({ state, onDone }) {
  const [name, setName] = useState(state.vault.name);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const submit = async (ev) => {
    ev.preventDefault();
    const n = name.trim();
    if (!n) { setError('Give the vault a name.'); return; }
    if (n.length > 100) { setError('Use at most 100 characters.'); return; }
    setBusy(true);
    const r = await api.updateVault(api.renameBody(state.vault, state.member, n));
    setBusy(false);
    if (!r.ok) { setError(failureText(r)); return; }
    await onDone(`The vault is now called ${n}.`);
  };
  return html`<form class="row" aria-label="Rename the vault" onSubmit=${submit} noValidate>
    <${TextField} id="vr-name" label="Vault name" value=${name} onInput=${(v) => { setName(v); setError(''); }} error=${error} />
    <button type="submit" disabled=${busy}>Rename</button>
  </form>`;
}

function DeleteVault({ page, vault }) {
  const needsCode = !!(page.user && page.user.totpEnabled);
  const [code, setCode] = useState('');
  const [error, setError] = useState('');
  const remove = async () => {
    if (needsCode && !code.trim()) { setError('Enter the code of your authenticator app.'); return; }
    const r = await api.deleteVault(vault.id, needsCode ? code.trim() : '');
    if (!r.ok) { setError(failureText(r)); return; }
    lockVaults(vault.id);
    page.toast(`${vault.name} is deleted.`, 'success');
    page.navigate('/views/vault');
  };
  return html`<section class="card stack" aria-labelledby="vx-title">
    <h2 id="vx-title">Delete this vault</h2>
    <p class="meta">Its entries, folders and attachments can no longer be opened by anyone, members included.</p>
    ${needsCode ? html`<${TextField} id="vx-code" label="Authenticator code" value=${code} onInput=${(v) => { setCode(v); setError(''); }} error=${error} />` : error ? html`<p class="form-status fail" role="alert">${error}</p>` : null}
    <div class="row"><${ConfirmButton} confirmText=${`Delete ${vault.name} for good? Press again`} onConfirm=${remove}>Delete vault<//></div>
  </section>`;
}

/**
 * The vault's sensitive tier: set up once with the master password and the
 * recovery key (so both open it later), opened again with the master
 * password after its shorter idle lock, or locked at once.
 */
function SensitiveTier({ id, state, isOwner, onDone }) {
  const [values, setValues] = useState({ password: '', recovery: '' });
  const [errors, setErrors] = useState({});
  const [busy, setBusy] = useState(false);
  const [policyStatus, setPolicyStatus] = useState(null);
  const keys = tierKeys(state);
  const has = vc.hasSensitiveTier(keys);
  const shared = !!state.vault.isShared;
  // In a shared vault each member has a tier of their own, once the owner allows it.
  const mayHave = !shared || (state.member && state.member.role === 'owner') || !!state.vault.allowMemberSensitive;
  // The switch keeps the owner's choice while its save is under way.
  const [allowed, setAllowed] = useState(!!state.vault.allowMemberSensitive);
  useEffect(() => setAllowed(!!state.vault.allowMemberSensitive), [state.vault.allowMemberSensitive]);
  const setPolicy = async (allow) => {
    setAllowed(allow);
    const r = await api.updatePolicy(state.vault.id, allow);
    if (!r.ok) setAllowed(!allow);
    setPolicyStatus(r.ok ? { text: allow ? 'Members may now keep sensitive entries of their own.' : 'Members can no longer set up sensitive entries; those set up stay.' } : { fail: true, text: failureText(r) });
    if (r.ok) await onDone(null);
  };
  const set = (k) => (v) => { setValues((o) => ({ ...o, [k]: v })); setErrors({}); };
  const wrong = (e, field) => { if (!(e instanceof vc.WrongKeyError)) throw e; setErrors({ [field]: e.message }); };
  const setUp = async (ev) => {
    ev.preventDefault();
    if (!values.password) { setErrors({ password: 'Enter the master password.' }); return; }
    if (!values.recovery) { setErrors({ recovery: 'Enter the recovery key.' }); return; }
    setBusy(true);
    try {
      let tier;
      try { tier = await vc.newSensitiveTier(keys, values.password, values.recovery); } catch (e) { wrong(e, /recovery/i.test(e.message) ? 'recovery' : 'password'); return; }
      const r = shared ? await api.setupMemberSensitive(state.vault.id, tier.fields)
        : await api.updateVault({ ...api.renameBody(state.vault, state.member, state.vault.name), ...tier.fields });
      if (!r.ok) { setErrors({ password: failureText(r) }); return; }
      setValues({ password: '', recovery: '' });
      const cur = opened.get(id);
      if (cur) opened.set(id, { ...cur, sensitiveKey: tier.key });
      await onDone('Sensitive entries are set up: mark an entry sensitive in its form.');
    } finally { setBusy(false); }
  };
  const reopen = async (ev) => {
    ev.preventDefault();
    if (!values.password) { setErrors({ password: 'Enter the master password.' }); return; }
    setBusy(true);
    try {
      let key;
      try { key = await vc.unlockSensitive(keys, values.password); } catch (e) { wrong(e, 'password'); return; }
      setValues({ password: '', recovery: '' });
      const cur = opened.get(id);
      if (cur) opened.set(id, { ...cur, sensitiveKey: key });
      await onDone('The sensitive entries are open.');
    } finally { setBusy(false); }
  };
  const after = prefs.sensitiveSeconds > 0 ? `after ${prefs.sensitiveSeconds} s without use` : 'when the vault locks';
  return html`<section class="card stack" aria-labelledby="vz-title">
    <h2 id="vz-title">Sensitive entries</h2>
    ${shared && isOwner ? html`<label class="field check"><input type="checkbox" checked=${allowed} onChange=${(e) => setPolicy(e.currentTarget.checked)} />
      Members may keep sensitive entries of their own</label><${Status} status=${policyStatus} />` : null}
    ${shared ? html`<p class="meta">In a shared vault your sensitive entries open only for you, with your own master password.</p>` : null}
    ${!has && !mayHave ? html`<p class="meta">The vault's owner has not allowed members' sensitive entries.</p>`
    : !has ? html`
      <p class="meta">Entries marked sensitive, such as seed phrases, are hidden again ${after}, while the rest of the vault stays open, until the master password is entered again.</p>
      <form class="stack" aria-label="Set up sensitive entries" onSubmit=${setUp} noValidate>
        <${SecretField} id="vz-password" label="Master password" value=${values.password} onInput=${set('password')} error=${errors.password} />
        <${TextField} id="vz-recovery" label="Recovery key" value=${values.recovery} onInput=${set('recovery')} error=${errors.recovery}
          hint="So that the recovery key opens the sensitive entries too." />
        <div class="row"><button type="submit" disabled=${busy}>${busy ? 'Making the key…' : 'Set up sensitive entries'}</button></div>
      </form>`
    : state.opening && !state.sensitiveKey ? html`<p class="meta" role="status">Opening the sensitive entries…</p>`
    : state.sensitiveKey ? html`
      <p class="meta" role="status">The sensitive entries are open; they are hidden again ${after}.</p>
      <div class="row"><button type="button" onClick=${() => lockSensitive(id)}>Hide the sensitive entries</button></div>`
    : html`
      <p class="meta" role="status">${state.hidden ? `${plural(state.hidden, 'sensitive entry is', 'sensitive entries are')} hidden.` : 'The sensitive entries are hidden.'} Enter the master password to show them.</p>
      <form class="stack" aria-label="Show the sensitive entries" onSubmit=${reopen} noValidate>
        <${SecretField} id="vz-password" label="Master password" value=${values.password} onInput=${set('password')} error=${errors.password} />
        <div class="row"><button type="submit" disabled=${busy}>${busy ? 'Opening…' : 'Show the sensitive entries'}</button></div>
      </form>`}
  </section>`;
}

/** Calls `fn` every `ms` while the component that made it is mounted; `fn` returns true to stop. */
function usePoll() {
  const alive = useRef(true);
  useEffect(() => () => { alive.current = false; }, []);
  return (fn, ms) => {
    const tick = async () => { if (!alive.current) return; if (await fn()) return; if (alive.current) setTimeout(tick, ms); };
    tick();
  };
}

const DEVICE_STATES = { pending: 'waiting for its key', active: 'paired', revoked: 'revoked' };

/**
 * Pairing a phone: the page shows a code for the phone's app, waits for the
 * phone to register its public key with it, shows that key's fingerprint to
 * compare, and seals the vault key to it once the master password is
 * entered again.
 */
function Devices({ state }) {
  const [list, setList] = useState(null);
  const [status, setStatus] = useState(null);
  const [pairing, setPairing] = useState(null); // { token, state, keyId, publicKey, deviceName, fingerprint }
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const poll = usePoll();
  const vaultId = state.vault.id;
  const load = async () => {
    const r = await api.listDeviceKeys(vaultId);
    if (r.ok) setList((r.data && r.data.keys) || []); else { setList((o) => o || []); setStatus({ fail: true, text: failureText(r) }); }
  };
  useEffect(() => { load(); }, [vaultId]);
  const start = async () => {
    setStatus(null);
    const r = await api.enrollStart(vaultId);
    if (!r.ok) { setStatus({ fail: true, text: failureText(r) }); return; }
    const token = r.data.token;
    setPairing({ token, state: 'pending' });
    poll(async () => {
      const s = await api.enrollStatus(token);
      if (!s.ok) return false;
      if (s.data.state === 'registered') {
        let fingerprint = '';
        try { fingerprint = await vc.keyFingerprint(s.data.publicKey); } catch { fingerprint = ''; }
        setPairing((p) => (p && p.token === token ? { ...p, ...s.data, fingerprint } : p));
        load();
        return true;
      }
      if (s.data.state === 'expired') { setPairing((p) => (p && p.token === token ? { ...p, state: 'expired' } : p)); return true; }
      return false;
    }, 2000);
  };
  const sealFor = async (ev) => {
    ev.preventDefault();
    if (!password) { setError('Enter the master password.'); return; }
    setBusy(true);
    try {
      let raw;
      try { raw = await vc.vaultKeyRaw(state.vault.isShared ? state.member : state.vault, password, state.vault.isShared); } catch (e) {
        if (!(e instanceof vc.WrongKeyError)) throw e;
        setError(`${e.message} Nothing was sent to the phone.`);
        return;
      }
      let sealed;
      try { sealed = await vc.sealToDevice(pairing.publicKey, raw); } catch (e) {
        if (!(e instanceof vc.WrongKeyError)) throw e;
        setError(`${e.message} Pair it again.`);
        return;
      } finally { raw.fill(0); }
      const r = await api.sealDeviceKey(pairing.keyId, sealed);
      if (!r.ok) { setError(failureText(r)); return; }
      setPassword('');
      setStatus({ text: `${pairing.deviceName} is paired: it can now unlock this vault.` });
      setPairing(null);
      load();
    } finally { setBusy(false); }
  };
  const revoke = async (k) => {
    const r = await api.deleteDeviceKey(k.id);
    setStatus(r.ok ? { text: `${k.deviceName} can no longer unlock this vault.` } : { fail: true, text: failureText(r) });
    load();
  };
  return html`<section class="card stack" aria-labelledby="vp-title">
    <h2 id="vp-title">Paired phones</h2>
    <p class="meta">A paired phone can unlock this vault on a computer, without the master password being typed there. The phone holds the vault's key sealed to a key only it has.</p>
    ${list && list.length ? html`<ul class="plain stack" aria-label="Paired phones">
      ${list.map((k) => html`<li key=${k.id} class="row">
        <span>${k.deviceName} · ${DEVICE_STATES[k.state] || k.state} · since ${formatDateTime(k.createdAt)}</span>
        ${k.state !== 'revoked' ? html`<${ConfirmButton} confirmText=${`Revoke ${k.deviceName}? Press again`} onConfirm=${() => revoke(k)}>Revoke ${k.deviceName}<//>` : null}
      </li>`)}
    </ul>` : list ? html`<p class="meta">No phone is paired with this vault.</p>` : null}
    ${!pairing ? html`<div class="row"><button type="button" onClick=${start}>Pair a phone</button></div>`
      : pairing.state === 'pending' ? html`<div class="stack" role="region" aria-label="Pairing code">
          <p>Enter this code in the phone's app within 10 minutes:</p>
          <p><span role="group" aria-label="The pairing code"><code class="secret">${pairing.token}</code></span></p>
          <p class="meta" role="status">Waiting for the phone…</p>
          <div class="row"><button type="button" onClick=${() => setPairing(null)}>Cancel</button></div>
        </div>`
      : pairing.state === 'expired' ? html`<div class="stack">
          <p class="form-status fail" role="alert">The pairing code expired before a phone used it.</p>
          <div class="row"><button type="button" onClick=${start}>Start again</button></div>
        </div>`
      : html`<form class="stack" aria-label="Seal the vault key for the phone" onSubmit=${sealFor} noValidate>
          <p>${pairing.deviceName} asks to be paired. Its key's fingerprint is <code aria-label="Fingerprint">${pairing.fingerprint}</code>: check that the phone shows the same.</p>
          <${SecretField} id="vp-password" label="Master password" value=${password} onInput=${(v) => { setPassword(v); setError(''); }} error=${error} />
          <div class="row">
            <button type="submit" disabled=${busy}>Pair ${pairing.deviceName}</button>
            <button type="button" onClick=${() => setPairing(null)}>Cancel</button>
          </div>
        </form>`}
    <${Status} status=${status} />
  </section>`;
}

/**
 * Unlocking with a paired phone: a fresh key pair for this request only,
 * its public half sent with the request; the phone's answer opens here.
 */
function PhoneUnlock({ vault, onOpen }) {
  const [keys, setKeys] = useState(null);
  const [asking, setAsking] = useState(null); // { device, state }
  const [error, setError] = useState('');
  const poll = usePoll();
  useEffect(() => {
    api.listDeviceKeys(vault.id).then((r) => { if (r.ok) setKeys(((r.data && r.data.keys) || []).filter((k) => k.state === 'active')); });
  }, [vault.id]);
  if (!keys || !keys.length) return null;
  const ask = async (device) => {
    setError('');
    const pc = await vc.newDeviceKeyPair();
    const r = await api.createChallenge(device.id, vault.id, pc.publicKey);
    if (!r.ok) { setError(failureText(r)); return; }
    const id = r.data.challengeId;
    setAsking({ device, state: 'pending' });
    poll(async () => {
      const s = await api.challengeStatus(id);
      if (!s.ok || s.data.state === 'pending') return false;
      if (s.data.state !== 'approved') {
        setAsking(null);
        setError(s.data.state === 'denied' ? `${device.deviceName} refused to unlock the vault.` : `The request to ${device.deviceName} expired without an answer.`);
        return true;
      }
      try {
        const raw = await vc.openUnlockAnswer(pc.privateKey, s.data.ephemeralPub, s.data.ciphertext);
        const key = await vc.importKey(raw);
        if (!vault.isShared && !(await vc.verifies(key, vault.verifier))) throw new vc.WrongKeyError('The phone\'s answer does not open this vault.');
        setAsking(null);
        await onOpen({ key, sensitiveKey: null });
      } catch (e) {
        if (!(e instanceof vc.WrongKeyError)) throw e;
        setAsking(null);
        setError(`${e.message} Nothing was opened.`);
      }
      return true;
    }, 1500);
  };
  return html`<section class="card stack" aria-labelledby="vq-title">
    <h2 id="vq-title">Unlock with a paired phone</h2>
    ${asking ? html`<p role="status">Approve the request on ${asking.device.deviceName} within 2 minutes…</p>`
      : html`<div class="row">${keys.map((k) => html`<button type="button" onClick=${() => ask(k)}>Ask ${k.deviceName}</button>`)}</div>`}
    ${error ? html`<p class="form-status fail" role="alert">${error}</p>` : null}
  </section>`;
}

function OpenVault({ page, id, state, command }) {
  const [query, setQuery] = useState('');
  const [folderId, setFolderId] = useState(0);
  const [trash, setTrash] = useState(false);
  const [selected, setSelected] = useState(0);
  const [editing, setEditing] = useState(command === 'new' ? 'new' : null); // null, 'new' or the item being edited
  const [generator, setGenerator] = useState(command === 'generator');
  const searchBox = useRef(null);
  useEffect(() => { if (command === 'search' && searchBox.current) searchBox.current.focus(); }, []);
  const [status, setStatus] = useState(null);
  const refresh = async () => {
    const cur = opened.get(id);
    if (!cur) return;
    const r = await readVault(id, cur.key, cur);
    const now = opened.get(id);
    if (!now) return; // locked meanwhile
    if (r.state && r.state.sensitiveKey !== now.sensitiveKey) { await refresh(); return; } // its tier locked or opened meanwhile
    if (r.state) keepOpen(id, r.state); else if (r.code === 1031 || r.code === 1018) { lockVaults(id); page.toast(r.error, 'error'); } else setStatus({ fail: true, text: r.error });
  };
  useEffect(() => {
    page.subscribe('secrets-vault-changed', (d) => { if (d && d.vaultId === id) refresh(); });
    page.subscribe('secrets-vault-member-changed', (d) => { if (d && d.vaultId === id && !d.revoked) refresh(); });
  }, [id]);
  /** Runs a route call (or a promise of one), then reads the vault again. */
  const act = async (call, done, leave) => {
    const r = await call;
    if (r.ok) {
      setStatus({ text: done });
      if (leave) setSelected(0);
      await refresh();
    } else setStatus({ fail: true, text: failureText(r) });
    return r;
  };
  const results = api.searchEntries(state.items, query, { folderId, trash });
  const item = selected ? state.items.find((x) => x.entry.id === selected) : null;
  // A sensitive entry's form closes when its tier locks.
  useEffect(() => { if (editing && editing !== 'new' && editing.sensitive && !state.sensitiveKey) setEditing(null); }, [state.sensitiveKey]);
  const live = state.items.filter((x) => !x.entry.deletedAt).length;
  return html`<div class="stack">
    <div class="row">
      <button type="button" onClick=${() => lockVaults(id)}>Lock</button>
      <button type="button" onClick=${() => { setEditing('new'); setSelected(0); }}>New entry</button>
      <button type="button" onClick=${() => setGenerator(true)}>Password generator</button>
      <button type="button" aria-pressed=${trash ? 'true' : 'false'} onClick=${() => { setTrash((t) => !t); setSelected(0); setEditing(null); }}>${trash ? 'Back to the entries' : 'Trash'}</button>
    </div>
    <${Status} status=${status} />
    ${state.unreadable ? html`<p class="warning" role="status">${state.unreadable} record${state.unreadable === 1 ? '' : 's'} of this vault could not be opened with its key${state.vault.isShared ? ' (a member\'s sensitive entries open only for that member)' : ''}.</p>` : null}
    <div class="grid">
      <section class="card stack" aria-labelledby="vs-title">
        <h2 id="vs-title">${trash ? 'Trash' : `Entries (${live})`}</h2>
        <div class="field">
          <label for="vs-query">Search this vault</label>
          <input id="vs-query" type="search" autocomplete="off" ref=${searchBox} value=${query} onInput=${(e) => setQuery(e.currentTarget.value)} />
        </div>
        ${trash ? null : html`<div class="field">
          <label for="vs-folder">Folder</label>
          <select id="vs-folder" value=${String(folderId)} onChange=${(e) => setFolderId(Number(e.currentTarget.value))}>
            <option value="0">All folders</option>
            ${state.folders.filter((f) => !f.folder.deletedAt).map((f) => html`<option value=${String(f.folder.id)}>${f.doc.name}</option>`)}
          </select>
        </div>`}
        <p class="meta" role="status">${query || folderId ? `${results.length} found` : ''}</p>
        ${results.length ? html`<ul class="plain stack" aria-label=${trash ? 'Entries in the trash' : 'Entries'}>
          ${results.map((x) => html`<li key=${x.entry.id}>
            <button type="button" class="link" aria-current=${x.entry.id === selected ? 'true' : undefined}
              onClick=${() => { setSelected(x.entry.id); setEditing(null); }}>${x.doc.title}</button>
            <span class="meta"> · ${api.entrySubtitle(x.entry.type, x.doc)}${x.sensitive ? ' · sensitive' : ''}</span>
          </li>`)}
        </ul>` : trash ? html`<p class="meta">The trash is empty.</p>`
          : query || folderId ? html`<p class="meta">No entry matches.</p>`
          : html`<${EmptyState} title="No entries yet">Add a login, a seed phrase or another secret with New entry. It is encrypted here before it is stored.<//>`}
      </section>
      ${editing ? html`<${EntryForm} key=${editing === 'new' ? 'new' : editing.entry.id} state=${state} item=${editing === 'new' ? null : editing}
          onCancel=${() => setEditing(null)}
          onSaved=${async (entry, text) => { setEditing(null); setStatus({ text }); await refresh(); setSelected(entry.id); }} />`
        : item ? html`<${EntryDetail} key=${item.entry.id} state=${state} item=${item} onEdit=${() => setEditing(item)} act=${act} onChanged=${refresh} />` : null}
    </div>
    <${Folders} state=${state} trash=${trash} act=${act} />
    <${Devices} state=${state} />
    <${SensitiveTier} id=${id} state=${state} isOwner=${state.vault.userId === (page.user && page.user.id)} onDone=${async (text) => { if (text) setStatus({ text }); await refresh(); }} />
    ${trash ? null : html`<${Import} state=${state} onDone=${refresh} />`}
    ${state.vault.isShared ? html`<${Members} page=${page} state=${state} act=${act} />` : null}
    ${state.vault.userId === (page.user && page.user.id) ? html`<${Backups} state=${state} vault=${state.vault} onRestored=${refresh} />
      <section class="card stack" aria-labelledby="vo-title">
        <h2 id="vo-title">This vault</h2>
        <${RenameVault} key=${state.vault.name} state=${state} onDone=${async (text) => { setStatus({ text }); await refresh(); }} />
      </section>
      <${DeleteVault} page=${page} vault=${state.vault} />` : null}
    ${generator ? html`<${Generator} onClose=${() => setGenerator(false)} />` : null}
  </div>`;
}

function VaultPage({ page, params, query }) {
  followUser(page);
  const id = Number(params.id);
  const [vault, setVault] = useState(null);
  const [error, setError] = useState('');
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    loadPrefs();
    api.listVaults().then((r) => {
      if (!mounted.current) return;
      if (!r.ok) { setError(failureText(r)); return; }
      const v = (r.data || []).find((x) => x.id === id);
      if (v && v.attachmentMaxKB > 0) limits.attachmentMaxKB = v.attachmentMaxKB;
      if (v) { setVault(v); page.setTitle(v.name); } else setError('Vault not found.');
    });
    page.subscribe('secrets-vault-member-changed', (d) => { if (d && d.vaultId === id && d.revoked) { lockVaults(id); setError('You no longer have access to this vault.'); } });
    return () => { mounted.current = false; };
  }, [id]);
  openVersion.value; // follow opening and locking
  const state = opened.get(id);
  const open = async ({ key, sensitiveKey = null, openSensitive = null }) => {
    await loadPrefs();
    const r = await readVault(id, key, null, sensitiveKey);
    if (!r.state) { setError(r.error); return; }
    keepOpen(id, { ...r.state, opening: !!openSensitive });
    if (!openSensitive) return;
    // The sensitive tier's own derivation runs once the vault shows, so it
    // does not hold the opening up; its entries join a moment later.
    const tierKey = await openSensitive();
    const cur = opened.get(id);
    if (!cur || cur.key !== key || cur.sensitiveKey) return;
    const again = tierKey ? await readVault(id, key, cur, tierKey) : { state: null };
    const now = opened.get(id);
    if (!now || now.key !== key || now.sensitiveKey) return;
    keepOpen(id, again.state ? { ...again.state, opening: false } : { ...now, opening: false });
  };
  // A shared vault opens with the caller's own member row, which the sync
  // carries; a personal one with the vault row's key material. The same
  // password (or recovery key) opens the sensitive tier too, which then
  // locks sooner.
  // The key material is read afresh: the tier may have been set up since the page loaded.
  const unlock = async (mode, secret) => {
    const r = await api.syncVault(id);
    if (!r.ok) throw new vc.WrongKeyError(failureText(r));
    let keys;
    let key;
    if (!vault.isShared) {
      keys = r.data.vault;
      key = mode === 'password' ? await vc.unlockWithPassword(keys, secret) : await vc.unlockWithRecovery(keys, secret);
    } else {
      keys = r.data.member;
      key = mode === 'password' ? await vc.unlockMember(keys, secret) : await vc.unlockMemberWithRecovery(keys, secret);
    }
    const openSensitive = vc.hasSensitiveTier(keys) ? async () => {
      try {
        return mode === 'password' ? await vc.unlockSensitive(keys, secret) : await vc.unlockSensitiveWithRecovery(keys, secret);
      } catch (e) { if (!(e instanceof vc.WrongKeyError)) throw e; return null; }
    } : null;
    return { key, openSensitive };
  };
  const name = (state && state.vault.name) || (vault && vault.name) || 'Vault';
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">${name}</h1>
    <p><a href="/views/vault" data-route="">All vaults</a></p>
    ${error ? html`<p class="form-status fail" role="alert">${error}</p>` : null}
    ${!error && !vault && !state ? html`<p class="meta" role="status">Loading…</p>` : null}
    ${state ? html`<p class="meta" role="status">Open. It locks after ${prefs.lockMinutes} minute${prefs.lockMinutes === 1 ? '' : 's'} without use.</p>
      <${OpenVault} key=${id} page=${page} id=${id} state=${state} command=${query ? query.get('command') : null} />`
      : vault && !error ? html`<${UnlockForm} vault=${vault} unlock=${unlock} onOpen=${open} />
        <${PhoneUnlock} vault=${vault} onOpen=${open} />` : null}
  </div>`;
}

export default {
  pages: [
    { path: '', component: VaultsPage },
    { path: 'vault/:id', component: VaultPage },
    { path: '*', component: VaultsPage },
  ],
};
