// A knowledge-base channel: its folders (kb.js), and its articles listed
// under the folder each is filed in (the unfiled ones last). An article is
// read in place; anyone who may write in the channel writes one, with its
// folder chosen from the channel's folders or none; its author (or one who
// manages messages) edits it, which is also how it moves to another
// folder, or deletes it. The list is read again on every push of the
// channel and whenever the folders change, so a move made on another
// instance shows here.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton, EmptyState } from '../../ui/components.js';
import { Field } from '../../ui/fields.js';
import { formatDateTime } from '../../shell/formats.js';
import { KbFolders } from './kb.js';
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

function FolderSelect({ folders, value, onChange }) {
  return html`<${Field} tag="select" label="Folder" value=${value} onChange=${(e) => onChange(e.currentTarget.value)}>
    <option value="">Unfiled</option>
    ${folders.map((f) => html`<option value=${f.id}>${f.name}</option>`)}
  <//>`;
}

/** The form that writes an article (`article` null) or edits one. */
function ArticleForm({ folders, article, onSend, onCancel }) {
  const [title, setTitle] = useState(article ? kb.titleOf(article) : '');
  const [text, setText] = useState(article ? kb.textOf(article) : '');
  const [folderId, setFolderId] = useState(article ? kb.folderIdOf(article, folders) : '');
  const [problem, setProblem] = useState('');
  const [busy, setBusy] = useState(false);
  const submit = async (ev) => {
    ev.preventDefault();
    const wrong = kb.articleProblem({ title });
    if (wrong) { setProblem(wrong); return; }
    setBusy(true);
    const r = await onSend(kb.articleBody(article ? kb.articleOf(article) : null, { title, text, folderId }));
    setBusy(false);
    if (!r.ok) { setProblem(api.refusalText(r)); return; }
    setProblem('');
    if (!article) { setTitle(''); setText(''); }
  };
  return html`<form class="chat-kb-form" aria-label=${article ? `Edit ${kb.titleOf(article)}` : 'New article'} onSubmit=${submit} noValidate>
    <${Field} label="Title" value=${title} maxlength="200" autocomplete="off" onInput=${(e) => setTitle(e.currentTarget.value)} />
    <${FolderSelect} folders=${folders} value=${folderId} onChange=${setFolderId} />
    <${Field} tag="textarea" label="Text" rows="6" value=${text} onInput=${(e) => setText(e.currentTarget.value)} />
    <div class="row">
      <button type="submit" class="primary" disabled=${busy}>${article ? 'Save article' : 'Publish article'}</button>
      ${onCancel ? html`<button type="button" onClick=${onCancel}>Cancel</button>` : null}
    </div>
    ${problem ? html`<p class="form-status fail" role="alert">${problem}</p>` : null}
  </form>`;
}

function ArticleItem({ a, folders, open, editing, canChange, name, actions }) {
  const title = kb.titleOf(a);
  const text = kb.textOf(a);
  return html`<li class="chat-kb-article" aria-label=${`Article ${title}`}>
    <button type="button" class="link" aria-expanded=${open ? 'true' : 'false'} onClick=${() => actions.toggle(a.id)}>${title}</button>
    <span class="meta"> ${name}, ${formatDateTime(a.editedAt || a.sentAt)}${a.editedAt ? ' (edited)' : ''}</span>
    ${open && !editing ? html`<div class="chat-kb-read">
      ${text ? text.split(/\n{2,}/).map((p) => html`<p class="chat-text">${p}</p>`) : html`<p class="meta">This article has no text yet.</p>`}
      ${canChange ? html`<div class="row">
        <button type="button" onClick=${() => actions.edit(a.id)}>Edit</button>
        <${ConfirmButton} confirmText=${`Delete ${title}? Press again`} onConfirm=${() => actions.remove(a)}>Delete<//>
      </div>` : null}
    </div>` : null}
    ${editing ? html`<${ArticleForm} folders=${folders} article=${a} onSend=${(body) => actions.save(a, body)} onCancel=${() => actions.edit(0)} />` : null}
  </li>`;
}

export function KbChannel({ page, server, channel, onRead }) {
  const [folders, setFolders] = useState([]);
  const [state, setState] = useState({ list: null, error: '' });
  const [members, setMembers] = useState(() => new Map());
  const [myKey, setMyKey] = useState('');
  const [open, setOpen] = useState(0);
  const [editing, setEditing] = useState(0);
  const [writing, setWriting] = useState(false);
  const [said, setSaid] = useState('');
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
  useEffect(() => {
    read();
    readMembers();
    api.getIdentity().then((r) => setMyKey(r.ok && r.data ? r.data.publicKey || '' : ''));
    page.subscribe('chat-message-received', (d) => { if (d && d.serverId === server.id && d.channelId === channel.id) read(); });
    page.subscribe('_state', (st) => { if (st === 'open') read(); });
    ['chat-member-joined', 'chat-member-left'].forEach((e) => page.subscribe(e, () => readMembers()));
  }, [server.id, channel.id]);

  const canWrite = api.hasBit(channel.perms, 2);
  const canModerate = api.hasBit(channel.perms, api.PERM.manageMessages);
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

  const groups = state.list ? kb.fileArticles(state.list, folders) : [];
  return html`<div class="chat-kb">
    <${KbFolders} page=${page} server=${server} channel=${channel} onFolders=${setFolders} />
    <section class="chat-kb-articles" aria-labelledby=${`kb-a-${channel.id}`}>
      <div class="row">
        <h2 id=${`kb-a-${channel.id}`}>Articles</h2>
        ${canWrite && !writing ? html`<button type="button" onClick=${() => { setWriting(true); setSaid(''); }}>Write an article</button>` : null}
      </div>
      ${writing ? html`<${ArticleForm} folders=${folders} article=${null} onSend=${publish} onCancel=${() => setWriting(false)} />` : null}
      ${said ? html`<p class="form-status ok" role="status">${said}</p>` : null}
      ${state.error ? html`<p class="form-status fail" role="alert">${state.error}</p>` : null}
      ${state.list === null ? html`<p class="meta" role="status">Loading articles…</p>` : null}
      ${state.list && !state.list.length && !state.error ? html`<${EmptyState} title="No articles yet">${canWrite ? 'Write the first one.' : 'Nothing has been written here yet.'}<//>` : null}
      ${state.list && state.list.length ? groups.map((g) => {
        const label = g.folder ? g.folder.name : 'Unfiled';
        return html`<section class="chat-kb-group" aria-label=${`${label}, ${g.articles.length} ${g.articles.length === 1 ? 'article' : 'articles'}`} key=${g.folder ? g.folder.id : ''}>
          <h3>${g.folder ? '📁 ' : ''}${label} <span class="meta">(${g.articles.length})</span></h3>
          ${g.articles.length ? html`<ul class="plain">${g.articles.map((a) => html`<${ArticleItem} key=${a.id} a=${a} folders=${folders}
            open=${open === a.id} editing=${editing === a.id} canChange=${a.senderPubkey === myKey || canModerate}
            name=${api.memberName(members, a.senderPubkey)} actions=${actions} />`)}</ul>` : html`<p class="meta">No articles in this folder.</p>`}
        </section>`;
      }) : null}
    </section>
  </div>`;
}
