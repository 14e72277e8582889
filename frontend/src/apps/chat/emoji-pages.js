// The emoji pages, loaded with the first one opened (emoji-lazy.js): the
// user's own emojis ("My emojis": upload with a name and a pack, delete,
// put in order), a server's custom emojis in its settings (the same, and a
// pack import), and the picker a reaction or the composer opens. An order
// is changed with the Move up / Move down buttons of each emoji, so it
// works by keyboard and touch alike; it is stored at once and put back
// when the server refuses it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton, EmptyState, JobProgress, Upload, uploadWithProgress } from '../../ui/components.js';
import { Field } from '../../ui/fields.js';
import { LoadState, useLoad } from '../../ui/load.js';
import * as api from './client.js';
import * as emo from './emoji-client.js';
import { moveEmoji, pickerGroups, refusalField, reorderBody, withRecent } from './emoji-order.js';

/** The permission bit of managing a server's emojis. */
export const MANAGE_EMOJIS = 8388608;

function Status({ status }) {
  if (!status || !status.text) return null;
  return html`<p class=${`form-status ${status.fail ? 'fail' : 'ok'}`} role=${status.fail ? 'alert' : 'status'}>${status.text}</p>`;
}

/**
 * A list of emojis with each one's picture, code and pack, a delete and,
 * when `reorder` is given, Move up and Move down. The moved emoji's
 * button keeps the focus (or its other button at an end of the list).
 */
function EmojiCards({ list, setList, reorder, remove, label, setStatus }) {
  const box = useRef(null);
  const [focus, setFocus] = useState(null);
  useEffect(() => {
    if (!focus || !box.current) return;
    const want = box.current.querySelector(`[data-move="${focus.id}:${focus.dir}"]:not([disabled])`)
      || box.current.querySelector(`[data-move^="${focus.id}:"]:not([disabled])`);
    if (want) want.focus();
  }, [focus, list]);
  // Saves go one after the other, each with the whole order as it was
  // then, so quick presses are stored in the order they were made.
  const latest = useRef(list);
  latest.current = list;
  const saving = useRef(Promise.resolve());
  const move = (e, delta) => {
    const before = latest.current;
    const next = moveEmoji(before, e.id, delta);
    if (next === before) return;
    latest.current = next;
    setList(next);
    setFocus({ id: e.id, dir: delta < 0 ? 'up' : 'down' });
    const at = next.findIndex((x) => x.id === e.id) + 1;
    saving.current = saving.current.then(async () => {
      const r = await reorder(reorderBody(next));
      if (!r.ok) { latest.current = before; setList(before); setStatus({ fail: true, text: api.refusalText(r) }); return; }
      setStatus({ text: `${emo.emojiCode(e)} is now ${at} of ${next.length}.` });
    });
  };
  return html`<ol class="plain chat-emoji-list" ref=${box} aria-label=${label}>${list.map((e, i) => html`<li class="card row" key=${e.id}>
    <img src=${e.url} alt="" width="32" height="32" />
    <span>${emo.emojiCode(e)}</span>
    ${e.pack ? html`<span class="meta">${e.pack}</span>` : null}
    ${reorder ? html`<span class="row chat-emoji-move">
      <button type="button" data-move=${`${e.id}:up`} disabled=${i === 0} onClick=${() => move(e, -1)}>Move ${emo.emojiCode(e)} up</button>
      <button type="button" data-move=${`${e.id}:down`} disabled=${i === list.length - 1} onClick=${() => move(e, 1)}>Move ${emo.emojiCode(e)} down</button>
    </span>` : null}
    ${remove ? html`<${ConfirmButton} confirmText=${`Delete ${emo.emojiCode(e)}? Press again`} onConfirm=${() => remove(e)}>Delete ${emo.emojiCode(e)}<//>` : null}
  </li>`)}</ol>`;
}

/** The list of `load`, kept here so a move shows at once. */
function useEmojiList(load, deps) {
  const state = useLoad(async () => {
    const r = await load();
    return r.ok ? { ...r, data: emo.emojisOf(r.data) } : r;
  }, deps);
  const list = Array.isArray(state.data) ? state.data : [];
  return { state, list, setList: (l) => state.setData(l) };
}

/**
 * A pack import: a .zip of pictures is sent for a preview, the candidates
 * the server took are shown to choose and rename, then committed.
 */
function EmojiImport({ server, onImported }) {
  const [preview, setPreview] = useState(null);
  const [chosen, setChosen] = useState(new Set());
  const [names, setNames] = useState({});
  const [pack, setPack] = useState('');
  const [status, setStatus] = useState(null);
  const got = (data) => {
    const list = data && Array.isArray(data.candidates) ? data.candidates : [];
    setPreview({ ...data, candidates: list });
    setChosen(new Set(list.map((c) => c.id)));
    setNames({});
    setStatus(list.length ? null : { fail: true, text: 'The pack holds no picture the server takes.' });
  };
  const toggle = (id, on) => setChosen((was) => { const next = new Set(was); if (on) next.add(id); else next.delete(id); return next; });
  const commit = async (ev) => {
    ev.preventDefault();
    const b = emo.importBody(preview.token, pack, preview.candidates, chosen, names);
    if (b.error) { setStatus({ fail: true, text: b.error }); return; }
    const r = await emo.commitImport(server.id, b.body);
    if (!r.ok) { setStatus({ fail: true, text: api.refusalText(r) }); return; }
    const d = r.data || {};
    setStatus({ fail: d.failed > 0, text: `${d.imported || 0} imported${d.failed ? `, ${d.failed} failed: ${(d.failures || []).join('; ')}` : '.'}` });
    setPreview(null);
    if (onImported) onImported();
  };
  return html`<div class="chat-emoji-import">
    <${Upload} url=${emo.importPreviewUrl(server.id)} label="Import a pack (.zip of pictures)" accept=".zip,application/zip" onDone=${got} />
    ${preview && preview.candidates.length ? html`<form aria-label="Emojis to import" onSubmit=${commit} noValidate>
      ${preview.skippedCount ? html`<p class="meta">${preview.skippedCount} files were left out${Array.isArray(preview.skipped) && preview.skipped.length ? `: ${preview.skipped.join(', ')}` : ''}.</p>` : null}
      <${Field} label="Pack name (optional)" value=${pack} autocomplete="off" onInput=${(e) => setPack(e.currentTarget.value)} />
      <ul class="plain">${preview.candidates.map((c) => html`<li class="row" key=${c.id}>
        <input type="checkbox" checked=${chosen.has(c.id)} aria-label=${`Import ${c.name}`} onChange=${(e) => toggle(c.id, e.currentTarget.checked)} />
        <img src=${c.url} alt="" width="32" height="32" />
        <${Field} label=${`Name of ${c.name}`} value=${names[c.id] ?? c.name} maxlength="32" autocomplete="off" spellcheck="false"
          onInput=${(e) => { const v = e.currentTarget.value; setNames((n) => ({ ...n, [c.id]: v })); }} />
      </li>`)}</ul>
      <button type="submit" class="primary">Import the chosen emojis</button>
    </form>` : null}
    <${Status} status=${status} />
  </div>`;
}

/**
 * The server's custom emojis in its settings: each with its picture and a
 * delete, an upload under a chosen name, a pack import, and Move up and
 * Move down for those who manage the server's emojis.
 */
export function ServerEmojis({ server }) {
  const { state, list, setList } = useEmojiList(() => emo.listServerEmojis(server.id), [server.id]);
  const [status, setStatus] = useState(null);
  const [name, setName] = useState('');
  const nameError = name ? emo.emojiNameError(name) : '';
  // A joined server's emojis are put in order on its host.
  const canOrder = server.isHost !== false && api.hasBit(server.myPermissions, MANAGE_EMOJIS);
  const remove = async (e) => {
    const r = await emo.deleteServerEmoji(server.id, e.id);
    setStatus(r.ok ? { text: `${emo.emojiCode(e)} is deleted.` } : { fail: true, text: api.refusalText(r) });
    if (r.ok) state.reload();
  };
  return html`<section aria-labelledby="chat-emojis-h">
    <h3 id="chat-emojis-h">Custom emojis</h3>
    <p class="hint">Members react with them from a message's React menu and write them in messages as :name:.</p>
    <${LoadState} state=${state} />
    ${state.data && !list.length ? html`<${EmptyState} title="No custom emojis yet">Upload a small picture and give it a name.<//>` : null}
    <${EmojiCards} list=${list} setList=${setList} label="The server's emojis in their order" setStatus=${setStatus} remove=${remove}
      reorder=${canOrder ? (body) => emo.reorderServerEmojis(server.id, body) : null} />
    <div class="row chat-emoji-add">
      <${Field} label="Emoji name" value=${name} maxlength="32" autocomplete="off" spellcheck="false" hint=${nameError || undefined} aria-invalid=${nameError ? 'true' : undefined} onInput=${(e) => setName(e.currentTarget.value)} />
      ${name && !nameError ? html`<${Upload} url=${emo.serverEmojiUploadUrl(server.id)} label=${`Picture of :${name}:`} accept=${emo.EMOJI_TYPES} extra=${{ name }}
        onDone=${() => { setName(''); state.reload(); }} />` : html`<p class="meta">Name the emoji to choose its picture.</p>`}
    </div>
    <${EmojiImport} server=${server} onImported=${() => state.reload()} />
    <${Status} status=${status} />
  </section>`;
}

/**
 * A new personal emoji: its name, an optional pack and its picture. The
 * name is checked here first; the server's refusal is shown beside the
 * field it is about, and what was typed stays.
 */
function NewEmojiForm({ onAdded }) {
  const [name, setName] = useState('');
  const [pack, setPack] = useState('');
  const [errors, setErrors] = useState({});
  const [progress, setProgress] = useState(null);
  const [done, setDone] = useState('');
  const file = useRef(null);
  const job = useRef(null);
  const submit = async (ev) => {
    ev.preventDefault();
    setDone('');
    const picked = file.current && file.current.files && file.current.files[0];
    const local = { name: emo.emojiNameError(name.trim()), file: picked ? '' : 'Choose the picture.' };
    if (local.name || local.file) { setErrors(local); return; }
    setErrors({});
    const form = new FormData();
    form.append('name', name.trim());
    form.append('pack', pack.trim());
    form.append('file', picked);
    setProgress(0);
    job.current = uploadWithProgress(emo.myEmojiUploadUrl, form, setProgress);
    const r = await job.current.promise;
    job.current = null;
    setProgress(null);
    if (!r.ok) { const text = api.refusalText(r); setErrors({ [refusalField(text)]: text }); return; }
    setDone(`${emo.emojiCode(r.data || { name: name.trim() })} is added.`);
    setName('');
    file.current.value = '';
    onAdded();
  };
  const described = (k) => (errors[k] ? `my-emoji-${k}-error` : undefined);
  const error = (k) => (errors[k] ? html`<p class="field-error" id=${`my-emoji-${k}-error`}>${errors[k]}</p>` : null);
  return html`<form class="chat-emoji-new" aria-label="New emoji" onSubmit=${submit} noValidate>
    <div class="field">
      <label for="my-emoji-name">Emoji name</label>
      <input id="my-emoji-name" type="text" value=${name} maxlength="32" autocomplete="off" spellcheck="false" aria-invalid=${errors.name ? 'true' : 'false'}
        aria-describedby=${described('name') || 'my-emoji-name-hint'} onInput=${(e) => setName(e.currentTarget.value)} />
      <p class="hint" id="my-emoji-name-hint">2 to 32 letters, digits or "_"; written in messages as :name:.</p>
      ${error('name')}
    </div>
    <div class="field">
      <label for="my-emoji-pack">Pack (optional)</label>
      <input id="my-emoji-pack" type="text" value=${pack} autocomplete="off" aria-invalid=${errors.pack ? 'true' : 'false'} aria-describedby=${described('pack')}
        onInput=${(e) => setPack(e.currentTarget.value)} />
      ${error('pack')}
    </div>
    <div class="field">
      <label for="my-emoji-file">Picture</label>
      <input id="my-emoji-file" type="file" ref=${file} accept=${emo.EMOJI_TYPES} aria-invalid=${errors.file ? 'true' : 'false'} aria-describedby=${described('file')}
        onChange=${() => setErrors((x) => ({ ...x, file: '' }))} />
      ${error('file')}
    </div>
    ${progress !== null ? html`<${JobProgress} label="Uploading" value=${progress} onCancel=${() => job.current && job.current.cancel()} />` : null}
    <button type="submit" class="primary" disabled=${progress !== null}>Add the emoji</button>
    ${done ? html`<p class="form-status ok" role="status">${done}</p>` : null}
  </form>`;
}

/** "My emojis": the user's own, usable on every server the user belongs to. */
export function MyEmojisPage() {
  const { state, list, setList } = useEmojiList(() => emo.listMyEmojis(), []);
  const [status, setStatus] = useState(null);
  const remove = async (e) => {
    const r = await emo.deleteMyEmoji(e.id);
    setStatus(r.ok ? { text: `${emo.emojiCode(e)} is deleted.` } : { fail: true, text: api.refusalText(r) });
    if (r.ok) state.reload();
  };
  return html`<div class="page chat-my-emojis">
    <h1 id="page-title" tabindex="-1">My emojis</h1>
    <p><a href="/views/chat" data-route="">Your servers</a></p>
    <p class="hint">Your own emojis go with you to every server you belong to: react with them, or write them in a message as :name:.</p>
    <section class="card" aria-labelledby="my-emojis-h">
      <h2 id="my-emojis-h">Your emojis</h2>
      <${LoadState} state=${state} />
      ${state.data && !list.length ? html`<${EmptyState} title="No emojis of your own yet">Add a small picture below and give it a name.<//>` : null}
      <${EmojiCards} list=${list} setList=${setList} label="Your emojis in their order" setStatus=${setStatus} remove=${remove} reorder=${emo.reorderMyEmojis} />
      <${Status} status=${status} />
    </section>
    <section class="card" aria-labelledby="my-emojis-new-h">
      <h2 id="my-emojis-new-h">Add an emoji</h2>
      <${NewEmojiForm} onAdded=${() => state.reload()} />
    </section>
  </div>`;
}

// The frequently used emojis, read once per page and written on each pick.
let recents = null;
let recentsRead = null;
async function readRecents() {
  recentsRead ||= emo.loadRecents().then((r) => { if (recents === null) recents = r.list; });
  await recentsRead;
  return recents || [];
}

/** Puts `code` first in the user's frequently used emojis (read again first: another tab may have picked too). */
export async function noteRecent(code) {
  const fresh = await emo.loadRecents();
  recents = withRecent(fresh.ok ? fresh.list : recents, code);
  await emo.saveRecents(recents);
}

/**
 * The emojis to choose from, in groups: the frequently used, this
 * server's, the user's own and each other server's (by pack), then plain
 * emojis; `shown` are drawn beside it and left out. Each button is named
 * "<verb> <code>" and calls onPick(code).
 */
export function EmojiPicker({ serverId, emojis, shown, verb, onPick }) {
  const [data, setData] = useState(null);
  useEffect(() => {
    let live = true;
    Promise.all([emo.listMyEmojis(), emo.listAllServerEmojis(), readRecents()]).then(([mine, all, rec]) => {
      if (!live) return;
      setData({ mine: mine.ok ? emo.emojisOf(mine.data) : [], servers: all.ok && Array.isArray(all.data) ? all.data : [], recents: rec });
    });
    return () => { live = false; };
  }, [serverId]);
  if (!data) return html`<p class="meta" role="status">Loading emojis…</p>`;
  const groups = pickerGroups({ serverId, server: emojis, mine: data.mine, servers: data.servers, recents: data.recents, shown });
  const pick = (code) => { onPick(code); noteRecent(code).catch(() => {}); };
  return html`<div class="chat-picker">${groups.map((g) => html`<div class="chat-picker-group" key=${g.id}>
    <p class="meta" aria-hidden="true">${g.label}</p>
    <div role="group" aria-label=${g.label} class="row">${g.items.map((x) => html`<button type="button" key=${x.key} aria-label=${`${verb} ${x.code}`} title=${x.code}
      onClick=${() => pick(x.code)}>${x.url ? html`<img class="chat-emoji" src=${x.url} alt="" width="20" height="20" />` : x.code}</button>`)}</div>
  </div>`)}</div>`;
}
