// A knowledge-base channel: its folders (kb.js), and its articles listed
// under the folder each is filed in (the unfiled ones last), or all of
// them by their latest change, as the user's "kb.indexMode" setting says.
// An article is read in place: its text, its tags, its files (pictures
// shown inline, opened in the browser) and its sources, the channel
// messages it was written from, each a link to its channel. Anyone who
// may write in the channel writes one, with its folder chosen from the
// channel's folders or none, its tags, files and sources; its author (or
// one who manages messages) edits it, which is also how it moves to
// another folder, or deletes it. The server keeps an article's sources
// through every edit, so they are chosen when it is written. The list is
// read again on every push of the channel and whenever the folders
// change, so a move made on another instance shows here.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton, EmptyState } from '../../ui/components.js';
import { Field } from '../../ui/fields.js';
import { formatDateTime } from '../../shell/formats.js';
import { get as getPath, post as postPath } from '../../shell/api.js';
import { KbFolders } from './kb.js';
import { Sealed, loadMediaView } from './media-lazy.js';
import * as api from './client.js';
import * as kb from './kb-client.js';

const PAGE = 200;
/** The most pages of history read for the list. */
const MAX_PAGES = 50;

/** Every message of the channel, newest page first, back to its start. */
async function readAll(serverId, channelId) {
  const got = [];
  let before;
  for (let i = 0; i < MAX_PAGES; i += 1) {
    const r = await api.listMessages(serverId, channelId, { before, limit: PAGE });
    if (!r.ok) return { ok: false, text: api.refusalText(r) };
    const msgs = r.data.messages || [];
    got.push(...msgs);
    if (!r.data.hasMore || !msgs.length) break;
    before = api.positionRange(msgs).low;
  }
  return { ok: true, list: got };
}

/** Where a channel of the server opens in the chat pages (built from ids only). */
const channelHref = (serverId, channelId) => `/views/chat/s/${encodeURIComponent(serverId)}/c/${encodeURIComponent(channelId)}`;

/** How many of a channel's latest messages are offered as a source. */
const SOURCE_CHOICES = 50;

function FolderSelect({ folders, value, onChange }) {
  return html`<${Field} tag="select" label="Folder" value=${value} onChange=${(e) => onChange(e.currentTarget.value)}>
    <option value="">Unfiled</option>
    ${folders.map((f) => html`<option value=${f.id}>${f.name}</option>`)}
  <//>`;
}

/** What a message offered as a source shows: its author, time and the start of its text. */
function sourceLabel(m, members) {
  const b = api.bodyOf(m);
  const text = typeof b.text === 'string' && b.text.trim() ? b.text.trim() : `(${m.kind})`;
  return `${api.memberName(members, m.senderPubkey)}, ${formatDateTime(m.sentAt)}: ${text.length > 60 ? `${text.slice(0, 60)}…` : text}`;
}

/** A source as its link reads: whose message, in which channel, when. */
function sourceText(src, ctx) {
  const ch = ctx.channels.find((c) => c.id === src.channelId);
  const who = src.senderPubkey ? api.memberName(ctx.members, src.senderPubkey) : 'someone';
  return `Message of ${who} in ${ch ? `#${ch.name}` : 'a channel you cannot see'}${src.sentAt ? `, ${formatDateTime(src.sentAt)}` : ''}`;
}

/** The sources of an article, each a link to the channel its message is in. */
function SourceLinks({ sources, ctx }) {
  return html`<ul class="plain chat-kb-sources">${sources.map((src) => html`<li key=${`${src.channelId}:${src.seq}`}>
    <a href=${channelHref(ctx.serverId, src.channelId)} data-route="">${sourceText(src, ctx)}</a></li>`)}</ul>`;
}

/** Picks sources for a new article: a channel of the server, then one of its latest messages. */
function SourcePicker({ ctx, sources, onChange }) {
  const [channelId, setChannelId] = useState('');
  const [choices, setChoices] = useState(null);
  const [pick, setPick] = useState('');
  const [problem, setProblem] = useState('');
  const readable = ctx.channels.filter((c) => c.type !== 'kb' && c.type !== 'voice');
  const choose = async (id) => {
    setChannelId(id);
    setChoices(null);
    setPick('');
    setProblem('');
    if (!id) return;
    const r = await api.listMessages(ctx.serverId, id, { limit: SOURCE_CHOICES });
    if (!r.ok) { setProblem(api.refusalText(r)); return; }
    setChoices((r.data.messages || []).filter((m) => !m.deletedAt && m.body).reverse());
  };
  const add = () => {
    const m = (choices || []).find((x) => String(x.id) === pick);
    if (!m) return;
    const src = kb.sourceOf(m, channelId);
    if (!kb.hasSource(sources, src)) onChange([...sources, src]);
    setPick('');
  };
  return html`<fieldset class="chat-kb-sources-pick">
    <legend>Sources</legend>
    ${sources.length ? html`<ul class="plain">${sources.map((src, i) => html`<li class="row" key=${`${src.channelId}:${src.seq}`}>
      <span>${sourceText(src, ctx)}</span>
      <button type="button" aria-label=${`Remove the source ${sourceText(src, ctx)}`} onClick=${() => onChange(sources.filter((_, k) => k !== i))}>Remove</button>
    </li>`)}</ul>` : html`<p class="meta">No sources yet: pick the messages this article was written from.</p>`}
    <${Field} tag="select" label="Source channel" value=${channelId} onChange=${(e) => choose(e.currentTarget.value)}>
      <option value="">Choose a channel</option>
      ${readable.map((c) => html`<option value=${c.id}>#${c.name}</option>`)}
    <//>
    ${channelId && choices === null && !problem ? html`<p class="meta" role="status">Loading messages…</p>` : null}
    ${choices && !choices.length ? html`<p class="meta">That channel has no messages yet.</p>` : null}
    ${choices && choices.length ? html`<div class="row">
      <${Field} tag="select" label="Source message" value=${pick} onChange=${(e) => setPick(e.currentTarget.value)}>
        <option value="">Choose a message</option>
        ${choices.map((m) => html`<option value=${String(m.id)}>${sourceLabel(m, ctx.members)}</option>`)}
      <//>
      <button type="button" disabled=${!pick} onClick=${add}>Add source</button>
    </div>` : null}
    ${problem ? html`<p class="form-status fail" role="alert">${problem}</p>` : null}
  </fieldset>`;
}

/** The files of an article as the page shows them (a sealed file opened here). */
const partsOf = (media, serverId) => api.mediaParts({ kind: 'media', body: { items: media } }, serverId);

/** The form that writes an article (`article` null) or edits one. */
function ArticleForm({ ctx, folders, article, onSend, onCancel }) {
  const [title, setTitle] = useState(article ? kb.titleOf(article) : '');
  const [text, setText] = useState(article ? kb.textOf(article) : '');
  const [folderId, setFolderId] = useState(article ? kb.folderIdOf(article, folders) : '');
  const [tags, setTags] = useState(article ? kb.tagsText(kb.tagsOf(article)) : '');
  const [media, setMedia] = useState(article ? kb.mediaOf(article) : []);
  const [sources, setSources] = useState([]);
  const [upload, setUpload] = useState(null); // { name, progress, cancel }
  const [problem, setProblem] = useState('');
  const [busy, setBusy] = useState(false);
  const attach = async (ev) => {
    const file = ev.currentTarget.files && ev.currentTarget.files[0];
    ev.currentTarget.value = '';
    if (!file) return;
    setProblem('');
    let mv;
    try { mv = await loadMediaView(); } catch { setProblem('The page could not load what sends files; reload it and try again.'); return; }
    const { job, done } = mv.sendFile({ serverId: ctx.serverId, channelId: ctx.channelId }, file, (p) => setUpload((u) => (u ? { ...u, progress: p } : u)));
    setUpload({ name: file.name, progress: 0, cancel: job.cancel });
    const up = await done;
    setUpload(null);
    if (!up.ok) {
      const a = up.answer;
      setProblem(a.cancelled ? 'The upload was cancelled.' : typeof a.data === 'string' && a.data ? a.data : api.refusalText(a));
      return;
    }
    setMedia((list) => [...list, up.item]);
  };
  const submit = async (ev) => {
    ev.preventDefault();
    const wrong = kb.articleProblem({ title });
    if (wrong) { setProblem(wrong); return; }
    if (upload) { setProblem(`Wait until ${upload.name} is sent, or cancel it.`); return; }
    setBusy(true);
    const given = { title, text, folderId, tags: kb.parseTags(tags, article ? kb.tagsOf(article) : []), media };
    if (!article) given.sources = sources;
    const r = await onSend(kb.articleBody(article ? kb.articleOf(article) : null, given));
    setBusy(false);
    if (!r.ok) { setProblem(api.refusalText(r)); return; }
    setProblem('');
    if (!article) { setTitle(''); setText(''); setTags(''); setMedia([]); setSources([]); }
  };
  const kept = article ? kb.sourcesOf(article) : [];
  const parts = partsOf(media, ctx.serverId);
  return html`<form class="chat-kb-form" aria-label=${article ? `Edit ${kb.titleOf(article)}` : 'New article'} onSubmit=${submit} noValidate>
    <${Field} label="Title" value=${title} maxlength="200" autocomplete="off" onInput=${(e) => setTitle(e.currentTarget.value)} />
    <${FolderSelect} folders=${folders} value=${folderId} onChange=${setFolderId} />
    <${Field} label="Tags" hint="Separate the tags with commas." value=${tags} autocomplete="off" onInput=${(e) => setTags(e.currentTarget.value)} />
    <${Field} tag="textarea" label="Text" rows="6" value=${text} onInput=${(e) => setText(e.currentTarget.value)} />
    <fieldset class="chat-kb-files">
      <legend>Files</legend>
      ${media.length ? html`<ul class="plain">${media.map((item, i) => html`<li class="row" key=${item.blobId}>
        <span>${parts[i] ? parts[i].name : item.blobId}</span>
        <button type="button" aria-label=${`Take off ${parts[i] ? parts[i].name : 'the file'}`} onClick=${() => setMedia(media.filter((_, k) => k !== i))}>Take off</button>
      </li>`)}</ul>` : html`<p class="meta">No files attached.</p>`}
      ${ctx.canAttach ? html`<div class="field"><label for=${`kb-file-${article ? article.id : 'new'}`}>Picture or file to attach</label>
        <input id=${`kb-file-${article ? article.id : 'new'}`} type="file" disabled=${!!upload} onChange=${attach} /></div>` : null}
      ${upload ? html`<div class="row"><progress max="100" value=${Math.round(upload.progress * 100)} aria-label=${`Uploading ${upload.name}`}></progress>
        <button type="button" onClick=${() => upload.cancel()}>Cancel the upload</button></div>` : null}
    </fieldset>
    ${article ? html`<div class="chat-kb-sources-kept"><p class="meta">${kept.length ? 'Sources stay as the article was written:' : 'An article gets its sources when it is written.'}</p>
      ${kept.length ? html`<${SourceLinks} sources=${kept} ctx=${ctx} />` : null}</div>`
    : html`<${SourcePicker} ctx=${ctx} sources=${sources} onChange=${setSources} />`}
    <div class="row">
      <button type="submit" class="primary" disabled=${busy}>${article ? 'Save article' : 'Publish article'}</button>
      ${onCancel ? html`<button type="button" onClick=${onCancel}>Cancel</button>` : null}
    </div>
    ${problem ? html`<p class="form-status fail" role="alert">${problem}</p>` : null}
  </form>`;
}

function TagList({ tags }) {
  return tags.length ? html`<ul class="plain chat-kb-tags" aria-label="Tags">${tags.map((t) => html`<li class="wb-chip" key=${t.label}>${t.label}</li>`)}</ul>` : null;
}

function ArticleItem({ a, ctx, folders, showFolder, open, editing, canChange, name, actions }) {
  const title = kb.titleOf(a);
  const text = kb.textOf(a);
  const tags = kb.tagsOf(a);
  const sources = kb.sourcesOf(a);
  const parts = open && !editing ? partsOf(kb.mediaOf(a), ctx.serverId) : [];
  return html`<li class="chat-kb-article" aria-label=${`Article ${title}`}>
    <button type="button" class="link" aria-expanded=${open ? 'true' : 'false'} onClick=${() => actions.toggle(a.id)}>${title}</button>
    <span class="meta"> ${showFolder ? `${kb.folderName(folders, kb.folderIdOf(a, folders))}, ` : ''}${name}, ${formatDateTime(a.editedAt || a.sentAt)}${a.editedAt ? ' (edited)' : ''}</span>
    <${TagList} tags=${tags} />
    ${open && !editing ? html`<div class="chat-kb-read">
      ${text ? text.split(/\n{2,}/).map((p) => html`<p class="chat-text">${p}</p>`) : html`<p class="meta">This article has no text yet.</p>`}
      ${parts.length ? html`<div class="chat-media">${parts.map((x) => (x.key ? html`<${Sealed} part=${x} />`
        : html`<a href=${x.src} download=${x.name}>${x.name}</a>`))}</div>` : null}
      ${sources.length ? html`<section class="chat-kb-source-list" aria-label=${`Sources of ${title}`}><h4>Sources</h4><${SourceLinks} sources=${sources} ctx=${ctx} /></section>` : null}
      ${canChange ? html`<div class="row">
        <button type="button" onClick=${() => actions.edit(a.id)}>Edit</button>
        <${ConfirmButton} confirmText=${`Delete ${title}? Press again`} onConfirm=${() => actions.remove(a)}>Delete<//>
      </div>` : null}
    </div>` : null}
    ${editing ? html`<${ArticleForm} ctx=${ctx} folders=${folders} article=${a} onSend=${(body) => actions.save(a, body)} onCancel=${() => actions.edit(0)} />` : null}
  </li>`;
}

/** The user's choice of how the list is ordered, read from and saved to their settings. */
function useIndexMode() {
  const [mode, setMode] = useState('folders');
  const [said, setSaid] = useState(null);
  useEffect(() => {
    getPath('/api/settings').then((r) => { if (r.ok) setMode(kb.indexModeOf(r.data)); });
  }, []);
  const choose = async (next) => {
    const before = mode;
    setMode(next);
    const r = await postPath('/api/settings', [{ key: kb.INDEX_MODE_KEY, value: next, type: 'string', appId: api.CHAT_APP_ID, scope: 'user' }]);
    if (r.ok) setSaid({ text: `Articles are listed ${next === 'recent' ? 'by their most recent change' : 'by folder'}.` });
    else { setMode(before); setSaid({ fail: true, text: api.refusalText(r) }); }
  };
  return [mode, choose, said];
}

export function KbChannel({ page, server, channel, onRead }) {
  const [folders, setFolders] = useState([]);
  const [state, setState] = useState({ list: null, error: '' });
  const [members, setMembers] = useState(() => new Map());
  const [channels, setChannels] = useState([]);
  const [myKey, setMyKey] = useState('');
  const [open, setOpen] = useState(0);
  const [editing, setEditing] = useState(0);
  const [writing, setWriting] = useState(false);
  const [said, setSaid] = useState('');
  const [mode, chooseMode, modeSaid] = useIndexMode();
  // Only the newest read is shown: an older answer never puts back a move.
  const reads = useRef(0);
  const read = async () => {
    const n = ++reads.current;
    const r = await readAll(server.id, channel.id);
    if (n !== reads.current) return;
    setState(r.ok ? { list: kb.articlesOf(r.list), error: '' } : (s) => ({ list: s.list || [], error: r.text }));
    // What is listed has been seen: the channel's unread count goes.
    if (r.ok && r.list.length) api.markRead(server.id, channel.id).then(() => { if (onRead) onRead(); });
  };
  const readMembers = async () => {
    const r = await api.listMembers(server.id);
    if (r.ok) setMembers(new Map(api.membersOf(r.data).map((m) => [m.pubkey, m])));
  };
  const readChannels = async () => {
    const r = await api.listChannels(server.id);
    if (r.ok && Array.isArray(r.data)) setChannels(r.data);
  };
  useEffect(() => {
    read();
    readMembers();
    readChannels();
    api.getIdentity().then((r) => setMyKey(r.ok && r.data ? r.data.publicKey || '' : ''));
    page.subscribe('chat-message-received', (d) => { if (d && d.serverId === server.id && d.channelId === channel.id) read(); });
    page.subscribe('_state', (st) => { if (st === 'open') read(); });
    ['chat-member-joined', 'chat-member-left'].forEach((e) => page.subscribe(e, () => readMembers()));
    page.subscribe('chat-channel-updated', (d) => { if (!d || !d.serverId || d.serverId === server.id) readChannels(); });
  }, [server.id, channel.id]);

  const canWrite = api.hasBit(channel.perms, 2);
  const canModerate = api.hasBit(channel.perms, api.PERM.manageMessages);
  const ctx = { serverId: server.id, channelId: channel.id, channels, members, canAttach: api.hasBit(channel.perms, api.PERM.attachFiles) };
  const actions = {
    toggle: (id) => { setOpen((o) => (o === id ? 0 : id)); setEditing(0); },
    edit: (id) => setEditing(id),
    save: async (a, body) => {
      const r = await api.editMessage(server.id, channel.id, api.position(a), body);
      if (r.ok) {
        await read();
        setEditing(0);
        setSaid(`${body.title} is saved in ${kb.folderName(folders, body.folderId || '')}.`);
      }
      return r;
    },
    remove: async (a) => {
      const r = await api.deleteMessage(server.id, channel.id, api.position(a));
      await read();
      setSaid(r.ok ? `${kb.titleOf(a)} is deleted.` : api.refusalText(r));
    },
  };
  const publish = async (body) => {
    const r = await api.sendMessage(server.id, channel.id, 'kb-article', body);
    if (r.ok) {
      await read();
      setWriting(false);
      setSaid(`${body.title} is published in ${kb.folderName(folders, body.folderId || '')}.`);
    }
    return r;
  };

  const items = (list, showFolder) => html`<ul class="plain">${list.map((a) => html`<${ArticleItem} key=${a.id} a=${a} ctx=${ctx}
    folders=${folders} showFolder=${showFolder} open=${open === a.id} editing=${editing === a.id} canChange=${a.senderPubkey === myKey || canModerate}
    name=${api.memberName(members, a.senderPubkey)} actions=${actions} />`)}</ul>`;
  const count = (n) => `${n} ${n === 1 ? 'article' : 'articles'}`;
  let listed = null;
  if (state.list && state.list.length && mode === 'recent') {
    listed = html`<section class="chat-kb-group" aria-label=${`Most recent change first, ${count(state.list.length)}`}>
      <h3>Most recent change first <span class="meta">(${state.list.length})</span></h3>${items(kb.byRecentChange(state.list), true)}</section>`;
  } else if (state.list && state.list.length) {
    listed = kb.fileArticles(state.list, folders).map((g) => {
      const label = g.folder ? g.folder.name : 'Unfiled';
      return html`<section class="chat-kb-group" aria-label=${`${label}, ${count(g.articles.length)}`} key=${g.folder ? g.folder.id : ''}>
        <h3>${g.folder ? '📁 ' : ''}${label} <span class="meta">(${g.articles.length})</span></h3>
        ${g.articles.length ? items(g.articles, false) : html`<p class="meta">No articles in this folder.</p>`}
      </section>`;
    });
  }
  return html`<div class="chat-kb">
    <${KbFolders} page=${page} server=${server} channel=${channel} onFolders=${setFolders} />
    <section class="chat-kb-articles" aria-labelledby=${`kb-a-${channel.id}`}>
      <div class="row">
        <h2 id=${`kb-a-${channel.id}`}>Articles</h2>
        ${canWrite && !writing ? html`<button type="button" onClick=${() => { setWriting(true); setSaid(''); }}>Write an article</button>` : null}
      </div>
      <${Field} tag="select" label="List the articles" value=${mode} onChange=${(e) => chooseMode(e.currentTarget.value)}>
        ${kb.INDEX_MODES.map((m) => html`<option value=${m.id}>${m.label}</option>`)}
      <//>
      ${modeSaid ? html`<p class=${`form-status ${modeSaid.fail ? 'fail' : 'ok'}`} role=${modeSaid.fail ? 'alert' : 'status'}>${modeSaid.text}</p>` : null}
      ${writing ? html`<${ArticleForm} ctx=${ctx} folders=${folders} article=${null} onSend=${publish} onCancel=${() => setWriting(false)} />` : null}
      ${said ? html`<p class="form-status ok" role="status">${said}</p>` : null}
      ${state.error ? html`<p class="form-status fail" role="alert">${state.error}</p>` : null}
      ${state.list === null ? html`<p class="meta" role="status">Loading articles…</p>` : null}
      ${state.list && !state.list.length && !state.error ? html`<${EmptyState} title="No articles yet">${canWrite ? 'Write the first one.' : 'Nothing has been written here yet.'}<//>` : null}
      ${listed}
    </section>
  </div>`;
}
