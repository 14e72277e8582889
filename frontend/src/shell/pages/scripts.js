// The user's own scripts (/views/scripts) of the apps that keep user
// scripts: a list per app, an editor with the code field, saving with the
// server's refusals beside their fields, running a stored script (or, where
// the app offers it, the text in the editor without storing it) with its
// result or its error in the output pane, and deleting with the confirm
// button. Nobody else sees a user's scripts; the routes filter by session.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { CodeField } from '../../ui/code.js';
import { ConfirmButton, EmptyState, JobProgress } from '../../ui/components.js';
import { DataTable } from '../../ui/table.js';
import { failureText } from '../api.js';
import { formatDateTime } from '../formats.js';
import { appScripts } from '../scripts-client.js';
import { fieldOf, runOutput, scriptHosts, scriptRecord } from './script-logic.js';

function Output({ run }) {
  if (!run) return null;
  if (run.busy) return html`<${JobProgress} label="Running" value=${null} />`;
  return html`<section class="card stack" aria-label="Output">
    <h3>${run.ok ? 'Output' : 'The run failed'}</h3>
    <pre class=${run.ok ? 'script-output' : 'script-output fail'} role=${run.ok ? 'status' : 'alert'}>${run.text}</pre>
  </section>`;
}

function Editor({ host, user, script, engines, onSaved, onCancel }) {
  const api = appScripts(host.prefix);
  const [draft, setDraft] = useState(() => ({
    name: script ? script.name : '', description: script ? script.description : '',
    language: script ? script.language : (engines[0] || ''), body: script ? script.body : '',
  }));
  const [saved, setSaved] = useState(script || null);
  const [errors, setErrors] = useState({});
  const [status, setStatus] = useState(null);
  const [run, setRun] = useState(null);
  const [busy, setBusy] = useState(false);
  const set = (k, v) => { setDraft((d) => ({ ...d, [k]: v })); if (errors[k]) setErrors((e) => ({ ...e, [k]: '' })); };
  const save = async (ev) => {
    if (ev) ev.preventDefault();
    if (!draft.name.trim()) { setErrors({ name: 'Give the script a name.' }); setStatus({ fail: true, text: 'The script is not saved.' }); return null; }
    setBusy(true);
    const rec = scriptRecord(host, user && user.id, draft, saved);
    const r = saved ? await api.update(rec) : await api.create(rec);
    setBusy(false);
    if (!r.ok) {
      const named = {};
      const rest = [];
      if (Array.isArray(r.data)) for (const e of r.data) { const f = fieldOf(e && e.field); if (f) named[f] = e.tag === 'required' ? 'Required' : `Refused (${e.tag})`; else rest.push(`${e && e.field}: ${e && e.tag}`); }
      setErrors(named);
      setStatus({ fail: true, text: rest.length ? rest.join(' ') : (Array.isArray(r.data) ? 'The script is not saved.' : failureText(r) || 'The script is not saved.') });
      return null;
    }
    setSaved(r.data);
    setErrors({});
    setStatus({ fail: false, text: `${r.data.name} is saved.` });
    onSaved(r.data);
    return r.data;
  };
  const runStored = async () => {
    const s = await save();
    if (!s) return;
    setRun({ busy: true });
    const r = host.run === 'stat' ? await api.runStat(s.id) : await api.execute(s.id);
    setRun(runOutput(r));
  };
  const runText = async () => {
    setRun({ busy: true });
    setRun(runOutput(await api.executePreview(host.category, draft.body, draft.language)));
  };
  const base = `script-${saved ? saved.id : 'new'}`;
  const field = (k, label, input) => html`<div class="field">
    <label for=${`${base}-${k}`}>${label}</label>${input}
    ${errors[k] ? html`<p class="field-error" id=${`${base}-${k}-error`}>${errors[k]}</p>` : null}
  </div>`;
  const attrs = (k) => ({ id: `${base}-${k}`, 'aria-invalid': errors[k] ? 'true' : 'false', 'aria-describedby': errors[k] ? `${base}-${k}-error` : undefined });
  return html`<form class="card stack" aria-label=${saved ? `Edit ${saved.name}` : 'New script'} onSubmit=${save} noValidate>
    ${field('name', 'Name', html`<input type="text" ...${attrs('name')} value=${draft.name} onInput=${(e) => set('name', e.currentTarget.value)} />`)}
    ${field('description', 'Description', html`<input type="text" ...${attrs('description')} value=${draft.description} onInput=${(e) => set('description', e.currentTarget.value)} />`)}
    ${engines.length ? field('language', 'Engine', html`<select ...${attrs('language')} value=${draft.language} onChange=${(e) => set('language', e.currentTarget.value)}>
      ${engines.map((l) => html`<option value=${l}>${l}</option>`)}</select>`) : null}
    <${CodeField} label="Script" language="javascript" value=${draft.body} onChange=${(v) => set('body', v)} minHeight=${200} />
    ${status ? html`<p class=${`form-status ${status.fail ? 'fail' : 'ok'}`} role=${status.fail ? 'alert' : 'status'}>${status.text}</p>` : null}
    <div class="row">
      <button type="submit" class="primary" disabled=${busy}>${status && status.fail ? 'Try again' : 'Save'}</button>
      <button type="button" disabled=${busy || (run && run.busy)} onClick=${runStored}>Save and run</button>
      ${host.preview ? html`<button type="button" disabled=${run && run.busy} onClick=${runText}>Run without saving</button>` : null}
      <button type="button" onClick=${onCancel}>Close</button>
    </div>
    ${host.preview ? html`<p class="hint">A run without saving is no dry run: what the script changes is changed.</p>` : null}
    <${Output} run=${run} />
  </form>`;
}

function HostScripts({ host, user }) {
  const api = appScripts(host.prefix);
  const [reload, setReload] = useState(0);
  const [editing, setEditing] = useState(null);
  const [engines, setEngines] = useState([]);
  const [note, setNote] = useState(null);
  useEffect(() => {
    if (!host.engines) return;
    api.engines().then((r) => { if (r.ok && Array.isArray(r.data)) setEngines([...r.data].sort((a, b) => (b.includes('v8') ? 1 : 0) - (a.includes('v8') ? 1 : 0))); });
  }, [host.prefix]);
  const open = async (row) => {
    const r = await api.get(row.id);
    if (!r.ok) { setNote({ fail: true, text: failureText(r) || 'The script could not be read.' }); return; }
    setEditing({ script: r.data });
  };
  const remove = async (row) => {
    const r = await api.remove(row.id);
    if (!r.ok) { setNote({ fail: true, text: failureText(r) }); return; }
    if (editing && editing.script && editing.script.id === row.id) setEditing(null);
    setNote({ fail: false, text: `${row.name} is deleted.` });
    setReload((n) => n + 1);
  };
  const columns = [
    { key: 'name', label: 'Name' },
    { key: 'description', label: 'Description' },
    { key: 'language', label: 'Engine' },
    { key: 'updatedAt', label: 'Changed', render: (s) => formatDateTime(s.updatedAt) },
    { key: 'actions', label: 'Actions', render: (s) => html`<div class="row">
      <button type="button" class="small" onClick=${() => open(s)}>Open ${s.name}</button>
      <${ConfirmButton} confirmText=${`Delete ${s.name}? Press again`} onConfirm=${() => remove(s)}>Delete ${s.name}<//>
    </div>` },
  ];
  return html`<div class="stack">
    ${note ? html`<p class=${`form-status ${note.fail ? 'fail' : 'ok'}`} role=${note.fail ? 'alert' : 'status'}>${note.text}</p>` : null}
    <${DataTable} columns=${columns} label=${`Scripts of ${host.name}`} reloadOn=${reload} rowHeight=${52} cardExtra=${56} height=${360}
      load=${async () => { const r = await api.list(host.category); return r.ok ? { ok: true, data: { data: Array.isArray(r.data) ? r.data : [], totalCount: Array.isArray(r.data) ? r.data.length : 0 } } : r; }}
      empty=${html`<${EmptyState} title="No scripts yet">Write your first script with New script.<//>`} />
    ${editing ? html`<${Editor} key=${editing.script ? editing.script.id : 'new'} host=${host} user=${user} script=${editing.script}
        engines=${engines} onSaved=${() => setReload((n) => n + 1)} onCancel=${() => setEditing(null)} />`
      : html`<div class="row"><button type="button" class="primary" onClick=${() => setEditing({ script: null })}>New script</button></div>`}
  </div>`;
}

export function ScriptsPage({ apps, user }) {
  const hosts = scriptHosts(apps);
  const [which, setWhich] = useState('');
  const host = hosts.find((h) => h.appId === which) || hosts[0];
  return html`<div class="page stack">
    <h1 id="page-title" tabindex="-1">Scripts</h1>
    <p class="hint">Your own scripts of the apps that run them on the server. Nobody else sees them.</p>
    ${hosts.length > 1 ? html`<div class="field"><label for="scripts-app">Scripts of</label>
      <select id="scripts-app" value=${host.appId} onChange=${(e) => setWhich(e.currentTarget.value)}>
        ${hosts.map((h) => html`<option value=${h.appId}>${h.name}</option>`)}</select></div>` : null}
    ${host ? html`<section class="stack" aria-labelledby="scripts-host"><h2 id="scripts-host">${host.name}</h2>
      <${HostScripts} key=${host.appId} host=${host} user=${user} /></section>`
      : html`<${EmptyState} title="No app keeps scripts for you">Enable the Taxes or the Journal app on the Apps page to write scripts.<//>`}
  </div>`;
}
