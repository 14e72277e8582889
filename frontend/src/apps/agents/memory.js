// The agents' memory page, for administrators: the articles of the bundle
// index with a search over them, the category tree, an article's details
// with its edit, stale flag and deletion, the new article form with its
// Markdown text in the code field, and the export and import of the corpus
// as a folder of Markdown files on the server.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton, EmptyState, JobProgress } from '../../ui/components.js';
import { CodeField } from '../../ui/code.js';
import { failureText } from '../../shell/api.js';
import * as m from './memory-client.js';
import { Nav, ROOT, Select, Status, TextField } from './widgets.js';
import { formatDateTime } from '../../shell/formats.js';

function useMemory() {
  const [state, setState] = useState({ articles: null, tree: [], paths: new Map(), refused: '' });
  const load = async () => {
    const [ix, tr] = await Promise.all([m.memoryIndex(), m.memoryTree()]);
    if (!ix.ok) { setState({ articles: [], tree: [], paths: new Map(), refused: failureText(ix) }); return; }
    const tree = tr.ok && Array.isArray(tr.data) ? tr.data : [];
    setState({ articles: m.indexArticles(ix.data), tree, paths: m.treePaths(tree), refused: '' });
  };
  useEffect(() => { load(); }, []);
  return { ...state, load };
}

const EMPTY = { title: '', slug: '', description: '', type: '', tags: '', coverage: '', resource: '', seeAlso: '', path: '', content: '' };

function NewArticle({ onSaved, onClose }) {
  const [v, setV] = useState(EMPTY);
  const [slugTyped, setSlugTyped] = useState(false);
  const [errors, setErrors] = useState({});
  const [general, setGeneral] = useState('');
  const [busy, setBusy] = useState(false);
  const set = (name) => (value) => {
    setV((o) => ({ ...o, [name]: value, ...(name === 'title' && !slugTyped ? { slug: m.slugFromTitle(value) } : {}) }));
    if (name === 'slug') setSlugTyped(true);
    setErrors((o) => ({ ...o, [name]: '' }));
  };
  const submit = async (ev) => {
    ev.preventDefault();
    const { body, errors: errs } = m.articleBody(v);
    if (errs) { setErrors(errs); return; }
    setBusy(true);
    const r = await m.createArticle(body);
    setBusy(false);
    if (!r.ok) {
      const text = failureText(r);
      const field = m.fieldOfFailure(text);
      if (field) setErrors({ [field]: text }); else setGeneral(text);
      return;
    }
    setV(EMPTY); setSlugTyped(false); setGeneral('');
    onSaved(r.data);
  };
  return html`<form class="card stack" aria-label="New article" onSubmit=${submit} noValidate>
    <h2>New article</h2>
    <${TextField} id="mem-title" label="Title" value=${v.title} onInput=${set('title')} error=${errors.title} />
    <${TextField} id="mem-slug" label="Slug" value=${v.slug} onInput=${set('slug')} error=${errors.slug}
      hint="The article's lasting name: lower-case words joined by dashes. It cannot change later." />
    <${TextField} id="mem-desc" label="One-sentence summary (optional)" value=${v.description} onInput=${set('description')} />
    <${TextField} id="mem-type" label="Kind (optional)" value=${v.type} onInput=${set('type')} hint="For example package, db-schema, convention or playbook." />
    <${TextField} id="mem-tags" label="Tags (optional)" value=${v.tags} onInput=${set('tags')} hint="Separated by commas." />
    <${TextField} id="mem-cov" label="Files it covers (optional)" value=${v.coverage} onInput=${set('coverage')} multiline
      hint="One repository path or glob a line, such as src/web/**." />
    <${TextField} id="mem-res" label="Resource it describes (optional)" value=${v.resource} onInput=${set('resource')} hint="A URI such as db://account." />
    <${TextField} id="mem-see" label="See also (optional)" value=${v.seeAlso} onInput=${set('seeAlso')} multiline hint="One slug or resource a line." />
    <${TextField} id="mem-path" label="Category (optional)" value=${v.path} onInput=${set('path')}
      hint="Categories joined by /; left empty, the files or the resource choose it." />
    <${CodeField} label="Text (Markdown)" value=${v.content} language="markdown" onChange=${set('content')} />
    ${errors.content ? html`<p class="field-error" role="alert">${errors.content}</p>` : null}
    ${general ? html`<p class="form-status fail" role="alert">${general}</p>` : null}
    <div class="row">
      <button type="submit" class="primary" disabled=${busy}>Save article</button>
      <button type="button" onClick=${onClose}>Close</button>
    </div>
  </form>`;
}

function EditArticle({ article, onSaved }) {
  const start = { title: article.title, description: article.description, type: article.type, resource: article.resource, coverage: '', content: '' };
  const [v, setV] = useState(start);
  const [errors, setErrors] = useState({});
  const [status, setStatus] = useState(null);
  useEffect(() => { setV(start); setErrors({}); setStatus(null); }, [article.slug]);
  const set = (name) => (value) => { setV((o) => ({ ...o, [name]: value })); setErrors((o) => ({ ...o, [name]: '' })); };
  const submit = async (ev) => {
    ev.preventDefault();
    const { body, errors: errs } = m.updateBody(article, v);
    if (errs) { setErrors(errs); return; }
    if (!body) { setStatus({ text: 'Nothing changed.', fail: false }); return; }
    const r = await m.updateArticle(body);
    if (!r.ok) {
      const text = failureText(r);
      const field = m.fieldOfFailure(text);
      if (field && field !== 'slug') setErrors({ [field]: text }); else setStatus({ text, fail: true });
      return;
    }
    const notes = m.authoringNotes(r.data);
    setV((o) => ({ ...o, content: '', coverage: '' }));
    setStatus({ text: ['Saved.', ...notes].join(' '), fail: false });
    onSaved();
  };
  const id = (s) => `mem-edit-${s}`;
  return html`<form class="stack" aria-label=${`Edit ${article.title}`} onSubmit=${submit} noValidate>
    <${TextField} id=${id('title')} label="Title" value=${v.title} onInput=${set('title')} error=${errors.title} />
    <${TextField} id=${id('desc')} label="One-sentence summary" value=${v.description} onInput=${set('description')} />
    <${TextField} id=${id('type')} label="Kind" value=${v.type} onInput=${set('type')} />
    <${TextField} id=${id('res')} label="Resource it describes" value=${v.resource} onInput=${set('resource')} />
    <${TextField} id=${id('cov')} label="New list of files it covers" value=${v.coverage} onInput=${set('coverage')} multiline
      hint="Left empty, the files it covers stay as they are." />
    <${CodeField} label="New text (Markdown)" value=${v.content} language="markdown" onChange=${set('content')} minHeight=${120} />
    <p class="hint">Left empty, the stored text stays as it is.</p>
    ${errors.content ? html`<p class="field-error" role="alert">${errors.content}</p>` : null}
    <${Status} status=${status} />
    <div class="row"><button type="submit" class="primary">Save changes</button></div>
  </form>`;
}

function StaleFlag({ article, onSaved }) {
  const [note, setNote] = useState(article.staleNote || '');
  const [status, setStatus] = useState(null);
  useEffect(() => { setNote(article.staleNote || ''); }, [article.slug, article.stale]);
  // The flag's own answer stays when the article comes back with the flag
  // changed; only another article clears it.
  useEffect(() => { setStatus(null); }, [article.slug]);
  const flag = async (stale) => {
    const r = await m.flagStale(article.slug, stale, stale ? note.trim() : '');
    if (!r.ok) { setStatus({ text: failureText(r), fail: true }); return; }
    setStatus({ text: stale ? 'Marked as out of date.' : 'Marked as current.', fail: false });
    onSaved();
  };
  return html`<div class="stack" role="group" aria-label="Out of date">
    ${article.stale ? null : html`<${TextField} id="mem-stale-note" label="What no longer matches the code (optional)" value=${note} onInput=${setNote} />`}
    <div class="row">
      ${article.stale
        ? html`<button type="button" onClick=${() => flag(false)}>Mark as current</button>`
        : html`<button type="button" onClick=${() => flag(true)}>Mark as out of date</button>`}
    </div>
    <${Status} status=${status} />
  </div>`;
}

/** The resource an article describes, and every article the memory holds on it. */
function ResourceView({ article, onOpen }) {
  const [known, setKnown] = useState(null);
  const [status, setStatus] = useState(null);
  useEffect(() => { setKnown(null); setStatus(null); }, [article.slug, article.resource]);
  const look = async () => {
    const r = await m.resourceKnowledge(article.resource);
    if (!r.ok) { setStatus({ text: failureText(r), fail: true }); return; }
    setStatus(null);
    setKnown(m.knowledgeOf(r.data));
  };
  return html`<div class="stack" role="group" aria-label=${`Resource ${article.resource}`}>
    <p>Describes <code>${article.resource}</code></p>
    <div class="row"><button type="button" onClick=${look}>What the memory knows of this resource</button></div>
    <${Status} status=${status} />
    ${known ? (known.found
      ? html`<ul class="plain" aria-label=${`Articles on ${known.resource}`}>${known.articles.map((a) => html`<li key=${a.slug}>
          ${a.slug === article.slug ? html`<strong>${a.title}</strong> <span class="meta">(this article)</span>`
            : html`<button type="button" onClick=${() => onOpen(a.slug)}>${a.title}</button>`}
          <span class="meta"> · ${a.slug}${a.type ? ` · ${a.type}` : ''}${a.stale ? ' · out of date' : ''}</span>
          ${a.description ? html`<p>${a.description}</p>` : null}
        </li>`)}</ul>`
      : html`<p class="meta" role="status">No article describes ${known.resource} yet.</p>`) : null}
  </div>`;
}

function Article({ article, path, onChanged, onDeleted, onOpen }) {
  const [status, setStatus] = useState(null);
  const remove = async () => {
    const r = await m.deleteArticle(article.slug);
    if (!r.ok) { setStatus({ text: failureText(r), fail: true }); return; }
    onDeleted(article);
  };
  return html`<section class="card stack" aria-label=${`Article ${article.title}`}>
    <h2>${article.title || article.slug}</h2>
    <p class="meta">${article.slug}${article.type ? ` · ${article.type}` : ''}${path ? ` · in ${path}` : ''}</p>
    ${article.description ? html`<p>${article.description}</p>` : null}
    ${article.resource ? html`<${ResourceView} article=${article} onOpen=${onOpen} />` : null}
    ${article.stale ? html`<p class="warning">Out of date${article.staleNote ? `: ${article.staleNote}` : '.'}</p>` : null}
    <${StaleFlag} article=${article} onSaved=${onChanged} />
    <details><summary>Edit</summary><${EditArticle} article=${article} onSaved=${onChanged} /></details>
    <${Status} status=${status} />
    <div class="row"><${ConfirmButton} confirmText="Delete the article? Press again" onConfirm=${remove}>Delete article<//></div>
  </section>`;
}

function TreeNode({ node, depth, onOpen, open }) {
  if (node.type === 'article') {
    const title = (node.article && node.article.title) || node.articleSlug;
    return html`<li><button type="button" aria-current=${open === node.articleSlug ? 'true' : undefined}
      onClick=${() => onOpen(node.articleSlug)}>${title}</button></li>`;
  }
  const n = m.articleCount(node);
  return html`<li><details open=${depth === 0 && n > 0}>
    <summary>${node.label} <span class="meta">(${n})</span></summary>
    ${node.children && node.children.length
      ? html`<ul class="tree" style="list-style:none;padding-left:1rem;margin:0.25rem 0">${node.children.map((c) => html`<${TreeNode} key=${c.id} node=${c} depth=${depth + 1} onOpen=${onOpen} open=${open} />`)}</ul>`
      : null}
  </details></li>`;
}

/** A project's edit: only what changed goes to the server; a typed token replaces the stored one. */
function EditMemoryProject({ project, onSaved }) {
  const [v, setV] = useState(m.projectValues(project));
  const [errors, setErrors] = useState({});
  const [status, setStatus] = useState(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => { setV(m.projectValues(project)); }, [project.id, project.updatedAt]);
  const set = (k) => (value) => { setV((o) => ({ ...o, [k]: value })); setErrors((o) => ({ ...o, [k]: '' })); };
  const id = (s) => `mp-${project.id}-${s}`;
  const submit = async (ev) => {
    ev.preventDefault();
    const { body, errors: errs } = m.projectUpdateBody(project, v);
    if (errs) { setErrors(errs); setStatus(null); return; }
    if (!body) { setStatus({ text: 'Nothing changed.', fail: false }); return; }
    setBusy(true);
    const r = await m.updateMemoryProject(body);
    setBusy(false);
    if (!r.ok) {
      const text = failureText(r);
      const field = m.projectFieldOfFailure(text);
      if (field && field !== 'key') setErrors({ [field]: text }); else setStatus({ text, fail: true });
      return;
    }
    setV((o) => ({ ...o, token: '' }));
    setStatus({ text: 'Saved.', fail: false });
    onSaved();
  };
  return html`<form class="stack" aria-label=${`Edit ${project.label || project.key}`} onSubmit=${submit} noValidate>
    <${TextField} id=${id('label')} label="Name" value=${v.label} onInput=${set('label')} error=${errors.label} />
    <${TextField} id=${id('url')} label="Clone address" value=${v.cloneUrl} onInput=${set('cloneUrl')} error=${errors.cloneUrl} />
    <${TextField} id=${id('refs')} label="Branches or refs" value=${v.refs} onInput=${set('refs')} error=${errors.refs} multiline=${true} hint="One a line." />
    <${Select} id=${id('mode')} label="Walk" value=${v.unitMode} onChange=${set('unitMode')} options=${m.UNIT_MODES} error=${errors.unitMode} />
    <${TextField} id=${id('ignore')} label="Left out of the walk" value=${v.ignore} onInput=${set('ignore')} multiline=${true} hint="Directory names or patterns, one a line." />
    <${TextField} id=${id('order')} label="Place in the reports" value=${v.order} onInput=${set('order')} error=${errors.order} hint="Lower numbers come first." />
    <label class="check"><input type="checkbox" checked=${v.enabled} onChange=${(e) => set('enabled')(e.currentTarget.checked)} /> Included in coverage reports</label>
    <div class="field"><label for=${id('token')}>New access token (optional)</label>
      <input id=${id('token')} type="password" autocomplete="new-password" value=${v.token} aria-describedby=${id('token-hint')} onInput=${(e) => set('token')(e.currentTarget.value)} />
      <p class="hint" id=${id('token-hint')}>${project.token ? 'Left empty, the stored token stays.' : 'No token is stored.'}</p></div>
    <${Status} status=${status} />
    <div class="row"><button type="submit" class="primary" disabled=${busy}>Save project</button></div>
  </form>`;
}

/** One project's line of a coverage report: its sentence, the uncovered directories and the refs that failed. */
function CoverageRow({ row }) {
  return html`<li class="card stack" aria-label=${`Coverage of ${row.label}`}>
    <strong>${row.label}</strong> <span class="meta">${row.key}${row.updatedAt ? ` · ${formatDateTime(row.updatedAt)}` : ''}</span>
    <p>${row.text}</p>
    ${row.uncovered.length ? html`<ul aria-label=${`Not covered in ${row.label}`}>${row.uncovered.map((u) => html`<li key=${u}><code>${u}</code></li>`)}</ul>` : null}
    ${row.errors.length ? html`<ul aria-label=${`Refs not read in ${row.label}`}>${row.errors.map((e) => html`<li class="field-error">${e}</li>`)}</ul>` : null}
  </li>`;
}

/** The coverage report: which directories of the projects no article covers yet, and the last results kept. */
function Coverage({ projects }) {
  const [project, setProject] = useState('');
  const [refs, setRefs] = useState('');
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState(null);
  const [rows, setRows] = useState(null);
  const [stored, setStored] = useState(null);
  const loadStored = async () => {
    const r = await m.coverageResults();
    setStored(r.ok ? m.storedCoverageRows(r.data) : []);
  };
  useEffect(() => { loadStored(); }, []);
  const run = async () => {
    setBusy(true); setStatus(null);
    const r = await m.coverageReport(project, refs);
    setBusy(false);
    if (!r.ok) { setStatus({ text: failureText(r), fail: true }); return; }
    const got = m.coverageRows(r.data);
    setRows(got);
    setStatus({ text: got.length ? 'The report is done.' : 'No enabled project to report on.', fail: false });
    await loadStored();
  };
  const choices = (projects || []).filter((p) => p.enabled !== false && p.unitMode !== 'doc-only').map((p) => ({ value: p.key, label: p.label || p.key }));
  return html`<section class="card stack" aria-labelledby="mem-coverage">
    <h2 id="mem-coverage">Coverage</h2>
    <p class="meta">Which directories of the projects' repositories no article covers yet: an article covers what its "files it covers" globs match.</p>
    <div class="row">
      <${Select} id="cov-project" label="Project" value=${project} onChange=${setProject} options=${choices} placeholder="Every enabled project" />
      <${TextField} id="cov-refs" label="Refs (optional)" value=${refs} onInput=${setRefs} hint="By commas; left empty, each project's own refs." />
      <button type="button" disabled=${busy} onClick=${run}>Run the report</button>
    </div>
    ${busy ? html`<${JobProgress} label="Reading the repositories" />` : null}
    <${Status} status=${status} />
    ${rows && rows.length ? html`<ul class="plain" aria-label="Report">${rows.map((row) => html`<${CoverageRow} key=${row.key} row=${row} />`)}</ul>` : null}
    <h3>Last results</h3>
    ${stored && stored.length ? html`<ul class="plain" aria-label="Last results">${stored.map((row) => html`<${CoverageRow} key=${row.key} row=${row} />`)}</ul>`
      : stored ? html`<p class="meta">No report has run yet.</p>` : null}
  </section>`;
}

/** The git repositories the memory documents: each with its refs and walk, a new one, a deletion. */
function MemoryProjects() {
  const EMPTY = { key: '', label: '', cloneUrl: '', refs: 'main', unitMode: 'directories', ignore: '', token: '' };
  const [list, setList] = useState(null);
  const [v, setV] = useState(EMPTY);
  const [errors, setErrors] = useState({});
  const [status, setStatus] = useState(null);
  const load = async () => { const r = await m.listMemoryProjects(); setList(r.ok && Array.isArray(r.data) ? r.data : []); };
  useEffect(() => { load(); }, []);
  const set = (k) => (value) => { setV((o) => ({ ...o, [k]: value })); setErrors((o) => ({ ...o, [k]: '' })); };
  const add = async (ev) => {
    ev.preventDefault();
    const { body, errors: errs } = m.memoryProjectBody(v);
    if (errs) { setErrors(errs); return; }
    const r = await m.createMemoryProject(body);
    if (!r.ok) {
      const text = failureText(r);
      const field = m.projectFieldOfFailure(text);
      if (field) setErrors({ [field]: text }); else setStatus({ text, fail: true });
      return;
    }
    setV(EMPTY);
    setStatus({ text: `Project ${body.label} added.`, fail: false });
    await load();
  };
  const remove = async (p) => {
    const r = await m.deleteMemoryProject(p.id);
    setStatus(r.ok ? { text: `Project ${p.label || p.key} deleted.`, fail: false } : { text: failureText(r), fail: true });
    await load();
  };
  return html`<section class="card stack" aria-labelledby="mem-projects">
    <h2 id="mem-projects">Projects</h2>
    <p class="meta">The git repositories the memory documents; an article's coverage starts with its project's key.</p>
    <${Status} status=${status} />
    ${list && list.length ? html`<ul class="plain" aria-label="Memory projects">${list.map((p) => html`<li class="card" key=${p.id} aria-label=${`Project ${p.label || p.key}`}>
      <strong>${p.label || p.key}</strong> <span class="meta">${p.key}${p.enabled === false ? ' · switched off' : ''}</span>
      <p class="meta">${p.cloneUrl} · ${(p.refs || []).join(', ')} · ${p.unitMode === 'doc-only' ? 'documentation only' : 'by directory'}${p.token ? ' · a token is stored' : ''}</p>
      <details><summary>Edit</summary><${EditMemoryProject} project=${p} onSaved=${load} /></details>
      <${ConfirmButton} confirmText=${`Delete ${p.label || p.key}? Press again`} onConfirm=${() => remove(p)}>Delete<//>
    </li>`)}</ul>` : list ? html`<p class="meta">No project yet.</p>` : null}
    <details><summary>New project</summary>
      <form class="stack" aria-label="New memory project" onSubmit=${add} noValidate>
        <${TextField} id="mp-key" label="Key" value=${v.key} onInput=${set('key')} error=${errors.key} hint="One lower-case word; it starts the paths of the project's articles." />
        <${TextField} id="mp-label" label="Name" value=${v.label} onInput=${set('label')} />
        <${TextField} id="mp-url" label="Clone address" value=${v.cloneUrl} onInput=${set('cloneUrl')} error=${errors.cloneUrl} />
        <${TextField} id="mp-refs" label="Branches or refs" value=${v.refs} onInput=${set('refs')} error=${errors.refs} multiline=${true} hint="One a line, such as main or refs/tags/v1." />
        <div class="field"><label for="mp-mode">Walk</label>
          <select id="mp-mode" value=${v.unitMode} onChange=${(e) => set('unitMode')(e.currentTarget.value)}>${m.UNIT_MODES.map((u) => html`<option value=${u.value}>${u.label}</option>`)}</select></div>
        <${TextField} id="mp-ignore" label="Left out of the walk" value=${v.ignore} onInput=${set('ignore')} multiline=${true} hint="Directory names or patterns, one a line; empty leaves out the usual build and vendor folders." />
        <div class="field"><label for="mp-token">Access token (optional)</label>
          <input id="mp-token" type="password" autocomplete="new-password" value=${v.token} aria-describedby="mp-token-hint" onInput=${(e) => set('token')(e.currentTarget.value)} />
          <p class="hint" id="mp-token-hint">Kept encrypted on the server and never shown again.</p></div>
        <div class="row"><button type="submit" class="primary">Add project</button></div>
      </form>
    </details>
  </section>
  <${Coverage} projects=${list} />`;
}

function Transfer() {
  const [outDir, setOutDir] = useState('');
  const [inDir, setInDir] = useState('');
  const [force, setForce] = useState(false);
  const [busy, setBusy] = useState('');
  const [status, setStatus] = useState(null);
  const [errors, setErrors] = useState([]);
  const [dirError, setDirError] = useState('');
  const run = async (what) => {
    setStatus(null); setErrors([]); setDirError('');
    if (what === 'import' && !inDir.trim()) { setDirError('Name the folder to import from.'); return; }
    setBusy(what);
    const r = what === 'export' ? await m.exportMemory(outDir) : await m.importMemory(inDir, force);
    setBusy('');
    if (!r.ok) { setStatus({ text: failureText(r), fail: true }); return; }
    if (what === 'export') { setStatus({ text: m.exportText(r.data), fail: false }); return; }
    const s = m.importText(r.data);
    setStatus({ text: s.text, fail: s.fail });
    setErrors(s.errors);
  };
  return html`<section class="card stack" aria-label="Export and import">
    <h2>Export and import</h2>
    <p class="meta">The memory goes out as one Markdown file an article, with an index and a log, into a folder of the server's memory corpus; an import reads such a folder back.</p>
    <div class="row">
      <${TextField} id="mem-out" label="Export folder (optional)" value=${outDir} onInput=${setOutDir} hint="A folder name; left empty, the usual export folder." />
      <button type="button" disabled=${!!busy} onClick=${() => run('export')}>Export</button>
    </div>
    <div class="row">
      <${TextField} id="mem-in" label="Import folder" value=${inDir} onInput=${(x) => { setInDir(x); setDirError(''); }} error=${dirError} />
      <label class="check"><input type="checkbox" checked=${force} onChange=${(e) => setForce(e.currentTarget.checked)} /> Overwrite articles that changed here</label>
      <button type="button" disabled=${!!busy} onClick=${() => run('import')}>Import</button>
    </div>
    ${busy ? html`<${JobProgress} label=${busy === 'export' ? 'Exporting the memory' : 'Importing the memory'} />` : null}
    <${Status} status=${status} />
    ${errors.length ? html`<ul aria-label="Files not imported">${errors.map((e) => html`<li class="field-error">${e}</li>`)}</ul>` : null}
  </section>`;
}

export default function MemoryPage({ page }) {
  const mem = useMemory();
  const [query, setQuery] = useState('');
  const [open, setOpen] = useState('');
  const [adding, setAdding] = useState(false);
  const [status, setStatus] = useState(null);
  useEffect(() => { page.setTitle('Agent memory'); }, []);
  const articles = mem.articles || [];
  const found = query.trim() ? m.searchArticles(articles, query, mem.paths) : null;
  const shown = articles.find((a) => a.slug === open);
  const saved = async (result) => {
    const a = (result && result.article) || {};
    setAdding(false);
    await mem.load();
    setOpen(a.slug || '');
    setStatus({ text: [`Article ${a.title || a.slug} saved.`, ...m.authoringNotes(result)].join(' '), fail: false });
  };
  const deleted = async (a) => { setOpen(''); await mem.load(); setStatus({ text: `Article ${a.title || a.slug} deleted.`, fail: false }); };
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">Agent memory</h1>
    <${Nav} here=${`${ROOT}/memory`} />
    <p class="meta">What agents know about the code and systems they work on: articles the agents read and search, and short cards put before their tool results.</p>
    ${mem.articles === null ? html`<p class="meta" role="status">Loading…</p>` : null}
    ${mem.refused ? html`<${EmptyState} title="The memory is kept by administrators">${mem.refused}<//>` : null}
    ${mem.articles !== null && !mem.refused ? html`
      <${Status} status=${status} />
      <div class="row">
        <form role="search" aria-label="Search the memory" onSubmit=${(e) => e.preventDefault()}>
          <${TextField} id="mem-q" label="Search articles" value=${query} onInput=${setQuery} hint="Words of the title, slug, summary, kind, resource or category." />
        </form>
        ${adding ? null : html`<button type="button" class="primary" onClick=${() => setAdding(true)}>New article</button>`}
      </div>
      ${adding ? html`<${NewArticle} onSaved=${saved} onClose=${() => setAdding(false)} />` : null}
      ${found ? html`<section aria-label="Search results" class="stack">
        <h2>${found.length ? `${found.length} found` : 'Nothing found'}</h2>
        ${found.length ? html`<ul class="plain" aria-label="Found articles">${found.map((a) => html`<li class="card" key=${a.slug}>
          <button type="button" onClick=${() => setOpen(a.slug)}>${a.title || a.slug}</button>
          <p class="meta">${a.slug}${mem.paths.get(a.slug) ? ` · in ${mem.paths.get(a.slug)}` : ''}${a.stale ? ' · out of date' : ''}</p>
          ${a.description ? html`<p>${a.description}</p>` : null}
        </li>`)}</ul>` : html`<p class="meta">No article holds every word. Try fewer words.</p>`}
      </section>` : null}
      ${!articles.length && !adding ? html`<${EmptyState} title="No articles yet"
        action=${html`<button type="button" onClick=${() => setAdding(true)}>Write the first article</button>`}>Write the first article, or import a folder of Markdown files below.<//>` : null}
      ${shown ? html`<${Article} article=${shown} path=${mem.paths.get(shown.slug) || ''} onChanged=${mem.load} onDeleted=${deleted} onOpen=${setOpen} />` : null}
      ${mem.tree.length ? html`<nav class="card" aria-label="Categories">
        <h2>Categories</h2>
        <ul class="tree" style="list-style:none;padding-left:1rem;margin:0.25rem 0">${mem.tree.map((n) => html`<${TreeNode} key=${n.id} node=${n} depth=${0} onOpen=${setOpen} open=${open} />`)}</ul>
      </nav>` : null}
      <${MemoryProjects} />
      <${Transfer} />` : null}
  </div>`;
}
