// The outside MCP servers page: each server the user's tasks may use, its
// connection and tools with their policies, a test that connects it anew,
// switching it on and off and removing it; a new server started as a
// program on the server (stdio) or reached over HTTP. Administrators
// change the list; every user sees their own.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton, EmptyState, JobProgress } from '../../ui/components.js';
import { failureText } from '../../shell/api.js';
import * as mcp from './mcp-client.js';
import { Nav, ROOT, Select, Status, TextField } from './widgets.js';

const refusal = (r) => (r.status === 403 ? 'Only an administrator adds or changes MCP servers.' : failureText(r));
const EMPTY = { name: '', transport: 'stdio', command: '', args: '', dir: '', url: '', env: '', headers: '', policy: 'ask' };
const POLICY_OPTIONS = [
  { value: 'ask', label: 'Ask before each call' },
  { value: 'auto', label: 'Run without asking' },
  { value: 'deny', label: 'Refuse every call' },
];

function NewServer({ list, onSave, onClose }) {
  const [v, setV] = useState(EMPTY);
  const [errors, setErrors] = useState({});
  const [general, setGeneral] = useState('');
  const set = (name) => (value) => { setV((o) => ({ ...o, [name]: value })); setErrors((o) => ({ ...o, [name]: '' })); };
  const submit = async (ev) => {
    ev.preventDefault();
    const { config, errors: errs } = mcp.serverConfig(v, list.map((s) => s.name));
    if (errs) { setErrors(errs); return; }
    const r = await onSave(mcp.withServer(list, config), config);
    if (!r.ok) { setGeneral(refusal(r)); return; }
    setV(EMPTY); setGeneral('');
  };
  return html`<form class="card stack" aria-label="New MCP server" onSubmit=${submit} noValidate>
    <h2>New MCP server</h2>
    <${TextField} id="mcp-name" label="Name" value=${v.name} onInput=${set('name')} error=${errors.name} />
    <${Select} id="mcp-transport" label="How it is reached" value=${v.transport} onChange=${set('transport')}
      options=${[{ value: 'stdio', label: 'A program the server starts' }, { value: 'http', label: 'An address over HTTP' }]} />
    ${v.transport === 'stdio' ? html`
      <${TextField} id="mcp-command" label="Program" value=${v.command} onInput=${set('command')} error=${errors.command} hint="For example /usr/bin/node or npx." />
      <${TextField} id="mcp-args" label="Arguments (optional)" value=${v.args} onInput=${set('args')} multiline hint="One a line." />
      <${TextField} id="mcp-dir" label="Working folder (optional)" value=${v.dir} onInput=${set('dir')} />
      <${TextField} id="mcp-env" label="Environment (optional)" value=${v.env} onInput=${set('env')} error=${errors.env} multiline
        hint="NAME=value, one a line. The values are kept on the server and not shown again." />` : html`
      <${TextField} id="mcp-url" label="Address" value=${v.url} onInput=${set('url')} error=${errors.url} />
      <${TextField} id="mcp-headers" label="Headers (optional)" value=${v.headers} onInput=${set('headers')} error=${errors.headers} multiline
        hint="Name: value, one a line, such as Authorization: Bearer …. The values are not shown again." />`}
    <${Select} id="mcp-policy" label="Its tools" value=${v.policy} onChange=${set('policy')} options=${POLICY_OPTIONS} />
    ${general ? html`<p class="form-status fail" role="alert">${general}</p>` : null}
    <div class="row">
      <button type="submit" class="primary">Add server</button>
      <button type="button" onClick=${onClose}>Close</button>
    </div>
  </form>`;
}

function ServerCard({ cfg, st, list, onSave, onTested }) {
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState(null);
  const save = async (next, done) => {
    const r = await onSave(next);
    setStatus(r.ok ? { text: done, fail: false } : { text: refusal(r), fail: true });
  };
  const test = async () => {
    setBusy(true); setStatus(null);
    const r = await mcp.restartServer(cfg.name);
    setBusy(false);
    if (!r.ok) { setStatus({ text: refusal(r), fail: true }); return; }
    onTested(r.data);
    setStatus({ text: `Tested: ${mcp.stateText(r.data)}`, fail: r.data.state === 'error' });
  };
  const names = (m) => Object.keys(m || {}).join(', ');
  const tools = (st && st.tools) || [];
  const off = new Set(cfg.disabledTools || []);
  const own = cfg.toolPolicies || {};
  return html`<li class="card stack" aria-label=${`MCP server ${cfg.name}`}>
    <h2>${cfg.name}</h2>
    <p class="meta">${cfg.transport === 'http' ? cfg.url : [cfg.command, ...(cfg.args || [])].join(' ')}</p>
    ${cfg.env && names(cfg.env) ? html`<p class="meta">Environment: ${names(cfg.env)} (values hidden)</p>` : null}
    ${cfg.headers && names(cfg.headers) ? html`<p class="meta">Headers: ${names(cfg.headers)} (values hidden)</p>` : null}
    <p aria-label="State">${mcp.stateText(cfg.enabled ? st : { state: 'disabled' })}</p>
    <div class="row">
      <button type="button" class="primary" disabled=${busy || !cfg.enabled} onClick=${test}>Test the server</button>
      <button type="button" onClick=${() => save(mcp.withServer(list, { ...cfg, enabled: !cfg.enabled }), cfg.enabled ? 'Switched off.' : 'Switched on.')}>${cfg.enabled ? 'Switch off' : 'Switch on'}</button>
      <${ConfirmButton} confirmText="Remove the server? Press again" onConfirm=${() => save(mcp.withoutServer(list, cfg.name), '')}>Remove<//>
    </div>
    ${busy ? html`<${JobProgress} label=${`Connecting to ${cfg.name}`} />` : null}
    <${Status} status=${status} />
    ${tools.length ? html`<ul class="plain" aria-label=${`Tools of ${cfg.name}`}>${tools.map((t) => html`<li key=${t.name} class="row">
      <strong>${t.name}</strong>
      <${Select} id=${`mcp-${cfg.name}-${t.name}`} label=${`Policy for ${t.name}`} value=${own[t.name] || ''} placeholder=${`As the server (${cfg.policy || 'ask'})`}
        options=${POLICY_OPTIONS} onChange=${(mode) => save(mcp.withToolPolicy(list, cfg.name, t.name, mode), `${t.name}: ${mode || 'as the server'}.`)} />
      <label class="check"><input type="checkbox" checked=${!off.has(t.name)}
        onChange=${(e) => save(mcp.withToolOffered(list, cfg.name, t.name, e.currentTarget.checked), `${t.name} ${e.currentTarget.checked ? 'offered' : 'no longer offered'} to tasks.`)} /> Offered to tasks</label>
    </li>`)}</ul>` : null}
  </li>`;
}

export default function McpPage({ page }) {
  const [list, setList] = useState(null);
  const [status, setStatus] = useState({});
  const [adding, setAdding] = useState(false);
  const [note, setNote] = useState(null);
  const load = async () => {
    const r = await mcp.listServers();
    if (!r.ok) { setList((o) => o || []); setNote({ text: failureText(r), fail: true }); return; }
    setList(Array.isArray(r.data) ? r.data : []);
    await readStatus();
  };
  // A change makes the server read its tools again at their next use: till
  // then the tools last seen stay listed.
  const readStatus = async () => {
    const s = await mcp.serverStatus();
    if (!s.ok || !Array.isArray(s.data)) return;
    setStatus((old) => Object.fromEntries(s.data.map((x) => [x.name, x.tools || !old[x.name] ? x : { ...x, tools: old[x.name].tools }])));
  };
  useEffect(() => { page.setTitle('MCP servers'); load(); }, []);
  // While a server connects, its state is read again each second.
  const connecting = Object.values(status).some((x) => x.state === 'connecting');
  useEffect(() => {
    if (!connecting) return undefined;
    const t = setTimeout(readStatus, 1000);
    return () => clearTimeout(t);
  }, [connecting, status]);
  const save = async (next, added) => {
    const r = await mcp.saveServers(next);
    if (r.ok) {
      await load();
      if (added) { setAdding(false); setNote({ text: `${added.name} added: test it to see its tools.`, fail: false }); }
    }
    return r;
  };
  const tested = (st) => setStatus((o) => ({ ...o, [st.name]: st }));
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">MCP servers</h1>
    <${Nav} here=${`${ROOT}/mcp`} />
    <p class="meta">Outside servers whose tools the tasks may call, each under the policy you choose.</p>
    <${Status} status=${note} />
    ${list === null ? html`<p class="meta" role="status">Loading…</p>` : html`
      ${adding ? html`<${NewServer} list=${list} onSave=${save} onClose=${() => setAdding(false)} />` : html`<div class="row"><button type="button" class="primary" onClick=${() => setAdding(true)}>New MCP server</button></div>`}
      ${list.length ? html`<ul class="plain" aria-label="MCP servers">${list.map((c) => html`<${ServerCard} key=${c.name} cfg=${c} st=${status[c.name]} list=${list} onSave=${save} onTested=${tested} />`)}</ul>`
        : adding ? null : html`<${EmptyState} title="No MCP server yet">Add a server the tasks may use: a program the server starts, or an address over HTTP.<//>`}`}
  </div>`;
}
