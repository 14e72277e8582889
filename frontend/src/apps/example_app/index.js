// The example app's page, the blueprint of an app page: it calls its
// app's one route through the app's client (the server's greeting, or the
// server's reason when it refuses), keeps entries in this browser with a
// form that checks them beside the field, and answers the palette's "New
// Entry" (?command=new) by putting the cursor into that form.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton, EmptyState } from '../../ui/components.js';
import { appClient } from '../../shell/client.js';
import { failureText } from '../../shell/api.js';
import { formatDateTime } from '../../shell/formats.js';
import { addEntry, readEntries } from './entries.js';

const example = appClient('example');

function useGreeting() {
  const [said, setSaid] = useState(null);
  useEffect(() => {
    example.get('/').then((r) => setSaid(r.ok ? { text: String(r.data) } : { fail: failureText(r) }));
  }, []);
  return said;
}

function useEntries(key) {
  const read = () => { try { return readEntries(localStorage.getItem(key)); } catch { return []; } };
  const [list, setList] = useState(read);
  const store = (next) => {
    try { localStorage.setItem(key, JSON.stringify(next)); } catch { return false; }
    setList(next);
    return true;
  };
  return [list, store];
}

function ExamplePage({ app, page, query }) {
  const said = useGreeting();
  const [list, store] = useEntries(page.userKey('example.entries'));
  const [error, setError] = useState('');
  const [status, setStatus] = useState('');
  const title = useRef(null);
  useEffect(() => {
    page.setTitle(app.name || 'Example App');
    if (query && query.get('command') === 'new' && title.current) title.current.focus();
  }, [query && query.get('command')]);
  const submit = (ev) => {
    ev.preventDefault();
    const field = ev.currentTarget.elements.title;
    const r = addEntry(list, field.value);
    if (r.error) { setError(r.error); setStatus(''); field.focus(); return; }
    if (!store(r.list)) { setError('This browser refused to keep the entry.'); return; }
    setError('');
    setStatus(`${r.entry.title} added.`);
    ev.currentTarget.reset();
  };
  const remove = (e) => { if (store(list.filter((x) => x.id !== e.id))) setStatus(`${e.title} deleted.`); };
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">${app.name || 'Example App'}</h1>
    ${app.description ? html`<p>${app.description}</p>` : null}
    <section aria-labelledby="ex-server">
      <h2 id="ex-server">The app's route</h2>
      ${!said ? html`<p class="meta" role="status">Asking the server…</p>`
        : said.fail ? html`<p class="form-status fail" role="alert">${said.fail}</p>`
          : html`<p>The server says: <strong id="ex-greeting">${said.text}</strong></p>`}
    </section>
    <section aria-labelledby="ex-entries">
      <h2 id="ex-entries">Entries</h2>
      <form class="card" aria-label="New entry" onSubmit=${submit} noValidate>
        <div class="field">
          <label for="ex-title">Title</label>
          <input id="ex-title" name="title" ref=${title} autocomplete="off" aria-invalid=${error ? 'true' : undefined}
            aria-describedby=${error ? 'ex-title-error' : undefined} />
          ${error ? html`<p class="field-error" id="ex-title-error">${error}</p>` : null}
        </div>
        <button type="submit" class="primary">Add entry</button>
        ${status ? html`<p class="form-status ok" role="status">${status}</p>` : null}
      </form>
      ${list.length
        ? html`<ul aria-label="Entries">${list.map((e) => html`<li key=${e.id}>
            <span>${e.title}</span> <span class="meta">${formatDateTime(e.createdAt)}</span>
            <${ConfirmButton} confirmText=${`Delete ${e.title}?`} onConfirm=${() => remove(e)}>Delete ${e.title}<//>
          </li>`)}</ul>`
        : html`<${EmptyState} title="No entries yet">Entries stay in this browser; the server keeps none.<//>`}
    </section>
  </div>`;
}

export default { pages: [{ path: '*', component: ExamplePage }] };
