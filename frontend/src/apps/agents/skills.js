// The skills page: the user's skills (instructions, the tools they allow,
// the files they put into a task's workspace, where they are offered),
// each changed or deleted in place, and a new skill.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton, EmptyState } from '../../ui/components.js';
import { failureText } from '../../shell/api.js';
import * as sk from './skills-client.js';
import { Nav, ROOT, Status, TextField } from './widgets.js';

const EMPTY = { name: '', description: '', prompt: '', tools: '', uses: ['skill'], files: [] };

function SkillForm({ skill, onSaved, onClose }) {
  const [v, setV] = useState(skill ? sk.skillValues(skill) : EMPTY);
  const [errors, setErrors] = useState({});
  const [general, setGeneral] = useState('');
  const set = (name) => (value) => { setV((o) => ({ ...o, [name]: value })); setErrors((o) => ({ ...o, [name]: '' })); };
  const setFile = (i, key) => (value) => set('files')(v.files.map((f, k) => (k === i ? { ...f, [key]: value } : f)));
  const submit = async (ev) => {
    ev.preventDefault();
    const { body, errors: errs } = sk.skillBody(v);
    if (errs) { setErrors(errs); return; }
    const r = skill ? await sk.updateSkill(skill.ID, body) : await sk.createSkill(body);
    if (!r.ok) { const text = failureText(r); if (/seed file/i.test(text)) setErrors({ files: text }); else setGeneral(text); return; }
    if (!skill) setV(EMPTY);
    setGeneral('');
    onSaved(r.data);
  };
  const p = skill ? `sk-${skill.ID.slice(0, 8)}` : 'sk-new';
  return html`<form class=${skill ? 'stack' : 'card stack'} aria-label=${skill ? `Change ${skill.Name}` : 'New skill'} onSubmit=${submit} noValidate>
    ${skill ? null : html`<h2>New skill</h2>`}
    <${TextField} id=${`${p}-name`} label="Name" value=${v.name} onInput=${set('name')} error=${errors.name} />
    <${TextField} id=${`${p}-desc`} label="What it is for (optional)" value=${v.description} onInput=${set('description')} />
    <${TextField} id=${`${p}-prompt`} label="Instructions" value=${v.prompt} onInput=${set('prompt')} error=${errors.prompt} multiline />
    <${TextField} id=${`${p}-tools`} label="Tools it allows (optional)" value=${v.tools} onInput=${set('tools')} multiline hint="One tool name a line; empty allows the task's own tools." />
    <fieldset class="stack"><legend>Offered</legend>
      ${sk.USES.map((u) => html`<label class="check"><input type="checkbox" checked=${v.uses.includes(u.value)}
        onChange=${(e) => set('uses')(e.currentTarget.checked ? [...v.uses, u.value] : v.uses.filter((x) => x !== u.value))} /> ${u.label}</label>`)}
    </fieldset>
    <fieldset class="stack" aria-describedby=${errors.files ? `${p}-files-error` : undefined}><legend>Files it puts into the workspace</legend>
      ${v.files.map((f, i) => html`<div class="stack" role="group" aria-label=${`File ${i + 1}`}>
        <${TextField} id=${`${p}-fp-${i}`} label="Path" value=${f.path} onInput=${setFile(i, 'path')} />
        <${TextField} id=${`${p}-fc-${i}`} label="Text" value=${f.content} onInput=${setFile(i, 'content')} multiline />
        <div class="row"><button type="button" onClick=${() => set('files')(v.files.filter((_, k) => k !== i))}>Drop this file</button></div>
      </div>`)}
      ${errors.files ? html`<p class="field-error" id=${`${p}-files-error`}>${errors.files}</p>` : null}
      <div class="row"><button type="button" onClick=${() => set('files')([...v.files, { path: '', content: '' }])}>Add a file</button></div>
    </fieldset>
    ${general ? html`<p class="form-status fail" role="alert">${general}</p>` : null}
    <div class="row">
      <button type="submit" class="primary">${skill ? 'Save skill' : 'Add skill'}</button>
      ${onClose ? html`<button type="button" onClick=${onClose}>Close</button>` : null}
    </div>
  </form>`;
}

export default function SkillsPage({ page }) {
  const [list, setList] = useState(null);
  const [adding, setAdding] = useState(false);
  const [status, setStatus] = useState(null);
  const load = async () => {
    const r = await sk.listSkills();
    if (r.ok) setList(Array.isArray(r.data) ? r.data : []); else { setList((o) => o || []); setStatus({ text: failureText(r), fail: true }); }
  };
  useEffect(() => { page.setTitle('Agent skills'); load(); }, []);
  const uses = (s) => sk.USES.filter((u) => (s.UsableAs || []).includes(u.value)).map((u) => u.label.replace(/^As /, '')).join('; ');
  const remove = async (s) => {
    const r = await sk.deleteSkill(s.ID);
    if (!r.ok) { setStatus({ text: failureText(r), fail: true }); return; }
    await load();
    setStatus({ text: `Skill ${s.Name} deleted.`, fail: false });
  };
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">Agent skills</h1>
    <${Nav} here=${`${ROOT}/skills`} />
    <p class="meta">Instructions a task can take up, with the tools they allow and the files they bring along.</p>
    <${Status} status=${status} />
    ${list === null ? html`<p class="meta" role="status">Loading…</p>` : html`
      ${adding ? html`<${SkillForm} onSaved=${async (s) => { setAdding(false); await load(); setStatus({ text: `Skill ${s.Name} added.`, fail: false }); }} onClose=${() => setAdding(false)} />`
        : html`<div class="row"><button type="button" class="primary" onClick=${() => setAdding(true)}>New skill</button></div>`}
      ${list.length ? html`<ul class="plain" aria-label="Skills">${list.map((s) => html`<li class="card stack" key=${s.ID} aria-label=${`Skill ${s.Name}`}>
        <h2>${s.Name}</h2>
        ${s.Description ? html`<p>${s.Description}</p>` : null}
        <p class="meta">${uses(s) || 'Not offered anywhere yet'}${(s.ToolAllowlist || []).length ? ` · tools: ${s.ToolAllowlist.join(', ')}` : ''}${Object.keys(s.SeedFiles || {}).length ? ` · files: ${Object.keys(s.SeedFiles).join(', ')}` : ''}</p>
        <details><summary>Change</summary><${SkillForm} skill=${s} onSaved=${async () => { await load(); setStatus({ text: `Skill ${s.Name} saved.`, fail: false }); }} /></details>
        <div class="row"><${ConfirmButton} confirmText="Delete the skill? Press again" onConfirm=${() => remove(s)}>Delete skill<//></div>
      </li>`)}</ul>` : adding ? null : html`<${EmptyState} title="No skill yet">Write instructions once and let tasks take them up.<//>`}`}
  </div>`;
}
