// The assistant's settings per scope: for each thing a conversation can be
// about (this app's own scope and the scopes the other apps offer), the
// name it goes by, the user's own system prompt, the connection and model
// that answer by default, and which of the scope's tools the AI may use.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton, EmptyState } from '../../ui/components.js';
import { failureText } from '../../shell/api.js';
import * as chat from './chat-client.js';
import { ConnectionAndModel, Nav, ROOT, Status, TextField, useAIConnections } from './widgets.js';

const slug = (key) => String(key).replace(/[^A-Za-z0-9_-]/g, '-');

function ScopeSettings({ scope, row, connections, onSaved }) {
  const [tools, setTools] = useState(null);
  const [form, setForm] = useState(null);
  const [status, setStatus] = useState(null);
  const id = `ag-scope-${slug(scope.value)}`;
  const load = async (stored) => {
    const r = await chat.scopeTools(scope.value);
    const t = r.ok && r.data ? r.data : { available: [], enabled: [] };
    setTools(t);
    setForm(chat.scopeForm(stored, t));
  };
  useEffect(() => { load(row); }, [scope.value]);
  if (!form) return html`<p class="meta" role="status">Loading…</p>`;
  const set = (name) => (value) => setForm((o) => ({ ...o, [name]: value }));
  const toggle = (name, on) => setForm((o) => ({ ...o, enabled: chat.switchTool(o.enabled, name, on), toolsChosen: true }));
  const save = async (ev) => {
    ev.preventDefault();
    const r = await chat.saveScope(scope.value, chat.scopeBody(form));
    if (!r.ok) { setStatus({ text: failureText(r), fail: true }); return; }
    setStatus({ text: `The settings of ${scope.label} are saved.`, fail: false });
    onSaved();
    load(r.data);
  };
  const reset = async () => {
    const r = await chat.resetScope(scope.value);
    if (!r.ok) { setStatus({ text: failureText(r), fail: true }); return; }
    setStatus({ text: `${scope.label} is back to the usual settings.`, fail: false });
    onSaved();
    load(null);
  };
  const groups = chat.toolGroups(tools.available, form.enabled);
  return html`<form class="stack" aria-label=${`Settings of ${scope.label}`} onSubmit=${save} noValidate>
    <${TextField} id=${`${id}-name`} label="Shown as" value=${form.name} onInput=${set('name')} hint=${`Empty keeps the key "${scope.value}".`} />
    <${TextField} id=${`${id}-prompt`} label="Your system prompt" value=${form.systemPrompt} onInput=${set('systemPrompt')} multiline
      hint="Given to the AI in every conversation about this, before the conversation's own instruction." />
    <${ConnectionAndModel} prefix=${id} values=${form} set=${set} connections=${connections} />
    <fieldset class="stack"><legend>Tools the AI may use</legend>
      ${groups.length ? groups.map((g) => html`<div class="stack" key=${g.app}>
        ${g.app ? html`<p class="meta">Offered by ${g.app}</p>` : null}
        ${g.tools.map((t) => html`<label class="check" key=${t.name}>
          <input type="checkbox" checked=${t.on} disabled=${t.alwaysOn} onChange=${(e) => toggle(t.name, e.currentTarget.checked)} />
          ${' '}${t.label}${t.alwaysOn ? ' (always on)' : ''}${t.description ? html` <span class="meta">${t.description}</span>` : null}
        </label>`)}
      </div>`) : html`<p class="meta">This scope offers no tools.</p>`}
    </fieldset>
    <${Status} status=${status} />
    <div class="row">
      <button type="submit" class="primary">Save</button>
      ${row ? html`<${ConfirmButton} confirmText="Drop your settings of this scope? Press again" onConfirm=${reset}>Back to the usual<//>` : null}
    </div>
  </form>`;
}

export function ChatScopesPage({ page }) {
  const connections = useAIConnections();
  const [scopes, setScopes] = useState(null);
  const [rows, setRows] = useState(null);
  const [error, setError] = useState('');
  const loadRows = async () => {
    const r = await chat.listScopes();
    if (r.ok) setRows(Array.isArray(r.data) ? r.data : []); else { setRows([]); setError(failureText(r)); }
  };
  useEffect(() => {
    page.setTitle('AI chat settings');
    chat.availableScopes().then((r) => { if (r.ok) setScopes(Array.isArray(r.data) ? r.data : []); else { setScopes([]); setError(failureText(r)); } });
    loadRows();
  }, []);
  const rowOf = (key) => (rows || []).find((x) => x.scope === key) || null;
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">AI chat settings</h1>
    <${Nav} here=${`${ROOT}/chat`} />
    <p><a href=${`${ROOT}/chat`} data-route="">Back to the conversations</a></p>
    ${error ? html`<p class="form-status fail" role="alert">${error}</p>` : null}
    ${scopes === null || rows === null ? html`<p class="meta" role="status">Loading…</p>` : null}
    ${scopes && !scopes.length ? html`<${EmptyState} title="Nothing to tune">No app offers the AI chat anything you may use.<//>` : null}
    ${scopes && scopes.length && rows ? html`<ul class="plain stack" aria-label="Scopes">${scopes.map((s) => {
      const row = rowOf(s.value);
      return html`<li key=${s.value}><details class="card">
        <summary>${row && row.name && row.name !== s.value ? `${s.label}: ${row.name}` : s.label}${row ? ' (your settings)' : ''}</summary>
        <${ScopeSettings} scope=${s} row=${row} connections=${connections} onSaved=${loadRows} />
      </details></li>`;
    })}</ul>` : null}
  </div>`;
}
