// The MCP server (/views/admin/mcp): whether the endpoint takes sessions,
// the tools, resources and prompts that the enabled apps offer through it,
// tools withheld from new sessions, the tool name prefix, and the
// administrator's own MCP keys (their value is the bearer token MCP clients
// send). Routes under /api/mcp; switching the endpoint and changing keys
// want the second factor when the account has one.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton, Dialog, EmptyState, Form } from '../../ui/components.js';
import { get, post, failureText } from '../api.js';
import { formatDateTime } from '../formats.js';
import { loadGlobal, saveGlobal } from './global-settings.js';

const list = (r) => (r.ok && Array.isArray(r.data) ? r.data : []);
const lines = (text) => String(text || '').split('\n').map((l) => l.trim()).filter(Boolean);

/**
 * An expiry typed as "YYYY-MM-DD" or "YYYY-MM-DD HH:MM" (local time): its
 * RFC 3339 form, null for an empty field, undefined when it is no date.
 */
export function parseExpiry(text) {
  const t = String(text || '').trim();
  if (!t) return null;
  const m = /^(\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2}))?$/.exec(t);
  if (!m) return undefined;
  const [y, mo, d, hh, mi] = [m[1], m[2], m[3], m[4] || '23', m[5] || '59'].map(Number);
  const when = new Date(y, mo - 1, d, hh, mi);
  if (when.getFullYear() !== y || when.getMonth() !== mo - 1 || when.getDate() !== d || when.getHours() !== hh || when.getMinutes() !== mi) return undefined;
  return when.toISOString();
}

/** An expiry as the form shows it again ("YYYY-MM-DD HH:MM", local), '' for none. */
export function expiryText(value) {
  if (!value) return '';
  const d = new Date(value);
  if (Number.isNaN(d.getTime()) || d.getUTCFullYear() < 1971) return '';
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

/** The body of /api/mcp/keys/save from the form's values, or { field, tag } for the value it refuses. */
export function keyBody(id, v) {
  const expiresAt = parseExpiry(v.expiresAt);
  if (expiresAt === undefined) return { refused: { field: 'expiresAt', tag: 'datetime' } };
  const body = {
    id: id || 0,
    name: String(v.name || '').trim(),
    description: String(v.description || '').trim(),
    scopes: lines(v.scopes),
    ipWhitelist: lines(v.ipWhitelist),
    enabled: v.enabled !== false,
    expiresAt,
  };
  if (v.code) body.code = String(v.code).trim();
  return { body };
}

/** Tools filtered by what the user typed (name, app or description). */
export function filterTools(tools, text) {
  const q = String(text || '').trim().toLowerCase();
  if (!q) return tools;
  return tools.filter((t) => [t.name, t.appScope, t.appId, t.description].some((x) => String(x || '').toLowerCase().includes(q)));
}

const when = (v) => {
  if (!v) return 'never';
  const d = new Date(v);
  return Number.isNaN(d.getTime()) || d.getUTCFullYear() < 1971 ? 'never' : formatDateTime(d.toISOString());
};

function CodeField({ user, value, onInput, id, label = 'Verification code' }) {
  if (!user || !user.totpEnabled) return null;
  return html`<div class="field">
    <label for=${id}>${label}</label>
    <input id=${id} type="text" inputmode="numeric" autocomplete="one-time-code" value=${value} onInput=${(e) => onInput(e.currentTarget.value)} />
    <p class="hint">From your authenticator app, or a recovery code.</p>
  </div>`;
}

function Endpoint({ status, user, onChanged }) {
  const [code, setCode] = useState('');
  const [msg, setMsg] = useState({ text: '', fail: false });
  const on = status && status.enabled === true;
  const flip = async () => {
    const r = await post(on ? '/api/mcp/disable' : '/api/mcp/enable', user.totpEnabled ? { code } : {});
    setCode('');
    if (!r.ok) { setMsg({ text: failureText(r), fail: true }); return; }
    setMsg({ text: on ? 'The endpoint is off: new MCP sessions are refused.' : 'The endpoint is on.', fail: false });
    onChanged();
  };
  return html`<section class="card" aria-labelledby="mcp-endpoint">
    <h2 id="mcp-endpoint">Endpoint</h2>
    <p>The MCP endpoint is <strong>${on ? 'on' : 'off'}</strong>. ${status ? `${status.toolCount} tools, ${status.resourceCount} resources and ${status.promptCount} prompts are declared.` : ''}</p>
    <${CodeField} user=${user} value=${code} onInput=${setCode} id="mcp-switch-code" />
    <button type="button" onClick=${flip}>${on ? 'Switch the endpoint off' : 'Switch the endpoint on'}</button>
    ${msg.text ? html`<p class=${msg.fail ? 'form-status fail' : 'form-status ok'} role=${msg.fail ? 'alert' : 'status'}>${msg.text}</p>` : null}
  </section>`;
}

function Prefix() {
  const [state, setState] = useState(null);
  const [value, setValue] = useState('');
  const [msg, setMsg] = useState({ text: '', fail: false });
  useEffect(() => {
    loadGlobal(['mcp.toolPrefix']).then((r) => {
      setState(r);
      if (!r.error && r.values['mcp.toolPrefix']) setValue(String(r.values['mcp.toolPrefix'].value ?? ''));
    });
  }, []);
  if (!state || state.error || !state.values['mcp.toolPrefix']) return null;
  const save = async (ev) => {
    ev.preventDefault();
    const r = await saveGlobal(state.values, [['mcp.toolPrefix', value.trim()]]);
    setMsg(r.ok ? { text: 'Saved. New sessions see the tools under the new names.', fail: false } : { text: r.text, fail: true });
  };
  return html`<form class="card stack" aria-label="Tool prefix" onSubmit=${save} noValidate>
    <div class="field">
      <label for="mcp-prefix">Tool name prefix</label>
      <input id="mcp-prefix" type="text" autocomplete="off" value=${value} aria-invalid=${msg.fail ? 'true' : 'false'}
        aria-describedby=${msg.fail ? 'mcp-prefix-hint mcp-prefix-error' : 'mcp-prefix-hint'}
        onInput=${(e) => { setValue(e.currentTarget.value); setMsg({ text: '', fail: false }); }} />
      <p class="hint" id="mcp-prefix-hint">Put before every tool's name, so that a model connected to several instances can tell them apart.</p>
      ${msg.fail ? html`<p class="field-error" id="mcp-prefix-error">${msg.text}</p>` : null}
    </div>
    ${msg.text && !msg.fail ? html`<p class="form-status ok" role="status">${msg.text}</p>` : null}
    <button type="submit">Save the prefix</button>
  </form>`;
}

function Tools({ tools, onChanged }) {
  const [filter, setFilter] = useState('');
  const [error, setError] = useState('');
  const shown = filterTools(tools, filter);
  const flip = async (t) => {
    setError('');
    const r = await post(t.blocked ? '/api/mcp/tools/unblock' : '/api/mcp/tools/block', { toolName: t.name });
    if (!r.ok) { setError(`${t.name}: ${failureText(r)}`); return; }
    onChanged();
  };
  return html`<section aria-labelledby="mcp-tools">
    <h2 id="mcp-tools">Tools</h2>
    ${tools.length ? html`
      <p class="meta">A blocked tool is left out of every new session, under every app that declares a tool of that name.</p>
      <div class="field"><label for="mcp-tool-filter">Find a tool</label>
        <input id="mcp-tool-filter" type="search" value=${filter} onInput=${(e) => setFilter(e.currentTarget.value)} /></div>
      ${error ? html`<p class="form-status fail" role="alert">${error}</p>` : null}
      <div class="table-scroll"><table class="users" aria-label="Tools">
        <thead><tr><th>Tool</th><th>App</th><th>What it does</th><th>State</th><th><span class="sr-only">Action</span></th></tr></thead>
        <tbody>${shown.map((t) => html`<tr key=${`${t.appId}/${t.name}`}>
          <td data-label="Tool"><code>${t.name}</code>${t.destructive ? html` <span class="tag">changes data</span>` : null}</td>
          <td data-label="App">${t.appScope || t.appId}</td>
          <td data-label="What it does">${t.summary || t.description}</td>
          <td data-label="State">${t.blocked ? 'Blocked' : 'Offered'}</td>
          <td data-label="Action"><button type="button" class=${t.blocked ? '' : 'danger'} onClick=${() => flip(t)}>${t.blocked ? `Unblock ${t.name}` : `Block ${t.name}`}</button></td>
        </tr>`)}</tbody>
      </table></div>
      ${shown.length ? null : html`<p class="meta">No tool matches.</p>`}` : html`<${EmptyState} title="No tools">Enable an app that offers MCP tools on the app list; its tools show up here.<//>`}
  </section>`;
}

function Prompts({ prompts, resources }) {
  return html`<section aria-labelledby="mcp-prompts">
    <h2 id="mcp-prompts">Prompts</h2>
    ${prompts.length ? html`<ul class="plain" aria-label="Prompts">${prompts.map((p) => html`<li class="card" key=${`${p.appId}/${p.name}`}>
      <h3><code>${p.name}</code></h3>
      <p>${p.description || 'No description.'}</p>
      <p class="meta">App ${p.appScope || p.appId}${p.scope ? ` · scope ${p.scope}` : ''}</p>
      ${Array.isArray(p.arguments) && p.arguments.length ? html`<ul>${p.arguments.map((a) => html`<li><code>${a.name}</code>${a.required ? ' (required)' : ''}: ${a.description}</li>`)}</ul>` : null}
    </li>`)}</ul>` : html`<p class="meta">No enabled app offers a prompt.</p>`}
    <h2>Resources</h2>
    ${resources.length ? html`<ul aria-label="Resources">${resources.map((r) => html`<li key=${r.uri}><code>${r.uri}</code> ${r.name}${r.mimeType ? ` (${r.mimeType})` : ''}</li>`)}</ul>` : html`<p class="meta">No enabled app offers a resource.</p>`}
  </section>`;
}

const KEY_FIELDS = (scopes, user) => [
  { name: 'name', label: 'Name' },
  { name: 'description', label: 'Description', type: 'textarea', rows: 2 },
  { name: 'scopes', label: 'Scopes, one per line', type: 'textarea', rows: 3, hint: scopes.length ? `Offered: ${scopes.join(', ')}` : 'No app offers a scope yet.' },
  { name: 'ipWhitelist', label: 'Allowed addresses, one per line', type: 'textarea', rows: 2, hint: 'Empty allows every address.' },
  { name: 'expiresAt', label: 'Expires', hint: 'YYYY-MM-DD, or empty for a key that does not expire.' },
  { name: 'enabled', label: 'Enabled', type: 'checkbox' },
  ...(user && user.totpEnabled ? [{ name: 'code', label: 'Verification code', autocomplete: 'one-time-code' }] : []),
];

function KeyDialog({ editing, scopes, user, onClose, onSaved }) {
  const initial = editing
    ? { name: editing.name, description: editing.description || '', scopes: (editing.scopes || []).join('\n'), ipWhitelist: (editing.ipWhitelist || []).join('\n'), expiresAt: expiryText(editing.expiresAt), enabled: editing.enabled !== false }
    : { name: '', description: '', scopes: scopes.join('\n'), ipWhitelist: '', expiresAt: '', enabled: true };
  const submit = async (v) => {
    const made = keyBody(editing ? editing.id : 0, v);
    if (made.refused) return { ok: false, data: [made.refused] };
    return post('/api/mcp/keys/save', made.body);
  };
  return html`<${Dialog} title=${editing ? `Edit ${editing.name}` : 'New MCP key'} onClose=${onClose}>
    <${Form} label=${editing ? 'Edit MCP key' : 'New MCP key'} fields=${KEY_FIELDS(scopes, user)} initial=${initial} submit=${submit}
      submitLabel=${editing ? 'Save key' : 'Create key'} onDone=${(data) => onSaved(editing ? null : data)} />
  <//>`;
}

function Keys({ keys, scopes, user, onChanged }) {
  const [dialog, setDialog] = useState(null);
  const [code, setCode] = useState('');
  const [msg, setMsg] = useState({ text: '', fail: false });
  const [secret, setSecret] = useState(null);
  const withCode = (body) => (user.totpEnabled ? { ...body, code } : body);
  const remove = async (k) => {
    const r = await post('/api/mcp/keys/delete', withCode({ keyId: k.id }));
    setCode('');
    setMsg(r.ok ? { text: `${k.name} deleted.`, fail: false } : { text: failureText(r), fail: true });
    if (r.ok) { if (secret && secret.id === k.id) setSecret(null); onChanged(); }
  };
  const regenerate = async (k) => {
    const r = await post('/api/mcp/keys/regenerate', withCode({ keyId: k.id }));
    setCode('');
    if (!r.ok) { setMsg({ text: failureText(r), fail: true }); return; }
    setSecret({ id: k.id, name: k.name, secret: r.data && r.data.secret });
  };
  return html`<section aria-labelledby="mcp-keys">
    <h2 id="mcp-keys">MCP keys</h2>
    <p class="meta">An MCP client sends a key's value as its bearer token. The key reaches the scopes it holds, for the apps you have enabled.</p>
    <button type="button" class="primary" onClick=${() => setDialog({ editing: null })}>New MCP key</button>
    <${CodeField} user=${user} value=${code} onInput=${setCode} id="mcp-key-code" label="Verification code for key changes" />
    ${msg.text ? html`<p class=${msg.fail ? 'form-status fail' : 'form-status ok'} role=${msg.fail ? 'alert' : 'status'}>${msg.text}</p>` : null}
    ${secret ? html`<div class="card" role="status"><p>New secret of ${secret.name}, shown once:</p><code>${secret.secret}</code></div>` : null}
    ${keys.length ? html`<ul class="plain" aria-label="MCP keys">${keys.map((k) => html`<li class="card" key=${k.id}>
      <h3>${k.name}</h3>
      ${k.description ? html`<p>${k.description}</p>` : null}
      <dl class="facts">
        <dt>Value</dt><dd><code class="key-value">${k.key}</code></dd>
        <dt>State</dt><dd>${k.enabled ? 'Enabled' : 'Disabled'}</dd>
        <dt>Scopes</dt><dd>${(k.scopes || []).join(', ') || 'none'}</dd>
        <dt>Expires</dt><dd>${when(k.expiresAt)}</dd>
        <dt>Last used</dt><dd>${when(k.lastUsedAt)}</dd>
      </dl>
      <div class="row">
        <button type="button" onClick=${() => setDialog({ editing: k })}>Edit ${k.name}</button>
        <button type="button" onClick=${() => regenerate(k)}>New secret for ${k.name}</button>
        <${ConfirmButton} confirmText=${`Delete ${k.name}? Press again`} onConfirm=${() => remove(k)}>Delete ${k.name}<//>
      </div>
    </li>`)}</ul>` : html`<${EmptyState} title="No MCP keys">Make a key for each MCP client you connect.<//>`}
    ${dialog ? html`<${KeyDialog} editing=${dialog.editing} scopes=${scopes} user=${user} onClose=${() => setDialog(null)}
      onSaved=${(made) => { setDialog(null); setMsg({ text: made ? `${made.name} created.` : 'Key saved.', fail: false }); onChanged(); }} />` : null}
  </section>`;
}

export function McpPage({ user }) {
  const [data, setData] = useState(null);
  const load = async () => {
    const [status, tools, prompts, resources, keys, scopes] = await Promise.all(['/api/mcp/status', '/api/mcp/tools',
      '/api/mcp/prompts', '/api/mcp/resources', '/api/mcp/keys/list', '/api/mcp/scopes'].map((p) => get(p)));
    if (!status.ok) { setData({ error: failureText(status) }); return; }
    setData({ status: status.data, tools: list(tools), prompts: list(prompts), resources: list(resources), keys: list(keys), scopes: list(scopes).filter((s) => typeof s === 'string') });
  };
  useEffect(() => { load(); }, []);
  const title = html`<h1 id="page-title" tabindex="-1">MCP server</h1>`;
  if (!data) return html`<div class="page">${title}<p class="meta">Loading…</p></div>`;
  if (data.error) return html`<div class="page">${title}<p class="form-status fail" role="alert">${data.error}</p></div>`;
  return html`<div class="page stack">
    ${title}
    <${Endpoint} status=${data.status} user=${user} onChanged=${load} />
    <${Prefix} />
    <${Tools} tools=${data.tools} onChanged=${load} />
    <${Prompts} prompts=${data.prompts} resources=${data.resources} />
    <${Keys} keys=${data.keys} scopes=${data.scopes} user=${user} onChanged=${load} />
  </div>`;
}
