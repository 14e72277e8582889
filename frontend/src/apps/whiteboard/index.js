// The whiteboard's pages: the board library (search, scope, sort; create,
// rename, duplicate, trash and restore) and the board editor. Opening the
// app declares the whiteboard fonts (fonts/whiteboard/fonts.css, copied
// beside the bundles by the build), the faces the core measures text with.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton, Dialog, EmptyState, Form } from '../../ui/components.js';
import { LoadState, useLoad } from '../../ui/load.js';
import { failureText } from '../../shell/api.js';
import { formatDateTime } from '../../shell/formats.js';
import * as api from './client.js';
import { BoardEditor } from './editor.js';

export const WHITEBOARD_FONTS = '/assets/fonts/whiteboard/fonts.css';

export function keepWhiteboardFonts(doc) {
  if (doc.querySelector('link[data-wb-fonts]')) return;
  const link = doc.createElement('link');
  link.rel = 'stylesheet';
  link.href = WHITEBOARD_FONTS;
  link.dataset.wbFonts = '';
  doc.head.append(link);
}

if (typeof document !== 'undefined') keepWhiteboardFonts(document);

// Chat draws a board posted in a channel with these, loading this bundle.
export { boardSvg } from './svg.js';
export { newLabelFor, newRecord, reconcile } from './scene.js';

function NameDialog({ title, initial = '', submitLabel, submit, onDone, onClose }) {
  return html`<${Dialog} title=${title} onClose=${onClose}>
    <${Form} label=${title} fields=${[{ name: 'name', label: 'Board name' }]} initial=${{ name: initial }}
      submitLabel=${submitLabel} submit=${(v) => submit(v.name)} onDone=${onDone} />
  </${Dialog}>`;
}

function BoardCard({ b, trash, page, reload }) {
  const [renaming, setRenaming] = useState(false);
  const act = async (call, done) => {
    const r = await call();
    if (!r.ok) { page.toast(failureText(r), 'error'); return; }
    if (done) page.toast(done, 'success');
    reload();
  };
  const when = trash ? b.deletedAt : b.updatedAt;
  return html`<li class="wb-card">
    ${b.thumbnailAsset ? html`<img class="wb-thumb" src=${api.assetUrl(b.thumbnailAsset)} alt=${`Picture of ${b.name}`} loading="lazy" />` : null}
    <h3>${trash ? b.name : html`<a href=${api.boardPath(b.id)} data-route="">${b.name}</a>`}</h3>
    ${b.snippet ? html`<p class="wb-snippet">${b.snippet.before}<mark>${b.snippet.match}</mark>${b.snippet.after}</p>` : null}
    ${b.tags && b.tags.length ? html`<p class="wb-card-tags">${b.tags.map((t) => html`<span class="wb-chip">${t.label}</span>`)}</p>` : null}
    <p class="meta">${b.elementCount} element${b.elementCount === 1 ? '' : 's'}${when ? ` · ${trash ? 'trashed' : 'edited'} ${formatDateTime(when)}` : ''}${b.pinned ? ' · pinned' : ''}${b.hasUnseenAgentChanges ? ' · changed by AI' : ''}</p>
    <div class="actions">
      ${trash ? html`
        <button type="button" onClick=${() => act(() => api.restoreBoard(b.id), `“${b.name}” is back in the library.`)}>Restore</button>
        <${ConfirmButton} confirmText="Delete forever?" onConfirm=${() => act(() => api.purgeBoard(b.id), `“${b.name}” was deleted for good.`)}>Delete forever</${ConfirmButton}>`
      : html`
        <button type="button" onClick=${() => setRenaming(true)} aria-label=${`Rename ${b.name}`}>Rename</button>
        <button type="button" aria-pressed=${b.pinned ? 'true' : 'false'} aria-label=${`Pin ${b.name}`}
          onClick=${() => act(() => api.updateMeta(b.id, { pinned: !b.pinned }))}>${b.pinned ? 'Pinned' : 'Pin'}</button>
        <button type="button" onClick=${() => act(() => api.duplicateBoard(b.id), `A copy of “${b.name}” was made.`)} aria-label=${`Duplicate ${b.name}`}>Duplicate</button>
        <${ConfirmButton} confirmText="Move to trash?" onConfirm=${() => act(() => api.trashBoard(b.id), `“${b.name}” was moved to the trash.`)}>Trash</${ConfirmButton}>`}
    </div>
    ${renaming ? html`<${NameDialog} title="Rename board" initial=${b.name} submitLabel="Rename"
      submit=${(name) => api.renameBoard(b.id, name)} onDone=${() => { setRenaming(false); reload(); }} onClose=${() => setRenaming(false)} />` : null}
  </li>`;
}

function Library({ page, query }) {
  const [q, setQ] = useState(query.get('q') || '');
  const [scope, setScope] = useState(query.get('scope') || 'all');
  const [sort, setSort] = useState('lastOpened');
  const [creating, setCreating] = useState(false);
  const [applied, setApplied] = useState(q);
  const [tag, setTag] = useState('');
  const tags = useLoad(() => api.listTags(), []);
  const list = useLoad(() => api.listBoards({ query: applied, scope, sort, tagIds: tag ? [tag] : [] }), [applied, scope, sort, tag]);
  useEffect(() => page.setTitle('Whiteboard'), []);
  useEffect(() => page.subscribe('whiteboard-boards-updated', () => list.reload()), []);
  const boards = list.data ? list.data.boards || [] : [];
  const trash = scope === 'trash';
  return html`<div class="page wb-library">
    <h1 id="page-title" tabindex="-1">Whiteboard</h1>
    <div class="toolbar">
      <button type="button" class="primary" onClick=${() => setCreating(true)}>New board</button>
      <form role="search" onSubmit=${(e) => { e.preventDefault(); setApplied(q); }}>
        <label>Search <input type="search" value=${q} onInput=${(e) => setQ(e.currentTarget.value)} placeholder="Names, tags and text" /></label>
        <button type="submit">Search</button>
      </form>
      <label>Show <select value=${scope} onChange=${(e) => setScope(e.currentTarget.value)}>
        ${api.SCOPES.map(([v, l]) => html`<option value=${v}>${l}</option>`)}</select></label>
      ${Array.isArray(tags.data) && tags.data.length ? html`<span><label for="wb-tag-filter">Tag</label> <select id="wb-tag-filter" value=${tag} onChange=${(e) => setTag(e.currentTarget.value)}>
        <option value="">Any</option>
        ${tags.data.map((t) => html`<option value=${String(t.id)}>${t.label}</option>`)}</select></span>` : null}
      <label>Sort <select value=${sort} onChange=${(e) => setSort(e.currentTarget.value)}>
        ${api.SORTS.map(([v, l]) => html`<option value=${v}>${l}</option>`)}</select></label>
      ${trash ? html`<${ConfirmButton} confirmText="Delete all forever?" disabled=${!boards.length}
        onConfirm=${async () => { const r = await api.emptyTrash(); if (!r.ok) page.toast(failureText(r), 'error'); list.reload(); }}>Empty trash</${ConfirmButton}>` : null}
    </div>
    <${LoadState} state=${list} />
    ${list.data && !boards.length ? html`<${EmptyState} title=${trash ? 'The trash is empty' : applied ? 'No board matches' : 'No boards yet'}>
      ${trash ? 'Boards you move to the trash wait here before they are deleted for good.' : applied ? 'Try other words, or clear the search.' : 'Create a board to sketch, diagram and plan on an infinite canvas.'}</${EmptyState}>` : null}
    ${boards.length ? html`<ul class="wb-cards" aria-label="Boards">
      ${boards.map((b) => html`<${BoardCard} key=${b.id} b=${b} trash=${trash} page=${page} reload=${list.reload} />`)}</ul>` : null}
    ${creating ? html`<${NameDialog} title="New board" submitLabel="Create"
      submit=${(name) => api.createBoard(name)} onClose=${() => setCreating(false)}
      onDone=${(board) => { setCreating(false); if (board && board.id) page.navigate(api.boardPath(board.id)); }} />` : null}
  </div>`;
}

function BoardPage({ page, params, query }) {
  const [title, setTitle] = useState('Board');
  const [boardPage] = useState(() => ({ ...page, setTitle: (t) => { setTitle(t); page.setTitle(t); } }));
  return html`<div class="page wb-page">
    <div class="wb-head">
      <a href="/views/whiteboard" data-route="">Boards</a>
      <h1 id="page-title" tabindex="-1" class="wb-title">${title}</h1>
    </div>
    <${BoardEditor} key=${params.id} boardId=${params.id} page=${boardPage} focusId=${(query && query.get('el')) || ''} />
  </div>`;
}

export default {
  pages: [
    { path: '', component: Library },
    { path: 'b/:id', component: BoardPage },
  ],
};
