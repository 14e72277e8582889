// The user's data-source connections (/views/connections): exchanges, AI
// providers and coding agents, each listed with its data source; a new one
// from the data sources a category offers, with the settings that source
// declares; editing (a stored secret is kept, replaced or dropped), deleting
// and a test that sends the connection one command. "data-sources-changed"
// reloads the list when another tab changes it.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton, EmptyState } from '../../ui/components.js';
import { failureText } from '../api.js';
import { formatDateTime } from '../formats.js';
import { deleteConnection, listConnections, saveConnection, sendCommand, supportedDataSources } from '../connections-client.js';
import { configurationFor, initialValues, missingRequired, SECRET_CHOICES } from './connection-form.js';

export const CATEGORIES = [
  { id: 'cex', name: 'Exchanges', test: 'getMarkets' },
  { id: 'dex', name: 'On-chain exchanges', test: 'getMarkets' },
  { id: 'ai', name: 'AI providers and coding agents', test: 'getModels' },
];
const categoryName = (id) => (CATEGORIES.find((c) => c.id === id) || { name: id }).name;

const SECRET_LABEL = { keep: 'Keep the stored value', replace: 'Replace it', drop: 'Remove it' };

function FieldInput({ id, f, value, onInput }) {
  if (f.type === 'select') {
    return html`<select id=${id} value=${value ?? ''} onChange=${(e) => onInput(e.currentTarget.value)}>
      <option value="">Choose…</option>
      ${(f.options || []).map((o) => html`<option value=${o.value}>${o.label ?? o.value}</option>`)}
    </select>`;
  }
  if (f.type === 'checkbox' || f.type === 'boolean') {
    return html`<input id=${id} type="checkbox" checked=${!!value} onChange=${(e) => onInput(e.currentTarget.checked)} />`;
  }
  return html`<input id=${id} type=${f.mask || f.type === 'password' ? 'password' : 'text'} autocomplete="off"
    placeholder=${f.placeholder || ''} value=${value ?? ''} onInput=${(e) => onInput(e.currentTarget.value)} />`;
}

/** The form of one connection: `source` gives the fields, `conn` is set when editing. */
function ConnectionForm({ category, source, conn, onDone, onCancel }) {
  const editing = !!conn;
  const fields = source ? source.configFields || [] : [];
  const [label, setLabel] = useState(conn ? conn.label : (source ? source.name : ''));
  const [values, setValues] = useState(() => (editing ? {} : initialValues(fields)));
  const [secrets, setSecrets] = useState({});
  const [status, setStatus] = useState({ text: '', fail: false, fields: {} });
  const [busy, setBusy] = useState(false);
  const base = `conn-${conn ? conn.id : 'new'}`;
  const submit = async (ev) => {
    ev.preventDefault();
    const missing = missingRequired(fields, values, secrets, editing);
    if (!label.trim()) { setStatus({ text: 'Give the connection a name.', fail: true, fields: { label: 'Required' } }); return; }
    if (missing.length) { setStatus({ text: `Fill in: ${missing.join(', ')}.`, fail: true, fields: {} }); return; }
    const body = {
      label: label.trim(), category,
      configuration: configurationFor(fields, values, secrets, editing),
    };
    if (conn) body.id = conn.id;
    if (source.type === 'plugin') body.pluginId = source.service; else body.service = source.service;
    setBusy(true);
    const r = await saveConnection(body);
    setBusy(false);
    if (!r.ok) {
      const named = {};
      if (Array.isArray(r.data)) for (const e of r.data) if (e && e.field) named[String(e.field).toLowerCase()] = e.tag || 'Refused';
      setStatus({ text: Array.isArray(r.data) ? 'The server refused some fields.' : failureText(r), fail: true, fields: named });
      return;
    }
    onDone(editing ? `${body.label} is saved.` : `${body.label} is added.`);
  };
  return html`<form class="stack" aria-label=${editing ? `Edit ${conn.label}` : `New ${source.name} connection`} onSubmit=${submit} noValidate>
    <div class="field">
      <label for=${`${base}-label`}>Name</label>
      <input id=${`${base}-label`} type="text" value=${label} aria-invalid=${status.fields.label ? 'true' : 'false'}
        onInput=${(e) => setLabel(e.currentTarget.value)} />
      ${status.fields.label ? html`<p class="field-error">${status.fields.label}</p>` : null}
    </div>
    ${editing && fields.some((f) => !f.mask) ? html`<p class="hint">Settings that are not secret are not shown once stored: fill in the ones you want to keep.</p>` : null}
    ${fields.map((f) => {
      const id = `${base}-${f.name}`;
      const choice = secrets[f.name] || 'keep';
      const check = f.type === 'checkbox' || f.type === 'boolean';
      return html`<div class=${check ? 'field check' : 'field'}>
        ${check ? html`<${FieldInput} id=${id} f=${f} value=${values[f.name]} onInput=${(v) => setValues({ ...values, [f.name]: v })} />` : null}
        <label for=${id}>${f.label || f.name}${f.required ? ' (required)' : ''}</label>
        ${editing && f.mask ? html`<fieldset class="secret-choice">
          <legend>Stored ${f.label || f.name}</legend>
          ${SECRET_CHOICES.map((c) => html`<label class="check"><input type="radio" name=${`${id}-choice`} value=${c}
            checked=${choice === c} onChange=${() => setSecrets({ ...secrets, [f.name]: c })} /> ${SECRET_LABEL[c]}</label>`)}
        </fieldset>` : null}
        ${check || (editing && f.mask && choice !== 'replace') ? null
          : html`<${FieldInput} id=${id} f=${f} value=${values[f.name]} onInput=${(v) => setValues({ ...values, [f.name]: v })} />`}
        ${f.description ? html`<p class="hint">${f.description}</p>` : null}
      </div>`;
    })}
    ${status.text ? html`<p class=${`form-status ${status.fail ? 'fail' : 'ok'}`} role="alert">${status.text}</p>` : null}
    <div class="row">
      <button type="submit" class="primary" disabled=${busy}>${status.fail ? 'Try again' : (editing ? 'Save' : 'Add connection')}</button>
      <button type="button" onClick=${onCancel}>Cancel</button>
    </div>
  </form>`;
}

function ConnectionCard({ conn, sources, onChanged, onNote }) {
  const [editing, setEditing] = useState(false);
  const [test, setTest] = useState(null);
  const source = (sources[conn.category] || []).find((s) => s.service === (conn.pluginID || conn.service));
  const runTest = async () => {
    setTest({ text: 'Testing…', fail: false });
    const cat = CATEGORIES.find((c) => c.id === conn.category);
    const r = await sendCommand(conn.id, cat ? cat.test : 'getMarkets');
    if (r.ok) {
      const n = Array.isArray(r.data) ? r.data.length : (r.data && typeof r.data === 'object' ? Object.keys(r.data).length : 0);
      setTest({ text: `The connection answers (${n} entr${n === 1 ? 'y' : 'ies'}).`, fail: false });
    } else {
      setTest({ text: `The connection failed: ${r.error || failureText(r)}`, fail: true });
    }
  };
  const remove = async () => {
    const r = await deleteConnection(conn.id);
    if (!r.ok) { onNote(failureText(r)); return; }
    onNote(`${conn.label} is deleted.`);
    onChanged();
  };
  const titleId = `conn-${conn.id}-title`;
  return html`<section class="card" aria-labelledby=${titleId}>
    <h3 id=${titleId}>${conn.label}</h3>
    <p class="meta">${source ? source.name : conn.service || conn.pluginID} · added ${formatDateTime(conn.createdAt)}</p>
    ${editing
      ? (source
        ? html`<${ConnectionForm} category=${conn.category} source=${source} conn=${conn}
            onDone=${(t) => { setEditing(false); onNote(t); onChanged(); }} onCancel=${() => setEditing(false)} />`
        : html`<p class="form-status fail" role="alert">The data source of this connection is no longer offered.</p>`)
      : html`<div class="row">
        <button type="button" onClick=${runTest}>Test ${conn.label}</button>
        <button type="button" onClick=${() => setEditing(true)}>Edit ${conn.label}</button>
        <${ConfirmButton} confirmText=${`Delete ${conn.label}? Press again`} onConfirm=${remove}>Delete ${conn.label}<//>
      </div>`}
    ${test ? html`<p class=${`form-status ${test.fail ? 'fail' : 'ok'}`} role="status">${test.text}</p>` : null}
  </section>`;
}

function NewConnection({ category, sources, onDone }) {
  const [service, setService] = useState('');
  const list = sources[category] || [];
  const source = list.find((s) => s.service === service);
  const sid = `new-${category}-source`;
  if (!list.length) return html`<p class="hint">No data source of this kind is available on this server.</p>`;
  return html`<div class="stack">
    <div class="field">
      <label for=${sid}>Add a connection to</label>
      <select id=${sid} value=${service} onChange=${(e) => setService(e.currentTarget.value)}>
        <option value="">Choose a data source…</option>
        ${list.map((s) => html`<option value=${s.service}>${s.name}${s.type === 'plugin' ? ' (plugin)' : ''}</option>`)}
      </select>
    </div>
    ${source ? html`${source.description ? html`<p class="hint">${source.description}</p>` : null}
      <${ConnectionForm} key=${service} category=${category} source=${source}
        onDone=${(t) => { setService(''); onDone(t); }} onCancel=${() => setService('')} />` : null}
  </div>`;
}

export function ConnectionsPage({ socket }) {
  const [state, setState] = useState(null);
  const [note, setNote] = useState('');
  const reload = async () => {
    const [conns, ...supported] = await Promise.all([listConnections(), ...CATEGORIES.map((c) => supportedDataSources(c.id))]);
    if (!conns.ok) { setState({ error: failureText(conns) }); return; }
    const sources = {};
    CATEGORIES.forEach((c, i) => { sources[c.id] = supported[i].ok && Array.isArray(supported[i].data) ? supported[i].data : []; });
    setState({ conns: Array.isArray(conns.data) ? conns.data : [], sources });
  };
  useEffect(() => { reload(); }, []);
  useEffect(() => (socket && socket.subscribe ? socket.subscribe('data-sources-changed', () => reload()) : undefined), [socket]);
  const head = html`<h1 id="page-title" tabindex="-1">Connections</h1>`;
  if (!state) return html`<div class="page">${head}<p class="meta" role="status">Loading…</p></div>`;
  if (state.error) return html`<div class="page">${head}<p class="form-status fail" role="alert">${state.error}</p></div>`;
  const shown = CATEGORIES.filter((c) => state.sources[c.id].length || state.conns.some((x) => x.category === c.id));
  return html`<div class="page">
    ${head}
    <p class="hint">Your own connections to exchanges, AI providers and coding agents. Nobody else sees them; secrets are stored encrypted and never shown again.</p>
    ${note ? html`<p class="form-status" role="status">${note}</p>` : null}
    ${state.conns.length ? null : html`<${EmptyState} title="No connections yet">Choose a data source below to add your first connection.<//>`}
    ${shown.map((c) => html`<section class="stack" aria-labelledby=${`cat-${c.id}`}>
      <h2 id=${`cat-${c.id}`}>${categoryName(c.id)}</h2>
      ${state.conns.filter((x) => x.category === c.id).map((conn) => html`<${ConnectionCard} key=${conn.id} conn=${conn}
        sources=${state.sources} onChanged=${reload} onNote=${setNote} />`)}
      <div class="card"><${NewConnection} category=${c.id} sources=${state.sources} onDone=${(t) => { setNote(t); reload(); }} /></div>
    </section>`)}
  </div>`;
}
