// The agents app's pages: the task list (search, project and status
// filters) with the new task form (project, workspace, AI connection,
// model, tool approvals); a task's page, which streams its run as it
// comes (text, tool calls with their arguments, results and memory cards,
// approvals answered inline, errors), with the composer, stop, and the
// files the task changed with each change's diff and its revert; the
// projects page with the workspaces of each project; the tool policies.
// The other pages (AI chat, schedules, machines, MCP servers, skills,
// memory, download links) are modules of their own, loaded when first
// opened.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton, EmptyState, Upload } from '../../ui/components.js';
import { failureText } from '../../shell/api.js';
import { formatDateTime } from '../../shell/formats.js';
import * as api from './client.js';
import { Item } from './transcript.js';

import { ConnectionAndModel, FieldError, Nav, ROOT, SafeHTML, Select, Status, TextField, setNavUser, useAIConnections } from './widgets.js';

const APPROVALS = [
  { value: '', label: 'Ask me before tools that change things' },
  { value: 'never', label: 'Run every tool without asking' },
];

/**
 * A page whose module loads when it is first opened, so that the pages
 * a user rarely opens do not weigh on the app's first load.
 */
function lazyPage(load) {
  let loaded = null;
  return function LazyPage(props) {
    const [Page, setPage] = useState(() => loaded);
    const [failed, setFailed] = useState(false);
    useEffect(() => {
      if (Page) return;
      load().then((mod) => { loaded = mod.default; setPage(() => loaded); }, () => setFailed(true));
    }, []);
    if (Page) return html`<${Page} ...${props} />`;
    return html`<div class="page"><p class=${failed ? 'form-status fail' : 'meta'} role=${failed ? 'alert' : 'status'}>${failed ? 'The page could not be loaded. Reload to try again.' : 'Loading…'}</p></div>`;
  };
}

const MemoryPage = lazyPage(() => import('./memory.js'));
const MachinesPage = lazyPage(() => import('./machines.js'));
const SchedulesPage = lazyPage(() => import('./schedules.js'));
const McpPage = lazyPage(() => import('./mcp.js'));
const SkillsPage = lazyPage(() => import('./skills.js'));
const DownloadsPage = lazyPage(() => import('./downloads.js'));
const AdminPage = lazyPage(() => import('./admin.js'));
const ChatListPage = lazyPage(() => import('./chat.js').then((m) => ({ default: m.ChatListPage })));
const ChatPage = lazyPage(() => import('./chat.js').then((m) => ({ default: m.ChatPage })));
const ChatScopesPage = lazyPage(() => import('./chat-scopes.js').then((m) => ({ default: m.ChatScopesPage })));

const taskTitle = (t) => (t && t.Title ? t.Title : 'Untitled task');

function useProjects() {
  const [projects, setProjects] = useState(null);
  const [error, setError] = useState('');
  const load = async () => {
    const r = await api.listProjects();
    if (r.ok) { setProjects(Array.isArray(r.data) ? r.data : []); setError(''); } else { setProjects((o) => o || []); setError(failureText(r)); }
  };
  useEffect(() => { load(); }, []);
  return { projects, error, load };
}

function useWorkspaces(projectID) {
  const [list, setList] = useState([]);
  useEffect(() => {
    setList([]);
    if (!projectID) return;
    api.listWorkspaces(projectID).then((r) => { if (r.ok && Array.isArray(r.data)) setList(r.data); });
  }, [projectID]);
  return list;
}

/** The run settings kept in this browser for a task: connection, model, approvals. */
const runKey = (page, id) => page.userKey(`run:${id}`);
function readRun(page, id) {
  try { return JSON.parse(localStorage.getItem(runKey(page, id)) || 'null') || {}; } catch { return {}; }
}
function keepRun(page, id, run) {
  try { localStorage.setItem(runKey(page, id), JSON.stringify(run)); } catch { /* private mode: the page's own choice stays */ }
}

const TRIGGERS = [
  { value: 'success', label: 'once it ends well' },
  { value: 'failure', label: 'once it fails' },
  { value: 'any', label: 'once it ends, either way' },
];

function NewTask({ page, projects, tasks = [], onClose }) {
  const [v, setV] = useState({ title: '', projectID: projects.length === 1 ? projects[0].ID : '', workspaceID: '', connectionID: '', model: '', approvals: '', parentID: '', triggerOn: 'success' });
  const [errors, setErrors] = useState({});
  const [general, setGeneral] = useState('');
  const [busy, setBusy] = useState(false);
  const workspaces = useWorkspaces(v.projectID);
  const connections = useAIConnections();
  const set = (name) => (value) => {
    setV((o) => ({ ...o, [name]: value, ...(name === 'projectID' ? { workspaceID: '' } : {}) }));
    setErrors((o) => ({ ...o, [name]: '' }));
  };
  useEffect(() => { if (workspaces.length === 1 && !v.workspaceID) set('workspaceID')(workspaces[0].ID); }, [workspaces]);
  const submit = async (ev) => {
    ev.preventDefault();
    const built = api.newTaskBody(v);
    if (built.errors) { setErrors(built.errors); return; }
    setBusy(true); setGeneral('');
    const r = await api.createTask(built.body);
    setBusy(false);
    if (!r.ok) { setGeneral(failureText(r)); return; }
    keepRun(page, r.data.ID, { connectionID: v.connectionID, model: v.model.trim(), approvals: v.approvals });
    page.navigate(`${ROOT}/tasks/${encodeURIComponent(r.data.ID)}`);
  };
  if (!projects.length) {
    return html`<${EmptyState} title="No project yet" action=${html`<a href=${`${ROOT}/projects`} data-route="">Open projects</a>`}>A task works in a workspace of a project: make a project with a workspace first.<//>`;
  }
  return html`<section class="card" aria-labelledby="ag-new">
    <h2 id="ag-new">New task</h2>
    <form class="stack" aria-label="New task" onSubmit=${submit} noValidate>
      <${TextField} id="ag-title" label="Title (optional)" value=${v.title} onInput=${set('title')}
        hint="Left empty, the first message names the task." />
      <${Select} id="ag-project" label="Project" value=${v.projectID} onChange=${set('projectID')} error=${errors.projectID}
        placeholder="Choose a project" options=${projects.map((p) => ({ value: p.ID, label: p.Name }))} />
      <${Select} id="ag-workspace" label="Workspace" value=${v.workspaceID} onChange=${set('workspaceID')} error=${errors.workspaceID}
        placeholder=${v.projectID ? 'Choose a workspace' : 'Choose a project first'}
        options=${workspaces.map((w) => ({ value: w.ID, label: `${w.Name} (${w.machine ? `${w.machine.name}:` : ''}${w.Path})` }))} />
      <${ConnectionAndModel} prefix="ag-new" values=${v} set=${set} errors=${errors} connections=${connections} />
      <${Select} id="ag-approvals" label="Tool approvals" value=${v.approvals} onChange=${set('approvals')} options=${APPROVALS}
        hint="Tools that write files or run commands ask first unless you choose otherwise; the server may not allow runs without asking." />
      ${tasks.length ? html`<${Select} id="ag-parent" label="Wait for another task (optional)" value=${v.parentID} onChange=${set('parentID')} placeholder="Runs when you write to it"
        options=${tasks.map((t) => ({ value: t.ID, label: taskTitle(t) }))} hint="A message to a waiting task is kept until that task ends; it works in that task's workspace." />` : null}
      ${v.parentID ? html`<${Select} id="ag-trigger" label="Send the message" value=${v.triggerOn} onChange=${set('triggerOn')} options=${TRIGGERS} />` : null}
      ${general ? html`<p class="form-status fail" role="alert">${general}</p>` : null}
      <div class="row">
        <button type="submit" class="primary" disabled=${busy}>${busy ? 'Creating…' : 'Create task'}</button>
        <button type="button" onClick=${onClose}>Cancel</button>
      </div>
    </form>
  </section>`;
}

function Search({ projectID }) {
  const [query, setQuery] = useState('');
  const [mode, setMode] = useState('title');
  const [hits, setHits] = useState(null);
  const [error, setError] = useState('');
  const submit = async (ev) => {
    ev.preventDefault();
    if (!query.trim()) { setHits(null); return; }
    const r = await api.searchTasks({ query, mode, projectID });
    if (r.ok) { setHits(Array.isArray(r.data) ? r.data : []); setError(''); } else { setHits(null); setError(failureText(r)); }
  };
  return html`<section class="card" aria-labelledby="ag-search">
    <h2 id="ag-search">Search</h2>
    <form class="row" role="search" aria-label="Search tasks" onSubmit=${submit}>
      <div class="field"><label for="ag-q">Search for</label>
        <input id="ag-q" type="search" value=${query} onInput=${(e) => setQuery(e.currentTarget.value)} /></div>
      <${Select} id="ag-mode" label="In" value=${mode} onChange=${setMode} options=${api.SEARCH_MODES} />
      <button type="submit">Search</button>
    </form>
    ${error ? html`<p class="form-status fail" role="alert">${error}</p>` : null}
    ${hits && !hits.length ? html`<p class="meta" role="status">Nothing found.</p>` : null}
    ${hits && hits.length ? html`<ul aria-label="Search results">${hits.map((h) => html`<li>
      <a href=${`${ROOT}/tasks/${encodeURIComponent(h.SessionID)}`} data-route="">${h.Snippet || h.SessionID}</a>
      ${h.Role ? html` <span class="meta">(${h.Role})</span>` : null}
    </li>`)}</ul>` : null}
  </section>`;
}

function TasksPage({ page, query }) {
  const { projects } = useProjects();
  const [projectID, setProjectID] = useState(query.get('project') || '');
  const [status, setStatus] = useState('');
  const [tasks, setTasks] = useState(null);
  const [error, setError] = useState('');
  const [adding, setAdding] = useState(false);
  const [note, setNote] = useState(null);
  const load = async () => {
    const r = await api.listTasks({ projectID });
    if (r.ok) { setTasks(Array.isArray(r.data) ? r.data : []); setError(''); } else { setTasks((o) => o || []); setError(failureText(r)); }
  };
  useEffect(() => { page.setTitle('Agent tasks'); }, []);
  useEffect(() => { load(); }, [projectID]);
  useEffect(() => {
    const stops = [api.PUSH.status, api.PUSH.runCompleted].map((e) => page.subscribe(e, () => load()));
    return () => stops.forEach((s) => s());
  }, [projectID]);
  const shown = tasks ? api.withStatus(tasks, status) : null;
  const projectName = (id) => { const p = (projects || []).find((x) => x.ID === id); return p ? p.Name : ''; };
  const remove = async (t) => {
    const r = await api.deleteTask(t.ID);
    setNote(r.ok ? { text: `${taskTitle(t)} deleted.`, fail: false } : { text: failureText(r), fail: true });
    load();
  };
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">Agent tasks</h1>
    <${Nav} here=${ROOT} />
    <p class="meta">A task is a conversation with a model that works on the files of a workspace with its tools.</p>
    <${Status} status=${note} />
    ${adding && projects ? html`<${NewTask} page=${page} projects=${projects} tasks=${tasks || []} onClose=${() => setAdding(false)} />`
      : html`<div class="row"><button type="button" class="primary" onClick=${() => setAdding(true)}>New task</button></div>`}
    <${Search} projectID=${projectID} />
    <div class="row" role="group" aria-label="Filters">
      <${Select} id="ag-filter-project" label="Project" value=${projectID} onChange=${setProjectID} placeholder="All projects"
        options=${(projects || []).map((p) => ({ value: p.ID, label: p.Name }))} />
      <${Select} id="ag-filter-status" label="Status" value=${status} onChange=${setStatus} placeholder="Any status"
        options=${api.STATUSES} />
    </div>
    ${error ? html`<p class="form-status fail" role="alert">${error}</p>` : null}
    ${shown === null ? html`<p class="meta" role="status">Loading…</p>` : null}
    ${shown && !shown.length ? html`<${EmptyState} title=${tasks.length ? 'No task matches' : 'No tasks yet'}>${tasks.length ? 'Choose another project or status.' : 'Start one with "New task": choose its project, workspace and model, then write what it should do.'}<//>` : null}
    ${shown && shown.length ? html`<ul class="apps" aria-label="Tasks">${shown.map((t) => html`<li class="app-card" key=${t.ID}>
      <h2><a href=${`${ROOT}/tasks/${encodeURIComponent(t.ID)}`} data-route="">${taskTitle(t)}</a></h2>
      <dl class="facts">
        <dt>Status</dt><dd>${api.statusLabel(t.Status)}</dd>
        ${projectName(t.ProjectID) ? html`<dt>Project</dt><dd>${projectName(t.ProjectID)}</dd>` : null}
        ${t.Model ? html`<dt>Model</dt><dd>${t.Model}</dd>` : null}
        <dt>Updated</dt><dd>${formatDateTime(t.UpdatedAt)}</dd>
        ${t.machine ? html`<dt>Machine</dt><dd>${t.machine.name} (${t.machine.online ? 'online' : 'offline'})</dd>` : null}
      </dl>
      <div class="row"><${ConfirmButton} confirmText=${`Delete ${taskTitle(t)}? Press again`} onConfirm=${() => remove(t)}>Delete<//></div>
    </li>`)}</ul>` : null}
  </div>`;
}

// ---- a task ----

const DIFF_CSS = '/assets/vendor/diff2html.min.css';
function keepDiffStyle() {
  if (document.querySelector('link[data-diff2html]')) return;
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.href = DIFF_CSS;
  link.dataset.diff2html = '';
  // The library's light colours, with text dark enough to read on them
  // whatever the page's theme.
  const style = document.createElement('style');
  style.textContent = [
    '.agents-diff .d2h-wrapper, .agents-diff .d2h-file-name, .agents-diff .d2h-code-line, .agents-diff .d2h-code-line ins, .agents-diff .d2h-code-line del { color: #1f2328; }',
    '.agents-diff .d2h-wrapper { background: #ffffff; }',
    '.agents-diff .d2h-tag { color: #1f2328; border-color: #6e7781; background: #ffffff; }',
    // Syntax colours dark enough for the diff's light line colours.
    '.agents-diff .hljs-keyword, .agents-diff .hljs-built_in, .agents-diff .hljs-type { color: #a0111f; }',
    '.agents-diff .hljs-string, .agents-diff .hljs-regexp { color: #0a3069; }',
    '.agents-diff .hljs-number, .agents-diff .hljs-literal, .agents-diff .hljs-attr, .agents-diff .hljs-attribute { color: #0550ae; }',
    '.agents-diff .hljs-comment, .agents-diff .hljs-quote { color: #4f5761; font-style: italic; }',
    '.agents-diff .hljs-title, .agents-diff .hljs-section, .agents-diff .hljs-name { color: #5a32a3; }',
    '.agents-diff .d2h-info, .agents-diff .d2h-info .d2h-code-line, .agents-diff .d2h-code-linenumber { color: #404040; }',
  ].join('\n');
  document.head.append(link, style);
}

/** One change's diff, drawn by diff2html from the server's unified text. */
function Diff({ taskID, change }) {
  const [state, setState] = useState({ loading: true });
  const box = useRef(null);
  const highlighter = useRef(null);
  useEffect(() => {
    if (state.html && highlighter.current) highlighter.current.highlightDiff(box.current, change.path);
  }, [state.html]);
  useEffect(() => {
    let gone = false;
    keepDiffStyle();
    (async () => {
      const r = await api.changeDiff(taskID, change.id);
      if (gone) return;
      if (!r.ok) { setState({ error: failureText(r) }); return; }
      const d = r.data || {};
      if (!d.available) { setState({ note: d.reason || 'No diff can be shown.' }); return; }
      if (d.binary) { setState({ note: 'A binary file: no diff to show.' }); return; }
      if (!d.unified) { setState({ note: 'No difference.' }); return; }
      const [{ html: diffHtml }, colours] = await Promise.all([import('diff2html'), api.languageOf(change.path) ? import('./highlight.js') : null]);
      if (gone) return;
      highlighter.current = colours;
      setState({ html: diffHtml(api.diffForView(d.unified, change.path, change.op), { drawFileList: false, outputFormat: 'line-by-line', matching: 'lines' }), hunks: (d.hunks || []).length });
    })();
    return () => { gone = true; };
  }, [change.id]);
  if (state.loading) return html`<p class="meta" role="status">Reading the diff…</p>`;
  if (state.error) return html`<p class="form-status fail" role="alert">${state.error}</p>`;
  if (state.note) return html`<p class="meta">${state.note}</p>`;
  return html`<div class="table-scroll" role="region" tabindex="0" aria-label=${`Diff of ${change.path}`} ref=${box}><${SafeHTML} source=${state.html} className="agents-diff" /></div>`;
}

const OP = { created: 'created', modified: 'changed', deleted: 'deleted' };

function Change({ taskID, change, running, onDone }) {
  const [open, setOpen] = useState(false);
  const [status, setStatus] = useState(null);
  const revert = async (force) => {
    const r = await api.revertChange(taskID, change.id, force);
    if (!r.ok) { setStatus({ text: failureText(r), fail: true }); return; }
    setStatus(api.revertText(r.data));
    onDone();
  };
  return html`<li class="card" aria-label=${`Change of ${change.path}`}>
    <p><strong>${change.path}</strong> <span class="meta">${OP[change.op] || change.op} by ${change.tool}${change.reverted ? ', reverted' : ''}</span></p>
    <div class="row">
      <button type="button" aria-expanded=${open ? 'true' : 'false'} onClick=${() => setOpen(!open)}>${open ? 'Hide the diff' : 'Show the diff'}</button>
      <${ConfirmButton} disabled=${running} confirmText=${`Put ${change.path} back as it was? Press again`} onConfirm=${() => revert(false)}>Revert<//>
      ${status && status.conflict ? html`<${ConfirmButton} disabled=${running} confirmText="Overwrite the later edits? Press again" onConfirm=${() => revert(true)}>Revert anyway<//>` : null}
    </div>
    ${running ? html`<p class="hint">Changes can be reverted once the run has ended.</p>` : null}
    <${Status} status=${status} />
    ${open ? html`<${Diff} taskID=${taskID} change=${change} />` : null}
  </li>`;
}

function Changes({ taskID, running, reloadOn }) {
  const [changes, setChanges] = useState(null);
  const [error, setError] = useState('');
  const load = async () => {
    const r = await api.listChanges(taskID);
    if (r.ok) { setChanges((r.data && r.data.changes) || []); setError(''); } else { setChanges((o) => o || []); setError(failureText(r)); }
  };
  useEffect(() => { load(); }, [taskID, reloadOn]);
  const groups = api.changesByTurn(changes || []);
  const [restored, setRestored] = useState(null);
  const restore = async (g, force) => {
    const r = await api.restoreFiles(taskID, g.turnSeq, force);
    setRestored(r.ok ? { ...api.restoreText(r.data), turnSeq: g.turnSeq } : { text: failureText(r), fail: true, turnSeq: g.turnSeq });
    load();
  };
  return html`<section class="card" aria-labelledby="ag-changes">
    <h2 id="ag-changes">Changed files</h2>
    ${error ? html`<p class="form-status fail" role="alert">${error}</p>` : null}
    ${changes && !changes.length ? html`<p class="meta">The task has changed no file yet.</p>` : null}
    ${groups.map((g) => html`<div class="stack" key=${g.turnSeq}>
      <h3>${g.turnText ? `After “${g.turnText}”` : 'Before the first message'}</h3>
      <ul class="stack" style="list-style:none;padding:0" aria-label=${`Changes after ${g.turnText || 'the start'}`}>
        ${g.changes.map((c) => html`<${Change} key=${c.id} taskID=${taskID} change=${c} running=${running} onDone=${load} />`)}
      </ul>
      ${g.turnSeq > 0 ? html`<div class="row">
        <${ConfirmButton} disabled=${running} confirmText="Put back every file this turn and the later ones changed? Press again" onConfirm=${() => restore(g, false)}>Restore the files to before this turn<//>
        ${restored && restored.turnSeq === g.turnSeq && restored.conflicts ? html`<${ConfirmButton} disabled=${running}
          confirmText="Overwrite the later edits? Press again" onConfirm=${() => restore(g, true)}>Restore anyway<//>` : null}
      </div>` : null}
      ${restored && restored.turnSeq === g.turnSeq ? html`<${Status} status=${restored} />` : null}
    </div>`)}
  </section>`;
}

function Composer({ task, workspaceID, running, run, setRun, connections, onSent, draft }) {
  const [text, setText] = useState('');
  const [images, setImages] = useState('');
  const [saved, setSaved] = useState('');
  const touched = useRef(false);
  const timer = useRef(null);
  // The stored draft, once, unless the user has typed since.
  useEffect(() => { if (draft && !touched.current) { setText(draft); setSaved('The draft you left here.'); } }, [draft]);
  useEffect(() => () => clearTimeout(timer.current), []);
  const edit = (value) => {
    touched.current = true;
    setText(value);
    setError('');
    setSaved('');
    clearTimeout(timer.current);
    timer.current = setTimeout(async () => {
      const r = await api.saveDraft(task, value);
      setSaved(r.ok ? 'Draft saved.' : `The draft was not saved: ${failureText(r)}`);
    }, 600);
  };
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [hold, setHold] = useState(false);
  const set = (name) => (value) => setRun({ ...run, [name]: value });
  const send = async (ev) => {
    ev.preventDefault();
    const t = text.trim();
    const pics = api.imageList(images);
    if (pics.error) { setError(pics.error); return; }
    if (!t && !pics.paths.length) { setError('Write a message first.'); return; }
    if (!running && !run.connectionID) { setError('Choose the AI connection that answers.'); return; }
    setBusy(true); setError('');
    const r = await api.sendMessage(task, api.messageBody(t, { ...run, queue: running && hold, images: pics.paths }));
    setBusy(false);
    if (!r.ok) { setError(failureText(r)); return; }
    clearTimeout(timer.current);
    setText('');
    setImages('');
    setSaved('');
    onSent(r.data);
  };
  const keys = (ev) => { if (ev.key === 'Enter' && (ev.ctrlKey || ev.metaKey)) send(ev); };
  return html`<form class="card stack" aria-label="Write to the task" onSubmit=${send} noValidate>
    <div class="field">
      <label for="ag-msg">Message</label>
      <textarea id="ag-msg" rows="3" value=${text} aria-invalid=${error ? 'true' : 'false'} aria-describedby=${error ? 'ag-msg-error' : 'ag-msg-hint'}
        onInput=${(e) => edit(e.currentTarget.value)} onKeyDown=${keys} />
      <p class="hint" id="ag-msg-hint">${running ? 'The run is under way: a message now steers it.' : 'Ctrl+Enter sends.'}</p>
      <p class="hint" role="status">${saved}</p>
      <${FieldError} id="ag-msg-error" text=${error} />
    </div>
    ${running ? html`<div class="field check">
      <input id="ag-hold" type="checkbox" checked=${hold} onChange=${(e) => setHold(e.currentTarget.checked)} />
      <label for="ag-hold">Hold it until the current turn ends</label>
    </div>` : null}
    <details open=${!!images}>
      <summary>Pictures</summary>
      <div class="stack">
        <div class="field"><label for="ag-msg-images">Pictures from the workspace (optional)</label>
          <textarea id="ag-msg-images" rows="2" value=${images} aria-describedby="ag-msg-images-hint" onInput=${(e) => { setImages(e.currentTarget.value); setError(''); }} />
          <p class="hint" id="ag-msg-images-hint">One file path a line, at most ${api.MAX_IMAGES}; for models that look at pictures.</p></div>
        ${workspaceID ? html`<${Upload} url=${api.uploadURL(workspaceID)} label="Upload a picture into the workspace" accept="image/png,image/jpeg,image/gif,image/webp"
          onDone=${(d) => { if (d && d.path) setImages((o) => [o.trim(), d.path].filter(Boolean).join('\n')); }} />` : null}
      </div>
    </details>
    <details>
      <summary>Connection, model and approvals</summary>
      <div class="stack">
        <${ConnectionAndModel} prefix="ag-run" values=${run} set=${set} connections=${connections} />
        <${Select} id="ag-run-approvals" label="Tool approvals" value=${run.approvals || ''} onChange=${set('approvals')} options=${APPROVALS} />
      </div>
    </details>
    <div class="row"><button type="submit" class="primary" disabled=${busy}>${busy ? 'Sending…' : running ? (hold ? 'Hold' : 'Steer') : 'Send'}</button></div>
  </form>`;
}

/** A message held for the end of the turn: edit, take back or send it now. */
function Queued({ task, q, onDone }) {
  const [text, setText] = useState(q.text);
  const [editing, setEditing] = useState(false);
  useEffect(() => { if (!editing) setText(q.text); }, [q.text]);
  const save = async (ev) => {
    ev.preventDefault();
    const r = await api.replaceQueued(task, q.id, text.trim());
    if (r.ok) setEditing(false);
    onDone(r);
  };
  return html`<li class="row" aria-label=${`Held: ${q.text}`}>
    ${editing ? html`<form class="row" aria-label="Edit the held message" onSubmit=${save}>
        <div class="field"><label for=${`ag-q-${q.id}`}>Held message</label>
          <input id=${`ag-q-${q.id}`} type="text" value=${text} onInput=${(e) => setText(e.currentTarget.value)} /></div>
        <button type="submit">Save</button>
        <button type="button" onClick=${() => setEditing(false)}>Cancel</button>
      </form>`
      : html`<span>${q.text}</span>
        <button type="button" onClick=${() => setEditing(true)}>Edit</button>
        <button type="button" onClick=${async () => onDone(await api.sendQueuedNow(task, q.id))}>Send now</button>
        <button type="button" onClick=${async () => onDone(await api.removeQueued(task, q.id))}>Take back</button>`}
  </li>`;
}

function useTranscript(page, id) {
  const [state, setState] = useState({ items: null, running: false, error: '', queued: [], todos: [], draft: null, context: null });
  const seq = useRef(0);
  const busy = useRef(false);
  const again = useRef(false);
  const fetchEvents = async (full) => {
    if (busy.current) { again.current = true; return; }
    busy.current = true;
    const r = await api.taskEvents(id, full ? 0 : seq.current);
    busy.current = false;
    if (!r.ok) { setState((s) => ({ ...s, items: s.items || [], error: failureText(r), missing: r.code === 1018 })); return; }
    const d = r.data || {};
    const events = Array.isArray(d.events) ? d.events : [];
    if (d.lastSeq > seq.current) seq.current = d.lastSeq;
    setState((s) => ({
      items: full || !s.items ? api.foldEvents([], events) : api.foldEvents(s.items, events, { live: true }),
      running: !!d.running,
      error: '',
      missing: false,
      queued: Array.isArray(d.queued) ? d.queued : [],
      todos: Array.isArray(d.todos) ? d.todos : [],
      draft: typeof d.draft === 'string' ? d.draft : '',
      context: d.context || null,
      deferred: d.deferred && typeof d.deferred === 'object' ? d.deferred : null,
    }));
    if (again.current) { again.current = false; fetchEvents(false); }
  };
  useEffect(() => {
    seq.current = 0;
    fetchEvents(true);
    const mine = (fn) => (data) => { if (data && data.sessionID === id) fn(data); };
    const live = (event) => mine((data) => setState((s) => (s.items ? { ...s, items: api.applyPush(s.items, event, data) } : s)));
    const stops = [
      page.subscribe(api.PUSH.chunk, live(api.PUSH.chunk)),
      page.subscribe(api.PUSH.tool, mine((data) => { live(api.PUSH.tool)(data); fetchEvents(false); })),
      page.subscribe(api.PUSH.runStarted, mine(() => { setState((s) => ({ ...s, running: true })); fetchEvents(false); })),
      page.subscribe(api.PUSH.runCompleted, mine(() => fetchEvents(false))),
      page.subscribe(api.PUSH.confirmRequested, mine(() => fetchEvents(false))),
      page.subscribe(api.PUSH.confirmDecided, mine(() => fetchEvents(false))),
      page.subscribe(api.PUSH.queue, mine((d) => setState((s) => ({ ...s, queued: Array.isArray(d.queued) ? d.queued : [] })))),
      page.subscribe(api.PUSH.todos, mine((d) => setState((s) => ({ ...s, todos: Array.isArray(d.todos) ? d.todos : [] })))),
      page.subscribe(api.PUSH.status, mine((d) => setState((s) => ({ ...s, subagents: Math.max(0, Number(d.subagents) || 0) })))),
    ];
    return () => stops.forEach((s) => s());
  }, [id]);
  return { ...state, refresh: () => fetchEvents(false), reload: () => { seq.current = 0; fetchEvents(true); } };
}

/** A message kept until the task this one waits for ends: sent now, or dropped. */
function Waiting({ id, deferred, onDone }) {
  const [status, setStatus] = useState(null);
  const act = async (call, done) => {
    const r = await call(id);
    setStatus(r.ok ? { text: done, fail: false } : { text: failureText(r), fail: true });
    onDone();
  };
  return html`<section class="card stack" aria-labelledby="ag-waiting">
    <h2 id="ag-waiting">Waiting</h2>
    <p>Your message goes once <a href=${`${ROOT}/tasks/${encodeURIComponent(deferred.triggerSessionID || '')}`} data-route="">the task it waits for</a> ${api.TRIGGER_TEXT[deferred.triggerOn] || 'ends'}:</p>
    <blockquote style="white-space:pre-wrap">${deferred.text}</blockquote>
    <div class="row">
      <button type="button" class="primary" onClick=${() => act(api.runTriggerNow, 'Sent without waiting.')}>Send it now</button>
      <${ConfirmButton} confirmText="Drop the waiting message? Press again" onConfirm=${() => act(api.cancelTrigger, 'The message was dropped.')}>Drop it<//>
    </div>
    <${Status} status=${status} />
  </section>`;
}

/** The helper tasks this task handed work to: their state and what they answered. */
/**
 * A helper's own run, read on its parent's page: its conversation as it
 * streams, its tool calls waiting for an answer; no composer, since the
 * parent's run is what speaks to it.
 */
function HelperRun({ page, helper }) {
  const t = useTranscript(page, helper.ID);
  const [note, setNote] = useState(null);
  const answer = async (confirmID, allow) => {
    const r = await api.answerConfirmation(confirmID, allow);
    setNote(r.ok ? null : { text: failureText(r), fail: true });
    t.refresh();
  };
  const name = taskTitle(helper);
  return html`<div class="stack">
    <p class="meta" role="status" aria-label=${`Run of ${name}`}>${t.running ? 'Running' : 'Idle'}</p>
    <${Status} status=${note} />
    ${t.error ? html`<p class="form-status fail" role="alert">${t.error}</p>` : null}
    ${t.items === null ? html`<p class="meta">Loading…</p>` : null}
    ${t.items && !t.items.length ? html`<p class="meta">Nothing in its conversation yet.</p>` : null}
    ${t.items && t.items.length ? html`<ol class="stack" style="list-style:none;padding:0" aria-label=${`Conversation of ${name}`}>
      ${t.items.map((it, i) => html`<${Item} key=${i} item=${it} onAnswer=${answer} running=${t.running} />`)}
    </ol>` : null}
  </div>`;
}

function HelperEntry({ page, helper, answer }) {
  const [open, setOpen] = useState(false);
  const name = taskTitle(helper);
  return html`<li aria-label=${name}>
    <a href=${`${ROOT}/tasks/${encodeURIComponent(helper.ID)}`} data-route="">${name}</a> <span class="meta">${helper.state}</span>
    ${!api.runEnded(helper.Status) ? null : answer ? html`<blockquote style="white-space:pre-wrap">${answer}</blockquote>` : answer === '' ? html`<p class="meta">It gave no answer.</p>` : null}
    <details onToggle=${(e) => setOpen(e.currentTarget.open)}><summary>Follow its run</summary>
      ${open ? html`<${HelperRun} page=${page} helper=${helper} />` : null}
    </details>
  </li>`;
}

function Subagents({ page, helpers: listed, active }) {
  const [answers, setAnswers] = useState({});
  // The helpers' own status pushes keep their states live between reads of
  // the list. Every task's push is noted from the page's start on: a helper
  // may start running before the list that names it is read.
  const [live, setLive] = useState({});
  useEffect(() => page.subscribe(api.PUSH.status, (d) => {
    if (d && typeof d.sessionID === 'string' && typeof d.status === 'string' && d.status) {
      setLive((o) => (o[d.sessionID] === d.status ? o : { ...o, [d.sessionID]: d.status }));
    }
  }), []);
  const helpers = api.withLiveStatus(listed, live);
  const settled = helpers.filter((h) => api.runEnded(h.Status)).map((h) => `${h.ID}:${h.Status}:${h.UpdatedAt}`).join(' ');
  useEffect(() => {
    let gone = false;
    Promise.all(helpers.filter((h) => api.runEnded(h.Status)).map((h) => api.taskEvents(h.ID).then((r) => [h.ID, r.ok && r.data ? api.finalAnswer(r.data.events) : null])))
      .then((pairs) => { if (!gone) setAnswers(Object.fromEntries(pairs)); });
    return () => { gone = true; };
  }, [settled]);
  if (!helpers.length && !active) return null;
  return html`<section class="card" aria-labelledby="ag-helpers"><h2 id="ag-helpers">Helpers</h2>
    ${active ? html`<p class="meta" role="status">${active === 1 ? 'A helper is working on a piece of this task.' : `${active} helpers are working on pieces of this task.`}</p>` : null}
    <ul class="stack" style="list-style:none;padding:0" aria-label="Helper tasks">${helpers.map((h) => html`<${HelperEntry} key=${h.ID} page=${page} helper=${h} answer=${answers[h.ID]} />`)}</ul>
  </section>`;
}

/** The skill the task's runs take up: its instructions, tools and files. */
function TaskSkill({ task, running, onChanged }) {
  const current = task.SkillID || '';
  const [skills, setSkills] = useState(null);
  const [choice, setChoice] = useState(current);
  const [status, setStatus] = useState(null);
  // Open at first when the task has a skill; after that the user decides,
  // so a status said inside stays in view.
  const [openAtFirst] = useState(!!current);
  useEffect(() => { api.listSkills().then((r) => setSkills(r.ok && Array.isArray(r.data) ? r.data : [])); }, []);
  useEffect(() => { setChoice(current); }, [current]);
  const save = async (ev) => {
    ev.preventDefault();
    const r = await api.setTaskSkill(task.ID, choice);
    if (!r.ok) { setStatus({ text: failureText(r), fail: true }); return; }
    setStatus({ text: choice ? 'The task takes up the skill from its next turn.' : 'The task has no skill now.', fail: false });
    onChanged(choice);
  };
  if (skills === null) return null;
  const options = api.skillChoices(skills, current);
  return html`<details class="card" open=${openAtFirst}>
    <summary>Skill${current ? `: ${(options.find((o) => o.value === current) || {}).label || ''}` : ''}</summary>
    ${options.length ? html`<form class="row" aria-label="The task's skill" onSubmit=${save}>
      <${Select} id="ag-skill" label="Skill" value=${choice} onChange=${setChoice} options=${options} placeholder="No skill" />
      <button type="submit" disabled=${choice === current}>Use</button>
    </form>` : html`<p class="meta">No skill yet: write one under <a href=${`${ROOT}/skills`} data-route="">Skills</a>.</p>`}
    ${running ? html`<p class="hint">A running turn keeps what it started with.</p>` : null}
    <${Status} status=${status} />
  </details>`;
}

/** Rename, fork, export and delete of one task. */
function TaskActions({ page, task, running, onRenamed, onCompacted }) {
  const [title, setTitle] = useState(task.Title || '');
  const [status, setStatus] = useState(null);
  useEffect(() => { setTitle(task.Title || ''); }, [task.Title]);
  const rename = async (ev) => {
    ev.preventDefault();
    const r = await api.renameTask(task.ID, title.trim());
    setStatus(r.ok ? { text: 'Renamed.', fail: false } : { text: failureText(r), fail: true });
    if (r.ok) onRenamed(title.trim());
  };
  const fork = async () => {
    const r = await api.forkTask(task.ID, 0);
    if (!r.ok) { setStatus({ text: failureText(r), fail: true }); return; }
    page.navigate(`${ROOT}/tasks/${encodeURIComponent(r.data.ID)}`);
  };
  const compact = async () => {
    setStatus({ text: 'Summarising…', fail: false });
    const r = await api.compactTask(task.ID);
    setStatus(r.ok ? { text: 'The conversation is summarised.', fail: false } : { text: failureText(r), fail: true });
    if (r.ok) onCompacted();
  };
  const remove = async () => {
    const r = await api.deleteTask(task.ID);
    if (!r.ok) { setStatus({ text: failureText(r), fail: true }); return; }
    page.toast(`${taskTitle(task)} deleted.`, 'success');
    page.navigate(ROOT);
  };
  return html`<details class="card">
    <summary>Task: rename, fork, export, delete</summary>
    <div class="stack">
      <form class="row" aria-label="Rename the task" onSubmit=${rename}>
        <div class="field"><label for="ag-rename">Title</label>
          <input id="ag-rename" type="text" value=${title} onInput=${(e) => setTitle(e.currentTarget.value)} /></div>
        <button type="submit">Rename</button>
      </form>
      <div class="row">
        <button type="button" disabled=${running} onClick=${fork}>Fork</button>
        <button type="button" disabled=${running} onClick=${compact}>Summarise the conversation</button>
        <a href=${api.exportURL(task.ID)} download=${`${task.ID}.jsonl`}>Export the log</a>
        <${ConfirmButton} disabled=${running} confirmText=${`Delete ${taskTitle(task)}? Press again`} onConfirm=${remove}>Delete<//>
      </div>
      <p class="hint">A fork is a new task with a copy of this conversation. A summary replaces the older messages for the model, which saves context; the page keeps showing them.</p>
      <${Status} status=${status} />
    </div>
  </details>`;
}

/** The files the task's project puts into every turn's context. */
function ContextFiles({ id, reloadOn }) {
  const [files, setFiles] = useState([]);
  useEffect(() => { api.taskContext(id).then((r) => setFiles(r.ok && r.data && Array.isArray(r.data.files) ? r.data.files : [])); }, [id, reloadOn]);
  if (!files.length) return null;
  return html`<details class="card"><summary>Context files (${files.length})</summary>
    <ul aria-label="Context files">${files.map((f) => html`<li key=${f}><code>${f}</code></li>`)}</ul></details>`;
}

/** Token use of the task, read again after each run, and its context window. */
function Usage({ id, running, context }) {
  const [usage, setUsage] = useState(null);
  useEffect(() => {
    if (running) return;
    api.taskUsage(id).then((r) => { if (r.ok) setUsage(r.data); });
  }, [id, running]);
  const lines = [api.usageText(usage), api.contextText(context)].filter(Boolean);
  return lines.length ? html`<p class="meta" aria-label="Usage">${lines.join(' · ')}</p>` : null;
}

function TaskPage({ page, params }) {
  const id = params.id;
  const t = useTranscript(page, id);
  const [task, setTask] = useState(null);
  const [helpers, setHelpers] = useState([]);
  // The events page says whether the task is the user's; the list (the
  // latest 200) only adds its title and settings.
  const missing = t.missing;
  const [run, setRunState] = useState(() => readRun(page, id));
  const [note, setNote] = useState(null);
  const [changesTick, setChangesTick] = useState(0);
  const connections = useAIConnections();
  const loadTask = async () => {
    const r = await api.listTasks();
    const found = r.ok && Array.isArray(r.data) ? r.data.find((x) => x.ID === id) : null;
    setTask(found || null);
    setHelpers(r.ok ? api.subagentsOf(r.data, id) : []);
    if (found) {
      setRunState((o) => ({ connectionID: o.connectionID || (found.ConnectionID ? String(found.ConnectionID) : ''), model: o.model || found.Model || '', approvals: o.approvals || '' }));
    }
  };
  useEffect(() => { loadTask(); }, [id]);
  // A helper starting or ending changes the parent's count: the list is read again.
  useEffect(() => { if (t.subagents !== undefined) loadTask(); }, [t.subagents]);
  useEffect(() => { page.setTitle(task ? taskTitle(task) : 'Task'); }, [task && task.Title]);
  const wasRunning = useRef(false);
  useEffect(() => {
    // A run that ended may have changed files and the title.
    if (wasRunning.current && !t.running) { setChangesTick((n) => n + 1); loadTask(); }
    wasRunning.current = t.running;
  }, [t.running]);
  const setRun = (next) => { setRunState(next); keepRun(page, id, next); };
  const answer = async (confirmID, allow) => {
    const r = await api.answerConfirmation(confirmID, allow);
    if (!r.ok) setNote({ text: failureText(r), fail: true });
    t.refresh();
  };
  const rewind = async (fromSeq) => {
    const r = await api.rewindTask(id, fromSeq);
    setNote(r.ok ? { text: 'The conversation was cut back.', fail: false } : { text: failureText(r), fail: true });
    if (r.ok) { t.reload(); setChangesTick((n) => n + 1); }
  };
  const stop = async () => {
    const r = await api.interruptTask(id);
    setNote(r.ok ? { text: 'Stopping the run…', fail: false } : { text: failureText(r), fail: true });
    t.refresh();
  };
  const sent = (d) => {
    setNote(d && d.queued ? { text: 'Sent into the running turn.', fail: false } : null);
    if (d && d.title && task && !task.Title) setTask({ ...task, Title: d.title });
    t.refresh();
  };
  const title = task ? taskTitle(task) : 'Task';
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">${title}</h1>
    <${Nav} here="" />
    ${task && task.ParentSessionID ? html`<p class="meta">A helper task: <a href=${`${ROOT}/tasks/${encodeURIComponent(task.ParentSessionID)}`} data-route="">the task that handed it this work</a></p>` : null}
    ${missing ? html`<${EmptyState} title="Task not found">It was deleted, or it is not one of yours.<//>` : html`
    <div class="row" role="status" aria-label="Run">
      <span>${t.running ? 'Running' : 'Idle'}</span>
      ${t.running ? html`<button type="button" class="danger" onClick=${stop}>Stop</button>` : null}
    </div>
    <${Usage} id=${id} running=${t.running} context=${t.context} />
    <${Status} status=${note} />
    ${t.error ? html`<p class="form-status fail" role="alert">${t.error}</p>` : null}
    ${t.items === null ? html`<p class="meta" role="status">Loading…</p>` : null}
    ${t.items && !t.items.length ? html`<p class="meta">No message yet: write what the task should do.</p>` : null}
    ${t.items && t.items.length ? html`<ol class="stack" style="list-style:none;padding:0" aria-label="Conversation" aria-live="polite">
      ${t.items.map((it, i) => html`<${Item} key=${i} item=${it} onAnswer=${answer} onRewind=${rewind} running=${t.running} />`)}
    </ol>` : null}
    <${Subagents} page=${page} helpers=${helpers} active=${t.subagents || 0} />
    <${ContextFiles} id=${id} reloadOn=${changesTick} />
    ${t.deferred ? html`<${Waiting} id=${id} deferred=${t.deferred} onDone=${t.refresh} />` : null}
    ${t.todos.length ? html`<section class="card" aria-labelledby="ag-todos"><h2 id="ag-todos">To-dos</h2>
      <ul>${t.todos.map((x) => html`<li key=${x.id}>${x.content} <span class="meta">(${x.status})</span></li>`)}</ul></section>` : null}
    ${t.queued.length ? html`<section class="card" aria-labelledby="ag-queue"><h2 id="ag-queue">Waiting to be sent</h2>
      <ul class="stack" style="list-style:none;padding:0" aria-label="Held messages">${t.queued.map((q) => html`<${Queued} key=${q.id} task=${id} q=${q} onDone=${(r) => { if (!r.ok) setNote({ text: failureText(r), fail: true }); t.refresh(); }} />`)}</ul></section>` : null}
    ${task ? html`<${TaskSkill} task=${task} running=${t.running} onChanged=${(skillID) => setTask({ ...task, SkillID: skillID })} />` : null}
    ${task ? html`<${TaskActions} page=${page} task=${task} running=${t.running} onRenamed=${(title) => setTask({ ...task, Title: title })} onCompacted=${() => t.refresh()} />` : null}
    <${Composer} task=${id} workspaceID=${task ? task.WorkspaceID : ''} running=${t.running} run=${run} setRun=${setRun} connections=${connections} onSent=${sent} draft=${t.draft} />
    <${Changes} taskID=${id} running=${t.running} reloadOn=${changesTick} />`}
  </div>`;
}

// ---- projects ----

function NewProject({ onSaved }) {
  const [v, setV] = useState({ name: '', roots: '' });
  const [errors, setErrors] = useState({});
  const [general, setGeneral] = useState('');
  const set = (name) => (value) => { setV((o) => ({ ...o, [name]: value })); setErrors((o) => ({ ...o, [name]: '' })); };
  const submit = async (ev) => {
    ev.preventDefault();
    const errs = {};
    if (!v.name.trim()) errs.name = 'Name the project.';
    const roots = api.pathLines(v.roots);
    if (roots.error) errs.roots = roots.error;
    if (Object.keys(errs).length) { setErrors(errs); return; }
    const r = await api.createProject(v.name.trim(), roots.paths);
    if (!r.ok) {
      const text = failureText(r);
      if (/root|scope/i.test(text)) setErrors({ roots: text }); else if (/name/i.test(text)) setErrors({ name: text }); else setGeneral(text);
      return;
    }
    setV({ name: '', roots: '' }); setGeneral('');
    onSaved(r.data);
  };
  return html`<form class="card stack" aria-label="New project" onSubmit=${submit} noValidate>
    <h2>New project</h2>
    <${TextField} id="ag-pname" label="Project name" value=${v.name} onInput=${set('name')} error=${errors.name} />
    <${TextField} id="ag-proots" label="Extra folders the tasks may read (optional)" value=${v.roots} onInput=${set('roots')} error=${errors.roots} multiline
      hint="One absolute path a line." />
    ${general ? html`<p class="form-status fail" role="alert">${general}</p>` : null}
    <div class="row"><button type="submit" class="primary">Create project</button></div>
  </form>`;
}

/** The files every task of the project gets in its context, and the project's context rule. */
function ProjectContext({ project, onSaved }) {
  const [v, setV] = useState({ pinned: (project.PinnedContext || []).join('\n'), rule: project.ContextExpr || '' });
  const [errors, setErrors] = useState({});
  const pid = project.ID.slice(0, 8);
  const set = (name) => (value) => { setV((o) => ({ ...o, [name]: value })); setErrors({}); };
  const submit = async (ev) => {
    ev.preventDefault();
    const pinned = api.pathLines(v.pinned);
    if (pinned.error) { setErrors({ pinned: pinned.error }); return; }
    const r = await api.updateProject(project.ID, { pinnedContext: pinned.paths, contextExpr: v.rule.trim() });
    if (!r.ok) { const text = failureText(r); setErrors(/rule|expr/i.test(text) ? { rule: text } : { pinned: text }); return; }
    onSaved(`The context of ${project.Name} is saved.`);
  };
  return html`<details><summary>Context of ${project.Name}</summary>
    <form class="stack" aria-label=${`Context of ${project.Name}`} onSubmit=${submit} noValidate>
      <${TextField} id=${`ag-pin-${pid}`} label="Files in every turn's context" value=${v.pinned} onInput=${set('pinned')} error=${errors.pinned} multiline
        hint="One absolute path a line." />
      <${TextField} id=${`ag-rule-${pid}`} label="Context rule (optional)" value=${v.rule} onInput=${set('rule')} error=${errors.rule}
        hint="An expression that picks more files for a task's context." />
      <div class="row"><button type="submit">Save the context</button></div>
    </form>
  </details>`;
}

function ProjectCard({ project, onChanged, machines = [] }) {
  const [workspaces, setWorkspaces] = useState(null);
  const [v, setV] = useState({ name: '', path: '', machineID: '' });
  const [errors, setErrors] = useState({});
  const [status, setStatus] = useState(null);
  const load = async () => {
    const r = await api.listWorkspaces(project.ID);
    setWorkspaces(r.ok && Array.isArray(r.data) ? r.data : []);
  };
  useEffect(() => { load(); }, [project.ID]);
  const pid = project.ID.slice(0, 8);
  const set = (name) => (value) => { setV((o) => ({ ...o, [name]: value })); setErrors((o) => ({ ...o, [name]: '' })); };
  const add = async (ev) => {
    ev.preventDefault();
    const errs = {};
    if (!v.name.trim()) errs.name = 'Name the workspace.';
    if (!v.path.trim().startsWith('/')) errs.path = 'Give the folder as an absolute path (it starts with /).';
    if (Object.keys(errs).length) { setErrors(errs); return; }
    const r = await api.createWorkspace(project.ID, v.name.trim(), v.path.trim(), v.machineID);
    if (!r.ok) {
      const text = failureText(r);
      if (/name/i.test(text)) setErrors({ name: text }); else setErrors({ path: text });
      return;
    }
    setV({ name: '', path: '', machineID: v.machineID });
    setStatus({ text: `Workspace ${r.data.Name} added.`, fail: false });
    load();
  };
  const removeWs = async (w) => {
    const r = await api.deleteWorkspace(w.ID);
    setStatus(r.ok ? { text: `Workspace ${w.Name} deleted.`, fail: false } : { text: failureText(r), fail: true });
    load();
  };
  const removeProject = async () => {
    const r = await api.deleteProject(project.ID);
    if (!r.ok) { setStatus({ text: failureText(r), fail: true }); return; }
    onChanged(`Project ${project.Name} deleted.`);
  };
  return html`<li class="card stack" aria-label=${`Project ${project.Name}`}>
    <h2><a href=${`${ROOT}?project=${encodeURIComponent(project.ID)}`} data-route="">${project.Name}</a></h2>
    ${project.Roots && project.Roots.length ? html`<p class="meta">Also reads ${project.Roots.join(', ')}</p>` : null}
    <${Status} status=${status} />
    ${workspaces && !workspaces.length ? html`<p class="meta">No workspace yet: add the folder the tasks work in.</p>` : null}
    ${workspaces && workspaces.length ? html`<ul aria-label=${`Workspaces of ${project.Name}`}>${workspaces.map((w) => html`<li key=${w.ID}>
      <strong>${w.Name}</strong> <code>${w.machine ? `${w.machine.name}:` : ''}${w.Path}</code>
      <${ConfirmButton} confirmText=${`Delete workspace ${w.Name}? Press again`} onConfirm=${() => removeWs(w)}>Delete<//>
      <${Upload} url=${api.uploadURL(w.ID)} label=${`Upload a file to ${w.Name}`}
        onDone=${(d) => setStatus({ text: `Stored in ${w.Name} as ${d && d.path}.`, fail: false })} />
    </li>`)}</ul>` : null}
    <${ProjectContext} project=${project} onSaved=${(text) => { setStatus({ text, fail: false }); onChanged(''); }} />
    <form class="stack" aria-label=${`New workspace of ${project.Name}`} onSubmit=${add} noValidate>
      <${TextField} id=${`ag-wname-${pid}`} label="Workspace name" value=${v.name} onInput=${set('name')} error=${errors.name} />
      ${machines.length ? html`<${Select} id=${`ag-wmach-${pid}`} label="Where" value=${v.machineID} onChange=${set('machineID')}
        options=${[{ value: '', label: 'On this server' }, ...machines.map((m) => ({ value: m.ID, label: `On ${m.Name}` }))]} />` : null}
      <${TextField} id=${`ag-wpath-${pid}`} label=${v.machineID ? `Folder on ${(machines.find((m) => m.ID === v.machineID) || {}).Name}` : 'Folder on the server'}
        value=${v.path} onInput=${set('path')} error=${errors.path} />
      <div class="row"><button type="submit">Add workspace</button>
        <${ConfirmButton} confirmText=${`Delete project ${project.Name}? Its tasks stay. Press again`} onConfirm=${removeProject}>Delete project<//></div>
    </form>
  </li>`;
}

function ProjectsPage({ page }) {
  const { projects, error, load } = useProjects();
  const [status, setStatus] = useState(null);
  const [machines, setMachines] = useState([]);
  useEffect(() => {
    page.setTitle('Agent projects');
    api.listMachines().then((r) => { if (r.ok && Array.isArray(r.data)) setMachines(r.data); });
  }, []);
  const changed = (text) => { if (text) setStatus({ text, fail: false }); load(); };
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">Agent projects</h1>
    <${Nav} here=${`${ROOT}/projects`} />
    <p class="meta">A project groups tasks; its workspaces are the folders they work in.</p>
    <${Status} status=${status} />
    ${error ? html`<p class="form-status fail" role="alert">${error}</p>` : null}
    <${NewProject} onSaved=${(p) => changed(`Project ${p.Name} created.`)} />
    ${projects === null ? html`<p class="meta" role="status">Loading…</p>` : null}
    ${projects && !projects.length ? html`<${EmptyState} title="No projects yet">Create one above, then add the folder its tasks work in.<//>` : null}
    ${projects && projects.length ? html`<ul class="stack" style="list-style:none;padding:0" aria-label="Projects">
      ${projects.map((p) => html`<${ProjectCard} key=${p.ID} project=${p} onChanged=${changed} machines=${machines} />`)}</ul>` : null}
  </div>`;
}

// ---- tools ----

function ToolsPage({ page }) {
  const [tools, setTools] = useState(null);
  const [entries, setEntries] = useState([]);
  const [status, setStatus] = useState(null);
  const load = async () => {
    const [cat, mine] = await Promise.all([api.toolCatalogue(), api.storedPolicies()]);
    if (cat.ok) setTools((cat.data && cat.data.tools) || []); else { setTools([]); setStatus({ text: failureText(cat), fail: true }); }
    if (!mine.error) setEntries(mine.entries);
    return cat.ok ? (cat.data && cat.data.tools) || [] : [];
  };
  useEffect(() => { page.setTitle('Agent tools'); load(); }, []);
  const choose = async (tool, mode) => {
    const next = api.withPolicy(entries, tool.name, mode);
    const r = await api.savePolicies(next);
    if (!r.ok) { setStatus({ text: failureText(r), fail: true }); return; }
    await load();
    const lifted = mode === 'auto' && tool.policy === 'ask' && !chosen[tool.name];
    setStatus({
      text: `${tool.name}: ${mode ? `"${mode}" from the next run on` : 'its own policy again'}.${lifted ? ' A tool that asks by itself still asks unless the administrator allows runs without asking.' : ''}`,
      fail: false,
    });
  };
  const chosen = api.policyMap(entries);
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">Agent tools</h1>
    <${Nav} here=${`${ROOT}/tools`} />
    <p class="meta">What each tool may do without asking you: "auto" runs it, "ask" waits for your answer, "deny" refuses it. A change applies from a task's next run.</p>
    <${Status} status=${status} />
    ${tools === null ? html`<p class="meta" role="status">Loading…</p>` : null}
    ${tools && tools.length ? html`<ul class="apps" aria-label="Tools">${tools.map((t) => html`<li class="app-card" key=${t.name} aria-label=${`Tool ${t.name}`}>
      <h2>${t.name}</h2>
      <p class="meta">${t.source}${t.disabled ? ', switched off' : ''}</p>
      <p>Now: <strong>${t.policy}</strong></p>
      <${Select} id=${`ag-pol-${t.name}`} label=${`Policy for ${t.name}`} value=${chosen[t.name] || ''} placeholder="The tool's own"
        onChange=${(v) => choose(t, v)} options=${api.POLICIES.map((p) => ({ value: p, label: p }))} />
    </li>`)}</ul>` : null}
  </div>`;
}

// Every page tells the navigation who is signed in before it draws.
const withUser = (Page) => (props) => { setNavUser(props.page && props.page.user); return html`<${Page} ...${props} />`; };

export default {
  pages: [
    { path: '', component: TasksPage },
    { path: 'tasks/:id', component: TaskPage },
    { path: 'projects', component: ProjectsPage },
    { path: 'tools', component: ToolsPage },
    { path: 'memory', component: MemoryPage },
    { path: 'machines', component: MachinesPage },
    { path: 'schedules', component: SchedulesPage },
    { path: 'mcp', component: McpPage },
    { path: 'skills', component: SkillsPage },
    { path: 'admin', component: AdminPage },
    { path: 'downloads', component: DownloadsPage },
    { path: 'chat', component: ChatListPage },
    { path: 'chat/settings', component: ChatScopesPage },
    { path: 'chat/:id', component: ChatPage },
    { path: '*', component: TasksPage },
  ].map((p) => ({ ...p, component: withUser(p.component) })),
};
