// The notes page: the user's notes, kept in this browser (the server
// stores none), searched by words, pinned to the top, edited and deleted.
// Another tab of the same browser sees each change at once.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton, EmptyState } from '../../ui/components.js';
import { useUid } from '../../ui/fields.js';
import { formatDateTime } from '../../shell/formats.js';
import * as notes from './client.js';

function useNotes(key) {
  const read = () => {
    try { return notes.readNotes(localStorage.getItem(key)); } catch { return []; }
  };
  const [list, setList] = useState(read);
  useEffect(() => {
    const on = (ev) => { if (ev.key === key) setList(read()); };
    window.addEventListener('storage', on);
    return () => window.removeEventListener('storage', on);
  }, [key]);
  /** Stores `next`; false when the browser refused (full or private). */
  const store = (next) => {
    try { localStorage.setItem(key, JSON.stringify(next)); } catch { return false; }
    setList(next);
    return true;
  };
  return [list, store];
}

function Editor({ note, onSave, onDelete, onClose }) {
  const id = useUid('note');
  const [form, setForm] = useState(() => ({ ...(note || { title: '', body: '', pinned: false }) }));
  const [errors, setErrors] = useState({});
  const [failed, setFailed] = useState('');
  const set = (k) => (e) => { const v = k === 'pinned' ? e.currentTarget.checked : e.currentTarget.value; setForm((f) => ({ ...f, [k]: v })); setErrors((x) => ({ ...x, [k]: '' })); };
  const submit = (ev) => {
    ev.preventDefault();
    const built = notes.noteFromForm(form, { id: notes.newId() });
    if (built.errors) { setErrors(built.errors); return; }
    if (!onSave(built.note)) { setFailed('This browser refused to keep the note (its storage is full or switched off). Copy the text before leaving.'); return; }
    setFailed('');
  };
  const err = (k) => (errors[k] ? html`<p class="field-error" id=${`${id}-${k}-error`}>${errors[k]}</p>` : null);
  return html`<section class="card" aria-labelledby=${`${id}-h`}>
    <h2 id=${`${id}-h`}>${note ? `Edit ${notes.noteName(note)}` : 'New note'}</h2>
    <form class="stack" aria-label="Note" onSubmit=${submit} noValidate>
      <div class="field"><label for=${`${id}-title`}>Title</label>
        <input id=${`${id}-title`} value=${form.title} onInput=${set('title')} autocomplete="off"
          aria-invalid=${errors.title ? 'true' : 'false'} aria-describedby=${errors.title ? `${id}-title-error` : undefined} />${err('title')}</div>
      <div class="field"><label for=${`${id}-body`}>Text</label>
        <textarea id=${`${id}-body`} rows="10" value=${form.body} onInput=${set('body')}
          aria-invalid=${errors.body ? 'true' : 'false'} aria-describedby=${errors.body ? `${id}-body-error` : undefined}></textarea>${err('body')}</div>
      <div class="field check"><input id=${`${id}-pin`} type="checkbox" checked=${!!form.pinned} onChange=${set('pinned')} /><label for=${`${id}-pin`}>Pinned to the top</label></div>
      ${failed ? html`<p class="form-status fail" role="alert">${failed}</p>` : null}
      <div class="row">
        <button type="submit" class="primary">${failed ? 'Try again' : 'Save note'}</button>
        ${note ? html`<${ConfirmButton} confirmText="Delete this note?" onConfirm=${() => onDelete(note)}>Delete note<//>` : null}
        <button type="button" onClick=${onClose}>Close</button>
      </div>
    </form>
  </section>`;
}

function NotesPage({ page, query: address }) {
  const [list, store] = useNotes(page.userKey('notes'));
  const [query, setQuery] = useState('');
  // The palette's "New Note" opens the page with ?command=new.
  const [open, setOpen] = useState(() => (address && address.get('command') === 'new' ? 'new' : null)); // a note's id, 'new', or null
  const [status, setStatus] = useState('');
  useEffect(() => { page.setTitle('Notes'); }, []);
  const shown = notes.searchNotes(list, query);
  const current = open && open !== 'new' ? list.find((n) => n.id === open) : null;
  const save = (n) => {
    const ok = store(notes.upsertNote(list, n));
    if (ok) { setOpen(n.id); setStatus(`${notes.noteName(n)} saved.`); }
    return ok;
  };
  const remove = (n) => {
    if (store(notes.removeNote(list, n.id))) { setOpen(null); setStatus(`${notes.noteName(n)} deleted.`); }
  };
  return html`<div class="page notes-page">
    <h1 id="page-title" tabindex="-1">Notes</h1>
    <p class="meta">Your notes stay in this browser: another browser or device keeps its own.</p>
    <div class="row">
      <button type="button" class="primary" onClick=${() => setOpen('new')}>New note</button>
      <div class="field"><label for="notes-find">Find notes</label>
        <input id="notes-find" type="search" value=${query} onInput=${(e) => setQuery(e.currentTarget.value)} autocomplete="off" /></div>
    </div>
    <p class="form-status ok" role="status">${status}</p>
    <div class="grid">
      <section aria-labelledby="notes-list-h">
        <h2 id="notes-list-h">${query ? `Notes with “${query.trim()}”` : 'Your notes'}</h2>
        ${!list.length ? html`<${EmptyState} title="No notes yet">Write down a plan, a lesson or a level to watch: press New note.<//>` : null}
        ${list.length && !shown.length ? html`<p class="meta">No note holds every word of the search.</p>` : null}
        ${shown.length ? html`<ul class="plain" aria-label="Notes">
          ${shown.map((n) => html`<li>
            <button type="button" class="note-open" aria-current=${open === n.id ? 'true' : undefined} onClick=${() => setOpen(n.id)}>${n.pinned ? 'Pinned · ' : ''}${notes.noteName(n)}</button>
            <span class="meta"> ${formatDateTime(n.updatedAt)}</span>
          </li>`)}
        </ul>` : null}
      </section>
      ${open ? html`<${Editor} key=${open} note=${current} onSave=${save} onDelete=${remove} onClose=${() => setOpen(null)} />` : null}
    </div>
  </div>`;
}

export default { pages: [{ path: '', component: NotesPage }, { path: '*', component: NotesPage }] };
